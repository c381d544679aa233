#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "engine/dsp/biquad.hpp"
#include "response.hpp"

namespace ombrix {
namespace {

using test::cd;
using test::db;
using test::kPi;

constexpr float kFs = 48000.0f;

struct Design {
    BiquadKind kind;
    float freq;
    float q;
    float gain_db;
};

std::string name(const Design& d) {
    return "kind " + std::to_string(int(d.kind)) + " at " + std::to_string(d.freq) + " Hz, Q " + std::to_string(d.q) +
           ", " + std::to_string(d.gain_db) + " dB";
}

const std::vector<Design> kDesigns = {
    {BiquadKind::HighPass, 80, 0.707f, 0},      {BiquadKind::HighPass, 10, 0.541f, 0},
    {BiquadKind::HighPass, 3, 1.307f, 0},       // below 10 Hz: designed at 10
    {BiquadKind::LowPass, 16000, 0.707f, 0},    {BiquadKind::LowPass, 2000, 1.307f, 0},
    {BiquadKind::LowPass, 30000, 0.707f, 0},    // above 0.45*fs: designed at 21600
    {BiquadKind::Peak, 1000, 1.0f, 6},          {BiquadKind::Peak, 300, 12.0f, -18},
    {BiquadKind::Peak, 3500, 0.25f, 18},        {BiquadKind::Peak, 20, 4.0f, 12},
    {BiquadKind::LowShelf, 100, 0.7f, 9},       {BiquadKind::LowShelf, 150, 0.7f, -9},
    {BiquadKind::HighShelf, 9000, 0.7f, 6},     {BiquadKind::HighShelf, 3600, 0.7f, -7},
    {BiquadKind::Notch, 50, 8.0f, 0},           {BiquadKind::Notch, 4000, 1.0f, 0},
    {BiquadKind::BandPass, 1000, 0.7f, 0},      {BiquadKind::BandPass, 250, 6.0f, 0},
    {BiquadKind::BandPass, 1000, 0.01f, 0},     // Q below 0.05 acts as 0.05
};

std::vector<double> test_freqs() {
    std::vector<double> f;
    for (double x = 20.0; x < 21000.0; x *= 1.25) f.push_back(x);
    return f;
}

// The cookbook's analog prototypes, seen through the bilinear map the designs use: the digital
// response at f is the prototype's at s = j*tan(pi*f/fs)/tan(pi*f0/fs).
cd prototype(BiquadKind kind, double f0, double q, double gain_db, double f, double fs) {
    const double f0c = std::clamp(f0, 10.0, 0.45 * fs);
    const cd s(0.0, std::tan(kPi * f / fs) / std::tan(kPi * f0c / fs));
    const double A = std::pow(10.0, gain_db / 40.0);
    const double sa = std::sqrt(A);
    const cd s2 = s * s;
    const cd den = s2 + s / q + 1.0;
    switch (kind) {
        case BiquadKind::HighPass: return s2 / den;
        case BiquadKind::LowPass: return 1.0 / den;
        case BiquadKind::Peak: return (s2 + s * (A / q) + 1.0) / (s2 + s / (A * q) + 1.0);
        case BiquadKind::LowShelf: return A * (s2 + (sa / q) * s + A) / (A * s2 + (sa / q) * s + 1.0);
        case BiquadKind::HighShelf: return A * (A * s2 + (sa / q) * s + 1.0) / (s2 + (sa / q) * s + A);
        case BiquadKind::Notch: return (s2 + 1.0) / den;
        case BiquadKind::BandPass: return (s / q) / den;
    }
    return 1.0;
}

TEST(Biquad, IdentityPassesSamplesUnchanged) {
    Biquad s;
    for (float x : {0.5f, -1.0f, 1e-3f, 0.0f, 3.0f}) EXPECT_EQ(biquad_process(s, x), x);
    EXPECT_EQ(s.z1, 0.0f);
    EXPECT_EQ(s.z2, 0.0f);
}

// The running section realises its own coefficients, and those realise the prototype.
TEST(Biquad, DesignsMatchTheirCoefficientsAndTheAnalogPrototype) {
    for (const Design& d : kDesigns) {
        SCOPED_TRACE(name(d));
        Biquad s;
        design_biquad(s, d.kind, kFs, d.freq, d.q, d.gain_db);
        const double q = std::max(d.q, 0.05f);
        const double f0 = std::clamp(double(d.freq), 10.0, 0.45 * kFs);
        double worst_run = 0, worst_proto = 0;
        for (double f : test_freqs()) {
            const double ref = std::abs(test::coeff_response(s, f, kFs));
            Biquad run_s = s;
            const double run = test::sine_gain([&](float x) { return biquad_process(run_s, x); }, f, kFs);
            if (db(ref) > -80.0) worst_run = std::max(worst_run, std::abs(db(run) - db(ref)));
            else EXPECT_NEAR(run, ref, 1e-4) << f;
            const double ideal = std::abs(prototype(d.kind, d.freq, q, d.gain_db, f, kFs));
            // Away from the corner (an octave either side) and the stop bands: there f32 rounding
            // of the coefficients moves a steep slope sideways (most at the lowest frequencies).
            const bool near_corner = f >= f0 / 2.0 && f <= f0 * 2.0;
            if (!near_corner && db(ideal) > -60.0) worst_proto = std::max(worst_proto, std::abs(db(ref) - db(ideal)));
        }
        EXPECT_LE(worst_run, 0.01);
        EXPECT_LE(worst_proto, 0.1);
    }
}

TEST(Biquad, FixedAlphaDesignEqualsTheQForm) {
    // alpha = sin(w0)/1.082 is the Q 0.541 design, and so on for every fixed damping in use.
    for (float div : {1.082f, 2.614f, 1.414f, 1.4f, 1.8f, 2.2f}) {
        Biquad a, b;
        design_biquad_alpha_div(a, BiquadKind::HighShelf, kFs, 5000, div, -4.5f);
        design_biquad(b, BiquadKind::HighShelf, kFs, 5000, div / 2, -4.5f);
        EXPECT_EQ(a.b0, b.b0);
        EXPECT_EQ(a.b1, b.b1);
        EXPECT_EQ(a.b2, b.b2);
        EXPECT_EQ(a.a1, b.a1);
        EXPECT_EQ(a.a2, b.a2);
    }
}

TEST(Biquad, RedesignKeepsStateAndBadParametersKeepTheLastDesign) {
    Biquad s;
    design_biquad(s, BiquadKind::Peak, kFs, 1000, 1, 6);
    for (int n = 0; n < 100; ++n) biquad_process(s, std::sin(0.1f * n));
    const Biquad before = s;
    design_biquad(s, BiquadKind::LowPass, kFs, 3000, 0.7f, 0);
    EXPECT_EQ(s.z1, before.z1);
    EXPECT_EQ(s.z2, before.z2);
    EXPECT_NE(s.b0, before.b0);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Biquad good = s;
    for (auto [f, q, g] : {std::tuple{nan, 1.0f, 0.0f}, {1000.0f, nan, 0.0f}, {1000.0f, 1.0f, nan}, {1000.0f, 1.0f, inf}}) {
        design_biquad(s, BiquadKind::Peak, kFs, f, q, g);
        EXPECT_EQ(s.b0, good.b0);
        EXPECT_EQ(s.a1, good.a1);
        EXPECT_EQ(s.a2, good.a2);
    }
}

TEST(Biquad, StatesBelowTheFlushLevelBecomeZero) {
    // In the identity section the old z2 moves into z1 unchanged, so the test applies to it alone.
    struct Case {
        float z2;
        float z1_after;
    };
    for (auto [z2, expect] : {Case{5e-21f, 0.0f}, Case{-9.9e-21f, 0.0f}, Case{1e-20f, 1e-20f}, Case{-3e-20f, -3e-20f},
                              Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
        Biquad s;
        s.z2 = z2;
        biquad_process(s, 0.0f);
        EXPECT_EQ(s.z1, expect) << z2;
        EXPECT_EQ(s.z2, 0.0f);
    }
    // Silence after a signal ends in exact zeros, not in a denormal tail.
    Biquad s;
    design_biquad(s, BiquadKind::Peak, kFs, 200, 8, 12);
    for (int n = 0; n < 4800; ++n) biquad_process(s, std::sin(0.03f * n));
    int n = 0;
    while ((s.z1 != 0.0f || s.z2 != 0.0f) && n < 480000) biquad_process(s, 0.0f), ++n;
    EXPECT_EQ(s.z1, 0.0f);
    EXPECT_EQ(s.z2, 0.0f);
    EXPECT_LT(n, 480000);
}

TEST(Biquad, NonFiniteSampleIsDroppedAndTheSectionRecovers) {
    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (float bad : bad_values) {
        SCOPED_TRACE(bad);
        Biquad s;
        design_biquad(s, BiquadKind::Peak, kFs, 300, 2, 12);
        const Biquad fresh = s;
        for (int n = 0; n < 200; ++n) biquad_process(s, 0.5f * std::sin(0.05f * n));
        std::vector<float> x(481), out(481);
        x[0] = bad;
        for (std::size_t n = 1; n < x.size(); ++n) x[n] = 0.5f * std::sin(0.05f * float(n));
        for (std::size_t n = 0; n < x.size(); ++n) out[n] = biquad_process(s, x[n]);
        EXPECT_EQ(out[0], 0.0f);
        // From the next sample on it runs exactly as a section that never saw the bad one.
        Biquad f = fresh;
        for (std::size_t n = 1; n < x.size(); ++n) ASSERT_EQ(out[n], biquad_process(f, x[n])) << n;
    }
}

}  // namespace
}  // namespace ombrix
