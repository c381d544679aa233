// Driver-mode capture through a JACK dummy server of this test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "../../platform/audio_endpoint/devices_sandbox.hpp"
#include "engine/asio_in/asio_in.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

TEST(AsioJack, CapturesBlocksOfTheServersPeriodAndReportsTheServersEnd) {
    std::string error;
    // One fixed name: JACK keeps eight servers in its registry and reclaims a slot left behind
    // by a server that ended badly only for the same name.
    auto sb = test::DevicesSandbox::start(false, "ombrix-asio-test", &error);
    ASSERT_TRUE(sb) << error;

    auto list = list_asio_drivers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "JACK");

    auto params = std::make_shared<EngineParams>();
    auto status = std::make_shared<EngineStatus>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [ip, ic] = sample_ring_new(kInputRingCapacity);
    auto [rp, rc] = sample_ring_new(kRecorderRingCapacity);
    auto st = capture_state_new(params, status, std::move(ip),
                                RecorderTap{std::move(rp), std::make_shared<std::atomic<std::uint64_t>>(0)},
                                std::make_shared<Parker>(), RingProducer{});
    auto h = start_asio_capture("jack", std::nullopt, std::move(st), stop);
    ASSERT_TRUE(h) << h.error().describe();
    EXPECT_EQ(h->status_text, "ASIO 2 ch, 48000 Hz, buffer 256");

    std::uint64_t samples = 0;
    ASSERT_TRUE(test::poll_until([&] {
        while (ic.pop()) ++samples;
        return status->in_callbacks.load() >= 20;
    }));
    EXPECT_EQ(status->in_frames.load(), 256u);
    EXPECT_EQ(status->in_channels.load(), 2u);
    EXPECT_GE(samples, 19u * 256u);
    EXPECT_FALSE(status->has_error());

    sb->stop_jack();
    ASSERT_TRUE(test::poll_until([&] { return status->has_error(); }));
    EXPECT_EQ(*status->error_text(), kAsioResetText);

    const auto t0 = std::chrono::steady_clock::now();
    stop->store(true);
    h->thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace ombrix
