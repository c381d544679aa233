#pragma once
// One second-order filter section (RBJ cookbook designs), run in transposed direct form II.
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace ombrix {

enum class BiquadKind : std::uint8_t {
    HighPass = 0,
    LowPass = 1,
    Peak = 2,
    LowShelf = 3,
    HighShelf = 4,
    Notch = 5,
    BandPass = 6,
};

// Coefficients are already divided by a0. The default value is the identity section.
struct Biquad {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float z1 = 0.0f;
    float z2 = 0.0f;
};

inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kStateFlush = 1e-20f;

// Writes b0..a2 for the kind at freq_hz (clamped to 10 .. 0.45*fs) with alpha = sin(w0)/(2*max(q, 0.05)),
// leaving the state alone. fs must satisfy 0.45*fs >= 10. A design whose coefficients come out
// non-finite (a NaN frequency, Q or gain) leaves the section's coefficients as they were.
void design_biquad(Biquad& section, BiquadKind kind, float fs, float freq_hz, float q, float gain_db);

// The same with alpha = sin(w0)/alpha_div, for the sections whose damping is fixed
// (the 24 dB/oct cut stages, the radio band, the formant and de-esser sections).
void design_biquad_alpha_div(Biquad& section, BiquadKind kind, float fs, float freq_hz, float alpha_div,
                             float gain_db);

// Identity coefficients, state cleared.
inline void biquad_make_identity(Biquad& s) { s = Biquad{}; }

inline void biquad_clear_state(Biquad& s) {
    s.z1 = 0.0f;
    s.z2 = 0.0f;
}

inline float biquad_process(Biquad& s, float x) {
    const float y = s.b0 * x + s.z1;
    // A non-finite input (or a state overflowed by an absurd one) would otherwise stay in the
    // recursion for the rest of the run: drop that sample and start the section afresh.
    if (!(std::fabs(y) <= FLT_MAX)) [[unlikely]] {
        s.z1 = 0.0f;
        s.z2 = 0.0f;
        return 0.0f;
    }
    const float z1 = s.b1 * x - s.a1 * y + s.z2;
    const float z2 = s.b2 * x - s.a2 * y;
    // Written as "not at least" so that a NaN state is cleared by the same test.
    s.z1 = std::fabs(z1) >= kStateFlush ? z1 : 0.0f;
    s.z2 = std::fabs(z2) >= kStateFlush ? z2 : 0.0f;
    return y;
}

}  // namespace ombrix
