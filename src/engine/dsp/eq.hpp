#pragma once
// The parametric EQ of up to twelve bands and the band-pass used to audition one band.
#include <array>
#include <cstdint>
#include <limits>

#include "engine/dsp/biquad.hpp"
#include "engine/params.hpp"

namespace ombrix {

// What a band filter was last designed for. The NaN starting values make the first refresh design it.
struct EqBandCache {
    std::uint32_t shape = 0;  // EqShape code; codes outside 1..5 are kept as 0 (Bell)
    float freq = std::numeric_limits<float>::quiet_NaN();
    float gain_db = std::numeric_limits<float>::quiet_NaN();
    float q = std::numeric_limits<float>::quiet_NaN();
    bool enabled = false;
};

struct EqState {
    std::array<EqBandCache, kMaxEqBands> cache{};
    std::array<Biquad, kMaxEqBands> filters{};
    std::uint64_t count = 5;
    std::array<bool, kMaxEqBands> active{};
    float fs = 48000.0f;
    std::int32_t listen_band = -1;
    Biquad listen{};
    float listen_freq = std::numeric_limits<float>::quiet_NaN();
    float listen_q = std::numeric_limits<float>::quiet_NaN();
    bool on = true;
};

inline EqState eq_state_new(float fs) {
    EqState eq;
    eq.fs = fs;
    return eq;
}

// The kind an EqShape code is designed as, and whether such a band runs at 0 dB.
BiquadKind eq_shape_kind(std::uint32_t shape_code);
bool eq_shape_active_at_0db(std::uint32_t shape_code);

// Once per pass; redesigns only the bands (and the listen filter) whose values changed. The
// first form reads its own snapshot of the bands (and keeps the last when it gets none).
void update_eq(EqState& eq, const EngineParams& params);
void update_eq(EqState& eq, const EngineParams& params, const EqBandsSnapshot& bands);

inline float eq_process(EqState& eq, float x) {
    if (!eq.on) return x;
    if (eq.listen_band >= 0) return biquad_process(eq.listen, x);
    const std::uint64_t n = eq.count < kMaxEqBands ? eq.count : kMaxEqBands;
    for (std::uint64_t i = 0; i < n; ++i)
        if (eq.active[i]) x = biquad_process(eq.filters[i], x);
    return x;
}

}  // namespace ombrix
