/*
 * Draws a square icon by sampling shapes, with no image data. render_logo takes sixteen points in
 * each pixel, asks sample for the colour at each, and averages them into bytes. sample works in a
 * unit square centred on zero, with y growing downwards, and picks the colour from the signed
 * distances that rounded_box and hexagon return.
 */
#include "shell/logo.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ombrix {
namespace {

struct Rgba {
    float r, g, b, a;
};

constexpr Rgba kDark{11.0f / 255.0f, 12.0f / 255.0f, 14.0f / 255.0f, 1.0f};
constexpr Rgba kLight{244.0f / 255.0f, 244.0f / 255.0f, 240.0f / 255.0f, 1.0f};
constexpr Rgba kOrange{1.0f, 82.0f / 255.0f, 26.0f / 255.0f, 1.0f};
constexpr Rgba kNone{0, 0, 0, 0};

// Signed distance to a rounded box (negative inside).
float rounded_box(float x, float y, float cx, float cy, float hx, float hy, float r) {
    const float qx = std::fabs(x - cx) - hx + r;
    const float qy = std::fabs(y - cy) - hy + r;
    const float mx = std::max(qx, 0.0f), my = std::max(qy, 0.0f);
    // The first term is the depth inside the box, the root the distance outside it; at most one of
    // them is nonzero.
    return std::min(std::max(qx, qy), 0.0f) + std::sqrt(mx * mx + my * my) - r;
}

float hexagon(float x, float y) {
    const float kx = -0.8660254f, ky = 0.5f;
    float ax = std::fabs(x), ay = std::fabs(y);
    const float t = kx * ax + ky * ay;
    if (t < 0.0f) {
        ax -= 2.0f * t * kx;
        ay -= 2.0f * t * ky;
    }
    ay -= 0.34f;
    ax -= std::clamp(ax, -0.19629909f, 0.19629909f);
    const float sign = ay < 0.0f ? -1.0f : 1.0f;
    return std::sqrt(ax * ax + ay * ay) * sign - 0.032f;
}

Rgba sample(float x, float y) {
    // The tests run from the outside and the front: first the tile's edge, then the disc, which
    // covers the hexagon and its bars.
    if (rounded_box(x, y, 0, 0, 0.47f, 0.47f, 0.11f) > 0.0f) return kNone;
    if (std::sqrt(x * x + y * y) - 0.068f <= 0.0f) return kOrange;
    if (hexagon(x, y) <= 0.0f) {
        const float bars = std::min({rounded_box(x, y, 0, -0.155f, 0.044f, 0.075f, 0.044f),
                                     rounded_box(x, y, 0, 0.155f, 0.044f, 0.075f, 0.044f),
                                     rounded_box(x, y, -0.155f, 0, 0.044f, 0.145f, 0.044f),
                                     rounded_box(x, y, 0.155f, 0, 0.044f, 0.145f, 0.044f)});
        // The smallest of the four distances is the distance to their union, so a positive value
        // means outside every bar.
        return bars > 0.0f ? kLight : kDark;
    }
    return kDark;
}

std::uint8_t to_byte(float v) {
    const float c = std::clamp(v, 0.0f, 1.0f) * 255.0f;
    return static_cast<std::uint8_t>(std::clamp(std::round(c), 0.0f, 255.0f));
}

}  // namespace

std::vector<std::uint8_t> render_logo(std::uint32_t n) {
    std::vector<std::uint8_t> out(std::size_t(n) * n * 4, 0);
    const float nf = static_cast<float>(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::array<float, 4> ys{};
        // Sample rows sit at 0.125, 0.375, 0.625 and 0.875 of the pixel, then move to the range
        // -0.5 to 0.5.
        for (int k = 0; k < 4; ++k) ys[k] = ((k + 0.5f) * 0.25f + static_cast<float>(i)) / nf - 0.5f;
        for (std::uint32_t j = 0; j < n; ++j) {
            Rgba sum{0, 0, 0, 0};
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < 4; ++l) {
                    const float x = ((l + 0.5f) * 0.25f + static_cast<float>(j)) / nf - 0.5f;
                    const Rgba s = sample(x, ys[k]);
                    sum.r += s.r, sum.g += s.g, sum.b += s.b, sum.a += s.a;
                }
            // A sample's alpha is 0 or 1, so the sum counts hits: 4 of 16 give 0.25, stored as 64.
            const float coverage = sum.a * 0.0625f;
            // Skipped pixels stay fully transparent, and the divisions below never meet a zero
            // sum.
            if (!(coverage > 0.0001f)) continue;
            std::uint8_t* px = &out[(std::size_t(i) * n + j) * 4];
            // Dividing by the hits rather than by 16 keeps edge pixels at full colour; the alpha
            // alone carries the coverage.
            px[0] = to_byte(sum.r / sum.a);
            px[1] = to_byte(sum.g / sum.a);
            px[2] = to_byte(sum.b / sum.a);
            px[3] = to_byte(coverage);
        }
    }
    return out;
}

}  // namespace ombrix
