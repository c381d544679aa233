// Band layout, hop timing, scaling and bad-input handling of the display spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "engine/chain/spectrum.hpp"

namespace ombrix {
namespace {

constexpr float kFs = 48000.0f;
// Spacing of the 1024-point FFT's bins, 46.875 Hz, which turns a frequency into a bin number.
constexpr double kBinHz = 48000.0 / 1024.0;

SpectrumAnalyser make() {
    auto s = spectrum_new(kFs);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().describe());
    return std::move(*s);
}

// Pushes a full-scale sine until the next hop; returns the band values of that FFT.
void push_sine(SpectrumAnalyser& s, double hz, int pushes, double amp = 1.0) {
    // The phase is worked out afresh from n, so it doesn't drift, but a second call would restart
    // the sine at zero.
    for (int n = 0; n < pushes; ++n)
        spectrum_push(s, float(amp * std::sin(2.0 * std::numbers::pi * hz * n / kFs)));
}

TEST(ChainSpectrum, BandLayoutAt48k) {
    SpectrumAnalyser s = make();
    struct Case {
        int band;
        std::uint64_t lo, hi;
        float tilt;
    };
    // Both bin limits are inclusive. The expected values fit edges at 40 * 400^(k/48) Hz, rounded
    // outward and never below bin 1. Band 24 spans 800 to 906 Hz, or bins 17.07 to 19.34, hence 17
    // to 20. The tilts fit sqrt(f / 400) at the band's geometric centre, held at 0.4 or above:
    // about 852 Hz gives 1.459.
    const Case cases[] = {{0, 1, 1, 0.4f}, {1, 1, 2, 0.4f}, {10, 2, 4, 0.609f}, {20, 10, 12, 1.137f},
                          {24, 17, 20, 1.459f}};
    for (const auto& c : cases) {
        EXPECT_EQ(s.bands[c.band].lo, c.lo) << "band " << c.band;
        EXPECT_EQ(s.bands[c.band].hi, c.hi) << "band " << c.band;
        EXPECT_NEAR(s.tilt[c.band], c.tilt, 1e-3f) << "band " << c.band;
    }
    EXPECT_EQ(s.bands[47].hi, 342u);
    // The tilt reaches its ceiling here: the centre of band 34, near 2967 Hz, would give 2.72, and
    // that of band 35, near 3361 Hz, 2.90.
    for (int k = 35; k < 48; ++k) EXPECT_EQ(s.tilt[k], 2.8f) << "band " << k;
    EXPECT_LT(s.tilt[34], 2.8f);
    EXPECT_EQ(s.window[0], 0.0f);
    EXPECT_EQ(s.window[1023], 0.0f);
}

TEST(ChainSpectrum, HopTimingAndSilenceIsExactlyZero) {
    SpectrumAnalyser s = make();
    for (int n = 0; n < 959; ++n) ASSERT_FALSE(spectrum_push(s, 0.0f));
    EXPECT_TRUE(spectrum_push(s, 0.0f)) << "the first FFT runs after 960 pushes";
    for (float v : s.values) EXPECT_EQ(v, 0.0f);
    for (int n = 0; n < 959; ++n) ASSERT_FALSE(spectrum_push(s, 0.0f));
    EXPECT_TRUE(spectrum_push(s, 0.0f));
    for (float v : s.values) EXPECT_EQ(v, 0.0f);
}

TEST(ChainSpectrum, FullScaleSineLevels) {
    {
        SpectrumAnalyser s = make();
        // 1920 pushes make two hops, so the last FFT sees only sine and none of the starting
        // zeros. Band 0 holds bin 1 alone, where full scale reads 1.0, leaving just the tilt of
        // 0.4.
        push_sine(s, kBinHz, 1920);  // bin 1
        EXPECT_NEAR(s.values[0], 0.4f, 0.02f);
    }
    {
        SpectrumAnalyser s = make();
        push_sine(s, 850.0, 1920);
        // 850 Hz is bin 18.13, so the window spreads it over bins 17 to 20 at about 0.40, 0.99,
        // 0.60 and 0.03. Their root mean square is 0.61, and the tilt of 1.459 brings it to 0.89.
        EXPECT_NEAR(s.values[24], 0.89f, 0.05f);
    }
}

TEST(ChainSpectrum, PureToneLandsInItsBand) {
    for (double hz : {100.0, 440.0, 1000.0, 2500.0, 6000.0, 12000.0}) {
        SpectrumAnalyser s = make();
        push_sine(s, hz, 1920, 0.5);
        // Compare without the display tilt; the loudest band must hold the tone's bin.
        int best = 0;
        for (int k = 1; k < 48; ++k)
            if (s.values[k] / s.tilt[k] > s.values[best] / s.tilt[best]) best = k;
        auto bin = std::uint64_t(std::llround(hz / kBinHz));
        EXPECT_LE(s.bands[best].lo, bin) << hz << " Hz";
        EXPECT_GE(s.bands[best].hi, bin) << hz << " Hz";
        double f_lo = 40.0 * std::pow(400.0, best / 48.0), f_hi = 40.0 * std::pow(400.0, (best + 1) / 48.0);
        if (hz > 1000.0) {  // from here the bands are wider than a bin and do not overlap
            EXPECT_GE(hz, f_lo * 0.97) << hz << " Hz";
            EXPECT_LE(hz, f_hi * 1.03) << hz << " Hz";
        }
    }
}

// The FFT must give the plain DFT of the windowed ring, oldest sample first, scaled by 1/256;
// the first hop sees 64 zeros at the oldest end.
TEST(ChainSpectrum, MatchesDirectTransformOfTheWindowedRing) {
    for (int pushes : {960, 960 * 3}) {
        SpectrumAnalyser s = make();
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // Starting with 1024 zeros makes the last 1024 entries equal the ring's content after any
        // number of pushes.
        std::vector<float> pushed(1024, 0.0f);  // the ring's starting zeros
        for (int n = 0; n < pushes; ++n) {
            float x = u(rng);
            pushed.push_back(x);
            spectrum_push(s, x);
        }
        std::vector<double> frame(pushed.end() - 1024, pushed.end());
        for (int k = 0; k < 48; ++k) {
            auto [lo, hi] = s.bands[k];
            double sum = 0;
            for (auto m = lo; m <= hi; ++m) {
                std::complex<double> acc = 0;
                for (int n = 0; n < 1024; ++n) {
                    // The window divides by 1023, so both ends are zero, while the transform below
                    // divides by 1024; mixing up the two would shift the result.
                    double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / 1023.0));
                    acc += frame[n] * w * std::polar(1.0, -2.0 * std::numbers::pi * double(m) * n / 1024.0);
                }
                sum += std::norm(acc) / (256.0 * 256.0);
            }
            // A band is the root mean square over its inclusive bins, not their sum, and the tilt
            // comes last.
            double want = std::sqrt(sum / double(hi - lo + 1)) * s.tilt[k];
            EXPECT_NEAR(s.values[k], want, 1e-4 * want + 1e-6) << "band " << k << " after " << pushes;
        }
    }
}

TEST(ChainSpectrum, NonFiniteSampleSpoilsNoBand) {
    SpectrumAnalyser s = make();
    SpectrumAnalyser clean = make();
    for (int n = 0; n < 960; ++n) {
        float x = float(0.3 * std::sin(n * 0.05));
        spectrum_push(s, n == 500 ? NAN : (n == 600 ? INFINITY : x));
        // The reference gets zeros at the two bad positions, so equality shows that a non-finite
        // sample counts as silence and still advances the ring.
        spectrum_push(clean, (n == 500 || n == 600) ? 0.0f : x);
    }
    for (int k = 0; k < 48; ++k) {
        ASSERT_TRUE(std::isfinite(s.values[k]));
        EXPECT_FLOAT_EQ(s.values[k], clean.values[k]);
    }
}

TEST(ChainSpectrum, PublishMaxHolds) {
    SpectrumAnalyser s = make();
    std::array<AtomicF32, kSpectrumBands> out{};
    // One slot starts above the new value and must keep its 5, while slot 0 must rise to 1.
    out[3].store(5.0f);
    s.values.fill(1.0f);
    spectrum_publish(s, out);
    EXPECT_EQ(out[0].load(), 1.0f);
    EXPECT_EQ(out[3].load(), 5.0f);
}

TEST(ChainSpectrum, AnalysersMoveWithTheirPlans) {
    std::vector<SpectrumAnalyser> v;
    // Without a reserve the vector moves earlier analysers as it grows, so the FFTs run below
    // depend on plans that survived a move.
    for (int i = 0; i < 4; ++i) v.push_back(make());
    for (auto& s : v) push_sine(s, 1000.0, 960);
    for (auto& s : v) EXPECT_GT(s.values[25], 0.1f);
}

}  // namespace
}  // namespace ombrix
