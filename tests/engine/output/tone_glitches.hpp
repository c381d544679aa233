#pragma once
// Glitches in a recorded tone, for the tests of the outputs.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ombrix::test {

// Glitches in a recorded tone: blocks of 240 samples whose residual from the best-fitting sine of
// the tone's frequency is above -40 dB of the tone; neighbouring bad blocks count once. The fit
// lets the sine's phase and level drift linearly within a block, so a pitch a few cents off (a
// resampler draining a backlog) is no glitch, while a click, a skip or a dropout's edge is.
// `at`, when given, gets where each glitch starts.
inline std::uint64_t count_glitches(const std::vector<float>& y, std::size_t from, double hz, double amplitude,
                                    std::vector<std::size_t>* at_out = nullptr) {
    constexpr double kTonePi = 3.141592653589793;
    constexpr std::size_t kBlock = 240;
    const double w = 2 * kTonePi * hz / 48000.0;
    std::uint64_t glitches = 0;
    bool in_glitch = false;
    std::array<std::array<double, kBlock>, 4> x{};
    for (std::size_t at = from; at + kBlock <= y.size(); at += kBlock) {
        // Normal equations of y ~ sin, cos, u sin, u cos (u: -0.5..0.5 across the block).
        std::array<std::array<double, 5>, 4> m{};
        for (std::size_t i = 0; i < kBlock; ++i) {
            const double sn = std::sin(w * static_cast<double>(at + i)), cs = std::cos(w * static_cast<double>(at + i));
            const double u = (static_cast<double>(i) + 0.5) / kBlock - 0.5;
            x[0][i] = sn, x[1][i] = cs, x[2][i] = u * sn, x[3][i] = u * cs;
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) m[r][c] += x[r][i] * x[c][i];
                m[r][4] += x[r][i] * y[at + i];
            }
        }
        for (int p = 0; p < 4; ++p) {  // Gauss-Jordan with partial pivoting
            int best = p;
            for (int r = p + 1; r < 4; ++r)
                if (std::fabs(m[r][p]) > std::fabs(m[best][p])) best = r;
            std::swap(m[p], m[best]);
            for (int r = 0; r < 4; ++r) {
                if (r == p || m[p][p] == 0.0) continue;
                const double f = m[r][p] / m[p][p];
                for (int c = p; c < 5; ++c) m[r][c] -= f * m[p][c];
            }
        }
        std::array<double, 4> k{};
        for (int r = 0; r < 4; ++r) k[r] = m[r][r] != 0.0 ? m[r][4] / m[r][r] : 0.0;
        double res = 0.0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            const double d = y[at + i] - k[0] * x[0][i] - k[1] * x[1][i] - k[2] * x[2][i] - k[3] * x[3][i];
            res += d * d;
        }
        const bool bad = res / kBlock > 1e-4 * amplitude * amplitude / 2;
        if (bad && !in_glitch) {
            ++glitches;
            if (at_out) at_out->push_back(at);
        }
        in_glitch = bad;
    }
    return glitches;
}

}  // namespace ombrix::test
