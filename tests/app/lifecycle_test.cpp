// Engine life cycle on a fake pipeline: start, stop, the owner thread's teardown, the device-change
// restart, and a take in progress finished before the stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/app/fake_pipeline.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using test::HostRig;
using test::PipelineControl;

TEST(HostLifeCycle, StopWhileIdleOrFailedOnlyDisarms) {
    HostRig rig;
    rig.host.reconnect_armed = true;
    stop_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    EXPECT_FALSE(rig.host.reconnect_armed);
    rig.host.engine_state = engine_state::Failed{"x"};
    rig.host.reconnect_armed = true;
    stop_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    EXPECT_FALSE(rig.host.reconnect_armed);
}

TEST(HostLifeCycle, StartHandsTheSettingsOverAndRuns) {
    HostRig rig;
    rig.host.settings.monitor_device = "";
    rig.host.settings.asio_buffer = 256;
    rig.host.settings.cable_exclusive = true;
    rig.host.heartbeat = 77;
    auto [speech_tx, speech_rx] = speech_feed_new();
    rig.host.services.speech_feed = speech_tx;
    rig.host.services.ai_client = std::make_shared<RvcClient>();
    restart_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Starting>(rig.host.engine_state));
    EXPECT_EQ(rig.host.heartbeat, 0u);
    ASSERT_TRUE(rig.pump_until_not_starting());
    const auto* run = std::get_if<engine_state::Running>(&rig.host.engine_state);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->info.out_name, "CABLE Input");
    EXPECT_EQ(run->devices, (DeviceSnapshot{"USB Mic", "CABLE Input", "", 256, InputMode::Standard}));
    EXPECT_EQ(run->status, rig.ctl->last_status);

    std::lock_guard lk(rig.ctl->mu);
    const EngineConfig& cfg = rig.ctl->configs.at(0);
    EXPECT_EQ(cfg.input_name, "USB Mic");
    EXPECT_EQ(cfg.output_name, "CABLE Input");
    EXPECT_FALSE(cfg.monitor_name);
    EXPECT_FALSE(cfg.asio_buffer);  // only in driver mode
    EXPECT_TRUE(cfg.cable_exclusive);
    EXPECT_TRUE(cfg.models_enabled);
    EXPECT_FLOAT_EQ(cfg.cable_latency_ms, 6.0f);
    EXPECT_FLOAT_EQ(cfg.monitor_latency_ms, 4.0f);
    EXPECT_TRUE(cfg.speech_feed);
    EXPECT_EQ(cfg.ai_client, rig.host.services.ai_client);
    EXPECT_EQ(cfg.input_mode, InputMode::Standard);
}

TEST(HostLifeCycle, DriverModeStartsOnTheDriverName) {
    HostRig rig;
    rig.host.settings.input_mode = InputMode::Asio;
    rig.host.settings.asio_buffer = 128;
    rig.host.settings.monitor_device = "Headphones";
    ASSERT_TRUE(rig.start_running());
    std::lock_guard lk(rig.ctl->mu);
    EXPECT_EQ(rig.ctl->configs.at(0).input_name, "JACK");
    EXPECT_EQ(rig.ctl->configs.at(0).asio_buffer, std::optional<std::uint32_t>(128));
    EXPECT_EQ(rig.ctl->configs.at(0).monitor_name, std::optional<std::string>("Headphones"));
}

TEST(HostLifeCycle, StopReturnsWhileTheTeardownIsStillBlocked) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    rig.ctl->set([](PipelineControl& c) { c.hold_teardown = true; });
    stop_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    // The owner thread is in the teardown and stays there; stop_engine has long returned.
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardown_begun; }));
    EXPECT_EQ(rig.ctl->teardowns, 0);
    rig.ctl->set([](PipelineControl& c) { c.hold_teardown = false; });
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
    EXPECT_EQ(rig.ctl->teardown_thread, "ombrix-engine-owner");
}

TEST(HostLifeCycle, StopWhileStartingTearsTheLateEngineDownAtOnce) {
    HostRig rig;
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.starts == 1; }));
    stop_engine(rig.host);
    rig.ctl->set([](PipelineControl& c) { c.hold_start = false; });
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
    supervise_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
}

TEST(HostLifeCycle, RestartDropsTheOldEngineAndIgnoresItsReply) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1 && c.starts == 2; }));
    EXPECT_TRUE(std::holds_alternative<engine_state::Starting>(rig.host.engine_state));
    rig.ctl->set([](PipelineControl& c) { c.hold_start = false; });
    ASSERT_TRUE(rig.pump_until_not_starting());
    EXPECT_TRUE(engine_running(rig.host));
    stop_engine(rig.host);
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 2; }));
}

TEST(HostLifeCycle, FailedStartShowsItsText) {
    HostRig rig;
    rig.ctl->fail_text = "no input device matching \"USB Mic\". Run `ombrix devices` to see the names.";
    restart_engine(rig.host);
    ASSERT_TRUE(rig.pump_until_not_starting());
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), *rig.ctl->fail_text);
    EXPECT_FALSE(rig.host.reconnect_armed);
}

// A refused thread leaves a failed start to show, not an ended program (which would lose what
// is not saved yet).
TEST(HostLifeCycle, OwnerThreadThatCannotStartLeavesFailed) {
    HostRig rig;
    rig.host.services.spawn_thread = [](std::string name, std::function<void()> fn) -> Result<NamedThread> {
        if (name == "ombrix-engine-owner") return fail("Resource temporarily unavailable");
        return NamedThread::spawn(std::move(name), std::move(fn));
    };
    restart_engine(rig.host);
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), "spawn engine thread: Resource temporarily unavailable");
    EXPECT_EQ(rig.starts(), 0);
    rig.host.services.spawn_thread = nullptr;
    ASSERT_TRUE(rig.start_running());
    stop_engine(rig.host);
}

TEST(HostLifeCycle, DeviceChangeRestartRule) {
    struct Case {
        const char* what;
        std::function<void(Settings&)> change;
        bool restarts;
    };
    const Case cases[] = {
        {"nothing changed", [](Settings&) {}, false},
        {"input", [](Settings& s) { s.input_device = "Headset Mic"; }, true},
        {"output", [](Settings& s) { s.output_device = "Headphones"; }, true},
        {"monitor", [](Settings& s) { s.monitor_device = "Headphones"; }, true},
        {"input mode", [](Settings& s) { s.input_mode = InputMode::LowLatency; }, true},
        {"buffer outside driver mode", [](Settings& s) { s.asio_buffer = 512; }, true},
        {"input channel", [](Settings& s) { s.input_channel = 2; }, false},
        {"driver outside driver mode", [](Settings& s) { s.asio_device = "Other"; }, false},
        {"output cleared", [](Settings& s) { s.output_device.clear(); }, false},
        {"input cleared", [](Settings& s) { s.input_device.clear(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostRig rig;
        ASSERT_TRUE(rig.start_running());
        c.change(rig.host.settings);
        restart_on_device_change(rig.host);
        EXPECT_EQ(std::holds_alternative<engine_state::Starting>(rig.host.engine_state), c.restarts);
        EXPECT_EQ(engine_running(rig.host), !c.restarts);
        stop_engine(rig.host);
        ASSERT_TRUE(rig.ctl->wait_for([&](PipelineControl& p) { return p.teardowns == p.starts; }));
    }
}

TEST(HostLifeCycle, ChoiceChangedWhileStartingCausesNoRestart) {
    HostRig rig;
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    rig.host.settings.output_device = "Headphones";
    restart_on_device_change(rig.host);  // not Running: nothing
    rig.ctl->set([](PipelineControl& c) { c.hold_start = false; });
    ASSERT_TRUE(rig.pump_until_not_starting());
    restart_on_device_change(rig.host);
    EXPECT_TRUE(engine_running(rig.host));
    EXPECT_EQ(rig.starts(), 1);
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "ombrix-host-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(HostLifeCycle, RunningTakeIsFinishedAndHandedOverBeforeTheStop) {
    TempDir dir;
    HostRig rig;
    rig.ctl->with_recorder = true;
    std::vector<TakeOutcome> seen;
    int teardowns_when_handed = -1;
    rig.host.services.add_take = [&](TakeOutcome o) {
        std::lock_guard lk(rig.ctl->mu);
        teardowns_when_handed = rig.ctl->teardowns;
        seen.push_back(std::move(o));
    };
    ASSERT_TRUE(rig.start_running());
    const RecorderControl* rc = running_recorder(rig.host);
    ASSERT_NE(rc, nullptr);
    auto name = start_take_request(*rc, TakeStartFields{dir.path, 0, RecFormat::Int24, true, true});
    ASSERT_TRUE(name) << name.error().describe();
    // The recorder raises its flag just after it answers.
    for (int i = 0; i < 2000 && !rc->take_running->load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(rc->take_running->load());

    stop_engine(rig.host);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(teardowns_when_handed, 0);
    ASSERT_TRUE(seen[0]) << seen[0].error();
    EXPECT_EQ(seen[0]->name, *name);
    ASSERT_TRUE(seen[0]->raw_path);
    EXPECT_TRUE(std::filesystem::exists(*seen[0]->raw_path));
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
}

TEST(HostLifeCycle, TakeThatCannotBeStoppedIsReportedAndTheStopGoesOn) {
    HostRig rig;  // no add_take service: the host keeps the outcome
    ASSERT_TRUE(rig.start_running());
    auto& run = std::get<engine_state::Running>(rig.host.engine_state);
    auto [tx, rx] = channel_bounded<RecorderCommand>(4);
    run.recorder.commands = tx;
    run.recorder.take_running = std::make_shared<std::atomic<bool>>(true);
    { auto gone = std::move(rx); }
    stop_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    ASSERT_TRUE(rig.host.last_take);
    EXPECT_EQ(*rig.host.last_take, std::unexpected(std::string("recorder stopped")));
    EXPECT_TRUE(rig.host.takes.empty());
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
}

// Threads of this process whose system name starts with `prefix`.
int threads_named(const std::string& prefix) {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(t.path() / "comm"), comm);
        if (comm.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

TEST(HostLifeCycle, RestartsNeverOverlapAndAQuitDuringOneEndsTheOwner) {
    HostRig rig;
    rig.ctl->teardown_time = 5ms;  // long enough for an overlapping start to show
    ASSERT_TRUE(rig.start_running());
    const auto r0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        rig.host.settings.input_device = i % 2 ? "USB Mic" : "Headset Mic";
        restart_on_device_change(rig.host);
        ASSERT_TRUE(rig.pump_until_not_starting());
        ASSERT_TRUE(engine_running(rig.host)) << "restart " << i;
    }
    std::printf("40 restarts in %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count());
    for (int i = 0; i < 40; ++i) restart_engine(rig.host);  // one after another, none waited for
    ASSERT_TRUE(rig.pump_until_not_starting());
    EXPECT_TRUE(engine_running(rig.host));
    EXPECT_EQ(threads_named("ombrix-engine-o"), 1);

    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    const int before = rig.starts();
    restart_engine(rig.host);
    ASSERT_TRUE(rig.ctl->wait_for([&](PipelineControl& c) { return c.starts == before + 1; }));
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        rig.ctl->set([](PipelineControl& c) { c.hold_start = false; });
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(quit_engine(rig.host, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    std::printf("quit during a restart took %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    release.join();

    std::lock_guard lk(rig.ctl->mu);
    EXPECT_EQ(rig.ctl->max_live, 1);
    EXPECT_EQ(rig.ctl->live, 0);
    EXPECT_EQ(rig.ctl->teardowns, rig.ctl->starts);
    EXPECT_FALSE(rig.host.owner);
    EXPECT_EQ(threads_named("ombrix-engine-o"), 0);
}

TEST(HostLifeCycle, QuitGivesUpOnAStuckTeardownAtItsLimit) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    rig.ctl->set([](PipelineControl& c) { c.hold_teardown = true; });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(quit_engine(rig.host, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    rig.ctl->set([](PipelineControl& c) { c.hold_teardown = false; });
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
}

}  // namespace
}  // namespace ombrix
