/*
 * Checks the object through which application code talks to the window loop, without opening a
 * window. Commands go into a pending queue and a lasting log and call the waker, repaint requests
 * merge into one deadline, and a look goes straight to the applier. Calls that begin with "take"
 * empty what they return, while the plain getters leave it in place.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/toolkit/ui_context.hpp"

using namespace ombrix::toolkit;
using namespace std::chrono_literals;

TEST(UiContext, CommandsFromAnyThreadAreQueuedLoggedAndWakeTheLoop) {
    UiContext ui;
    int wakes = 0;
    ui.set_waker([&] { ++wakes; });
    std::thread other([&] { ui.send({CommandKind::Visible, false}); });
    // Joining first fixes the order of the two commands and lets the plain int be read without a
    // lock.
    other.join();
    ui.send({CommandKind::CancelClose});
    EXPECT_EQ(wakes, 2);
    auto pending = ui.take_pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_TRUE(ui.take_pending().empty());
    ASSERT_EQ(ui.command_log().size(), 2u);  // the log keeps them
    EXPECT_EQ(describe(ui.command_log()[0]), "Visible(false)");
}

TEST(UiContext, EarliestRepaintRequestWins) {
    UiContext ui;
    EXPECT_FALSE(ui.take_repaint_deadline());
    ui.request_repaint_after(500ms);
    auto late = ui.repaint_deadline();
    ui.request_repaint_after(33ms);
    auto early = ui.repaint_deadline();
    ASSERT_TRUE(late && early);
    EXPECT_LT(*early, *late);
    // The deadline stays at about 33 ms: a later request does not push it back. Taking it returns
    // that value and clears it.
    ui.request_repaint_after(500ms);
    EXPECT_EQ(ui.take_repaint_deadline(), early);
    EXPECT_FALSE(ui.repaint_deadline());
}

TEST(UiContext, LookIsInstalledAtOnceThroughTheApplier) {
    UiContext ui;
    EXPECT_FALSE(ui.look());
    Look seen;
    int applied = 0;
    ui.set_look_applier([&](const Look& l) { seen = l, ++applied; });
    Look light;
    light.dark = false;
    light.window_bg = Rgba{0.9f, 0.9f, 0.8f, 1};
    ui.set_look(light);
    // Counted right after set_look, with no loop running, so the applier must have been called
    // inside that call.
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(seen, light);
    EXPECT_EQ(ui.look(), light);
    EXPECT_EQ(ui.look_changes(), 1);
}
