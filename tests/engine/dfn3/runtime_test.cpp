/*
 * Streams a stored noisy signal hop by hop through the DeepFilterNet runtime and compares the
 * results with reference tensors, with a formula, or with a second streamer that differs in one
 * setting. run_signal collects a whole output for waveform checks, while in_step advances two
 * streamers together so that a check can read their spectra before the next hop replaces them.
 * Streamers carry history from hop to hop, so a comparison holds only if both sides saw the same
 * good hops from a fresh start. Waveform checks shift by the delay of the model, and spectral
 * checks pair enhanced() with noisy(2).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/alloc_counter.hpp"
#include "engine/ns/dfn3/streamer.hpp"
#include "refdata.hpp"
#include "tiny_model.hpp"

namespace ombrix::dfn3 {
namespace {

using test::max_abs_diff;
using test::read_f32;

// Samples per hop, 10 ms at 48 kHz; the buffers and reference sizes below are built on it.
constexpr int kHop = 480;
// Hops in the test signal: 320 * 480 = 153600 samples, or 3.2 s.
constexpr int kFrames = 320;
constexpr int kTruncated = 100;  // frames kept of the large reference tensors

// Thresholds no local SNR reaches, so every hop runs both stages.
void open_thresholds(Streamer& s) { s.set_thresholds(-1000.0f, 1000.0f, 1000.0f); }

// A failed init() is recorded as a test failure, but the streamer is still returned and the
// calling test goes on.
std::unique_ptr<Streamer> make_streamer(std::shared_ptr<const Model> m, RuntimeParams p = {}) {
    auto s = std::make_unique<Streamer>(std::move(m), p);
    auto st = s->init();
    EXPECT_TRUE(st.has_value());
    return s;
}

TEST(Dfn3Features, ErbBandsOfTheStandardLayout) {
    auto w = erb_band_widths(48000, 960, 32, 2);
    ASSERT_TRUE(w.has_value());
    // The widths add up to 481, the bin count of a 960-point FFT (960 / 2 + 1), so the bands cover
    // the spectrum without gap or overlap.
    std::vector<int> expect = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7,
                               7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    EXPECT_EQ(*w, expect);
    // 400 bands of at least 2 bins would need 800 bins, but there are 481, so the layout is
    // refused.
    EXPECT_FALSE(erb_band_widths(48000, 960, 400, 2).has_value());
}

TEST(Dfn3Features, SpectrumAndFeaturesOfTheNoisySignalMatchTheReference) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    auto spec = read_f32("df3_spec_noisy.f32");
    auto ferb = read_f32("df3_feat_erb.f32");
    auto fspec = read_f32("df3_feat_spec.f32");
    ASSERT_EQ(noisy.size(), std::size_t(kFrames * kHop));
    ASSERT_EQ(ferb.size(), std::size_t(kFrames * 32));
    auto s = make_streamer(model);
    std::vector<float> out(kHop);
    float worst_spec = 0, worst_erb = 0, worst_cplx = 0;
    for (int t = 0; t < kFrames; ++t) {
        ASSERT_TRUE(s->process_hop({noisy.data() + t * kHop, kHop}, out).has_value());
        // noisy(0) is the spectrum of the hop just fed, compared here without any look-ahead
        // shift. The stored spectra stop after 100 frames, while both feature files cover all 320.
        // Complex values are compared as interleaved floats, hence 481 * 2.
        if (t < kTruncated)
            worst_spec = std::max(worst_spec, max_abs_diff(reinterpret_cast<const float*>(s->noisy(0)),
                                                           spec.data() + std::size_t(t) * 481 * 2, 481 * 2));
        worst_erb = std::max(worst_erb, max_abs_diff(s->feat_erb(), ferb.data() + t * 32, 32));
        // 192 floats are the 96 lowest bins as real and imaginary parts.
        worst_cplx = std::max(worst_cplx, max_abs_diff(s->feat_spec(), fspec.data() + t * 192, 192));
    }
    std::printf("max |diff|: spectrum %.2g, ERB feature %.2g, complex feature %.2g\n", worst_spec, worst_erb, worst_cplx);
    EXPECT_LT(worst_spec, 1e-5f);
    EXPECT_LT(worst_erb, 1e-4f);
    EXPECT_LT(worst_cplx, 1e-4f);
}

// Fed the reference features frame by frame, the streamed networks give the full-sequence outputs.
TEST(Dfn3Networks, StreamedOutputsMatchTheFullSequenceRun) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto ferb = read_f32("df3_feat_erb.f32");
    auto fspec = read_f32("df3_feat_spec.f32");
    // One encoder output: its file, the floats it holds per frame (channels times bands, such as
    // 64 * 32) and the largest error seen so far. The order of the entries matters, since outs and
    // at() below index them by position.
    struct Ref {
        const char* file;
        std::size_t per_frame;
        std::vector<float> v;
        float worst = 0;
    } refs[] = {{"df3_e0.f32", 64 * 32, {}}, {"df3_e1.f32", 64 * 16, {}}, {"df3_e2.f32", 64 * 8, {}},
                {"df3_e3.f32", 64 * 8, {}},  {"df3_emb.f32", 512, {}},    {"df3_c0.f32", 64 * 96, {}}};
    for (auto& r : refs) {
        r.v = read_f32(r.file);
        // A missing file reads as an empty vector, so this size check also catches absent test
        // data before it is indexed.
        ASSERT_EQ(r.v.size(), r.per_frame * kTruncated) << r.file;
    }
    auto lsnr = read_f32("df3_lsnr.f32");
    auto mref = read_f32("df3_m.f32");
    auto cref = read_f32("df3_coefs.f32");
    // 960 floats per frame are 96 bins times 5 filter taps times 2 for real and imaginary parts.
    ASSERT_EQ(cref.size(), std::size_t(kFrames * 960));

    // Encoder alone, decoders fed with the reference encoder outputs.
    Network enc(*model), dec(*model);
    // The encoder and the decoders run in separate networks, and the decoders get stored inputs,
    // so an encoder error can't show up as a decoder error.
    float worst_lsnr = 0, worst_m_ref = 0, worst_c_ref = 0;
    std::vector<float> m(32), coefs(960);
    for (int t = 0; t < kFrames; ++t) {
        // The encoder runs on all 320 frames because the local SNR has a full-length reference.
        float l = enc.encode(ferb.data() + t * 32, fspec.data() + t * 192);
        worst_lsnr = std::max(worst_lsnr, std::abs(l - lsnr[t]));
        // The stored encoder outputs end at frame 100, so the intermediate checks and the decoders
        // fed from them stop there.
        if (t >= kTruncated) continue;
        const float* outs[] = {enc.e0(), enc.e1(), enc.e2(), enc.e3(), enc.emb(), enc.c0()};
        for (int i = 0; i < 6; ++i)
            refs[i].worst = std::max(refs[i].worst, max_abs_diff(outs[i], refs[i].v.data() + t * refs[i].per_frame,
                                                                 refs[i].per_frame));
        auto at = [&](int i) { return refs[i].v.data() + t * refs[i].per_frame; };
        // The arguments run from the deepest layer outwards: index 4 is emb, then e3 down to e0.
        dec.decode_erb(at(4), at(3), at(2), at(1), at(0), m.data());
        // decode_df takes no c0 argument. It gets c0 through push_c0, which therefore has to come
        // first in every frame.
        dec.push_c0(at(5));
        dec.decode_df(at(4), coefs.data());
        worst_m_ref = std::max(worst_m_ref, max_abs_diff(m.data(), mref.data() + t * 32, 32));
        worst_c_ref = std::max(worst_c_ref, max_abs_diff(coefs.data(), cref.data() + t * 960, 960));
    }
    for (auto& r : refs) {
        EXPECT_LT(r.worst, 1e-4f) << r.file;
        std::printf("max |diff| %s %.2g\n", r.file, r.worst);
    }
    std::printf("max |diff| lsnr %.2g dB, m (reference inputs) %.2g, coefs (reference inputs) %.2g\n", worst_lsnr,
                worst_m_ref, worst_c_ref);
    EXPECT_LT(worst_lsnr, 1e-3f);
    EXPECT_LT(worst_m_ref, 1e-4f);
    EXPECT_LT(worst_c_ref, 1e-4f);

    // The whole chain over every frame.
    Network net(*model);
    // Here the decoders take the outputs of the network's own encoder, so errors may build up
    // through the chain and over 320 frames, yet the tolerance stays at 1e-4.
    float worst_m = 0, worst_c = 0;
    for (int t = 0; t < kFrames; ++t) {
        net.encode(ferb.data() + t * 32, fspec.data() + t * 192);
        net.decode_erb(net.emb(), net.e3(), net.e2(), net.e1(), net.e0(), m.data());
        net.push_c0(net.c0());
        net.decode_df(net.emb(), coefs.data());
        worst_m = std::max(worst_m, max_abs_diff(m.data(), mref.data() + t * 32, 32));
        worst_c = std::max(worst_c, max_abs_diff(coefs.data(), cref.data() + t * 960, 960));
    }
    std::printf("max |diff| over all frames: m %.2g, coefs %.2g\n", worst_m, worst_c);
    EXPECT_LT(worst_m, 1e-4f);
    EXPECT_LT(worst_c, 1e-4f);
}

// The output has the length of the input and still contains the delay; lsnr holds one value per
// hop.
struct RunResult {
    std::vector<float> out;
    std::vector<float> lsnr;
};

// Feeds the signal in whole hops. A tail shorter than 480 samples is not processed and stays zero
// in the output. The runtime is not reset first, so a second run on the same object continues from
// its history unless the caller resets it.
RunResult run_signal(Runtime& rt, const std::vector<float>& x) {
    RunResult r;
    r.out.resize(x.size());
    for (std::size_t t = 0; t + kHop <= x.size(); t += kHop) {
        auto l = rt.process_hop({x.data() + t, kHop}, {r.out.data() + t, kHop});
        EXPECT_TRUE(l.has_value());
        // A failed hop leaves NaN in its slot, which keeps the index of lsnr equal to the hop
        // number.
        r.lsnr.push_back(l.value_or(NAN));
    }
    return r;
}

TEST(Dfn3Runtime, BestOutputMatchesTheReferencePipeline) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    auto clean = read_f32("clean.f32");
    auto ref = read_f32("df3_enhanced.f32");
    auto s = make_streamer(model);
    // Without this a hop could skip a stage on its local SNR; the comparison wants both stages in
    // each hop.
    open_thresholds(*s);
    ASSERT_EQ(s->delay_samples(), 1440);
    auto r = run_signal(*s, noisy);
    // The reference contains the same 1440-sample delay as our output, so the two are compared
    // without a shift.
    float worst = max_abs_diff(r.out.data(), ref.data(), ref.size());
    std::printf("max |diff| of the output %.2g\n", worst);
    EXPECT_LT(worst, 1e-3f);
    // Output sample 1440 belongs to clean sample 0. Skipping the first 1440 output samples aligns
    // the two, and the last 1440 clean samples have no output to compare with.
    const std::size_t d = 1440, n = clean.size() - d;
    double ours = test::si_snr_db(r.out.data() + d, clean.data(), n);
    double theirs = test::si_snr_db(ref.data() + d, clean.data(), n);
    // The noisy input has no delay, so it is compared from sample 0 over the full length.
    double input = test::si_snr_db(noisy.data(), clean.data(), clean.size());
    // Two separate demands: our quality lies within 0.3 dB of the reference pipeline, and it beats
    // the input by more than 5 dB.
    EXPECT_NEAR(ours, theirs, 0.3);
    EXPECT_GT(ours, input + 5.0);
    std::printf("SI-SNR noisy %.2f dB, reference %.2f dB, ours %.2f dB\n", input, theirs, ours);
}

// Output k of a model estimates input k - delay: with the ERB stage above its maximum the noisy
// frame passes and the output is the input, delayed.
std::size_t best_lag(const std::vector<float>& out, const std::vector<float>& ref, std::size_t max_lag) {
    // Tries each lag from 0 to max_lag and keeps the one with the largest plain correlation. The
    // strict comparison below means that a tie goes to the smaller lag, so an all-zero output
    // gives 0.
    std::size_t best = 0;
    double best_c = -1e300;
    for (std::size_t lag = 0; lag <= max_lag; lag += 1) {
        double c = 0;
        // Speech starts at 0.25 s; two seconds of it are plenty.
        std::size_t end = std::min(out.size(), lag + 96000);
        // The sum starts at lag, so ref is read from its first sample. While out is long enough,
        // each lag sums the same 96000 products, which keeps the unnormalised sums comparable.
        for (std::size_t i = lag; i < end; ++i) c += double(out[i]) * ref[i - lag];
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    return best;
}

TEST(Dfn3Runtime, EnhancedSpeechLinesUpWithTheDelayOfTheModel) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    auto clean = read_f32("clean.f32");
    for (auto archive : {best_model_archive(), fast_model_archive()}) {
        auto m = test::load_or_fail(archive);
        ASSERT_TRUE(m);
        RuntimeParams p;
        p.post_filter_beta = 0.02f;
        auto rt = Runtime::create(m, p);
        ASSERT_TRUE(rt.has_value());
        EXPECT_EQ((*rt)->delay_samples(), 1440);
        EXPECT_EQ((*rt)->hop_size(), 480);
        auto r = run_signal(**rt, noisy);
        // The search runs to 2400 samples, five hops, so the expected peak at 1440 lies well
        // inside the range and a lag that is too long would show as well.
        EXPECT_EQ(best_lag(r.out, clean, 2400), std::size_t((*rt)->delay_samples()));
    }
}

TEST(Dfn3Gating, DesignedThresholdsNeverGateAndChangeNothing) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    auto designed = make_streamer(model);  // -15 / 35 / 35
    auto open = make_streamer(model);
    open_thresholds(*open);
    std::vector<float> a(kHop), b(kHop);
    for (int t = 0; t < kFrames; ++t) {
        auto la = designed->process_hop({noisy.data() + t * kHop, kHop}, a);
        ASSERT_TRUE(open->process_hop({noisy.data() + t * kHop, kHop}, b).has_value());
        ASSERT_TRUE(la.has_value());
        // The estimate stays within the two designed limits, and stage_for counts the limits
        // themselves as Full, so no hop can be gated.
        EXPECT_GE(*la, -15.0f);
        EXPECT_LE(*la, 35.0f);
        EXPECT_EQ(designed->stage(), Stage::Full);
        // The two streamers differ in their thresholds alone, so the samples must be equal to the
        // bit, with no tolerance.
        ASSERT_EQ(a, b) << "hop " << t;
    }
}

TEST(Dfn3Gating, StageFollowsTheLocalSnr) {
    RuntimeParams p;  // -15 / 35 / 35
    // With both upper limits at 35 no value would give ErbOnly. Lowering this one to 20 opens the
    // range above 20 and up to 35 for that stage.
    p.max_db_df_thresh = 20.0f;
    EXPECT_EQ(stage_for(-15.5f, p), Stage::Silence);
    // A value equal to a limit does not cross it: -15 is still Full, 20 is still Full and 35 is
    // still ErbOnly.
    EXPECT_EQ(stage_for(-15.0f, p), Stage::Full);
    EXPECT_EQ(stage_for(20.0f, p), Stage::Full);
    EXPECT_EQ(stage_for(20.5f, p), Stage::ErbOnly);
    EXPECT_EQ(stage_for(35.0f, p), Stage::ErbOnly);
    EXPECT_EQ(stage_for(35.5f, p), Stage::Bypass);
}

// Runs the same signal through two streamers in step and checks each hop's spectra.
template <class Check>
void in_step(Streamer& a, Streamer& b, const std::vector<float>& x, Check check) {
    std::vector<float> oa(kHop), ob(kHop);
    for (int t = 0; t < kFrames; ++t) {
        ASSERT_TRUE(a.process_hop({x.data() + t * kHop, kHop}, oa).has_value());
        ASSERT_TRUE(b.process_hop({x.data() + t * kHop, kHop}, ob).has_value());
        // The check runs after both streamers have taken hop t. An ASSERT inside it ends that one
        // call, not the loop, and an ASSERT in this function returns to the test without stopping
        // it.
        check(t);
    }
}

TEST(Dfn3Gating, BelowTheMinimumTheFrameIsZeroed) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    auto s = make_streamer(model);
    // A minimum of 1000 dB lies above any estimate, so each hop counts as silence.
    s->set_thresholds(1000.0f, 1000.0f, 1000.0f);
    auto r = run_signal(*s, noisy);
    EXPECT_EQ(s->stage(), Stage::Silence);
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](float v) { return v == 0.0f; }));

    // The attenuation limit still lets its share of the noisy frame through.
    s->reset();
    // The test relies on reset() keeping the thresholds: the frames must still be zeroed so that
    // the limit is the sole source of output.
    s->set_atten_lim(12.0f);
    r = run_signal(*s, noisy);
    // 12 dB gives 10^(-12 / 20), about 0.251, so the output must be the noisy input times 0.251,
    // delayed by 1440 samples.
    const float lim = std::pow(10.0f, -12.0f / 20.0f);
    float worst = 0;
    for (std::size_t i = 1440; i < noisy.size(); ++i) worst = std::max(worst, std::abs(r.out[i] - lim * noisy[i - 1440]));
    EXPECT_LT(worst, 1e-5f);
}

TEST(Dfn3Gating, AboveTheErbMaximumTheNoisyFramePassesUnchanged) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    RuntimeParams p;
    p.post_filter_beta = 0.02f;  // applies only where the gains ran
    auto s = make_streamer(model, p);
    // With both maxima at -1000 dB every estimate lies above them, which selects the bypass.
    s->set_thresholds(-1000.0f, -1000.0f, -1000.0f);
    auto r = run_signal(*s, noisy);
    EXPECT_EQ(s->stage(), Stage::Bypass);
    float worst = 0;
    // The first 1440 output samples come before any input has passed through and must be zero;
    // from there on the input returns unchanged.
    for (std::size_t i = 0; i < noisy.size(); ++i)
        worst = std::max(worst, std::abs(r.out[i] - (i >= 1440 ? noisy[i - 1440] : 0.0f)));
    EXPECT_LT(worst, 1e-5f);
    EXPECT_EQ(best_lag(r.out, noisy, 2400), 1440u);
}

TEST(Dfn3Gating, AboveTheDeepFilterMaximumOnlyTheGainsApply) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    auto erb_only = make_streamer(model);
    // The arguments are the minimum, the maximum for the gains and the maximum for the deep
    // filter. Lowering the last one alone leaves the gains on and turns the filter off.
    erb_only->set_thresholds(-1000.0f, 1000.0f, -1000.0f);
    auto full = make_streamer(model);
    const auto& widths = model->erb_widths;
    in_step(*erb_only, *full, noisy, [&](int t) {
        ASSERT_EQ(erb_only->stage(), Stage::ErbOnly);
        // enhanced() belongs to the frame two hops back because of the look-ahead, so it is
        // compared with noisy(2), not noisy(0).
        const auto* x = erb_only->noisy(2);
        const auto* y = erb_only->enhanced();
        int bin = 0;
        float worst = 0, df_moved = 0;
        for (int b = 0; b < 32; ++b)
            for (int k = 0; k < widths[b]; ++k, ++bin) {
                // One gain applies to all bins of its band, while bin runs on across the bands.
                // The result has to match this product exactly.
                worst = std::max(worst, std::abs(y[bin] - x[bin] * erb_only->gains()[b]));
                // The deep filter rewrites the 96 lowest bins, so there the full streamer may
                // differ. From bin 96 up both streamers apply the same gains and must agree
                // exactly.
                if (bin < 96) {
                    df_moved = std::max(df_moved, std::abs(full->enhanced()[bin] - y[bin]));
                } else {
                    worst = std::max(worst, std::abs(full->enhanced()[bin] - y[bin]));
                }
            }
        ASSERT_EQ(worst, 0.0f) << "hop " << t;
        // Without this the test would also pass if the filter did nothing. The first 21 hops are
        // exempt.
        if (t > 20) {
            ASSERT_GT(df_moved, 0.0f) << "the deep filter should change the low bins, hop " << t;
        }
    });
}

TEST(Dfn3PostFilter, ScalesEachBinByItsGainAndLeavesTheLastBin) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    const float beta = 0.02f;
    RuntimeParams with;
    with.post_filter_beta = beta;
    auto pf = make_streamer(model, with);
    auto plain = make_streamer(model);
    const int bins = pf->bins();
    float worst = 0;
    bool attenuated = false;
    in_step(*pf, *plain, noisy, [&](int) {
        const auto* x = plain->noisy(2);
        for (int k = 0; k < bins; ++k) {
            std::complex<float> y0 = plain->enhanced()[k], y = pf->enhanced()[k];
            // The post-filter skips the last bin, so that one must equal the unfiltered value
            // exactly.
            if (k == bins - 1) {
                ASSERT_EQ(y, y0);
                continue;
            }
            // The gain is worked out from the magnitudes of the plain output and the noisy bin.
            // The floor of 1e-12 keeps the sine above zero, since it is squared and divided by
            // below, and the cap of 1 keeps it from falling again.
            float g = std::clamp(std::abs(y0) / (std::abs(x[k]) + 1e-12f), 1e-12f, 1.0f);
            float s = std::sin(3.14159265f * g / 2.0f);
            // With beta 0.02, a gain of 1 gives a factor of 1.02 / 1.02 = 1. A gain of 0.5 gives s
            // * s = 0.5 and 1.02 / 1.04, about 0.98, while a gain of 0.1 gives about 0.56, so weak
            // bins are pushed down further.
            std::complex<float> want = y0 * ((1.0f + beta) / (1.0f + beta / (s * s)));
            worst = std::max(worst, std::abs(y - want));
            // s * s is at most 1, so the factor can't exceed 1; the small slack covers rounding.
            ASSERT_LE(std::abs(y), std::abs(y0) * 1.000001f + 1e-12f);
            // Shows that some bin was clearly reduced; if all gains were near 1, the formula check
            // would prove little.
            attenuated |= std::abs(y) < 0.9f * std::abs(y0);
        }
    });
    EXPECT_LT(worst, 1e-7f);
    EXPECT_TRUE(attenuated);
}

TEST(Dfn3Runtime, AttenuationLimitMixesInTheNoisyFrame) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    // The sign is ignored, so 12 and -12 give the same share of 0.251. At 0 dB the share is 1 and
    // the output is the noisy frame.
    for (float db : {12.0f, -12.0f, 0.0f}) {
        auto lim_rt = make_streamer(model);
        lim_rt->set_atten_lim(db);
        auto plain = make_streamer(model);
        const float lim = std::pow(10.0f, -std::abs(db) / 20.0f);
        float worst = 0;
        in_step(*lim_rt, *plain, noisy, [&](int) {
            const auto* x = plain->noisy(2);
            for (int k = 0; k < plain->bins(); ++k) {
                std::complex<float> want = plain->enhanced()[k] * (1.0f - lim) + x[k] * lim;
                worst = std::max(worst, std::abs(lim_rt->enhanced()[k] - want));
            }
        });
        EXPECT_LT(worst, 1e-7f) << db;
    }
    // 100 dB or more (and NaN) is no limit.
    for (float db : {100.0f, 150.0f, NAN}) {
        auto a = make_streamer(model);
        a->set_atten_lim(db);
        auto b = make_streamer(model);
        // No limit has to mean that nothing is mixed in at all, hence exact equality instead of a
        // tolerance.
        in_step(*a, *b, noisy, [&](int) {
            for (int k = 0; k < b->bins(); ++k) ASSERT_EQ(a->enhanced()[k], b->enhanced()[k]);
        });
    }
}

TEST(Dfn3Runtime, DesignedSettingsImproveTheSignal) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    auto clean = read_f32("clean.f32");
    RuntimeParams p;
    p.post_filter_beta = 0.02f;
    auto rt = Runtime::create(model, p);
    ASSERT_TRUE(rt.has_value());
    auto r = run_signal(**rt, noisy);
    double si = test::si_snr_db(r.out.data() + 1440, clean.data(), clean.size() - 1440);
    std::printf("SI-SNR with post-filter 0.02: %.2f dB\n", si);
    // An absolute floor for the default thresholds with the post-filter on, unlike the comparison
    // relative to the input above.
    EXPECT_GT(si, 12.0);
}

TEST(Dfn3Runtime, NothingIsAllocatedPerHop) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    RuntimeParams p;
    p.post_filter_beta = 0.02f;
    p.atten_lim_db = 20.0f;
    auto s = make_streamer(model, p);
    std::vector<float> out(kHop);
    // Ten hops of warm-up come before counting starts, so memory taken on first use is not held
    // against the steady state.
    for (int t = 0; t < 10; ++t) ASSERT_TRUE(s->process_hop({noisy.data() + t * kHop, kHop}, out).has_value());
    // The rows select Full, Silence, Bypass and ErbOnly in turn, so each path of the gating is
    // counted.
    const float thresholds[][3] = {{-15, 35, 35}, {1000, 1000, 1000}, {-1000, -1000, -1000}, {-1000, 1000, -1000}};
    std::vector<float> bad(kHop, NAN);
    // Counting starts here, so the buffers above had to be created first. The setters in the loop
    // are counted too.
    alloc_counter::Scope scope;
    // Four rows of 20 hops use hops 10 to 89 of the 320 in the signal.
    int t = 10;
    for (const auto& th : thresholds) {
        s->set_thresholds(th[0], th[1], th[2]);
        for (int i = 0; i < 20; ++i, ++t) {
            auto r = s->process_hop({noisy.data() + t * kHop, kHop}, out);
            ASSERT_TRUE(r.has_value());
        }
        // From the second row on the post-filter and the limit are off, so the first row is the
        // one that runs with both.
        s->set_post_filter_beta(0.0f);
        s->set_atten_lim(100.0f);
    }
    // A failed hop does not allocate either (its message fits the string's own buffer).
    EXPECT_FALSE(s->process_hop(bad, out).has_value());
    EXPECT_EQ(scope.allocations(), 0u);
}

TEST(Dfn3Runtime, BadInputFailsTheHopAndLeavesTheStateAlone) {
    auto model = test::best_model();
    ASSERT_TRUE(model);
    auto noisy = read_f32("noisy.f32");
    auto a = make_streamer(model);
    auto b = make_streamer(model);
    std::vector<float> oa(kHop), ob(kHop), bad(kHop, 0.1f);
    // One NaN among 480 good samples is enough to fail the hop.
    bad[17] = NAN;
    std::vector<float> short_hop(100);
    for (int t = 0; t < 40; ++t) {
        if (t == 20) {
            // Stream a gets three bad hops between good hops 19 and 20: a NaN, a wrong length and
            // an infinity. Stream b gets none, so equal output afterwards shows that the failures
            // left no trace in the history.
            EXPECT_FALSE(a->process_hop(bad, oa).has_value());
            EXPECT_FALSE(a->process_hop(short_hop, oa).has_value());
            bad[17] = INFINITY;
            EXPECT_FALSE(a->process_hop(bad, oa).has_value());
        }
        ASSERT_TRUE(a->process_hop({noisy.data() + t * kHop, kHop}, oa).has_value());
        ASSERT_TRUE(b->process_hop({noisy.data() + t * kHop, kHop}, ob).has_value());
        ASSERT_EQ(oa, ob);
    }
}

// A network of other sizes, written by the test, loads from its config.ini; without look-ahead
// its delay is one hop.
TEST(Dfn3SmallModel, DelayFollowsTheLookAheadOfTheConfig) {
    // The expected delay is 480 * (1 + look-ahead), so a look-ahead of 2 gives 1440. The kernel
    // length in time reaches into the past and adds nothing, as the first two cases show.
    struct Case {
        int conv_lookahead, df_lookahead, kernel_t, delay;
    } cases[] = {{0, 0, 1, 480}, {0, 0, 2, 480}, {2, 2, 1, 1440}, {1, 1, 2, 960}};
    auto noisy = read_f32("noisy.f32");
    ASSERT_FALSE(noisy.empty());
    for (const auto& c : cases) {
        test::TinySpec spec;
        spec.conv_lookahead = c.conv_lookahead;
        spec.df_lookahead = c.df_lookahead;
        spec.conv_kernel_t = c.kernel_t;
        auto m = load_model_archive(test::tiny_archive(spec));
        ASSERT_TRUE(m.has_value()) << m.error().describe();
        // These sizes differ from the built-in model, so they must come from the archive.
        EXPECT_EQ((*m)->cfg.nb_erb, 8);
        EXPECT_EQ((*m)->enc.gru.back().hidden, 8);
        auto rt = Runtime::create(*m, {});
        ASSERT_TRUE(rt.has_value());
        EXPECT_EQ((*rt)->delay_samples(), c.delay);
        auto r = run_signal(**rt, noisy);
        float worst = 0;
        for (std::size_t i = 0; i < noisy.size(); ++i)
            worst = std::max(worst, std::abs(r.out[i] - (i >= std::size_t(c.delay) ? noisy[i - c.delay] : 0.0f)));
        // The small network is written to pass the noisy frame, so the output must be the input,
        // shifted by the delay of the case.
        EXPECT_LT(worst, 1e-5f) << "look-ahead " << c.conv_lookahead << ", kernel " << c.kernel_t;
        EXPECT_EQ(best_lag(r.out, noisy, 2400), std::size_t(c.delay));
    }
}

TEST(Dfn3SmallModel, RandomWeightsRunWithoutAllocatingAndStayFinite) {
    test::TinySpec spec;
    // Random weights drive the gains and the filter with arbitrary values, and a kernel of 2 gives
    // the convolutions a past frame to keep.
    spec.pass_through = false;
    spec.conv_kernel_t = 2;
    auto m = load_model_archive(test::tiny_archive(spec));
    ASSERT_TRUE(m.has_value()) << m.error().describe();
    auto rt = Runtime::create(*m, {});
    ASSERT_TRUE(rt.has_value());
    auto noisy = read_f32("noisy.f32");
    std::vector<float> out(kHop), zeros(kHop, 0.0f);
    (*rt)->process_hop(zeros, out);
    // The hop before this one takes any first-use memory. The 12000 silent hops that follow are
    // two minutes at 10 ms each, and the noisy signal after them must still give finite output.
    alloc_counter::Scope scope;
    // A long stretch of digital silence must not leave the state unusable.
    for (int t = 0; t < 12000; ++t) ASSERT_TRUE((*rt)->process_hop(zeros, out).has_value());
    for (int t = 0; t < kFrames; ++t) {
        auto l = (*rt)->process_hop({noisy.data() + t * kHop, kHop}, out);
        ASSERT_TRUE(l.has_value());
        ASSERT_TRUE(std::isfinite(*l));
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "hop " << t;
    }
    EXPECT_EQ(scope.allocations(), 0u);
}

}  // namespace
}  // namespace ombrix::dfn3
