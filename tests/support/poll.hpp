#pragma once
// For conditions that other threads bring about: poll under a deadline, never a fixed sleep.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ombrix::test {

template <class Pred>
bool poll_until(Pred p, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return p();
}

// Declared after a thread handle: a failed assertion still stops the thread before it is joined.
struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopOnExit() { flag->store(true); }
};

}  // namespace ombrix::test
