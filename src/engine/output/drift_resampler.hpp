#pragma once
// The resampler every output drains its ring through: a four-point cubic whose rate is steered
// within ±0.5 % by a proportional-integral controller on the ring's fill, so the fill stays near
// a target latency whatever the two device clocks do. It also primes itself, fades in, throws
// away a backlog, and decays to silence when the ring runs dry.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "engine/sample_ring.hpp"

namespace ombrix {

struct DriftResampler {
    std::uint64_t latency_samples = 0;  // target latency
    double phase = 0.0;                 // read position between history[1] and history[2]
    double fill_avg = 0.0;
    double integral = 0.0;
    std::array<float, 4> history{};     // oldest first
    std::uint32_t fade_left = 0;
    float last_out = 0.0f;
    bool started = false;
};

struct PeriodStats {
    bool underrun = false;  // the ring ran empty during the period
    float peak = 0.0f;
};

inline constexpr std::uint64_t kDriftSkipMargin = 1920;
inline constexpr std::uint64_t kDriftHeadroom = 480;
inline constexpr std::uint32_t kDriftFadeIn = 64;
inline constexpr std::uint32_t kDriftFadeAfterSkip = 32;
inline constexpr float kDriftDecay = 0.96f;
inline constexpr double kDriftIntegralLimit = 150000.0;
// Controller gains per sample of fill error and per unit of the per-period integral. Gains ten
// and seven times weaker let a 0.3 % clock offset pull the fill about 630 samples off target and
// run the ring dry; these hold it within half a 480-sample block.
inline constexpr double kDriftGainP = 2e-5;
inline constexpr double kDriftGainI = 1e-7;

inline DriftResampler drift_resampler_new(std::uint64_t latency_samples) {
    DriftResampler r;
    r.latency_samples = latency_samples;
    return r;
}

// Back to waiting; the smoothed fill, history and last sample stay.
inline void reset(DriftResampler& r) {
    r.started = false;
    r.integral = 0.0;
    r.phase = 0.0;
    r.fade_left = 0;
}

// The fill level the controller steers to for periods of n frames.
inline double drift_target_fill(const DriftResampler& r, std::uint64_t n) {
    return static_cast<double>(r.latency_samples + n / 2 + kDriftHeadroom);
}

// Produces exactly `frames` samples, handing each to sink(frame_index, sample) in order.
// Allocates nothing, takes no lock.
template <class Sink>
PeriodStats fill_period(DriftResampler& r, RingConsumer& c, std::uint64_t frames, Sink&& sink) {
    PeriodStats st;
    const std::uint64_t L = r.latency_samples;

    // A waiting output keeps enough to prime at once. Left at L + 480 it would need four more
    // samples, and when every arrival overfills the ring again (capture blocks longer than the
    // period plus the margin) it would skip and wait for good.
    const std::uint64_t start_fill = L + kDriftHeadroom + r.history.size();
    std::uint64_t fill = c.available();
    if (fill > L + frames + kDriftSkipMargin) {
        c.skip(fill - (r.started ? L + kDriftHeadroom : start_fill));
        r.fade_left = kDriftFadeAfterSkip;
    }

    if (!r.started) {
        fill = c.available();
        if (fill < start_fill) {
            for (std::uint64_t i = 0; i < frames; ++i) {
                r.last_out *= kDriftDecay;
                sink(i, r.last_out);
            }
            return st;
        }
        for (float& h : r.history) h = c.pop().value_or(0.0f);
        r.phase = 0.0;
        r.fill_avg = static_cast<double>(c.available());
        r.integral = 0.0;
        r.started = true;
        r.fade_left = kDriftFadeIn;
    }

    fill = c.available();
    r.fill_avg += (static_cast<double>(fill) - r.fill_avg) * 0.04;
    const double e = r.fill_avg - drift_target_fill(r, frames);
    r.integral = std::clamp(r.integral + e, -kDriftIntegralLimit, kDriftIntegralLimit);
    if (frames == 0) return st;
    const double ratio = std::clamp(1.0 + e * kDriftGainP + r.integral * kDriftGainI, 0.995, 1.005);

    float y0 = r.history[0], y1 = r.history[1], y2 = r.history[2], y3 = r.history[3];
    double phase = r.phase;
    for (std::uint64_t i = 0; i < frames; ++i) {
        const float t = static_cast<float>(phase);
        const float a = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
        const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const float cc = 0.5f * y2 - 0.5f * y0;
        float s = ((a * t + b) * t + cc) * t + y1;
        if (!std::isfinite(s)) s = 0.0f;
        if (r.fade_left > 0) {
            const float w = static_cast<float>(kDriftFadeIn - r.fade_left) / static_cast<float>(kDriftFadeIn);
            s = r.last_out * (1.0f - w) + s * w;
            --r.fade_left;
        }
        sink(i, s);
        r.last_out = s;
        st.peak = std::max(st.peak, std::fabs(s));

        phase += ratio;
        while (phase >= 1.0) {
            phase -= 1.0;
            float next;
            if (auto v = c.pop()) {
                next = *v;
            } else {
                next = y3 * kDriftDecay;
                st.underrun = true;
            }
            y0 = y1;
            y1 = y2;
            y2 = y3;
            y3 = next;
        }
    }
    r.history = {y0, y1, y2, y3};
    r.phase = phase;
    if (st.underrun) {
        r.started = false;
        r.integral = 0.0;
    }
    return st;
}

}  // namespace ombrix
