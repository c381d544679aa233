/*
 * Draws the voice changer page and writes its edits straight into the settings. A character is a
 * row of preset values: clicking one copies the row into the same fields that the knobs edit, so
 * the knobs can then depart from it while the stored preset index stays. The page runs header,
 * characters, knobs from top to bottom, so a change of the switch or the character is already seen
 * by the knobs below it in the same frame. The sections hand over through the ImGui cursor, which
 * each leaves at its left edge below its own row.
 */
#include "ui/eq/voice_fx_page.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "shell/main_app.hpp"
#include "ui/eq/flow.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix::ui {

// The row number is what fx_preset stores, so moving or inserting rows would change what a stored
// preset means, and row 0 must stay OFF. The numbers follow the field order of VoiceCharacter:
// FEMALE is +4.5 semitones with a formant of 0.75, shown as "+75%". Keep them inside the knob
// ranges further down, such as -12 to 12 for pitch and 0 to 280 for robot_hz.
const std::array<VoiceCharacter, 11> kVoiceCharacters = {{
    {"OFF", 0, 0, 0, 0, 0, 0},
    {"FEMALE", 4.5f, 0.75f, 0, 0, 0, 0},
    {"MALE", -4, -0.7f, 0, 0, 0, 0},
    {"SPONGE", 6.5f, 0.95f, 0.15f, 16, 0, 0},
    {"CRAB", -2.5f, -0.65f, 0.72f, 0, 0.15f, 0},
    {"TITAN", -7.5f, -1, 0.35f, 0, 0, 0.32f},
    {"CHIPMUNK", 10, 0.95f, 0, 0, 0, 0},
    {"ROBOT", 0, 0.15f, 0.1f, 115, 0.25f, 0.15f},
    {"RADIO", 0, 0.3f, 0.25f, 0, 1, 0},
    {"ALIEN", 3, 0.4f, 0, 28, 0, 0.42f},
    {"CAVE", -1.5f, -0.3f, 0, 0, 0, 0.75f},
}};

namespace {

constexpr float kHeadH = 26;

const ValueText& signed_percent() {
    static const ValueText t{[](float v) { return signed_percent_text(v); }};
    return t;
}
const ValueText& plain_percent() {
    static const ValueText t{[](float v) { return percent_text(v); }};
    return t;
}

}  // namespace

// An index past the table is ignored and leaves the settings untouched. OFF also goes through the
// copy, so it clears the six values as well as the switch, while the ACTIVE pill changes the
// switch alone and keeps them.
void choose_voice_character(Settings& s, std::uint32_t i) {
    if (i >= kVoiceCharacters.size()) return;
    const VoiceCharacter& c = kVoiceCharacters[i];
    s.fx_preset = i;
    s.fx_on = i != 0;
    s.fx_pitch_st = c.pitch_st;
    s.fx_formant = c.formant;
    s.fx_rasp = c.rasp;
    s.fx_robot_hz = c.robot_hz;
    s.fx_radio = c.radio;
    s.fx_reverb = c.reverb;
    s.fx_mix = 1;
}

// The upper bound 10 is the last row of kVoiceCharacters and has to follow the table if it grows.
// With the changer on and preset 0 stored, as after choosing OFF and then pressing ACTIVE, the
// result is -1 and no pill is highlighted.
int selected_voice_character(const Settings& s) {
    if (!s.fx_on) return 0;
    return s.fx_preset >= 1 && s.fx_preset <= 10 ? static_cast<int>(s.fx_preset) : -1;
}

// Adding 0.0f turns a negative zero into a positive one, so it prints as "+0%" and not "-0%".
std::string signed_percent_text(float v) { return fmt::format("{:+.0f}%", v * 100.0f + 0.0f); }

void voice_fx_header(const Palette& p, bool& fx_on, float width) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ItemRow row(at.x, at.y, at.x + width, kHeadH, false);
    constexpr const char* kHeading = "VOICE FX // CHANGER & CHARACTERS";
    const float tw = std::ceil(text_size(11, kHeading).x);
    row.place(tw, kHeadH);
    const Hit h = allocate("##fx_heading", tw, kHeadH, Sense::Hover);
    if (h.visible) text(h.rect.l, h.rect.cy(), Anchor::LeftCenter, 11, p.ink, kHeading);
    row.space(4);  // 8 px in all with the row's gap
    row.place(74, 26);
    toggle_pill(p, "ACTIVE", fx_on, 74, 26);
    // The widgets leave the cursor wherever their own layout put it, so it is set explicitly to
    // the start of the next section.
    ImGui::SetCursorScreenPos(ImVec2(at.x, row.bottom()));
}

void voice_character_buttons(Settings& s, const Palette& p, float width) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ItemRow row(at.x, at.y, at.x + width, 22, true);
    const int sel = selected_voice_character(s);
    // The click is kept until the loop is over, so all the pills of this frame are drawn against
    // the same selection and the settings change once, after the ID scope is closed.
    std::optional<std::uint32_t> clicked;
    ImGui::PushID("fx_characters");
    for (std::uint32_t i = 0; i < kVoiceCharacters.size(); ++i) {
        const char* label = kVoiceCharacters[i].label;
        const float w = std::round(pill_width(label));
        row.place(w, 22);
        if (pill_button(p, label, int(i) == sel, true, w, 22)) clicked = i;
    }
    ImGui::PopID();
    if (clicked) choose_voice_character(s, *clicked);
    ImGui::SetCursorScreenPos(ImVec2(at.x, row.bottom()));
}

void voice_fx_knobs(const Palette& p, bool on, float& pitch_st, float& formant, float& mix, float width) {
    width = scrub_width(width);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The row's right edge is three controls plus two gaps of 6 px, hence the 12. The width is
    // passed through scrub_width first, so that the row and the controls use the same value.
    ItemRow row(at.x, at.y, at.x + 3 * width + 12, kScrubHeight, false, 6);
    ImGui::PushID("fx_knobs");
    row.place(width, kScrubHeight);
    ink_scrub(p, "PITCH", pitch_st, -12, 12, 0, " st", on, width);
    row.place(width, kScrubHeight);
    ink_scrub(p, "FORMANT", formant, -1, 1, 0, "", on, width, &signed_percent());
    row.place(width, kScrubHeight);
    ink_scrub(p, "MIX", mix, 0, 1, 1, "", on, width, &plain_percent());
    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(at.x, row.bottom()));
}

void voice_fx_texture_knobs(const Palette& p, bool on, float& rasp, float& robot_hz, float& radio, float& reverb,
                            float width) {
    width = scrub_width(width);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Four controls and three gaps of 6 px, hence the 18. All four have a default of 0, so a reset
    // takes the texture out.
    ItemRow row(at.x, at.y, at.x + 4 * width + 18, kScrubHeight, false, 6);
    ImGui::PushID("fx_texture");
    row.place(width, kScrubHeight);
    ink_scrub(p, "RASP", rasp, 0, 1, 0, "", on, width, &plain_percent());
    row.place(width, kScrubHeight);
    ink_scrub(p, "ROBOT", robot_hz, 0, 280, 0, " Hz", on, width);
    row.place(width, kScrubHeight);
    ink_scrub(p, "RADIO", radio, 0, 1, 0, "", on, width, &plain_percent());
    row.place(width, kScrubHeight);
    ink_scrub(p, "REVERB", reverb, 0, 1, 0, "", on, width, &plain_percent());
    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(at.x, row.bottom()));
}

void voice_fx_page(Settings& s, const Palette& p, const Rect& page) {
    const float w = page.w();
    ImGui::PushID("voice_fx_page");
    ImGui::SetCursorScreenPos(ImVec2(page.l, page.t));
    voice_fx_header(p, s.fx_on, w);
    ImGui::SetCursorScreenPos(ImVec2(page.l, ImGui::GetCursorScreenPos().y + 4));
    voice_character_buttons(s, p, w);
    ImGui::SetCursorScreenPos(ImVec2(page.l, ImGui::GetCursorScreenPos().y + 5));
    // A 616 px page asks for (616 - 16) / 3 = 200 px per knob; below 376 px the request stays at
    // 120. These rows do not wrap, unlike the characters.
    voice_fx_knobs(p, s.fx_on, s.fx_pitch_st, s.fx_formant, s.fx_mix, std::max((w - 16) / 3, 120.0f));
    ImGui::SetCursorScreenPos(ImVec2(page.l, ImGui::GetCursorScreenPos().y + 4));
    // The same page asks for (616 - 22) / 4 = 148.5 px here, and below 402 px the request stays at
    // 95.
    voice_fx_texture_knobs(p, s.fx_on, s.fx_rasp, s.fx_robot_hz, s.fx_radio, s.fx_reverb, std::max((w - 22) / 4, 95.0f));
    ImGui::PopID();
}

void voice_fx_page(MainApp& app, const Palette& p, const Rect& page) { voice_fx_page(app.settings(), p, page); }

}  // namespace ombrix::ui
