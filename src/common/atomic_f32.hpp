#pragma once
// A single f32 shared between threads as one lock-free cell.
#include <atomic>
#include <bit>
#include <cstdint>

namespace ombrix {

class AtomicF32 {
public:
    constexpr AtomicF32(float v = 0.0f) noexcept : bits_(std::bit_cast<std::uint32_t>(v)) {}
    AtomicF32(const AtomicF32& o) noexcept : bits_(o.bits_.load(std::memory_order_relaxed)) {}
    AtomicF32& operator=(const AtomicF32& o) noexcept {
        store(o.load());
        return *this;
    }

    [[nodiscard]] float load(std::memory_order mo = std::memory_order_relaxed) const noexcept {
        return std::bit_cast<float>(bits_.load(mo));
    }
    void store(float v, std::memory_order mo = std::memory_order_relaxed) noexcept {
        bits_.store(std::bit_cast<std::uint32_t>(v), mo);
    }
    float exchange(float v, std::memory_order mo = std::memory_order_acq_rel) noexcept {
        return std::bit_cast<float>(bits_.exchange(std::bit_cast<std::uint32_t>(v), mo));
    }
    // Raise to v when larger. A plain load-compare-store: each cell has one writer.
    void raise(float v) noexcept {
        if (v > load()) store(v);
    }

private:
    std::atomic<std::uint32_t> bits_;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// A plain value read and written whole, with relaxed ordering, by several threads.
template <class T>
class Relaxed {
public:
    constexpr Relaxed(T v = T{}) noexcept : v_(v) {}
    Relaxed(const Relaxed& o) noexcept : v_(o.load()) {}
    Relaxed& operator=(const Relaxed& o) noexcept {
        store(o.load());
        return *this;
    }
    Relaxed& operator=(T v) noexcept {
        store(v);
        return *this;
    }
    [[nodiscard]] T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }

private:
    static_assert(std::atomic<T>::is_always_lock_free);
    std::atomic<T> v_;
};

}  // namespace ombrix
