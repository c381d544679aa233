/*
 * Passes samples from one thread to another without locks, through a buffer that both ends own
 * jointly. The producer writes a slot and then publishes its write position; the consumer copies
 * samples out and then publishes its read position, which hands the slots back. Each end keeps its
 * own position as a plain member and a cached copy of the other's, so the shared atomics are
 * loaded only when the cache is not enough or a fresh count is asked for.
 */
#pragma once
// Single-producer single-consumer ring of f32 samples between two audio threads.
// Positions run over [0, 2*capacity) so a full ring and an empty one differ; every slot is usable.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace ombrix {

inline constexpr std::uint64_t kInputRingCapacity = 48000;
inline constexpr std::uint64_t kCableRingCapacity = 48000;
inline constexpr std::uint64_t kMonitorRingCapacity = 12000;
inline constexpr std::uint64_t kRecorderRingCapacity = 96000;

namespace detail {
struct RingCore {
    // Separate 128-byte alignment keeps one thread's position stores from invalidating the cache
    // line the other thread is using.
    alignas(128) std::atomic<std::uint64_t> read_pos{0};
    alignas(128) std::atomic<std::uint64_t> write_pos{0};
    alignas(128) float* buffer = nullptr;
    std::uint64_t capacity = 0;
    std::unique_ptr<float[]> storage;

    explicit RingCore(std::uint64_t cap) : capacity(cap), storage(new float[cap]) { buffer = storage.get(); }

    std::uint64_t slot(std::uint64_t p) const { return p < capacity ? p : p - capacity; }
    std::uint64_t advance(std::uint64_t p, std::uint64_t n) const {
        // Needs n no larger than 2 * capacity, or the subtraction wraps. With capacity 4, p = 6
        // and n = 3: 6 is not below 5, so the result is 6 + 3 - 8 = 1.
        return p < 2 * capacity - n ? p + n : p + n - 2 * capacity;
    }
    // With capacity 4, r = 6 and w = 1 give 8 - 6 + 1 = 3 waiting; r = 1 and w = 5 give 4, a full
    // ring.
    std::uint64_t distance(std::uint64_t r, std::uint64_t w) const { return r <= w ? w - r : 2 * capacity - r + w; }
};
}  // namespace detail

class RingProducer {
public:
    RingProducer() = default;
    explicit RingProducer(std::shared_ptr<detail::RingCore> c) : ring_(std::move(c)) {}
    RingProducer(RingProducer&&) noexcept = default;
    RingProducer& operator=(RingProducer&&) noexcept = default;
    RingProducer(const RingProducer&) = delete;
    RingProducer& operator=(const RingProducer&) = delete;

    // Test this before other calls: they dereference the ring unchecked, and a default-made or
    // moved-from end has none.
    explicit operator bool() const { return ring_ != nullptr; }

    // False when the ring was full: the sample is gone.
    bool push(float s) noexcept {
        auto& r = *ring_;
        // A stale read position can only make the ring look fuller than it is, so a reload is
        // needed only when it seems full.
        if (r.distance(cached_read_, write_) == r.capacity) {
            cached_read_ = r.read_pos.load(std::memory_order_acquire);
            if (r.distance(cached_read_, write_) == r.capacity) return false;
        }
        r.buffer[r.slot(write_)] = s;
        write_ = r.advance(write_, 1);
        // The release store comes after the sample write, so a consumer that acquires this
        // position also sees the sample.
        r.write_pos.store(write_, std::memory_order_release);
        return true;
    }

    [[nodiscard]] std::uint64_t capacity() const noexcept { return ring_->capacity; }

private:
    std::shared_ptr<detail::RingCore> ring_;
    std::uint64_t cached_read_ = 0;
    std::uint64_t write_ = 0;
};

class RingConsumer {
public:
    RingConsumer() = default;
    explicit RingConsumer(std::shared_ptr<detail::RingCore> c) : ring_(std::move(c)) {}
    RingConsumer(RingConsumer&&) noexcept = default;
    RingConsumer& operator=(RingConsumer&&) noexcept = default;
    RingConsumer(const RingConsumer&) = delete;
    RingConsumer& operator=(const RingConsumer&) = delete;

    explicit operator bool() const { return ring_ != nullptr; }

    [[nodiscard]] std::uint64_t available() noexcept {
        cached_write_ = ring_->write_pos.load(std::memory_order_acquire);
        return ring_->distance(read_, cached_write_);
    }

    std::optional<float> pop() noexcept {
        auto& r = *ring_;
        if (read_ == cached_write_) {
            cached_write_ = r.write_pos.load(std::memory_order_acquire);
            if (read_ == cached_write_) return std::nullopt;
        }
        float s = r.buffer[r.slot(read_)];
        read_ = r.advance(read_, 1);
        r.read_pos.store(read_, std::memory_order_release);
        return s;
    }

    // Copies exactly n samples and consumes them; fails and changes nothing when fewer wait.
    bool read_block(std::uint64_t n, float* dst) noexcept {
        auto& r = *ring_;
        if (r.distance(read_, cached_write_) < n) {
            cached_write_ = r.write_pos.load(std::memory_order_acquire);
            if (r.distance(read_, cached_write_) < n) return false;
        }
        const std::uint64_t s = r.slot(read_);
        // A block that crosses the end is copied in two parts: capacity 48000, slot 47900 and n =
        // 480 give 100 samples, then 380 from the start.
        const std::uint64_t first = n < r.capacity - s ? n : r.capacity - s;
        std::memcpy(dst, r.buffer + s, first * sizeof(float));
        if (n > first) std::memcpy(dst + first, r.buffer, (n - first) * sizeof(float));
        read_ = r.advance(read_, n);
        // Published only after the copy, since the producer may overwrite these slots from here
        // on.
        r.read_pos.store(read_, std::memory_order_release);
        return true;
    }

    // Consumes n waiting samples unread; the caller never skips more than wait.
    void skip(std::uint64_t n) noexcept {
        // cached_write_ is not reloaded here, so n must stay within what it already shows as
        // waiting; available() refreshes it.
        read_ = ring_->advance(read_, n);
        ring_->read_pos.store(read_, std::memory_order_release);
    }

    [[nodiscard]] std::uint64_t capacity() const noexcept { return ring_->capacity; }

private:
    std::shared_ptr<detail::RingCore> ring_;
    std::uint64_t read_ = 0;
    std::uint64_t cached_write_ = 0;
};

inline std::pair<RingProducer, RingConsumer> sample_ring_new(std::uint64_t capacity) {
    auto core = std::make_shared<detail::RingCore>(capacity);
    return {RingProducer(core), RingConsumer(core)};
}

}  // namespace ombrix
