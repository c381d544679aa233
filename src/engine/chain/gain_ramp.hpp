#pragma once
// One-pole smoothing shared by the chain's gains and envelopes.
#include <cmath>

namespace ombrix {

// e^(-1/(T·fs)) for a time of `ms` milliseconds; 0 (no smoothing) for a time of 0 or less.
inline float one_pole_coef(float ms, float fs) {
    if (!(ms > 0.0f)) return 0.0f;
    return std::exp(-1.0f / (ms * 0.001f * fs));
}

// Moves s towards t: s := (s − t)·coef + t.
inline float one_pole_step(float s, float t, float coef) { return (s - t) * coef + t; }

// 10^(db/20) and 20·log10(max(g, 1e-10)), through base 2: these run per sample in the
// dynamics, and exp2/log2 cost a fraction of pow/log10.
inline constexpr float kDbToLog2 = 0.16609640474f;  // log2(10)/20
inline constexpr float kLog2ToDb = 6.02059991328f;  // 20/log2(10)
inline float db_to_gain(float db) { return std::exp2(db * kDbToLog2); }
// The comparison (not fmax, a library call here) also maps NaN to the floor.
inline float gain_to_db(float g) { return kLog2ToDb * std::log2(g > 1e-10f ? g : 1e-10f); }

// A gain that glides to its target; the first refresh jumps there so a start never fades in.
struct GainRamp {
    float current = 1.0f;
    float target = 1.0f;
    float coef = 0.0f;
    bool initialised = false;
};

inline GainRamp gain_ramp_new(float start, float coef) { return GainRamp{start, start, coef, false}; }

inline void gain_ramp_set(GainRamp& r, float target) {
    r.target = target;
    if (!r.initialised) {
        r.current = target;
        r.initialised = true;
    }
}

inline float gain_ramp_step(GainRamp& r) {
    r.current = one_pole_step(r.current, r.target, r.coef);
    return r.current;
}

// A target in dB. A NaN or infinite gain would stay in the ramp for good, so the last usable
// target stays instead.
inline void gain_ramp_set_db(GainRamp& r, float db) {
    const float g = db_to_gain(db);
    gain_ramp_set(r, std::isfinite(g) ? g : r.target);
}

}  // namespace ombrix
