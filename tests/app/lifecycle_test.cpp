// Engine life cycle on a fake pipeline: start, stop, the owner thread's teardown, the device-change
// restart, and a take in progress finished on the owner thread before the teardown.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/app/fake_pipeline.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using test::HostRig;
using test::PipelineControl;

// Each test drives a HostRig's host through the engine calls, while the shared PipelineControl
// counts starts and teardowns and can hold either one open. The owner thread does the slow work,
// and its replies change the host when the test pumps supervise_engine, which turns Starting into
// Running or Failed and delivers finished takes. So waits for host state pump, while waits for the
// owner thread's progress use ctl->wait_for. A hold must be set before the call it is to block, or
// the fake may already be past that point. Tests with a take hand the fake a recorder before the
// start, so the running engine carries it.
TEST(HostLifeCycle, StopWhileIdleOrFailedOnlyDisarms) {
    HostRig rig;
    rig.host.reconnect_armed = true;
    stop_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    EXPECT_FALSE(rig.host.reconnect_armed);
    // Failed is written by hand with no engine behind it, so the second stop has nothing to tear
    // down and must still end in Idle and disarmed.
    rig.host.engine_state = engine_state::Failed{"x"};
    rig.host.reconnect_armed = true;
    stop_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    EXPECT_FALSE(rig.host.reconnect_armed);
}

TEST(HostLifeCycle, StartHandsTheSettingsOverAndRuns) {
    HostRig rig;
    // An empty monitor name must reach the config as no monitor at all, while the snapshot in
    // Running keeps it as an empty string.
    rig.host.settings.monitor_device = "";
    // In Standard mode the 256 stays in the device snapshot but is left out of the config.
    rig.host.settings.asio_buffer = 256;
    rig.host.settings.cable_exclusive = true;
    // A non-zero value makes the reset to 0 by restart_engine visible.
    rig.host.heartbeat = 77;
    auto [speech_tx, speech_rx] = speech_feed_new();
    rig.host.services.speech_feed = speech_tx;
    rig.host.services.ai_client = std::make_shared<RvcClient>();
    restart_engine(rig.host);
    // Checked before the first pump, so the state is still Starting however fast the fake answers.
    EXPECT_TRUE(std::holds_alternative<engine_state::Starting>(rig.host.engine_state));
    EXPECT_EQ(rig.host.heartbeat, 0u);
    ASSERT_TRUE(rig.pump_until_not_starting());
    const auto* run = std::get_if<engine_state::Running>(&rig.host.engine_state);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->info.out_name, "CABLE Input");
    EXPECT_EQ(run->devices, (DeviceSnapshot{"USB Mic", "CABLE Input", "", 256, InputMode::Standard}));
    EXPECT_EQ(run->status, rig.ctl->last_status);

    // The configs are filled in by the start on another thread, hence the lock. Being declared
    // after the rig, it is released before the rig is destroyed.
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
    // With this mode the input name handed over is the driver's, not the stored microphone, and
    // the buffer size that Standard mode drops is passed on.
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
    // Set before the stop, otherwise the owner thread could finish the teardown before the test
    // looks.
    rig.ctl->set([](PipelineControl& c) { c.hold_teardown = true; });
    stop_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    // The owner thread is in the teardown and stays there; stop_engine has long returned.
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardown_begun; }));
    // teardown_begun with a count of 0 means the teardown was entered but not completed; the count
    // rises at its end.
    EXPECT_EQ(rig.ctl->teardowns, 0);
    rig.ctl->set([](PipelineControl& c) { c.hold_teardown = false; });
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
    // The name proves that the teardown ran on the owner thread and not on the thread that called
    // stop_engine.
    EXPECT_EQ(rig.ctl->teardown_thread, "ombrix-engine-owner");
}

TEST(HostLifeCycle, StopWhileStartingTearsTheLateEngineDownAtOnce) {
    HostRig rig;
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    // The fake counts a start on entry, before the hold, so this wait makes sure the stop meets a
    // start already in progress.
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.starts == 1; }));
    stop_engine(rig.host);
    rig.ctl->set([](PipelineControl& c) { c.hold_start = false; });
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
    // Gives the host a chance to pick up the late start's reply, which must not turn Idle back
    // into Running.
    supervise_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
}

TEST(HostLifeCycle, RestartDropsTheOldEngineAndIgnoresItsReply) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    // The second start is counted while it is held, so one teardown and two starts mean the old
    // engine is gone and the new one is not yet ready.
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1 && c.starts == 2; }));
    EXPECT_TRUE(std::holds_alternative<engine_state::Starting>(rig.host.engine_state));
    rig.ctl->set([](PipelineControl& c) { c.hold_start = false; });
    ASSERT_TRUE(rig.pump_until_not_starting());
    EXPECT_TRUE(engine_running(rig.host));
    stop_engine(rig.host);
    // One teardown for the engine that was replaced and one for its successor.
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 2; }));
}

TEST(HostLifeCycle, FailedStartShowsItsText) {
    HostRig rig;
    rig.ctl->fail_text = "no input device matching \"USB Mic\". Run `ombrix devices` to see the names.";
    restart_engine(rig.host);
    ASSERT_TRUE(rig.pump_until_not_starting());
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), *rig.ctl->fail_text);
    // A start that fails with an ordinary error does not arm the reconnect, so the host does not
    // retry by itself.
    EXPECT_FALSE(rig.host.reconnect_armed);
}

// A refused thread leaves a failed start to show, not an ended program (which would lose what
// is not saved yet).
TEST(HostLifeCycle, OwnerThreadThatCannotStartLeavesFailed) {
    HostRig rig;
    // Refuses the owner thread alone and passes other names on to the real spawn, so the failure
    // can come from no other thread.
    rig.host.services.spawn_thread = [](std::string name, std::function<void()> fn) -> Result<NamedThread> {
        if (name == "ombrix-engine-owner") return fail("Resource temporarily unavailable");
        return NamedThread::spawn(std::move(name), std::move(fn));
    };
    restart_engine(rig.host);
    // No pump is needed: without an owner thread there is no reply to wait for, so restart_engine
    // sets Failed itself.
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), "spawn engine thread: Resource temporarily unavailable");
    EXPECT_EQ(rig.starts(), 0);
    // With the service empty the host spawns threads its usual way, and the start that follows
    // shows that the refused one left nothing in its path.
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
    // The restart depends on the snapshot in Running, which holds input, output, monitor, buffer
    // and mode. A new buffer size therefore restarts even in Standard mode, where the config omits
    // it, while the channel and the driver name do not. A cleared input or output name is no new
    // choice and leaves the engine running.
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
        // Read without pumping, so a restart still shows as Starting and cannot be mistaken for an
        // engine that was left alone.
        EXPECT_EQ(std::holds_alternative<engine_state::Starting>(rig.host.engine_state), c.restarts);
        EXPECT_EQ(engine_running(rig.host), !c.restarts);
        stop_engine(rig.host);
        // Comparing the two counters, rather than expecting a fixed number, suits both the rows
        // that restart and those that do not.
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
    // The engine now runs and the output differs from the one set when the start was asked for,
    // yet this call must not restart it: the start count stays at 1.
    restart_on_device_change(rig.host);
    EXPECT_TRUE(engine_running(rig.host));
    EXPECT_EQ(rig.starts(), 1);
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs this writable string; the
        // path copies the result before the string goes.
        std::string t = (std::filesystem::temp_directory_path() / "ombrix-host-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A stand-in recorder whose stop answers only once the test lets it (or after 10 s).
struct SlowRecorder {
    RecorderControl control;
    std::shared_ptr<PipelineControl> ctl;
    std::atomic<bool> release{false};
    // False after a reply means the 10 s limit ended the wait, as happens when a stop blocks until
    // the take is finished.
    std::atomic<bool> released_in_time{false};
    // Stays at -1 until a Stop is handled; 0 then means that no teardown had completed when the
    // take was finished.
    std::atomic<int> teardowns_at_reply{-1};
    std::thread thread;

    explicit SlowRecorder(std::shared_ptr<PipelineControl> c) : ctl(std::move(c)) {
        auto [tx, rx] = channel_bounded<RecorderCommand>(4);
        // take_running starts as true, so the host sees a take in progress without one having been
        // started.
        control = RecorderControl{tx, std::make_shared<std::atomic<std::uint64_t>>(0),
                                  std::make_shared<std::atomic<bool>>(true)};
        // Handles a single command and ends, so a second Stop would never get a take back. A
        // closed channel or another command ends it without a reply.
        thread = std::thread([this, rx = std::move(rx)]() mutable {
            auto c = rx.recv();
            if (!c) return;
            auto* stop = std::get_if<RecorderCommand::Stop>(&c->kind);
            if (!stop) return;
            // The limit lets a host that wrongly waits inside the stop get through in the end, so
            // the test fails on its checks instead of hanging.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!release.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            released_in_time = release.load();
            {
                // The count is read before the reply is sent, so a teardown that the reply itself
                // sets off cannot be included.
                std::lock_guard lk(ctl->mu);
                teardowns_at_reply = ctl->teardowns;
            }
            // Cleared before the reply, so whoever receives the take no longer sees one running.
            control.take_running->store(false);
            TakeInfo info;
            info.name = "Take 07";
            (void)stop->reply.send(std::move(info));
        });
    }
    ~SlowRecorder() {
        // Without this the join could sit out the rest of the 10 s.
        release = true;
        thread.join();
    }
};

// The condition is tested before the deadline, so one that already holds returns true without a
// pump, and the last pump is still followed by a check.
bool pump_until(HostRig& rig, const std::function<bool()>& done, std::chrono::milliseconds d = 10s) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        supervise_engine(rig.host);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(HostLifeCycle, StopLeavesTheTakeToTheOwnerThreadWhichFinishesItBeforeTheTeardown) {
    HostRig rig;
    SlowRecorder rec(rig.ctl);
    rig.ctl->recorder = rec.control;
    ASSERT_TRUE(rig.start_running());

    stop_engine(rig.host);  // returns with the take still being finished
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    // Idle does not mean the take is done: this counter is what tells that one is still on its
    // way.
    EXPECT_EQ(rig.host.takes_finishing->load(), 1u);
    rec.release = true;
    ASSERT_TRUE(pump_until(rig, [&] { return rig.host.takes.size() == 1; }));
    EXPECT_EQ(rig.host.takes[0].name, "Take 07");
    EXPECT_TRUE(rec.released_in_time) << "the stop waited for the take";
    EXPECT_EQ(rec.teardowns_at_reply.load(), 0) << "the engine went before its take was finished";
    EXPECT_EQ(rig.host.takes_finishing->load(), 0u);
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
}

TEST(HostLifeCycle, QuitRightAfterAStopWaitsPastItsLimitForTheTake) {
    HostRig rig;
    SlowRecorder rec(rig.ctl);
    rig.ctl->recorder = rec.control;
    ASSERT_TRUE(rig.start_running());
    stop_engine(rig.host);
    const auto t0 = std::chrono::steady_clock::now();  // before the releaser starts its 300 ms
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        rec.release = true;
    });
    // The limit is 50 ms but the take comes after 300 ms, so true can be returned only by waiting
    // beyond the limit for it.
    EXPECT_TRUE(quit_engine(rig.host, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    release.join();
    // The test never pumps here, so quit_engine must itself put the take on the host before it
    // returns.
    ASSERT_EQ(rig.host.takes.size(), 1u);
    EXPECT_EQ(rig.host.takes[0].name, "Take 07");
    EXPECT_EQ(rig.ctl->teardowns, 1);
}

// STOP, then the engine stops, restarts or quits before the recorder has finished the take: the
// take lands once, the teardown waits for it, and a quit waits past its limit for it.
TEST(HostLifeCycle, TakeStoppedByHandLandsOnceWhateverEndsTheEngineMeanwhile) {
    for (const std::string road : {"stop", "restart", "quit"}) {
        SCOPED_TRACE(road);
        HostRig rig;
        SlowRecorder rec(rig.ctl);
        rig.ctl->recorder = rec.control;
        ASSERT_TRUE(rig.start_running());
        // This sends the recorder its one Stop. Whatever ends the engine afterwards has to take
        // over that pending reply, not ask again.
        stop_take(rig.host, rec.control);
        EXPECT_TRUE(take_stopping(rig.host));
        EXPECT_EQ(rig.host.takes_finishing->load(), 1u);
        const auto t0 = std::chrono::steady_clock::now();  // before the releaser starts its 300 ms
        std::thread release([&] {
            std::this_thread::sleep_for(300ms);
            rec.release = true;
        });
        // A quit blocks until the take is in, so its duration is measured; stop and restart return
        // at once and the test pumps for the result.
        if (road == "quit") {
            EXPECT_TRUE(quit_engine(rig.host, 50ms));
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
        } else {
            if (road == "stop") stop_engine(rig.host);
            else restart_engine(rig.host);
            EXPECT_FALSE(take_stopping(rig.host)) << "the owner thread awaits it now";
            EXPECT_EQ(rig.host.takes_finishing->load(), 1u);
            ASSERT_TRUE(pump_until(
                rig, [&] { return !rig.host.takes.empty() && rig.host.takes_finishing->load() == 0; }));
            if (road == "restart") {
                ASSERT_TRUE(pump_until(rig, [&] { return engine_running(rig.host); }));
            }
        }
        release.join();
        ASSERT_EQ(rig.host.takes.size(), 1u);
        EXPECT_EQ(rig.host.takes[0].name, "Take 07");
        // The outer optional says that an outcome arrived, the inner value that it was a take and
        // not an error text.
        ASSERT_TRUE(rig.host.last_take && rig.host.last_take->has_value()) << "no second Stop replaced it";
        EXPECT_TRUE(rec.released_in_time);
        EXPECT_EQ(rec.teardowns_at_reply.load(), 0) << "the engine went before its take was finished";
        // After a restart an engine is still running, so this quit must end it before starts and
        // teardowns can be equal.
        if (road != "quit") {
            EXPECT_TRUE(quit_engine(rig.host, 2s));
        }
        EXPECT_EQ(rig.host.takes.size(), 1u);
        EXPECT_EQ(rig.ctl->teardowns, rig.ctl->starts);
    }
}

TEST(HostLifeCycle, StopThatIsNeverAnsweredLandsAsTextAtItsLimit) {
    HostRig rig;
    // The receiver stays alive to the end of the test, so the Stop is queued successfully and what
    // fails is the wait for its reply.
    auto [tx, rx] = channel_bounded<RecorderCommand>(kRecorderCommandCapacity);  // nobody reads it
    const RecorderControl rc{tx, std::make_shared<std::atomic<std::uint64_t>>(0),
                             std::make_shared<std::atomic<bool>>(true)};
    // No engine was started: stop_take works from the recorder control alone, and the limit is
    // passed in to keep the test short.
    stop_take(rig.host, rc, 50ms);
    ASSERT_TRUE(pump_until(rig, [&] { return !take_stopping(rig.host); }));
    ASSERT_TRUE(rig.host.last_take);
    EXPECT_EQ(*rig.host.last_take,
              std::unexpected(std::string("recorder not responding: timed out waiting on receive operation")));
    EXPECT_TRUE(rig.host.takes.empty());
    EXPECT_EQ(rig.host.takes_finishing->load(), 0u);
}

std::uint32_t le32_at(const std::string& b, std::size_t at) {
    // Reads the lowest byte first: 0x40 0x38 0x00 0x00 gives 0x3840, which is 14400. The cast to
    // uint8_t keeps bytes from 0x80 up from being sign-extended. The caller must make sure that
    // four bytes exist at this offset.
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// A take running when the engine restarts, or when a quit follows an engine stop or STOP at once,
// is whole.
TEST(HostLifeCycle, RestartOrQuitRightAfterAStopLeavesWholeTakeFiles) {
    for (const std::string road : {"restart", "quit", "STOP then quit"}) {
        SCOPED_TRACE(road);
        const bool quit = road != "restart";
        // Declared before the rig, so the directory is deleted after the rig and its recorder are
        // gone.
        TempDir dir;
        HostRig rig;
        rig.ctl->with_recorder = true;
        std::vector<TakeOutcome> seen;
        // With this service set, outcomes go to the list here, which lets the test see a take that
        // is reported twice.
        rig.host.services.add_take = [&](TakeOutcome o) { seen.push_back(std::move(o)); };
        ASSERT_TRUE(rig.start_running());
        // A copy, because the Running state it comes from is replaced by the stop or restart
        // below.
        const RecorderControl rc = *running_recorder(rig.host);
        auto name = start_take_request(rc, TakeStartFields{dir.path, 0, RecFormat::Int24, true, true});
        ASSERT_TRUE(name) << name.error().describe();
        constexpr std::uint64_t kSamples = 4800;
        {
            std::lock_guard lk(rig.ctl->mu);
            for (std::uint64_t i = 0; i < kSamples; ++i) {
                rig.ctl->raw_tap.push(0.25f);
                rig.ctl->processed_tap.push(-0.25f);
            }
        }
        // Stopping earlier could leave samples unrecorded, and the exact file size below would not
        // hold.
        ASSERT_TRUE(pump_until(rig, [&] { return rc.recorded_samples->load() >= kSamples; }));

        if (quit) {
            if (road == "quit") stop_engine(rig.host);
            else stop_take(rig.host, rc);
            EXPECT_TRUE(quit_engine(rig.host, 50ms));
        } else {
            restart_engine(rig.host);
            // The old engine's take and the new engine's start are separate results, so both are
            // awaited.
            ASSERT_TRUE(pump_until(rig, [&] { return engine_running(rig.host) && !seen.empty(); }));
        }
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_TRUE(seen[0]) << seen[0].error();
        EXPECT_EQ(seen[0]->name, *name);
        for (const auto& path : {seen[0]->raw_path, seen[0]->processed_path}) {
            ASSERT_TRUE(path);
            std::ifstream f(*path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // Int24 takes 3 bytes a sample: 68 header bytes and 3 * 4800 = 14400 data bytes make
            // 14468. The size field at offset 4 must then be 14460, and the data length at offset
            // 64, the header's last four bytes, 14400.
            ASSERT_EQ(bytes.size(), 68 + 3 * kSamples) << *path;
            EXPECT_EQ(le32_at(bytes, 4), bytes.size() - 8) << *path;
            EXPECT_EQ(le32_at(bytes, 64), 3 * kSamples) << *path;
        }
        if (!quit) quit_engine(rig.host, 2s);
        EXPECT_EQ(rig.ctl->teardowns, rig.ctl->starts);
    }
}

TEST(HostLifeCycle, TakeThatCannotBeStoppedIsReportedAndTheStopGoesOn) {
    HostRig rig;  // no add_take service: the host keeps the outcome
    ASSERT_TRUE(rig.start_running());
    auto& run = std::get<engine_state::Running>(rig.host.engine_state);
    // Puts a take in progress on the running engine by hand, with a channel whose receiver is
    // destroyed before the stop. The Stop then fails at once with "recorder stopped" instead of
    // running into a time limit.
    auto [tx, rx] = channel_bounded<RecorderCommand>(4);
    run.recorder.commands = tx;
    run.recorder.take_running = std::make_shared<std::atomic<bool>>(true);
    { auto gone = std::move(rx); }
    stop_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
    ASSERT_TRUE(pump_until(rig, [&] { return rig.host.last_take.has_value(); }));
    EXPECT_EQ(*rig.host.last_take, std::unexpected(std::string("recorder stopped")));
    EXPECT_TRUE(rig.host.takes.empty());
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
}

// Threads of this process whose system name starts with `prefix`.
int threads_named(const std::string& prefix) {
    int n = 0;
    // Linux lists one directory per thread here, and its comm file holds at most 15 characters of
    // the name, so "ombrix-engine-owner" reads "ombrix-engine-o". A thread that ends during the
    // walk leaves an empty name and is not counted.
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
        // Round 0 picks "Headset Mic" against the initial "USB Mic" and the names then alternate,
        // so each round is a real device change.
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
    // All the restarts so far share one owner thread; a thread per restart would show up here.
    EXPECT_EQ(threads_named("ombrix-engine-o"), 1);

    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    // Counting from here avoids assuming how many of the unawaited restarts got as far as a start.
    const int before = rig.starts();
    restart_engine(rig.host);
    // The quit has to arrive while this start is held, not before the owner thread reaches it.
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
    // At no time were two engines alive together, even with a 5 ms teardown between them.
    EXPECT_EQ(rig.ctl->max_live, 1);
    EXPECT_EQ(rig.ctl->live, 0);
    EXPECT_EQ(rig.ctl->teardowns, rig.ctl->starts);
    EXPECT_FALSE(rig.host.owner);
    // A joined thread can stay listed for a moment while the kernel finishes its exit.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (threads_named("ombrix-engine-o") != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(threads_named("ombrix-engine-o"), 0);
}

TEST(HostLifeCycle, QuitGivesUpOnAStuckTeardownAtItsLimit) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    rig.ctl->set([](PipelineControl& c) { c.hold_teardown = true; });
    const auto t0 = std::chrono::steady_clock::now();
    // False reports that the limit passed with the teardown unfinished. No take is pending here,
    // so nothing extends the 200 ms.
    EXPECT_FALSE(quit_engine(rig.host, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The owner thread outlives the quit that gave up on it, so the hold is lifted and its
    // teardown awaited before the test ends.
    rig.ctl->set([](PipelineControl& c) { c.hold_teardown = false; });
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));
}

}  // namespace
}  // namespace ombrix
