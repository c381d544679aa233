#pragma once
// The two colour schemes: the Palette every panel and widget draws with, and the toolkit's
// own look for its standard widgets.
#include <cstdint>

#include "platform/toolkit/ui_context.hpp"
#include "settings/config.hpp"

namespace ombrix {

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color&) const = default;
};

struct Palette {
    Color bg, panel, well, rule, ink, dim, accent, live, amber;
    bool dark = true;
    bool operator==(const Palette&) const = default;
};

// Light for Light, or Auto with a light system; dark otherwise (an unknown system is dark).
[[nodiscard]] bool scheme_is_dark(Theme theme, toolkit::SystemTheme system);
[[nodiscard]] Palette palette_for(bool dark);
[[nodiscard]] Palette build_palette(Theme theme, toolkit::SystemTheme system);
[[nodiscard]] toolkit::Look look_for(const Palette& p);

[[nodiscard]] toolkit::Rgba to_rgba(Color c, float alpha = 1.0f);

}  // namespace ombrix
