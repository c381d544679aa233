#pragma once
// The resampler every output drains its ring through. The rate comes from the two device clocks:
// a delay-locked loop on the producer's (capture) callbacks and one on this output's give their
// real ratio, and the ring's fill only trims it through a slow loop, so on one clock the ratio
// stays at 1 within a few ppm and a real offset is followed without a pitch wobble. The samples
// go through a band-limited variable-ratio filter (64 taps). It also primes itself, fades in,
// throws away a backlog, and decays to silence when the ring runs dry.
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "engine/output/clock_dll.hpp"
#include "engine/output/clock_line.hpp"
#include "engine/sample_ring.hpp"

namespace ombrix {

inline constexpr unsigned kDriftHalfLength = 32;   // filter taps each side
inline constexpr std::uint32_t kDriftStage = 16;    // ring samples handed to the filter at a time
inline constexpr std::uint32_t kDriftChunk = 256;   // output samples made at a time
inline constexpr std::uint64_t kDriftSkipMargin = 1920;
inline constexpr std::uint64_t kDriftHeadroom = 480;
inline constexpr std::uint64_t kDriftStartExtra = 4;
inline constexpr std::uint64_t kDriftPeriodLimit = 1024;  // the longest period the target allows for
// The ring must hold the period asked for and the filter's look-ahead when the period starts;
// when it would hold less with the fill on target, the target rises so it holds this much more.
// Only then: every rise is a step in the delay.
inline constexpr double kDriftGuard = 96.0;
// Measured from the producer's line, the fill also allows from the start for a producer this
// much later than its line than usual (8 ms: what a busy machine adds to capture and processing,
// or a capture device that loses a few milliseconds twice before the first is drained), so the
// target rarely has to rise at all.
inline constexpr double kDriftBusyReserve = 384.0;
inline constexpr double kDriftRaiseLimit = 2.0 * kDriftSkipMargin;
// A raise is a stall's measure, and a machine that was busy once keeps the latency it cost for
// good unless the raise comes back down. Once the ring has gone this long without running short
// (nor within this much of a lowering, nor while a drain is on), half the raise goes, as a drain
// so nothing is heard; the rest of a small raise goes whole. It never goes below what the ring
// was seen to need since the shortfall's first seconds, and never below the base target.
inline constexpr double kDriftRaiseHold = 90.0;    // seconds without a shortfall
inline constexpr double kDriftRaiseSettle = 5.0;   // seconds after a shortfall before the need counts
inline constexpr std::uint32_t kDriftFadeIn = 64;
inline constexpr std::uint32_t kDriftFadeAfterSkip = 32;
inline constexpr float kDriftDecay = 0.96f;
inline constexpr double kDriftRatioLimit = 0.005;
// The fill trim: a proportional loop on the smoothed fill that takes `tau` to undo an error,
// a second until the fill has reached its target after a start, then widening to 30 s (so no
// burst or jitter becomes a pitch change: the clocks' own ratio does the real work), plus a far
// slower integral when there is no producer clock to give the ratio; then it also stays fast.
inline constexpr double kDriftFillSmoothing = 0.5;  // seconds
inline constexpr double kDriftTauFast = 1.0;
inline constexpr double kDriftTauSlow = 120.0;
inline constexpr double kDriftTauNarrowing = 4.0;  // seconds for the difference to fall by e
inline constexpr double kDriftSettled = 8.0;       // samples: the fill has reached its target
inline constexpr double kDriftUnsettled = 64.0;    // samples: it has left it (a clock changed)
inline constexpr double kDriftSettleHold = 1.0;    // seconds near the target before it counts
inline constexpr double kDriftIntegralTimes = 10.0;  // the integral's time against tau
inline constexpr double kDriftIntegralLimit = kDriftRatioLimit;
inline constexpr double kDriftMaxStep = 0.1;  // seconds of one controller step at most
inline constexpr double kDriftStepSkip = 24.0;  // samples: a device's lost time below this is trimmed
// What a device's lost (or gained) time left in the ring is drained at this much off the clocks'
// ratio: a pitch change of under a cent, where a skip or the trim's fast loop would be heard
// (500 ppm moves a 1 kHz tone's phase by 0.016 rad in 5 ms).
inline constexpr double kDriftDrainRate = 500e-6;
// Up to this much (20 ms, 40 s at the drain rate) drains at the drain rate; more drains faster in
// proportion, so a stall of the sound server (which stops the cable, and the ring keeps what the
// microphone gave meanwhile) is undone in about the same time, as a pitch change of a few cents
// where a skip would be a second click after the server's own.
inline constexpr double kDriftDrainEasy = 960.0;
// At most this much is left to drain (80 ms, drained at 2000 ppm at first): beyond it the excess
// goes at once, with a short fade, so a server that keeps losing time cannot stack up the delay.
inline constexpr double kDriftDrainMost = 4.0 * kDriftDrainEasy;
inline constexpr double kDriftRateJump = 30e-6;  // a producer rate that moved this much: a new rate
// An output's first start waits this long at most for the producer's clock line (its first rate
// comes a fifth of a second after its first callback). Started before it, the fill would be
// measured on the ring and then, once the line came, on the line, whose measure runs above the
// ring's by an amount the start cannot know: the trim would steer the difference away as seconds
// of a pitch change. Started on the line, the lead or a skip puts the fill on its target at once.
inline constexpr double kDriftLineWait = 1.0;  // seconds from when the ring could first have started
// Once the line is there, the wait goes on this long, so the producer's bursts are seen against
// this output's periods: how low the ring runs between them sets what the start must hold.
inline constexpr double kDriftLineLearn = 0.1;

// The producer's samples enter the ring in bursts (device periods, processing blocks), so the fill
// seen at one moment jumps by a block; sampled at this output's periods that becomes a slow beat
// no smoothing removes. The producer's clock line says where its stream is at any moment, so the
// fill is measured from it: the line's position at this period's start, less the reads, less the
// part of the stream that never reaches the ring in time (processing, whole blocks). That part
// is the least by which the ring lags the line's own last position, read after the ring so the
// line is never older than what the ring holds; a larger lag only means a block on its way, so
// the least is found within a few of the producer's periods, whatever this output's. It creeps
// back up this slowly when frames were lost on the way. The fill so measured runs half a burst
// above the ring's mean, which the target allows for. The target stays put however the bursts
// and periods vary (a moving target is a moving delay) until the ring really runs short.
inline constexpr double kDriftInFlightCreep = 0.5;  // samples per second

// What the caller knows about time this period: now on the audio clock, and the producer's
// clock line when it has one (frames the producer had passed against the same clock).
struct PeriodClock {
    double now = 0.0;
    ClockLine producer{};
    const PublishedClock* source = nullptr;  // where `producer` came from, read again after the ring
    double own_rate = 0.0;  // this output's device rate when known better than its callbacks tell (0: it is not)
};

inline PeriodClock period_clock_now(const PublishedClock& producer) {
    PeriodClock c;
    c.now = audio_clock_now();
    c.source = &producer;
    (void)producer.read(c.producer);
    return c;
}

struct DriftResampler {
    std::uint64_t latency_samples = 0;  // target latency
    double fill_avg = 0.0;              // smoothed fill of the ring
    double integral = 0.0;              // the trim's integral part, a ratio offset
    double settled_at = -1.0;           // when the fill first reached its target since priming
    double settled_offset = 0.0;        // the fill's small distance from its target then, kept
    double near_since = -1.0;           // since when the fill has been that near its target
    std::uint32_t clock_steps = 0;      // this output's clock's steps and refits seen so far
    std::uint32_t clock_refits = 0;
    double producer_rate = 0.0;         // the producer's rate last period
    std::uint32_t producer_steps = 0;   // the producer's line's steps seen so far
    double drain = 0.0;                 // samples still to drain (+) or gather (-) at the drain rate
    std::uint32_t drains = 0;           // steps taken up as a drain (counters for traces)
    std::uint32_t raises = 0;           // times the target rose because the ring ran short
    std::uint32_t backlog_skips = 0;
    double ratio = 1.0;                 // ring samples per output sample, last period
    double last_now = 0.0;
    bool have_now = false;
    ClockDll clock;                     // this output's device clock
    std::uint64_t frames_done = 0;
    std::uint64_t read_total = 0;       // samples taken from the ring, skips included
    double in_flight = 0.0;             // producer frames never in the ring yet (see above)
    bool have_in_flight = false;
    double raised = 0.0;                // what the target rose by since the ring ran short
    double short_at = -1.0;             // when the ring last ran short (a raise or an underrun)
    double lowered_at = -1.0;           // when the raise last came down
    double slack = 0.0;                 // the least room seen above the ring's need since then
    std::uint32_t lowerings = 0;        // times the raise came down
    std::uint64_t period_first = 0;     // the first period asked for: what the target is set for
    std::uint64_t period_max = 0;       // the largest period asked for: what the ring must hold
    std::uint32_t fade_left = 0;
    // Silence still to hand the filter ahead of the ring's first sample: the first start makes up
    // what the ring lacks of its target this way, where the trim would steer it there as a pitch
    // change. A restart after a gap plays at once instead: the listener is waiting for it.
    std::uint64_t lead = 0;
    bool ever_started = false;
    double ready_at = -1.0;  // when the ring first held enough to start, waiting for the line
    double line_at = -1.0;   // when the line was first there meanwhile
    double gap_most = 0.0;   // the most the line's measure ran above the ring since then
    std::uint64_t silent_left = 0;  // output samples still silent for it
    std::uint32_t rise_left = 0;    // output samples of the signal's fade-in after it
    float last_out = 0.0f;
    float last_in = 0.0f;
    bool started = false;
    std::unique_ptr<VResampler> filter;
    std::uint32_t stage_pos = 0, stage_len = 0;
    std::array<float, kDriftStage> stage{};
    std::array<float, kDriftChunk> out{};
};

struct PeriodStats {
    bool underrun = false;  // the ring ran empty during the period
    float peak = 0.0f;
};

// Allocates the filter: call off the audio thread.
inline DriftResampler drift_resampler_new(std::uint64_t latency_samples) {
    DriftResampler r;
    r.latency_samples = latency_samples;
    r.filter = std::make_unique<VResampler>();
    r.filter->setup(1.0, 1, kDriftHalfLength);
    return r;
}

// Back to waiting; the smoothed fill, the clock and the last sample stay.
inline void reset(DriftResampler& r) {
    r.started = false;
    r.integral = 0.0;
    r.fade_left = 0;
    r.lead = r.silent_left = r.rise_left = 0;
    r.stage_pos = r.stage_len = 0;
    r.have_in_flight = false;  // another ring: its offset is learnt again
    r.raised = 0.0;
    r.drain = 0.0;
    r.short_at = r.lowered_at = -1.0;
}

// The fill level the trim steers to for periods of n frames.
inline double drift_target_fill(const DriftResampler& r, std::uint64_t n) {
    return static_cast<double>(r.latency_samples + n / 2 + kDriftHeadroom);
}

// What the trim steers to: the target for the period the output started with, which stays put
// while a server changes its period every time, raised only where the ring ran short.
// A long first period needs itself whole besides half a burst below the measured fill and the
// filter's look-ahead.
inline double drift_trim_target(const DriftResampler& r) {
    const double first = static_cast<double>(r.period_first + kDriftHeadroom + 2 * kDriftHalfLength);
    return std::max(drift_target_fill(r, r.period_first), first) + r.raised;
}

// How far the fill measured from the producer's line runs above the ring's mean.
inline double drift_burst_allowance(const DriftResampler& r) {
    return r.have_in_flight ? 0.5 * static_cast<double>(kDriftHeadroom) + kDriftBusyReserve : 0.0;
}

// How fast what is left to drain goes now, off the clocks' ratio.
inline double drift_drain_rate(double drain) {
    return kDriftDrainRate * std::max(1.0, std::fabs(drain) / kDriftDrainEasy);
}

// The ratio the clocks give: producer frames per output frame.
inline double drift_clock_ratio(const DriftResampler& r, const PeriodClock& clk) {
    const double own = clk.own_rate > 0.0 ? clk.own_rate : r.clock.rate;
    if (clk.producer.rate > 0.0 && own > 0.0 && r.clock.rate > 0.0) return clk.producer.rate / own;
    return 1.0;
}

// How long the trim takes to undo a fill error now.
inline double drift_trim_tau(const DriftResampler& r, const PeriodClock& clk) {
    if (!(clk.producer.rate > 0.0) || !(r.clock.rate > 0.0) || r.settled_at < 0.0) return kDriftTauFast;
    const double age = std::max(clk.now - r.settled_at, 0.0);
    return kDriftTauSlow + (kDriftTauFast - kDriftTauSlow) * std::exp(-age / kDriftTauNarrowing);
}

namespace detail {
// The fill at the start of this period, the filter's staged samples included: from the
// producer's line when there is one, else as the ring holds it now.
inline double drift_fill(DriftResampler& r, RingConsumer& c, const PeriodClock& clk, double dt) {
    const std::uint64_t avail = c.available();
    const double staged = static_cast<double>(r.stage_len - r.stage_pos + r.lead);
    ClockLine line = clk.producer;
    if (clk.source) (void)clk.source->read(line);
    // While this output's clock is refitted its rate is unknown for a moment, but its line holds:
    // a running measure stays on the producer's line, or the fill would jump by the allowance.
    if (!(line.rate > 0.0) || (!(r.clock.rate > 0.0) && !(r.have_in_flight && r.started))) {
        r.have_in_flight = false;
        return static_cast<double>(avail) + staged;
    }
    const double written = static_cast<double>(r.read_total + avail);
    const double lag = line.pos - written;
    if (!r.have_in_flight || !(std::fabs(lag - r.in_flight) < 4.0 * kDriftSkipMargin)) {
        r.in_flight = lag;
        r.have_in_flight = true;
    } else {
        r.in_flight = std::min(r.in_flight + kDriftInFlightCreep * dt, lag);
    }
    // This period's start on the output's own filtered line, not the jittery moment it ran.
    const double produced = line.pos + (r.clock.t_ref - line.time) * line.rate;
    return produced - r.in_flight - static_cast<double>(r.read_total) + staged;
}
}  // namespace detail

namespace detail {
// Hands the filter its next ring samples, or one decaying sample when the ring is empty.
inline void drift_refill(DriftResampler& r, RingConsumer& c, PeriodStats& st) {
    if (r.lead > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.lead, kDriftStage));
        std::fill_n(r.stage.begin(), n, 0.0f);
        r.stage_len = n;
        r.stage_pos = 0;
        r.lead -= n;
        return;
    }
    const std::uint64_t n = std::min<std::uint64_t>(c.available(), kDriftStage);
    if (n > 0 && c.read_block(n, r.stage.data())) {
        for (std::uint64_t i = 0; i < n; ++i)
            if (!std::isfinite(r.stage[i])) r.stage[i] = 0.0f;
        r.last_in = r.stage[n - 1];
        r.stage_len = static_cast<std::uint32_t>(n);
        r.read_total += n;
    } else {
        r.last_in *= kDriftDecay;
        r.stage[0] = r.last_in;
        r.stage_len = 1;
        st.underrun = true;
    }
    r.stage_pos = 0;
}

// Takes part of the raise back after a long spell without a shortfall; `room` is how much more
// than it needs the ring would hold this period with the fill on target.
inline void drift_lower_raise(DriftResampler& r, double now, double room) {
    if (r.short_at < 0.0) r.short_at = now;  // raised before any time was known
    if (now - r.short_at < kDriftRaiseSettle) {
        r.slack = room;  // the shortfall's own tail: not what the ring needs from now on
        return;
    }
    r.slack = std::min(r.slack, room);
    const double since = now - std::max(r.short_at, r.lowered_at);
    if (since < kDriftRaiseHold || std::fabs(r.drain) >= 1.0) return;
    double lower = 0.5 * r.raised;
    if (r.raised - lower < kDriftGuard) lower = r.raised;
    // What is lowered is drained, no more than goes at the plain drain rate: nothing is heard.
    lower = std::min({lower, r.slack - kDriftGuard, kDriftDrainEasy});
    // A sliver is not worth a drain: the ring needs about what it holds.
    if (!(lower >= 1.0) || lower < std::min(kDriftGuard, r.raised)) return;
    r.raised -= lower;
    r.drain += lower;  // the fill is that far above the new target: drained, never skipped
    r.slack -= lower;
    r.lowered_at = now;
    ++r.lowerings;
}

// Starts the filter on the next ring sample: its history is silence, its look-ahead the ring.
inline void drift_prime(DriftResampler& r) {
    VResampler& f = *r.filter;
    f.reset();
    f.inp_data = nullptr;  // zeros
    f.inp_count = static_cast<unsigned>(f.inpsize() / 2 - 1);
    f.out_data = r.out.data();
    f.out_count = kDriftChunk;
    f.process();
    r.stage_pos = r.stage_len = 0;
}
}  // namespace detail

// Produces exactly `frames` samples, handing each to sink(frame_index, sample) in order.
// Allocates nothing, takes no lock, never waits.
template <class Sink>
PeriodStats fill_period(DriftResampler& r, RingConsumer& c, std::uint64_t frames, const PeriodClock& clk, Sink&& sink) {
    PeriodStats st;
    const std::uint64_t L = r.latency_samples;

    const double dt = r.have_now ? std::clamp(clk.now - r.last_now, 0.0, kDriftMaxStep)
                                 : static_cast<double>(frames) / kNominalRate;
    r.last_now = clk.now;
    r.have_now = true;
    clock_dll_update(r.clock, static_cast<double>(r.frames_done), clk.now);
    r.frames_done += frames;
    // A server asks for a far longer period now and then (refilling after a stall of its own);
    // such a one must not raise the latency for good.
    r.period_max = std::max(r.period_max, std::min(frames, kDriftPeriodLimit));
    if (r.period_first == 0) r.period_first = std::min(frames, kDriftPeriodLimit);

    // A waiting output keeps enough to prime at once, so capture blocks that overfill the ring
    // on every arrival cannot keep it waiting for good. A period longer than that needs itself
    // whole besides (and the filter's look-ahead), or the output would run dry on every start.
    const std::uint64_t keep = std::max(L + kDriftHeadroom, r.period_max + 2 * kDriftHalfLength);
    const std::uint64_t start_fill = keep + kDriftStartExtra;
    std::uint64_t fill = c.available();
    // A running output's ring may hold its target and what is still to drain: only beyond that
    // is it a backlog, and what stays is the target, or the ring would be short and the target
    // rise with every skip until it met the guard.
    const auto running_keep = static_cast<std::uint64_t>(std::max(static_cast<double>(keep), drift_trim_target(r)));
    // A clock that stepped this period explains its excess: what is not too much for a drain is
    // drained below, the rest skipped there. So does a period that comes late on this output's
    // line (its server stalled, and may yet ask for what it played meanwhile): its device has not
    // lost that time, or not yet, and skipping it would leave the ring that much short.
    const bool stepped = r.clock.steps != r.clock_steps || clk.producer.steps != r.producer_steps;
    // How far this period runs behind its own line, in samples (- when it runs ahead).
    const double behind_line = r.clock.rate > 0.0 ? (clk.now - r.clock.t_ref) * r.clock.rate : 0.0;
    const double to_drain = std::max(r.drain, 0.0) + (stepped ? kDriftDrainMost : 0.0) + std::max(behind_line, 0.0);
    const std::uint64_t backlog_at =
        r.started ? std::max(L + frames, running_keep + static_cast<std::uint64_t>(to_drain)) : L + frames;
    bool skipped = false;
    if (fill > backlog_at + kDriftSkipMargin) {
        const std::uint64_t drop = fill - (r.started ? running_keep : start_fill);
        c.skip(drop);
        r.read_total += drop;
        r.stage_pos = r.stage_len = 0;
        r.fade_left = kDriftFadeAfterSkip;
        r.lead = r.silent_left = r.rise_left = 0;
        r.drain = 0.0;
        // The smoothed fill drops with it, or the check below would find the ring short.
        if (r.started) r.fill_avg -= static_cast<double>(drop);
        skipped = r.started;
        if (skipped) ++r.backlog_skips;  // a waiting output's skips are only its start
    }

    bool primed = false;
    if (!r.started) {
        fill = c.available();
        bool wait = fill < start_fill;
        if (!wait && !r.ever_started && clk.source && clk.source->coming()) {
            if (r.ready_at < 0.0) r.ready_at = clk.now;
            // Measured meanwhile, so the least lag behind the line is known at the start, and how
            // low the ring runs below the measure between the producer's bursts.
            const double measured = detail::drift_fill(r, c, clk, dt);
            if (r.have_in_flight) {
                if (r.line_at < 0.0) r.line_at = clk.now;
                r.gap_most = std::max(r.gap_most, measured - static_cast<double>(fill));
            }
            const bool learnt = r.have_in_flight && clk.now - r.line_at >= kDriftLineLearn;
            wait = !learnt && clk.now - r.ready_at < kDriftLineWait;
        }
        if (wait) {
            for (std::uint64_t i = 0; i < frames; ++i) {
                r.last_out *= kDriftDecay;
                sink(i, r.last_out);
            }
            return st;
        }
        detail::drift_prime(r);
        primed = true;
        r.fill_avg = detail::drift_fill(r, c, clk, dt);
        r.integral = 0.0;
        r.settled_at = -1.0;
        r.settled_offset = 0.0;
        r.clock_steps = r.clock.steps;
        r.producer_steps = clk.producer.steps;
        r.drain = 0.0;
        r.started = true;
        r.fade_left = kDriftFadeIn;
        const bool first = !r.ever_started;
        r.ever_started = true;
        if (first) {
            // The longest period asked for while it waited must find enough from the start: a
            // raise after it would come as seconds of a pitch change, and underruns meanwhile.
            const double held = static_cast<double>(c.available());
            const double need = static_cast<double>(r.period_max + 2 * kDriftHalfLength);
            const double on_target = std::min(held - r.fill_avg, -r.gap_most) + drift_trim_target(r) + drift_burst_allowance(r);
            if (on_target < need) {
                r.raised = std::min(need + kDriftGuard - on_target, kDriftRaiseLimit);
                r.short_at = clk.now;
                ++r.raises;
            }
        }
        // The filter takes its look-ahead into itself once it runs, out of what the fill counts.
        const double short_by = drift_trim_target(r) + drift_burst_allowance(r) + kDriftHalfLength - r.fill_avg;
        if (first && short_by >= 1.0) {
            r.lead = static_cast<std::uint64_t>(std::lround(std::min(short_by, drift_trim_target(r))));
            r.fill_avg += static_cast<double>(r.lead) - kDriftHalfLength;
            // The filter starts aligned, so the signal reaches the output after as many samples;
            // the filter's ringing ahead of it stays out, and the signal rises from nothing.
            r.silent_left = r.lead;
        } else if (first) {
            // It waited for the producer's line and may hold more than its target: the excess goes
            // before anything is heard, never below what a start needs.
            const std::uint64_t avail = c.available();
            const std::uint64_t drop =
                short_by <= -1.0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(std::lround(-short_by)),
                                                           avail - std::min(avail, keep))
                                 : 0;
            c.skip(drop);
            r.read_total += drop;
            r.fill_avg -= static_cast<double>(drop) + kDriftHalfLength;
        }
    }

    const double held = static_cast<double>(c.available() + (r.stage_len - r.stage_pos) + r.lead);
    const double need = static_cast<double>(std::min(frames, kDriftPeriodLimit) + 2 * kDriftHalfLength);
    // A period early on this output's line (a server asking back what it played while it stalled,
    // before the line has stepped back) finds fewer of the producer's samples in the ring than
    // the line's measure counts at the line's time: the ring is not short for that.
    const double on_target =
        held + std::max(-behind_line, 0.0) + drift_trim_target(r) + drift_burst_allowance(r) - r.fill_avg;
    // A clock that stepped this period moves the measure below: until then it is stale.
    if (!stepped && on_target < need) {
        r.raised = std::min(r.raised + need + kDriftGuard - on_target, kDriftRaiseLimit);
        r.settled_at = -1.0;
        r.settled_offset = 0.0;  // reached fast: a slow trim would hold a pitch offset for many seconds
        r.drain = 0.0;           // the ring is short: nothing is left to drain
        ++r.raises;
        r.short_at = clk.now;
    } else if (!stepped && r.raised > 0.0) {
        detail::drift_lower_raise(r, clk.now, on_target - need);
    }

    const double a = std::min(1.0, dt / kDriftFillSmoothing);
    double fill_now = detail::drift_fill(r, c, clk, dt);
    if (primed) fill_now -= kDriftHalfLength;  // the look-ahead the filter is about to take
    // A device lost or gained time (a server that ran late or ran dry, then caught up): the ring
    // holds that much more or less from now on. The difference is drained at the drain rate on
    // top of the clocks' ratio, and counts as no fill error meanwhile: the trim would turn it into
    // a fast pitch change, a skip into a click, and a server that catches up takes the excess back.
    // The smoothed fill jumps with it, or its lag would read as an error the other way.
    // A backlog skip is such a jump too.
    if (skipped || r.clock.steps != r.clock_steps || clk.producer.steps != r.producer_steps) {
        r.clock_steps = r.clock.steps;
        r.producer_steps = clk.producer.steps;
        double off = fill_now - drift_trim_target(r) - drift_burst_allowance(r) - r.settled_offset;
        if (off > kDriftDrainMost) {
            const auto drop = std::min<std::uint64_t>(static_cast<std::uint64_t>(off - kDriftDrainMost), c.available());
            c.skip(drop);
            r.read_total += drop;
            r.fade_left = kDriftFadeAfterSkip;
            fill_now -= static_cast<double>(drop);
            off -= static_cast<double>(drop);
            ++r.backlog_skips;
        }
        if (std::fabs(off) > kDriftStepSkip) {
            r.fill_avg = fill_now;
            // A deficit beyond 20 ms is the trim's to make up: the ring is short.
            r.drain = std::max(off, -kDriftDrainEasy);
            ++r.drains;
        }
    }
    r.fill_avg += (fill_now - r.fill_avg) * a;
    double e = r.fill_avg - drift_trim_target(r) - drift_burst_allowance(r) - r.drain;
    // A clock's rate changed: the fill is brought back fast, then the trim slows down again.
    const bool rate_changed = r.clock.refits != r.clock_refits ||
                              (r.producer_rate > 0.0 && std::fabs(clk.producer.rate / r.producer_rate - 1.0) > kDriftRateJump);
    r.clock_refits = r.clock.refits;
    r.producer_rate = clk.producer.rate;
    // The trim slows down once the fill has got where it belongs and both clocks have settled
    // (before, their rates still move the fill), and speeds up again when a clock has moved it
    // far away. What small distance is left then stays: steering it away would be a pitch change.
    const bool near = !rate_changed && std::fabs(e) < kDriftSettled && clk.producer.rate > 0.0 && r.clock.rate > 0.0 &&
                      clock_dll_settled(r.clock, clk.now);
    if (!near) r.near_since = -1.0;
    else if (r.near_since < 0.0) r.near_since = clk.now;
    // Near for a while, not only passing by on its way.
    if (r.settled_at < 0.0 && near && clk.now - r.near_since >= kDriftSettleHold) {
        r.settled_at = clk.now;
        r.settled_offset = e;
    } else if (rate_changed || std::fabs(e - r.settled_offset) > kDriftUnsettled) {
        r.settled_at = -1.0;
        r.settled_offset = 0.0;
    }
    e -= r.settled_offset;
    const double tau = drift_trim_tau(r, clk);
    // With the producer's clock the ratio needs no integral: one would only store the clocks'
    // settling errors and play them back later as a slow pitch drift.
    const bool clocked = clk.producer.rate > 0.0 && r.clock.rate > 0.0;
    if (clocked)
        r.integral = 0.0;
    else
        r.integral = std::clamp(r.integral + e * dt / (tau * kDriftIntegralTimes * tau * kNominalRate),
                                -kDriftIntegralLimit, kDriftIntegralLimit);
    if (frames == 0) return st;
    const double trim = 1.0 + e / (tau * kNominalRate) + r.integral;
    // The clamp leaves room for a drain, which this period takes its share of.
    const double drain_rate = std::fabs(r.drain) > 0.0 ? drift_drain_rate(r.drain) : 0.0;
    const double room = kDriftRatioLimit - drain_rate;
    const double most = drain_rate * static_cast<double>(frames);
    const double drained = std::clamp(r.drain, -most, most);
    r.drain -= drained;
    r.ratio = std::clamp(drift_clock_ratio(r, clk) * trim, 1.0 - room, 1.0 + room) +
              drained / static_cast<double>(frames);

    VResampler& f = *r.filter;
    f.set_rratio(1.0 / r.ratio);
    for (std::uint64_t done = 0; done < frames;) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames - done, kDriftChunk));
        f.out_data = r.out.data();
        f.out_count = chunk;
        while (f.out_count > 0) {
            if (r.stage_pos == r.stage_len) detail::drift_refill(r, c, st);
            f.inp_data = r.stage.data() + r.stage_pos;
            f.inp_count = r.stage_len - r.stage_pos;
            f.process();
            r.stage_pos = r.stage_len - f.inp_count;
        }
        for (std::uint32_t i = 0; i < chunk; ++i) {
            float s = r.out[i];
            if (!std::isfinite(s)) s = 0.0f;
            if (r.silent_left > 0) {
                s = 0.0f;
                if (--r.silent_left == 0) r.rise_left = kDriftFadeIn;
            } else if (r.rise_left > 0) {
                s *= static_cast<float>(kDriftFadeIn - r.rise_left) / static_cast<float>(kDriftFadeIn);
                --r.rise_left;
            }
            if (r.fade_left > 0) {
                const float w = static_cast<float>(kDriftFadeIn - r.fade_left) / static_cast<float>(kDriftFadeIn);
                s = r.last_out * (1.0f - w) + s * w;
                --r.fade_left;
            }
            sink(done + i, s);
            r.last_out = s;
            st.peak = std::max(st.peak, std::fabs(s));
        }
        done += chunk;
    }
    if (st.underrun) {
        r.short_at = clk.now;
        r.started = false;
        r.integral = 0.0;
        r.drain = 0.0;
    }
    return st;
}

}  // namespace ombrix
