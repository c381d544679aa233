/*
 * Computes display curves by designing temporary sections with the engine's designer and
 * evaluating each at one frequency. Sections in series multiply their magnitudes, so the decibel
 * values are simply added. A stage that is off or has no effect contributes 0 dB.
 */
#include "engine/dsp/response.hpp"

#include <algorithm>
#include <cmath>

#include "engine/params.hpp"

namespace ombrix {
namespace {

// The designs the chain uses for its fixed sections.
constexpr float kCutAlphaDiv1 = 1.082f;
// Both divisors must equal those in the cut filter, or the curve shown departs from the filter
// that runs.
constexpr float kCutAlphaDiv2 = 2.614f;
constexpr float kShelfHz = 5000.0f;
constexpr float kShelfAlphaDiv = 1.414f;

BiquadKind band_kind(EqShape s) {
    switch (s) {
        case EqShape::LowShelf: return BiquadKind::LowShelf;
        case EqShape::HighShelf: return BiquadKind::HighShelf;
        case EqShape::LowCut: return BiquadKind::HighPass;
        case EqShape::HighCut: return BiquadKind::LowPass;
        case EqShape::Notch: return BiquadKind::Notch;
        default: return BiquadKind::Peak;
    }
}

// At the cut-off the sections give about -5.3 dB and +2.3 dB (their Q values in dB), together the
// -3 dB of a Butterworth filter.
float cut_pair_db(BiquadKind kind, float fs, float cutoff, float f) {
    const float fc = std::clamp(cutoff, 10.0f, 0.45f * fs);
    Biquad a, b;
    design_biquad_alpha_div(a, kind, fs, fc, kCutAlphaDiv1, 0.0f);
    design_biquad_alpha_div(b, kind, fs, fc, kCutAlphaDiv2, 0.0f);
    return biquad_response_db(a, fs, f) + biquad_response_db(b, fs, f);
}

}  // namespace

float biquad_response_db(const Biquad& s, float fs, float f) {
    // The f32 coefficients are the filter that runs; evaluating them in double keeps the
    // cancellation near 0 Hz (cos w close to 1) from costing tenths of a dB below 100 Hz.
    const double w = 2.0 * 3.14159265358979323846 * std::clamp(f, 10.0f, 0.48f * fs) / std::max(fs, 1.0f);
    // Real and imaginary parts of the numerator and denominator at z = e^(jw). The sign of the
    // imaginary parts is dropped because they are only squared.
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2 * w), s2 = std::sin(2 * w);
    const double nr = s.b0 + s.b1 * c1 + s.b2 * c2, ni = s.b1 * s1 + s.b2 * s2;
    const double dr = 1.0 + s.a1 * c1 + s.a2 * c2, di = s.a1 * s1 + s.a2 * s2;
    // The floors prevent a division by zero and the logarithm of zero, as at the centre of a
    // notch; 1e-20 corresponds to -200 dB.
    const double h2 = (nr * nr + ni * ni) / std::max(dr * dr + di * di, 1e-20);
    return static_cast<float>(10.0 * std::log10(std::max(h2, 1e-20)));
}

float band_response_db(float fs, const EqBandCfg& band, float f) {
    if (!band.enabled) return 0.0f;
    const bool gained = band.shape == EqShape::Bell || band.shape == EqShape::LowShelf || band.shape == EqShape::HighShelf;
    // Cuts and notches ignore gain, so they go on to the design even at 0 dB.
    if (gained && std::fabs(band.gain_db) < 0.01f) return 0.0f;
    // Starts as the identity, so a design refused for a NaN value reads as 0 dB.
    Biquad s;
    design_biquad(s, band_kind(band.shape), fs, band.freq, band.q, band.gain_db);
    return biquad_response_db(s, fs, f);
}

float highcut_response_db(float fs, float cutoff_hz, float f) {
    // The negated test also catches a NaN cut-off.
    if (!(cutoff_hz > 10.0f)) return 0.0f;
    return cut_pair_db(BiquadKind::LowPass, fs, cutoff_hz, f);
}

float filter_response_db(float fs, bool lowcut_on, float lowcut_hz, bool eq_on, std::span<const EqBandCfg> bands,
                         bool deesser_on, float deesser_reduction_db, float f) {
    float db = 0.0f;
    if (lowcut_on && lowcut_hz > 1.0f) db += cut_pair_db(BiquadKind::HighPass, fs, lowcut_hz, f);
    if (eq_on)
        for (const EqBandCfg& b : bands.first(std::min(bands.size(), kMaxEqBands))) db += band_response_db(fs, b, f);
    if (deesser_on && deesser_reduction_db < -0.05f) {
        Biquad shelf;
        // The 5000 Hz corner gives way only at low sample rates: at 8 kHz it becomes 3600 Hz.
        design_biquad_alpha_div(shelf, BiquadKind::HighShelf, fs, std::min(0.45f * fs, kShelfHz), kShelfAlphaDiv,
                                deesser_reduction_db);
        db += biquad_response_db(shelf, fs, f);
    }
    return db;
}

}  // namespace ombrix
