#pragma once
// A device's real frame rate, measured against the monotonic clock: a second-order delay-locked
// loop over the positions (frames so far) and times of the device's callbacks. It starts wide so
// it locks within a few seconds and narrows so a busy scheduler's jitter hardly moves the rate.
// A callback is never early, only late, and a busy machine makes many late by milliseconds at a
// time; so the loop follows the earliest callbacks: a late one counts no more than a small, and
// as the loop narrows ever smaller, amount. A real rate change shows as a whole second of
// callbacks all off the line one way, which widens the loop again.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ombrix {

inline constexpr double kNominalRate = 48000.0;
inline constexpr double kDllWideHz = 0.5;
inline constexpr double kDllNarrowHz = 0.005;
inline constexpr double kDllNarrowing = 1.0;      // seconds for the bandwidth to halve, then a third, ...
inline constexpr double kDllStall = 0.05;         // a callback this far off the line: lost time, not drift
// The most a late callback counts, per hertz of bandwidth (2.5 ms wide, 25 us narrow); an early
// one counts up to four times as much.
inline constexpr double kDllLateClip = 0.005;
inline constexpr double kDllEarlyClip = 4.0 * kDllLateClip;
inline constexpr double kDllWidenError = 0.0005;  // every callback this long this far off: the rate changed
inline constexpr double kDllWidenWindow = 0.5;    // seconds
// Rates this far from nominal are no device clock (a stalled or virtual clock).
inline constexpr double kDllRateLimit = 0.01;

struct ClockDll {
    double rate = 0.0;     // frames per second; 0 until the loop has run for a while
    double t_ref = 0.0;    // filtered time of frame position pos_ref
    double pos_ref = 0.0;
    double wide_since = 0.0;  // when the loop last started wide
    double off_since = -1.0;  // since when every callback has been off the line one way
    int off_side = 0;         // +1 late, -1 early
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
        d.off_since = -1.0;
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
        d.off_since = -1.0;
        return;
    }
    const double dt = n / d.est;
    const int side = e > kDllWidenError ? 1 : e < -kDllWidenError ? -1 : 0;
    if (side == 0 || side != d.off_side) {
        d.off_side = side;
        d.off_since = side == 0 ? -1.0 : now;
    } else if (now - d.off_since >= kDllWidenWindow) {
        d.wide_since = now;
        d.off_since = now;
    }
    const double bw = clock_dll_bandwidth(d, now);
    const double ec = std::clamp(e, -kDllEarlyClip * bw, kDllLateClip * bw);
    const double w = 2.0 * 3.141592653589793 * bw * dt;
    const double b = std::min(1.4142135623730951 * w, 1.0);
    const double c = std::min(w * w, 0.5);
    d.t_ref = pred + b * ec;
    d.pos_ref = pos;
    const double est = 1.0 / (1.0 / d.est + c * ec / n);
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
