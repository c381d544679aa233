/*
 * Drives the capture block path directly, without a device: a test sets atomics in the shared
 * params, pushes a block of generated frames, then reads what came out through the ring consumers
 * and the shared status. The rig owns the consumer ends while the capture state holds the producer
 * ends, so a ring has to be drained between blocks when only the later samples matter. Parameters
 * are stored before the block that should see them. The later tests check the sample conversions
 * on fixed byte patterns and run the same state behind a fake host's stream, where the host clock
 * delivers the blocks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/capture/capture.hpp"
#include "engine/capture/sample_formats.hpp"
#include "platform/audio/shared/fake_host.hpp"

namespace ombrix {
namespace {

// Holds both sides of the capture state's shared objects. The state gets copies of the shared
// pointers and the producer ends, so a test can change params before a block and read status,
// rings and the drop counter after it.
struct Rig {
    SharedParams params = std::make_shared<EngineParams>();
    SharedStatus status = std::make_shared<EngineStatus>();
    RingConsumer input, raw, direct;
    SharedCounter dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    ProcessingWaker waker = std::make_shared<Parker>();
    std::unique_ptr<CaptureState> st;

    // The capacities can be shrunk to force overflow. Without the direct ring the state receives a
    // default-constructed producer and `direct` stays default-constructed too, so only tests that
    // pass with_direct may look at it.
    explicit Rig(bool with_direct = true, std::uint64_t raw_cap = kRecorderRingCapacity,
                 std::uint64_t input_cap = kInputRingCapacity, std::uint64_t direct_cap = kMonitorRingCapacity) {
        auto [ip, ic] = sample_ring_new(input_cap);
        auto [rp, rc] = sample_ring_new(raw_cap);
        input = std::move(ic);
        raw = std::move(rc);
        RingProducer dp;
        if (with_direct) {
            auto [p, c] = sample_ring_new(direct_cap);
            dp = std::move(p);
            direct = std::move(c);
        }
        st = std::make_unique<CaptureState>(capture_state_new(params, status, std::move(ip), RecorderTap{std::move(rp), dropped},
                                                              waker, std::move(dp)));
    }

    // Interleaved frames where channel c of frame f holds value(f, c).
    template <class F>
    void block(std::uint64_t frames, std::uint64_t channels, F value) {
        // Runs synchronously on the calling thread, so results can be read as soon as it returns,
        // with no polling.
        process_capture_block(*st, frames, channels, value);
    }

    // Pops until the ring reports empty, so a second drain returns only what later blocks wrote.
    static std::vector<float> drain(RingConsumer& c) {
        std::vector<float> v;
        while (auto s = c.pop()) v.push_back(*s);
        return v;
    }
};

// The setting counts channels from 1. With two channels, 2 picks index 1, 0 falls back to the
// first, and 9 is held to the last. Six channels with setting 4 give index 3, so the raw ring and
// in_peak read 0.4.
TEST(CapturePath, ChannelPickAndMeters) {
    struct Case {
        std::uint64_t channels;
        std::uint32_t input_channel;
        std::uint64_t picked;
    };
    const Case cases[] = {{1, 3, 0}, {2, 0, 0}, {2, 1, 0}, {2, 2, 1}, {2, 9, 1}, {6, 6, 5}, {6, 4, 3}};
    for (const Case& c : cases) {
        Rig rig(false);
        rig.params->input_channel.store(c.input_channel);
        // Channel k carries 0.1·(k+1), so the picked value names its channel.
        rig.block(8, c.channels, [](std::uint64_t, std::uint64_t ch) { return 0.1f * static_cast<float>(ch + 1); });
        auto raw = Rig::drain(rig.raw);
        ASSERT_EQ(raw.size(), 8u);
        const float want = 0.1f * static_cast<float>(c.picked + 1);
        EXPECT_FLOAT_EQ(raw[0], want) << c.channels << "/" << c.input_channel;
        EXPECT_FLOAT_EQ(rig.status->in_peak.load(), want);
        // The status keeps four per-channel peaks here. A mono block leaves slots 1 to 3 at zero,
        // while a six-channel block fills all four and still reports 6 in in_channels.
        for (std::uint64_t j = 0; j < 4; ++j) {
            const float expect = j < c.channels ? 0.1f * static_cast<float>(j + 1) : 0.0f;
            EXPECT_FLOAT_EQ(rig.status->in_ch_peak[j].load(), expect) << "channel " << j;
        }
        EXPECT_EQ(rig.status->in_channels.load(), c.channels);
        EXPECT_EQ(rig.status->in_frames.load(), 8u);
    }
}

TEST(CapturePath, ZeroFramesStillBeatsAndWakes) {
    Rig rig(false);
    // One sample on two channels makes zero whole frames. The callback must still count itself and
    // wake the processing thread.
    std::vector<std::int16_t> one_sample{1000};
    capture_cb_i16(*rig.st, 2, one_sample);  // less than one frame
    EXPECT_EQ(rig.status->in_frames.load(), 0u);
    EXPECT_EQ(rig.status->in_callbacks.load(), 1u);
    EXPECT_EQ(rig.input.available(), 0u);
    const auto t0 = std::chrono::steady_clock::now();
    // The wake came before this call, so the parker has to remember it. If it were lost, the park
    // would last its full 5 s and miss the 1 s bound.
    rig.waker->park_for(std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "the block woke the processing thread";
}

TEST(CapturePath, GainJumpsFirstThenGlides) {
    Rig rig(false);
    rig.params->input_gain_db.store(6.0f);
    rig.block(4, 1, [](auto, auto) { return 0.25f; });
    auto in = Rig::drain(rig.input);
    // 10^(6/20) is 1.9952623, so the first sample already comes out near 0.4988 instead of
    // climbing from unity.
    EXPECT_NEAR(in[0], 0.25f * 1.9952623f, 1e-5f) << "the first block applies the gain at once";
    EXPECT_FLOAT_EQ(rig.status->in_peak.load(), 0.25f) << "the meter reads before the gain";

    Rig r2(false);
    // This one-frame block uses up the initial jump, so the gain change that follows has to glide.
    r2.block(1, 1, [](auto, auto) { return 1.0f; });
    r2.params->input_gain_db.store(-6.0f);
    r2.block(384, 1, [](auto, auto) { return 1.0f; });
    auto v = Rig::drain(r2.input);
    const float target = std::pow(10.0f, -6.0f / 20.0f);
    // Share of the way from 1.0 to the target of about 0.501 that the ramp has gone after 384
    // frames. An exponential glide covers 1 - 1/e, or 0.632, in one time constant, so 384 frames
    // (8 ms at 48 kHz) is that constant. The last sample is then about 0.685.
    const float covered = (1.0f - v.back()) / (1.0f - target);
    EXPECT_NEAR(covered, 0.632f, 0.01f);
}

TEST(CapturePath, BypassPassesRawAndHoldsTheRamp) {
    Rig rig;
    rig.params->monitor_on.store(true);
    rig.params->monitor_processed.store(false);
    rig.params->monitor_gain_db.store(-6.0f);
    rig.params->input_gain_db.store(12.0f);
    rig.block(1, 1, [](auto, auto) { return 0.1f; });
    // The first block jumped the gain to 12 dB, about 3.98. The two drains below discard its
    // samples, which would fail the raw comparison made after bypass goes on.
    const float gain_before = rig.st->input_stage.gain.current;
    Rig::drain(rig.input);
    Rig::drain(rig.direct);
    rig.params->bypass.store(true);
    // The target moves to 0 dB while bypass is on. A ramp that kept stepping would have fallen
    // during the 100 frames, which the check on `current` would show.
    rig.params->input_gain_db.store(0.0f);
    rig.block(100, 1, [](auto, auto) { return 0.1f; });
    for (float s : Rig::drain(rig.input)) EXPECT_EQ(s, 0.1f);
    const float mg = std::pow(10.0f, -6.0f / 20.0f);
    for (float s : Rig::drain(rig.direct)) EXPECT_NEAR(s, 0.1f * mg, 1e-6f) << "raw times the monitor gain";
    EXPECT_EQ(rig.st->input_stage.gain.current, gain_before) << "the ramp does not step under bypass";
    rig.params->bypass.store(false);
    rig.block(1, 1, [](auto, auto) { return 0.1f; });
    EXPECT_LT(rig.st->input_stage.gain.current, gain_before) << "and resumes from where it stood";
}

TEST(CapturePath, DirectMonitorRunsItsOwnChain) {
    Rig rig;
    EngineParams& p = *rig.params;
    p.monitor_on.store(true);
    p.monitor_processed.store(false);
    p.gate_on.store(true);  // the monitor chain never gates
    // A 0 dB threshold lies above this signal, whose peak is about 0.42 after the 3 dB gain. A
    // gate in this path would therefore close, and the energy check at the end would fail.
    p.gate_threshold_db.store(0.0f);
    p.input_gain_db.store(3.0f);
    // The reference is built from the same functions the capture path uses, with the same params,
    // so the two can be compared sample by sample.
    DspChain ref = dsp_chain_new(48000.0f, false);
    dsp_chain_update(ref, p);
    InputStage stage = input_stage_new();
    update_input_stage(stage, p);
    std::vector<float> expect;
    for (int i = 0; i < 480; ++i) {
        const float x = 0.3f * std::sin(0.05f * static_cast<float>(i));
        const float y = input_stage_apply(stage, x);
        // Order matters: input gain first, then the low cut, then the rest of the monitor chain.
        // The filters keep state, so every sample has to pass through the reference in sequence.
        expect.push_back(monitor_chain_process(ref, cut_filter_process(ref.lowcut, y)));
    }
    rig.block(480, 1, [](std::uint64_t f, auto) { return 0.3f * std::sin(0.05f * static_cast<float>(f)); });
    auto got = Rig::drain(rig.direct);
    ASSERT_EQ(got.size(), 480u);
    for (int i = 0; i < 480; ++i) ASSERT_FLOAT_EQ(got[i], expect[i]) << i;
    float energy = 0;
    for (float s : got) energy += s * s;
    EXPECT_GT(energy, 1.0f) << "not gated to silence";
}

TEST(CapturePath, ProcessedMonitorLeavesTheDirectRingAlone) {
    Rig rig;
    rig.params->monitor_on.store(true);
    rig.params->monitor_processed.store(true);
    rig.params->monitor_gain_db.store(0.0f);
    rig.block(1, 1, [](auto, auto) { return 0.1f; });
    // The first block settled the monitor gain at 0 dB. The ramp now heads for 0.1, and it must
    // move although nothing is written to the direct ring.
    rig.params->monitor_gain_db.store(-20.0f);
    rig.block(200, 1, [](auto, auto) { return 0.1f; });
    EXPECT_EQ(rig.direct.available(), 0u);
    EXPECT_LT(rig.st->monitor_gain.current, 0.9f) << "the monitor ramp steps every frame";
    // A refresh would have stored the cut frequency in last_hz, so -1 shows that the chain was
    // left as created.
    EXPECT_EQ(rig.st->monitor_chain.lowcut.last_hz, -1.0f) << "the monitor chain is not refreshed";
}

TEST(CapturePath, FullRingsDropAndOnlyTheRawOneCounts) {
    // Each ring holds 10 of the 25 frames and loses 15. The counter must read 15; counting the
    // losses of all three rings would give 45.
    Rig rig(true, 10, 10, 10);
    rig.params->monitor_on.store(true);
    rig.params->monitor_processed.store(false);
    rig.block(25, 1, [](auto, auto) { return 0.2f; });
    EXPECT_EQ(rig.raw.available(), 10u);
    EXPECT_EQ(rig.input.available(), 10u);
    EXPECT_EQ(rig.direct.available(), 10u);
    EXPECT_EQ(rig.dropped->load(), 15u);
}

TEST(CapturePath, NanPassesButLeavesThePeaks) {
    Rig rig(false);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Frame 1 is NaN on both channels, between two good frames. The sample itself travels on to
    // both rings, but the peaks must stay at 0.3, since a NaN stored there would hide the real
    // level.
    rig.block(3, 2, [&](std::uint64_t f, std::uint64_t) { return f == 1 ? nan : 0.3f; });
    auto raw = Rig::drain(rig.raw);
    auto in = Rig::drain(rig.input);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_TRUE(std::isnan(raw[1]));
    EXPECT_TRUE(std::isnan(in[1]));
    EXPECT_FLOAT_EQ(rig.status->in_peak.load(), 0.3f);
    EXPECT_FLOAT_EQ(rig.status->in_ch_peak[0].load(), 0.3f);
    EXPECT_FALSE(rig.status->has_error());
}

// Integers are divided by 2 to the power of their width less one, so the lowest value gives
// exactly -1 and 16384 / 32768 gives 0.5. Floats pass unclipped, as 3.5 shows.
TEST(SampleFormats, ConversionsAreExactAndUnclipped) {
    EXPECT_EQ(sample_from_i16(-32768), -1.0f);
    EXPECT_EQ(sample_from_i24(-8388608), -1.0f);
    EXPECT_EQ(sample_from_i32(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_FLOAT_EQ(sample_from_i16(16384), 0.5f);
    // The low byte comes first, so these bytes form 0x800000 and bit 23 must be extended as the
    // sign. The next pattern, 0x400000, is 4194304 / 8388608 = 0.5.
    const unsigned char i24p[3] = {0x00, 0x00, 0x80};  // -2^23
    EXPECT_EQ(sample_from_i24_packed_le(i24p), -1.0f);
    const unsigned char i24q[3] = {0x00, 0x00, 0x40};
    EXPECT_FLOAT_EQ(sample_from_i24_packed_le(i24q), 0.5f);
    const unsigned char be16[2] = {0x40, 0x00};
    EXPECT_FLOAT_EQ(sample_from_i16_be(be16), 0.5f);
    const unsigned char le16[2] = {0x00, 0x40};
    EXPECT_FLOAT_EQ(sample_from_i16_le(le16), 0.5f);
    // 0xC0000000 read as signed is -2^30, and divided by 2^31 that is -0.5. The little-endian
    // array below holds the same number with its bytes reversed.
    const unsigned char be32[4] = {0xC0, 0x00, 0x00, 0x00};
    EXPECT_FLOAT_EQ(sample_from_i32_be(be32), -0.5f);
    const unsigned char le32[4] = {0x00, 0x00, 0x00, 0xC0};
    EXPECT_FLOAT_EQ(sample_from_i32_le(le32), -0.5f);
    double d = 0.1;
    unsigned char f64[8];
    std::memcpy(f64, &d, 8);
    EXPECT_EQ(sample_from_f64_le(f64), 0.1f);
    float big = 3.5f;
    unsigned char f32[4];
    std::memcpy(f32, &big, 4);
    EXPECT_EQ(sample_from_f32_le(f32), 3.5f);
}

TEST(SharedInput, CallbackConvertsAndErrorsSetTheText) {
    audio::FakeHost host;
    host.add_device({.name = "Mic", .dir = audio::Direction::Input, .channels = 2, .format = audio::SampleFormat::I32,
                     .is_monitor = false, .period_frames = 480, .clock_ratio = 1.0});
    host.set_input_source("Mic", [](audio::SampleSpan s) {
        for (auto& v : s.as<std::int32_t>()) v = 1 << 30;  // 0.5
    });
    Rig rig(false);
    audio::StreamConfig cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::I32, .latency_frames = 0};
    // Moves the state itself out of the rig. The consumers and the status stay with the rig, which
    // is how the stream's output is read from here on.
    auto stream = build_input_stream(host, "Mic", cfg, std::move(*rig.st));
    ASSERT_TRUE(stream) << stream.error().describe();
    ASSERT_TRUE((*stream)->start());
    // At 48 kHz a 480-frame period lasts 10 ms, so this covers three periods, 1440 frames, with
    // 0.1 ms to spare so that rounding cannot lose the third.
    host.advance(0.0301);
    EXPECT_EQ(rig.status->in_callbacks.load(), 3u);
    EXPECT_EQ(rig.input.available(), 1440u);
    EXPECT_FLOAT_EQ(*rig.input.pop(), 0.5f);
    host.fail_streams("Mic", "Connection terminated");
    EXPECT_EQ(rig.status->error_text(), "Mic stream error: Connection terminated");
}

}  // namespace
}  // namespace ombrix
