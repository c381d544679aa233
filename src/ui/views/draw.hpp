#pragma once
// Small drawing helpers the top bar and the views share: colours, text at a size, and local
// pill, switch and window-icon buttons drawn at the layout cursor.
#include <imgui.h>

#include <string_view>

#include "shell/palette.hpp"

namespace ombrix::draw {

[[nodiscard]] ImU32 u32(Color c);
// The colour multiplied in linear light (red, green and blue; alpha too when asked).
[[nodiscard]] Color scaled(Color c, float factor, bool alpha = false);

// Monospace text at a size in points.
[[nodiscard]] ImVec2 text_size(std::string_view text, float size);
void text(ImDrawList* dl, ImVec2 pos, Color c, std::string_view text, float size);
void text_centred(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, std::string_view text, float size);
// Text cut to fit a width, ending in "…" when cut.
void text_centred_fit(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, std::string_view text, float size);

// A 1.5-point outline drawn inside the rectangle.
void inner_border(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, float width = 1.5f);

enum class Icon { Fullscreen = 0, Minimize = 1, Maximize = 2, Restore = 3, Close = 4 };

// Each reserves its size at the layout cursor and returns whether it was clicked (a primary
// click or the toolkit's keyboard activation).
bool pill_button(const Palette& p, const char* id_label, std::string_view label, bool selected, bool enabled,
                 float w, float h);
bool toggle_pill(const Palette& p, const char* id_label, std::string_view label, bool& value, float w, float h);
bool icon_button(const Palette& p, const char* id, Icon icon, bool active);

}  // namespace ombrix::draw
