#pragma once
// A window read back with xwd, as the program tests look at the real program, and where the
// PATCH canvas lies in it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ui/patch/geometry.hpp"

namespace ombrix::test {

// One xwd dump of a window: 32-bit pixels.
struct Shot {
    int w = 0, h = 0, bpl = 0;
    bool lsb_first = true;
    std::string px;
    static std::optional<Shot> parse(const std::string& d) {
        if (d.size() < 100) return std::nullopt;
        auto be = [&](std::size_t i) {
            const auto* b = reinterpret_cast<const unsigned char*>(d.data() + 4 * i);
            return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
        };
        Shot s;
        const std::size_t header = be(0), ncolors = be(19);
        s.w = int(be(4));
        s.h = int(be(5));
        s.lsb_first = be(7) == 0;
        s.bpl = int(be(12));
        if (be(11) != 32) return std::nullopt;
        const std::size_t at = header + 12 * ncolors;
        if (d.size() < at + std::size_t(s.bpl) * s.h) return std::nullopt;
        s.px = d.substr(at);
        return s;
    }
    std::array<int, 3> at(int x, int y) const {
        const auto* p = reinterpret_cast<const unsigned char*>(px.data() + std::size_t(y) * bpl + 4 * std::size_t(x));
        return lsb_first ? std::array<int, 3>{p[2], p[1], p[0]} : std::array<int, 3>{p[1], p[2], p[3]};
    }
};

// The PATCH canvas's top-left corner at (10, y): its 1.5-point border fills the column x = 11 and
// the row y + 1 (whatever lines show under the top bar).
inline std::optional<ui::Pt> canvas_origin(const Shot& s, std::array<int, 3> rule) {
    for (int y = 38; y < 200; ++y)
        if (s.at(300, y) == rule && s.at(11, y + 30) == rule) return ui::Pt{10, float(y - 1)};
    return std::nullopt;
}

}  // namespace ombrix::test
