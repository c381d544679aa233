/*
 * Sender and Receiver are counted handles on one shared ChannelCore, which holds the queue, its
 * mutex and the number of handles on each side. Values are pushed at the back and taken from the
 * front, so they leave in the order they were queued. When the last handle of one side goes, the
 * other side is woken and its calls end in Disconnected. Values already queued outlive their
 * senders, but are discarded with the last receiver.
 */
#pragma once
// Multi-producer multi-consumer channels: bounded, unbounded and one-slot, with time-outs.
// They lock a mutex and may allocate, so audio threads use SpscQueue instead.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ombrix {

// Full comes from try_send alone and Timeout from send_timeout. The value was passed by value, so
// after a failed send it is not handed back.
enum class SendError { Full, Disconnected, Timeout };
enum class RecvError { Empty, Disconnected, Timeout };

namespace detail {
template <class T>
struct ChannelCore {
    // Guards the queue and both handle counts; capacity is set before the first handle exists and
    // stays fixed.
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    std::size_t receivers = 0;

    bool full() const { return capacity != 0 && items.size() >= capacity; }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    // An empty handle belongs to no channel: its sends answer Disconnected at once.
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { attach(); }
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    // The moved-from handle gives up its place, so the sender count stays right without locking.
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    // Taking the argument by value serves copy and move alike; the old core leaves in `o`, whose
    // destructor lowers its count.
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { reset(); }

    explicit operator bool() const { return core_ != nullptr; }

    // Blocks while a bounded channel is full.
    std::expected<void, SendError> send(T v) { return send_until(std::move(v), std::nullopt); }
    std::expected<void, SendError> try_send(T v) {
        if (!core_) return std::unexpected(SendError::Disconnected);
        std::unique_lock lk(core_->mu);
        if (core_->receivers == 0) return std::unexpected(SendError::Disconnected);
        if (core_->full()) return std::unexpected(SendError::Full);
        core_->items.push_back(std::move(v));
        // Unlocking first lets the woken receiver take the mutex without waiting for this thread.
        lk.unlock();
        core_->not_empty.notify_one();
        return {};
    }
    template <class Rep, class Per>
    std::expected<void, SendError> send_timeout(T v, std::chrono::duration<Rep, Per> d) {
        return send_until(std::move(v), std::chrono::steady_clock::now() + d);
    }
    bool is_disconnected() const {
        if (!core_) return true;
        std::lock_guard lk(core_->mu);
        return core_->receivers == 0;
    }
    void reset() {
        if (!core_) return;
        bool last = false;
        {
            // The count drops under the mutex so that a receiver cannot miss the change between
            // testing its condition and going to sleep.
            std::lock_guard lk(core_->mu);
            last = --core_->senders == 0;
        }
        // Every blocked receiver has to learn that nothing more will come, so waking one would not
        // be enough.
        if (last) core_->not_empty.notify_all();
        core_.reset();
    }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lk(core_->mu);
        ++core_->senders;
    }
    std::expected<void, SendError> send_until(T v, std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!core_) return std::unexpected(SendError::Disconnected);
        std::unique_lock lk(core_->mu);
        auto ready = [&] { return core_->receivers == 0 || !core_->full(); };
        if (deadline) {
            // The condition is tested even when the deadline has passed, so a zero time-out still
            // sends if there is room.
            if (!core_->not_full.wait_until(lk, *deadline, ready)) return std::unexpected(SendError::Timeout);
        } else {
            core_->not_full.wait(lk, ready);
        }
        // The wait also ends when the last receiver leaves, in which case the value must not be
        // queued.
        if (core_->receivers == 0) return std::unexpected(SendError::Disconnected);
        core_->items.push_back(std::move(v));
        lk.unlock();
        core_->not_empty.notify_one();
        return {};
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { attach(); }
    Receiver(const Receiver& o) : core_(o.core_) { attach(); }
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Receiver() { reset(); }

    explicit operator bool() const { return core_ != nullptr; }

    std::expected<T, RecvError> recv() { return recv_until(std::nullopt); }
    std::expected<T, RecvError> try_recv() {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lk(core_->mu);
        // The queue is looked at before the sender count, so values left by departed senders are
        // still delivered; Disconnected means empty and without senders.
        if (core_->items.empty())
            return std::unexpected(core_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
        return take(lk);
    }
    template <class Rep, class Per>
    std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Per> d) {
        return recv_until(std::chrono::steady_clock::now() + d);
    }
    std::expected<T, RecvError> recv_deadline(std::chrono::steady_clock::time_point t) { return recv_until(t); }

    bool is_disconnected() const {
        if (!core_) return true;
        std::lock_guard lk(core_->mu);
        // Unlike the sender's test, this stays false while values remain to be read.
        return core_->senders == 0 && core_->items.empty();
    }
    void reset() {
        if (!core_) return;
        bool last = false;
        {
            std::lock_guard lk(core_->mu);
            last = --core_->receivers == 0;
            // Nobody can read these any more. Their destructors run with the mutex held, so they
            // must not use this same channel.
            if (last) core_->items.clear();
        }
        // Senders blocked on a full channel wake and return Disconnected.
        if (last) core_->not_full.notify_all();
        core_.reset();
    }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lk(core_->mu);
        ++core_->receivers;
    }
    // Needs the lock held and a non-empty queue. It releases the lock itself, then wakes one
    // sender, since one slot came free.
    T take(std::unique_lock<std::mutex>& lk) {
        T v = std::move(core_->items.front());
        core_->items.pop_front();
        lk.unlock();
        core_->not_full.notify_one();
        return v;
    }
    std::expected<T, RecvError> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lk(core_->mu);
        auto ready = [&] { return !core_->items.empty() || core_->senders == 0; };
        if (deadline) {
            if (!core_->not_empty.wait_until(lk, *deadline, ready)) return std::unexpected(RecvError::Timeout);
        } else {
            core_->not_empty.wait(lk, ready);
        }
        // Waking with an empty queue can only mean that the senders are gone.
        if (core_->items.empty()) return std::unexpected(RecvError::Disconnected);
        return take(lk);
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel_bounded(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    // A capacity of 0 would mean unbounded to the core, so it is raised to 1: channel_bounded(0)
    // holds one value, and a second try_send before a receive gives Full.
    core->capacity = capacity == 0 ? 1 : capacity;
    // Both counts start at 0 and the two constructors raise them to 1 each.
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel_unbounded() {
    // With capacity left at 0, full() is never true, so send does not wait for room.
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

// A reply channel: one message at most is ever waiting.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel_one_slot() {
    return channel_bounded<T>(1);
}

}  // namespace ombrix
