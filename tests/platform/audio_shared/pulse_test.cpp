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
    for (const auto& d : *ins) EXPECT_TRUE(d.is_monitor);
    EXPECT_EQ((*ins)[1].name, "Monitor of Ombrix Test Mic");
}

TEST_F(PulseLayer, LoopbackThroughANullSink) {
    auto host = connect_sound_server("ombrix-test");
    ASSERT_TRUE(host) << host.error().describe();
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> heard{0};
    std::atomic<float> peak{0.0f};
    StreamConfig cfg{.channels = 2, .sample_rate = 48000, .format = SampleFormat::F32, .latency_frames = 480};
    double phase = 0;
    auto out = (*host)->open_output(
        "Ombrix Test Mic", cfg,
        [&](SampleSpan s) {
            auto v = s.as<float>();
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
                if (std::fabs(x) > peak.load()) peak.store(std::fabs(x));
            }
            heard += s.samples / 2;
        },
        {});
    ASSERT_TRUE(in) << in.error().describe();
    EXPECT_EQ(played.load(), 0u) << "paused until started";
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE((*in)->start());
    ASSERT_TRUE(poll_until([&] { return heard.load() > 48000; })) << "heard " << heard.load();
    EXPECT_GT(played.load(), 0u);
    EXPECT_NEAR(peak.load(), 0.5f, 0.01f);
}

TEST_F(PulseLayer, UnknownDeviceAndLostDevice) {
    auto host = connect_sound_server("ombrix-test");
    ASSERT_TRUE(host) << host.error().describe();
    auto bad = (*host)->open_output("No Such Sink", {}, [](SampleSpan) {}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().describe(), "opening No Such Sink: no output device named \"No Such Sink\"");

    std::mutex mu;
    std::optional<StreamError> err;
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
    std::lock_guard lk(mu);
    EXPECT_EQ(err->kind, StreamErrorKind::DeviceLost) << err->text;
    EXPECT_FALSE(err->text.empty());
}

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
    ASSERT_TRUE(poll_until([&] { return heard.load() > 0; }));
    sb->reset();  // stops the server
    ASSERT_TRUE(poll_until([&] {
        std::lock_guard lk(mu);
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
    EXPECT_EQ(errs.size(), 2u);
}

TEST(PulseLayerNoServer, ConnectFailsWithoutAServer) {
    setenv("PULSE_SERVER", "unix:/nonexistent/ombrix/native", 1);
    auto host = connect_sound_server("ombrix-test");
    ASSERT_FALSE(host);
    EXPECT_NE(host.error().describe().find("connecting to the sound server"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::audio
