/*
 * Checks the in-memory audio host that stands in for a sound server: device order, callback
 * pacing, and open and loss errors. Time moves only when a test calls advance, so sample counts
 * can be checked without waiting. Tests add devices, open streams on them by name, start the
 * streams and then advance the clock or remove a device.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/shared/fake_host.hpp"

namespace ombrix::audio {
namespace {

TEST(FakeHost, ListsRealInputsBeforeMonitors) {
    FakeHost h;
    // The monitor is added first, so plain insertion order would fail the checks below.
    h.add_device({.name = "Monitor of Headphones", .dir = Direction::Input, .is_monitor = true});
    h.add_device({.name = "USB Mic", .dir = Direction::Input});
    h.add_device({.name = "Headphones", .dir = Direction::Output, .format = SampleFormat::I16});
    auto in = h.devices(Direction::Input);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->size(), 2u);
    EXPECT_EQ((*in)[0].name, "USB Mic");
    EXPECT_EQ((*in)[1].name, "Monitor of Headphones");
    auto out = h.devices(Direction::Output);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].format, SampleFormat::I16);
}

TEST(FakeHost, PeriodsFollowEachDeviceClock) {
    FakeHost h;
    h.add_device({.name = "A", .dir = Direction::Output, .channels = 1, .period_frames = 480, .clock_ratio = 1.0});
    h.add_device({.name = "B", .dir = Direction::Output, .channels = 1, .period_frames = 480, .clock_ratio = 1.01});
    int a = 0, b = 0;
    StreamConfig cfg{.channels = 1};
    auto sa = h.open_output("A", cfg, [&](SampleSpan s) { a += static_cast<int>(s.samples); }, {});
    auto sb = h.open_output("B", cfg, [&](SampleSpan s) { b += static_cast<int>(s.samples); }, {});
    ASSERT_TRUE(sa && sb);
    h.advance(1.0);
    EXPECT_EQ(a, 0) << "streams are paused until started";
    ASSERT_TRUE((*sa)->start());
    ASSERT_TRUE((*sb)->start());
    // One channel makes samples equal frames: 10 s at 48000 gives 480000 for A, and the 1.01 clock
    // gives 484800 for B, with one 480-frame period of slack. A's exact count also shows that the
    // second advanced before the start is not made up.
    h.advance(10.0);
    EXPECT_EQ(a, 480000);
    EXPECT_NEAR(b, 484800, 480);
}

TEST(FakeHost, OpenErrorsAndLostDevices) {
    FakeHost h;
    h.add_device({.name = "CABLE Input", .dir = Direction::Output});
    auto none = h.open_output("Nope", {}, [](SampleSpan) {}, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().describe(), "opening Nope: no output device named \"Nope\"");
    // The refusal is spent by one open: the next attempt on the same device succeeds.
    h.refuse_next_open("CABLE Input", "busy");
    EXPECT_FALSE(h.open_output("CABLE Input", {}, [](SampleSpan) {}, {}));
    std::vector<StreamError> errors;
    auto s = h.open_output("CABLE Input", {}, [](SampleSpan) {}, [&](const StreamError& e) { errors.push_back(e); });
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->start());
    h.remove_device("CABLE Input");
    // Read with no wait, so the error callback must have run inside remove_device.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, StreamErrorKind::DeviceLost);
    EXPECT_EQ(h.running_streams(), 0u);
    EXPECT_TRUE(h.devices(Direction::Output)->empty());
}

}  // namespace
}  // namespace ombrix::audio
