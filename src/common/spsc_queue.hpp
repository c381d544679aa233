#pragma once
// Fixed-capacity single-producer single-consumer queue of whole values for the audio paths:
// slots are made up front, push and pop never lock, allocate or wait.
#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace ombrix {

template <class T, std::size_t N>
class SpscQueue {
    static_assert(N >= 1);

public:
    // False when full; the value is then not taken.
    bool try_push(const T& v) noexcept {
        const std::size_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) >= N) return false;
        slots_[w % N] = v;
        write_.store(w + 1, std::memory_order_release);
        return true;
    }
    bool try_pop(T& out) noexcept {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return false;
        out = slots_[r % N];
        read_.store(r + 1, std::memory_order_release);
        return true;
    }
    [[nodiscard]] std::size_t size() const noexcept {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }

private:
    alignas(128) std::atomic<std::size_t> write_{0};
    alignas(128) std::atomic<std::size_t> read_{0};
    std::array<T, N> slots_{};
};

}  // namespace ombrix
