#pragma once
// The speech recogniser's audio feed: 960-byte blocks (480 little-endian i16 samples of 16 kHz
// mono, 30 ms) from the processing thread to the recogniser's feeding thread. Capacity 64 blocks,
// all made when the feed is made, so offering a block never allocates, locks or waits: a full
// feed, a gone receiver, or a second sender caught mid-offer drops the block.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "common/spsc_queue.hpp"

namespace ombrix {

inline constexpr std::size_t kSpeechBlockBytes = 960;
inline constexpr std::size_t kSpeechFeedCapacity = 64;
using SpeechBlock = std::array<std::uint8_t, kSpeechBlockBytes>;

namespace detail {
struct SpeechFeedCore {
    SpscQueue<SpeechBlock, kSpeechFeedCapacity> queue;
    std::atomic_flag producing = ATOMIC_FLAG_INIT;
    std::atomic<bool> receiver_alive{true};
    std::atomic<std::uint32_t> senders{0};
};
}  // namespace detail

class SpeechSender {
public:
    SpeechSender() = default;
    explicit SpeechSender(std::shared_ptr<detail::SpeechFeedCore> c) : core_(std::move(c)) { attach(); }
    SpeechSender(const SpeechSender& o) : core_(o.core_) { attach(); }
    SpeechSender(SpeechSender&& o) noexcept : core_(std::move(o.core_)) {}
    SpeechSender& operator=(SpeechSender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~SpeechSender() {
        if (core_) core_->senders.fetch_sub(1, std::memory_order_acq_rel);
    }
    explicit operator bool() const { return core_ != nullptr; }

    // False when the block was dropped.
    bool try_send(const SpeechBlock& b) noexcept {
        if (!core_ || !core_->receiver_alive.load(std::memory_order_acquire)) return false;
        if (core_->producing.test_and_set(std::memory_order_acquire)) return false;
        const bool ok = core_->queue.try_push(b);
        core_->producing.clear(std::memory_order_release);
        return ok;
    }

private:
    void attach() {
        if (core_) core_->senders.fetch_add(1, std::memory_order_acq_rel);
    }
    std::shared_ptr<detail::SpeechFeedCore> core_;
};

enum class SpeechRecv { Block, Timeout, Disconnected };

class SpeechReceiver {
public:
    SpeechReceiver() = default;
    explicit SpeechReceiver(std::shared_ptr<detail::SpeechFeedCore> c) : core_(std::move(c)) {}
    SpeechReceiver(SpeechReceiver&&) noexcept = default;
    SpeechReceiver& operator=(SpeechReceiver&&) noexcept = default;
    ~SpeechReceiver() {
        if (core_) core_->receiver_alive.store(false, std::memory_order_release);
    }

    bool try_recv(SpeechBlock& out) { return core_ && core_->queue.try_pop(out); }

    // Not for audio threads: polls until a block arrives, the time is up, or every sender is gone.
    SpeechRecv recv_timeout(SpeechBlock& out, std::chrono::milliseconds d) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        for (;;) {
            if (try_recv(out)) return SpeechRecv::Block;
            if (!core_ || core_->senders.load(std::memory_order_acquire) == 0) {
                return try_recv(out) ? SpeechRecv::Block : SpeechRecv::Disconnected;
            }
            if (std::chrono::steady_clock::now() >= deadline) return SpeechRecv::Timeout;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    std::shared_ptr<detail::SpeechFeedCore> core_;
};

inline std::pair<SpeechSender, SpeechReceiver> speech_feed_new() {
    auto core = std::make_shared<detail::SpeechFeedCore>();
    return {SpeechSender(core), SpeechReceiver(core)};
}

}  // namespace ombrix
