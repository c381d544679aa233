// The shared-mode layer against a real, private PulseAudio.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/shared/shared_audio.hpp"
#include "tests/platform/audio_shared/sandbox_suite.hpp"

namespace ombrix::audio {
namespace {

// Tests the condition before the deadline, so one that already holds returns without sleeping, and
// a last try follows the final sleep. The condition runs on the calling thread every 5 ms or so;
// conditions that need a mutex take it per call, which leaves callbacks free to run between tries.
template <class F>
bool poll_until(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class PulseLayer : public test::SandboxSuite<PulseLayer> {};

TEST_F(PulseLayer, DevicesByDescription) {
    auto host = connect_sound_server("ombrix-test");
    ASSERT_TRUE(host) << host.error().describe();
    auto outs = (*host)->devices(Direction::Output);
    ASSERT_TRUE(outs) << outs.error().describe();
    ASSERT_EQ(outs->size(), 3u);
    EXPECT_EQ((*outs)[0].name, "Headphones");
    EXPECT_EQ((*outs)[1].name, "Ombrix Test Mic");
    EXPECT_EQ((*outs)[2].name, "CABLE Input");
    EXPECT_EQ((*outs)[2].sample_rate, 48000u);
    EXPECT_EQ((*outs)[2].format, SampleFormat::F32);
    auto ins = (*host)->devices(Direction::Input);
    ASSERT_TRUE(ins);
    ASSERT_EQ(ins->size(), 3u);
    // The three expected inputs are the monitors of the three sinks, in the sinks' order, as the
    // name check on the second one shows.
    for (const auto& d : *ins) EXPECT_TRUE(d.is_monitor);
    EXPECT_EQ((*ins)[1].name, "Monitor of Ombrix Test Mic");
}

TEST_F(PulseLayer, LoopbackThroughANullSink) {
    auto host = connect_sound_server("ombrix-test");
    ASSERT_TRUE(host) << host.error().describe();
    // Atomics, since the test reads these totals while the streams' callbacks are still updating
    // them.
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> heard{0};
    std::atomic<float> peak{0.0f};
    StreamConfig cfg{.channels = 2, .sample_rate = 48000, .format = SampleFormat::F32, .latency_frames = 480};
    double phase = 0;
    auto out = (*host)->open_output(
        "Ombrix Test Mic", cfg,
        [&](SampleSpan s) {
            auto v = s.as<float>();
            // Samples are interleaved, so each step writes one stereo frame and i + 1 keeps the
            // pair inside the span. The phase moves once per frame: a 1000 Hz tone at 48000 takes
            // 48 frames a cycle, and frame 12 lands on the crest, 0.5, which the peak check
            // expects.
            for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
                v[i] = v[i + 1] = static_cast<float>(0.5 * std::sin(phase));
                phase += 2 * M_PI * 1000 / 48000;
            }
            played += v.size() / 2;
        },
        {});
    ASSERT_TRUE(out) << out.error().describe();
    auto in = (*host)->open_input(
        "Monitor of Ombrix Test Mic", cfg,
        [&](ConstSampleSpan s) {
            for (float x : s.as<float>()) {
                // Load and store are separate steps, which is enough because only the input
                // callback writes peak.
                if (std::fabs(x) > peak.load()) peak.store(std::fabs(x));
            }
            heard += s.samples / 2;
        },
        {});
    ASSERT_TRUE(in) << in.error().describe();
    EXPECT_EQ(played.load(), 0u) << "paused until started";
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE((*in)->start());
    // heard counts frames, so this waits for more than one second of audio.
    ASSERT_TRUE(poll_until([&] { return heard.load() > 48000; })) << "heard " << heard.load();
    EXPECT_GT(played.load(), 0u);
    EXPECT_NEAR(peak.load(), 0.5f, 0.01f);
}

// Each call carries the server's latest report of where the device is, in the frames the data
// callback has seen: an output's device plays no frame before it was handed over, and neither
// device is further from its callbacks than the buffers. (A monitor's report is where its sink
// plays, which may be behind what the monitor has handed over.)
TEST_F(PulseLayer, CallbacksCarryTheServersReportOfTheDevicesPosition) {
    auto host = connect_sound_server("ombrix-test");
    ASSERT_TRUE(host) << host.error().describe();
    // One callback as the test saw it: the stream's running frame count before and after the call,
    // its arrival in steady-clock seconds, and the server's report that came with it.
    struct Call {
        double frames_before, frames_after, arrived;
        StreamTiming timing;
    };
    std::mutex mu;  // the test's own: the calls are read while they run
    std::vector<Call> out_calls, in_calls;
    // Room is reserved up front, and the callbacks stop recording at capacity, so push_back does
    // not reallocate inside an audio callback.
    out_calls.reserve(100000);
    in_calls.reserve(100000);
    // Plain integers outside the mutex: each is touched only by its own stream's callback.
    std::uint64_t handed = 0, delivered = 0;
    auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    const StreamConfig out_cfg{.channels = 2, .sample_rate = 48000, .format = SampleFormat::F32, .latency_frames = 960};
    const StreamConfig in_cfg{.channels = 2, .sample_rate = 48000, .format = SampleFormat::F32, .latency_frames = 480};
    auto out = (*host)->open_output(
        "CABLE Input", out_cfg,
        [&](SampleSpan s) {
            for (float& x : s.as<float>()) x = 0.0f;
            const double before = static_cast<double>(handed);
            handed += s.samples / 2;
            std::lock_guard lk(mu);
            if (out_calls.size() < out_calls.capacity())
                out_calls.push_back({before, static_cast<double>(handed), now(), s.timing});
        },
        {});
    auto in = (*host)->open_input(
        "Monitor of CABLE Input", in_cfg,
        [&](ConstSampleSpan s) {
            const double before = static_cast<double>(delivered);
            delivered += s.samples / 2;
            std::lock_guard lk(mu);
            if (in_calls.size() < in_calls.capacity())
                in_calls.push_back({before, static_cast<double>(delivered), now(), s.timing});
        },
        {});
    ASSERT_TRUE(out && in);
    // The output's buffer fills with silence before the start: those frames are no callback's.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE((*in)->start());
    // Three seconds of calls (the first may come a while after the start).
    ASSERT_TRUE(poll_until([&] {
        // The same lock the callbacks take, because push_back may run while the sizes and last
        // elements are read.
        std::lock_guard lk(mu);
        return out_calls.size() > 10 && in_calls.size() > 10 && out_calls.back().arrived - out_calls.front().arrived > 3.0 &&
               in_calls.back().arrived - in_calls.front().arrived > 3.0;
    }));
    // Both streams are dropped before the vectors are walked below without the lock. That relies
    // on no callback running once its stream is gone.
    out->reset();
    in->reset();

    for (const auto* calls : {&out_calls, &in_calls}) {
        const bool output = calls == &out_calls;
        SCOPED_TRACE(output ? "output" : "input");
        ASSERT_GT(calls->size(), 50u);
        const Call* first = nullptr;
        const Call* last = nullptr;
        std::size_t checked = 0;
        const double t0 = calls->front().arrived;
        for (const Call& c : *calls) {
            // With a report count of zero there is no position to check yet, so the call is
            // skipped and does not count towards checked.
            if (c.timing.reports == 0) continue;
            // The rate from a second on: a stream's start may stall its device a moment.
            if (!first && c.arrived > t0 + 1.0) first = &c;
            last = &c;
            // Where the device is at this call, by the report (the callbacks' clock is steady_clock,
            // the same monotonic clock).
            const double at = c.timing.frames + (c.arrived - c.timing.time) * 48000.0;
            if (output) {
                // An output is held against the count before this call, since the frames just
                // handed over cannot be playing yet. A report of 9600 frames at 10.000 s, seen by
                // a call at 10.010 s, puts the device at 10080. With 10560 frames handed over
                // before, that lies between 5760 and 10608. The 48 frames are 1 ms of slack, the
                // 4800 are 100 ms.
                EXPECT_LE(at, c.frames_before + 48.0) << "played before it was handed over";
                EXPECT_GE(at, c.frames_before - 4800.0);
            } else {
                // An input is held against the count after this call, as those frames are already
                // recorded. The bound is two-sided because a monitor's report may lag behind its
                // data.
                EXPECT_NEAR(at, c.frames_after, 4800.0);
            }
            ++checked;
        }
        ASSERT_GT(checked, 50u);
        // Stays null if no call later than one second in carried a report, so it must be checked
        // before the dereferences below.
        ASSERT_TRUE(first);
        // The span from first to last is roughly two seconds, so more than 30 reports means one
        // every 67 ms or less on average.
        EXPECT_GT(last->timing.reports - first->timing.reports, 30u) << "a report every few tens of ms";
        // The slope between two reports gives the device's own rate, untouched by callback jitter.
        // 96000 frames in 2.000 s is exactly 48000; the same frames in 2.003 s give about 47928,
        // outside the 0.1 percent allowed.
        const double rate = (last->timing.frames - first->timing.frames) / (last->timing.time - first->timing.time);
        EXPECT_NEAR(rate, 48000.0, 48.0);
    }
}

TEST_F(PulseLayer, UnknownDeviceAndLostDevice) {
    auto host = connect_sound_server("ombrix-test");
    ASSERT_TRUE(host) << host.error().describe();
    auto bad = (*host)->open_output("No Such Sink", {}, [](SampleSpan) {}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().describe(), "opening No Such Sink: no output device named \"No Such Sink\"");

    // Declared before the stream that captures them, mu and err are destroyed after it, so the
    // error callback does not outlive what it writes to.
    std::mutex mu;
    std::optional<StreamError> err;
    // The callback fills the span as floats and so depends on the default StreamConfig using a
    // float format. s.samples counts all channels, so the whole buffer is covered.
    auto s = (*host)->open_output(
        "Headphones", {}, [](SampleSpan s) { std::fill_n(static_cast<float*>(s.data), s.samples, 0.0f); },
        [&](const StreamError& e) {
            std::lock_guard lk(mu);
            err = e;
        });
    ASSERT_TRUE(s) << s.error().describe();
    ASSERT_TRUE((*s)->start());
    ASSERT_TRUE(sandbox_->remove_sink("ombrix_headphones"));
    ASSERT_TRUE(poll_until([&] {
        std::lock_guard lk(mu);
        return err.has_value();
    }));
    // Declared after s, this lock is released before the stream is dropped at scope end. Dropping
    // a stream while holding mu could block against a callback waiting for it.
    std::lock_guard lk(mu);
    EXPECT_EQ(err->kind, StreamErrorKind::DeviceLost) << err->text;
    EXPECT_FALSE(err->text.empty());
}

// Uses a sandbox of its own rather than the fixture's, because it stops the server midway.
TEST(PulseServerLoss, EveryStreamEndsWhenTheServerGoes) {
    auto sb = test::AudioSandbox::start();
    ASSERT_TRUE(sb) << sb.error().describe();
    auto host = connect_sound_server("ombrix-test");
    ASSERT_TRUE(host) << host.error().describe();
    std::mutex mu;
    std::vector<StreamError> errs;
    auto on_err = [&](const StreamError& e) {
        std::lock_guard lk(mu);
        errs.push_back(e);
    };
    std::atomic<std::uint64_t> heard{0};
    auto out = (*host)->open_output(
        "CABLE Input", {}, [](SampleSpan s) { std::fill_n(static_cast<float*>(s.data), s.samples, 0.0f); }, on_err);
    auto in = (*host)->open_input("Monitor of CABLE Input", {}, [&](ConstSampleSpan s) { heard += s.samples; }, on_err);
    ASSERT_TRUE(out && in);
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE((*in)->start());
    // Waits until audio has really flowed, so the loss hits a running capture and not one still
    // starting.
    ASSERT_TRUE(poll_until([&] { return heard.load() > 0; }));
    sb->reset();  // stops the server
    ASSERT_TRUE(poll_until([&] {
        std::lock_guard lk(mu);
        // One error per stream: both share on_err, so two entries are expected.
        return errs.size() == 2;
    }));
    {
        std::lock_guard lk(mu);
        for (const auto& e : errs) EXPECT_EQ(e.kind, StreamErrorKind::ServerLost) << e.text;
    }
    // Dropping everything after the server died neither hangs nor reports again.
    out->reset();
    in->reset();
    host->reset();
    std::lock_guard lk(mu);
    // Checked again after the resets, so a second report sent while a stream or the host was being
    // dropped would show up here.
    EXPECT_EQ(errs.size(), 2u);
}

TEST(PulseLayerNoServer, ConnectFailsWithoutAServer) {
    // No socket exists at this path, so the connection attempt has to come back as an error result
    // that names the step that failed.
    setenv("PULSE_SERVER", "unix:/nonexistent/ombrix/native", 1);
    auto host = connect_sound_server("ombrix-test");
    ASSERT_FALSE(host);
    EXPECT_NE(host.error().describe().find("connecting to the sound server"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::audio
