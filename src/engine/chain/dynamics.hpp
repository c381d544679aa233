#pragma once
// Gate, compressor and limiter: per-sample state, refresh from plain values, and the sample
// functions (inline: they run once per sample per node).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/chain/gain_ramp.hpp"

namespace ombrix {

inline bool all_finite(float a) { return std::isfinite(a); }
template <class... T>
inline bool all_finite(float a, T... rest) {
    return std::isfinite(a) && all_finite(rest...);
}

// ms·fs/1000 as a whole sample count, saturating instead of wrapping.
inline std::uint32_t samples_u32(float ms, float fs) {
    float n = ms * 0.001f * fs;
    if (!(n > 0.0f)) return 0;
    if (n >= 4294967295.0f) return 4294967295u;
    return static_cast<std::uint32_t>(n);
}

// ---------------------------------------------------------------------------------------
// Noise gate: peak envelope (instant attack, 30 ms decay), hold, then a glide to the range.

struct GateState {
    float fs = 48000.0f;
    float env = 0.0f;
    float gain = 1.0f;
    std::uint32_t hold_left = 0;
    float open_threshold = 0.0017782794f;  // −55 dB
    float range = 0.1f;
    float attack_coef = 0.0f;
    float release_coef = 0.0f;
    float env_release_coef = 0.0f;
    std::uint32_t hold_samples = 0;
    float gain_readout = 1.0f;
    bool on = true;
};

inline GateState gate_new(float fs) {
    GateState g;
    g.fs = fs;
    g.attack_coef = one_pole_coef(1.0f, fs);
    g.release_coef = one_pole_coef(150.0f, fs);
    g.env_release_coef = one_pole_coef(30.0f, fs);
    g.hold_samples = samples_u32(80.0f, fs);
    return g;
}

inline void gate_update(GateState& g, bool on, float threshold_db, float range_db, float hold_ms,
                        float release_ms) {
    g.on = on;
    g.open_threshold = db_to_gain(threshold_db);
    g.range = db_to_gain(std::min(range_db, 0.0f));
    g.hold_samples = samples_u32(std::clamp(hold_ms, 10.0f, 500.0f), g.fs);
    g.release_coef = one_pole_coef(std::clamp(release_ms, 15.0f, 600.0f), g.fs);
}

inline float gate_process(GateState& g, float x) {
    if (!g.on) {
        g.gain_readout = 1.0f;
        return x;
    }
    float a = std::fabs(x);
    g.env = a > g.env ? a : a + (g.env - a) * g.env_release_coef;
    float target;
    if (g.env >= g.open_threshold) {
        g.hold_left = g.hold_samples;
        target = 1.0f;
    } else if (g.hold_left > 0) {
        --g.hold_left;
        target = 1.0f;
    } else {
        target = g.range;
    }
    float coef = target <= g.gain ? g.release_coef : g.attack_coef;
    g.gain = one_pole_step(g.gain, target, coef);
    g.gain_readout = g.gain;
    return x * g.gain;
}

// Returns true when the state had gone non-finite and was put back to its resting values.
inline bool gate_heal(GateState& g) {
    if (all_finite(g.env, g.gain)) return false;
    g.env = 0.0f;
    g.gain = 1.0f;
    g.hold_left = 0;
    g.gain_readout = 1.0f;
    return true;
}

// ---------------------------------------------------------------------------------------
// Compressor: dB-domain envelope, soft knee, make-up gain ramp.

struct CompressorState {
    float fs = 48000.0f;
    float env_db = -120.0f;
    float threshold_db = -24.0f;
    float ratio = 3.0f;
    float knee_db = 6.0f;
    float attack_coef = 0.0f;
    float release_coef = 0.0f;
    float gr_db = 0.0f;
    GainRamp makeup{};
    bool on = true;
};

inline CompressorState compressor_new(float fs) {
    CompressorState c;
    c.fs = fs;
    c.attack_coef = one_pole_coef(5.0f, fs);
    c.release_coef = one_pole_coef(120.0f, fs);
    c.makeup = gain_ramp_new(1.0f, one_pole_coef(8.0f, fs));
    return c;
}

inline void compressor_update(CompressorState& c, bool on, float threshold_db, float ratio,
                              float attack_ms, float release_ms, float makeup_db) {
    c.on = on;
    c.threshold_db = threshold_db;
    c.ratio = std::max(ratio, 1.0f);
    c.attack_coef = one_pole_coef(attack_ms, c.fs);
    c.release_coef = one_pole_coef(release_ms, c.fs);
    gain_ramp_set(c.makeup, db_to_gain(makeup_db));
}

// Gain change in dB (≤ 0) for an envelope `over` dB above the threshold.
inline float compressor_curve_db(float over, float knee_db, float ratio) {
    float slope = 1.0f / ratio - 1.0f;
    if (2.0f * over < -knee_db) return 0.0f;
    if (2.0f * std::fabs(over) <= knee_db) {
        float k = over + knee_db * 0.5f;
        return slope * k * k / (2.0f * knee_db);
    }
    return slope * over;
}

inline float compressor_process(CompressorState& c, float x) {
    if (!c.on) {
        c.gr_db = 0.0f;
        return x;
    }
    float level = gain_to_db(std::fabs(x));
    float coef = level > c.env_db ? c.attack_coef : c.release_coef;
    c.env_db = one_pole_step(c.env_db, level, coef);
    c.gr_db = compressor_curve_db(c.env_db - c.threshold_db, c.knee_db, c.ratio);
    float g = c.gr_db == 0.0f ? 1.0f : db_to_gain(c.gr_db);  // below the knee: skip the exp
    float m = gain_ramp_step(c.makeup);
    return x * g * m;
}

inline bool compressor_heal(CompressorState& c) {
    bool bad = !all_finite(c.env_db, c.gr_db);
    if (bad) {
        c.env_db = -120.0f;
        c.gr_db = 0.0f;
    }
    if (!std::isfinite(c.makeup.current)) {
        c.makeup.current = std::isfinite(c.makeup.target) ? c.makeup.target : 1.0f;
        bad = true;
    }
    return bad;
}

// ---------------------------------------------------------------------------------------
// Peak limiter: instant attack, 80 ms recovery, hard ceiling.

struct LimiterState {
    float gain = 1.0f;
    float ceiling = 0.8912509f;  // −1 dB
    float release_coef = 0.0f;
    float gr_db = 0.0f;
};

inline LimiterState limiter_new(float fs) {
    LimiterState l;
    l.release_coef = one_pole_coef(80.0f, fs);
    return l;
}

inline void limiter_update(LimiterState& l, float ceiling_db) {
    l.ceiling = db_to_gain(std::min(ceiling_db, 0.0f));
}

// v is the sample after output gain and mute. A non-finite sample comes out as silence and
// leaves the limiter untouched: nothing past this point may exceed the ceiling.
inline float limiter_process(LimiterState& l, float v) {
    if (!std::isfinite(v)) return 0.0f;
    float a = std::fabs(v);
    float t = l.gain * a > l.ceiling ? l.ceiling / a : 1.0f;
    l.gain = t < l.gain ? t : 1.0f + (l.gain - 1.0f) * l.release_coef;
    l.gr_db = l.gain == 1.0f ? 0.0f : gain_to_db(l.gain);
    return std::clamp(v * l.gain, -l.ceiling, l.ceiling);
}

inline bool limiter_heal(LimiterState& l) {
    if (all_finite(l.gain, l.gr_db)) return false;
    l.gain = 1.0f;
    l.gr_db = 0.0f;
    return true;
}

}  // namespace ombrix
