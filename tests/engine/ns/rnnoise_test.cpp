/*
 * Compares the RNNoise denoiser with stored reference results on a noisy signal, then checks its
 * kernel sets, its handling of silent, non-finite and steady input, its reuse of storage and that
 * frames allocate nothing. run_noisy sends the signal through a new Denoiser frame by frame and
 * gathers each frame's inner values in a RefRun. The fixture makes one such run for its whole
 * suite, and the kernel test makes one per kernel set. Denoiser takes and gives samples at 16-bit
 * scale, while the files hold them at unit scale, hence the factors of 32768.
 */
#include "engine/ns/rnnoise.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_counter.hpp"

namespace ombrix::rnnoise {
namespace {

// Reads raw floats in the machine's own byte order. A file that cannot be opened gives an empty
// vector, so callers check the size to notice missing data.
std::vector<float> read_f32(const std::string& name) {
    std::ifstream f(std::string(OMBRIX_TESTDATA_DIR) + "/ns/" + name, std::ios::binary);
    std::vector<float> v;
    if (!f) return v;
    f.seekg(0, std::ios::end);
    v.resize(std::size_t(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
}

// Scale-invariant SNR: est is projected onto ref, the projection counts as signal and the
// remainder as error. For ref {1, 1} and est {2, 0}, a = 2 / 2 = 1, s = 2 and e = 2, giving 0 dB;
// doubling est gives 8 / 8 and the same score. ref must not be all zeros, or a becomes 0 / 0.
double si_snr_db(const float* est, const float* ref, std::size_t n) {
    double dot = 0, rr = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += double(est[i]) * ref[i];
        rr += double(ref[i]) * ref[i];
    }
    const double a = dot / rr;
    double s = 0, e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = a * ref[i];
        s += t * t;
        e += (est[i] - t) * (est[i] - t);
    }
    return 10.0 * std::log10(s / e);
}

// Runs the reference signal through one state, keeping what each frame saw.
struct RefRun {
    int frames = 0;
    // Flat arrays, frame after frame: band k of frame f lies at f * kBands + k, and vad holds one
    // value per frame.
    std::vector<float> out, vad, energy, features, gains;
    std::vector<int> period;
};

RefRun run_noisy() {
    RefRun r;
    const auto noisy = read_f32("noisy.f32");
    // An incomplete last frame is dropped, and a missing file gives zero frames.
    r.frames = int(noisy.size() / kFrame);
    auto d = Denoiser::create();
    std::array<float, kFrame> in{}, out{};
    for (int f = 0; f < r.frames; ++f) {
        for (int i = 0; i < kFrame; ++i) in[i] = noisy[std::size_t(f) * kFrame + i] * 32768.0f;
        r.vad.push_back(d->process_frame(in, out));
        for (float v : out) r.out.push_back(v / 32768.0f);
        // Copied after every frame, since the denoiser exposes only its current values.
        r.energy.insert(r.energy.end(), d->band_energy().begin(), d->band_energy().end());
        r.features.insert(r.features.end(), d->features().begin(), d->features().end());
        r.gains.insert(r.gains.end(), d->gains().begin(), d->gains().end());
        r.period.push_back(d->pitch_period());
    }
    return r;
}

class RnnoiseReference : public ::testing::Test {
protected:
    // The run is made once and only read afterwards, so the tests can share it in any order.
    static void SetUpTestSuite() { run_ = new RefRun(run_noisy()); }
    static void TearDownTestSuite() { delete run_; }
    // A failed ASSERT here keeps the test body from running, so the bodies can rely on 320
    // complete frames.
    void SetUp() override {
        ASSERT_TRUE(weights_available()) << "the build found no RNNoise weights under " OMBRIX_MODEL_DIR;
        ASSERT_EQ(run_->frames, 320) << "reference signal missing under " OMBRIX_TESTDATA_DIR;
        const auto pitch = read_f32("rnnoise_xiph_pitch.f32");
        ASSERT_EQ(pitch.size(), 640u);
        // The file holds two floats per frame, the period first, so frame 5 is found at index 10.
        // GoogleTest builds a new fixture object for each test, so flipped_ starts empty each
        // time.
        for (int f = 0; f < run_->frames; ++f) flipped_.push_back(int(pitch[2 * f]) != run_->period[f]);
    }

    // Largest difference over the frames whose pitch decision agrees with the reference.
    double worst(const std::vector<float>& ours, const std::string& file, int width, bool relative) {
        const auto ref = read_f32(file);
        EXPECT_EQ(ref.size(), ours.size()) << file;
        double w = 0;
        // The second condition keeps reads inside ref when the file is short, because the EXPECT
        // above does not stop the function.
        for (int f = 0; f < run_->frames && std::size_t(f + 1) * width <= ref.size(); ++f) {
            if (flipped_[f]) continue;
            for (int k = 0; k < width; ++k) {
                const double a = ours[std::size_t(f) * width + k], b = ref[std::size_t(f) * width + k];
                // The relative form divides by at least 1: a difference of 0.01 at b = 200 counts
                // as 0.00005, while for b near zero it stays absolute instead of blowing up.
                w = std::max(w, std::fabs(a - b) / (relative ? std::max(1.0, std::fabs(b)) : 1.0));
            }
        }
        return w;
    }

    static RefRun* run_;
    std::vector<bool> flipped_;
};

RefRun* RnnoiseReference::run_ = nullptr;

TEST_F(RnnoiseReference, PitchDecisionsAgree) {
    int flips = 0;
    for (bool f : flipped_) flips += f;
    // Differing frames are left out by worst(), so this limit also keeps the other comparisons
    // from skipping much of the signal.
    EXPECT_LE(flips, 3);
    std::printf("pitch decisions differing from the reference: %d of %d\n", flips, run_->frames);
}

TEST_F(RnnoiseReference, BandEnergiesFeaturesAndGainsMatch) {
    const double e = worst(run_->energy, "rnnoise_xiph_band_energy.f32", kBands, true);
    const double f = worst(run_->features, "rnnoise_xiph_features.f32", kFeatures, false);
    const double g = worst(run_->gains, "rnnoise_xiph_gains.f32", kBands, false);
    std::printf("max difference: band energy %.3g (relative), features %.3g, gains %.3g\n", e, f, g);
    EXPECT_LT(e, 1e-4);
    EXPECT_LT(f, 1e-4);
    EXPECT_LT(g, 1e-4);
}

TEST_F(RnnoiseReference, VoiceProbabilityMatches) {
    const double v = worst(run_->vad, "rnnoise_xiph_vad.f32", 1, false);
    std::printf("max voice probability difference: %.3g\n", v);
    EXPECT_LT(v, 1e-4);
}

TEST_F(RnnoiseReference, OutputScoresLikeTheReference) {
    const auto clean = read_f32("clean.f32");
    const auto ref = read_f32("rnnoise_xiph.f32");
    ASSERT_EQ(clean.size(), run_->out.size());
    ASSERT_EQ(ref.size(), run_->out.size());
    // The output runs 480 samples late, so out[480 + i] is scored against clean[i], and the last
    // 480 clean samples have no counterpart.
    constexpr std::size_t delay = 480;
    const std::size_t n = clean.size() - delay;
    const double ours = si_snr_db(run_->out.data() + delay, clean.data(), n);
    const double theirs = si_snr_db(ref.data() + delay, clean.data(), n);
    std::printf("SI-SNR against clean: ours %.2f dB, reference %.2f dB\n", ours, theirs);
    // Checks the files and the score function themselves before our own result is judged by them.
    EXPECT_NEAR(theirs, 9.98, 0.01);  // the manifest's score
    EXPECT_NEAR(ours, theirs, 0.5);
    // A second implementation of the same design (ffmpeg's, which runs at another sample scale).
    const auto other = read_f32("rnnoise_ffmpeg.f32");
    ASSERT_EQ(other.size(), run_->out.size());
    EXPECT_NEAR(ours, si_snr_db(other.data() + delay, clean.data(), n), 0.5);
    double worst = 0;
    // Unlike the fixture's worst(), which this local name hides, this covers every sample,
    // including frames whose pitch differs. The limit of 1e-3 is about 33 steps at 16 bits.
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, double(std::fabs(ref[i] - run_->out[i])));
    std::printf("max output difference from the reference: %.3g\n", worst);
    EXPECT_LT(worst, 1e-3);
}

// Every instruction set the processor offers against the plain kernels on the reference signal:
// AVX2 gives the same bits, AVX-512 (sums split over lanes, fused multiply-adds) differs by
// rounding only.
TEST(Rnnoise, KernelSetsAgreeWithThePlainOnes) {
    if (!weights_available()) GTEST_SKIP() << "built without the network weights";
    // The set in use is stored before the first change, and the destructor puts it back even when
    // an ASSERT leaves the test early, so later tests are not affected.
    struct Restore {
        detail::KernelSet set = detail::kernel_set();
        ~Restore() { detail::use_kernel_set(set); }
    } restore;
    ASSERT_TRUE(detail::use_kernel_set(detail::KernelSet::generic));
    const RefRun plain = run_noisy();
    // With no frames the comparisons below would run over empty vectors and pass without testing
    // anything.
    ASSERT_GT(plain.frames, 0) << "reference signal missing under " OMBRIX_TESTDATA_DIR;
    struct Case {
        detail::KernelSet set;
        const char* name;
        bool same_bits;
    };
    for (const Case& c : {Case{detail::KernelSet::avx2, "AVX2", true}, Case{detail::KernelSet::avx512, "AVX-512", false}}) {
        // A set the processor lacks is refused and skipped, not counted as a failure.
        if (!detail::use_kernel_set(c.set)) {
            std::printf("%s: not offered by this processor\n", c.name);
            continue;
        }
        const RefRun r = run_noisy();
        const auto largest = [](const std::vector<float>& a, const std::vector<float>& b) {
            double w = 0;
            for (std::size_t i = 0; i < a.size(); ++i) w = std::max(w, double(std::fabs(a[i] - b[i])));
            return w;
        };
        const double out = largest(r.out, plain.out), gains = largest(r.gains, plain.gains);
        const double vad = largest(r.vad, plain.vad), features = largest(r.features, plain.features);
        std::printf("%s against the plain kernels: output %.3g (16-bit steps), gains %.3g, voice %.3g, features %.3g\n",
                    c.name, out * 32768.0, gains, vad, features);
        // Pitch periods are whole numbers, so they must be equal even for the set that may differ
        // by rounding.
        EXPECT_EQ(r.period, plain.period) << c.name;
        if (c.same_bits) {
            EXPECT_EQ(r.out, plain.out) << c.name;
            EXPECT_EQ(r.gains, plain.gains) << c.name;
            EXPECT_EQ(r.vad, plain.vad) << c.name;
        } else {
            // 0.05 of a 16-bit step is about 1.5e-6 at the unit scale of out.
            EXPECT_LT(out * 32768.0, 0.05) << c.name;
            EXPECT_LT(gains, 1e-5) << c.name;
            EXPECT_LT(vad, 1e-5) << c.name;
            EXPECT_LT(features, 1e-4) << c.name;
        }
    }
}

TEST(Rnnoise, SilenceComesBackOneFrameLateWithoutVoice) {
    auto d = Denoiser::create();
    std::array<float, kFrame> in{}, out{};
    in.fill(0.0f);
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(d->process_frame(in, out), 0.0f);
        EXPECT_TRUE(d->silent());
        // A silent frame reports -1 for every band, not a gain of zero.
        for (float v : d->gains()) EXPECT_EQ(v, -1.0f);
        for (float v : out) EXPECT_EQ(v, 0.0f);
    }
}

TEST(Rnnoise, NonFiniteInputDoesNotPoisonTheState) {
    auto d = Denoiser::create();
    std::array<float, kFrame> in{}, out{};
    for (int f = 0; f < 20; ++f) {
        for (int i = 0; i < kFrame; ++i) in[i] = 3000.0f * std::sin(0.05f * float(f * kFrame + i));
        // The bad samples come once, in frame 5. NaN survives further arithmetic, so if it got
        // into the recurrent state the 14 frames after it would show it.
        if (f == 5) {
            in[17] = std::numeric_limits<float>::quiet_NaN();
            in[18] = std::numeric_limits<float>::infinity();
        }
        const float vad = d->process_frame(in, out);
        ASSERT_TRUE(std::isfinite(vad)) << f;
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << f;
    }
}

// The same noisy frame over and over is the steadiest input there is: units left without input
// decay towards zero, and the states must reach zero without passing through subnormal numbers
// (each product with one takes the processor's slow path). The caller's own mode stays as it was.
TEST(Rnnoise, SteadyInputLeavesNoSubnormalStateAndTheCallersModeAlone) {
    if (!weights_available()) GTEST_SKIP() << "built without the network weights";
    const auto noisy = read_f32("noisy.f32");
    std::array<float, kFrame> in{}, out{};
    // Takes the second frame of the recording, or a synthetic one if the file is missing or too
    // short.
    for (int i = 0; i < kFrame; ++i)
        in[i] = noisy.size() >= 2 * kFrame ? 32768.0f * noisy[kFrame + i] : 3000.0f * std::sin(0.05f * float(i)) + float((i * 7919) % 500);
    auto d = Denoiser::create();
    int subnormal_frames = 0;
    for (int f = 0; f < 3000; ++f) {
        d->process_frame(in, out);
        for (float v : d->recurrent_state())
            if (std::fpclassify(v) == FP_SUBNORMAL) {
                ++subnormal_frames;
                // One subnormal value is enough, so the count is of frames, not of values.
                break;
            }
    }
    EXPECT_EQ(subnormal_frames, 0);
    // volatile makes the division happen at run time, under the mode then in force. A quarter of
    // the smallest normal float is subnormal, but it would come out as zero if flush-to-zero had
    // been left on.
    volatile float smallest = std::numeric_limits<float>::min();
    EXPECT_EQ(std::fpclassify(smallest / 4.0f), FP_SUBNORMAL) << "the caller's gradual underflow was not given back";
}

// Denoisers share storage beside the constants while it lasts and the heap after that; one made
// where another was given back starts as fresh as any.
TEST(Rnnoise, DenoisersInReusedOrHeapStorageStartFresh) {
    std::array<float, kFrame> in{}, out{}, want{};
    const auto frame = [&](int f) {
        // The modulo term is repeatable noise from 0 to 699, for example 7919 % 700 = 219 at i =
        // 1, f = 0. The same f thus gives the same frame to every denoiser.
        for (int i = 0; i < kFrame; ++i) in[i] = 4000.0f * std::sin(0.021f * float(f * kFrame + i)) + float((i * 7919 + f) % 700);
    };
    std::vector<std::unique_ptr<Denoiser>> many;
    for (int k = 0; k < 80; ++k) many.push_back(Denoiser::create());  // more than the shared storage holds
    // Fills every state with history, so that anything left over in reused storage would change
    // later output.
    for (auto& d : many)
        for (int f = 0; f < 3; ++f) {
            frame(f);
            d->process_frame(in, out);
        }
    // Only the sixth output is kept; it depends on the frames before it through the state, so a
    // wrong start would still show there.
    const auto run = [&](Denoiser& d, std::array<float, kFrame>& last) {
        for (int f = 0; f < 6; ++f) {
            frame(100 + f);
            d.process_frame(in, last);
        }
    };
    auto fresh = Denoiser::create();
    run(*fresh, want);
    for (std::size_t k : {std::size_t(0), many.size() - 1}) {  // a shared slot, a heap one
        // Released first so that its storage is free when the next one is made; a plain assignment
        // would create the new denoiser while the old one still held its place.
        many[k].reset();
        many[k] = Denoiser::create();
        run(*many[k], out);
        EXPECT_EQ(out, want) << k;
    }
}

TEST(Rnnoise, NothingAllocatedPerFrame) {
    auto d = Denoiser::create();
    std::array<float, kFrame> in{}, out{};
    // Counting starts after create(), whose own allocation is allowed; the buffers are on the
    // stack.
    alloc_counter::Scope scope;
    for (int f = 0; f < 50; ++f) {
        for (int i = 0; i < kFrame; ++i) in[i] = 2000.0f * std::sin(0.01f * float(f * kFrame + i)) + float((i * 7919) % 200);
        d->process_frame(in, out);
    }
    EXPECT_EQ(scope.allocations(), 0u);
}

}  // namespace
}  // namespace ombrix::rnnoise
