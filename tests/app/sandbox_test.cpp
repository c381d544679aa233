// The whole engine in a private sound server: the test microphone reaches the cable, the
// microphone's device goes away and comes back, and the engine reconnects by itself. Also the
// `ombrix devices` listing (no JACK server runs, so no driver is listed).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/atomic_f32.hpp"
#include "app/device_lists.hpp"
#include "app/devices_command.hpp"
#include "app/engine_host.hpp"
#include "platform/audio/shared/shared_audio.hpp"
#include "settings/apply.hpp"
#include "tests/app/sandbox_support.hpp"
#include "tests/platform/audio_shared/sandbox.hpp"

extern char** environ;

namespace ombrix {
namespace {

using test::Probe;
using test::run;
using test::state_text;

using namespace std::chrono_literals;

class EngineSandbox : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        auto sb = test::AudioSandbox::start();
        ASSERT_TRUE(sb) << sb.error().describe();
        // A JACK server name nobody uses, so no other test's server shows as a driver.
        setenv("JACK_DEFAULT_SERVER", fmt::format("ombrix-host-none-{}", getpid()).c_str(), 1);
        sandbox_ = std::move(*sb);
    }
    static void TearDownTestSuite() { sandbox_.reset(); }
    static std::unique_ptr<test::AudioSandbox> sandbox_;

    template <class F>
    bool frames_until(EngineHost& h, F cond, std::chrono::seconds limit = 20s) {
        return test::frames_until(h, cond, limit);
    }
};
std::unique_ptr<test::AudioSandbox> EngineSandbox::sandbox_;

// Starts the engine on the test microphone, checks the tone reaches the cable, takes the
// microphone's device away and brings it back, and waits for the engine to come back by itself.
void reconnect_road(EngineSandbox& fx, test::AudioSandbox& sandbox, InputMode mode, bool cable_exclusive) {
    Settings s = settings_default();
    s.input_mode = mode;
    s.input_device = "Monitor of Ombrix Test Mic";
    s.output_device.clear();
    s.monitor_device.clear();
    s.cable_exclusive = cable_exclusive;
    s.ns_mode = 0;
    s.gate_on = false;
    EngineHost h = engine_host_new(std::move(s));
    refresh_devices(h);
    EXPECT_EQ(h.settings.output_device, "CABLE Input");
    EXPECT_EQ(h.settings.monitor_device, "Headphones");
    apply_settings_to_params(h.settings, *h.params);

    Probe probe;
    ASSERT_TRUE(probe.listen("Monitor of CABLE Input"));
    ASSERT_TRUE(probe.play_tone("Ombrix Test Mic"));

    restart_engine(h);
    ASSERT_TRUE(fx.frames_until(h, [&] { return !std::holds_alternative<engine_state::Starting>(h.engine_state); }))
        << state_text(h);
    ASSERT_TRUE(engine_running(h)) << state_text(h);
    const auto& info = std::get<engine_state::Running>(h.engine_state).info;
    EXPECT_EQ(info.in_name, "Monitor of Ombrix Test Mic");
    EXPECT_EQ(info.out_name, "CABLE Input");
    EXPECT_EQ(info.monitor_name, std::optional<std::string>("Headphones"));
    if (mode == InputMode::Standard) {
        EXPECT_EQ(info.in_desc, "2 ch, 48000 Hz, F32, buffer Default");
    }
    // A null sink has no hardware behind it: the exclusive cable falls back to the shared stream.
    EXPECT_EQ(info.out_desc, cable_exclusive ? "2 ch, 48000 Hz, F32, buffer Default (shared fallback)"
                                             : "2 ch, 48000 Hz, F32, buffer Default");
    probe.take_peak();
    ASSERT_TRUE(fx.frames_until(h, [&] { return probe.take_peak() > 0.2f; })) << state_text(h);

    // The microphone's device goes away.
    ASSERT_TRUE(sandbox.remove_sink("ombrix_test_mic"));
    probe.stop_tone();
    const std::string tail = " — waiting to reconnect...";
    ASSERT_TRUE(fx.frames_until(h, [&] {
        const auto* f = std::get_if<engine_state::Failed>(&h.engine_state);
        return f && f->message.size() > tail.size() && f->message.ends_with(tail);
    })) << state_text(h);
    EXPECT_TRUE(h.reconnect_armed);
    const std::string lost = std::get<engine_state::Failed>(h.engine_state).message;

    // ... and comes back; nothing is done to the engine.
    ASSERT_EQ(run({"pactl", "load-module", "module-null-sink", "sink_name=ombrix_test_mic", "rate=48000", "channels=2",
                   "format=float32le", "sink_properties=\"device.description='Ombrix Test Mic'\""}),
              0);
    ASSERT_TRUE(probe.play_tone("Ombrix Test Mic"));
    ASSERT_TRUE(fx.frames_until(h, [&] { return engine_running(h); })) << lost << " / " << state_text(h);
    EXPECT_EQ(h.settings.input_device, "Monitor of Ombrix Test Mic");
    probe.take_peak();
    ASSERT_TRUE(fx.frames_until(h, [&] { return probe.take_peak() > 0.2f; })) << state_text(h);

    stop_engine(h);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(h.engine_state));
}

TEST_F(EngineSandbox, StandardCaptureReachesTheCableAndReconnects) {
    reconnect_road(*this, *sandbox_, InputMode::Standard, false);
}

TEST_F(EngineSandbox, LowLatencyCaptureWithTheExclusiveCableSettingReconnects) {
    reconnect_road(*this, *sandbox_, InputMode::LowLatency, true);
}

// Runs the command with standard output in a file; returns the exit code and the output.
std::pair<int, std::string> devices_command_output() {
    std::fflush(stdout);
    char path[] = "/tmp/ombrix-devices-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(1);
    dup2(fd, 1);
    const int rc = run_devices_command();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(path);
    return {rc, ss.str()};
}

TEST_F(EngineSandbox, DevicesCommandListsTheNamesUnderTheirHeadings) {
    auto [rc, out] = devices_command_output();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("Inputs (input_device, in the Standard, LowLatency and Exclusive modes):\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  Monitor of Ombrix Test Mic\n"), std::string::npos) << out;
    const auto outputs = out.find("Outputs (output_device, monitor_device):\n  Headphones\n");
    EXPECT_NE(outputs, std::string::npos) << out;
    EXPECT_NE(out.find("\n  CABLE Input\n", outputs), std::string::npos) << out;
    EXPECT_NE(out.find("ASIO drivers (asio_device, in the Asio mode):\n  (none)\n"), std::string::npos) << out;

    const std::string server = getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/ombrix/native", 1);
    auto [rc2, out2] = devices_command_output();
    setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_EQ(rc2, 1);
    EXPECT_EQ(out2.find("CABLE Input"), std::string::npos);
    EXPECT_NE(out2.find("ASIO drivers (asio_device, in the Asio mode):\n  (none)\n"), std::string::npos) << out2;
}

}  // namespace
}  // namespace ombrix
