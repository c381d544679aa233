/*
 * Tracks whether a take is still being recorded or finished, and ends the process when quitting
 * takes too long. The main thread feeds the TakeWatch while the watchdog thread polls it.
 */
#include "shell/quit.hpp"

#include <unistd.h>

#include <thread>

#include "ai_voice/client.hpp"
#include "common/thread.hpp"

namespace ombrix {

void TakeWatch::follow(SharedFlag take_running) {
    std::lock_guard lk(mu_);
    take_running_ = std::move(take_running);
}

void TakeWatch::follow_finishing(std::shared_ptr<const std::atomic<std::uint32_t>> finishing) {
    std::lock_guard lk(mu_);
    finishing_ = std::move(finishing);
}

bool TakeWatch::busy() const {
    if (stopping_.load()) return true;
    std::lock_guard lk(mu_);
    if (finishing_ && finishing_->load() > 0) return true;
    return take_running_ && take_running_->load();
}

void run_quit_watchdog(std::shared_ptr<const TakeWatch> watch, WatchdogTiming t, const std::function<void()>& exit_now) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // With the default timing this is 30.6 s after the start, and no busy take moves it.
    const auto hard_limit = start + t.grace + t.take_bound;
    auto exit_at = start + t.grace;
    for (;;) {
        const auto now = Clock::now();
        if (now >= hard_limit) break;
        // Each busy poll pushes the exit to one grace time from now: a take ending at 5 s leaves
        // until about 5.6 s.
        if (watch && watch->busy()) exit_at = std::max(exit_at, now + t.grace);
        else if (now >= exit_at) break;
        std::this_thread::sleep_for(t.poll);
    }
    exit_now();
}

void start_quit_watchdog(std::shared_ptr<const TakeWatch> watch, WatchdogTiming timing) {
    // The thread shares ownership of the watch, which may outlive the window's state.
    auto t = NamedThread::spawn("ombrix-quit-wd", [watch = std::move(watch), timing] {
        run_quit_watchdog(watch, timing, [] {
            rvc_kill_worker_now();  // the orderly shut-down that would have ended it is cut short
            ::_exit(0);
        });
    });
    if (t) t->detach();
}

}  // namespace ombrix
