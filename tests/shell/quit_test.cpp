// The quit path's watchdog waits for a take to be finished, within the take stop's bound.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frame_fixture.hpp"
#include "shell/quit.hpp"
#include "studio/ui/recording.hpp"

using namespace ombrix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

TEST(ShellQuitWatchdog, ExitsAfterTheGraceWhenNoTakeRuns) {
    auto watch = std::make_shared<TakeWatch>();
    const auto t0 = Clock::now();
    double at = -1;
    run_quit_watchdog(watch, {60ms, 1000ms, 5ms}, [&] { at = ms_since(t0); });
    EXPECT_GE(at, 60);
    EXPECT_LT(at, 500);
}

TEST(ShellQuitWatchdog, WaitsWhileATakeRunsThenGivesTheGraceAgain) {
    auto watch = std::make_shared<TakeWatch>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    watch->follow(running);
    const auto t0 = Clock::now();
    std::atomic<double> ended_at{-1};
    std::thread finish([&] {
        std::this_thread::sleep_for(300ms);
        ended_at = ms_since(t0);
        running->store(false);
    });
    double at = -1;
    run_quit_watchdog(watch, {60ms, 5000ms, 5ms}, [&] { at = ms_since(t0); });
    finish.join();
    // The grace counts from the last poll that saw the take running, which a loaded machine can
    // leave a little before the take's end; the exit itself never comes before that end.
    EXPECT_GT(at, ended_at.load()) << "the watchdog fired while the take was still running";
    EXPECT_GE(at, 300);
    EXPECT_LT(at, 3000);
}

TEST(ShellQuitWatchdog, ATakeThatNeverEndsIsCutOffAtTheBound) {
    auto watch = std::make_shared<TakeWatch>();
    watch->begin_stop();
    const auto t0 = Clock::now();
    double at = -1;
    run_quit_watchdog(watch, {50ms, 250ms, 5ms}, [&] { at = ms_since(t0); });
    EXPECT_GE(at, 300);
    EXPECT_LT(at, 1500);
}

// The quit command during a take, or right after STOP: the take is finished while the watchdog
// holds back.
class ShellQuitPath : public ombrix::test::FrameFixture {
protected:
    void quit_while_a_take_finishes(bool stopped_by_hand);
};

TEST_F(ShellQuitPath, QuitDuringATakeFinishesTheTakeBeforeTheWatchdogFires) { quit_while_a_take_finishes(false); }
TEST_F(ShellQuitPath, QuitRightAfterStopFinishesTheTakeBeforeTheWatchdogFires) { quit_while_a_take_finishes(true); }

void ShellQuitPath::quit_while_a_take_finishes(bool stopped_by_hand) {
    make();
    auto [cmd_tx, cmd_rx] = channel_bounded<RecorderCommand>(4);
    auto take_running = std::make_shared<std::atomic<bool>>(true);
    RecorderControl rc{cmd_tx, std::make_shared<std::atomic<std::uint64_t>>(0), take_running};
    std::atomic<double> finished_at{-1};
    const auto t0 = Clock::now();
    // The recorder: answers the stop after 400 ms, as a slow disk might.
    std::thread recorder([&, rx = std::move(cmd_rx)]() mutable {
        auto c = rx.recv();
        ASSERT_TRUE(c);
        auto* stop = std::get_if<RecorderCommand::Stop>(&c->kind);
        ASSERT_NE(stop, nullptr);
        take_running->store(false);  // as the real recorder: cleared before the files are finished
        std::this_thread::sleep_for(400ms);
        finished_at = ms_since(t0);
        TakeInfo info;
        info.name = "Take 01";
        (void)stop->reply.send(info);
    });
    run_engine({"mic", "cable", "", 0, InputMode::LowLatency}, rc);
    frame();  // the watch follows the running take

    if (stopped_by_hand) {
        toggle_recording(*app);
        EXPECT_TRUE(take_stopping(app->host));
    }
    std::atomic<double> exit_at{-1};
    std::thread watchdog([&, watch = app->take_watch] {
        run_quit_watchdog(watch, {100ms, 30000ms, 5ms}, [&] { exit_at = ms_since(t0); });
    });
    app->tray.link->commands.try_send(4);
    frame();
    // The engine owner thread finishes the take; the frames hand it to the Studio's list.
    for (const auto until = Clock::now() + 10s; app->takes.empty() && Clock::now() < until;) {
        frame();
        std::this_thread::sleep_for(2ms);
    }
    recorder.join();
    watchdog.join();
    ASSERT_EQ(app->takes.size(), 1u);
    EXPECT_EQ(app->takes[0].name, "Take 01");
    EXPECT_GT(exit_at.load(), finished_at.load());
    EXPECT_GE(exit_at.load(), finished_at.load() + 100 - 10);
}
