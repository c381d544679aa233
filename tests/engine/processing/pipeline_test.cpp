// Capture → processing → cable on fake devices: the drift controller against fast and slow output
// clocks, and the real-time rules (no allocation, no mutex) of every per-block path.
#include <dlfcn.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/alloc_counter.hpp"
#include "engine/capture/capture.hpp"
#include "engine/output/outputs.hpp"
#include "engine/processing/processing.hpp"
#include "platform/audio/shared/fake_host.hpp"
#include "tests/engine/processing/fixture.hpp"

// Counts mutex locks taken by a watched thread; everything else goes straight to the real call.
namespace {
thread_local bool t_watch_locks = false;
std::atomic<std::uint64_t> g_locks{0};
using LockFn = int (*)(pthread_mutex_t*);
LockFn real_lock() {
    static LockFn fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return fn;
}
}  // namespace
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (t_watch_locks) g_locks.fetch_add(1, std::memory_order_relaxed);
    return real_lock()(m);
}

namespace ombrix {
namespace {

using test::ProcessingRig;

constexpr double kTwoPi = 6.283185307179586;

struct Pipeline {
    audio::FakeHost host;
    ProcessingRig rig;
    std::unique_ptr<ProcessingState> proc;
    std::shared_ptr<CableOutput> cable;
    std::unique_ptr<audio::Stream> cable_stream, mic_stream, monitor_stream;
    RingProducer cable_feed;  // unused: the processing thread owns the producer
    std::vector<float> played;
    std::uint64_t mic_frames = 0;
    double tone_amp = 0.5;
    double tone_hz = 440.0;

    Pipeline(double cable_clock, bool with_monitor, std::uint32_t cable_period = 480) {
        host.add_device({.name = "Headphones", .dir = audio::Direction::Output, .channels = 2,
                         .format = audio::SampleFormat::F32, .is_monitor = false, .period_frames = 480,
                         .clock_ratio = 1.0});
        host.add_device({.name = "Mic", .dir = audio::Direction::Input, .channels = 1,
                         .format = audio::SampleFormat::F32, .is_monitor = false, .period_frames = 480,
                         .clock_ratio = 1.0});
        host.add_device({.name = "CABLE Input", .dir = audio::Direction::Output, .channels = 2,
                         .format = audio::SampleFormat::F32, .is_monitor = false, .period_frames = cable_period,
                         .clock_ratio = cable_clock});
        played.reserve(48000 * 62);
        host.set_input_source("Mic", [this](audio::SampleSpan s) {
            for (float& v : s.as<float>())
                v = static_cast<float>(tone_amp * std::sin(kTwoPi * tone_hz * static_cast<double>(mic_frames++) / 48000.0));
        });
        host.set_output_sink("CABLE Input", [this](audio::ConstSampleSpan s) {
            auto v = s.as<float>();
            for (std::size_t i = 0; i < v.size(); i += 2)
                if (played.size() < played.capacity()) played.push_back(v[i]);
        });

        ProcessingInputs in = rig.inputs(with_monitor, true, true);
        // The outputs' consumers: the fixture holds them; move them into the streams.
        proc = processing_start(std::move(in));
        auto [dp, dc] = sample_ring_new(kMonitorRingCapacity);
        auto [ip, ic] = sample_ring_new(kInputRingCapacity);
        // The processing state reads the fixture's input ring; capture writes into it instead.
        (void)ip;
        (void)ic;
        CaptureState cs = capture_state_new(rig.params, rig.status, std::move(rig.input),
                                            RecorderTap{sample_ring_new(kRecorderRingCapacity).first, rig.dropped},
                                            rig.waker, std::move(dp));
        audio::StreamConfig mic_cfg{.channels = 1, .sample_rate = 48000, .format = audio::SampleFormat::F32, .latency_frames = 0};
        mic_stream = *build_input_stream(host, "Mic", mic_cfg, std::move(cs));

        cable = std::make_shared<CableOutput>(cable_output_new(2, std::move(rig.cable), 288, rig.status));
        audio::StreamConfig out_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32, .latency_frames = 0};
        auto c = cable;
        cable_stream = *host.open_output(
            "CABLE Input", out_cfg, [c](audio::SampleSpan s) { cable_output_cb_f32(*c, s.as<float>()); },
            [st = rig.status](const audio::StreamError& e) { output_stream_error_cb(*st, e.text); });
        if (with_monitor) {
            monitor_stream = *build_monitor_stream(
                host, "Headphones", out_cfg,
                monitor_output_new(2, std::move(rig.monitor), std::move(dc), 192, rig.params, rig.status));
        }
        // The processing thread runs as soon as the capture side wakes it.
        host.set_after_period([this](const std::string& dev) {
            if (dev == "Mic") processing_pass(*proc);
        });
    }

    ~Pipeline() { set_audio_clock(nullptr, nullptr); }

    void start() {
        // The device threads' clock is the fake host's virtual one.
        set_audio_clock([](const void* h) { return static_cast<const audio::FakeHost*>(h)->now(); }, &host);
        ASSERT_TRUE(cable_stream->start());
        if (monitor_stream) ASSERT_TRUE(monitor_stream->start());
        ASSERT_TRUE(mic_stream->start());
    }
};

struct DriftRun {
    double max_dev_after_5s = 0;
    std::uint64_t underruns = 0;
    float max_step = 0;
    float max_allowed_step = 0;
    double level_db = 0;
};

DriftRun run_drift(double clock, std::uint32_t cable_period, double switch_to = 0.0) {
    Pipeline pl(clock, false, cable_period);
    EngineParams& p = *pl.rig.params;
    ProcessingRig::plain(p);
    p.output_gain_db.store(-6.0f);
    pl.start();
    DriftRun r;
    for (int k = 0; k < 6000; ++k) {  // 60 s in 10 ms steps
        if (k == 3000 && switch_to > 0.0) pl.host.set_clock_ratio("CABLE Input", switch_to);
        pl.host.advance(0.01);
        const DriftResampler& rs = pl.cable->resampler;
        const double target = drift_trim_target(rs) + drift_burst_allowance(rs);
        if (pl.host.now() > 5.0) r.max_dev_after_5s = std::max(r.max_dev_after_5s, std::fabs(rs.fill_avg - target));
    }
    r.underruns = pl.rig.status->cable_underruns.load();
    // Steps between neighbours after the fade-in, against the steepest step of the tone.
    const double amp = 0.5 * std::pow(10.0, -6.0 / 20.0);
    r.max_allowed_step = static_cast<float>(1.1 * amp * kTwoPi * 440.0 / 48000.0);
    std::size_t first = 0;
    while (first < pl.played.size() && pl.played[first] == 0.0f) ++first;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = first + 200; i < pl.played.size(); ++i) {
        r.max_step = std::max(r.max_step, std::fabs(pl.played[i] - pl.played[i - 1]));
        sum += static_cast<double>(pl.played[i]) * pl.played[i];
        ++n;
    }
    r.level_db = 10.0 * std::log10(2.0 * sum / static_cast<double>(n));  // peak level of a sine
    return r;
}

TEST(DriftPipeline, FillStaysNearTargetWithFastAndSlowOutputClocks) {
    for (double clock : {1.003, 0.997}) {
        for (std::uint32_t period : {480u, 441u}) {
            DriftRun r = run_drift(clock, period);
            std::printf("[drift] clock %.3f, cable period %u: max |fill_avg - target| after 5 s = %.1f samples, "
                        "underruns %llu, largest step %.5f (tone's own %.5f), level %.2f dBFS\n",
                        clock, period, r.max_dev_after_5s, static_cast<unsigned long long>(r.underruns), r.max_step,
                        r.max_allowed_step / 1.1f, r.level_db);
            EXPECT_LE(r.max_dev_after_5s, 240.0) << clock << " " << period;
            EXPECT_EQ(r.underruns, 0u) << clock << " " << period;
            EXPECT_LE(r.max_step, r.max_allowed_step) << "a discontinuity in the output";
            EXPECT_NEAR(r.level_db, 20.0 * std::log10(0.5) - 6.0, 0.1);
        }
    }
}

TEST(DriftPipeline, ClockJumpingFromFastToSlowMidway) {
    // A jump of 0.6 % at once, far harsher than any real clock: the controller needs a few
    // seconds to follow, but the ring never runs dry and the output never jumps.
    DriftRun r = run_drift(1.003, 480, 0.997);
    std::printf("[drift] clock 1.003 then 0.997 after 30 s: max |fill_avg - target| after 5 s = %.1f samples, "
                "underruns %llu, largest step %.5f\n",
                r.max_dev_after_5s, static_cast<unsigned long long>(r.underruns), r.max_step);
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_LE(r.max_step, r.max_allowed_step);
    EXPECT_LE(r.max_dev_after_5s, 480.0);
}

TEST(RealTimeRules, NothingAllocatedOrLockedPerBlock) {
    Pipeline pl(1.001, true);
    EngineParams& p = *pl.rig.params;
    p.ns_mode.store(1);  // LIGHT
    p.fx_on.store(true);
    p.fx_pitch_st.store(3.0f);
    p.deesser_on.store(true);
    p.monitor_on.store(true);
    p.monitor_processed.store(false);  // the direct monitor runs its chain on the capture side
    p.speech_feed_on.store(true);
    p.ui_visible.store(true);
    p.ai_on.store(true);
    p.chain_order[7].store(static_cast<std::uint32_t>(BlueprintKind::AiVoice));
    p.chain_len.store(8);
    pl.rig.ai->loaded.store(true);
    pl.start();
    pl.host.advance(1.0);  // warm-up: first-use buffers are made here
    SpeechBlock b;
    while (pl.rig.speech.try_recv(b)) {
    }
    RvcBlock blk;
    while (pl.rig.ai->audio_in.try_pop(blk)) {
    }

    // The lock hook sees what it should.
    t_watch_locks = true;
    (void)pl.rig.status->has_error();
    t_watch_locks = false;
    ASSERT_GT(g_locks.load(), 0u);

    alloc_counter::Scope allocs;
    g_locks.store(0);
    t_watch_locks = true;
    for (int k = 0; k < 200; ++k) {
        pl.host.advance(0.01);
        if (k == 100) p.monitor_processed.store(true);  // switch the monitor's source halfway
        if (k == 40 || k == 60) p.bypass.store(k == 40);  // noise suppression leaves and comes back
        if (pl.rig.ai->audio_in.try_pop(blk)) pl.rig.ai->audio_out.try_push(blk);  // the worker
    }
    t_watch_locks = false;
    EXPECT_EQ(allocs.allocations(), 0u);
    EXPECT_EQ(g_locks.load(), 0u);
    EXPECT_GT(pl.played.size(), 48000u);
    EXPECT_FALSE(pl.rig.status->has_error());
    std::size_t speech_blocks = 0;
    while (pl.rig.speech.try_recv(b)) ++speech_blocks;
    EXPECT_GE(speech_blocks, 60u);
}

TEST(DriftPipeline, StreamErrorSetsTheErrorText) {
    Pipeline pl(1.0, false);
    pl.start();
    pl.host.advance(0.2);
    EXPECT_FALSE(pl.rig.status->has_error());
    pl.host.fail_streams("CABLE Input", "Connection terminated");
    EXPECT_EQ(pl.rig.status->error_text(), "cable stream error: Connection terminated");
    pl.host.remove_device("Mic");
    EXPECT_EQ(pl.rig.status->error_text(), "Mic stream error: the device went away");
}

}  // namespace
}  // namespace ombrix
