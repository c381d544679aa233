#pragma once
// The inspector page of a Voice FX node: the heading with ACTIVE, the eleven characters, and the
// seven values of the voice changer.
#include <array>
#include <cstdint>
#include <string>

#include "settings/settings.hpp"
#include "shell/palette.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix {
struct MainApp;
}

namespace ombrix::ui {

struct VoiceCharacter {
    const char* label;
    float pitch_st, formant, rasp, robot_hz, radio, reverb;
};
// Row 0 is OFF; rows 1 to 10 the characters.
extern const std::array<VoiceCharacter, 11> kVoiceCharacters;

// What a click on character i stores: the preset index, the switch (off for OFF), the six
// values of its row and a full mix.
void choose_voice_character(Settings& s, std::uint32_t i);
// The character drawn selected: OFF while the changer is off, the stored one (1 to 10) while it
// is on, none (-1) otherwise.
[[nodiscard]] int selected_voice_character(const Settings& s);

// The value texts of the percent controls.
[[nodiscard]] std::string signed_percent_text(float v);  // "+75%"

void voice_fx_header(const Palette& p, bool& fx_on, float width);
// A wrapping row of pills inside `width`.
void voice_character_buttons(Settings& s, const Palette& p, float width);
void voice_fx_knobs(const Palette& p, bool fx_on, float& pitch_st, float& formant, float& mix, float width);
void voice_fx_texture_knobs(const Palette& p, bool fx_on, float& rasp, float& robot_hz, float& radio, float& reverb,
                            float width);

// The whole page from the rectangle's top-left, its width the inspector's available width.
void voice_fx_page(Settings& s, const Palette& p, const Rect& page);
void voice_fx_page(MainApp& app, const Palette& p, const Rect& page);

}  // namespace ombrix::ui
