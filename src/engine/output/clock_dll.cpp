/*
 * Gives the time in seconds from the monotonic clock, or from an installed function that one
 * atomic pointer publishes together with its context.
 */
#include "engine/output/clock_dll.hpp"

#include <atomic>
#include <ctime>

namespace ombrix {
namespace {

struct ClockOverride {
    AudioClockFn fn;
    const void* ctx;
};
std::atomic<const ClockOverride*> g_override{nullptr};
ClockOverride g_slots[2];
int g_slot = 0;

}  // namespace

double audio_clock_now() {
    if (const ClockOverride* o = g_override.load(std::memory_order_acquire)) return o->fn(o->ctx);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void set_audio_clock(AudioClockFn fn, const void* ctx) {
    if (!fn) {
        g_override.store(nullptr, std::memory_order_release);
        return;
    }
    // Fills the slot that is not published now, 1 first and then 0; g_slot is a plain int, so
    // calls must not overlap.
    g_slot ^= 1;
    g_slots[g_slot] = ClockOverride{fn, ctx};
    g_override.store(&g_slots[g_slot], std::memory_order_release);
}

}  // namespace ombrix
