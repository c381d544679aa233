/*
 * Draws the preset column with ImGui and applies each click to Settings in the same frame. The
 * functions ahead of the unnamed namespace decide widths, buttons and effects without drawing; the
 * row helpers inside it draw and call them. preset_bar runs the rows from top to bottom, and a
 * pending delete is expired before the action row asks which delete button to show. PresetEditing
 * holds references, so an open rename, an armed delete and a half-typed name outlive the frame.
 */
#include "ui/presets/preset_bar.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "settings/presets.hpp"
#include "shell/main_app.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/paint.hpp"
#include "ui/widgets/row.hpp"

namespace ombrix::ui {

// The view points into the argument and goes stale once that string is rewritten. A string that is
// just the prefix gives an empty view, which is not the same as none.
std::optional<std::string_view> active_preset(std::string_view preset) {
    if (preset.size() < kCustomPresetPrefix.size() || !preset.starts_with(kCustomPresetPrefix)) return std::nullopt;
    return preset.substr(kCustomPresetPrefix.size());
}

// Two pills share what is left after 6 points: 200 gives 97 each. Below 142 available the floor of
// 68 wins.
float mute_bypass_width(float avail) { return std::clamp((avail - 6) / 2, 68.0f, 110.0f); }

// 10 bytes give 75 + 16 = 91; up to 5 bytes the floor of 54 holds, from 18 on the cap of 150.
// preset_list and preset_chip both call this, so the place reserved and the chip drawn agree.
float preset_chip_width(std::string_view name) {
    return std::clamp(static_cast<float>(name.size()) * 7.5f + 16, 54.0f, 150.0f);
}

void expire_delete(std::optional<std::pair<std::string, float>>& armed, float anim_time) {
    // The comparison is strict: armed at 10.0, a delete still stands at 13.0 and goes on the first
    // frame after it.
    if (armed && anim_time - armed->second > kDeleteArmSeconds) armed.reset();
}

std::vector<PresetButton> preset_actions(const Settings& s, const PresetEditing& e) {
    std::vector<PresetButton> out;
    if (const auto active = active_preset(s.preset)) {
        out.push_back({PresetAction::Save, "SAVE", true});
        out.push_back({PresetAction::Rename, "REN", false});
        if (s.custom_presets.size() > 1) {
            // The armed name must be the active one, so after a switch to another preset the
            // button asks again from the start.
            if (e.delete_armed && e.delete_armed->first == *active)
                out.push_back({PresetAction::ConfirmDelete, "DEL?", true});
            else
                out.push_back({PresetAction::Delete, "DEL", false});
        }
    }
    // Offered even when no user preset is active.
    out.push_back({PresetAction::Defaults, "DEFAULTS", false, 79.2f});
    return out;
}

void apply_preset_action(PresetAction a, Settings& s, PresetEditing& e) {
    // A copy: the operations rewrite Settings.preset, which the active name points into.
    const std::string active(active_preset(s.preset).value_or(""));
    // Kept apart from the name, because value_or turns "none" into an empty string.
    const bool has_active = active_preset(s.preset).has_value();
    switch (a) {
        case PresetAction::Save:
            e.delete_armed.reset();
            if (has_active) save_custom_preset(s, active);
            break;
        case PresetAction::Rename:
            e.delete_armed.reset();
            // Old name and edit text start out equal. preset_bar draws the editor after the action
            // row, so it opens in this same frame.
            if (has_active) e.rename = std::pair{active, active};
            break;
        case PresetAction::Delete:
            // expire_delete counts its seconds from this time.
            if (has_active) e.delete_armed = std::pair{active, e.anim_time};
            break;
        case PresetAction::ConfirmDelete:
            // The last user preset stays, even when the list shrank after DEL was armed.
            if (has_active && s.custom_presets.size() > 1) delete_custom_preset(s, active);
            // Disarmed whether or not anything was deleted, so one confirmation serves one
            // attempt.
            e.delete_armed.reset();
            break;
        case PresetAction::Defaults:
            e.delete_armed.reset();
            reset_builtin_presets(s);
            break;
    }
}

namespace {

ImVec2 v(float x, float y) { return {x, y}; }

// The false turns key repeat off, so a held key counts once.
bool key_pressed(ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), false); }

// A single-line field of typed-entry size; true when Enter ended the editing this frame.
bool name_field(const char* id, const char* hint, std::string& text, float w, float h, bool focus_now) {
    constexpr float kSize = 11.0f;
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    const float old_scale = win->FontWindowScale;
    // GetFontSize already includes the old scale, hence the product: at scale 1 and size 22 the
    // new scale is 0.5, which gives 11.
    ImGui::SetWindowFontScale(old_scale * kSize / ImGui::GetFontSize());
    // The padding fills the field up to height h: for 24 it is 6.5 above and below the text.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v(4.0f, std::max(0.0f, (h - kSize) * 0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    // Focus goes to the next item submitted, so this must come before the input.
    if (focus_now) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(w);
    ImGui::InputTextWithHint(id, hint, &text);
    // A click elsewhere or Escape also deactivates the field; the key test picks out Enter. This
    // has to follow the input directly, since it asks about the last item.
    const bool enter =
        ImGui::IsItemDeactivated() && (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter));
    ImGui::PopStyleVar(2);
    // The scale belongs to the whole window, so later text would stay resized without this.
    ImGui::SetWindowFontScale(old_scale);
    return enter;
}

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

void mute_bypass_row(const Palette& p, Settings& s, float b) {
    Row row(24, false);
    row.place(b, 24);
    toggle_pill(p, s.muted ? "MUTED" : "MUTE", s.muted, b, 24);
    row.place(b, 24);
    toggle_pill(p, "BYPASS", s.bypass, b, 24);
}

void actions_row(const Palette& p, Settings& s, PresetEditing& e) {
    Row row(18, true);
    // The list is built once, before any click is handled, so a click on DEL shows DEL? from the
    // next frame.
    for (const PresetButton& b : preset_actions(s, e)) {
        row.place(b.width, 18);
        if (pill_button(p, b.label, b.selected, true, b.width, 18)) apply_preset_action(b.action, s, e);
    }
}

// Clears `keep` when the editor is to close.
void rename_row(const Palette& p, Settings& s, std::string& text, const std::string& old_name, bool& keep,
                bool focus_now) {
    Row row(22, false);
    row.place(116, 22);
    const bool enter = name_field("##preset-rename", "Preset name...", text, 116, 22, focus_now);
    row.place(34, 22);
    const bool ok = pill_button(p, "OK", true, !blank(text), 34, 22);
    if (ok || enter) {
        rename_custom_preset(s, old_name, text);
        keep = false;
        return;
    }
    // Escape closes the editor whether or not the field has the focus, and the preset keeps its
    // old name. OK and Enter are handled first and win if both come in one frame.
    if (key_pressed(ImGuiKey_Escape)) {
        keep = false;
        return;
    }
    row.place(22, 22);
    if (pill_button(p, "\xC3\x97", false, true, 22, 22)) keep = false;
}

void preset_chip(const Palette& p, const std::string& name, bool active, Settings& s, PresetEditing& e) {
    const float w = preset_chip_width(name);
    const Hit h = allocate("##chip", w, 24, Sense::Click);
    // The space is already allocated here, so a chip out of view still takes its place in the row.
    if (!h.visible) return;
    fill_rect(h.rect, active ? p.ink : p.well);
    stroke_inside(h.rect, h.hovered ? p.accent : p.rule, 1.5f);
    text(h.rect.cx(), h.rect.cy(), Anchor::Center, 10.5f, active ? p.bg : p.ink, name);
    hover_text(h, kChipHoverText);
    if (h.clicked || h.double_clicked) {
        e.delete_armed.reset();
        load_custom_preset(s, name);
    } else if (h.secondary_clicked) {
        // Any chip can be renamed, not just the active one. The editor's row is above the list, so
        // it appears on the next frame.
        e.delete_armed.reset();
        e.rename = std::pair{name, name};
    }
}

void preset_list(const Palette& p, Settings& s, PresetEditing& e) {
    // Names first: loading or renaming inside the loop must not disturb it.
    std::vector<std::string> names;
    names.reserve(s.custom_presets.size());
    for (const auto& c : s.custom_presets) names.push_back(c.name);
    // Copied because loading a chip rewrites Settings.preset while the loop still compares against
    // it.
    const std::string active(active_preset(s.preset).value_or(""));
    const bool has_active = active_preset(s.preset).has_value();
    Row row(24, true);
    for (std::size_t i = 0; i < names.size(); ++i) {
        row.place(preset_chip_width(names[i]), 24);
        // All chips use the same "##chip" id; the index tells them apart, even with equal names.
        ImGui::PushID(static_cast<int>(i));
        preset_chip(p, names[i], has_active && names[i] == active, s, e);
        ImGui::PopID();
    }
}

void add_row(const Palette& p, Settings& s, PresetEditing& e) {
    Row row(24, false);
    row.place(116, 24);
    const bool enter = name_field("##preset-new", "New preset name...", e.new_name, 116, 24, false);
    const bool ready = !blank(e.new_name);
    if (ready && enter) {
        save_custom_preset(s, trim_unicode_space(e.new_name));
        e.new_name.clear();
        // `ready` was worked out before the text was cleared, so the ADD button must not act on it
        // any more.
        return;
    }
    row.place(56, 24);
    if (pill_button(p, "+ ADD", false, ready, 56, 24)) {
        save_custom_preset(s, trim_unicode_space(e.new_name));
        e.new_name.clear();
    }
}

}  // namespace

void preset_bar(const Palette& p, Settings& s, PresetEditing& e) {
    ImGui::PushID("##preset-bar");
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(4, 0));
    mute_bypass_row(p, s, mute_bypass_width(ImGui::GetContentRegionAvail().x));
    vgap(6);
    expire_delete(e.delete_armed, e.anim_time);
    {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImVec2 sz = text_size(10.5f, "PRESETS");
        text(at.x, at.y + sz.y / 2, Anchor::LeftCenter, 10.5f, p.dim, "PRESETS");
        // The label is painted at a given point; the Dummy is what takes up its room in the
        // layout.
        ImGui::Dummy(sz);
    }
    vgap(3);
    actions_row(p, s, e);
    vgap(4);
    // The field takes the keyboard on the frame the editor opens, so typing goes into it.
    bool& shown = *ImGui::GetStateStorage()->GetBoolRef(ImGui::GetID("##rename-shown"), false);
    if (e.rename) {
        auto editor = std::move(*e.rename);
        // A moved-from optional still holds a value, so it is emptied by hand; it is filled again
        // only if the editor stays open.
        e.rename.reset();
        bool keep = true;
        rename_row(p, s, editor.second, editor.first, keep, !shown);
        if (keep) e.rename = std::move(editor);
        shown = true;
        vgap(3);
    } else {
        // Lets the next opening take the keyboard again.
        shown = false;
    }
    preset_list(p, s, e);
    vgap(4);
    add_row(p, s, e);
    ImGui::PopStyleVar();
    ImGui::PopID();
}

void preset_bar(MainApp& app, const Palette& p) {
    // The first three members bind to the application's own fields, so edits land there directly;
    // anim_time is this frame's copy.
    PresetEditing e{app.preset_rename, app.preset_delete_armed, app.new_preset_name, app.anim_time};
    preset_bar(p, app.settings(), e);
}

}  // namespace ombrix::ui
