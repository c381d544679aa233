#pragma once
// Glitches in a recorded tone, for the tests of the outputs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix::test {

// Glitches in a recorded tone: blocks of 240 samples whose residual from the best-fitting sine of
// the tone's frequency is above -40 dB of the tone; neighbouring bad blocks count once. `at`, when
// given, gets where each glitch starts.
inline std::uint64_t count_glitches(const std::vector<float>& y, std::size_t from, double hz, double amplitude,
                                    std::vector<std::size_t>* at_out = nullptr) {
    constexpr double kTonePi = 3.141592653589793;
    constexpr std::size_t kBlock = 240;
    const double w = 2 * kTonePi * hz / 48000.0;
    std::uint64_t glitches = 0;
    bool in_glitch = false;
    for (std::size_t at = from; at + kBlock <= y.size(); at += kBlock) {
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        for (std::size_t i = at; i < at + kBlock; ++i) {
            const double sn = std::sin(w * i), cs = std::cos(w * i);
            ss += sn * sn, cc += cs * cs, sc += sn * cs, ys += y[i] * sn, yc += y[i] * cs;
        }
        const double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        double res = 0;
        for (std::size_t i = at; i < at + kBlock; ++i) {
            const double d = y[i] - a * std::sin(w * i) - b * std::cos(w * i);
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
