#pragma once
// Pill buttons, toggle pills with their pictograms, the window icon buttons, split handles, and
// the folder opener of the Studio's folder buttons.
#include <cstdint>
#include <string_view>

#include "shell/palette.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix::ui {

struct ControlColors {
    Color fill, border, text;  // text: the label or pictogram
    bool operator==(const ControlColors&) const = default;
};

// hovered: the pointer is over it; held: its button is down on it.
[[nodiscard]] ControlColors pill_colors(const Palette& p, bool selected, bool enabled, bool hovered, bool held);
[[nodiscard]] ControlColors toggle_colors(const Palette& p, bool on, bool hovered, bool held);
[[nodiscard]] ControlColors icon_colors(const Palette& p, std::uint8_t kind, bool hovered, bool active);

enum class Pictogram { Headphones, Microphone, Grid, Bypass, Follow, Dot };
// Chosen by the exact label: "HEAR"/"MONITOR", "MUTE"/"MUTED", "GRID", "BYPASS", "FOLLOW", else a dot.
[[nodiscard]] Pictogram pictogram_for(std::string_view label);

// A flat push button; true when clicked this frame while enabled. `label` is its id in the
// current ID scope.
bool pill_button(const Palette& p, std::string_view label, bool selected, bool enabled, float width, float height);
// An on/off pill; on a click the value flips and the result is true.
bool toggle_pill(const Palette& p, std::string_view label, bool& value, float width, float height);
// The 26 × 24 window buttons: 0 full screen, 1 minimise, 2 maximise, 3 restore, 4 hide to tray.
bool icon_button(const Palette& p, std::uint8_t kind, bool active, const char* str_id = nullptr);
// A 6 px wide divider; returns the horizontal drag distance of this frame (0 when not dragged).
float split_handle(Color idle, Color hot, float height, const char* str_id = "##split");

// Shows the folder in the file browser, creating it first; failures are ignored.
void open_folder_in_explorer(std::string_view folder);

}  // namespace ombrix::ui
