#pragma once
// A device clock's filtered line (frames `pos` passed at `time`, `rate` frames per second), handed
// from the device's thread to others without either side waiting: the writer fills the next of
// four slots and bumps a counter; a reader that finds the counter moved on by three or more
// while it read keeps what it had.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "engine/output/clock_dll.hpp"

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

    // The producer runs and will publish its line once it has one: until then an output that
    // starts waits for it a little.
    void announce() noexcept { coming_.store(true, std::memory_order_release); }
    bool coming() const noexcept { return coming_.load(std::memory_order_acquire); }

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
    std::atomic<bool> coming_{false};
};

// A device clock's rate from the sound server's own reports of where the device is. Callback
// arrival times are late by up to milliseconds under load, and the earliest of them drift against
// each other by a few ppm as the load changes; the server's positions are exact against its
// timestamps to a few microseconds, but for some that come late (a block still on its way, a busy
// server thread). So the fit is a plain least-squares line over every report since it started
// (fading only after a minute), and a report far from that line is left out of it.
inline constexpr double kServerClockWindow = 60.0;    // seconds: the longest the fit remembers
inline constexpr double kServerClockSettled = 2.0;    // seconds of reports before the rate is used
inline constexpr double kServerClockSpan = 0.1;       // seconds of reports before the slope is fitted
inline constexpr double kServerSpreadStart = 100e-6;  // seconds: what the reports' spread is taken as at first
inline constexpr double kServerSpreadFloor = 3e-6;
inline constexpr double kServerOffSpreads = 6.0;      // a report this many spreads off the line is left out...
inline constexpr double kServerOffMin = 30e-6;        // ...and at least this far (seconds)
inline constexpr std::uint32_t kServerOffRun = 8;     // reports off the line in a row: the line moved (frames lost)
// A server's reports live this long: without a newer one, the callbacks give the rate again.
inline constexpr double kServerClockStale = 1.0;  // seconds
// A server whose rate is this far from what the callbacks say reports something else than the
// device's position (another server's meaning of its indexes): its rate is not used.
inline constexpr double kServerClockAgreement = 300e-6;

struct ServerClock {
    double rate = 0.0;  // frames per second; 0 until the slope is fitted
    double since = 0.0;  // when the fit started
    double last_time = -1e9;  // the last report's timestamp
    std::uint64_t reports = 0;  // the last report seen
    std::uint32_t restarts = 0;
    std::uint32_t left_out = 0;  // reports off the line, in all
    // The fit: weighted sums of x = frames - x0 and y = time - y0, and its line y = a + b x.
    double x0 = 0.0, y0 = 0.0;
    double s0 = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    double a = 0.0, b = 1.0 / kNominalRate;
    double spread = kServerSpreadStart;
    // The reports off the line in a row, kept to start again from.
    std::uint32_t off_n = 0;
    std::array<double, kServerOffRun> off_frames{}, off_time{};
};

namespace detail {
inline void server_fit_add(ServerClock& c, double frames, double time) noexcept {
    const double x = frames - c.x0, y = time - c.y0;
    c.s0 += 1.0;
    c.sx += x;
    c.sy += y;
    c.sxx += x * x;
    c.sxy += x * y;
    const double det = c.s0 * c.sxx - c.sx * c.sx;
    const double span = kServerClockSpan * kNominalRate;
    if (c.s0 >= 8.0 && det > span * span * c.s0 * c.s0) c.b = (c.s0 * c.sxy - c.sx * c.sy) / det;
    c.a = (c.sy - c.b * c.sx) / c.s0;
}

inline void server_fit_start(ServerClock& c, double frames, double time) noexcept {
    c.x0 = frames;
    c.y0 = time;
    c.s0 = c.sx = c.sy = c.sxx = c.sxy = 0.0;
    c.a = 0.0;
    c.since = time;
    c.off_n = 0;
    c.rate = 0.0;
    server_fit_add(c, frames, time);
}
}  // namespace detail

// Takes the server's report (`reports` counts them: only a new one is fitted): the frame
// `frames` of the stream was at the device at `time` (seconds on the audio clock).
inline void server_clock_update(ServerClock& c, double frames, double time, std::uint64_t reports) noexcept {
    if (reports == 0 || reports == c.reports) return;
    c.reports = reports;
    if (!(time > c.last_time) || !std::isfinite(frames) || !std::isfinite(time)) return;
    const double dt = c.last_time > -1e8 ? time - c.last_time : 0.0;
    const bool first = c.last_time < -1e8;
    c.last_time = time;
    if (first) {
        detail::server_fit_start(c, frames, time);
        return;
    }
    const double r = time - (c.y0 + c.a + c.b * (frames - c.x0));
    if (!(std::fabs(r) < std::max(kServerOffSpreads * c.spread, kServerOffMin))) {
        ++c.left_out;
        c.off_frames[c.off_n] = frames;
        c.off_time[c.off_n] = time;
        if (++c.off_n < kServerOffRun) return;
        // Off the line for a while: the device lost or gained time, or the fit was wrong. The
        // reports since then make the new line.
        ++c.restarts;
        const std::array<double, kServerOffRun> fr = c.off_frames, ti = c.off_time;
        c.spread = kServerSpreadStart;
        detail::server_fit_start(c, fr[0], ti[0]);
        for (std::uint32_t i = 1; i < kServerOffRun; ++i) detail::server_fit_add(c, fr[i], ti[i]);
    } else {
        c.off_n = 0;
        c.spread = std::max(kServerSpreadFloor, c.spread + (std::fabs(r) - c.spread) * 0.05);
        const double window = std::clamp(time - c.since, 0.5, kServerClockWindow);
        const double keep = std::exp(-dt / window);
        detail::fit_fade(c, keep);
        detail::server_fit_add(c, frames, time);
    }
    const double est = 1.0 / c.b;
    if (!std::isfinite(est) || !(std::fabs(est / kNominalRate - 1.0) < kDllRateLimit)) {
        c.last_time = -1e9;  // no device clock behaves like this: start over
        c.rate = 0.0;
        ++c.restarts;
        return;
    }
    c.rate = c.s0 >= 8.0 && time - c.since >= kServerClockSpan ? est : 0.0;
}

// The device's rate to use at `now`: the server's once its fit has run a while and while its
// reports keep coming, else the one the callbacks' arrival times give (0: none yet).
inline double device_clock_rate(const ServerClock& c, const ClockDll& arrival, double now) noexcept {
    const bool fresh = now - c.last_time < kServerClockStale;
    if (fresh && c.rate > 0.0 && c.last_time - c.since >= kServerClockSettled &&
        (!(arrival.rate > 0.0) || std::fabs(c.rate / arrival.rate - 1.0) < kServerClockAgreement))
        return c.rate;
    return arrival.rate;
}

}  // namespace ombrix
