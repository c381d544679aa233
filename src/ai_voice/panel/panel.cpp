/*
 * Draws the voice-conversion controls afresh each frame. The caller lends its settings, status
 * snapshot, model list and client through AiVoicePanel, and the widgets write edits straight back
 * into them. ai_voice_panel notes the cursor on entry and gives every row an absolute position, so
 * the layout of one row cannot shift the next. A pitch, mix or similar edit only changes the
 * settings here; a chosen model and a set-up that fails to start are what reach the client. The
 * header runs before the picker, so a refreshed list shows in the same frame.
 */
#include "ai_voice/panel/panel.hpp"

#include <cmath>

#include <fmt/format.h>

#include "ui/widgets/buttons.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix::ui {
namespace {

constexpr float kRowGap = 5.0f;
constexpr float kHeaderH = 26.0f;
constexpr float kModelRowH = 22.0f;
constexpr const char* kHeading = "AI VOICE // NEURAL RVC";

Color tone_color(const Palette& p, RvcStatusTone t) {
    switch (t) {
    case RvcStatusTone::Amber: return p.amber;
    case RvcStatusTone::Muted: return p.dim;
    case RvcStatusTone::Teal: return p.live;
    // Leaves the switch for the return below, which also gives the accent colour to a value
    // without a case.
    case RvcStatusTone::Accent: break;
    }
    return p.accent;
}

// Text as a laid-out item of its own width, at most `max_w` (cut there), centred on the row.
void label_item(const char* id, float size, Color c, std::string_view s, float row_h, float max_w = 1e9f) {
    const ImVec2 ts = text_size(size, s);
    // Rounding up keeps the clip from shaving the last part of a pixel: text 40.3 wide gets 41.
    // The floor of 1 keeps the item's width positive when the caller has no room left, so a
    // `max_w` of -20 gives 1.
    const float w = std::max(std::min(std::ceil(ts.x), max_w), 1.0f);
    const Hit h = allocate(id, w, row_h, Sense::Hover);
    // The space is already allocated by now, so an item out of view still holds its place in the
    // row.
    if (!h.visible) return;
    ImGui::PushClipRect(ImVec2(h.rect.l, h.rect.t), ImVec2(h.rect.l + w, h.rect.b), true);
    text(h.rect.l, h.rect.cy(), Anchor::LeftCenter, size, c, s);
    ImGui::PopClipRect();
    // Since the width was rounded up, it can fall below the text's own only when `max_w` cut it.
    if (w < ts.x) hover_text(h, std::string(s).c_str());  // the whole text of one cut short
}

// Must use the same labels and 6 px gaps as ai_engine_buttons: the header takes this width off the
// room for the status text, and a mismatch would let the two overlap.
float engine_buttons_width(bool installed) {
    return pill_width(installed ? "RE-RUN SETUP" : "SETUP AI ENGINE") + 6 + pill_width("REFRESH") + 6 +
           pill_width("OPEN VOICES");
}

// Turns a stored fraction into a percentage, 0.5 into "50%". It is static because the knobs are
// handed its address.
const ValueText& percent_text() {
    static const ValueText t{[](float v) { return fmt::format("{:.0f}%", v * 100.0f); }, 100.0f};
    return t;
}

}  // namespace

// A model name in the settings wins even when the list no longer holds it; the two hints appear
// only while no name is set.
std::string voice_model_face(const std::string& ai_model, const std::vector<VoiceModel>& models) {
    if (!ai_model.empty()) return ai_model;
    if (!models.empty()) return "Select a voice model...";
    return "No .pth / .onnx models in voices/";
}

// The pills lie 12 apart and the tolerance is 0.2, so at most one can match: 11.9 selects 12,
// while 11.5 selects none.
std::optional<int> pitch_pill_selected(float v) {
    for (int pill : {-12, 0, 12})
        if (std::abs(v - float(pill)) < 0.2f) return pill;
    return std::nullopt;
}

void ai_engine_buttons(const Palette& p, AiVoicePanel& panel, float right) {
    // Laid out right to left: the set-up button at the far right.
    const char* setup = panel.installed ? "RE-RUN SETUP" : "SETUP AI ENGINE";
    const float w_setup = pill_width(setup), w_refresh = pill_width("REFRESH"), w_open = pill_width("OPEN VOICES");
    // Read before the first button, because each button moves the cursor and all three need the
    // same row.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // Centres the 22 px pills in the 26 px header, 2 px below its top.
    const float y = start.y + (kHeaderH - 22.0f) * 0.5f;
    ImGui::SetCursorScreenPos(ImVec2(right - w_setup, y));
    if (pill_button(p, setup, !panel.installed, true, w_setup, 22)) {
        // The panel has no message line: a set-up that cannot start shows in the status.
        if (auto err = panel.actions.run_setup(); err && panel.client) rvc_report_error(panel.client, *err);
    }
    ImGui::SetCursorScreenPos(ImVec2(right - w_setup - 6 - w_refresh, y));
    // Replaces the caller's list through the reference, so the new models outlast this frame.
    if (pill_button(p, "REFRESH", false, true, w_refresh, 22)) panel.voice_models = panel.actions.refresh();
    ImGui::SetCursorScreenPos(ImVec2(right - w_setup - 6 - w_refresh - 6 - w_open, y));
    if (pill_button(p, "OPEN VOICES", false, true, w_open, 22)) panel.actions.open_voices();
}

void ai_voice_header(Rect region, const Palette& p, AiVoicePanel& panel) {
    ImGui::SetCursorScreenPos(ImVec2(region.l, region.t));
    label_item("##ai_heading", 11, p.ink, kHeading, kHeaderH);
    ImGui::SameLine(0, 6);
    (void)toggle_pill(p, "ACTIVE", panel.s.ai_on, 74, 26);
    ImGui::SameLine(0, 6);
    const RvcStatusLine line = rvc_status_line(panel.status);
    // A long error stops short of the buttons rather than running under them.
    const float room = region.r - engine_buttons_width(panel.installed) - 6 - ImGui::GetCursorScreenPos().x;
    // On a narrow page the room can be negative; label_item then shrinks the status to 1 px and
    // offers its text on hover.
    label_item("##ai_status", 11, tone_color(p, line.tone), line.text, kHeaderH, room);
    ImGui::SameLine(0, 6);
    // ai_engine_buttons takes its height from the cursor, so the cursor goes back to the top of
    // the row first.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, region.t));
    ImGui::PushID("ai_buttons");
    ai_engine_buttons(p, panel, region.r);
    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(region.l, region.t + kHeaderH));
}

// Sets `chosen` to a copy of the clicked model and leaves it alone when nothing was clicked, so
// the caller can tell a new choice from a list that is merely open.
void voice_model_rows(const std::string& ai_model, const std::vector<VoiceModel>& models,
                      std::optional<VoiceModel>& chosen) {
    for (std::size_t i = 0; i < models.size(); ++i) {
        // The index keeps rows with equal labels apart, as ImGui would otherwise derive the same
        // ID for them.
        ImGui::PushID(static_cast<int>(i));
        const bool selected = models[i].name == ai_model;
        if (ImGui::Selectable(voice_model_label(models[i]).c_str(), selected)) chosen = models[i];
        if (selected) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
    }
}

void voice_model_picker(Rect region, const Palette& p, AiVoicePanel& panel) {
    ImGui::SetCursorScreenPos(ImVec2(region.l, region.t));
    label_item("##ai_model_label", 11, p.dim, "MODEL", kModelRowH);
    ImGui::SameLine(0, 6);
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, region.t + (kModelRowH - ImGui::GetFrameHeight()) * 0.5f));
    ImGui::SetNextItemWidth(260);
    std::optional<VoiceModel> chosen;
    // True only while the list is open, and EndCombo may be called only then.
    if (ImGui::BeginCombo("##ai_rvc_model_combo", voice_model_face(panel.s.ai_model, panel.voice_models).c_str())) {
        voice_model_rows(panel.s.ai_model, panel.voice_models, chosen);
        ImGui::EndCombo();
    }
    // Applied once the list is finished, so the settings do not change while its rows are compared
    // with them.
    if (chosen) {
        // Choosing a model, the current one included, loads it and switches AI voice on.
        panel.s.ai_model = chosen->name;
        panel.s.ai_on = true;
        load_voice_model(panel.client, *chosen);
    }
    ImGui::SameLine(0, 8);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, region.t));
    // Worked out once before the loop, so a click on one pill cannot light two in the same frame.
    const auto sel = pitch_pill_selected(panel.s.ai_pitch_st);
    for (int pill : {-12, 0, 12}) {
        // std::to_string writes no plus sign, so the raised octave has its label spelled out.
        const std::string label = pill > 0 ? "+12" : std::to_string(pill);
        if (pill != -12) ImGui::SameLine(0, 4);
        if (pill_button(p, label, sel == pill, true, 56, 22)) panel.s.ai_pitch_st = float(pill);
    }
    ImGui::SetCursorScreenPos(ImVec2(region.l, region.t + kModelRowH));
}

// All four controls get the same `on`, read once from the ACTIVE setting. INDEX and MIX are held
// as fractions from 0 to 1 and only shown as percentages.
void ai_voice_knobs(const Palette& p, Settings& s, float width) {
    const bool on = s.ai_on;
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    ink_scrub(p, "PITCH", s.ai_pitch_st, -12, 12, 0, " st", on, width);
    ImGui::SameLine(0, gap);
    ink_scrub(p, "INDEX", s.ai_index_rate, 0, 1, 0.5f, "", on, width, &percent_text());
    ImGui::SameLine(0, gap);
    ink_scrub(p, "CHUNK", s.ai_chunk_ms, 80, 240, 140, " ms", on, width);
    ImGui::SameLine(0, gap);
    ink_scrub(p, "MIX", s.ai_mix, 0, 1, 1, "", on, width, &percent_text());
}

void ai_voice_panel(const Palette& p, AiVoicePanel& panel) {
    ImGui::PushID("ai_voice");
    const ImVec2 o = ImGui::GetCursorScreenPos();
    ai_voice_header(Rect{o.x, o.y, o.x + panel.avail, o.y + kHeaderH}, p, panel);
    const float model_t = o.y + kHeaderH + kRowGap;
    voice_model_picker(Rect{o.x, model_t, o.x + panel.avail, model_t + kModelRowH}, p, panel);
    // With the panel starting at y = 100, the model row begins at 100 + 26 + 5 = 131 and the
    // controls at 131 + 22 + 5 = 158.
    ImGui::SetCursorScreenPos(ImVec2(o.x, model_t + kModelRowH + kRowGap));
    // Four equal shares of the width: 822 px gives (822 - 22) / 4 = 200 each. Below 402 px they
    // stop shrinking at 95.
    ai_voice_knobs(p, panel.s, ai_knob_width(panel.avail));
    ImGui::PopID();
}

}  // namespace ombrix::ui
