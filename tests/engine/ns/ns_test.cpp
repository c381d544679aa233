/*
 * Checks which engine each noise-suppression mode ends up on, what a processed block looks like,
 * the delay reported and how the shield opens and closes. The engine tests build an NsState on
 * fake_backend(), push blocks through ns_process() and compare the event log, the fake library's
 * counters or the output. The shield tests mostly call ns_shield() directly on a bare NsState with
 * chosen inputs. Since fake_backend() wipes the shared record, failure flags are set after it and
 * before the step they should break, and the events seen belong to the latest backend.
 */
#include "engine/ns/ns.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_counter.hpp"
#include "fake_runtime.hpp"
#include "fake_sdk.hpp"

namespace ombrix {
namespace {

using test::fake_backend;
using test::fake_dfn;
namespace fs = std::filesystem;
using Block = std::array<float, kNsBlock>;
using Events = std::vector<std::string>;

constexpr const char* kLib = NS_FAKE_NVAFX;

// start is the block's first sample within the whole signal, so passing b * kNsBlock joins
// successive blocks without a phase jump.
Block tone(float amp, float hz = 220.0f, std::size_t start = 0) {
    Block b{};
    for (std::size_t i = 0; i < kNsBlock; ++i) b[i] = amp * std::sin(2.0f * 3.14159265f * hz * float(start + i) / 48000.0f);
    return b;
}

// The strength, post-filter and intensity here equal those its callers hand to ns_state_new(), so
// these blocks cause no "atten" or "beta" events and the event lists show loads and drops alone.
// The output is discarded.
NsResult run(NsState& s, NsMode mode, float guard = 0.0f, const Block& in = tone(0.1f)) {
    Block out{};
    return ns_process(s, mode, in, out, 100.0f, 0.02f, guard, 0.9f);
}

// An SDK folder whose fake library serves all three effects.
struct NvFolder {
    // Member order matters: the folder must exist before the library in it is opened, and
    // destruction runs backwards, closing the library before the folder is deleted. Holding lib
    // open also keeps a status set by reset() in force when the engine opens the same file.
    test::FakeSdk sdk;
    fs::path dir = sdk.folder("sdk", kLib, {"denoiser_48k.trtpkg", "dereverb_denoiser_48k.trtpkg", "dereverb_48k.trtpkg"});
    test::FakeLib lib{dir / kNvafxLibraryName};
    std::vector<fs::path> folders() const { return {dir}; }
};

TEST(NsModes, StoredNumbersAboveSixReadAsOff) {
    EXPECT_EQ(ns_mode_from(3), NsMode::Best);
    EXPECT_EQ(ns_mode_from(6), NsMode::DeEcho);
    EXPECT_EQ(ns_mode_from(7), NsMode::Off);
    EXPECT_EQ(ns_mode_from(0xFFFFFFFFu), NsMode::Off);
}

TEST(NsEngineChoice, EachModeLoadsItsEngine) {
    struct Case {
        NsMode mode;
        bool models, nvidia, fast_fails;
        NsEngineKind want;
    };
    // The flags say whether models are allowed, whether the effects library is present and whether
    // the fast model fails to load. The three effect modes drop to the fast model without the
    // library, and to None if that fails too. With models off, even an installed library is left
    // unused.
    const Case cases[] = {
        {NsMode::Off, true, true, false, NsEngineKind::None},
        {NsMode::Light, true, true, false, NsEngineKind::None},
        {NsMode::Fast, true, true, false, NsEngineKind::DfnFast},
        {NsMode::Best, true, true, false, NsEngineKind::DfnBest},
        {NsMode::Rtx, true, true, false, NsEngineKind::NvDenoiser},
        {NsMode::RtxEcho, true, true, false, NsEngineKind::NvDereverbDenoiser},
        {NsMode::DeEcho, true, true, false, NsEngineKind::NvDereverb},
        {NsMode::Rtx, true, false, false, NsEngineKind::DfnFast},
        {NsMode::DeEcho, true, false, false, NsEngineKind::DfnFast},
        {NsMode::RtxEcho, true, false, true, NsEngineKind::None},
        {NsMode::Fast, true, true, true, NsEngineKind::None},
        {NsMode::Fast, false, true, false, NsEngineKind::None},
        {NsMode::Best, false, true, false, NsEngineKind::None},
        {NsMode::Rtx, false, true, false, NsEngineKind::None},
    };
    NvFolder nv;
    for (const auto& c : cases) {
        auto backend = fake_backend(c.nvidia ? nv.folders() : std::vector<fs::path>{});
        // Set after fake_backend(), which cleared it, and before ns_state_new(), which loads the
        // engine.
        fake_dfn().fail_load_fast = c.fast_fails;
        NsState s = ns_state_new(c.models, c.mode, 100.0f, 0.02f, 0.9f, std::move(backend));
        EXPECT_EQ(ns_engine_kind(s), c.want) << "mode " << int(c.mode) << " models " << c.models << " nvidia " << c.nvidia;
        EXPECT_EQ(s.nvafx_available, c.models && c.nvidia);
        EXPECT_FALSE(s.rnnoise);  // made only by the first block that needs it
    }
}

TEST(NsEngineChoice, LightKeepsTheLoadedModel) {
    NsState s = ns_state_new(true, NsMode::Fast, 100.0f, 0.02f, 0.9f, fake_backend());
    run(s, NsMode::Fast);
    for (int i = 0; i < 3; ++i) run(s, NsMode::Light);
    EXPECT_EQ(ns_engine_kind(s), NsEngineKind::DfnFast);
    run(s, NsMode::Fast);
    // No "drop F" and no second load: the Light blocks in between left the model in place.
    EXPECT_EQ(fake_dfn().events, (Events{"load F"}));
}

TEST(NsEngineChoice, FastIsReleasedBeforeBestIsRead) {
    NsState s = ns_state_new(true, NsMode::Fast, 100.0f, 0.02f, 0.9f, fake_backend());
    run(s, NsMode::Best);
    EXPECT_EQ(ns_engine_kind(s), NsEngineKind::DfnBest);
    // The order is the point: the old runtime goes before the new archive is read, so the two do
    // not overlap.
    EXPECT_EQ(fake_dfn().events, (Events{"load F", "drop F", "load B"}));
    EXPECT_EQ(fake_dfn().live, 1);
}

TEST(NsEngineChoice, RtxWithoutTheLibraryRunsOnTheFastModel) {
    NsState s = ns_state_new(true, NsMode::Rtx, 100.0f, 0.02f, 0.9f, fake_backend());
    EXPECT_FALSE(s.nvafx_available);
    EXPECT_EQ(ns_engine_kind(s), NsEngineKind::DfnFast);
    // The caller substitutes FAST for every block; the model stays without another load.
    for (int i = 0; i < 5; ++i) run(s, NsMode::Fast, 0.0f);
    // The state was made for Rtx yet gets Fast blocks. Both run on the same engine here, so the
    // difference must not cause a reload.
    EXPECT_EQ(fake_dfn().events, (Events{"load F"}));
    // Were RTX itself passed on, the effect is not retried block after block either.
    NsState t = ns_state_new(true, NsMode::Rtx, 100.0f, 0.02f, 0.9f, fake_backend());
    for (int i = 0; i < 5; ++i) run(t, NsMode::Rtx);
    EXPECT_EQ(ns_engine_kind(t), NsEngineKind::DfnFast);
    // One load, not two: making t's backend cleared the events of s.
    EXPECT_EQ(fake_dfn().events, (Events{"load F"}));
}

TEST(NsEngineChoice, AFailedLoadIsRetriedOnlyAfterAModeChange) {
    auto backend = fake_backend();
    fake_dfn().fail_load_best = true;
    NsState s = ns_state_new(true, NsMode::Best, 100.0f, 0.02f, 0.9f, std::move(backend));
    for (int i = 0; i < 10; ++i) run(s, NsMode::Best);
    // Ten blocks asked for Best, yet the one load is the attempt ns_state_new() made.
    EXPECT_EQ(fake_dfn().events, (Events{"load B"}));
    // Light needs no model, so this block adds no event, but it ends the wait: the next Best block
    // tries again, and the one after finds the model loaded.
    run(s, NsMode::Light);
    fake_dfn().fail_load_best = false;
    run(s, NsMode::Best);
    run(s, NsMode::Best);
    EXPECT_EQ(fake_dfn().events, (Events{"load B", "load B"}));
    EXPECT_EQ(ns_engine_kind(s), NsEngineKind::DfnBest);
}

TEST(NsEngineChoice, AnEffectThatFailsToLoadFallsBackOnce) {
    NvFolder nv;
    nv.lib.reset(0, 0, 5, 0);  // NvAFX_Load fails
    NsState s = ns_state_new(true, NsMode::RtxEcho, 100.0f, 0.02f, 0.9f, fake_backend(nv.folders()));
    EXPECT_TRUE(s.nvafx_available);
    for (int i = 0; i < 5; ++i) run(s, NsMode::RtxEcho);
    EXPECT_EQ(ns_engine_kind(s), NsEngineKind::DfnFast);
    EXPECT_EQ(fake_dfn().events, (Events{"load F"}));
    // Creation succeeds here before the load fails, so a count of 0 shows that the unusable effect
    // was destroyed again.
    EXPECT_EQ(nv.lib.live(), 0);
}

TEST(NsDfnStart, ErrorsNameTheStepThatFailed) {
    auto backend = fake_backend();
    fake_dfn().fail_load_best = true;
    auto a = dfn_start(test::kBestArchive, 100.0f, 0.0f, backend);
    ASSERT_FALSE(a);
    // describe() puts the context before the cause. fail_load_best stays set below, but the fast
    // archive starts with 'F', so that start gets past the load and fails at creation.
    EXPECT_EQ(a.error().describe(), "reading DeepFilterNet model: no such model");
    fake_dfn().fail_create = true;
    auto b = dfn_start(test::kFastArchive, 100.0f, 0.0f, backend);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().describe(), "starting DeepFilterNet: no device");
    // The real runtime refuses an empty archive cleanly.
    auto c = dfn_start({}, 100.0f, 0.0f);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().describe().starts_with("reading DeepFilterNet model: ")) << c.error().describe();
}

TEST(NsDfnStart, PostFilterIsOnOnlyAboveZero) {
    // A beta of -0.5 must reach the model as 0: a negative setting switches the filter off instead
    // of being passed on.
    for (auto [given, want] : {std::pair{0.02f, 0.02f}, std::pair{0.0f, 0.0f}, std::pair{-0.5f, 0.0f}}) {
        auto backend = fake_backend();
        auto e = dfn_start(test::kFastArchive, 12.0f, given, backend);
        ASSERT_TRUE(e);
        EXPECT_EQ(fake_dfn().last_params.post_filter_beta, want);
        EXPECT_EQ(fake_dfn().last_params.atten_lim_db, 12.0f);
        EXPECT_EQ(e->atten_lim_db, 12.0f);
    }
}

TEST(NsDfnStart, TheProgramRunsTheCompactWeights) {
    auto backend = fake_backend();
    ASSERT_TRUE(dfn_start(test::kBestArchive, 100.0f, 0.02f, backend));
    EXPECT_TRUE(fake_dfn().last_params.compact_weights);
}

TEST(NsProcess, LightWithoutShieldIsRnnoise) {
    NsState s = ns_state_new(true, NsMode::Light, 100.0f, 0.02f, 0.9f, fake_backend());
    // RNNoise carries state from block to block, so a second denoiser is fed the same 20 blocks in
    // step with the first; skipping any would make the outputs drift apart.
    auto ref = rnnoise::Denoiser::create();
    std::array<float, kNsBlock> rin{}, rout{};
    for (int b = 0; b < 20; ++b) {
        Block in = tone(0.2f, 180.0f, b * kNsBlock), out{};
        // RNNoise works on samples in the 16-bit range: 0.2 becomes 6553.6. The factor is a power
        // of two, so scaling loses no precision and the outputs can be compared exactly.
        for (std::size_t i = 0; i < kNsBlock; ++i) rin[i] = in[i] * 32768.0f;
        float want_vad = std::clamp(ref->process_frame(rin, rout), 0.0f, 1.0f);
        NsResult r = ns_process(s, NsMode::Light, in, out, 100.0f, 0.02f, 0.0f, 0.9f);
        EXPECT_EQ(r.vad, want_vad);
        EXPECT_EQ(r.shield_gain, 1.0f);
        for (std::size_t i = 0; i < kNsBlock; ++i) ASSERT_EQ(out[i], rout[i] / 32768.0f);
    }
}

TEST(NsProcess, ModelVoiceEstimateComesFromTheLocalSnr) {
    struct Case {
        float snr, want;
    };
    // The cases fit (snr + 8) / 16 held to 0..1: 4 gives 12 / 16 = 0.75, while -20 ends at 0 and
    // 30 at 1.
    const Case cases[] = {{-20.0f, 0.0f}, {-8.0f, 0.0f}, {0.0f, 0.5f}, {4.0f, 0.75f}, {8.0f, 1.0f}, {30.0f, 1.0f}};
    for (const auto& c : cases) {
        NsState s = ns_state_new(true, NsMode::Fast, 100.0f, 0.02f, 0.9f, fake_backend());
        fake_dfn().snr = c.snr;
        Block in = tone(0.3f), out{};
        // A guard of exactly 0.01 leaves the shield off, so RNNoise never runs.
        NsResult r = ns_process(s, NsMode::Fast, in, out, 100.0f, 0.02f, 0.01f, 0.9f);
        EXPECT_FLOAT_EQ(r.vad, c.want) << c.snr;
        EXPECT_EQ(r.shield_gain, 1.0f);
        EXPECT_FALSE(s.rnnoise);
        EXPECT_FLOAT_EQ(out[100], 0.5f * in[100]);
    }
}

TEST(NsProcess, FailedHopsAndMissingModelsPassTheBlockThrough) {
    for (bool loaded : {true, false}) {
        auto backend = fake_backend();
        fake_dfn().fail_load_fast = !loaded;
        NsState s = ns_state_new(true, NsMode::Fast, 100.0f, 0.02f, 0.9f, std::move(backend));
        // With the model loaded, the hop fills its output with 99 and fails, so an equal block
        // proves that the input replaced the garbage. Without a model no hop runs and this flag
        // has no effect.
        fake_dfn().fail_hop = true;
        Block in = tone(0.3f), out{};
        NsResult r = ns_process(s, NsMode::Fast, in, out, 100.0f, 0.02f, 0.0f, 0.9f);
        EXPECT_EQ(out, in) << loaded;
        EXPECT_EQ(r.vad, 0.0f);  // h, and RNNoise did not run
    }
}

TEST(NsProcess, StrengthAndPostFilterReachTheModelWhenTheyChange) {
    NsState s = ns_state_new(true, NsMode::Fast, 100.0f, 0.02f, 0.9f, fake_backend());
    EXPECT_EQ(fake_dfn().last_params.atten_lim_db, 100.0f);
    EXPECT_EQ(fake_dfn().last_params.post_filter_beta, 0.02f);
    EXPECT_EQ(fake_dfn().last_params.min_db_thresh, -15.0f);
    EXPECT_EQ(fake_dfn().last_params.max_db_erb_thresh, 35.0f);
    EXPECT_EQ(fake_dfn().last_params.max_db_df_thresh, 35.0f);
    Block in = tone(0.1f), out{};
    // Same values as at the start, so no event. The next two calls change one setting each and
    // send that one alone; the fourth repeats the third and sends nothing.
    ns_process(s, NsMode::Fast, in, out, 100.0f, 0.02f, 0.0f, 0.9f);
    ns_process(s, NsMode::Fast, in, out, 20.0f, 0.02f, 0.0f, 0.9f);
    ns_process(s, NsMode::Fast, in, out, 20.0f, 0.0f, 0.0f, 0.9f);
    ns_process(s, NsMode::Fast, in, out, 20.0f, 0.0f, 0.0f, 0.9f);
    // NaN compares unequal even to itself, so it looks changed on each block and is sent twice.
    ns_process(s, NsMode::Fast, in, out, std::nanf(""), 0.0f, 0.0f, 0.9f);
    ns_process(s, NsMode::Fast, in, out, std::nanf(""), 0.0f, 0.0f, 0.9f);
    EXPECT_EQ(fake_dfn().events, (Events{"load F", "atten 20", "beta 0", "atten nan", "atten nan"}));
}

TEST(NsProcess, RtxEffectRunsWithItsIntensity) {
    NvFolder nv;
    NsState s = ns_state_new(true, NsMode::Rtx, 100.0f, 0.02f, 0.5f, fake_backend(nv.folders()));
    ASSERT_EQ(ns_engine_kind(s), NsEngineKind::NvDenoiser);
    Block in = tone(0.4f), out{};
    // 0.50005 differs from the starting 0.5 by too little to be sent on: the output is still half
    // the input.
    NsResult r = ns_process(s, NsMode::Rtx, in, out, 100.0f, 0.02f, 0.0f, 0.50005f);
    EXPECT_EQ(r.vad, 1.0f);  // a working effect without the shield reads as voice
    EXPECT_FLOAT_EQ(out[50], 0.5f * in[50]);
    // Above 1 the intensity is held to 1, so the block comes out unchanged instead of 1.4 times as
    // loud.
    r = ns_process(s, NsMode::Rtx, in, out, 100.0f, 0.02f, 0.0f, 1.4f);
    EXPECT_FLOAT_EQ(out[50], in[50]);
    nv.lib.reset(0, 0, 0, 4);  // the next run fails
    // A failed run gives back the input and a voice value of 0, unlike the 1 of a working effect.
    r = ns_process(s, NsMode::Rtx, in, out, 100.0f, 0.02f, 0.0f, 1.0f);
    EXPECT_EQ(out, in);
    EXPECT_EQ(r.vad, 0.0f);
}

TEST(NsDelay, FromTheLoadedModelElseTheTable) {
    EXPECT_EQ(ns_table_delay(NsMode::Off), 0u);
    EXPECT_EQ(ns_table_delay(NsMode::Light), 480u);
    EXPECT_EQ(ns_table_delay(NsMode::Fast), 480u);
    EXPECT_EQ(ns_table_delay(NsMode::Best), 1440u);
    for (NsMode m : {NsMode::Rtx, NsMode::RtxEcho, NsMode::DeEcho}) EXPECT_EQ(ns_table_delay(m), 480u);

    NsState s = ns_state_new(true, NsMode::Fast, 100.0f, 0.02f, 0.9f, fake_backend());
    fake_dfn().delay = 1440;  // today's FAST archive holds the look-ahead network
    // The table says 480 for both Fast and Rtx, so 1440 shows that the delay comes from the
    // running model.
    EXPECT_EQ(ns_delay_for_mode(s, NsMode::Fast), 1440u);
    EXPECT_EQ(ns_delay_for_mode(s, NsMode::Rtx), 1440u);  // running on its fall-back
    EXPECT_EQ(ns_delay_for_mode(s, NsMode::Best), 1440u);  // not loaded: the table
    EXPECT_EQ(ns_delay_for_mode(s, NsMode::Light), 480u);
    fake_dfn().delay = 480;
    EXPECT_EQ(ns_delay_for_mode(s, NsMode::Fast), 480u);
    // With models off nothing is loaded, so even the selected mode takes its delay from the table.
    NsState none = ns_state_new(false, NsMode::Best, 100.0f, 0.02f, 0.9f, fake_backend());
    EXPECT_EQ(ns_delay_for_mode(none, NsMode::Best), 1440u);
}

// The shield, driven with chosen voice probabilities.
struct ShieldCase {
    const char* what;
    float g, h, m;
    bool clicky_block;
    // Both counters are planted before the call and compared after it. The hold counts blocks, and
    // 18 is a fresh one.
    std::uint32_t run_before, hold_before;
    std::uint32_t want_run, want_hold;
};

// In both pairs u is 0.82 * t. A block is voice when h and m both reach t, or when a run is under
// way (2 and 4 here) and m reaches u; voice lengthens the run and sets the hold to 18. Otherwise m
// reaching u lengthens the run and leaves the hold alone. Below u the run drops to 0 and the hold
// loses 1, stopping at 0: "nothing" goes from 3 and 5 to 0 and 4. A spiky block is no voice unless
// h reaches 0.72 or a run is under way.
TEST(NsShield, VoiceDecisions) {
    // Guard 0.6: t = 0.318, u = 0.26076. Guard 1: t = 0.45, u = 0.369.
    const ShieldCase cases[] = {
        {"voice", 0.6f, 0.32f, 0.32f, false, 0, 0, 1, 18},
        {"h below t", 0.6f, 0.31f, 0.5f, false, 0, 5, 1, 5},  // near-voice: m >= u
        {"m below t", 0.6f, 0.5f, 0.30f, false, 0, 5, 1, 5},
        {"nothing", 0.6f, 0.2f, 0.25f, false, 3, 5, 0, 4},
        {"run keeps voice above u", 0.6f, 0.0f, 0.27f, false, 2, 3, 3, 18},
        {"run ends below u", 0.6f, 0.5f, 0.25f, false, 2, 3, 0, 2},
        {"click is no voice", 0.6f, 0.6f, 0.6f, true, 0, 5, 0, 4},
        {"a click with voice-like h is voice", 0.6f, 0.75f, 0.75f, true, 0, 0, 1, 18},
        {"a click with h just under 0.72", 0.6f, 0.71f, 0.71f, true, 0, 0, 0, 0},
        {"a click inside a voice run", 0.6f, 0.1f, 0.3f, true, 4, 6, 5, 18},
        {"guard 1 voice", 1.0f, 0.46f, 0.46f, false, 0, 0, 1, 18},
        {"guard 1 below t", 1.0f, 0.44f, 0.44f, false, 0, 0, 1, 0},
        {"guard 1 below u", 1.0f, 0.36f, 0.36f, false, 0, 1, 0, 0},
        {"saturated run", 0.6f, 0.5f, 0.5f, false, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 18},
    };
    for (const auto& c : cases) {
        NsState s;
        // The saturated case starts at the largest count, where adding 1 would wrap to 0 and end
        // the run, so it must stay put.
        s.voice_run = c.run_before;
        s.shield_hold = c.hold_before;
        Block y = c.clicky_block ? Block{} : tone(0.1f);
        // Crest is the peak over the RMS: one spike among 480 samples gives the square root of 480
        // whatever its height, while the tone stays near 1.41.
        if (c.clicky_block) y[10] = 0.9f;  // one spike: crest ≈ 21.9
        float peak = 0, energy = 0;
        for (float v : y) {
            peak = std::max(peak, std::fabs(v));
            energy += v * v;
        }
        ns_shield(s, c.g, c.h, c.m, peak, energy, y);
        EXPECT_EQ(s.voice_run, c.want_run) << c.what;
        EXPECT_EQ(s.shield_hold, c.want_hold) << c.what;
    }
}

TEST(NsShield, TargetsAndClickBlending) {
    struct Case {
        const char* what;
        float g, h;
        bool spike;
        std::uint32_t hold_before;
        float want_target;
        bool want_blend;
    };
    // -21.6 dB as a gain, about 0.083. The guard 1 value below is -36 dB, and 0.6 * -36 = -21.6,
    // so the closed level sinks in step with the guard.
    const float r06 = std::pow(10.0f, -1.08f);
    const Case cases[] = {
        {"closed", 0.6f, 0.0f, false, 0, r06, false},
        {"closed at guard 1", 1.0f, 0.0f, false, 0, 0.0158489f, false},
        {"held open", 0.6f, 0.0f, false, 5, 1.0f, false},
        {"click in speech", 0.6f, 0.1f, true, 5, 0.35f, true},
        {"click in speech, guard 1", 1.0f, 0.1f, true, 5, 0.35f, true},
        {"guard 0.59 never blends", 0.59f, 0.1f, true, 5, 1.0f, false},
        {"h of 0.35 is no click", 0.6f, 0.35f, true, 5, 1.0f, false},
        {"silence is no click", 0.6f, 0.0f, false, 5, 1.0f, false},
    };
    for (const auto& c : cases) {
        NsState s;
        // A hold of 5 drops to 4 in this call and so still keeps the shield open, giving a target
        // of 1; a click during that time lowers it to 0.35.
        s.shield_hold = c.hold_before;
        for (std::size_t i = 0; i < kNsBlock; ++i) s.rnn_out[i] = 3276.8f;  // RNNoise's block: 0.1
        Block y{};
        if (c.spike) y[7] = 0.8f;
        float peak = c.spike ? 0.8f : 0.0f, energy = c.spike ? 0.64f : 0.0f;
        s.shield_level = c.want_target;  // no glide, so y shows the blend alone
        auto step = ns_shield(s, c.g, c.h, 0.0f, peak, energy, y);
        EXPECT_NEAR(step.target, c.want_target, 1e-6f) << c.what;
        EXPECT_EQ(step.blended, c.want_blend) << c.what;
        // y[0] starts silent and RNNoise's sample is 0.1, so an even blend gives 0.05, and the
        // gain of 0.35 brings that to 0.0175. Unblended it stays 0.
        const float y0 = c.want_blend ? 0.05f * c.want_target : 0.0f;
        EXPECT_NEAR(y[0], y0, 1e-6f) << c.what;
    }
}

TEST(NsShield, VoiceHoldsTheShieldOpenFor18Blocks) {
    NsState s;
    Block y = tone(0.1f);
    float peak = 0.1f, energy = 0;
    for (float v : y) energy += v * v;
    auto step = ns_shield(s, 0.6f, 0.9f, 0.9f, peak, energy, y);  // voice
    EXPECT_EQ(step.target, 1.0f);
    std::vector<float> targets;
    // The voice block set the hold to 18. Passes 0 to 7 and 9 to 17 take 17 off it and the
    // near-voice pass 8 takes nothing, so 1 is left and the shield is still open; pass 18 brings
    // it to 0.
    for (int i = 0; i < 19; ++i) {
        Block b = tone(0.1f);
        // a near-voice block in the middle neither renews nor shortens the hold
        const bool near = i == 8;
        // Clears any run, so each block is judged by its own probabilities.
        s.voice_run = 0;
        targets.push_back(ns_shield(s, 0.6f, near ? 0.2f : 0.0f, near ? 0.3f : 0.0f, peak, energy, b).target);
    }
    // 17 non-voice blocks and the near-voice one stay open; the 18th non-voice block closes.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(targets[i], 1.0f) << "block " << i + 1 << " after the voice";
    EXPECT_LT(targets[18], 0.1f);
}

TEST(NsShield, GlidesWithEightAndSixtyFiveMillisecondConstants) {
    // Each coefficient is e^(-1/(T*48000)).
    for (auto [c, ms] : {std::pair{0.9973992, 8.0}, std::pair{0.99967957, 65.0}})
        EXPECT_NEAR(-1.0 / (std::log(c) * 48000.0) * 1000.0, ms, 0.05);

    NsState s;  // level 1, hold 0: glides down towards r
    Block y;
    // With y all ones, each output sample is the gain itself. Peak 1 and energy 480 give a crest
    // of 1, so the block is no click.
    y.fill(1.0f);
    const float r = std::pow(10.0f, -1.08f);
    auto step = ns_shield(s, 0.6f, 0.0f, 0.0f, 1.0f, 480.0f, y);
    // The decay over one block is about 0.857, so the level lands near 0.083 + 0.917 * 0.857 =
    // 0.869.
    const double down = std::pow(0.99967957, 480);
    EXPECT_NEAR(step.level, r + (1.0 - r) * down, 1e-4);
    // The gain steps before it is applied: the first sample is already one step below 1, and the
    // last equals the level returned.
    EXPECT_NEAR(y[0], 0.99967957 + (1 - 0.99967957) * r, 1e-6);
    EXPECT_NEAR(y[479], step.level, 1e-7);

    const float from = s.shield_level;
    // Refilled because the shield scales y in place. Opening uses the faster constant: 1 - 0.131 *
    // 0.287 is about 0.96 after one block.
    y.fill(1.0f);
    step = ns_shield(s, 0.6f, 0.9f, 0.9f, 1.0f, 480.0f, y);  // voice: up towards 1
    EXPECT_NEAR(step.level, 1.0 - (1.0 - from) * std::pow(0.9973992, 480), 1e-4);
}

TEST(NsShield, StartsClosingAndResetsWhenSwitchedOff) {
    NsState s = ns_state_new(false, NsMode::Light, 100.0f, 0.02f, 0.9f, fake_backend());
    Block quiet{};
    NsResult r = run(s, NsMode::Light, 0.6f, quiet);  // silence: no voice, not a click
    EXPECT_LT(r.shield_gain, 1.0f);
    EXPECT_GT(r.shield_gain, 0.8f);  // 65 ms towards -21.6 dB, 10 ms in
    EXPECT_EQ(s.shield_hold, 0u);
    // Planted values: switching the guard off puts the level back to 1 at once but must leave the
    // hold and the run as they were.
    s.shield_hold = 7;
    s.voice_run = 3;
    r = run(s, NsMode::Light, 0.0f, quiet);
    EXPECT_EQ(r.shield_gain, 1.0f);
    EXPECT_EQ(s.shield_level, 1.0f);
    EXPECT_EQ(s.shield_hold, 7u);
    EXPECT_EQ(s.voice_run, 3u);
}

TEST(NsProcess, NothingAllocatedPerBlock) {
    NvFolder nv;
    struct Case {
        NsMode mode;
        float guard;
    };
    for (Case c : {Case{NsMode::Light, 0.6f}, Case{NsMode::Fast, 0.6f}, Case{NsMode::Best, 0.0f},
                   Case{NsMode::Rtx, 0.6f}, Case{NsMode::Rtx, 0.0f}}) {
        NsState s = ns_state_new(true, c.mode, 100.0f, 0.02f, 0.9f, fake_backend(nv.folders()));
        Block out{};
        Block in = tone(0.2f);
        ns_process(s, c.mode, in, out, 100.0f, 0.02f, c.guard, 0.9f);  // makes the RNNoise state
        // Counting starts after loading and the first block. The settings stay constant, since a
        // change would make the fake runtime append to its event log. Neither fake logs a
        // processed block, so a count above 0 points to the processing itself.
        alloc_counter::Scope scope;
        for (int b = 0; b < 50; ++b) {
            in = tone(0.2f, 200.0f, b * kNsBlock);
            ns_process(s, c.mode, in, out, 100.0f, 0.02f, c.guard, 0.9f);
        }
        EXPECT_EQ(scope.allocations(), 0u) << int(c.mode);
    }
}

}  // namespace
}  // namespace ombrix
