/*
 * Drives the voice effects chain one f32 sample at a time and checks both the output and the state
 * it leaves behind. A test sets values in p, refresh() carries them into the effect state, and
 * run() then processes samples from that state alone, so a changed parameter needs a refresh()
 * before the next run(). Delay lines, oscillator phases and filter memories carry over from one
 * run() to the next, which some tests rely on and others avoid by building a new VoiceFx. The
 * spectral helpers work in double, so that their own rounding stays far below that of the code
 * under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/dsp/voice_fx.hpp"
#include "response.hpp"

namespace ombrix {
namespace {

constexpr float kFs = 48000.0f;

// googletest builds a new fixture for each test, so nothing leaks between tests. Inside a test
// that loops over cases, p keeps the values of the earlier case and fx its state, unless the loop
// replaces them.
struct VoiceFxFixture : ::testing::Test {
    EngineParams p;
    std::unique_ptr<VoiceFx> fx = std::make_unique<VoiceFx>(voice_fx_new(kFs));

    void SetUp() override { p.fx_on = true; }
    void refresh() { update_voice_fx(*fx, p); }
    std::vector<float> run(const std::vector<float>& x) {
        std::vector<float> y(x.size());
        for (std::size_t n = 0; n < x.size(); ++n) y[n] = voice_fx_process(*fx, x[n]);
        return y;
    }
};

std::vector<float> sine(double hz, double amp, std::size_t len) {
    std::vector<float> x(len);
    for (std::size_t n = 0; n < len; ++n) x[n] = float(amp * std::sin(2 * test::kPi * hz * double(n) / kFs));
    return x;
}

// Power of y at f (a single DFT bin, Hann-windowed).
double power_at(const std::vector<float>& y, std::size_t from, double f) {
    std::complex<double> acc = 0;
    // `from` must not exceed y.size(), or the unsigned difference wraps and the loop reads far
    // past the end.
    const std::size_t len = y.size() - from;
    for (std::size_t n = 0; n < len; ++n) {
        // The window falls to zero at both ends, so a tone without a whole number of cycles leaks
        // little into distant frequencies. The sum is not divided by the length: compare only
        // powers taken over the same stretch.
        const double w = 0.5 - 0.5 * std::cos(2 * test::kPi * double(n) / double(len));
        acc += w * double(y[from + n]) * std::polar(1.0, -2 * test::kPi * f * double(n) / kFs);
    }
    return std::norm(acc);
}

double strongest(const std::vector<float>& y, std::size_t from, double lo, double hi) {
    double best_f = lo, best = -1;
    // Over the 48000 samples used below, the main lobe of a Hann-windowed tone reaches 2 Hz to
    // either side, so a 2 Hz grid cannot step over a peak: a tone at 187.5 Hz is caught at 188.
    for (double f = lo; f <= hi; f += 2.0) {
        const double pw = power_at(y, from, f);
        if (pw > best) best = pw, best_f = f;
    }
    return best_f;
}

TEST_F(VoiceFxFixture, OffPassesInputAndWritesNothing) {
    p.fx_on = false;
    // Strong settings on purpose: with the switch ignored, the output would differ from the input.
    p.fx_pitch_st = 7;
    p.fx_reverb = 1;
    refresh();
    const auto x = sine(300, 0.5, 2000);
    EXPECT_EQ(run(x), x);
    EXPECT_EQ(fx->delay_pos, 0u);
    EXPECT_TRUE(std::all_of(fx->delay.begin(), fx->delay.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(VoiceFxFixture, PitchShiftMovesTheFundamental) {
    struct Case {
        float st;
        double in_hz;
        double out_hz;
    };
    // The taps sit 512 samples apart and jump by 1024: at a multiple of fs/512 they stay in phase
    // and the output line sits on the target (elsewhere the strongest line is up to 23 Hz off it).
    constexpr double kStep = 48000.0 / 512.0;
    for (auto [st, in_hz, out_hz] :
         {Case{12, 2 * kStep, 4 * kStep}, Case{-12, 4 * kStep, 2 * kStep}, Case{7, 2 * kStep, 2 * kStep * std::pow(2.0, 7 / 12.0)}}) {
        SCOPED_TRACE(st);
        fx = std::make_unique<VoiceFx>(voice_fx_new(kFs));
        p.fx_pitch_st = st;
        refresh();
        // The first 4096 samples let the delay line fill and are left out of the measurement; the
        // 48000 after them are one second.
        const auto y = run(sine(in_hz, 0.5, 4096 + 48000));
        EXPECT_NEAR(strongest(y, 4096, 80, 1000), out_hz, 4.0);
        // A factor of 100 in power is 20 dB: the original pitch must be nearly gone, not just
        // weaker than the shifted one.
        EXPECT_GT(power_at(y, 4096, out_hz), 100 * power_at(y, 4096, in_hz));
    }
}

TEST_F(VoiceFxFixture, OctaveUpSweepsOneWindowPer1024Samples) {
    p.fx_pitch_st = 12;
    refresh();
    voice_fx_process(*fx, 0.1f);
    // An octave up reads at twice the speed, so the phase moves by (1 - 2) / 1024 per sample; the
    // first step from 0 goes below zero and wraps to 1 - 1/1024.
    EXPECT_FLOAT_EQ(fx->pitch_phase, 1.0f - 1.0f / 1024.0f);
    for (int n = 1; n < 1024; ++n) voice_fx_process(*fx, 0.1f);
    // After 1024 steps the phase is back at its start, but rounding may leave it just above 0 or
    // just below 1, so the distance to the nearer end is checked.
    EXPECT_NEAR(std::min(fx->pitch_phase, 1.0f - fx->pitch_phase), 0.0f, 1e-4f);
}

TEST_F(VoiceFxFixture, SmallPitchPassesButTheDelayLineKeepsFilling) {
    p.fx_pitch_st = 0.04f;
    refresh();
    const auto x = sine(500, 0.4, 600);
    EXPECT_EQ(run(x), x);
    // Unlike with the effects switched off, the write position advances: 600 samples in, the last
    // of them at index 599.
    EXPECT_EQ(fx->delay_pos, 600u);
    EXPECT_EQ(fx->delay[599], x[599]);
    EXPECT_EQ(fx->pitch_phase, 0.0f);
}

TEST_F(VoiceFxFixture, FormantRedesignsOnlyPastItsThreshold) {
    refresh();  // the first refresh designs the sections even at 0
    EXPECT_EQ(fx->formant_designed, 0.0f);

    p.fx_formant = 0.3f;
    refresh();
    Biquad low, mid, high;
    // The expected sections are designed with the same float arguments, giving gains of -2.4, 1.8
    // and 2.1, so the coefficients can be compared for exact equality.
    design_biquad_alpha_div(low, BiquadKind::LowShelf, kFs, 150, 1.4f, -8.0f * 0.3f);
    design_biquad_alpha_div(mid, BiquadKind::Peak, kFs, 1800, 2.2f, 6.0f * 0.3f);
    design_biquad_alpha_div(high, BiquadKind::HighShelf, kFs, 3600, 1.4f, 7.0f * 0.3f);
    EXPECT_EQ(fx->formant_low.b0, low.b0);
    EXPECT_EQ(fx->formant_mid.a1, mid.a1);
    EXPECT_EQ(fx->formant_high.b2, high.b2);

    fx->formant_low.b0 = 42;  // marks the design
    // 0.30005 is 0.00005 from the designed value and must leave the marker alone; 0.3002 is 0.0002
    // away and must overwrite it.
    p.fx_formant = 0.30005f;
    refresh();
    EXPECT_EQ(fx->formant_low.b0, 42.0f);
    p.fx_formant = 0.3002f;
    refresh();
    EXPECT_NE(fx->formant_low.b0, 42.0f);

    // A negative formant uses the other column: mid peak at 950 Hz.
    p.fx_formant = -0.5f;
    refresh();
    design_biquad_alpha_div(mid, BiquadKind::Peak, kFs, 950, 1.8f, 4.5f * -0.5f);
    EXPECT_EQ(fx->formant_mid.b0, mid.b0);

    // Below 0.02 the sections are not run at all.
    p.fx_formant = 0.015f;
    refresh();
    const auto x = sine(1800, 0.5, 500);
    EXPECT_EQ(run(x), x);
    // No samples were run earlier in this test, so a nonzero filter memory could only come from
    // this run.
    EXPECT_EQ(fx->formant_mid.z1, 0.0f);
}

TEST_F(VoiceFxFixture, RobotIsTremoloBelow40HzAndRingModulationFrom40) {
    // 4800 samples are 0.1 s, about four cycles at 40 Hz, enough to reach both extremes. The
    // tremolo gain spans 0.44 to 1, giving 0.22 to 0.5; the ring gain is 0.25 plus or minus 1.15,
    // giving -0.45 to 0.7.
    const std::vector<float> dc(4800, 0.5f);
    struct Case {
        float hz;
        float lo, hi;  // range of the output on a constant 0.5
    };
    for (auto [hz, lo, hi] : {Case{39.9f, 0.5f * 0.44f, 0.5f}, Case{40, 0.5f * (0.25f - 1.15f), 0.5f * 1.4f}}) {
        SCOPED_TRACE(hz);
        fx = std::make_unique<VoiceFx>(voice_fx_new(kFs));
        p.fx_robot_hz = hz;
        refresh();
        const auto y = run(dc);
        const auto [mn, mx] = std::minmax_element(y.begin(), y.end());
        EXPECT_NEAR(*mn, lo, 1e-3f);
        EXPECT_NEAR(*mx, hi, 1e-3f);
    }
    // Below 1 Hz nothing happens; above 280 Hz acts as 280.
    fx = std::make_unique<VoiceFx>(voice_fx_new(kFs));
    p.fx_robot_hz = 0.9f;
    refresh();
    EXPECT_EQ(run(dc), dc);
    EXPECT_EQ(fx->robot_phase, 0.0f);

    p.fx_robot_hz = 1000;
    refresh();
    EXPECT_EQ(fx->robot_hz, 280.0f);
    const auto fast = run(dc);
    // Both runs must start from phase 0 to be equal sample for sample.
    fx = std::make_unique<VoiceFx>(voice_fx_new(kFs));
    p.fx_robot_hz = 280;
    refresh();
    EXPECT_EQ(run(dc), fast);
}

TEST_F(VoiceFxFixture, ReverbFreezesAtSmallAmountsAndReplaysLater) {
    p.fx_reverb = 0.5f;
    refresh();
    std::vector<float> impulse(500, 0.0f);
    impulse[0] = 0.8f;
    run(impulse);
    // Copies taken while the comb still holds the impulse; the run at 0.01 must neither write to
    // it nor move its position.
    const auto comb_a = fx->comb_a;
    const auto pos = fx->comb_a_pos;

    p.fx_reverb = 0.01f;
    refresh();
    const std::vector<float> silence(3000, 0.0f);
    EXPECT_EQ(run(silence), silence);
    EXPECT_EQ(fx->comb_a, comb_a);
    EXPECT_EQ(fx->comb_a_pos, pos);

    p.fx_reverb = 0.5f;
    refresh();
    // The input is silent, so whatever is heard here was stored before the freeze.
    const auto tail = run(silence);
    EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](float v) { return std::fabs(v) > 0.01f; }));
}

TEST_F(VoiceFxFixture, DryMixStillRunsTheEffects) {
    p.fx_mix = 0;
    p.fx_rasp = 0.6f;
    p.fx_robot_hz = 100;
    refresh();
    const std::vector<float> x = {0.3f, -0.7f, 1.5f, -2.0f, 0.0f};
    // Even a fully dry output is limited to full scale: 1.5 becomes 1 and -2 becomes -1.
    EXPECT_EQ(run(x), (std::vector<float>{0.3f, -0.7f, 1.0f, -1.0f, 0.0f}));
    EXPECT_GT(fx->rasp_phase, 0.0f);
    EXPECT_GT(fx->robot_phase, 0.0f);
}

TEST_F(VoiceFxFixture, OutputStaysWithinFullScale) {
    struct Case {
        float pitch, formant, rasp, robot, radio, reverb, mix;
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-4.0f, 4.0f);
    std::vector<float> loud(24000);
    for (auto& v : loud) v = noise(rng);
    // The last case is far outside the parameter ranges, so the limit must hold for such settings
    // too.
    for (auto c : {Case{12, 1, 1, 280, 1, 1, 1}, Case{-12, -1, 0, 39, 0, 1, 0.5f}, Case{0, 1, 0, 0, 0, 1, 1},
                   Case{30, 5, 5, 999, 5, 5, 5}}) {
        fx = std::make_unique<VoiceFx>(voice_fx_new(kFs));
        p.fx_pitch_st = c.pitch;
        p.fx_formant = c.formant;
        p.fx_rasp = c.rasp;
        p.fx_robot_hz = c.robot;
        p.fx_radio = c.radio;
        p.fx_reverb = c.reverb;
        p.fx_mix = c.mix;
        refresh();
        // A NaN fails this as well, since a comparison with NaN is false.
        for (float y : run(loud)) ASSERT_LE(std::fabs(y), 1.0f);
    }
}

TEST_F(VoiceFxFixture, NonFiniteSamplesAndParametersDoNotPoisonTheState) {
    p.fx_pitch_st = 5;
    p.fx_formant = 0.5f;
    p.fx_rasp = 0.4f;
    p.fx_robot_hz = 60;
    p.fx_radio = 0.3f;
    p.fx_reverb = 0.6f;
    refresh();
    // Copied after the refresh and before any sample, so both runs start from identical state.
    auto clean = std::make_unique<VoiceFx>(*fx);
    auto x = sine(180, 0.5, 9600);
    auto with_zeros = x;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < 3; ++i) {
        x[1000 + 2000 * i] = bad[i];
        with_zeros[1000 + 2000 * i] = 0.0f;
    }
    // A bad sample counts as silence; everything after it is what a clean run gives.
    const auto y = run(x);
    std::swap(fx, clean);
    // Vector equality also rules out NaN in the output, because NaN is not equal to itself.
    EXPECT_EQ(run(with_zeros), y);

    // NaN amounts count as "effect off" (mix as fully wet) until they are valid again.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (auto* f : {&p.fx_pitch_st, &p.fx_formant, &p.fx_rasp, &p.fx_robot_hz, &p.fx_radio, &p.fx_reverb, &p.fx_mix})
        *f = nan;
    refresh();
    EXPECT_EQ(fx->mix, 1.0f);
    for (float v : run(sine(180, 0.5, 480))) ASSERT_TRUE(std::isfinite(v));
    p.fx_formant = 0.5f;
    p.fx_reverb = 0.6f;
    p.fx_mix = 1;
    refresh();
    // A NaN kept as the designed value would make every later difference NaN and its threshold
    // test false, so the sections would never be designed again.
    EXPECT_EQ(fx->formant_designed, 0.5f);
    for (float v : run(sine(180, 0.5, 480))) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace ombrix
