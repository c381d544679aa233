/*
 * Tests the cut filters, the input gain and the EQ bank the way the engine drives them: a test
 * writes EngineParams, calls the matching update function and then runs samples through the
 * process function. The updates remember the values they last acted on and redesign when those
 * change, so the tests look separately at the remembered values, the coefficients and the running
 * state z1/z2. Coefficients are compared exactly with a directly designed Biquad, or as a
 * magnitude with a formula. The last two tests run several stages in series, checking for exact
 * zeros after silence and for allocations while parameters move.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "common/alloc_counter.hpp"
#include "engine/dsp/cut_filter.hpp"
#include "engine/dsp/eq.hpp"
#include "engine/dsp/input_stage.hpp"
#include "engine/dsp/voice_fx.hpp"
#include "response.hpp"

namespace ombrix {
namespace {

using test::db;
using test::kPi;

constexpr float kFs = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Exact comparison is intended: the same design inputs give the same floats. State is left out,
// and a NaN coefficient makes the result false, since NaN equals nothing.
bool same_coefs(const Biquad& a, const Biquad& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

// A default Biquad passes samples unchanged; this also asks for cleared state, so it tells a
// switched-off section from one that merely has neutral coefficients.
bool is_identity(const Biquad& s) { return same_coefs(s, Biquad{}) && s.z1 == 0 && s.z2 == 0; }

// Computed from the coefficients of both stages without running a sample. Sections in series
// multiply, so the product is the response of the pair.
double cut_gain(const CutFilter& c, double f) {
    return std::abs(test::coeff_response(c.stage1, f, kFs) * test::coeff_response(c.stage2, f, kFs));
}

// Fourth-order Butterworth through the bilinear map: |H|^2 = 1/(1 + (wc/w)^8) for the high-pass.
double butterworth4(double fc, double f, bool high) {
    // The tangents carry the frequency warping of the bilinear map. At f = fc the ratio is 1 and
    // the gain 1/sqrt(2), or -3.01 dB; far above fc it goes to 0 and the high-pass gain to 1. The
    // low-pass uses the inverse ratio.
    const double r = std::tan(kPi * fc / kFs) / std::tan(kPi * f / kFs);
    return 1.0 / std::sqrt(1.0 + std::pow(high ? r : 1.0 / r, 8));
}

TEST(CutFilter, ResponsesAreFourthOrderButterworth) {
    struct Case {
        bool high;
        float hz;
    };
    for (auto [high, hz] : {Case{true, 80}, Case{true, 200}, Case{false, 16000}, Case{false, 4000}}) {
        SCOPED_TRACE(hz);
        EngineParams p;
        CutFilter c = cut_filter_new(kFs);
        // The low-cut is on by default and needs just its frequency; the high-cut is off by
        // default and has to be switched on first.
        if (high) {
            p.lowcut_hz = hz;
            update_lowcut(c, p);
        } else {
            p.highcut_on = true;
            p.highcut_hz = hz;
            update_highcut(c, p);
        }
        EXPECT_NEAR(db(cut_gain(c, hz)), -3.0103, 0.02);  // Butterworth: -3 dB at the cut-off
        for (double f = 20; f < 21000; f *= 1.2) {
            // The octave on either side of the cut-off is left out; the cut-off itself was checked
            // above.
            if (f > hz / 2 && f < hz * 2) continue;
            const double ideal = butterworth4(hz, f, high);
            if (db(ideal) < -60) continue;
            EXPECT_NEAR(db(cut_gain(c, f)), db(ideal), 0.1) << f;
        }
        // The running pair realises its coefficients.
        for (double f : {hz * 0.7, double(hz), hz * 1.4}) {
            // A copy is run so that each frequency starts from clear state and c stays as
            // designed.
            CutFilter run = c;
            const double g = test::sine_gain([&](float x) { return cut_filter_process(run, x); }, f, kFs);
            EXPECT_NEAR(db(g), db(cut_gain(c, f)), 0.01) << f;
        }
    }
}

TEST(CutFilter, RefreshRules) {
    EngineParams p;
    CutFilter c = cut_filter_new(kFs);
    // -1 matches neither a real cut-off nor the 0 that stands for off, so the first update acts
    // whatever the parameters say.
    EXPECT_EQ(c.last_hz, -1.0f);
    update_lowcut(c, p);
    EXPECT_EQ(c.last_hz, 80.0f);
    // These samples fill z1 and z2; with zero state the checks below could not tell kept state
    // from cleared state.
    for (int n = 0; n < 100; ++n) cut_filter_process(c, std::sin(0.01f * n));
    const CutFilter running = c;

    // Same frequency: nothing happens. New frequency: new coefficients, same state.
    update_lowcut(c, p);
    EXPECT_TRUE(same_coefs(c.stage1, running.stage1));
    p.lowcut_hz = 120;
    update_lowcut(c, p);
    EXPECT_FALSE(same_coefs(c.stage1, running.stage1));
    EXPECT_EQ(c.stage1.z1, running.stage1.z1);
    EXPECT_EQ(c.stage2.z2, running.stage2.z2);

    // Off stores 0 and clears; on again at the same frequency redesigns.
    p.lowcut_on = false;
    update_lowcut(c, p);
    // Because off is remembered as 0, the unchanged 120 Hz differs from the stored value when the
    // filter comes back on, and that brings about the redesign.
    EXPECT_EQ(c.last_hz, 0.0f);
    EXPECT_TRUE(is_identity(c.stage1) && is_identity(c.stage2));
    p.lowcut_on = true;
    update_lowcut(c, p);
    EXPECT_EQ(c.last_hz, 120.0f);
    EXPECT_FALSE(is_identity(c.stage1));

    // A cut-off of 0 or below is a straight pass with cleared state.
    cut_filter_process(c, 0.7f);
    p.lowcut_hz = -5;
    update_lowcut(c, p);
    EXPECT_TRUE(is_identity(c.stage1) && is_identity(c.stage2));
    EXPECT_EQ(cut_filter_process(c, 0.25f), 0.25f);

    // A low-cut below 10 Hz acts at 10 Hz.
    p.lowcut_hz = 2;
    update_lowcut(c, p);
    Biquad at10;
    // The divisor 1.082 is twice the Q of the first stage, 0.541; the second stage uses 2.614, for
    // Q 1.307. Together these two Qs make the fourth-order Butterworth shape.
    design_biquad_alpha_div(at10, BiquadKind::HighPass, kFs, 10, 1.082f, 0);
    EXPECT_TRUE(same_coefs(c.stage1, at10));
}

TEST(CutFilter, HighCutIsClampedBeforeComparing) {
    EngineParams p;
    p.highcut_on = true;
    CutFilter c = cut_filter_new(kFs);
    for (auto [asked, acts] : {std::pair{500.0f, 2000.0f}, {30000.0f, 20000.0f}, {8000.0f, 8000.0f}}) {
        p.highcut_hz = asked;
        update_highcut(c, p);
        // last_hz holds the clamped frequency, not the one asked for: 500 is stored as 2000 and
        // 30000 as 20000.
        EXPECT_EQ(c.last_hz, acts);
        Biquad ref;
        design_biquad_alpha_div(ref, BiquadKind::LowPass, kFs, acts, 2.614f, 0);
        EXPECT_TRUE(same_coefs(c.stage2, ref));
    }
    // Off by default: the first refresh switches the pair off.
    CutFilter d = cut_filter_new(kFs);
    update_highcut(d, EngineParams{});
    EXPECT_EQ(d.last_hz, 0.0f);
}

TEST(CutFilter, NaNCutOffKeepsTheLastDesignAndRecovers) {
    EngineParams p;
    CutFilter c = cut_filter_new(kFs);
    update_lowcut(c, p);
    const CutFilter good = c;
    p.lowcut_hz = kNaN;
    update_lowcut(c, p);
    EXPECT_TRUE(same_coefs(c.stage1, good.stage1) && same_coefs(c.stage2, good.stage2));
    for (int n = 0; n < 480; ++n) ASSERT_TRUE(std::isfinite(cut_filter_process(c, std::sin(0.02f * n))));
    // Whatever the NaN left in last_hz must not keep the next valid frequency from being designed.
    p.lowcut_hz = 150;
    update_lowcut(c, p);
    EXPECT_EQ(c.last_hz, 150.0f);
}

TEST(InputStage, FirstRefreshJumpsLaterOnesRamp) {
    EngineParams p;
    InputStage st = input_stage_new();
    p.input_gain_db = 6;
    update_input_stage(st, p);
    // 6 dB is 10^(6/20) = 10^0.3, about 1.995. The first update sets the current gain straight to
    // it, so a stream does not start with a fade.
    EXPECT_FLOAT_EQ(st.gain.current, std::pow(10.0f, 0.3f));
    p.input_gain_db = -20;
    update_input_stage(st, p);
    EXPECT_FLOAT_EQ(st.gain.target, 0.1f);
    EXPECT_FLOAT_EQ(st.gain.current, std::pow(10.0f, 0.3f));
    // 8 ms later (384 samples) the ramp has covered 1 - 1/e of the way.
    float y = 0;
    for (int n = 0; n < 384; ++n) y = input_stage_apply(st, 1.0f);
    const float start = std::pow(10.0f, 0.3f);
    // From 1.995 towards 0.1, the remaining distance after one time constant is 1.895/e = 0.697,
    // so y should be near 0.797.
    EXPECT_NEAR(y, 0.1f + (start - 0.1f) / std::exp(1.0f), 1e-3f);

    // A NaN or infinite gain keeps the last target, so the ramp never turns NaN.
    for (float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
        p.input_gain_db = bad;
        update_input_stage(st, p);
        EXPECT_FLOAT_EQ(st.gain.target, 0.1f);
        EXPECT_TRUE(std::isfinite(input_stage_apply(st, 1.0f)));
    }
}

// Each test gets fresh default parameters and a fresh bank: five enabled bands, all at 0 dB.
struct EqFixture : ::testing::Test {
    EngineParams p;
    EqState eq = eq_state_new(kFs);
};

TEST_F(EqFixture, DefaultBandsAndActivity) {
    EXPECT_EQ(eq.count, 5u);
    update_eq(eq, p);
    EXPECT_EQ(eq.count, 5u);
    EXPECT_EQ(eq.listen_band, -1);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(eq.active[i]) << i;  // all at 0 dB
    EXPECT_EQ(eq_process(eq, 0.3f), 0.3f);

    // A Bell or shelf at +-0.01 dB is skipped; the cut and notch shapes run at 0 dB whenever enabled.
    p.eq_gain[1] = 0.01f;
    p.eq_gain[2] = 0.02f;
    // Bands 3 and 4 both keep their 0 dB gain. Band 3 becomes active through its shape alone; band
    // 4 also gets a shape that runs at 0 dB, but being disabled keeps it out.
    p.eq_shape[3] = 5;
    p.eq_shape[4] = 4;
    p.eq_enabled[4] = false;
    update_eq(eq, p);
    EXPECT_FALSE(eq.active[1]);
    EXPECT_TRUE(eq.active[2]);
    EXPECT_TRUE(eq.active[3]);
    EXPECT_FALSE(eq.active[4]);

    // Shape codes outside 1..5 are designed as Bell and cached as 0.
    p.eq_shape[2] = 77;
    update_eq(eq, p);
    EXPECT_EQ(eq.cache[2].shape, 0u);
    Biquad bell;
    // 1000 Hz and Q 1 are the defaults of band 2, so the reference differs from them in nothing
    // but the gain set above.
    design_biquad(bell, BiquadKind::Peak, kFs, 1000, 1, 0.02f);
    EXPECT_TRUE(same_coefs(eq.filters[2], bell));
}

TEST_F(EqFixture, BandCountAndClamps) {
    p.eq_band_count = 0;
    // With no bands even index 0 is out of range, so listening is turned off as well.
    p.eq_listen_band = 0;
    update_eq(eq, p);
    EXPECT_EQ(eq.count, 0u);
    EXPECT_EQ(eq.listen_band, -1);
    EXPECT_EQ(eq_process(eq, 0.4f), 0.4f);

    // 40 is cut to the twelve bands the bank can hold. Band 11, the last of them, then shows the
    // limits: 5 Hz becomes 20, Q 100 becomes 12 and 30 dB becomes 18.
    p.eq_band_count = 40;
    p.eq_listen_band = -1;
    p.eq_freq[11] = 5;
    p.eq_q[11] = 100;
    p.eq_gain[11] = 30;
    update_eq(eq, p);
    EXPECT_EQ(eq.count, 12u);
    EXPECT_EQ(eq.cache[11].freq, 20.0f);
    EXPECT_EQ(eq.cache[11].q, 12.0f);
    EXPECT_EQ(eq.cache[11].gain_db, 18.0f);
}

TEST_F(EqFixture, FiveBandGainFallback) {
    p.eq_gain_db[2] = 4;
    // The five-band array counts just when there are exactly five bands and the band's own gain is
    // 0; with four or six bands the 4 dB is ignored.
    for (auto [bands, expect] : {std::pair{5u, 4.0f}, {4u, 0.0f}, {6u, 0.0f}}) {
        p.eq_band_count = bands;
        update_eq(eq, p);
        EXPECT_EQ(eq.cache[2].gain_db, expect) << bands;
    }
    // A non-zero band gain wins over the five-band array.
    p.eq_band_count = 5;
    p.eq_gain[2] = -3;
    update_eq(eq, p);
    EXPECT_EQ(eq.cache[2].gain_db, -3.0f);
}

TEST_F(EqFixture, MovingOneBandRedesignsOnlyThatBand) {
    // The gains make all five bands active, so the samples below leave state in each for the
    // comparison.
    for (std::size_t i = 0; i < 5; ++i) p.eq_gain[i] = 3;
    update_eq(eq, p);
    for (int n = 0; n < 300; ++n) eq_process(eq, std::sin(0.07f * n));
    const EqState before = eq;
    p.eq_freq[2] = 1500;
    update_eq(eq, p);
    for (std::size_t i = 0; i < 5; ++i) {
        // The coefficients must be equal for every band except 2, the one that moved. State is
        // kept for all of them, band 2 included, so moving a band does not interrupt the sound.
        EXPECT_EQ(same_coefs(eq.filters[i], before.filters[i]), i != 2) << i;
        EXPECT_EQ(eq.filters[i].z1, before.filters[i].z1);
        EXPECT_EQ(eq.filters[i].z2, before.filters[i].z2);
    }
    // The enabled flag alone also redesigns (and deactivates).
    Biquad marker = eq.filters[1];
    // 42 is a mark that a redesign overwrites. Getting the earlier coefficients back proves that
    // the band was designed again although its frequency, Q and gain are the same.
    eq.filters[1].b0 = 42;
    p.eq_enabled[1] = false;
    update_eq(eq, p);
    EXPECT_TRUE(same_coefs(eq.filters[1], marker));
    EXPECT_FALSE(eq.active[1]);
}

TEST_F(EqFixture, ListenFilter) {
    p.eq_gain[2] = 6;
    p.eq_q[2] = 20;  // cached as 12, listened at 6
    p.eq_listen_band = 2;
    update_eq(eq, p);
    EXPECT_EQ(eq.listen_band, 2);
    EXPECT_EQ(eq.listen_q, 6.0f);
    Biquad bp;
    design_biquad(bp, BiquadKind::BandPass, kFs, 1000, 6, 0);
    EXPECT_TRUE(same_coefs(eq.listen, bp));
    // Only the band-pass runs while auditioning.
    Biquad ref = bp;
    for (int n = 0; n < 100; ++n) {
        const float x = std::sin(0.2f * n);
        // Both filters start from zero state, so equal output means the 6 dB bell of band 2 and
        // the other bands play no part.
        EXPECT_EQ(eq_process(eq, x), biquad_process(ref, x));
    }
    // Unchanged values keep the filter; a low Q is raised to 0.7.
    eq.listen.b0 = 42;
    update_eq(eq, p);
    EXPECT_EQ(eq.listen.b0, 42.0f);
    p.eq_q[2] = 0.3f;
    update_eq(eq, p);
    EXPECT_EQ(eq.listen_q, 0.7f);

    // With the EQ off nothing is auditioned; out of range means no listening.
    p.eq_on = false;
    // The parameters still ask for band 2, yet the sample comes back untouched: switching the EQ
    // off takes precedence over listening.
    update_eq(eq, p);
    EXPECT_EQ(eq_process(eq, 0.6f), 0.6f);
    p.eq_on = true;
    // Index 5 is the first one past the five bands, and 12 lies beyond the whole bank.
    for (int idx : {5, 12, -1, -7}) {
        p.eq_listen_band = idx;
        update_eq(eq, p);
        EXPECT_EQ(eq.listen_band, -1) << idx;
    }
}

TEST_F(EqFixture, NaNParametersDoNotPoisonTheBank) {
    for (std::size_t i = 0; i < 5; ++i) p.eq_gain[i] = 4;
    update_eq(eq, p);
    const EqState good = eq;
    p.eq_freq[0] = kNaN;
    p.eq_q[1] = kNaN;
    p.eq_gain[2] = kNaN;
    p.eq_shape[3] = 3;  // a low-cut runs at any gain, so a NaN gain reaches its design
    p.eq_gain[3] = kNaN;
    update_eq(eq, p);
    for (int n = 0; n < 480; ++n) ASSERT_TRUE(std::isfinite(eq_process(eq, std::sin(0.05f * n)))) << n;
    // A NaN frequency leaves the band on its last valid design.
    EXPECT_TRUE(same_coefs(eq.filters[0], good.filters[0]));
    // Putting the old values back must restore every band exactly; a NaN that stuck in the
    // remembered values or coefficients would show here.
    p.eq_freq[0] = 100;
    p.eq_q[1] = 1;
    p.eq_gain[2] = 4;
    p.eq_shape[3] = 0;
    p.eq_gain[3] = 4;
    update_eq(eq, p);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(same_coefs(eq.filters[i], good.filters[i])) << i;
}

TEST(Filters, SilenceAfterSignalLeavesExactZeros) {
    EngineParams p;
    // Boosts and cuts alternate over all twelve bands, so that every filter of the bank is active
    // and builds up state.
    for (std::size_t i = 0; i < kMaxEqBands; ++i) p.eq_gain[i] = (i % 2 ? -6.0f : 9.0f), p.eq_enabled[i] = true;
    p.eq_band_count = 12;
    p.highcut_on = true;
    EqState eq = eq_state_new(kFs);
    CutFilter lo = cut_filter_new(kFs), hi = cut_filter_new(kFs);
    update_eq(eq, p);
    update_lowcut(lo, p);
    update_highcut(hi, p);
    auto run = [&](float x) { return eq_process(eq, cut_filter_process(hi, cut_filter_process(lo, x))); };
    // One second of two tones, near 99 Hz and 3130 Hz, followed by ten seconds of silence, gives
    // even slowly decaying sections time to reach the level where state is flushed to zero.
    for (int n = 0; n < 48000; ++n) run(0.5f * std::sin(0.013f * n) + 0.2f * std::sin(0.41f * n));
    for (int n = 0; n < 10 * 48000; ++n) run(0.0f);
    for (const Biquad* s : {&lo.stage1, &lo.stage2, &hi.stage1, &hi.stage2}) EXPECT_TRUE(s->z1 == 0 && s->z2 == 0);
    for (const Biquad& s : eq.filters) EXPECT_TRUE(s.z1 == 0 && s.z2 == 0);
}

TEST(Filters, RefreshingAndProcessingAllocateNothing) {
    // All the state objects are created before the counting scope opens, so what is counted comes
    // from updating and processing alone.
    auto params = std::make_unique<EngineParams>();
    EngineParams& p = *params;
    auto eq = std::make_unique<EqState>(eq_state_new(kFs));
    auto fx = std::make_unique<VoiceFx>(voice_fx_new(kFs));
    auto lo = std::make_unique<CutFilter>(cut_filter_new(kFs));
    auto hi = std::make_unique<CutFilter>(cut_filter_new(kFs));
    InputStage in = input_stage_new();
    p.eq_band_count = 12;
    p.highcut_on = true;
    p.fx_on = true;
    p.fx_pitch_st = 5;
    p.fx_formant = 0.4f;
    p.fx_rasp = 0.5f;
    p.fx_robot_hz = 90;
    p.fx_radio = 0.5f;
    p.fx_reverb = 0.5f;
    float sink = 0;
    alloc_counter::Scope scope;
    for (int block = 0; block < 20; ++block) {
        // The changing gains, listening and formant force redesigns inside the counted part; with
        // fixed parameters the updates after the first block would have nothing to do. The gain
        // steps through -3 to 3 dB, and every third block listens to band 4.
        p.eq_gain[block % 12] = float(block % 7) - 3.0f;
        p.eq_listen_band = block % 3 == 0 ? 4 : -1;
        p.fx_formant = 0.1f * float(block % 5);
        update_input_stage(in, p);
        update_lowcut(*lo, p);
        update_highcut(*hi, p);
        update_eq(*eq, p);
        update_voice_fx(*fx, p);
        for (int n = 0; n < 480; ++n) {
            // The block offset keeps the sine continuous over the 20 blocks of 480 samples.
            float x = input_stage_apply(in, 0.3f * std::sin(0.02f * float(n + block * 480)));
            x = cut_filter_process(*hi, cut_filter_process(*lo, x));
            sink += voice_fx_process(*fx, eq_process(*eq, x));
        }
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace ombrix
