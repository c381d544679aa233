#pragma once
// The program's logo drawn from signed-distance shapes, for the window and tray icons.
#include <cstdint>
#include <vector>

namespace ombrix {

// N x N straight-alpha RGBA pixels, rows from the top; empty for N = 0. Pure, any thread.
[[nodiscard]] std::vector<std::uint8_t> render_logo(std::uint32_t n);

}  // namespace ombrix
