/*
 * Wraps ImGui's draw list calls for the app's own colour type and for string views. The centring
 * and cutting helpers measure with the same font and size that they draw with, so the two agree.
 */
#include "ui/views/draw.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ombrix::draw {

ImU32 u32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

ImVec2 text_size(std::string_view t, float size) {
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
}

void text(ImDrawList* dl, ImVec2 pos, Color c, std::string_view t, float size) {
    dl->AddText(ImGui::GetFont(), size, pos, u32(c), t.data(), t.data() + t.size());
}

void text_centred(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, std::string_view t, float size) {
    // Rounded to whole coordinates, so the glyphs do not start between pixels.
    const ImVec2 ts = text_size(t, size);
    text(dl, ImVec2(std::round((min.x + max.x - ts.x) / 2), std::round((min.y + max.y - ts.y) / 2)), c, t, size);
}

void text_centred_fit(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, std::string_view t, float size) {
    // Keeps 3 points free on each side.
    const float room = max.x - min.x - 6;
    if (text_size(t, size).x <= room) return text_centred(dl, min, max, c, t, size);
    std::string cut(t);
    // Measured with the ellipsis included. If nothing else fits, the loop ends on an empty string
    // and the ellipsis is drawn alone.
    while (!cut.empty() && text_size(cut + "\u2026", size).x > room) {
        // One whole character off the end: its continuation bytes, then its first byte.
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
        if (!cut.empty()) cut.pop_back();
    }
    text_centred(dl, min, max, c, cut + "\u2026", size);
}

void inner_border(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, float w) {
    // A stroke is centred on its path, so the path moves in by half the width: 0.75 for a
    // 1.5-point line.
    const float h = w / 2;
    dl->AddRect(ImVec2(min.x + h, min.y + h), ImVec2(max.x - h, max.y - h), u32(c), 0.0f, 0, w);
}

}  // namespace ombrix::draw
