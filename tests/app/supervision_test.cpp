// Engine supervision on a fake pipeline and a clock the test moves: start replies, lost devices,
// the heartbeat, the one automatic reconnection, and the device polls.
#include <gtest/gtest.h>

#include "app/device_lists.hpp"
#include "tests/app/fake_pipeline.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using test::HostRig;
using test::PipelineControl;

// Frames (with the clock still) until the running poll is over.
void pump_until_poll_done(HostRig& rig) {
    // Measured on the real clock, because the poll answers from a thread of its own while the
    // rig's clock stands still. After 10 s the loop gives up without reporting it, so a test that
    // depends on the answer has to check the lists or device_poll itself.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (rig.host.device_poll && std::chrono::steady_clock::now() < until) {
        // Only a frame can take the poll's answer and clear device_poll; sleeping alone would
        // never end the loop.
        supervise_engine(rig.host);
        std::this_thread::sleep_for(1ms);
    }
}

// The owner thread counts its start when it runs: wait for it.
bool started(HostRig& rig, int n) {
    // The count must match exactly: one start too many fails the wait after 5 s just as a missing
    // one does. No frames run here, so the start has to be under way before the call.
    return rig.ctl->wait_for([n](PipelineControl& c) { return c.starts == n; }, 5s);
}

// Moves the clock to the next poll and lets it answer.
void next_poll(HostRig& rig) {
    // Two seconds is the poll interval, so the first frame begins a poll and the pump runs frames
    // until one takes the answer. That frame also acts on the fresh lists, which is why callers
    // can wait for a new start right after this returns.
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    pump_until_poll_done(rig);
}

// Follows one loss through each stage of the retries: old lists, lists without the microphone, a
// start that fails, and at last a start that works. The start count tells the stages apart, since
// it grows by one for each attempt, failed ones included.
TEST(HostSupervision, ReconnectionKeepsTryingOnFreshListsUntilTheEngineRuns) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    rig.ctl->last_status->set_error("Mic stream error: the device went away");
    supervise_engine(rig.host);
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), "Mic stream error: the device went away — waiting to reconnect...");
    EXPECT_TRUE(rig.host.reconnect_armed);
    // The teardown happens on another thread, so the count is waited for and not read at once.
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));

    // The lists from before the loss still hold the microphone: they prove nothing.
    rig.clock.advance(2s);
    // Moves the start of the poll interval to the present reading of the rig's clock. Without this
    // the 2 s just added would make the next frame begin a poll, and the old lists would no longer
    // be what is tested.
    rig.host.device_poll_at = Instant(std::chrono::nanoseconds(rig.clock.ns->load()));  // no poll yet
    supervise_engine(rig.host);
    EXPECT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(rig.starts(), 1);

    // Gone for a while: polls that do not list it change nothing, however many.
    rig.lists.set(DeviceLists{{}, {"Headphones", "CABLE Input"}, {"JACK"}});
    // Four polls cover 8 s of the rig's time. The start count stays at 1, the start from before
    // the loss, and the stored name is not swapped for another device.
    for (int i = 0; i < 4; ++i) next_poll(rig);
    EXPECT_EQ(rig.starts(), 1);
    EXPECT_EQ(rig.host.settings.input_device, "USB Mic");
    EXPECT_TRUE(rig.host.reconnect_armed);

    // Listed again, but the start fails: still armed, tried again on the next fresh lists.
    rig.lists.set(DeviceLists{{"USB Mic"}, {"Headphones", "CABLE Input"}, {"JACK"}});
    // Set before the poll, because the frame that takes the fresh lists already launches the
    // attempt that has to fail.
    rig.ctl->fail_text = "the device is busy";
    next_poll(rig);
    EXPECT_TRUE(started(rig, 2));
    ASSERT_TRUE(rig.pump_until_not_starting());
    ASSERT_NE(rig.failed_text(), nullptr);
    // A failed retry shows its own reason in place of the first loss, with the same waiting
    // suffix.
    EXPECT_EQ(*rig.failed_text(), "the device is busy — waiting to reconnect...");
    EXPECT_TRUE(rig.host.reconnect_armed);
    next_poll(rig);
    EXPECT_TRUE(started(rig, 3));
    rig.ctl->fail_text.reset();
    ASSERT_TRUE(rig.pump_until_not_starting());
    next_poll(rig);
    EXPECT_TRUE(started(rig, 4));
    ASSERT_TRUE(rig.pump_until_not_starting());
    EXPECT_TRUE(engine_running(rig.host));
    // The flag stays up through the failed attempts and drops only when one of them reaches
    // Running.
    EXPECT_FALSE(rig.host.reconnect_armed);
    stop_engine(rig.host);
}

// The devices stay listed the whole time, so each of the three polls after the stop would be
// reason enough to start again if the flag were still armed. The count of 1 and the Idle state
// show that stopping cancels the retries.
TEST(HostSupervision, UserStopEndsTheRetries) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    rig.ctl->last_status->set_error("gone");
    supervise_engine(rig.host);
    ASSERT_TRUE(rig.host.reconnect_armed);
    stop_engine(rig.host);
    for (int i = 0; i < 3; ++i) next_poll(rig);
    EXPECT_EQ(rig.starts(), 1);
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(rig.host.engine_state));
}

// A launch with devices missing starts nothing: it goes straight to Failed with a waiting text and
// arms the same retry that follows a loss. The later start therefore comes from a poll, with no
// second call to start_at_launch.
TEST(HostSupervision, LaunchWaitsForStoredDevicesAndStartsWhenTheyAppear) {
    struct Case {
        const char* what;
        Settings change;
        DeviceLists at_launch;
        const char* waiting;
    };
    // Builds settings with both devices stored, then lets the case change them; only the second
    // case does, by clearing the output.
    auto with = [](auto f) {
        Settings s = settings_default();
        s.input_mode = InputMode::Standard;
        s.input_device = "USB Mic";
        s.output_device = "CABLE Input";
        f(s);
        return s;
    };
    // In the second case Headphones is listed, yet it is not taken as the output for the cable:
    // the empty name stays empty until CABLE Input appears.
    const Case cases[] = {
        {"stored microphone missing", with([](Settings&) {}), {{"Other Mic"}, {"CABLE Input"}, {}},
         "\"USB Mic\" not connected — waiting..."},
        {"no cable yet", with([](Settings& s) { s.output_device.clear(); }), {{"USB Mic"}, {"Headphones"}, {}},
         "No output for the cable: create the virtual cable or choose an output — waiting..."},
        {"no sound server", with([](Settings&) {}), DeviceLists::no_server(),
         "The sound server is not running — waiting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostRig rig;
        rig.host.settings = c.change;
        rig.lists.set(c.at_launch);
        // Has to follow the two lines above, since it loads the case's lists into the host and
        // start_at_launch judges by them.
        refresh_devices(rig.host);
        start_at_launch(rig.host);
        ASSERT_NE(rig.failed_text(), nullptr);
        EXPECT_EQ(*rig.failed_text(), c.waiting);
        EXPECT_TRUE(rig.host.reconnect_armed);
        EXPECT_EQ(rig.host.settings.input_device, c.change.input_device) << "a stored name is never replaced";
        // This poll brings the same lists again, so it must not cause a start.
        next_poll(rig);
        EXPECT_EQ(rig.starts(), 0);
        // One set of lists ends the wait in all three cases: it has the stored microphone, the
        // cable, and a sound server that answers. Other Mic comes first, so the stored microphone
        // is not simply the first entry.
        rig.lists.set(DeviceLists{{"Other Mic", "USB Mic"}, {"Headphones", "CABLE Input"}, {}});
        next_poll(rig);
        EXPECT_TRUE(started(rig, 1));
        ASSERT_TRUE(rig.pump_until_not_starting());
        EXPECT_TRUE(engine_running(rig.host));
        // In the second case this name was empty at launch and was filled in by the poll.
        EXPECT_EQ(rig.host.settings.output_device, "CABLE Input");
        stop_engine(rig.host);
    }
}

// The engine counts as lost when in_callbacks has not changed for 3 s. The time runs from the last
// change a frame has seen, or from the moment Running began if there was none.
TEST(HostSupervision, HeartbeatThatStopsForThreeSeconds) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    auto& beats = rig.ctl->last_status->in_callbacks;
    rig.clock.advance(2900ms);
    supervise_engine(rig.host);
    EXPECT_TRUE(engine_running(rig.host));  // the first callback may come late
    beats.fetch_add(1);
    // This frame notes the new count at 2.9 s. Without it the beat would first be seen after the
    // next advance, and the 3 s would run from there.
    supervise_engine(rig.host);
    rig.clock.advance(2999ms);
    supervise_engine(rig.host);
    EXPECT_TRUE(engine_running(rig.host));
    // Brings the silence to 2999 + 1 = 3000 ms, so the limit itself already counts as lost.
    rig.clock.advance(1ms);
    supervise_engine(rig.host);
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), "Device disconnected — waiting to reconnect...");
    EXPECT_TRUE(rig.host.reconnect_armed);
}

TEST(HostSupervision, ReplyAndErrorInTheSameFrame) {
    HostRig rig;
    // Puts the error in the status before the start reply is taken, so that both are waiting for
    // the same frame.
    rig.ctl->error_at_start = "cable stream error: the device went away";
    restart_engine(rig.host);
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.last_status != nullptr; }));
    // The reply may still be on its way; the frame that takes it also sees the error.
    for (int i = 0; i < 2000 && std::holds_alternative<engine_state::Starting>(rig.host.engine_state); ++i) {
        supervise_engine(rig.host);
        if (std::holds_alternative<engine_state::Starting>(rig.host.engine_state)) std::this_thread::sleep_for(1ms);
    }
    // The loop ends at the first frame that leaves Starting. Had that frame taken only the reply,
    // the state would be Running here and there would be no failure text.
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), "cable stream error: the device went away — waiting to reconnect...");
    EXPECT_TRUE(rig.host.reconnect_armed);
}

TEST(HostSupervision, HeartbeatIsNotWatchedWhileStarting) {
    HostRig rig;
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    // Far more than the 3 s of silence that would fail a running engine, and no callback has come
    // yet.
    rig.clock.advance(10s);
    supervise_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Starting>(rig.host.engine_state));
    rig.ctl->set([](PipelineControl& c) { c.hold_start = false; });
    ASSERT_TRUE(rig.pump_until_not_starting());
    EXPECT_TRUE(engine_running(rig.host));  // Running restarts the heartbeat's clock
    stop_engine(rig.host);
}

TEST(HostSupervision, ReconnectionWaitsUntilInputAndOutputAreListed) {
    struct Case {
        const char* what;
        InputMode mode;
        DeviceLists lists;
        bool restarts;
    };
    // The missing input is listed as "USB Mic 2", which begins with the stored name, so a match on
    // part of a name would wrongly restart. Driver mode needs the driver and the output: it
    // restarts with no inputs listed, and does not restart when only the driver is absent.
    const Case cases[] = {
        {"both listed", InputMode::Standard, {{"USB Mic"}, {"CABLE Input"}, {}}, true},
        {"input missing", InputMode::Standard, {{"USB Mic 2"}, {"CABLE Input"}, {"JACK"}}, false},
        {"output missing", InputMode::Standard, {{"USB Mic"}, {"Headphones"}, {}}, false},
        {"monitor is not looked for", InputMode::Standard, {{"USB Mic"}, {"CABLE Input"}, {}}, true},
        {"driver mode looks for the driver", InputMode::Asio, {{}, {"CABLE Input"}, {"JACK"}}, true},
        {"driver mode ignores the inputs", InputMode::Asio, {{"USB Mic"}, {"CABLE Input"}, {}}, false},
        {"names compare byte for byte", InputMode::Standard, {{"usb mic"}, {"CABLE Input"}, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostRig rig;
        rig.host.settings.input_mode = c.mode;
        // None of the cases list this monitor, so each one that restarts also shows that a missing
        // monitor holds nothing back.
        rig.host.settings.monitor_device = "Desk Speakers";
        ASSERT_TRUE(rig.start_running());
        rig.host.device_lists = c.lists;
        rig.ctl->last_status->set_error("gone");
        supervise_engine(rig.host);
        ASSERT_NE(rig.failed_text(), nullptr);
        rig.clock.advance(2s);
        // From here to the frame below, the test plays the part of a finished poll. The lists were
        // put in place before the loss, so they need a time after it or they would be ignored as
        // old.
        rig.host.device_poll.reset();  // no poll result may change the lists here
        rig.host.device_poll_at = Instant(std::chrono::nanoseconds(rig.clock.ns->load()));
        rig.host.device_lists_at = rig.host.device_poll_at;  // as fresh as a poll after the loss
        supervise_engine(rig.host);
        EXPECT_EQ(std::holds_alternative<engine_state::Starting>(rig.host.engine_state), c.restarts);
        // Exactly one of the two holds: a new start is under way, or the failure still stands.
        EXPECT_EQ(rig.failed_text() != nullptr, !c.restarts);
        stop_engine(rig.host);
        ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& p) { return p.teardowns == p.starts; }));
    }
}

TEST(HostDevicePoll, PollsRunTwoSecondsApartAndOnlyFillEmptyNames) {
    HostRig rig;
    rig.host.settings.input_device = "Studio Mic";  // stored, not listed: a poll keeps it
    // An empty name is filled from the list, and with CABLE Input, although Headphones comes
    // first.
    rig.host.settings.output_device = "";
    rig.lists.set(DeviceLists{{"USB Mic"}, {"Headphones", "CABLE Input"}, {}});
    supervise_engine(rig.host);
    EXPECT_FALSE(rig.host.device_poll);  // the first poll waits 2 s after start-up
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    ASSERT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_EQ(rig.host.settings.input_device, "Studio Mic");
    EXPECT_EQ(rig.host.settings.output_device, "CABLE Input");
    EXPECT_EQ(rig.host.device_lists.input_list, std::vector<std::string>{"USB Mic"});
    // The clock stood still while the poll ran, so 1999 ms falls one short of the interval and the
    // next millisecond completes it.
    rig.clock.advance(1999ms);
    supervise_engine(rig.host);
    EXPECT_FALSE(rig.host.device_poll);
    rig.clock.advance(1ms);
    supervise_engine(rig.host);
    EXPECT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_EQ(rig.lists.calls->load(), 3);  // two polls and the rig's own first listing
}

// A poll that finds no server replaces the old lists with empty ones instead of keeping them. The
// stored names stay and are reported as missing.
TEST(HostDevicePoll, AnEmptyPollIsARealAnswer) {
    HostRig rig;
    rig.lists.set(DeviceLists::no_server());  // the server is away
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    ASSERT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_FALSE(rig.host.device_poll);
    EXPECT_TRUE(rig.host.device_lists.input_list.empty());
    EXPECT_EQ(missing_devices(rig.host), (std::vector<std::string>{"USB Mic", "CABLE Input"}));
    EXPECT_EQ(rig.host.settings.input_device, "USB Mic");  // kept, shown as not connected

    rig.lists.set(DeviceLists{{"Headset Mic"}, {"CABLE Input"}, {}});
    // With the name cleared, the next poll may choose a microphone; a stored name would have been
    // kept.
    rig.host.settings.input_device.clear();
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    ASSERT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_EQ(rig.host.device_lists.input_list, std::vector<std::string>{"Headset Mic"});
    EXPECT_EQ(rig.host.settings.input_device, "Headset Mic");
    EXPECT_TRUE(missing_devices(rig.host).empty());
}

TEST(HostDevicePoll, PollThatCannotStartIsTriedAgain) {
    HostRig rig;
    // Shared, because the function object may be copied: each copy and the test then see the same
    // count.
    auto refused = std::make_shared<int>(0);
    rig.host.services.spawn_thread = [refused](std::string name, std::function<void()> fn) -> Result<NamedThread> {
        // The name is compared first, so other threads are neither counted nor refused. The first
        // poll sees 0 and fails; the second sees 1 and runs, which leaves the count at 2.
        if (name == "ombrix-dev-poll" && (*refused)++ == 0) return fail("Resource temporarily unavailable");
        return NamedThread::spawn(std::move(name), std::move(fn));
    };
    rig.lists.set(DeviceLists{{"Headset Mic"}, {"CABLE Input"}, {}});
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    // A second frame at the same time must not try again at once; the next attempt waits for the
    // full interval. The final count of 2 confirms it.
    supervise_engine(rig.host);
    EXPECT_FALSE(rig.host.device_poll);  // nothing will ever answer that one
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    ASSERT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_EQ(rig.host.device_lists.input_list, std::vector<std::string>{"Headset Mic"});
    EXPECT_EQ(*refused, 2);
}

TEST(HostDevicePoll, PollsRunWhateverTheEngineState) {
    HostRig rig;
    // Keeps the engine in Starting while a whole poll begins and is answered.
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    EXPECT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_FALSE(rig.host.device_poll);
    rig.ctl->set([](PipelineControl& c) { c.hold_start = false; });
    ASSERT_TRUE(rig.pump_until_not_starting());
    stop_engine(rig.host);
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

// Sets the lists by hand and runs no frames, so only the choice of text is tested. Driver mode
// takes its input from the driver but its output from the sound server, and the missing server is
// named even though the driver is listed.
TEST(HostSupervision, DriverModeStillWaitsForTheSoundServer) {
    test::HostRig rig;
    rig.host.settings.input_mode = InputMode::Asio;
    DeviceLists l = DeviceLists::no_server();
    l.asio_list = {"JACK"};
    rig.host.device_lists = l;
    EXPECT_EQ(waiting_for_devices_text(rig.host), "The sound server is not running");  // the output is its
    // An empty input list is no obstacle in this mode.
    rig.host.device_lists = DeviceLists({}, {"CABLE Input"}, {"JACK"});
    EXPECT_EQ(waiting_for_devices_text(rig.host), "");
    rig.host.device_lists = DeviceLists({}, {"CABLE Input"}, {});
    EXPECT_EQ(waiting_for_devices_text(rig.host), "\"JACK\" not connected");
}

}  // namespace
}  // namespace ombrix
