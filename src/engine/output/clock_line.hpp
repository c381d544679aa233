#pragma once
// A device clock's filtered line (frames `pos` passed at `time`, `rate` frames per second), handed
// from the device's thread to others without either side waiting: the writer fills the next of
// four slots and bumps a counter; a reader that finds the counter moved on by three or more
// while it read keeps what it had.
#include <array>
#include <atomic>
#include <cstdint>

namespace ombrix {

struct ClockLine {
    double pos = 0.0;
    double time = 0.0;
    double rate = 0.0;  // 0: no line yet
    std::uint32_t steps = 0;  // times the line stepped (the device lost or gained time)
};

class PublishedClock {
public:
    void publish(const ClockLine& l) noexcept {
        const std::uint32_t s = seq_.load(std::memory_order_relaxed) + 1;
        Slot& slot = slots_[s % slots_.size()];
        // Release stores: none can be seen before the count that said the slot was free.
        slot.pos.store(l.pos, std::memory_order_release);
        slot.time.store(l.time, std::memory_order_release);
        slot.rate.store(l.rate, std::memory_order_release);
        slot.steps.store(l.steps, std::memory_order_release);
        seq_.store(s, std::memory_order_release);
    }

    // False (and `out` untouched) when nothing usable was published.
    bool read(ClockLine& out) const noexcept {
        const std::uint32_t s = seq_.load(std::memory_order_acquire);
        if (s == 0) return false;
        const Slot& slot = slots_[s % slots_.size()];
        // Acquire loads: the count read after them cannot be read before them.
        ClockLine l{slot.pos.load(std::memory_order_acquire), slot.time.load(std::memory_order_acquire),
                    slot.rate.load(std::memory_order_acquire), slot.steps.load(std::memory_order_acquire)};
        if (seq_.load(std::memory_order_relaxed) - s >= slots_.size() - 1) return false;
        if (!(l.rate > 0.0)) return false;
        out = l;
        return true;
    }

private:
    struct Slot {
        std::atomic<double> pos{0.0}, time{0.0}, rate{0.0};
        std::atomic<std::uint32_t> steps{0};
    };
    std::array<Slot, 4> slots_{};
    std::atomic<std::uint32_t> seq_{0};
};

}  // namespace ombrix
