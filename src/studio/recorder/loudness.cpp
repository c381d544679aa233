/*
 * Measures a take while it is recorded and reduces the running sums to levels on request.
 * loudness_push must get the samples in order, since both filters carry state from one to the
 * next, and it stores a weighted and a plain mean square per full block. take_stats only reads the
 * meter: loudness and noise floor come from the stored blocks, RMS and duration from the totals.
 */
#include "studio/recorder/loudness.hpp"

#include <cmath>
#include <limits>

namespace ombrix {

LoudnessMeter::LoudnessMeter() {
    // The 48 kHz K-weighting of BS.1770 as published: pre-filter shelf, then the RLB high-pass.
    shelf.b0 = 1.53512485958697;
    shelf.b1 = -2.69169618940638;
    shelf.b2 = 1.19839281085285;
    shelf.a1 = -1.69065929318241;
    shelf.a2 = 0.73248077421585;
    highpass.b0 = 1.0;
    highpass.b1 = -2.0;
    highpass.b2 = 1.0;
    highpass.a1 = -1.99004745483398;
    highpass.a2 = 0.99007225036621;
}

void loudness_push(LoudnessMeter& m, float x) noexcept {
    // A sample that is not a number would poison the filter states and every sum after it, so
    // the rest of the take would read as silence; it is measured as 0 instead.
    const double d = std::isfinite(x) ? static_cast<double>(x) : 0.0;
    const double k = m.highpass.run(m.shelf.run(d));
    m.block_k_sum += k * k;
    m.block_sum += d * d;
    m.total_sum += d * d;
    m.total_count += 1;
    const float a = std::fabs(x);
    if (a > m.peak) m.peak = a;  // false for NaN
    // A block is stored only when full, so up to 4799 trailing samples count towards RMS, peak and
    // duration but not towards loudness or noise floor.
    if (++m.block_count == kMeterBlock) {
        m.block_energy.push_back(m.block_k_sum / static_cast<double>(kMeterBlock));
        m.block_power.push_back(m.block_sum / static_cast<double>(kMeterBlock));
        m.block_k_sum = 0;
        m.block_sum = 0;
        m.block_count = 0;
    }
}

namespace {

double block_loudness(double z) { return 10.0 * std::log10(z) - 0.691; }

// Each window is the mean of four neighbouring blocks, so 400 ms windows advance by 100 ms and n
// blocks give n - 3 of them.
float integrated_loudness(const std::vector<double>& e) {
    const std::size_t n = e.size();
    if (n < 4) return kSilenceDb;
    double kept_sum = 0;
    std::size_t kept = 0;
    std::vector<double> z;
    z.reserve(n - 3);
    for (std::size_t i = 0; i + 3 < n; ++i) {
        const double v = (e[i] + e[i + 1] + e[i + 2] + e[i + 3]) * 0.25;
        if (v > 0 && block_loudness(v) > -70.0) {
            z.push_back(v);
            kept_sum += v;
            ++kept;
        }
    }
    if (kept == 0) return kSilenceDb;
    // The second gate lies 10 below the loudness of the mean of what passed the first: a mean of
    // 0.01 reads -20.691, so only windows above -30.691 count.
    const double gamma = block_loudness(kept_sum / static_cast<double>(kept)) - 10.0;
    double sum = 0;
    std::size_t count = 0;
    for (double v : z) {
        if (block_loudness(v) > gamma) {
            sum += v;
            ++count;
        }
    }
    if (count == 0) return kSilenceDb;
    return static_cast<float>(block_loudness(sum / static_cast<double>(count)));
}

float noise_floor(const std::vector<double>& p) {
    const std::size_t e = p.size();
    double f = std::numeric_limits<double>::infinity();
    // Eleven blocks is the shortest take with a trimmed window: i is 3, covering blocks 3 to 7.
    // Shorter takes use their quietest single block.
    if (e <= 10) {
        for (double v : p)
            if (!std::isnan(v) && v < f) f = v;
    } else {
        // 500 ms windows, leaving out the first and last 300 ms.
        for (std::size_t i = 3; i + 8 <= e; ++i) {
            const double v = (p[i] + p[i + 1] + p[i + 2] + p[i + 3] + p[i + 4]) / 5.0;
            if (!std::isnan(v) && v < f) f = v;
        }
    }
    // A floor of exactly 0, or no blocks at all, has no finite logarithm and reads as kSilenceDb.
    if (f > 0 && std::isfinite(f)) return static_cast<float>(10.0 * std::log10(f));
    return kSilenceDb;
}

}  // namespace

TakeStats take_stats(const LoudnessMeter& m) {
    TakeStats s;
    s.duration_s = static_cast<float>(m.total_count) / static_cast<float>(kMeterSampleRate);
    s.lufs = integrated_loudness(m.block_energy);
    const double p = m.total_count == 0 ? 0.0 : m.total_sum / static_cast<double>(m.total_count);
    s.rms_db = p > 0 ? static_cast<float>(10.0 * std::log10(p)) : kSilenceDb;
    s.peak_db = m.peak > 0 ? 20.0f * std::log10(m.peak) : kSilenceDb;
    s.floor_db = noise_floor(m.block_power);
    return s;
}

}  // namespace ombrix
