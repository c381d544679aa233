// The real endpoint layer against a private sound server: device lists, low-latency capture from
// a monitor source, device loss, and the exclusive refusal of devices without hardware (the
// shared fall-back of the virtual cable).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/cable_excl/cable_excl.hpp"
#include "engine/capture_thread/capture_thread.hpp"
#include "platform/audio/endpoint/endpoint.hpp"
#include "platform/audio/shared/shared_audio.hpp"
#include "devices_sandbox.hpp"

namespace ombrix {
namespace {

using audio::EndpointFlow;

// One sound server serves the whole suite, while each test gets its own host, status and stop
// flag. Changes to the server's devices therefore carry over: the device list and the refusal test
// need "Ombrix Test Mic", which the first low-latency test unloads, so declaration order matters.
class EndpointSandbox : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        // The raw static takes ownership and TearDownTestSuite deletes it. After a failed start it
        // stays null, and the assertion in SetUp then fails each test before its body runs.
        sandbox_ = test::DevicesSandbox::start(true, "", &error).release();
        ASSERT_NE(sandbox_, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete sandbox_;
        sandbox_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(sandbox_, nullptr);
        auto h = audio::connect_endpoints();
        ASSERT_TRUE(h) << h.error().text;
        host = std::shared_ptr<audio::EndpointHost>(std::move(*h));
    }

    std::vector<std::string> names(EndpointFlow flow) {
        std::vector<std::string> out;
        auto list = host->endpoints(flow);
        EXPECT_TRUE(list) << list.error().text;
        // A failed listing is recorded as a test failure and yields an empty vector, so the
        // caller's comparison still runs without touching a missing value.
        if (list)
            for (auto& e : *list) out.push_back(e.name.value_or("?"));
        return out;
    }

    // Builds what a capture start consumes, with two rings. The producer ends go into the state;
    // the input ring's consumer goes to the caller, which reads the captured samples from it.
    CaptureState capture_state(RingConsumer& input) {
        auto [ip, ic] = sample_ring_new(kInputRingCapacity);
        auto [rp, rc] = sample_ring_new(kRecorderRingCapacity);
        input = std::move(ic);
        // The fixture keeps the recorder ring's reading end, so it outlives this call although no
        // test reads from it.
        raw_keep = std::move(rc);
        return capture_state_new(params, status, std::move(ip),
                                 RecorderTap{std::move(rp), std::make_shared<std::atomic<std::uint64_t>>(0)},
                                 std::make_shared<Parker>(), RingProducer{});
    }

    static test::DevicesSandbox* sandbox_;
    std::shared_ptr<audio::EndpointHost> host;
    SharedParams params = std::make_shared<EngineParams>();
    SharedStatus status = std::make_shared<EngineStatus>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    RingConsumer raw_keep;
};
test::DevicesSandbox* EndpointSandbox::sandbox_ = nullptr;

TEST_F(EndpointSandbox, ListsTheServersDevicesByDescription) {
    EXPECT_EQ(names(EndpointFlow::Render), (std::vector<std::string>{"Headphones", "Ombrix Test Mic", "CABLE Input"}));
    auto inputs = names(EndpointFlow::Capture);
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "Monitor of Ombrix Test Mic"), inputs.end());
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "Monitor of CABLE Input"), inputs.end());
}

TEST_F(EndpointSandbox, TheVirtualCableCannotBeExclusive) {
    auto [p, c] = sample_ring_new(kCableRingCapacity);
    // This one sample marks the ring. After the refusal the error must hand the consumer back with
    // the sample still unread, which the available() check of 1 below confirms.
    p.push(0.5f);
    auto h = start_cable_render(host, "CABLE Input", std::move(c), 288, status, stop);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().error.describe(),
              "\"CABLE Input\" has no hardware device of its own, so it cannot be opened exclusively");
    ASSERT_TRUE(h.error().consumer);
    EXPECT_EQ(h.error().consumer.available(), 1u);

    RingConsumer input;
    auto cap = start_wasapi_capture(host, "Monitor of Ombrix Test Mic", InputMode::Exclusive, capture_state(input), stop);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().describe(),
              "\"Monitor of Ombrix Test Mic\" has no hardware device of its own, so it cannot be opened exclusively");
}

TEST_F(EndpointSandbox, LowLatencyCaptureDeliversWhatTheMicPlaysUntilItGoesAway) {
    // Something plays 0.25 into the test microphone; its monitor is what we record.
    auto shared = audio::connect_sound_server("ombrix-test-player");
    ASSERT_TRUE(shared) << shared.error().describe();
    audio::StreamConfig cfg;
    cfg.latency_frames = 480;
    auto player = (*shared)->open_output(
        "Ombrix Test Mic", cfg,
        [](audio::SampleSpan s) {
            // 0.25 is a power of two and exact in a float, which lets the check further down
            // compare with == instead of a tolerance.
            for (float& x : s.as<float>()) x = 0.25f;
        },
        {});
    ASSERT_TRUE(player) << player.error().describe();
    ASSERT_TRUE((*player)->start());

    RingConsumer input;
    auto cap = start_wasapi_capture(host, "Monitor of Ombrix Test Mic", InputMode::LowLatency, capture_state(input), stop);
    ASSERT_TRUE(cap) << cap.error().describe();
    EXPECT_EQ(cap->status_text.rfind("low-latency shared, ", 0), 0u) << cap->status_text;
    EXPECT_NE(cap->status_text.find("server default"), std::string::npos) << cap->status_text;
    bool heard = false;
    // Popping removes samples from the ring, so heard latches the first match across polls. The
    // callback count must also pass 20, which shows that capture keeps running beyond its first
    // buffers.
    ASSERT_TRUE(test::poll_until([&] {
        while (auto v = input.pop()) heard = heard || *v == 0.25f;
        return heard && status->in_callbacks.load() > 20;
    })) << "callbacks " << status->in_callbacks.load();
    EXPECT_EQ(status->in_channels.load(), 2u);
    EXPECT_FALSE(status->has_error());

    // The player goes first, so its stream is not using the sink when the sink is unloaded. The
    // error awaited next then comes from the capture.
    player->reset();
    ASSERT_TRUE(sandbox_->remove_sink("ombrix_test_mic"));
    ASSERT_TRUE(test::poll_until([&] { return status->has_error(); }));
    EXPECT_EQ(status->error_text()->rfind("Microphone disconnected (", 0), 0u) << *status->error_text();
    // The stop flag is raised and the thread joined before the locals and the fixture's shared
    // state go out of scope.
    stop->store(true);
    cap->thread.join();
}

TEST_F(EndpointSandbox, LowLatencyCaptureOfA24In32DeviceKeepsItsLevel) {
    // The server keeps 24-bit samples in the low bits of 32; read as full 32-bit words they
    // would come out 48 dB too quiet.
    const std::string loaded = test::run_capture(
        "pactl load-module module-null-sink sink_name=ombrix_s24 format=s24-32le rate=48000 channels=1 "
        "sink_properties=device.description=S24Mic");
    ASSERT_EQ(loaded.rfind("FAILED: ", 0), std::string::npos) << loaded;
    auto shared = audio::connect_sound_server("ombrix-test-player");
    ASSERT_TRUE(shared) << shared.error().describe();
    audio::StreamConfig cfg;
    // Mono, like the sink loaded above, so the level needs no channel mixing on the way.
    cfg.channels = 1;
    cfg.latency_frames = 480;
    auto player = (*shared)->open_output(
        "S24Mic", cfg,
        [](audio::SampleSpan s) {
            for (float& x : s.as<float>()) x = 0.25f;
        },
        {});
    ASSERT_TRUE(player) << player.error().describe();
    ASSERT_TRUE((*player)->start());

    RingConsumer input;
    auto cap = start_wasapi_capture(host, "Monitor of S24Mic", InputMode::LowLatency, capture_state(input), stop);
    ASSERT_TRUE(cap) << cap.error().describe();
    // A 0.25 sample is 2097152 in 24 bits. Divided by 2^31 instead of 2^23 it would read as about
    // 0.00098, far under the 0.2 that the poll waits for.
    float loudest = 0.0f;
    EXPECT_TRUE(test::poll_until([&] {
        while (auto v = input.pop()) loudest = std::max(loudest, std::fabs(*v));
        return loudest > 0.2f;
    })) << "loudest " << loudest;
    // The poll only sets a floor, so this check also catches a level that comes out too high.
    EXPECT_NEAR(loudest, 0.25f, 1e-3f);
    stop->store(true);
    cap->thread.join();
    player->reset();
    // Unloaded once both streams have ended, which leaves the shared server without the extra
    // sink.
    EXPECT_TRUE(sandbox_->remove_sink("ombrix_s24"));
}

}  // namespace
}  // namespace ombrix
