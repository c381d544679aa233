// The JACK driver against a dummy server of this test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "../audio_endpoint/devices_sandbox.hpp"
#include "platform/audio/driver/driver.hpp"

namespace ombrix {
namespace {

// The callback lambdas below capture nothing, so they report through these namespace-level
// atomics, which the test thread polls while the driver runs. Nothing sets them back, so a second
// test using the same callbacks would start from the counts left here.
std::atomic<int> g_switches{0};
std::atomic<long> g_last_half{-1};
std::atomic<int> g_resets{0};

const audio::DriverCallbacks kTestCallbacks{
    [](long half, bool) {
        g_last_half.store(half);
        g_switches.fetch_add(1);
    },
    [](double) {},
    [](long selector, long, void*, double*) -> long {
        // Only reset requests are counted, yet every selector is answered with 1.
        if (selector == audio::kDriverResetRequest) g_resets.fetch_add(1);
        return 1;
    },
    [](void*, long, bool) -> void* { return nullptr; },
};

TEST(DriverJack, NoServerListsNothingAndPrintsNothing) {
    // The process id in the name keeps the lookup from finding a JACK server that happens to be
    // running on the machine.
    setenv("JACK_DEFAULT_SERVER", ("ombrix-none-" + std::to_string(getpid())).c_str(), 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(audio::driver_registry_entries().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto d = audio::create_driver("jack");
    ASSERT_TRUE(d);
    testing::internal::CaptureStderr();
    EXPECT_FALSE((*d)->init(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    char msg[audio::kDriverErrorMessageBytes];
    (*d)->get_error_message(msg);
    // rfind with position 0 matches only at the start, so the message may end in further detail.
    EXPECT_EQ(std::string(msg).rfind("cannot connect to the JACK server", 0), 0u) << msg;

    // The control panel is qjackctl, looked for on PATH.
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    // With no usable directory on PATH the lookup fails even where qjackctl is installed. The old
    // value goes back at once because the sandbox of the next test runs its shell commands through
    // PATH.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ((*d)->control_panel(), audio::kDriverNotPresent);
    setenv("PATH", path.c_str(), 1);
    (*d)->get_error_message(msg);
    EXPECT_STREQ(msg, "qjackctl is not installed");
}

TEST(DriverJack, CapturesAtTheServersPeriodAndAsksForAResetWhenTheServerGoes) {
    std::string error;
    // One fixed name: JACK keeps eight servers in its registry and reclaims a slot left behind
    // by a server that ended badly only for the same name.
    auto sb = test::DevicesSandbox::start(false, "ombrix-driver-test", &error);
    ASSERT_TRUE(sb) << error;

    auto entries = audio::driver_registry_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].key, "JACK");
    EXPECT_EQ(entries[0].description, "JACK");
    ASSERT_TRUE(entries[0].server_path);
    EXPECT_TRUE(std::filesystem::exists(*entries[0].server_path)) << *entries[0].server_path;

    auto created = audio::create_driver(*entries[0].clsid);
    ASSERT_TRUE(created);
    auto& d = **created;
    ASSERT_TRUE(d.init(nullptr));
    double rate = 0;
    EXPECT_EQ(d.get_sample_rate(&rate), audio::kDriverOk);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(d.set_sample_rate(48000.0), audio::kDriverOk);
    EXPECT_NE(d.set_sample_rate(44100.0), audio::kDriverOk);
    long in = 0, out = 0;
    EXPECT_EQ(d.get_channels(&in, &out), audio::kDriverOk);
    EXPECT_EQ(in, 2);
    EXPECT_EQ(out, 2);
    // The granularity starts at -5 so that the 0 expected below can only come from the driver.
    long mn = 0, mx = 0, pref = 0, gran = -5;
    EXPECT_EQ(d.get_buffer_size(&mn, &mx, &pref, &gran), audio::kDriverOk);
    EXPECT_EQ(mn, 256);
    EXPECT_EQ(mx, 256);
    EXPECT_EQ(pref, 256);
    EXPECT_EQ(gran, 0);
    audio::DriverChannelInfo ci;
    ci.channel = 1;
    EXPECT_EQ(d.get_channel_info(&ci), audio::kDriverOk);
    EXPECT_EQ(ci.type, audio::kDriverFloat32LSB);

    audio::DriverBufferInfo infos[2] = {{true, 0, {}}, {true, 1, {}}};
    // The server's period is 256 frames, so 128 is refused, and the refusal must leave the driver
    // able to accept the next request.
    EXPECT_NE(d.create_buffers(infos, 2, 128, &kTestCallbacks), audio::kDriverOk);
    ASSERT_EQ(d.create_buffers(infos, 2, 256, &kTestCallbacks), audio::kDriverOk);
    ASSERT_NE(infos[1].buffers[1], nullptr);
    ASSERT_EQ(d.start(), audio::kDriverOk);
    // Twenty switches of 256 frames at 48000 Hz take about 107 ms, far inside the 30-second limit
    // of the poll.
    ASSERT_TRUE(test::poll_until([] { return g_switches.load() >= 20; }));
    // No reset so far, which ties the one awaited below to the loss of the server.
    EXPECT_EQ(g_resets.load(), 0);

    sb->stop_jack();
    ASSERT_TRUE(test::poll_until([] { return g_resets.load() >= 1; }));
    // The teardown runs with the server already gone, so stopping, disposing and releasing must
    // all cope without it.
    d.stop();
    d.dispose_buffers();
    created->reset();
    sb->stop();
    EXPECT_TRUE(audio::driver_registry_entries().empty());
}

}  // namespace
}  // namespace ombrix
