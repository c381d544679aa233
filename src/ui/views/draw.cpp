#include "ui/views/draw.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ombrix::draw {
namespace {

float to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float to_srgb(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }
std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

constexpr Color kWhite{255, 255, 255, 255};

void glyph(ImDrawList* dl, ImVec2 c, std::string_view label, bool on, Color col) {
    const ImU32 u = u32(col);
    if (label == "MUTE" || label == "MUTED") {
        // a microphone, struck through while muted
        dl->AddRect(ImVec2(c.x - 2.5f, c.y - 5), ImVec2(c.x + 2.5f, c.y + 2), u, 2.5f, 0, 1.3f);
        dl->AddLine(ImVec2(c.x, c.y + 2), ImVec2(c.x, c.y + 5), u, 1.3f);
        if (label == "MUTED") dl->AddLine(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), u, 1.3f);
    } else if (label == "HEAR") {
        // headphones
        dl->PathArcTo(c, 4.5f, 3.1416f, 2 * 3.1416f, 10);
        dl->PathStroke(u, 0, 1.3f);
        dl->AddRectFilled(ImVec2(c.x - 5.5f, c.y), ImVec2(c.x - 3, c.y + 4), u);
        dl->AddRectFilled(ImVec2(c.x + 3, c.y), ImVec2(c.x + 5.5f, c.y + 4), u);
    } else if (on) {
        dl->AddCircleFilled(c, 3.6f, u32(kWhite));
    } else {
        dl->AddCircle(c, 3.4f, u, 16, 1.3f);
    }
}

struct Item {
    ImVec2 min, max;
    bool clicked, hovered, held;
};

Item reserve(const char* id, float w, float h, bool enabled) {
    const ImVec2 size(std::round(w), std::round(h));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    Item it{min, ImVec2(min.x + size.x, min.y + size.y), false, false, false};
    if (enabled) {
        it.clicked = ImGui::InvisibleButton(id, size);
        it.hovered = ImGui::IsItemHovered();
        it.held = ImGui::IsItemActive();
    } else {
        ImGui::Dummy(size);
        it.hovered = ImGui::IsItemHovered();
    }
    return it;
}

}  // namespace

ImU32 u32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

Color scaled(Color c, float f, bool alpha) {
    auto s = [f](std::uint8_t v) { return channel(to_srgb(to_linear(v / 255.0f) * f)); };
    return Color{s(c.r), s(c.g), s(c.b), alpha ? channel(c.a / 255.0f * f) : c.a};
}

ImVec2 text_size(std::string_view t, float size) {
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
}

void text(ImDrawList* dl, ImVec2 pos, Color c, std::string_view t, float size) {
    dl->AddText(ImGui::GetFont(), size, pos, u32(c), t.data(), t.data() + t.size());
}

void text_centred(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, std::string_view t, float size) {
    const ImVec2 ts = text_size(t, size);
    text(dl, ImVec2(std::round((min.x + max.x - ts.x) / 2), std::round((min.y + max.y - ts.y) / 2)), c, t, size);
}

void text_centred_fit(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, std::string_view t, float size) {
    const float room = max.x - min.x - 6;
    if (text_size(t, size).x <= room) return text_centred(dl, min, max, c, t, size);
    std::string cut(t);
    while (!cut.empty() && text_size(cut + "\u2026", size).x > room) {
        cut.pop_back();
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
        if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
    }
    text_centred(dl, min, max, c, cut + "\u2026", size);
}

void inner_border(ImDrawList* dl, ImVec2 min, ImVec2 max, Color c, float w) {
    const float h = w / 2;
    dl->AddRect(ImVec2(min.x + h, min.y + h), ImVec2(max.x - h, max.y - h), u32(c), 0.0f, 0, w);
}

bool pill_button(const Palette& p, const char* id, std::string_view label, bool selected, bool enabled, float w,
                 float h) {
    const Item it = reserve(id, w, h, enabled);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (!enabled) {
        dl->AddRectFilled(it.min, it.max, u32(p.well));
        Color half = p.rule;
        half.a = 128;
        inner_border(dl, it.min, it.max, half);
        text_centred(dl, it.min, it.max, p.dim, label, 10.5f);
        return false;
    }
    dl->AddRectFilled(it.min, it.max, u32(selected ? p.accent : it.hovered ? p.panel : p.well));
    inner_border(dl, it.min, it.max, selected || it.hovered || it.held ? p.accent : p.rule);
    const float down = it.held ? 1.0f : 0.0f;
    text_centred(dl, ImVec2(it.min.x, it.min.y + down), ImVec2(it.max.x, it.max.y + down), selected ? kWhite : p.ink,
                 label, 10.5f);
    return it.clicked;
}

bool toggle_pill(const Palette& p, const char* id, std::string_view label, bool& value, float w, float h) {
    const Item it = reserve(id, w, h, true);
    if (it.clicked) value = !value;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(it.min, it.max, u32(value ? p.accent : p.well));
    inner_border(dl, it.min, it.max, it.hovered || it.held ? p.accent : p.rule);
    const Color ink = value ? kWhite : p.dim;
    const float cy = (it.min.y + it.max.y) / 2;
    glyph(dl, ImVec2(it.min.x + 11, cy), label, value, ink);
    text_centred(dl, ImVec2(it.min.x + 20, it.min.y), ImVec2(it.max.x - 2, it.max.y), ink, label, 10.0f);
    return it.clicked;
}

bool icon_button(const Palette& p, const char* id, Icon icon, bool active) {
    const Item it = reserve(id, 26, 24, true);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const bool hot = active || it.hovered;
    const bool accent_fill = hot && (active || icon == Icon::Close);
    dl->AddRectFilled(it.min, it.max, u32(!hot ? p.well : accent_fill ? p.accent : p.panel));
    inner_border(dl, it.min, it.max, hot ? p.accent : p.rule);
    const ImU32 ink = u32(accent_fill ? kWhite : p.ink);
    const float cx = std::round((it.min.x + it.max.x) / 2), cy = std::round((it.min.y + it.max.y) / 2) + (it.held ? 1 : 0);
    switch (icon) {
        case Icon::Fullscreen:
            for (int sx : {-1, 1})
                for (int sy : {-1, 1}) {
                    const ImVec2 corner(cx + sx * 5.5f, cy + sy * 4.5f);
                    dl->AddLine(corner, ImVec2(corner.x - sx * 3.5f, corner.y), ink, 1.3f);
                    dl->AddLine(corner, ImVec2(corner.x, corner.y - sy * 3.5f), ink, 1.3f);
                }
            break;
        case Icon::Minimize: dl->AddLine(ImVec2(cx - 5, cy + 3), ImVec2(cx + 5, cy + 3), ink, 1.5f); break;
        case Icon::Maximize: dl->AddRect(ImVec2(cx - 5, cy - 4.5f), ImVec2(cx + 5, cy + 4.5f), ink, 0, 0, 1.3f); break;
        case Icon::Restore:
            dl->AddRect(ImVec2(cx - 5, cy - 2), ImVec2(cx + 2.5f, cy + 5), ink, 0, 0, 1.3f);
            dl->AddLine(ImVec2(cx - 2.5f, cy - 2), ImVec2(cx - 2.5f, cy - 4.5f), ink, 1.3f);
            dl->AddLine(ImVec2(cx - 2.5f, cy - 4.5f), ImVec2(cx + 5, cy - 4.5f), ink, 1.3f);
            dl->AddLine(ImVec2(cx + 5, cy - 4.5f), ImVec2(cx + 5, cy + 2.5f), ink, 1.3f);
            dl->AddLine(ImVec2(cx + 5, cy + 2.5f), ImVec2(cx + 2.5f, cy + 2.5f), ink, 1.3f);
            break;
        case Icon::Close:
            dl->AddLine(ImVec2(cx - 4.5f, cy - 4.5f), ImVec2(cx + 4.5f, cy + 4.5f), ink, 1.5f);
            dl->AddLine(ImVec2(cx - 4.5f, cy + 4.5f), ImVec2(cx + 4.5f, cy - 4.5f), ink, 1.5f);
            break;
    }
    return it.clicked;
}

}  // namespace ombrix::draw
