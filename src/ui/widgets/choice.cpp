/*
 * Turns small value tables and lists of device names into pickers that edit the caller's variable
 * in place and report whether it changed. Both option rows run through one template, while the
 * device row goes from a label cell to a drop-down whose rows are worked out apart from the
 * drawing. An empty device name means no device and is shown as "None". ImGui tracks presses and
 * open popups by id, so the ids built here must stay the same from frame to frame.
 */
#include "ui/widgets/choice.hpp"

#include <imgui.h>

#include <cmath>

namespace ombrix::ui {

// The 52 px minimum governs short labels: "STD" gives 3 × 7.4 + 18 = 40.2 and so 52, while "LOW
// LAT" gives 69.8 and so 70.
float option_pill_width(std::string_view label) {
    return std::round(std::max(static_cast<float>(char_count(label)) * 7.4f + 18.0f, 52.0f));
}

// A disabled row still shows which entry is selected, by the rule colour as fill, but its border
// ignores hover.
ControlColors option_colors(const Palette& p, bool selected, bool enabled, bool hovered) {
    ControlColors c;
    c.fill = selected ? (enabled ? p.ink : p.rule) : p.well;
    c.border = hovered && enabled ? p.accent : p.rule;
    c.text = selected ? p.bg : (enabled ? p.ink : p.dim);
    return c;
}

namespace {

template <class V>
bool option_row(const Palette& p, V& current, std::span<const OptionEntry<V>> table, bool enabled) {
    bool changed = false;
    // Keyed by the labels, which stay put from frame to frame even for tables built per frame.
    std::string key = "##options";
    for (const auto& e : table) {
        // The separator keeps rows apart whose labels would join into the same text, such as "AB",
        // "C" and "A", "BC".
        key += '|';
        key += e.label;
    }
    ImGui::PushID(key.c_str());
    // Zero horizontal spacing makes the pills touch; the vertical spacing is kept. The push is
    // undone after the loop, so the loop must not return early.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& e = table[i];
        if (i > 0) ImGui::SameLine();
        const bool selected = e.value == current;
        // The index serves as the id, so entries with equal labels remain separate controls.
        ImGui::PushID(static_cast<int>(i));
        const Hit h = allocate("##opt", option_pill_width(e.label), 26, enabled ? Sense::Click : Sense::Hover);
        ImGui::PopID();
        if (!h.visible) continue;
        const ControlColors c = option_colors(p, selected, enabled, h.hovered);
        fill_rect(h.rect, c.fill);
        stroke_inside(h.rect, c.border, 1.5f);
        text(h.rect.cx(), h.rect.cy(), Anchor::Center, 10.5f, c.text, e.label);
        // Clicking the current entry is no change. `selected` was computed before this store, so
        // the clicked pill is painted as selected from the next frame on.
        if (enabled && h.clicked && e.value != current) {
            current = e.value;
            changed = true;
        }
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
    return changed;
}

}  // namespace

bool option_row_u8(const Palette& p, std::uint8_t& current, std::span<const OptionEntryU8> table, bool enabled) {
    return option_row<std::uint8_t>(p, current, table, enabled);
}
bool option_row_u32(const Palette& p, std::uint32_t& current, std::span<const OptionEntryU32> table, bool enabled) {
    return option_row<std::uint32_t>(p, current, table, enabled);
}

std::vector<DeviceRow> device_combo_rows(bool allow_none, const std::string& name, std::span<const std::string> list) {
    std::vector<DeviceRow> rows;
    rows.reserve(list.size() + 1);
    if (allow_none) rows.push_back(DeviceRow{"None", name.empty(), true});
    // A name missing from the list leaves no row selected, and a name listed twice marks both
    // rows.
    for (const auto& n : list) rows.push_back(DeviceRow{n, n == name, false});
    return rows;
}

std::string device_combo_face(const std::string& name) { return name.empty() ? std::string("None") : name; }

bool device_combo_list(bool allow_none, std::string& name, std::span<const std::string> list) {
    bool changed = false;
    const auto rows = device_combo_rows(allow_none, name, list);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Selectable derives its id from the text, so the index is needed to tell devices of the
        // same name apart.
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(rows[i].text.c_str(), rows[i].selected)) {
            // The flag, not the text, decides what is stored, so a device really called "None" is
            // kept by its name.
            const std::string chosen = rows[i].is_none ? std::string() : rows[i].text;
            if (chosen != name) {
                name = chosen;
                changed = true;
            }
        }
        // Acts on the item just submitted, so it must directly follow the Selectable; it makes the
        // opened list start at the current device.
        if (rows[i].selected) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
    }
    return changed;
}

bool device_combo(std::string_view label, std::string& name, std::string_view id_salt, bool allow_none,
                  std::span<const std::string> list) {
    // Label and drop-down are each centred in this height. With a 24 px frame the label starts 3
    // px down and the drop-down at the top.
    const float row_h = std::max(18.0f, ImGui::GetFrameHeight());
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const std::string salt(id_salt);
    ImGui::PushID(salt.c_str());
    // The label cell, centred in 82 × 18.
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (row_h - 18.0f) * 0.5f));
    const Hit cell = allocate("##label", 82, 18, Sense::Hover);
    if (cell.visible) {
        // The style colour has components from 0 to 1; adding 0.5 before the cast rounds to the
        // nearest byte, so 0.5 becomes 128.
        const ImVec4 t = ImGui::GetStyleColorVec4(ImGuiCol_Text);
        const Color c{static_cast<std::uint8_t>(t.x * 255 + 0.5f), static_cast<std::uint8_t>(t.y * 255 + 0.5f),
                      static_cast<std::uint8_t>(t.z * 255 + 0.5f), static_cast<std::uint8_t>(t.w * 255 + 0.5f)};
        text(cell.rect.cx(), cell.rect.cy(), Anchor::Center, 10.5f, c, label);
    }
    ImGui::PopID();
    ImGui::SameLine();
    // SameLine supplies the x position past the label; y is measured again from `start`, since the
    // label cell was shifted.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, start.y + (row_h - ImGui::GetFrameHeight()) * 0.5f));
    ImGui::SetNextItemWidth(220);
    bool changed = false;
    const std::string combo_id = "##" + salt;
    // EndCombo may be called only when BeginCombo returned true.
    if (ImGui::BeginCombo(combo_id.c_str(), device_combo_face(name).c_str())) {
        changed = device_combo_list(allow_none, name, list);
        ImGui::EndCombo();
    }
    return changed;
}

void device_picker_row(std::string_view id_salt, std::string_view label, std::string& name,
                       std::span<const std::string> list, bool allow_none) {
    // The group makes label and drop-down one item, so a following SameLine continues after both.
    ImGui::BeginGroup();
    (void)device_combo(label, name, id_salt, allow_none, list);
    ImGui::EndGroup();
}

}  // namespace ombrix::ui
