#pragma once
// A device's real frame rate, measured against the monotonic clock: a weighted least-squares line
// of the times of the device's callbacks against its positions (frames so far). The fit's window
// grows with the time it has run (every callback counts, older ones fade as the window grows), so
// its rate settles as 1/T^1.5 and one callback moves it ever less. A busy scheduler makes many
// callbacks late by milliseconds: a callback's distance from the line counts no more than a few
// times the usual spread (late ones less than early ones), so the line follows the punctual ones.
// When the callbacks leave the line and stay off it on one side, either the device lost time (the
// line steps: it is moved, the rate kept) or the rate changed (the fit starts again from the
// callbacks since they left it).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace ombrix {

inline constexpr double kNominalRate = 48000.0;
inline constexpr double kDllStall = 0.05;         // a callback this far off the line: lost time, not drift
inline constexpr double kDllWindowGrowth = 0.35;   // the window's time constant against the time fitted
inline constexpr double kDllWindowMin = 0.25;     // seconds
inline constexpr double kDllWindowMax = 60.0;     // seconds: slow drifts (temperature) are still followed
inline constexpr double kDllSettledAge = 3.0;     // seconds of fitting before the rate is called settled
// The spread of the callbacks about the line: a running mean of the early ones' distance.
inline constexpr double kDllSpreadStart = 1e-4;  // seconds
inline constexpr double kDllSpreadFloor = 2e-5;
inline constexpr double kDllSpreadTime = 0.5;     // seconds
inline constexpr double kDllSpreadWiden = 10.0;   // seconds
inline constexpr double kDllSpreadTaken = 3.0;    // spreads: farther ones say nothing of it
inline constexpr double kDllLateClip = 1.0;       // spreads
inline constexpr double kDllEarlyClip = 4.0;      // spreads
// Callbacks off the line by this many spreads (and at least kDllOffMin) all on one side: when the
// distance holds for kDllStepWindow the line stepped; when it grows, the rate changed. Load only
// makes callbacks late, so a late run must last longer before it counts as a new rate.
inline constexpr double kDllOffSpreads = 6.0;
inline constexpr double kDllOffMin = 0.0003;  // seconds
inline constexpr double kDllStepWindow = 0.4;  // seconds
inline constexpr double kDllFarOff = 0.002;     // seconds: every callback at least this far off...
inline constexpr double kDllFarWindow = 0.15;   // ...for this long
inline constexpr double kDllEarlyRefit = 0.25;
inline constexpr double kDllLateRefit = 0.5;
// A new rate shows as distances growing steadily and fast; irregular ones (a server that ran
// late by fits and starts) are weighed again part by part.
inline constexpr double kDllRefitSpreads = 5.0;
inline constexpr double kDllRefitSlope = 1.5e-4;  // s/s
inline constexpr double kDllStepSlope = 5e-5;  // s/s: a run's distances growing slower than this hold
inline constexpr std::uint32_t kDllOffCount = 8;
// A second step the same way this soon after the last one is a slowly changed rate.
inline constexpr double kDllStepRepeat = 10.0;  // seconds
// For its first second the fit takes every callback as it is (a line not yet found cannot tell
// late from early).
inline constexpr double kDllClipAfter = 1.0;
// Rates this far from nominal are no device clock (a stalled or virtual clock).
inline constexpr double kDllRateLimit = 0.01;
inline constexpr std::uint32_t kDllRecent = 64;  // callbacks kept to restart the fit from
inline constexpr double kDllFitSpan = 0.03 * kNominalRate;  // frames: the least spread of positions fitted

struct ClockDll {
    double rate = 0.0;     // frames per second; 0 until the fit has run for a while
    double t_ref = 0.0;    // the line's time of frame position pos_ref (the last callback's)
    double pos_ref = 0.0;
    std::uint32_t steps = 0;  // times the line stepped (the device lost or gained time)
    std::uint32_t refits = 0;  // times the fit started again on a changed rate
    double last_step = 0.0;   // seconds of the last step, + when the callbacks came later
    double last_step_at = -1e9;
    double last_step_rate = 0.0;  // the last step against the time since the one before (or the fit's start)
    double since = 0.0;       // when the fit last started
    // The fit: weighted sums of x = pos - x0 (frames) and y = time - y0 (seconds).
    double x0 = 0.0, y0 = 0.0, last_t = 0.0;
    double s0 = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    double a = 0.0, b = 1.0 / kNominalRate;  // y = a + b x
    double spread = kDllSpreadStart;
    // The run of callbacks off the line on one side, with its residuals' sums against time.
    int off_side = 0;
    std::uint32_t off_n = 0;
    double off_run0 = 0.0;  // when the run started; off_t0: when the part of it being weighed did
    double off_t0 = 0.0, off_st = 0.0, off_se = 0.0, off_stt = 0.0, off_ste = 0.0, off_see = 0.0, off_min = 0.0;
    std::array<double, kDllRecent> recent_pos{}, recent_t{};
    std::uint32_t recent_n = 0;  // callbacks stored so far (the last kDllRecent are kept)
    std::uint32_t updates = 0;
};

// Seconds on the clock every device thread reads: CLOCK_MONOTONIC, or a test's virtual clock.
double audio_clock_now();
// Tests: replace the clock (fn(ctx) in seconds), or go back to the monotonic one with nullptr.
using AudioClockFn = double (*)(const void* ctx);
void set_audio_clock(AudioClockFn fn, const void* ctx);

// True once the fit has run long enough since it last started that its rate hardly moves.
inline bool clock_dll_settled(const ClockDll& d, double now) { return d.rate > 0.0 && now - d.since >= kDllSettledAge; }

namespace detail {

// Older points of a weighted line fit fade by `keep`.
template <class Fit>
inline void fit_fade(Fit& f, double keep) {
    f.s0 *= keep;
    f.sx *= keep;
    f.sy *= keep;
    f.sxx *= keep;
    f.sxy *= keep;
}

inline void clock_fit_add(ClockDll& d, double x, double y) {
    d.s0 += 1.0;
    d.sx += x;
    d.sy += y;
    d.sxx += x * x;
    d.sxy += x * y;
}

// The slope only once the callbacks span a moment: two close ones say nothing of the rate.
inline void clock_fit_solve(ClockDll& d) {
    const double det = d.s0 * d.sxx - d.sx * d.sx;
    if (d.s0 >= 8.0 && det > kDllFitSpan * kDllFitSpan * d.s0 * d.s0) {
        d.b = (d.s0 * d.sxy - d.sx * d.sy) / det;
        d.a = (d.sy - d.b * d.sx) / d.s0;
    } else if (d.s0 > 0.0) {
        d.a = (d.sy - d.b * d.sx) / d.s0;  // one point: the line through it at the rate so far
    }
}

// Moves the fit's origin to (pos, time), so the sums stay small.
inline void clock_fit_recentre(ClockDll& d, double pos, double time) {
    const double dx = pos - d.x0, dy = time - d.y0;
    d.sxy += -dx * d.sy - dy * d.sx + dx * dy * d.s0;
    d.sxx += -2.0 * dx * d.sx + dx * dx * d.s0;
    d.sx -= dx * d.s0;
    d.sy -= dy * d.s0;
    d.a += d.b * dx - dy;
    d.x0 = pos;
    d.y0 = time;
}

// The line moves by `by` seconds (the device lost or gained time), the rate stays.
inline void clock_fit_shift(ClockDll& d, double by) {
    d.sy += by * d.s0;
    d.sxy += by * d.sx;
    clock_fit_solve(d);
    ++d.steps;
    d.last_step = by;
}

// A new part of a run of callbacks off the line starts.
inline void clock_run_part(ClockDll& d, double now) {
    d.off_n = 0;
    d.off_t0 = now;
    d.off_st = d.off_se = d.off_stt = d.off_ste = d.off_see = 0.0;
    d.off_min = 1e9;
}

// A fresh fit at the rate so far, from the callbacks stored since `from` (seconds).
inline void clock_fit_restart(ClockDll& d, double from, double now) {
    d.s0 = d.sx = d.sy = d.sxx = d.sxy = 0.0;
    d.since = from;
    d.spread = std::max(d.spread, kDllSpreadStart);  // a new line is not known to be close
    ++d.refits;
    const std::uint32_t kept = std::min(d.recent_n, kDllRecent);
    bool origin = false;
    for (std::uint32_t k = kept; k > 0; --k) {
        const std::uint32_t i = (d.recent_n - k) % kDllRecent;
        if (d.recent_t[i] < from) continue;
        if (!origin) {
            d.x0 = d.recent_pos[i];
            d.y0 = d.recent_t[i];
            origin = true;
        }
        clock_fit_add(d, d.recent_pos[i] - d.x0, d.recent_t[i] - d.y0);
    }
    if (!origin) d.since = now;
    clock_fit_solve(d);
    d.off_side = 0;
    d.off_n = 0;
}

}  // namespace detail

// One callback: `pos` frames had passed the device when it ran at `now` (seconds).
inline void clock_dll_update(ClockDll& d, double pos, double now) {
    using namespace detail;
    if (d.updates == 0) {
        d = ClockDll{.steps = d.steps, .refits = d.refits, .last_step = d.last_step};
        d.x0 = pos;
        d.y0 = now;
        d.since = d.last_t = now;
        clock_fit_add(d, 0.0, 0.0);
        d.t_ref = now;
        d.pos_ref = pos;
        d.recent_pos[0] = pos;
        d.recent_t[0] = now;
        d.recent_n = 1;
        d.updates = 1;
        return;
    }
    if (!(pos > d.pos_ref)) return;
    const double pred = d.y0 + d.a + d.b * (pos - d.x0);
    const double e = now - pred;
    const bool young = now - d.since < kDllClipAfter;
    bool refit = false;
    if (!(std::fabs(e) < kDllStall)) {
        // Frames lost or a stall: the line moves here, the rate stays.
        if (d.updates <= 16) {
            d.updates = 0;  // too early to tell: start over
            d.rate = 0.0;
            clock_dll_update(d, pos, now);
            return;
        }
        detail::clock_fit_shift(d, e);
        d.last_step_at = -1e9;  // lost time says nothing of the rate
        d.last_step_rate = 0.0;
        d.off_side = 0;
    } else {
        // Off the line for a while on one side: a step if the distance holds, else a new rate.
        const double off_limit = std::max(kDllOffSpreads * d.spread, kDllOffMin);
        const int side = young ? 0 : e > off_limit ? 1 : e < -off_limit ? -1 : 0;
        if (side == 0 || side != d.off_side) {
            d.off_side = side;
            d.off_run0 = now;
            detail::clock_run_part(d, now);
        }
        if (side != 0) {
            const double t = now - d.off_t0;
            ++d.off_n;
            d.off_st += t;
            d.off_se += e;
            d.off_stt += t * t;
            d.off_ste += t * e;
            d.off_see += e * e;
            d.off_min = std::min(d.off_min, e);
            // Far off the line, a step is told from jitter sooner: the ring fills by it meanwhile.
            const double window = std::fabs(d.off_min) > kDllFarOff && d.off_min * side > 0.0 ? kDllFarWindow : kDllStepWindow;
            if (d.off_n >= kDllOffCount && t >= window) {
                const double n = d.off_n;
                const double det = n * d.off_stt - d.off_st * d.off_st;
                const double slope = det > 0.0 ? (n * d.off_ste - d.off_st * d.off_se) / det : 0.0;
                const double mean_t = d.off_st / n, mean_e = d.off_se / n;
                // How well the distances lie on a line of their own tells how far its slope can
                // be trusted.
                const double tt = d.off_stt - n * mean_t * mean_t;
                const double var = std::max(d.off_see - n * mean_e * mean_e - slope * slope * tt, 0.0) / (n - 2.0);
                const double slope_sd = tt > 0.0 ? std::sqrt(var / tt) : 1.0;
                const bool holds = std::fabs(slope) < 3.0 * slope_sd + kDllStepSlope;
                // The line follows the earliest callbacks: it moves to where they are now.
                const double step = d.off_min + d.spread;
                // Steps the same way, as large and as large against the time between them as the last: a
                // rate that changed slowly. A device that loses time does so at random.
                const double step_rate = std::fabs(step) / std::max(now - std::max(d.last_step_at, d.since), 1e-3);
                const bool repeat = now - d.last_step_at < kDllStepRepeat && (d.last_step > 0.0) == (step > 0.0) &&
                                    step_rate < 2.0 * d.last_step_rate && 2.0 * step_rate > d.last_step_rate &&
                                    std::fabs(step) < 2.0 * std::fabs(d.last_step) && 2.0 * std::fabs(step) > std::fabs(d.last_step);
                if (holds && !repeat) {
                    detail::clock_fit_shift(d, step);
                    d.last_step_at = now;
                    d.last_step_rate = step_rate;
                    d.off_side = 0;
                } else if (repeat || (std::fabs(slope) > std::max(kDllRefitSpreads * slope_sd, kDllRefitSlope) &&
                                      now - d.off_run0 >= (side < 0 ? kDllEarlyRefit : kDllLateRefit))) {
                    refit = true;
                } else {
                    // Weigh the rest of the run on its own: a step may come in parts.
                    detail::clock_run_part(d, now);
                }
            }
        }
    }
    // Stored before a restart, which fits from them.
    const std::uint32_t slot = d.recent_n % kDllRecent;
    d.recent_pos[slot] = pos;
    d.recent_t[slot] = now;
    ++d.recent_n;
    if (refit) {
        clock_fit_restart(d, d.off_t0, now);
        d.last_step_at = -1e9;
        d.last_step_rate = 0.0;
    } else {
        // The window grows with the time fitted; older callbacks fade.
        const double dt = std::max(now - d.last_t, 0.0);
        const double window = std::clamp(kDllWindowGrowth * (now - d.since), kDllWindowMin, kDllWindowMax);
        const double keep = std::exp(-dt / window);
        fit_fade(d, keep);
        const double p = d.y0 + d.a + d.b * (pos - d.x0);  // the line may have moved above
        const double r = now - p;
        // The spread is learnt from the early side, which load does not widen, and not from
        // callbacks that left the line.
        // It widens slowly, so a rate that starts to move cannot drag it along.
        if (r < 0.0 && (young || -r < kDllSpreadTaken * d.spread)) {
            const double alpha = std::min(1.0, dt / (-r > d.spread ? kDllSpreadWiden : kDllSpreadTime));
            d.spread = std::max(kDllSpreadFloor, d.spread + (-r - d.spread) * alpha);
        }
        const double rc = young ? r : std::clamp(r, -kDllEarlyClip * d.spread, kDllLateClip * d.spread);
        clock_fit_add(d, pos - d.x0, p - d.y0 + rc);
        clock_fit_solve(d);
    }
    d.last_t = now;
    if (std::fabs(pos - d.x0) > 4194304.0) clock_fit_recentre(d, pos, now);
    const double est = 1.0 / d.b;
    if (!std::isfinite(est) || (d.updates > 16 && !(std::fabs(est / kNominalRate - 1.0) < kDllRateLimit))) {
        d.updates = 0;  // no device clock behaves like this: start over
        d.rate = 0.0;
        return;
    }
    d.pos_ref = pos;
    d.t_ref = d.y0 + d.a + d.b * (pos - d.x0);
    ++d.updates;
    // A handful of callbacks over a moment is too few to tell a rate from jitter.
    d.rate = d.updates > 16 && now - d.since > 0.2 ? est : 0.0;
}

}  // namespace ombrix
