// The drawn EQ curve against the sound: every response function is compared with the engine's
// own filters (reached through the settings copy, as in the program) measured with sines.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/alloc_counter.hpp"
#include "engine/chain/deesser.hpp"
#include "engine/dsp/cut_filter.hpp"
#include "engine/dsp/eq.hpp"
#include "engine/dsp/response.hpp"
#include "response.hpp"
#include "settings/apply.hpp"
#include "settings/settings.hpp"

using namespace ombrix;

namespace {

constexpr float kFs = 48000.0f;

// Log-spaced test frequencies from 40 Hz to 16 kHz.
std::vector<double> sweep(int n = 48) {
    // The exponent runs from 0 to 1, so the first point is 40 Hz and the last 40*400 = 16000 Hz;
    // with 48 points each is about 1.136 times the one before. n must be at least 2, because n - 1
    // is the divisor.
    std::vector<double> f;
    for (int i = 0; i < n; ++i) f.push_back(40.0 * std::pow(400.0, double(i) / (n - 1)));
    return f;
}

// The chain's low-cut, high-cut and EQ as the settings copy makes them, run on a sine.
struct EngineFilters {
    EngineParams p;
    CutFilter lowcut = cut_filter_new(kFs), highcut = cut_filter_new(kFs);
    EqState eq = eq_state_new(kFs);
    explicit EngineFilters(const Settings& s) {
        apply_settings_to_params(s, p);
        // A listened band would replace the whole bank with its band-pass; -1 makes sure the bands
        // themselves are measured.
        p.eq_listen_band.store(-1);
    }
    // The filters are members and are not reset here, so each measurement starts from the state
    // the previous frequency left behind.
    double gain_db(double f) {
        return test::db(test::sine_gain(
            [&](float x) {
                // Refreshing before every sample does not disturb the sine: with unchanged
                // parameters the updates leave coefficients and state alone, so the design work
                // falls on the first sample.
                update_lowcut(lowcut, p);
                update_highcut(highcut, p);
                update_eq(eq, p);
                return eq_process(eq, cut_filter_process(highcut, cut_filter_process(lowcut, x)));
            },
            f, kFs, 48000, 48000));
    }
};

// Everything but the EQ is off, so a test that sets one band measures that band alone, and a test
// that wants a cut has to switch it on.
Settings neutral() {
    Settings s = settings_default();
    s.lowcut_on = false;
    s.highcut_on = false;
    s.deesser_on = false;
    s.eq_on = true;
    return s;
}

// The defaults stand for "no difference found", which is also the result when every point of a
// curve is skipped.
struct Worst {
    double diff = 0, at = 0;
};

// The largest difference between the curve and the measured sound where the curve is above -40 dB.
template <class Curve>
Worst compare(EngineFilters& e, Curve&& curve) {
    Worst w;
    for (double f : sweep()) {
        const double drawn = curve(float(f));
        // The limit looks at the drawn value, not the measured one. Deep in a stop band or notch a
        // tiny absolute error is many dB, so those points would swamp the comparison.
        if (drawn < -40) continue;
        const double d = std::fabs(drawn - e.gain_db(f));
        if (d > w.diff) w = {d, f};
    }
    return w;
}

}  // namespace

TEST(CurveResponse, EveryBandKindIsTheSoundOfItsFilter) {
    struct Case {
        const char* name;
        EqBandCfg band;
    };
    const Case cases[] = {
        {"bell up", {1000, 6, 1.4f, EqShape::Bell, true}},
        {"narrow bell down", {200, -9, 4, EqShape::Bell, true}},
        {"bell at 60 Hz", {60, 5, 0.8f, EqShape::Bell, true}},
        {"low shelf", {100, 6, 0.7f, EqShape::LowShelf, true}},
        {"high shelf", {9000, -6, 0.7f, EqShape::HighShelf, true}},
        {"low cut", {120, 0, 0.7f, EqShape::LowCut, true}},
        {"high cut", {6000, 0, 0.9f, EqShape::HighCut, true}},
        {"notch", {2000, 0, 2, EqShape::Notch, true}},
        {"sharp bell at 12 kHz", {12000, 12, 12, EqShape::Bell, true}},
    };
    double worst = 0;
    for (const Case& c : cases) {
        Settings s = neutral();
        // The list is replaced, not extended: the same band object goes to the engine through the
        // settings and to the curve function directly.
        s.eq_bands = {c.band};
        EngineFilters e(s);
        const Worst w = compare(e, [&](float f) { return band_response_db(kFs, c.band, f); });
        EXPECT_LT(w.diff, 0.1) << c.name << " at " << w.at << " Hz";
        worst = std::max(worst, w.diff);
    }
    RecordProperty("largest_difference_db", std::to_string(worst));
    std::printf("largest difference over the band kinds: %.4f dB\n", worst);
}

// The curve is put together from two calls because the first one covers low-cut, bands and
// de-esser shelf but not the high-cut. Filters in series multiply their gains, so their dB values
// add.
TEST(CurveResponse, TheWholeDefaultEqWithBothCutsIsItsSound) {
    Settings s = neutral();
    s.lowcut_on = true;
    s.lowcut_hz = 80;
    s.highcut_on = true;
    s.highcut_hz = 16000;
    s.eq_bands = default_eq_bands({3, -4, 2.5f, -6, 4});
    EngineFilters e(s);
    const Worst w = compare(e, [&](float f) {
        return filter_response_db(kFs, true, 80, true, s.eq_bands, false, 0, f) + highcut_response_db(kFs, 16000, f);
    });
    EXPECT_LT(w.diff, 0.1) << "at " << w.at << " Hz";
    std::printf("largest difference, default EQ with both cuts: %.4f dB at %.0f Hz\n", w.diff, w.at);
}

TEST(CurveResponse, TheDeEsserShelfIsTheOneTheChainDesigns) {
    for (float reduction : {-3.0f, -6.0f, -12.0f}) {
        // The shelf is designed here from the chain's own constants instead of through the
        // settings, with the corner held at or below 0.45*48000 = 21600 Hz. The reduction is a
        // negative gain in dB.
        Biquad shelf;
        design_biquad_alpha_div(shelf, BiquadKind::HighShelf, kFs, std::min(0.45f * kFs, kDeEsserShelfHz),
                                kDeEsserAlphaDiv, reduction);
        for (double f : sweep(24)) {
            const double heard = test::db(test::sine_gain([&](float x) { return biquad_process(shelf, x); }, f, kFs,
                                                          9600, 48000));
            EXPECT_NEAR(filter_response_db(kFs, false, 80, false, {}, true, reduction, float(f)), heard, 0.1)
                << reduction << " dB at " << f << " Hz";
        }
    }
}

// Most of these compare with exactly 0 dB: a stage that counts as off has to add nothing at all,
// not merely something small.
TEST(CurveResponse, EdgeCasesOfTheSum) {
    const auto bands = default_eq_bands({0, 0, 0, 0, 0});
    const EqBandCfg bell{1000, 6, 1, EqShape::Bell, true};
    for (float f : {40.0f, 1000.0f, 16000.0f}) {
        EXPECT_EQ(band_response_db(kFs, {1000, 6, 1, EqShape::Bell, false}, f), 0.0f);
        // 0.005 dB lies inside the range in which the engine skips a bell, so the curve leaves it
        // out as well.
        EXPECT_EQ(band_response_db(kFs, {1000, 0.005f, 1, EqShape::Bell, true}, f), 0.0f);
        EXPECT_EQ(filter_response_db(kFs, true, 1, false, bands, false, 0, f), 0.0f) << "a 1 Hz low-cut is none";
        // Three bells of 6 dB would be plain to see at 1000 Hz if the EQ switch were ignored.
        EXPECT_EQ(filter_response_db(kFs, false, 80, false, std::vector<EqBandCfg>(3, bell), false, 0, f), 0.0f)
            << "EQ off";
        // A reduction as small as 0.04 dB is drawn as no shelf.
        EXPECT_EQ(filter_response_db(kFs, false, 80, false, {}, true, -0.04f, f), 0.0f);
        EXPECT_EQ(highcut_response_db(kFs, 10, f), 0.0f);
    }
    // A cut or notch band at 0 dB still cuts; its gain has no effect.
    EXPECT_LT(band_response_db(kFs, {2000, 0, 2, EqShape::Notch, true}, 2000), -40.0f);
    EXPECT_EQ(band_response_db(kFs, {300, 0, 0.7f, EqShape::LowCut, true}, 100),
              band_response_db(kFs, {300, 9, 0.7f, EqShape::LowCut, true}, 100));
    // Only the first twelve bands count.
    std::vector<EqBandCfg> fourteen(12, EqBandCfg{1000, 0, 1, EqShape::Bell, true});
    // The first twelve bells are at 0 dB and these two at +6 dB on the tested 1000 Hz, so counting
    // either one would move the sum away from 0.
    fourteen.push_back(bell);
    fourteen.push_back(bell);
    EXPECT_EQ(filter_response_db(kFs, false, 80, true, fourteen, false, 0, 1000), 0.0f);
    // A low-cut below 10 Hz is evaluated at 10 Hz, frequencies are held inside 10 .. 23040 Hz.
    EXPECT_FLOAT_EQ(filter_response_db(kFs, true, 5, false, {}, false, 0, 12),
                    filter_response_db(kFs, true, 10, false, {}, false, 0, 12));
    EXPECT_FLOAT_EQ(band_response_db(kFs, bell, 3), band_response_db(kFs, bell, 10));
    EXPECT_FLOAT_EQ(highcut_response_db(kFs, 16000, 30000), highcut_response_db(kFs, 16000, 23040));
    // Both cuts are -3 dB at the cut-off; the shelf halves its depth at 5 kHz.
    EXPECT_NEAR(filter_response_db(kFs, true, 80, false, {}, false, 0, 80), -3.01, 0.05);
    EXPECT_NEAR(highcut_response_db(kFs, 8000, 8000), -3.01, 0.05);
    EXPECT_NEAR(filter_response_db(kFs, false, 80, false, {}, true, -6, 5000), -3.0, 0.1);
    EXPECT_NEAR(filter_response_db(kFs, false, 80, false, {}, true, -6, 20000), -6.0, 0.3);
    // The floor: a notch exactly on its frequency is finite.
    EXPECT_GE(band_response_db(kFs, {1000, 0, 1, EqShape::Notch, true}, 1000), -400.0f);
}

TEST(CurveResponse, AFrameOfCurvePointsAllocatesNothing) {
    // The vector is built before the counting scope opens, since creating it allocates.
    const std::vector<EqBandCfg> bands(12, EqBandCfg{1000, 3, 1, EqShape::Bell, true});
    float sum = 0;
    alloc_counter::Scope scope;
    for (int k = 0; k < 96; ++k) {
        const float f = 40.0f * std::pow(400.0f, float(k) / 95);
        // Adding up the results uses every curve value, and a single NaN or infinity among them
        // would show in the final check.
        sum += filter_response_db(kFs, true, 80, true, bands, true, -4, f) + highcut_response_db(kFs, 16000, f) +
               band_response_db(kFs, bands[0], f);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_TRUE(std::isfinite(sum));
}
