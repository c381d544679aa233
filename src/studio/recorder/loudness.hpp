#pragma once
// Per-take measurement at 48 kHz: gated integrated loudness (BS.1770), RMS, peak and noise floor.
#include <cstdint>
#include <vector>

namespace ombrix {

inline constexpr std::uint32_t kMeterSampleRate = 48000;
inline constexpr std::uint64_t kMeterBlock = 4800;  // 100 ms
// What a level reads when there is nothing to measure.
inline constexpr float kSilenceDb = -120.0f;

struct TakeStats {
    float duration_s = 0.0f;
    float lufs = kSilenceDb;
    float rms_db = kSilenceDb;
    float peak_db = kSilenceDb;
    float floor_db = kSilenceDb;
};

// Direct form I, coefficients normalised to a0 = 1.
struct MeterBiquad {
    double a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double b0 = 0, b1 = 0, b2 = 0;

    double run(double in) noexcept {
        const double y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct LoudnessMeter {
    std::vector<double> block_energy;  // K-weighted mean square per completed block
    std::vector<double> block_power;   // unweighted mean square per completed block
    MeterBiquad shelf;
    MeterBiquad highpass;
    double block_k_sum = 0;
    double block_sum = 0;
    std::uint64_t block_count = 0;
    double total_sum = 0;
    std::uint64_t total_count = 0;
    float peak = 0.0f;

    LoudnessMeter();
};

void loudness_push(LoudnessMeter& m, float x) noexcept;
[[nodiscard]] TakeStats take_stats(const LoudnessMeter& m);

}  // namespace ombrix
