#pragma once
// De-esser: a high-passed detector drives a smoothed reduction that a high shelf applies.
// Only the shelf is heard.
#include <algorithm>
#include <cmath>

#include "engine/chain/dynamics.hpp"
#include "engine/dsp/biquad.hpp"

namespace ombrix {

struct DeEsserState {
    float fs = 48000.0f;
    Biquad detector{};
    Biquad shelf{};
    float env = 0.0f;
    float reduction_db = 0.0f;
    float designed_db = 0.0f;
    float threshold_db = -24.0f;
    float amount_db = -6.0f;
    float attack_coef = 0.0f;
    float release_coef = 0.0f;
    float reduction_readout = 0.0f;
    bool on = false;
};

inline constexpr float kDeEsserDetectorHz = 5500.0f;
inline constexpr float kDeEsserShelfHz = 5000.0f;
inline constexpr float kDeEsserAlphaDiv = 1.414f;

inline DeEsserState deesser_new(float fs) {
    DeEsserState d;
    d.fs = fs;
    design_biquad_alpha_div(d.detector, BiquadKind::HighPass, fs, std::min(0.45f * fs, kDeEsserDetectorHz),
                            kDeEsserAlphaDiv, 0.0f);
    d.attack_coef = one_pole_coef(1.0f, fs);
    d.release_coef = one_pole_coef(35.0f, fs);
    return d;
}

inline void deesser_update(DeEsserState& d, bool on, float threshold_db, float amount_db) {
    d.on = on;
    d.threshold_db = threshold_db;
    d.amount_db = std::min(amount_db, 0.0f);
}

// Target reduction in dB (≤ 0) for a detector level; 3 dB of cut per 4 dB over the threshold,
// never deeper than the amount. A NaN amount leaves the unlimited value.
inline float deesser_curve_db(float level_db, float threshold_db, float amount_db) {
    if (!(level_db > threshold_db)) return 0.0f;
    return std::max((threshold_db - level_db) * 0.75f, amount_db);
}

inline float deesser_process(DeEsserState& d, float x) {
    if (!d.on) {
        d.reduction_readout = 0.0f;
        return x;
    }
    float a = std::fabs(biquad_process(d.detector, x));
    d.env = one_pole_step(d.env, a, a > d.env ? d.attack_coef : d.release_coef);
    float r = deesser_curve_db(gain_to_db(d.env), d.threshold_db, d.amount_db);
    d.reduction_db = one_pole_step(d.reduction_db, r, r < d.reduction_db ? d.attack_coef : d.release_coef);
    d.reduction_readout = d.reduction_db;
    // Redesigning costs a few transcendental calls, so only past a 0.2 dB move.
    if (std::fabs(d.reduction_db - d.designed_db) > 0.2f) {
        d.designed_db = d.reduction_db;
        if (d.reduction_db > -0.05f)
            biquad_make_identity(d.shelf);
        else
            design_biquad_alpha_div(d.shelf, BiquadKind::HighShelf, d.fs, std::min(0.45f * d.fs, kDeEsserShelfHz),
                                    kDeEsserAlphaDiv, d.reduction_db);
    }
    return biquad_process(d.shelf, x);
}

inline bool deesser_heal(DeEsserState& d) {
    if (all_finite(d.env, d.reduction_db, d.designed_db)) return false;
    d.env = 0.0f;
    d.reduction_db = 0.0f;
    d.designed_db = 0.0f;
    d.reduction_readout = 0.0f;
    biquad_make_identity(d.shelf);
    biquad_clear_state(d.detector);
    return true;
}

}  // namespace ombrix
