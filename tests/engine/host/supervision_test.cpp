// Engine supervision on a fake pipeline and a clock the test moves: start replies, lost devices,
// the heartbeat, the one automatic reconnection, and the device polls.
#include <gtest/gtest.h>

#include "engine/host/device_lists.hpp"
#include "tests/engine/host/fake_pipeline.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using test::HostRig;
using test::PipelineControl;

TEST(HostSupervision, ErrorTextStopsTheEngineAndArmsOneReconnection) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    // The error is only recorded in the status here; the host acts on it in its next
    // supervise_engine call.
    rig.ctl->last_status->set_error("Mic stream error: the device went away");
    supervise_engine(rig.host);
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), "Mic stream error: the device went away — waiting to reconnect...");
    EXPECT_TRUE(rig.host.reconnect_armed);
    // The teardown is waited for, since it need not be finished when supervise_engine returns.
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.teardowns == 1; }));

    // Listed at once, but the reconnection waits its 2 s.
    rig.clock.advance(1999ms);
    supervise_engine(rig.host);
    EXPECT_NE(rig.failed_text(), nullptr);
    rig.clock.advance(1ms);
    // Set before the frame that launches the second start, so that this start is the one that
    // fails.
    rig.ctl->fail_text = "no input device matching \"USB Mic\". Run `ombrix devices` to see the names.";
    supervise_engine(rig.host);
    EXPECT_TRUE(std::holds_alternative<engine_state::Starting>(rig.host.engine_state));
    // The flag is cleared when the attempt begins, not when its result arrives, so a failed
    // attempt cannot lead to another.
    EXPECT_FALSE(rig.host.reconnect_armed);
    ASSERT_TRUE(rig.pump_until_not_starting());
    ASSERT_NE(rig.failed_text(), nullptr);
    // The failed start shows its own text without the "waiting to reconnect" ending, as nothing is
    // waited for any more.
    EXPECT_EQ(*rig.failed_text(), *rig.ctl->fail_text);

    // A failed reconnection stays failed until the user acts.
    for (int i = 0; i < 5; ++i) {
        // Five steps of 3 s give the host 15 s, many times the 2 s delay, in which a further
        // attempt would show up as a third start.
        rig.clock.advance(3s);
        supervise_engine(rig.host);
    }
    EXPECT_EQ(rig.starts(), 2);
}

TEST(HostSupervision, HeartbeatThatStopsForThreeSeconds) {
    HostRig rig;
    ASSERT_TRUE(rig.start_running());
    auto& beats = rig.ctl->last_status->in_callbacks;
    rig.clock.advance(2900ms);
    supervise_engine(rig.host);
    EXPECT_TRUE(engine_running(rig.host));  // the first callback may come late
    beats.fetch_add(1);
    // This frame is needed: the 3 s count from the moment a frame notices the new callback count.
    // Without it the frame after the 2999 ms would be the first to see the change and would
    // restart the count there.
    supervise_engine(rig.host);
    rig.clock.advance(2999ms);
    supervise_engine(rig.host);
    EXPECT_TRUE(engine_running(rig.host));
    // Completes exactly 3000 ms without a callback, so the limit itself already counts as lost.
    rig.clock.advance(1ms);
    supervise_engine(rig.host);
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), "Device disconnected — waiting to reconnect...");
    EXPECT_TRUE(rig.host.reconnect_armed);
}

TEST(HostSupervision, ReplyAndErrorInTheSameFrame) {
    HostRig rig;
    // The fake pipeline starts successfully but its status carries this error from the beginning.
    rig.ctl->error_at_start = "cable stream error: the device went away";
    restart_engine(rig.host);
    ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& c) { return c.last_status != nullptr; }));
    // The reply may still be on its way; the frame that takes it also sees the error.
    for (int i = 0; i < 2000 && std::holds_alternative<engine_state::Starting>(rig.host.engine_state); ++i) {
        supervise_engine(rig.host);
        if (std::holds_alternative<engine_state::Starting>(rig.host.engine_state)) std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(rig.failed_text(), nullptr);
    EXPECT_EQ(*rig.failed_text(), "cable stream error: the device went away — waiting to reconnect...");
    EXPECT_TRUE(rig.host.reconnect_armed);
}

TEST(HostSupervision, HeartbeatIsNotWatchedWhileStarting) {
    HostRig rig;
    // Set before the restart, so the start cannot complete before the clock is moved.
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    // Far beyond the 3 s heartbeat limit. If this time counted once the engine runs, the first
    // frame after the start would report a lost device.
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
        // This name is in none of the lists below, so the cases that restart also show that a
        // missing monitor does not hold up the reconnection.
        rig.host.settings.monitor_device = "Desk Speakers";
        ASSERT_TRUE(rig.start_running());
        // Replaced only once the engine runs, so the lists decide about the reconnection and not
        // about the first start.
        rig.host.device_lists = c.lists;
        rig.ctl->last_status->set_error("gone");
        supervise_engine(rig.host);
        ASSERT_NE(rig.failed_text(), nullptr);
        rig.clock.advance(2s);
        rig.host.device_poll.reset();  // no poll result may change the lists here
        // Moving the clock by 2 s also makes a poll due. Setting the last poll time to now keeps
        // the next frame from starting one, whose result could replace the lists of the case.
        rig.host.device_poll_at = Instant(std::chrono::nanoseconds(rig.clock.ns->load()));
        supervise_engine(rig.host);
        EXPECT_EQ(std::holds_alternative<engine_state::Starting>(rig.host.engine_state), c.restarts);
        EXPECT_EQ(rig.failed_text() != nullptr, !c.restarts);
        stop_engine(rig.host);
        // Each start, the reconnection included, must have been torn down before the next case
        // builds its rig: one of each without a restart, two with it.
        ASSERT_TRUE(rig.ctl->wait_for([](PipelineControl& p) { return p.teardowns == p.starts; }));
    }
}

// Frames (with the clock still) until the running poll is over.
void pump_until_poll_done(HostRig& rig) {
    // A real-time limit, so a stuck poll cannot hang the test. Running out of time is not reported
    // here; a caller that depends on the end must check device_poll itself.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (rig.host.device_poll && std::chrono::steady_clock::now() < until) {
        supervise_engine(rig.host);
        std::this_thread::sleep_for(1ms);
    }
}

TEST(HostDevicePoll, PollsRunTwoSecondsApartAndOnlyFillEmptyNames) {
    HostRig rig;
    rig.host.settings.input_device = "Studio Mic";  // stored, not listed: a poll keeps it
    rig.host.settings.output_device = "";
    rig.lists.set(DeviceLists{{"USB Mic"}, {"Headphones", "CABLE Input"}, {}});
    supervise_engine(rig.host);
    EXPECT_FALSE(rig.host.device_poll);  // the first poll waits 2 s after start-up
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    ASSERT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_EQ(rig.host.settings.input_device, "Studio Mic");
    // The empty output gets the cable, although "Headphones" is listed first.
    EXPECT_EQ(rig.host.settings.output_device, "CABLE Input");
    EXPECT_EQ(rig.host.device_lists.input_list, std::vector<std::string>{"USB Mic"});
    // The clock stood still while the poll was pumped, so 1999 ms is one short of the interval and
    // the next millisecond completes it.
    rig.clock.advance(1999ms);
    supervise_engine(rig.host);
    EXPECT_FALSE(rig.host.device_poll);
    rig.clock.advance(1ms);
    supervise_engine(rig.host);
    EXPECT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_EQ(rig.lists.calls->load(), 3);  // two polls and the rig's own first listing
}

TEST(HostDevicePoll, PollingGoesOnAfterAPollThatFoundNothing) {
    HostRig rig;
    rig.lists.set(DeviceLists{});  // the server is away: nothing is sent
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    ASSERT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    // The pending poll must be dropped even though no lists arrived, or it would block the polls
    // after it.
    EXPECT_FALSE(rig.host.device_poll);
    EXPECT_EQ(rig.host.device_lists.input_list, std::vector<std::string>{"USB Mic"});  // kept

    rig.lists.set(DeviceLists{{"Headset Mic"}, {"CABLE Input"}, {}});
    // A poll fills only empty names, so the input is cleared to let the new list show in the
    // settings.
    rig.host.settings.input_device.clear();
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    ASSERT_TRUE(rig.host.device_poll);
    pump_until_poll_done(rig);
    EXPECT_EQ(rig.host.device_lists.input_list, std::vector<std::string>{"Headset Mic"});
    EXPECT_EQ(rig.host.settings.input_device, "Headset Mic");
}

TEST(HostDevicePoll, PollThatCannotStartIsTriedAgain) {
    HostRig rig;
    // Shared with the lambda, which the host's services keep, so that the test can still read the
    // count.
    auto refused = std::make_shared<int>(0);
    rig.host.services.spawn_thread = [refused](std::string name, std::function<void()> fn) -> Result<NamedThread> {
        // Only the first poll thread is refused; threads with other names are started as usual.
        // The counter goes up at each poll attempt, refused or not.
        if (name == "ombrix-dev-poll" && (*refused)++ == 0) return fail("Resource temporarily unavailable");
        return NamedThread::spawn(std::move(name), std::move(fn));
    };
    rig.lists.set(DeviceLists{{"Headset Mic"}, {"CABLE Input"}, {}});
    rig.clock.advance(2s);
    supervise_engine(rig.host);
    // A second frame at the same clock time must not try again at once: the final count of 2
    // allows just the refused attempt and the one 2 s later.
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
    rig.ctl->set([](PipelineControl& c) { c.hold_start = true; });
    restart_engine(rig.host);
    rig.clock.advance(2s);
    // The engine is held in Starting throughout, yet the poll has to begin and also finish in
    // frames of that state.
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
