#pragma once
// Small drawing helpers the top bar and the views share: colours, text at a size and inner
// outlines, on a draw list.
#include <imgui.h>

#include <string_view>

#include "shell/palette.hpp"

namespace ombrix::draw {

[[nodiscard]] ImU32 u32(Color c);

// Monospace text at a size in points.
[[nodiscard]] ImVec2 text_size(std::string_view text, float size);
void text(ImDrawList* dl, ImVec2 pos, Color c, std::string_view text, float size);
void text_centred(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, std::string_view text, float size);
// Text cut to fit a width, ending in "…" when cut.
void text_centred_fit(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, std::string_view text, float size);

// A 1.5-point outline drawn inside the rectangle.
void inner_border(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, float width = 1.5f);

}  // namespace ombrix::draw
