#pragma once
// A device's real frame rate, measured against the monotonic clock: a second-order delay-locked
// loop over the positions (frames so far) and times of the device's callbacks. It starts wide so
// it locks within a few seconds, narrows so a busy scheduler's jitter hardly moves the rate, and
// widens again for a while when its error stays one-sided, which only a real rate change does.
#include <cmath>
#include <cstdint>

namespace ombrix {

inline constexpr double kNominalRate = 48000.0;
inline constexpr double kDllWideHz = 0.5;
inline constexpr double kDllNarrowHz = 0.005;
inline constexpr double kDllNarrowing = 1.0;      // seconds for the bandwidth to halve, then a third, ...
inline constexpr double kDllStall = 0.05;         // a callback this far off the line: lost time, not drift
inline constexpr double kDllWidenError = 0.0005;  // a mean error this large: the rate has changed
inline constexpr double kDllErrorAveraging = 0.3;  // seconds
// Rates this far from nominal are no device clock (a stalled or virtual clock).
inline constexpr double kDllRateLimit = 0.01;

struct ClockDll {
    double rate = 0.0;     // frames per second; 0 until the loop has run for a while
    double t_ref = 0.0;    // filtered time of frame position pos_ref
    double pos_ref = 0.0;
    double wide_since = 0.0;  // when the loop last started wide
    double err_avg = 0.0;
    double est = kNominalRate;  // the loop's working estimate, published as `rate` once trusted
    std::uint32_t updates = 0;
};

// Seconds on the clock every device thread reads: CLOCK_MONOTONIC, or a test's virtual clock.
double audio_clock_now();
// Tests: replace the clock (fn(ctx) in seconds), or go back to the monotonic one with nullptr.
using AudioClockFn = double (*)(const void* ctx);
void set_audio_clock(AudioClockFn fn, const void* ctx);

// Narrowing like a fit over all the callbacks since the loop started wide: the longer it has
// run, the more a single callback's jitter is outweighed.
inline double clock_dll_bandwidth(const ClockDll& d, double now) {
    const double age = std::max(now - d.wide_since, 0.0);
    return std::max(kDllNarrowHz, kDllWideHz / (1.0 + age / kDllNarrowing));
}

// One callback: `pos` frames had passed the device when it ran at `now` (seconds).
inline void clock_dll_update(ClockDll& d, double pos, double now) {
    if (d.updates == 0) {
        d.t_ref = now;
        d.pos_ref = pos;
        d.wide_since = now;
        d.est = kNominalRate;
        d.err_avg = 0.0;
        d.updates = 1;
        return;
    }
    const double n = pos - d.pos_ref;
    if (!(n > 0.0)) return;
    const double pred = d.t_ref + n / d.est;
    const double e = now - pred;
    if (!(std::fabs(e) < kDllStall)) {
        // Frames lost or a stall: the line starts again here, the rate stays.
        d.t_ref = now;
        d.pos_ref = pos;
        d.err_avg = 0.0;
        return;
    }
    const double dt = n / d.est;
    d.err_avg += (e - d.err_avg) * std::min(1.0, dt / kDllErrorAveraging);
    if (std::fabs(d.err_avg) > kDllWidenError) {
        d.wide_since = now;
        d.err_avg = 0.0;
    }
    const double w = 2.0 * 3.141592653589793 * clock_dll_bandwidth(d, now) * dt;
    const double b = std::min(1.4142135623730951 * w, 1.0);
    const double c = std::min(w * w, 0.5);
    d.t_ref = pred + b * e;
    d.pos_ref = pos;
    const double est = 1.0 / (1.0 / d.est + c * e / n);
    if (std::isfinite(est) && std::fabs(est / kNominalRate - 1.0) < kDllRateLimit) {
        d.est = est;
    } else {
        d.updates = 0;  // no device clock behaves like this: start over
        d.rate = 0.0;
        return;
    }
    ++d.updates;
    // A handful of callbacks is too few to tell a rate from jitter.
    d.rate = d.updates > 16 ? d.est : 0.0;
}

}  // namespace ombrix
