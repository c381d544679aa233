#pragma once
// The quit path (the tray's Quit, and the end of the session through the quit signals) and
// its watchdog, which ends the process when the orderly shutdown takes too long.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "studio/recorder/recorder.hpp"

namespace ombrix {

using SharedQuitFlag = std::shared_ptr<std::atomic<bool>>;

// What the watchdog must not cut off: a take being recorded or being finished.
class TakeWatch {
public:
    // Main thread, every frame: the running engine's take flag, or none.
    void follow(SharedFlag take_running);
    // Main thread, around a take stop.
    void begin_stop() { stopping_.store(true); }
    void end_stop() { stopping_.store(false); }
    // Once: the number of takes being finished elsewhere (on the engine owner thread).
    void follow_finishing(std::shared_ptr<const std::atomic<std::uint32_t>> finishing);
    // Any thread.
    [[nodiscard]] bool busy() const;

private:
    mutable std::mutex mu_;
    SharedFlag take_running_;
    std::shared_ptr<const std::atomic<std::uint32_t>> finishing_;
    std::atomic<bool> stopping_{false};
};

struct WatchdogTiming {
    std::chrono::milliseconds grace{600};
    // A take still running or being finished holds the exit back this long at most (the take
    // stop's own limit), and once it is done the program gets the grace time again.
    std::chrono::milliseconds take_bound{30000};
    std::chrono::milliseconds poll{20};
};

// Body of the watchdog: waits, then calls exit_now (which ends the process for the program).
void run_quit_watchdog(std::shared_ptr<const TakeWatch> watch, WatchdogTiming timing, const std::function<void()>& exit_now);

// Starts the watchdog on a thread of its own that nobody waits for; it ends the process with
// exit code 0.
void start_quit_watchdog(std::shared_ptr<const TakeWatch> watch, WatchdogTiming timing = {});

}  // namespace ombrix
