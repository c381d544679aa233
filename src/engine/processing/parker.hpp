#pragma once
// A wake-up token for one waiting thread, safe to give from a real-time thread: unpark is one
// atomic exchange plus, only when the token was not already set, one futex wake. No mutex.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

namespace ombrix {

class Parker {
public:
    void unpark() noexcept {
        if (token_.exchange(1, std::memory_order_release) == 0)
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&token_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    // Returns at once when unparked since the last park, else waits until unparked or the time
    // is up (spurious returns are possible). Consumes the token.
    void park_for(std::chrono::nanoseconds d) noexcept {
        if (token_.exchange(0, std::memory_order_acquire) == 1) return;
        const auto ns = d.count() > 0 ? d.count() : 0;
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&token_), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
        token_.exchange(0, std::memory_order_acquire);
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    std::atomic<std::uint32_t> token_{0};
};

// The processing thread's wake-up, shared with the capture path.
using ProcessingWaker = std::shared_ptr<Parker>;

}  // namespace ombrix
