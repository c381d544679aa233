// Static curves, time constants and edge rules of the gain ramps, gate, compressor, limiter
// and de-esser.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/chain/deesser.hpp"
#include "engine/chain/dynamics.hpp"
#include "engine/chain/gain_ramp.hpp"

namespace ombrix {
namespace {

// 48 samples are 1 ms, so a loop of 384 steps covers 8 ms and one of 5760 covers 120 ms.
constexpr float kFs = 48000.0f;
// The share of a step that a one-pole filter still has to go after one time constant. The timing
// tests run exactly that many samples and compare what is left with this value.
const float kInvE = std::exp(-1.0f);

// The phase is computed from n on each call, with no running state, so calling it twice with the
// same arguments gives the same sample to compare against.
float sine(float hz, float amp, int n) {
    return amp * std::sin(2.0f * std::numbers::pi_v<float> * hz * float(n) / kFs);
}

TEST(ChainRamp, CoefficientFirstJumpThenOnePoleGlide) {
    // 8 ms at 48 kHz is 384 samples. Times of zero or less give a coefficient of 0, which makes a
    // one-pole follow its input at once.
    EXPECT_FLOAT_EQ(one_pole_coef(8.0f, kFs), std::exp(-1.0f / 384.0f));
    EXPECT_EQ(one_pole_coef(0.0f, kFs), 0.0f);
    EXPECT_EQ(one_pole_coef(-3.0f, kFs), 0.0f);

    GainRamp r = gain_ramp_new(1.0f, one_pole_coef(8.0f, kFs));
    gain_ramp_set(r, 0.25f);
    EXPECT_EQ(r.current, 0.25f) << "the first refresh jumps";
    gain_ramp_set(r, 1.25f);
    EXPECT_EQ(r.current, 0.25f) << "later refreshes only move the target";
    // The step from 0.25 to 1.25 is exactly 1, so the remaining distance is directly the 1/e share
    // and the gain stands near 0.882.
    for (int i = 0; i < 384; ++i) gain_ramp_step(r);
    EXPECT_NEAR((1.25f - r.current) / 1.0f, kInvE, 1e-3f) << "one time constant leaves 1/e of the step";
}

// ---------------------------------------------------------------------------------------

GateState gate_with(float thr_db, float range_db, float hold_ms, float release_ms) {
    GateState g = gate_new(kFs);
    gate_update(g, true, thr_db, range_db, hold_ms, release_ms);
    return g;
}

TEST(ChainGate, StartingValues) {
    GateState g = gate_new(kFs);
    // 3840 samples are 80 ms. The other values are a −55 dB threshold, a −20 dB range, a 1 ms
    // attack (48 samples) and a 30 ms envelope release (1440 samples).
    EXPECT_EQ(g.hold_samples, 3840u);
    EXPECT_FLOAT_EQ(g.open_threshold, 0.0017782794f);
    EXPECT_FLOAT_EQ(g.range, 0.1f);
    EXPECT_FLOAT_EQ(g.attack_coef, std::exp(-1.0f / 48.0f));
    EXPECT_FLOAT_EQ(g.env_release_coef, std::exp(-1.0f / 1440.0f));
    EXPECT_TRUE(g.on);
}

TEST(ChainGate, OffPassesUnchangedAndFreezesState) {
    GateState g = gate_with(-40.0f, -60.0f, 80.0f, 150.0f);
    // The tone and the short silence leave the envelope in the middle of its decay, so that any
    // further processing would visibly change it.
    for (int n = 0; n < 100; ++n) gate_process(g, sine(300.0f, 0.5f, n));
    for (int n = 0; n < 10; ++n) gate_process(g, 0.0f);
    const float env = g.env, gain = g.gain;
    const auto hold = g.hold_left;
    gate_update(g, false, -40.0f, -60.0f, 80.0f, 150.0f);
    for (int n = 0; n < 5000; ++n) {
        // The inputs alternate between −100 dB and about −10 dB, on both sides of the −40 dB
        // threshold. A gate that still tracked its input while off would move its envelope and
        // hold counter.
        float x = n % 2 ? 1e-5f : 0.3f;
        ASSERT_EQ(gate_process(g, x), x);
    }
    EXPECT_EQ(g.gain_readout, 1.0f);
    EXPECT_EQ(g.env, env);
    EXPECT_EQ(g.gain, gain);
    EXPECT_EQ(g.hold_left, hold);
}

TEST(ChainGate, HoldsOpenForExactlyHoldSamplesBelowThreshold) {
    GateState g = gate_with(-30.0f, -60.0f, 25.0f, 150.0f);
    ASSERT_EQ(g.hold_samples, 1200u);
    gate_process(g, 0.5f);  // a single crossing
    int below_open = 0;
    for (int n = 0; n < 20000; ++n) {
        gate_process(g, 0.0f);
        // The envelope needs time to decay after the crossing. Those samples are left out of the
        // count, because the hold only runs down once the envelope is below the threshold.
        if (g.env >= g.open_threshold) continue;
        // The gain stays at exactly 1 during the hold, so the first smaller value marks the end of
        // it. The count must be exact: 25 ms · 48 = 1200.
        if (g.gain == 1.0f) {
            ++below_open;
        } else {
            break;
        }
    }
    EXPECT_EQ(below_open, 1200);
    EXPECT_LT(g.gain, 1.0f);
}

TEST(ChainGate, ClosesToRangeWithReleaseAndOpensWithAttack) {
    const float range = 0.01f;
    // Release: from fully open, (gain − range) falls by 1/e every 100 ms.
    GateState g = gate_with(-30.0f, -40.0f, 10.0f, 100.0f);
    // Setting the state by hand skips the hold and the envelope decay, so the release starts with
    // the first sample and 4800 samples are exactly its 100 ms.
    g.gain = 1.0f;
    g.hold_left = 0;
    g.env = 0.0f;
    for (int n = 0; n < 4800; ++n) gate_process(g, 0.0f);
    EXPECT_NEAR((g.gain - range) / (1.0f - range), kInvE, 2e-3f);
    // Ten more time constants bring the remaining distance to about e^−11, or 0.00002, within the
    // tolerance.
    for (int n = 0; n < 48000; ++n) gate_process(g, 0.0f);
    EXPECT_NEAR(g.gain, range, 1e-4f) << "closed gate rests at the range";
    // Attack: 1 ms to open.
    g.gain = range;
    float y = 0.0f;
    // 48 samples are the fixed 1 ms attack. The result only fits if the loud input opens the gate
    // on its very first sample.
    for (int n = 0; n < 48; ++n) y = gate_process(g, 0.5f);
    EXPECT_NEAR((1.0f - g.gain) / (1.0f - range), kInvE, 2e-3f);
    // The output uses the gain as already updated for the same sample, not the one from the sample
    // before.
    EXPECT_FLOAT_EQ(y, 0.5f * g.gain);
}

TEST(ChainGate, ParameterLimits) {
    struct Case {
        float range_db, hold_ms, release_ms;
        float want_range;
        std::uint32_t want_hold;
        // The release time after the limits are applied; the test turns it into a coefficient with
        // one_pole_coef and compares that.
        float want_release_ms;
    };
    const Case cases[] = {
        {6.0f, 80.0f, 150.0f, 1.0f, 3840u, 150.0f},       // range above 0 dB acts as 0 dB
        {-60.0f, 0.0f, 150.0f, 0.001f, 480u, 150.0f},     // hold 0 acts as 10 ms
        {-60.0f, 2000.0f, 1000.0f, 0.001f, 24000u, 600.0f},  // hold at most 500 ms, release 600 ms
        {-60.0f, 80.0f, 1.0f, 0.001f, 3840u, 15.0f},      // release at least 15 ms
    };
    for (const auto& c : cases) {
        GateState g = gate_with(-50.0f, c.range_db, c.hold_ms, c.release_ms);
        EXPECT_NEAR(g.range, c.want_range, 1e-6f);
        EXPECT_EQ(g.hold_samples, c.want_hold);
        EXPECT_FLOAT_EQ(g.release_coef, one_pole_coef(c.want_release_ms, kFs));
    }
    // A closed gate with a 0 dB range passes the signal unchanged.
    GateState g = gate_with(-20.0f, 3.0f, 10.0f, 15.0f);
    for (int n = 0; n < 48000; ++n) ASSERT_FLOAT_EQ(gate_process(g, 0.001f), 0.001f);
}

// ---------------------------------------------------------------------------------------

CompressorState comp_with(float thr, float ratio, float attack_ms, float release_ms, float makeup_db) {
    CompressorState c = compressor_new(kFs);
    compressor_update(c, true, thr, ratio, attack_ms, release_ms, makeup_db);
    return c;
}

TEST(ChainCompressor, StaticCurveWithSixDbKnee) {
    // Threshold −24 dB, 3:1 (slope −2/3), instant attack and release so the envelope is the level.
    struct Case {
        float level_db, want_gr_db;
    };
    const Case cases[] = {
        {-40.0f, 0.0f},   {-27.0f, 0.0f},         // below the knee
        {-25.5f, -0.125f},                        // inside: (2/3)·1.5²/12
        {-24.0f, -0.5f},  {-22.0f, -25.0f / 18},  // (2/3)·25/12
        {-21.0f, -2.0f},                          // knee top: joins the line
        {-12.0f, -8.0f},  {0.0f, -16.0f},         // linear above
    };
    for (const auto& c : cases) {
        // Each level gets a new compressor. With attack and release at 0 the envelope reaches the
        // level in one sample, so a single call shows the static curve.
        CompressorState s = comp_with(-24.0f, 3.0f, 0.0f, 0.0f, 0.0f);
        float x = db_to_gain(c.level_db);
        float y = compressor_process(s, x);
        // At −12 dB the level is 12 dB over, so the line gives 12 · 2/3 = 8 dB. At −22 dB it is 5
        // dB into the knee, which starts at −27: 2/3 · 25/12 = 1.39 dB.
        EXPECT_NEAR(s.gr_db, c.want_gr_db, 2e-3f) << "level " << c.level_db;
        EXPECT_NEAR(y, x * db_to_gain(c.want_gr_db), 1e-5f);
    }
    EXPECT_EQ(compressor_curve_db(-3.0f, 6.0f, 3.0f), 0.0f);
}

TEST(ChainCompressor, RatioBelowOneGivesNoReduction) {
    CompressorState s = comp_with(-30.0f, 0.5f, 0.0f, 0.0f, 0.0f);
    // A ratio of 1 has slope 1/1 − 1 = 0, so no level is reduced. Used as given, 0.5 would have
    // slope +1 and raise loud signals.
    EXPECT_EQ(s.ratio, 1.0f);
    for (float x : {0.01f, 0.3f, 1.0f}) {
        compressor_process(s, x);
        EXPECT_EQ(s.gr_db, 0.0f);
    }
}

TEST(ChainCompressor, AttackAndReleaseTimeConstants) {
    CompressorState s = comp_with(-24.0f, 3.0f, 5.0f, 120.0f, 0.0f);
    for (int n = 0; n < 240; ++n) compressor_process(s, 1.0f);  // 0 dB from −120
    // The envelope glides in dB, not in linear level: after 5 ms it has covered 63 % of the way
    // from −120 to 0 and stands near −44 dB.
    EXPECT_NEAR(s.env_db, -120.0f * kInvE, 0.05f);
    for (int n = 0; n < 48000; ++n) compressor_process(s, 1.0f);
    const float quiet = db_to_gain(-60.0f);
    // The second before this settled the envelope at 0 dB, so the release starts from a known
    // point. One time constant later it is near −37.9 dB.
    for (int n = 0; n < 5760; ++n) compressor_process(s, quiet);  // 120 ms towards −60
    EXPECT_NEAR(s.env_db, -60.0f + 60.0f * kInvE, 0.05f);

    CompressorState instant = comp_with(-24.0f, 3.0f, 0.0f, 120.0f, 0.0f);
    compressor_process(instant, 0.5f);
    EXPECT_FLOAT_EQ(instant.env_db, gain_to_db(0.5f)) << "attack 0 follows at once";
}

TEST(ChainCompressor, MakeupRampAndSwitch) {
    // With the threshold at 0 dB, the 0.1 input (−20 dB) is below the knee, so the make-up gain
    // alone shapes the output.
    CompressorState s = comp_with(0.0f, 3.0f, 5.0f, 120.0f, 6.0f);
    EXPECT_NEAR(compressor_process(s, 0.1f), 0.1f * db_to_gain(6.0f), 1e-6f) << "first refresh jumps";
    compressor_update(s, true, 0.0f, 3.0f, 5.0f, 120.0f, 0.0f);
    compressor_process(s, 0.1f);
    // One sample after the target moved from 6 dB to 0 dB the gain has barely left 1.995. A jump
    // would have put it at exactly 1.
    EXPECT_GT(s.makeup.current, 1.0f) << "later ones glide";

    compressor_update(s, false, 0.0f, 3.0f, 5.0f, 120.0f, 0.0f);
    const float m = s.makeup.current;
    // A reduction is planted here to show that the bypassed compressor clears the reading instead
    // of leaving a stale −3 dB on display.
    s.gr_db = -3.0f;
    EXPECT_EQ(compressor_process(s, 0.7f), 0.7f);
    EXPECT_EQ(s.gr_db, 0.0f);
    EXPECT_EQ(s.makeup.current, m) << "the ramp stands still while off";
}

// ---------------------------------------------------------------------------------------

TEST(ChainLimiter, InstantAttackCeilingAndRecovery) {
    LimiterState l = limiter_new(kFs);
    limiter_update(l, -6.0f);
    const float ceiling = db_to_gain(-6.0f);
    // There is no look-ahead: the gain drops to 0.501 / 0.9 = 0.557 on the same sample, a
    // reduction of about 5.1 dB.
    float y = limiter_process(l, 0.9f);  // first sample of a transient
    EXPECT_LE(std::fabs(y), ceiling);
    EXPECT_NEAR(y, ceiling, 1e-6f);
    EXPECT_NEAR(l.gr_db, gain_to_db(ceiling / 0.9f), 1e-4f);
    const float g0 = l.gain;
    // Silence never triggers the limiter again, so this is pure release. After one 80 ms time
    // constant the gain is back to about 0.837.
    for (int n = 0; n < 3840; ++n) limiter_process(l, 0.0f);  // 80 ms
    EXPECT_NEAR((1.0f - l.gain) / (1.0f - g0), kInvE, 1e-3f);

    limiter_update(l, 3.0f);
    EXPECT_EQ(l.ceiling, 1.0f) << "a ceiling above 0 dB acts as 0 dB";
}

TEST(ChainLimiter, NonFiniteSampleIsSilencedWithoutTouchingTheState) {
    LimiterState l = limiter_new(kFs);
    // 2.0 pulls the gain below 1 first. At a gain of 1, a reset or a release step caused by the
    // bad samples would go unnoticed.
    limiter_process(l, 2.0f);
    const float g = l.gain;
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        EXPECT_EQ(limiter_process(l, bad), 0.0f);
        EXPECT_EQ(l.gain, g);
    }
}

// ---------------------------------------------------------------------------------------

TEST(ChainDeEsser, CurveAndAmountLimit) {
    struct Case {
        float level, thr, amount, want;
    };
    const Case cases[] = {
        {-30.0f, -24.0f, -6.0f, 0.0f},      // below threshold
        {-24.0f, -24.0f, -6.0f, 0.0f},      // at threshold: nothing
        {-20.0f, -24.0f, -6.0f, -3.0f},     // 3 dB per 4 dB over
        {-10.0f, -24.0f, -6.0f, -6.0f},     // held at the amount
        {-10.0f, -24.0f, NAN, -10.5f},      // a NaN amount leaves the unlimited value
    };
    // At −10 dB the level is 14 dB over, which asks for 14 · 0.75 = 10.5 dB; the amount holds it
    // at 6.
    for (const auto& c : cases) EXPECT_FLOAT_EQ(deesser_curve_db(c.level, c.thr, c.amount), c.want);

    DeEsserState d = deesser_new(kFs);
    deesser_update(d, true, -30.0f, 4.0f);
    EXPECT_EQ(d.amount_db, 0.0f) << "the amount never boosts";
}

TEST(ChainDeEsser, CutsSibilanceOnlyAndRedesignsInSteps) {
    DeEsserState d = deesser_new(kFs);
    deesser_update(d, true, -30.0f, -12.0f);

    // A low tone never reaches the detector: the shelf stays a straight pass.
    for (int n = 0; n < 9600; ++n) ASSERT_FLOAT_EQ(deesser_process(d, sine(200.0f, 0.5f, n)), sine(200.0f, 0.5f, n));
    EXPECT_GT(d.reduction_db, -0.05f);

    // A loud 8 kHz tone: the reduction heads for the amount; each redesign follows a >0.2 dB move.
    float last_designed = d.designed_db;
    int redesigns = 0;
    double in_sq = 0, out_sq = 0;
    for (int n = 0; n < 24000; ++n) {
        float x = sine(8000.0f, 0.5f, n);
        float y = deesser_process(d, x);
        // designed_db holds the reduction the shelf was last designed for. A new design must take
        // over the current reduction exactly, or the 0.2 dB steps would be measured from the wrong
        // point.
        if (d.designed_db != last_designed) {
            ASSERT_GT(std::fabs(d.designed_db - last_designed), 0.2f);
            ASSERT_EQ(d.designed_db, d.reduction_db);
            last_designed = d.designed_db;
            ++redesigns;
        }
        // Only the last 100 ms are summed, after the reduction has settled.
        if (n >= 19200) in_sq += double(x) * x, out_sq += double(y) * y;
    }
    EXPECT_GT(redesigns, 5);
    // The curve asks for 12 dB as soon as the detected level is 16 dB over the threshold, so the
    // amount sets the final value here.
    EXPECT_NEAR(d.reduction_readout, -12.0f, 0.5f);
    EXPECT_LT(10.0 * std::log10(out_sq / in_sq), -8.0) << "the shelf cuts the sibilant band";

    deesser_update(d, false, -30.0f, -12.0f);
    EXPECT_EQ(deesser_process(d, 0.25f), 0.25f);
    EXPECT_EQ(d.reduction_readout, 0.0f);
}

TEST(ChainDeEsser, ShallowReductionLeavesShelfIdentity) {
    DeEsserState d = deesser_new(kFs);
    deesser_update(d, true, -30.0f, -6.0f);
    // The shelf, its stored state and designed_db are set by hand as if a −0.5 dB design were in
    // use. The move to −0.04 dB is more than 0.2, so the next sample has to redesign.
    design_biquad_alpha_div(d.shelf, BiquadKind::HighShelf, kFs, 5000.0f, 1.414f, -0.5f);
    d.shelf.z1 = 0.1f;
    d.designed_db = -0.5f;
    d.reduction_db = -0.04f;
    // With a zero input, only leftover filter state could produce sound. An output of 0 shows that
    // the state is cleared before the sample is filtered.
    EXPECT_EQ(deesser_process(d, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(d.designed_db, d.reduction_db);
    EXPECT_EQ(d.shelf.b0, 1.0f);
    EXPECT_EQ(d.shelf.a1, 0.0f);
    EXPECT_EQ(d.shelf.z1, 0.0f) << "the straight pass starts with a cleared state";

    // Within 0.2 dB of the last design nothing is redesigned.
    design_biquad_alpha_div(d.shelf, BiquadKind::HighShelf, kFs, 5000.0f, 1.414f, -3.0f);
    const Biquad before = d.shelf;
    d.designed_db = -3.0f;
    // The move is 0.1 dB, which leaves room for the small change the reduction makes within the
    // call. The coefficients must then stay identical to the copy taken before.
    d.reduction_db = -2.9f;
    deesser_process(d, 0.0f);
    EXPECT_EQ(d.designed_db, -3.0f);
    EXPECT_EQ(d.shelf.b0, before.b0);
    EXPECT_EQ(d.shelf.a2, before.a2);
}

}  // namespace
}  // namespace ombrix
