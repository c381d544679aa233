/*
 * Turns the theme setting and the system's look into one of two fixed colour sets, then maps that
 * set onto the toolkit's own style. The choice flows one way, from scheme_is_dark through
 * palette_for to look_for, and nothing here keeps state, so a theme change means building both
 * again.
 */
#include "shell/palette.hpp"

namespace ombrix {
namespace {
// Each cast keeps the low 8 bits: 0xFF3B00 gives r 0xFF, g 0x3B and b 0x00, always opaque.
constexpr Color hex(std::uint32_t v) {
    return Color{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), 255};
}
}  // namespace

bool scheme_is_dark(Theme theme, toolkit::SystemTheme system) {
    if (theme == Theme::Light) return false;
    if (theme == Theme::Auto) return system != toolkit::SystemTheme::Light;
    return true;
}

Palette palette_for(bool dark) {
    if (dark)
        return Palette{hex(0x0B0C0E), hex(0x14161A), hex(0x07080A), hex(0x424650), hex(0xF0ECE3),
                       hex(0x98958E), hex(0xFF3B00), hex(0x2EC4B6), hex(0xF59E0B), true};
    return Palette{hex(0xF3EFE6), hex(0xFAF8F3), hex(0xE7E2D6), hex(0x111111), hex(0x111111),
                   hex(0x5C5952), hex(0xFF3B00), hex(0x0F766E), hex(0xB45309), false};
}

Palette build_palette(Theme theme, toolkit::SystemTheme system) { return palette_for(scheme_is_dark(theme, system)); }

// The given alpha scales the colour's own, so an opaque accent at 0.32 comes out at 0.32.
toolkit::Rgba to_rgba(Color c, float alpha) {
    return toolkit::Rgba{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f * alpha};
}

toolkit::Look look_for(const Palette& p) {
    toolkit::Look l;
    l.dark = p.dark;
    l.panel_bg = l.window_bg = to_rgba(p.bg);
    l.window_stroke_width = 1.5f;
    l.window_stroke = to_rgba(p.accent);
    l.window_rounding = l.menu_rounding = 0;
    l.window_shadow = l.popup_shadow = false;
    l.faint_bg = to_rgba(p.panel);
    l.extreme_bg = to_rgba(p.well);
    l.inactive_stroke_width = 1.0f;
    l.inactive_stroke = to_rgba(p.rule);
    l.inactive_text_width = 1.0f;
    l.inactive_text = to_rgba(p.ink);
    l.inactive_fill = to_rgba(p.panel);
    l.hovered_stroke_width = 1.0f;
    l.hovered_stroke = to_rgba(p.accent);
    l.selection_fill = to_rgba(p.accent, 0.32f);
    l.selection_stroke_width = 1.0f;
    l.selection_stroke = to_rgba(p.accent);
    return l;
}

}  // namespace ombrix
