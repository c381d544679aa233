/*
 * Checks the processing pass by running it by hand on the test's own thread: set the params, call
 * processing_start, feed samples, call processing_pass, then drain the rings and compare. Because
 * nothing else runs, the number of samples that come out after each pass is exact, and the tests
 * lean on that. One test spawns the real thread and works through the waker and stop flag instead.
 * Others call the speech feed and the AI voice mixing directly. The last one runs a writer thread
 * against the passes to show that each works from a consistent order and band list.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/processing/processing.hpp"
#include "tests/engine/processing/fixture.hpp"

namespace ombrix {
namespace {

using test::ProcessingRig;

// Fills the leading cells and then the length; cells past the length keep their old kinds. The
// stores are separate, so this is for use before passes run. A change made alongside running
// passes goes through write_order, as in write_generation below.
void set_order(EngineParams& p, std::initializer_list<BlueprintKind> kinds) {
    std::uint32_t i = 0;
    for (auto k : kinds) p.chain_order[i++].store(static_cast<std::uint32_t>(k));
    p.chain_len.store(i);
}

// A pass with noise suppression on leaves 479 samples waiting, while one with it off sends them
// straight on. The cable is not drained in between, so both cases end at 480: one whole block, or
// 479 + 1.
TEST(ProcessingPass, WholeBlocksOnlyWhileNoiseSuppressionRuns) {
    for (bool ns_on : {true, false}) {
        ProcessingRig rig;
        ProcessingRig::plain(*rig.params);
        rig.params->ns_mode.store(ns_on ? 1u : 0u);  // LIGHT
        auto st = processing_start(rig.inputs());
        rig.feed(479, 0.1f);
        processing_pass(*st);
        EXPECT_EQ(rig.cable.available(), ns_on ? 0u : 479u) << ns_on;
        rig.feed(1, 0.1f);
        processing_pass(*st);
        EXPECT_EQ(rig.cable.available(), ns_on ? 480u : 480u) << ns_on;
        EXPECT_EQ(rig.recorder.available(), 480u);
    }
}

// try_recv does not wait, so this also requires the reply to be queued by the time
// processing_start returns.
TEST(ProcessingPass, LoadReplyReportsTheFlags) {
    ProcessingRig rig;
    rig.params->ns_mode.store(0);
    auto st = processing_start(rig.inputs(true, false, false, false));
    auto r = rig.load_reply.try_recv();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->models_enabled);
    EXPECT_FALSE(r->nvafx_available);
}

// The gain falls exponentially with a time constant of 240 samples, which is 5 ms at 48 kHz. After
// 240 samples it is at exp(-1), about 0.37.
TEST(ProcessingPass, InvalidPathFadesToSilenceIn5ms) {
    ProcessingRig rig;
    ProcessingRig::plain(*rig.params);
    auto st = processing_start(rig.inputs());
    // One block at full level goes through and is drained first, so the fade starts from an open
    // path and out holds nothing but faded samples.
    rig.feed(480, 0.5f);
    processing_pass(*st);
    ProcessingRig::drain(rig.cable);
    rig.params->chain_valid.store(false);
    rig.params->ns_mode.store(1);  // would need whole blocks if it were not switched off
    rig.feed(479, 0.5f);
    processing_pass(*st);
    auto out = ProcessingRig::drain(rig.cable);
    ASSERT_EQ(out.size(), 479u) << "noise suppression is off while the path is broken";
    EXPECT_NEAR(out[239] / 0.5f, std::exp(-240.0f / 240.0f), 0.02f) << "5 ms time constant";
    // After 479 samples the gain is exp(-479/240), about 0.136, just inside the 0.15 limit. The
    // check after it wants the value still above zero, which tells a fade from a hard cut.
    EXPECT_LT(std::fabs(out.back()), 0.5f * 0.15f);
    EXPECT_GT(std::fabs(out.back()), 0.0f);
}

// The comparison is exact, not approximate: under bypass the samples must come through bit for
// bit, with neither the chain nor the output gain applied. 300 samples come out of one pass, so
// bypass does not wait for whole blocks either.
TEST(ProcessingPass, BypassAndMute) {
    ProcessingRig rig;
    rig.params->output_gain_db.store(-12.0f);  // would act if the chain ran
    auto st = processing_start(rig.inputs());
    rig.params->bypass.store(true);
    rig.feed_fn(300, [](std::size_t i) { return 0.9f * std::sin(0.1f * static_cast<float>(i)); });
    processing_pass(*st);
    auto out = ProcessingRig::drain(rig.cable);
    ASSERT_EQ(out.size(), 300u);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.9f * std::sin(0.1f * static_cast<float>(i)));
    // Bypass is still on here, so this shows that mute wins over it.
    rig.params->muted.store(true);
    rig.feed(100, 0.9f);
    processing_pass(*st);
    for (float v : ProcessingRig::drain(rig.cable)) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(rig.status->ns_vad.load(), 1.0f);
}

// 12 dB is a factor of about 3.98, so 0.5 becomes about 1.99 and has to be cut to exactly 1.0.
TEST(ProcessingPass, WithoutLimiterNodeTheOutputIsClipped) {
    ProcessingRig rig;
    ProcessingRig::plain(*rig.params);
    set_order(*rig.params, {BlueprintKind::Eq});
    rig.params->output_gain_db.store(12.0f);
    auto st = processing_start(rig.inputs());
    // A leftover reading from a limiter that is no longer in the chain. The pass has to reset it
    // to 0, or the meter would keep showing 3 dB of reduction.
    rig.status->limiter_gr_db.store(-3.0f);
    rig.feed(480, 0.5f);
    processing_pass(*st);
    auto out = ProcessingRig::drain(rig.cable);
    EXPECT_EQ(out.back(), 1.0f);
    EXPECT_EQ(rig.status->limiter_gr_db.load(), 0.0f);
}

// Counts the attempts and fails each of them, so a test can see that a model was asked for without
// having one. The counter is atomic because the loader may call this from another thread.
std::atomic<int> g_model_loads{0};
Result<std::shared_ptr<const dfn3::Model>> refusing_loader(std::span<const std::uint8_t>) {
    ++g_model_loads;
    return fail("no model here");
}

TEST(ProcessingPass, ModeFallbacks) {
    // RTX without the NVIDIA library runs as FAST when models are enabled...
    {
        // The counter is global, so it starts again from zero for this test.
        g_model_loads = 0;
        ProcessingRig rig;
        ProcessingRig::plain(*rig.params);
        auto in = rig.inputs(true, false, false, true);
        in.ns_backend.load_model = &refusing_loader;
        auto st = processing_start(std::move(in));
        rig.params->ns_mode.store(4);
        // Read after processing_start, so that only a load caused by the mode change counts.
        const int before = g_model_loads;
        rig.feed(480, 0.1f);
        processing_pass(*st);
        // The model loader asks for it off the processing thread.
        for (int i = 0; i < 400 && g_model_loads == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(g_model_loads, before) << "a FAST model was asked for";
        // The block still comes out in full although the model could not be loaded.
        EXPECT_EQ(rig.cable.available(), 480u);
    }
    // ...and as LIGHT without them; FAST and BEST without models run as LIGHT.
    for (std::uint32_t mode : {4u, 2u, 3u}) {
        // plain() leaves the mode at 0 for the start; the mode is changed only afterwards, so it
        // is the pass that has to pick the fallback.
        ProcessingRig rig;
        ProcessingRig::plain(*rig.params);
        auto st = processing_start(rig.inputs());
        rig.params->ns_mode.store(mode);
        rig.feed(480, 0.1f);
        processing_pass(*st);
        EXPECT_NE(st->ns.rnnoise, nullptr) << "mode " << mode << " ran RNNoise";
        EXPECT_EQ(rig.cable.available(), 480u);
    }
}

// AiVoice is listed first, yet the block it hands over already carries the gain: 0.4 × 0.5 = 0.2.
// The pass runs it after the per-sample nodes whatever its place in the order.
TEST(ProcessingPass, AiVoiceRunsOnWholeBlocksAfterTheSampleNodes) {
    ProcessingRig rig;
    EngineParams& p = *rig.params;
    ProcessingRig::plain(p);
    set_order(p, {BlueprintKind::AiVoice, BlueprintKind::Eq});
    p.ai_on.store(true);
    p.ai_pitch_st.store(3.0f);
    p.output_gain_db.store(-6.0206f);  // halves, in the no-limiter stage
    auto st = processing_start(rig.inputs(true, false, true));
    rig.ai->loaded.store(true);
    RvcBlock converted;
    converted.fill(0.125f);
    // Queued before any input, so the first whole block finds a converted one waiting and is
    // replaced by it: all 480 samples come out as 0.125.
    rig.ai->audio_out.try_push(converted);

    rig.feed(479, 0.4f);
    processing_pass(*st);
    EXPECT_EQ(rig.cable.available(), 0u) << "AI voice waits for a whole block";
    EXPECT_EQ(rig.ai->pitch_st.load(), 3.0f) << "cells are copied every pass";
    rig.feed(1, 0.4f);
    processing_pass(*st);
    auto out = ProcessingRig::drain(rig.cable);
    ASSERT_EQ(out.size(), 480u);
    for (float v : out) ASSERT_EQ(v, 0.125f);
    RvcBlock sent;
    ASSERT_TRUE(rig.ai->audio_in.try_pop(sent));
    EXPECT_NEAR(sent[479], 0.2f, 1e-4f) << "the block handed over had passed every per-sample node";

    // No converted block waiting: the block passes dry.
    rig.feed(480, 0.4f);
    processing_pass(*st);
    out = ProcessingRig::drain(rig.cable);
    EXPECT_NEAR(out[479], 0.2f, 1e-4f);
}

// -6.0206 dB is a factor of 0.5, so the monitor settles at 0.4 × 0.5 = 0.2. The cable and the
// recorder get their 480 samples whichever source the monitor uses.
TEST(ProcessingPass, OutputRingsAndMonitorGain) {
    for (bool processed : {true, false}) {
        ProcessingRig rig;
        EngineParams& p = *rig.params;
        ProcessingRig::plain(p);
        p.monitor_on.store(true);
        p.monitor_processed.store(processed);
        p.monitor_gain_db.store(-6.0206f);
        auto st = processing_start(rig.inputs());
        rig.feed(480, 0.4f);
        processing_pass(*st);
        EXPECT_EQ(rig.cable.available(), 480u);
        EXPECT_EQ(rig.recorder.available(), 480u);
        auto mon = ProcessingRig::drain(rig.monitor);
        if (processed) {
            ASSERT_EQ(mon.size(), 480u);
            EXPECT_NEAR(mon.back(), 0.2f, 1e-4f);
        } else {
            EXPECT_TRUE(mon.empty()) << "the direct monitor is the capture side's";
        }
    }
}

// NaN stays NaN through further arithmetic, so a smoothed gain that once took it in would never
// recover. Each bad value is therefore followed by a good one, and the monitor has to settle at
// the right level again.
TEST(ProcessingPass, NonFiniteMonitorGainNeverSticks) {
    ProcessingRig rig;
    EngineParams& p = *rig.params;
    ProcessingRig::plain(p);
    p.monitor_on.store(true);
    p.monitor_processed.store(true);
    auto st = processing_start(rig.inputs());
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        p.monitor_gain_db.store(bad);
        rig.feed(480, 0.4f);
        processing_pass(*st);
        for (float v : ProcessingRig::drain(rig.monitor)) ASSERT_TRUE(std::isfinite(v)) << bad;
        p.monitor_gain_db.store(-6.0206f);
        // 4800 samples are 100 ms, time for the gain to settle before the last sample is compared
        // with 0.4 × 0.5 = 0.2.
        rig.feed(4800, 0.4f);
        processing_pass(*st);
        auto mon = ProcessingRig::drain(rig.monitor);
        ASSERT_EQ(mon.size(), 4800u);
        EXPECT_NEAR(mon.back(), 0.2f, 1e-4f) << bad;
        ProcessingRig::drain(rig.cable);
    }
}

// Only the cable is drained, so the recorder ring fills up. Of the 201 × 480 = 96480 samples, what
// does not fit must show up in the counter, one count per sample and not per block.
TEST(ProcessingPass, RecorderOverflowIsCounted) {
    ProcessingRig rig;
    ProcessingRig::plain(*rig.params);
    auto st = processing_start(rig.inputs());
    for (int k = 0; k < 201; ++k) {
        rig.feed(480, 0.1f);
        processing_pass(*st);
        ProcessingRig::drain(rig.cable);
    }
    EXPECT_EQ(rig.recorder.available(), kRecorderRingCapacity);
    EXPECT_EQ(rig.dropped->load(), 201u * 480u - kRecorderRingCapacity);
}

// The 1000 samples from before the pause and the 440 after it make exactly 1440, so one block
// comes out. The 4000 fed during the pause must not count towards it, nor may the pause discard
// the first 1000.
TEST(ProcessingPass, SpeechFeedEvery1440SamplesAndResumesAfterAPause) {
    ProcessingRig rig;
    EngineParams& p = *rig.params;
    ProcessingRig::plain(p);
    p.speech_feed_on.store(true);
    auto st = processing_start(rig.inputs(true, true));
    rig.feed(1000, 0.5f);
    processing_pass(*st);
    SpeechBlock b;
    EXPECT_FALSE(rig.speech.try_recv(b));
    p.speech_feed_on.store(false);
    rig.feed(4000, 0.5f);
    // One pass already uses up the input; the others run on an empty ring and must not send
    // anything either.
    for (int k = 0; k < 10; ++k) processing_pass(*st);
    EXPECT_FALSE(rig.speech.try_recv(b)) << "nothing while the Studio view is not shown";
    p.speech_feed_on.store(true);
    rig.feed(440, 0.5f);
    processing_pass(*st);
    ASSERT_TRUE(rig.speech.try_recv(b)) << "the partly filled block continues";
    EXPECT_FALSE(rig.speech.try_recv(b));
    // 0.5 → 16384 = 0x4000, little-endian, as every 16-bit output converts.
    EXPECT_EQ(b[0], 0x00);
    // Bytes 958 and 959 are the 480th 16-bit value, so the first and the last of those samples are
    // both checked.
    EXPECT_EQ(b[1], 0x40);
    EXPECT_EQ(b[958], 0x00);
    EXPECT_EQ(b[959], 0x40);
}

// One NaN sample could stay in the state of a recursive filter or an envelope for good. The block
// holding it is thrown away unchecked; the 4800 clean samples after it have to come out finite and
// audible.
TEST(ProcessingPass, NanFromTheDeviceNeverSticksOrSetsTheErrorText) {
    ProcessingRig rig;
    EngineParams& p = *rig.params;
    p.ns_mode.store(0);  // the default chain: gate, EQ, de-esser, compressor, limiter
    p.speech_feed_on.store(true);
    auto st = processing_start(rig.inputs(true, true));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    rig.feed_fn(480, [&](std::size_t i) { return i == 100 ? nan : 0.3f * std::sin(0.05f * static_cast<float>(i)); });
    processing_pass(*st);
    ProcessingRig::drain(rig.cable);
    rig.feed_fn(4800, [](std::size_t i) { return 0.3f * std::sin(0.05f * static_cast<float>(i)); });
    processing_pass(*st);
    auto out = ProcessingRig::drain(rig.cable);
    ASSERT_EQ(out.size(), 4800u);
    float energy = 0;
    for (float v : out) {
        ASSERT_TRUE(std::isfinite(v));
        energy += v * v;
    }
    // The input's own energy is about 4800 × 0.3² / 2 = 216, so this low limit rejects a chain
    // that has gone silent without depending on its exact gain.
    EXPECT_GT(energy, 1.0f) << "the chain recovered";
    EXPECT_FALSE(rig.status->has_error());
    // Under bypass a NaN reaches the rings as it is; the speech feed still gets a number.
    p.bypass.store(true);
    // 1440 samples are one full speech block, so the conversion to 16 bits has to deal with
    // nothing but NaN.
    rig.feed(1440, nan);
    processing_pass(*st);
    SpeechBlock b;
    while (rig.speech.try_recv(b)) {
    }
    EXPECT_FALSE(rig.status->has_error());
}

// The hidden half comes first because the bins start at zero: as long as the sum stays at 0, no
// pass has written a spectrum. The same signal then has to fill both the input and the output
// bins.
TEST(ProcessingPass, SpectraWhileVisible) {
    ProcessingRig rig;
    ProcessingRig::plain(*rig.params);
    auto st = processing_start(rig.inputs());
    rig.params->ui_visible.store(false);
    rig.feed_fn(2000, [](std::size_t i) { return 0.5f * std::sin(0.2f * static_cast<float>(i)); });
    for (int k = 0; k < 5; ++k) processing_pass(*st);
    float sum = 0;
    for (auto& b : rig.status->in_spectrum) sum += b.load();
    EXPECT_EQ(sum, 0.0f);
    rig.params->ui_visible.store(true);
    rig.feed_fn(2000, [](std::size_t i) { return 0.5f * std::sin(0.2f * static_cast<float>(i)); });
    for (int k = 0; k < 5; ++k) processing_pass(*st);
    float in_sum = 0, out_sum = 0;
    for (auto& b : rig.status->in_spectrum) in_sum += b.load();
    for (auto& b : rig.status->out_spectrum) out_sum += b.load();
    EXPECT_GT(in_sum, 0.0f);
    EXPECT_GT(out_sum, 0.0f);
}

TEST(ProcessingThread, WakesOnCaptureAndStops) {
    ProcessingRig rig;
    ProcessingRig::plain(*rig.params);
    auto thread = spawn_processing_thread(rig.inputs());
    ASSERT_TRUE(thread) << thread.error().describe();
    // Waits for the load reply before feeding, so the time a slow start takes does not count
    // against the deadline below.
    auto reply = rig.load_reply.recv_timeout(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    rig.feed(480, 0.25f);
    // The samples are pushed before the wake-up, so the thread finds them when it looks.
    rig.waker->unpark();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rig.cable.available() < 480 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rig.cable.available(), 480u);
    // The flag is set before the wake-up. The other way round, the thread could wake, see no stop
    // request and go back to sleep.
    rig.stop->store(true);
    rig.waker->unpark();
    const auto t0 = std::chrono::steady_clock::now();
    thread->join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(SpeechFeed, DropsWhenFullOrClosed) {
    auto [tx, rx] = speech_feed_new();
    SpeechBlock b{};
    for (std::size_t i = 0; i < kSpeechFeedCapacity; ++i) ASSERT_TRUE(tx.try_send(b));
    EXPECT_FALSE(tx.try_send(b)) << "the 65th block is dropped";
    SpeechBlock got;
    // Taking one block out frees a slot. The refusal further down can then only come from the
    // receiver being gone, not from a full queue.
    EXPECT_EQ(rx.recv_timeout(got, std::chrono::milliseconds(10)), SpeechRecv::Block);
    {
        // Moving the receiver into this scope destroys it at the closing brace; the moved-from rx
        // must not keep the feed open.
        SpeechReceiver gone = std::move(rx);
    }
    EXPECT_FALSE(tx.try_send(b)) << "nobody listens any more";
    auto [tx2, rx2] = speech_feed_new();
    { SpeechSender drop = std::move(tx2); }
    // The long timeout is not meant to run out: with the sender gone the call has to report the
    // disconnect, not a timeout.
    EXPECT_EQ(rx2.recv_timeout(got, std::chrono::seconds(5)), SpeechRecv::Disconnected);
}

// The dry block is all 0 and the converted one all 1, so the output equals the mix that was really
// applied.
TEST(RvcStandIn, MixAndStaleBlocks) {
    RvcClient c;
    RvcBlock wet;
    wet.fill(1.0f);
    std::array<float, 480> block;
    struct Case {
        float mix;
        float want;
    };
    // Values within about a thousandth of either end snap to it, so 0.9995 gives exactly 1 and
    // 0.0005 exactly 0. Values outside 0..1 are clamped, and NaN counts as fully dry.
    const Case cases[] = {{1.0f, 1.0f}, {0.9995f, 1.0f}, {0.5f, 0.5f}, {0.0005f, 0.0f}, {0.0f, 0.0f}, {-1.0f, 0.0f},
                          {2.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    c.loaded.store(true);
    for (const Case& k : cases) {
        block.fill(0.0f);
        c.audio_out.try_push(wet);
        rvc_process_block(c, block, true, k.mix);
        EXPECT_EQ(block[0], k.want) << k.mix;
        RvcBlock sent;
        // The input block goes to the worker even when the mix is 0. Popping it also leaves the
        // queue empty for the next case.
        EXPECT_TRUE(c.audio_in.try_pop(sent));
    }
    // With no voice loaded, a converted block still in the queue has to be discarded, or it would
    // play once a voice is loaded again.
    c.audio_out.try_push(wet);
    c.loaded.store(false);
    block.fill(0.0f);
    rvc_process_block(c, block, true, 1.0f);
    EXPECT_EQ(c.audio_out.size(), 0u) << "stale converted blocks are thrown away";
    EXPECT_EQ(block[0], 0.0f);
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

// A build without the model data: BEST passes the audio through, and the click shield, which
// keys on RNNoise's voice probability (0 without its weights), must not hold it 21.6 dB down.
TEST(ProcessingPass, ClickShieldStaysOffWithoutAVoiceEstimate) {
    for (bool usable : {true, false}) {
        SCOPED_TRACE(usable ? "with RNNoise's weights" : "without them");
        ProcessingRig rig;
        ProcessingRig::plain(*rig.params);
        rig.params->ns_mode.store(3);  // BEST
        rig.params->ns_keyboard_guard.store(0.6f);
        ProcessingInputs in = rig.inputs(false, false, false, true);
        in.ns_backend.best_archive = in.ns_backend.fast_archive = [] { return std::span<const std::uint8_t>(); };
        auto st = processing_start(std::move(in));
        // Set by hand after the start, so the two runs differ in this flag alone.
        st->shield_usable = usable;
        double in_e = 0, out_e = 0;
        std::uint32_t seed = 1;
        // The first 100 blocks, one second, are left out so the shield's gain can settle; the
        // energy is taken over the last 50.
        for (int block = 0; block < 150; ++block) {
            rig.feed_fn(480, [&](std::size_t) {
                seed = seed * 1664525u + 1013904223u;  // steady noise, which RNNoise does not call voice
                // The top 24 bits give 0..16777215. Divided by 8388608 and less 1, that is -1 up
                // to just under 1, so the noise stays within ±0.05.
                return 0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
            });
            processing_pass(*st);
            for (float v : ProcessingRig::drain(rig.cable))
                if (block >= 100) out_e += double(v) * v;
        }
        // The same noise again for the input's energy.
        seed = 1;
        // feed_fn calls its function once per sample and in order, so restarting from the same
        // seed yields the same sequence. Index 100 × 480 is where block 100 began.
        for (int i = 0; i < 150 * 480; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float v = 0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
            if (i >= 100 * 480) in_e += double(v) * v;
        }
        const double db = 10.0 * std::log10(out_e / in_e);
        if (usable) EXPECT_LT(db, -3.0) << "the shield lowers what does not look like voice";
        else EXPECT_NEAR(db, 0.0, 0.5) << "the audio passes as it came";
    }
}

// Generation g of the writer below, as an order whose last kind is a checksum of the rest and
// a band list whose every cell derives from g.
std::uint32_t mix(std::uint32_t g, std::uint32_t i) {
    // Scatters the kinds so that neighbouring generations have little in common, which makes an
    // order pieced together from two of them likely to fail its checksum. Unsigned arithmetic
    // wraps, so the overflow is well defined.
    std::uint32_t h = g * 2654435761u + i * 40503u;
    return (h ^ (h >> 15)) * 2246822519u;
}
// Starts from the length, so a wrong length changes the result too, and yields 1..9, the same
// range as the other kinds. For {3, 5}: 2 × 31 + 3 = 65, 65 × 31 + 5 = 2020, 2020 >> 7 = 15, and 1
// + 15 % 9 = 7.
std::uint32_t order_checksum(const std::uint32_t* kinds, std::uint32_t n) {
    std::uint32_t sum = n;
    for (std::uint32_t i = 0; i < n; ++i) sum = sum * 31u + kinds[i];
    return 1u + (sum >> 7) % 9u;
}
// The reader knows only g % kBandCycle, and can work out the count from it only because the cycle
// divides evenly. For g = 10000 the remainder is 4, and both 10000 % 12 and 4 % 12 are 4, so both
// sides expect 5 bands.
constexpr std::uint32_t kBandCycle = 12 * 833;  // a multiple of the band count's cycle
void write_generation(EngineParams& p, std::uint32_t g) {
    std::array<std::uint32_t, kMaxChain> kinds{};
    // Gives 2..kMaxChain, so there is always at least one kind in front of the checksum.
    const std::uint32_t len = 2 + g % (kMaxChain - 1);
    for (std::uint32_t i = 0; i + 1 < len; ++i) kinds[i] = 1 + mix(g, i) % 9;
    kinds[len - 1] = order_checksum(kinds.data(), len - 1);
    // Every seventh generation is written as invalid, so the passes also meet switches between a
    // valid and a broken path.
    write_order(p, g % 7 != 0, std::span<const std::uint32_t>(kinds.data(), len));

    std::array<EqBandValues, kMaxEqBands> bands{};
    const std::uint32_t count = 1 + g % kMaxEqBands;
    for (std::uint32_t i = 0; i < count; ++i)
        bands[i] = EqBandValues{float(100 + g % kBandCycle + i), float(g % 25) - 12.0f, 0.5f + float(g % 8), g % 6, g % 2 == 0};
    write_eq_bands(p, std::span<const EqBandValues>(bands.data(), count));
}
// The generation an order comes from, or nothing when it mixes two.
bool order_is_whole(const OrderSnapshot& o) {
    // An invalid order has to arrive with no kinds at all; leftover ones would mean that the flag
    // and the list come from different writes.
    if (!o.valid) return o.len == 0;
    return o.len >= 2 && o.kinds[o.len - 1] == order_checksum(o.kinds.data(), o.len - 1);
}
bool bands_are_whole(const EqBandsSnapshot& b) {
    if (b.count == 0) return true;  // before the first write
    // The first band's frequency is 100 + g % kBandCycle, so it reveals which generation the other
    // cells must match. These are whole numbers far below 2^24, which a float holds exactly, so
    // the comparisons need no tolerance.
    const auto g_mod = std::uint32_t(b.bands[0].freq) - 100;  // g % kBandCycle
    if (b.count != 1 + g_mod % kMaxEqBands) return false;
    for (std::uint32_t i = 0; i < b.count; ++i) {
        const EqBandValues& v = b.bands[i];
        if (v.freq != float(100 + g_mod + i) || v.gain_db != b.bands[0].gain_db || v.q != b.bands[0].q ||
            v.shape != b.bands[0].shape || v.enabled != b.bands[0].enabled)
            return false;
        // The gains of the first five bands are kept a second time in legacy_gain_db, and both
        // copies have to come from the same write.
        if (i < 5 && b.legacy_gain_db[i] != v.gain_db) return false;
    }
    return true;
}

// A writer changes the order and the bands as fast as it can while passes run: each pass
// works from one whole order and one whole band list.
TEST(ProcessingPass, EveryPassSeesTheOrderAndTheBandsWhole) {
    ProcessingRig rig;
    ProcessingRig::plain(*rig.params);
    // Written before the start, so even the first pass finds a complete order and band list.
    write_generation(*rig.params, 1);
    auto st = processing_start(rig.inputs(false));
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> written{0};
    std::thread writer([&] {
        for (std::uint32_t g = 2; !done.load(std::memory_order_relaxed); ++g) {
            // After the start only this thread writes the order and the bands; the test thread
            // reads them through the pass's own snapshot.
            write_generation(*rig.params, g);
            written.store(g, std::memory_order_relaxed);
        }
    });
    int torn_orders = 0, torn_bands = 0, changes = 0;
    std::uint32_t last_len = 0;
    float last_freq = 0.0f;
    for (int pass = 0; pass < 20000; ++pass) {
        // Small blocks make for many passes, and so many chances to meet a write halfway. Both
        // rings are emptied each time, as 20000 × 48 = 960000 samples go through.
        rig.feed(48, 0.1f);
        processing_pass(*st);
        ProcessingRig::drain(rig.cable);
        ProcessingRig::drain(rig.recorder);
        if (!order_is_whole(st->chain.order)) ++torn_orders;
        if (!bands_are_whole(st->chain.bands)) ++torn_bands;
        // Counts a change when the order's length or the first frequency differs from the last
        // pass, which shows that the snapshots keep moving.
        if (st->chain.order.len != last_len || st->chain.bands.bands[0].freq != last_freq) ++changes;
        last_len = st->chain.order.len;
        last_freq = st->chain.bands.bands[0].freq;
    }
    done.store(true);
    // The writer uses rig and the counters by reference, so it has to end before they go out of
    // scope. No check in the loop above returns early, so the join is always reached.
    writer.join();
    EXPECT_EQ(torn_orders, 0);
    EXPECT_EQ(torn_bands, 0);
    // Without these two checks, zero torn reads would also be the result if the writer had hardly
    // run.
    EXPECT_GT(written.load(), 1000u) << "the writer ran alongside";
    EXPECT_GT(changes, 100) << "the passes saw the writes";
    std::printf("passes 20000, writes %u, changes seen %d\n", written.load(), changes);
}

}  // namespace
}  // namespace ombrix
