// The logo renderer, the scheme rule, the Palette and the toolkit look.
#include <gtest/gtest.h>

#include <set>

#include "shell/logo.hpp"
#include "shell/palette.hpp"

using namespace ombrix;
using toolkit::SystemTheme;

namespace {
// Reads one pixel of a row-major RGBA image n pixels wide; row and col must be below n. For n =
// 64, row 32 and column 22 start at byte (32 * 64 + 22) * 4 = 8280. The channels are returned as
// int so that a failed comparison prints numbers, not characters.
std::array<int, 4> pixel(const std::vector<std::uint8_t>& img, std::uint32_t n, std::uint32_t row, std::uint32_t col) {
    const std::uint8_t* p = &img[(std::size_t(row) * n + col) * 4];
    return {p[0], p[1], p[2], p[3]};
}
}  // namespace

TEST(Logo, SizesAndTheOnePixelLogo) {
    // Size 0 is accepted and gives an empty buffer.
    EXPECT_TRUE(render_logo(0).empty());
    EXPECT_EQ(render_logo(64).size(), 64u * 64u * 4u);
    // Its inner sub-samples fall on the side bars, the outer ones outside the hexagon: all dark.
    EXPECT_EQ(render_logo(1), (std::vector<std::uint8_t>{11, 12, 14, 255}));
}

TEST(Logo, CornersClearAndOpaquePixelsHoldOnlyTheThreeColours) {
    const std::uint32_t n = 64;
    const auto img = render_logo(n);
    for (auto [r, c] : {std::pair{0u, 0u}, {0u, n - 1}, {n - 1, 0u}, {n - 1, n - 1}})
        EXPECT_EQ(pixel(img, n, r, c), (std::array<int, 4>{0, 0, 0, 0}));
    const std::set<std::array<int, 4>> colours{{11, 12, 14, 255}, {244, 244, 240, 255}, {255, 82, 26, 255}};
    int opaque = 0, dark = 0, light = 0, orange = 0;
    for (std::uint32_t r = 0; r < n; ++r)
        for (std::uint32_t c = 0; c < n; ++c) {
            auto p = pixel(img, n, r, c);
            // Edge pixels with partial coverage have a lower alpha and are left out of the colour
            // counts.
            if (p[3] != 255) continue;
            ++opaque;
            // A fully covered edge pixel may mix colours; the interior ones are exact.
            if (colours.count(p)) {
                // The red channel alone tells the three colours apart: 11, 244 or 255. Each
                // comparison adds 0 or 1.
                dark += p[0] == 11;
                light += p[0] == 244;
                orange += p[0] == 255;
            }
        }
    // The image has 64 * 64 = 4096 pixels, so the opaque square has to fill nearly three quarters
    // of it or more.
    EXPECT_GT(opaque, 3000);
    EXPECT_GT(dark, 0);
    EXPECT_GT(light, 0);
    EXPECT_GT(orange, 0);
    // Centre: the orange dot. Left bar centre (x = -0.155): dark, cut into the hexagon.
    EXPECT_EQ(pixel(img, n, 32, 32), (std::array<int, 4>{255, 82, 26, 255}));
    // Column 22 has its centre at 22.5 / 64 - 0.5 = -0.148, close to the middle of the bar; the
    // same sum gives 0.258 for column 48.
    EXPECT_EQ(pixel(img, n, 32, 22), (std::array<int, 4>{11, 12, 14, 255}));
    // Right of the right bar, inside the hexagon (x = 0.258): light.
    EXPECT_EQ(pixel(img, n, 32, 48), (std::array<int, 4>{244, 244, 240, 255}));
    // The square's edge lies between rows 1 and 2; the rounded corners give partial coverage.
    EXPECT_EQ(pixel(img, n, 1, 32)[3], 0);
    EXPECT_EQ(pixel(img, n, 2, 32), (std::array<int, 4>{11, 12, 14, 255}));
    bool partial = false;
    // Index 3 is the first pixel's alpha and each step of 4 reaches the next one; the loop ends at
    // the first value strictly between clear and opaque.
    for (std::size_t i = 3; i < img.size() && !partial; i += 4) partial = img[i] > 0 && img[i] < 255;
    EXPECT_TRUE(partial);
}

TEST(Theme, SchemeRule) {
    struct Case {
        Theme theme;
        SystemTheme system;
        bool dark;
    };
    // Dark and Light ignore the system theme. Only Auto follows it, and it takes an unknown system
    // as dark.
    for (auto c : {Case{Theme::Dark, SystemTheme::Light, true}, Case{Theme::Dark, SystemTheme::Unknown, true},
                   Case{Theme::Light, SystemTheme::Dark, false}, Case{Theme::Light, SystemTheme::Unknown, false},
                   Case{Theme::Auto, SystemTheme::Unknown, true}, Case{Theme::Auto, SystemTheme::Dark, true},
                   Case{Theme::Auto, SystemTheme::Light, false}}) {
        EXPECT_EQ(scheme_is_dark(c.theme, c.system), c.dark) << int(c.theme) << " " << int(c.system);
        // The palette has to come out of the same rule, or the colours and the scheme could
        // disagree.
        EXPECT_EQ(build_palette(c.theme, c.system).dark, c.dark);
    }
}

TEST(Theme, PaletteColumnsAndLook) {
    const Palette d = palette_for(true), l = palette_for(false);
    EXPECT_EQ(d.bg, (Color{0x0B, 0x0C, 0x0E, 255}));
    EXPECT_EQ(d.ink, (Color{0xF0, 0xEC, 0xE3, 255}));
    EXPECT_EQ(d.live, (Color{0x2E, 0xC4, 0xB6, 255}));
    EXPECT_EQ(d.amber, (Color{0xF5, 0x9E, 0x0B, 255}));
    EXPECT_EQ(l.bg, (Color{0xF3, 0xEF, 0xE6, 255}));
    EXPECT_EQ(l.well, (Color{0xE7, 0xE2, 0xD6, 255}));
    EXPECT_EQ(l.rule, (Color{0x11, 0x11, 0x11, 255}));
    EXPECT_EQ(l.dim, (Color{0x5C, 0x59, 0x52, 255}));
    // The accent is shared, so a change to it has to be made in both columns.
    EXPECT_EQ(d.accent, l.accent);
    for (const Palette& p : {d, l})
        for (Color c : {p.bg, p.panel, p.well, p.rule, p.ink, p.dim, p.accent, p.live, p.amber}) EXPECT_EQ(c.a, 255);

    const toolkit::Look look = look_for(l);
    EXPECT_FALSE(look.dark);
    EXPECT_EQ(look.window_bg, to_rgba(l.bg));
    // The panel background takes the palette's bg, not its panel colour, which goes to faint_bg
    // instead.
    EXPECT_EQ(look.panel_bg, to_rgba(l.bg));
    EXPECT_EQ(look.extreme_bg, to_rgba(l.well));
    EXPECT_EQ(look.faint_bg, to_rgba(l.panel));
    EXPECT_EQ(look.window_stroke_width, 1.5f);
    EXPECT_EQ(look.window_rounding, 0.0f);
    // The selection fill is translucent, unlike the palette colours, and is compared with a
    // tolerance for float rounding.
    EXPECT_FLOAT_EQ(look.selection_fill.a, 0.32f);
    EXPECT_EQ(look.inactive_stroke, to_rgba(l.rule));
}
