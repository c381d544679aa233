/*
 * Turns a filter kind, frequency, damping and gain into the five normalised coefficients of a
 * section. The Q form converts Q to a divisor and hands over to the divisor form, which computes
 * into locals, checks them and only then writes the section.
 */
#include "engine/dsp/biquad.hpp"

#include <algorithm>

namespace ombrix {

void design_biquad_alpha_div(Biquad& s, BiquadKind kind, float fs, float freq_hz, float alpha_div,
                             float gain_db) {
    // At 48 kHz the upper limit is 21600 Hz. Staying below half the sample rate keeps sin(w0) and
    // so alpha positive.
    const float f = std::clamp(freq_hz, 10.0f, 0.45f * fs);
    const float w0 = kTwoPi * f / fs;
    const float c = std::cos(w0);
    const float sn = std::sin(w0);
    const float alpha = sn / alpha_div;
    // Dividing by 40 gives the square root of the linear gain, since a peak's centre gain is A *
    // A: 12 dB gives A = 1.995 and a gain of 3.98.
    const float A = std::pow(10.0f, gain_db / 40.0f);
    const float sqA2alpha = 2.0f * std::sqrt(A) * alpha;

    float b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (kind) {
        case BiquadKind::HighPass:
            b0 = (1 + c) / 2; b1 = -(1 + c); b2 = (1 + c) / 2;
            a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
            break;
        case BiquadKind::LowPass:
            b0 = (1 - c) / 2; b1 = 1 - c; b2 = (1 - c) / 2;
            a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
            break;
        case BiquadKind::Peak:
            b0 = 1 + alpha * A; b1 = -2 * c; b2 = 1 - alpha * A;
            a0 = 1 + alpha / A; a1 = -2 * c; a2 = 1 - alpha / A;
            break;
        case BiquadKind::LowShelf:
            // At 0 dB A is 1 and both shelves get equal numerator and denominator, which passes
            // the signal unchanged.
            b0 = A * ((A + 1) - (A - 1) * c + sqA2alpha);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * ((A + 1) - (A - 1) * c - sqA2alpha);
            a0 = (A + 1) + (A - 1) * c + sqA2alpha;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = (A + 1) + (A - 1) * c - sqA2alpha;
            break;
        case BiquadKind::HighShelf:
            b0 = A * ((A + 1) + (A - 1) * c + sqA2alpha);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * ((A + 1) + (A - 1) * c - sqA2alpha);
            a0 = (A + 1) - (A - 1) * c + sqA2alpha;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = (A + 1) - (A - 1) * c - sqA2alpha;
            break;
        case BiquadKind::Notch:
            b0 = 1; b1 = -2 * c; b2 = 1;
            a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
            break;
        case BiquadKind::BandPass:
            // With alpha in the numerator the gain at the centre is 1, whatever the Q.
            b0 = alpha; b1 = 0; b2 = -alpha;
            a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
            break;
    }
    const float n0 = b0 / a0, n1 = b1 / a0, n2 = b2 / a0, m1 = a1 / a0, m2 = a2 / a0;
    // A NaN parameter must not reach the recursion; the section keeps its last good design.
    if (!std::isfinite(n0) || !std::isfinite(n1) || !std::isfinite(n2) || !std::isfinite(m1) ||
        !std::isfinite(m2))
        return;
    // z1 and z2 are not touched, so a running filter continues through a redesign instead of
    // restarting from silence.
    s.b0 = n0;
    s.b1 = n1;
    s.b2 = n2;
    s.a1 = m1;
    s.a2 = m2;
}

// The floor on Q keeps the divisor at 0.1 or more, so a zero or negative Q cannot divide by zero
// or flip alpha's sign.
void design_biquad(Biquad& s, BiquadKind kind, float fs, float freq_hz, float q, float gain_db) {
    // std::max would pass a NaN Q on; the design then fails the finite check and is not applied.
    design_biquad_alpha_div(s, kind, fs, freq_hz, 2.0f * std::max(q, 0.05f), gain_db);
}

}  // namespace ombrix
