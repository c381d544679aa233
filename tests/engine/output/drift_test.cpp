// The drift resampler between two simulated devices with clocks of their own, and the quality of
// its filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/output/drift_resampler.hpp"
#include "tests/engine/output/tone_glitches.hpp"

namespace ombrix {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::uint64_t kL = 288;

// A capture device and an output device on clocks `offset` away from true time, each with
// scheduling jitter on its callbacks. The capture side writes its periods into the ring and runs
// its own clock loop; the output side drains it through the resampler.
struct TwoClocks {
    double in_offset = 0.0, out_offset = 0.0;  // fractions: +1e-4 is 100 ppm fast
    std::uint32_t in_period = 480;
    std::vector<std::uint32_t> out_periods{480};  // cycled, one per callback
    double jitter = 0.0005;                       // seconds, late only
    double jump_at = -1.0, out_offset_after = 0.0;
    // The output device (or the capture device) stalls for lost_s (its server ran late) at each
    // of these times: its callbacks come that much later from then on.
    std::vector<double> lost_at{};
    double lost_s = 0.0;
    bool capture_loses = false;
    // Of each loss of the output's, the server takes this much back right after (it asks for what
    // it played while stalled, as a sound server refilling its buffer does): the callbacks come
    // back to back until it has.
    double caught_up_s = 0.0;
    // The capture's samples reach the ring late (the processing thread was held back) while its
    // device clock runs on: from `at`, for `s` seconds.
    struct Stall {
        double at, s;
    };
    std::vector<Stall> stalls{};
    double quiet_from = -1.0;  // when given, underruns and glitches are counted from then as well

    struct Result {
        std::uint64_t underruns_after_priming = 0;
        std::uint64_t underruns_at_start = 0;
        double worst_fill_error = 0.0;  // of the ring's mean fill over 1 s against the target, after 5 s
        double last_fill_error = 0.0;   // the same over the last 10 s
        double ratio_error_ppm_after_30s = 0.0;
        double settle_s = 0.0;          // last time the ratio was off by more than 10 ppm
        double worst_ratio_error_ppm = 0.0;  // after 5 s
        std::uint64_t glitches = 0;     // in the output's tone after 5 s
        std::uint64_t underruns_quiet = 0, glitches_quiet = 0;  // from quiet_from
        double peak_raised = 0.0, last_raised = 0.0;
        std::uint32_t raises = 0, lowerings = 0, raises_quiet = 0;
    };

    Result run(double seconds) const {
        auto [p, c] = sample_ring_new(kCableRingCapacity);
        DriftResampler r = drift_resampler_new(kL);
        ClockDll in_clock;
        PublishedClock published;  // the capture's line, as the program hands it to its outputs
        std::mt19937 rng(12345);
        std::uniform_real_distribution<double> late(0.0, jitter);
        std::uint64_t in_frames = 0;
        double out_rate_offset = out_offset;
        std::size_t k = 0;
        Result res;
        // The ring's fill weighted by how long it held (sampling it at the output's periods would
        // see the producer's bursts beat against them).
        double win_sum = 0.0, win_target = 0.0, win_start = 5.0, last_t = 0.0;
        double next_in = 0.0, next_out = 0.0;  // true times of the next callbacks
        double catch_up_left = 0.0;
        std::vector<float> scratch(4096);
        float phase = 0.0f;
        bool primed = false;
        double last_n = 0.0;
        std::uint64_t held_back = 0;
        std::vector<float> played;
        played.reserve(static_cast<std::size_t>(seconds * kNominalRate) + 4096);
        while (std::min(next_in, next_out) < seconds) {
            const double t_event = std::min(next_in, next_out);
            if (t_event > 5.0 && primed) {
                const double held = t_event - std::max(last_t, 5.0);
                win_sum += static_cast<double>(c.available()) * held;
                // The target is the fill a period finds; over time the ring holds half a period and
                // half a burst less.
                win_target += (drift_trim_target(r) + drift_burst_allowance(r) - 0.5 * in_period - 0.5 * last_n) * held;
                if (t_event - win_start >= 1.0) {
                    const double err = std::fabs(win_sum - win_target) / (t_event - win_start);
                    res.worst_fill_error = std::max(res.worst_fill_error, err);
                    if (win_start > seconds - 10.0) res.last_fill_error = std::max(res.last_fill_error, err);
                    win_sum = win_target = 0.0;
                    win_start = t_event;
                }
            }
            last_t = t_event;
            if (next_in <= next_out) {
                const double t = next_in;
                held_back += in_period;
                const bool stalled =
                    std::any_of(stalls.begin(), stalls.end(), [&](const Stall& x) { return t >= x.at && t < x.at + x.s; });
                for (; !stalled && held_back > 0; --held_back) {
                    p.push(0.25f * std::sin(phase));
                    phase = std::fmod(phase + static_cast<float>(kTwoPi * 997.0 / 48000.0), static_cast<float>(kTwoPi));
                }
                in_frames += in_period;
                clock_dll_update(in_clock, static_cast<double>(in_frames), t + late(rng));
                published.announce();
                if (in_clock.rate > 0.0) published.publish(ClockLine{in_clock.pos_ref, in_clock.t_ref, in_clock.rate, in_clock.steps});
                next_in = t + in_period / (kNominalRate * (1.0 + in_offset));
                for (double at : lost_at)
                    if (capture_loses && t < at && next_in >= at) next_in += lost_s;
                continue;
            }
            const double t = next_out;
            if (jump_at >= 0.0 && t >= jump_at) out_rate_offset = out_offset_after;
            const std::uint32_t n = out_periods[k++ % out_periods.size()];
            last_n = n;
            PeriodClock clk{t + late(rng), {}, &published};
            (void)published.read(clk.producer);
            const std::uint32_t raises_before = r.raises;
            const PeriodStats st = fill_period(r, c, n, clk, [&](std::uint64_t i, float s) { scratch[i] = s; });
            if (quiet_from >= 0.0 && t >= quiet_from) res.raises_quiet += r.raises - raises_before;
            played.insert(played.end(), scratch.begin(), scratch.begin() + n);
            primed = primed || r.started;
            // The first second is the loops' start: a server that asks for a longer period than
            // any before it may find the ring short once then.
            if (primed && st.underrun) ++(t < 1.0 ? res.underruns_at_start : res.underruns_after_priming);
            if (primed && st.underrun && quiet_from >= 0.0 && t >= quiet_from) ++res.underruns_quiet;
            res.peak_raised = std::max(res.peak_raised, r.raised);
            const double true_ratio = (1.0 + in_offset) / (1.0 + out_rate_offset);
            const double err_ppm = std::fabs(r.ratio / true_ratio - 1.0) * 1e6;
            if (err_ppm > 10.0) res.settle_s = t;
            if (t > 5.0) res.worst_ratio_error_ppm = std::max(res.worst_ratio_error_ppm, err_ppm);
            if (t > 30.0 && (jump_at < 0.0 || t > jump_at + 30.0))
                res.ratio_error_ppm_after_30s = std::max(res.ratio_error_ppm_after_30s, err_ppm);
            next_out = t + n / (kNominalRate * (1.0 + out_rate_offset));
            if (catch_up_left > 0.0) {
                catch_up_left -= next_out - t;
                next_out = t + 1e-5;
            }
            for (double at : lost_at)
                if (!capture_loses && t < at && next_out >= at) next_out += lost_s, catch_up_left = caught_up_s;
        }
        const double heard_hz = 997.0 * (1.0 + in_offset) / (1.0 + out_offset);
        res.glitches = test::count_glitches(played, 5 * 48000, heard_hz, 0.25);
        if (quiet_from >= 0.0)
            res.glitches_quiet = test::count_glitches(played, static_cast<std::size_t>(quiet_from * 48000), heard_hz, 0.25);
        res.last_raised = r.raised;
        res.raises = r.raises;
        res.lowerings = r.lowerings;
        return res;
    }
};

TEST(ToneGlitches, CountsBreaksNotAPitchOffset) {
    // The soak and the sims judge the outputs by this count: a drain's few cents of pitch must not
    // count, every break in the tone must.
    enum class Fault { none, skip, dropout, click };
    struct Case {
        const char* name;
        double ppm;
        Fault fault;
        std::uint64_t glitches;
    };
    for (const Case& k : {Case{"clean", 0.0, Fault::none, 0}, Case{"2000 ppm sharp", 2000.0, Fault::none, 0},
                          Case{"3000 ppm flat", -3000.0, Fault::none, 0}, Case{"24 samples skipped", 0.0, Fault::skip, 1},
                          Case{"20 ms dropout (both edges)", 500.0, Fault::dropout, 2}, Case{"one-sample click", 0.0, Fault::click, 1}}) {
        std::vector<float> y;
        for (std::size_t i = 0; y.size() < 96000; ++i) {
            if (k.fault == Fault::skip && i == 48100) i += 24;
            const double t = static_cast<double>(i) / 48000.0;
            float s = static_cast<float>(0.25 * std::sin(kTwoPi * 997.0 * (1.0 + k.ppm * 1e-6) * t));
            if (k.fault == Fault::dropout && i >= 48100 && i < 49060) s = 0.0f;
            if (k.fault == Fault::click && i == 48100) s += 0.1f;
            y.push_back(s);
        }
        EXPECT_EQ(test::count_glitches(y, 0, 997.0, 0.25), k.glitches) << k.name;
    }
}

TEST(DriftClocks, FollowsRealOffsetsWithEveryPeriodSize) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> periods;
    };
    const std::vector<Case> period_cases = {
        {"64", {64}}, {"441", {441}}, {"480", {480}}, {"1024", {1024}},
        // What a sound server asks for: a different amount every time.
        {"mix", {480, 512, 441, 64, 1024, 300, 960, 128, 733, 480, 256}},
    };
    for (double ppm : {100.0, -100.0, 500.0, -500.0, 3000.0, -3000.0}) {
        for (const Case& pc : period_cases) {
            // The output's clock off by the offset, and once the capture's instead.
            for (bool on_output : {true, false}) {
                if (!on_output && pc.periods.size() != 1) continue;
                TwoClocks sim;
                (on_output ? sim.out_offset : sim.in_offset) = ppm * 1e-6;
                sim.out_periods = pc.periods;
                const auto r = sim.run(60.0);
                SCOPED_TRACE(testing::Message() << ppm << " ppm on the " << (on_output ? "output" : "capture")
                                                << ", periods " << pc.name);
                EXPECT_EQ(r.underruns_after_priming, 0u);
                EXPECT_LE(r.worst_fill_error, 240.0);
                EXPECT_LE(r.ratio_error_ppm_after_30s, 10.0);
                if (ppm == 3000.0 || pc.periods.size() > 1)
                    std::printf("[drift] %+.0f ppm (%s), periods %s: worst 1 s fill error %.1f, ratio within 10 ppm "
                                "from %.1f s, worst after 30 s %.2f ppm\n",
                                ppm, on_output ? "output" : "capture", pc.name, r.worst_fill_error, r.settle_s,
                                r.ratio_error_ppm_after_30s);
            }
        }
    }
}

struct Jump {
    double from, to;
};

TwoClocks::Result run_jump(const Jump& j, const std::vector<std::uint32_t>& periods) {
    TwoClocks sim;
    sim.out_offset = j.from * 1e-6;
    sim.out_offset_after = j.to * 1e-6;
    sim.jump_at = 30.0;
    sim.out_periods = periods;
    const auto r = sim.run(70.0);
    std::printf("[drift] jump %+.0f -> %+.0f ppm at 30 s, %zu period sizes: worst 1 s fill error %.1f, ratio within "
                "10 ppm from %.1f s, worst 30 s after the jump %.2f ppm\n",
                j.from, j.to, periods.size(), r.worst_fill_error, r.settle_s, r.ratio_error_ppm_after_30s);
    return r;
}

TEST(DriftClocks, JumpBetweenOffsets) {
    for (const Jump& j : {Jump{3000, -3000}, Jump{-500, 500}, Jump{100, -100}}) {
        for (const auto& periods : {std::vector<std::uint32_t>{480}, std::vector<std::uint32_t>{441, 1024, 64, 512}}) {
            const auto r = run_jump(j, periods);
            SCOPED_TRACE(testing::Message() << j.from << " -> " << j.to << " ppm, " << periods.size() << " sizes");
            EXPECT_EQ(r.underruns_after_priming, 0u);
            EXPECT_LE(r.worst_fill_error, 240.0);
            EXPECT_LE(r.settle_s, 60.0);
            EXPECT_LE(r.ratio_error_ppm_after_30s, 10.0);
        }
    }
}

TEST(DriftClocks, UnevenJumpSettlesWithin30s) {
    const auto r = run_jump(Jump{-3000, 500}, {480});
    EXPECT_EQ(r.underruns_after_priming, 0u);
    EXPECT_LE(r.worst_fill_error, 240.0);
    EXPECT_LE(r.settle_s, 60.0);
    EXPECT_LE(r.ratio_error_ppm_after_30s, 10.0);
}

TEST(DriftClocks, OneClockKeepsTheRatioAtOne) {
    TwoClocks sim;  // both devices on true time, only scheduling jitter
    sim.out_periods = {480, 512, 441, 960};
    const auto r = sim.run(60.0);
    std::printf("[drift] one clock: ratio within 10 ppm from %.1f s, worst after 30 s %.2f ppm\n", r.settle_s,
                r.ratio_error_ppm_after_30s);
    EXPECT_LE(r.ratio_error_ppm_after_30s, 5.0);
    EXPECT_EQ(r.underruns_after_priming, 0u);
}

TEST(DriftClocks, DeviceThatLosesTimeKeepsTheDelayWithoutAGlitch) {
    // What the ring gained or lost while a device stood still is drained slowly, with no click and
    // no fast pitch change, and the fill is back on target.
    for (bool capture : {false, true}) {
        for (double lost : {0.001, 0.003, 0.0075}) {
            TwoClocks sim;
            sim.out_periods = {240, 240, 480, 240};
            sim.lost_at = {20.0, 31.0};
            sim.lost_s = lost;
            sim.capture_loses = capture;
            const auto r = sim.run(60.0);
            SCOPED_TRACE(testing::Message() << lost * 1e3 << " ms lost by the " << (capture ? "capture" : "output"));
            std::printf("[drift] %.1f ms lost twice by the %s: glitches %llu, worst ratio error %.1f ppm, last fill error %.1f\n",
                        lost * 1e3, capture ? "capture" : "output", static_cast<unsigned long long>(r.glitches),
                        r.worst_ratio_error_ppm, r.last_fill_error);
            EXPECT_EQ(r.underruns_after_priming, 0u);
            EXPECT_EQ(r.glitches, 0u);
            EXPECT_LE(r.worst_ratio_error_ppm, kDriftDrainRate * 1e6 + 20.0);
            EXPECT_LE(r.last_fill_error, 24.0);
        }
    }
}

TEST(DriftClocks, BurstOfLostTimeDrainsWithoutASkipUpToItsLimit) {
    // A server that keeps running late loses the output 16 ms within three seconds (at uneven times: even ones are a rate): the backlog
    // guard must leave what is to drain alone, and the target must not rise. Lost at once (a
    // stall of the sound server), 60 ms drain faster but still unheard; 120 ms are more than is
    // ever left to drain: the rest goes in one skip, and the delay is back.
    struct Case {
        std::vector<double> at;
        double lost_s;
        std::uint64_t glitches;
    };
    for (const Case& k : {Case{{20.0, 20.5, 22.5, 23.0}, 0.004, 0}, Case{{20.0}, 0.060, 0}, Case{{20.0}, 0.120, 1}}) {
        TwoClocks sim;
        sim.out_periods = {480};
        sim.lost_at = k.at;
        sim.lost_s = k.lost_s;
        const auto r = sim.run(130.0);
        std::printf("[drift] %zu x %.0f ms lost: glitches %llu, worst ratio error %.1f ppm, last fill error %.1f\n",
                    k.at.size(), k.lost_s * 1e3, static_cast<unsigned long long>(r.glitches), r.worst_ratio_error_ppm,
                    r.last_fill_error);
        SCOPED_TRACE(testing::Message() << k.at.size() << " x " << k.lost_s * 1e3 << " ms");
        EXPECT_EQ(r.underruns_after_priming, 0u);
        EXPECT_EQ(r.glitches, k.glitches);
        const double left = std::min(k.lost_s * 48000.0, kDriftDrainMost);
        EXPECT_LE(r.worst_ratio_error_ppm, drift_drain_rate(left) * 1e6 + 20.0);
        EXPECT_LE(r.last_fill_error, 24.0);
    }
}

TEST(DriftClocks, ServerStallIsRiddenOutWithoutAGlitch) {
    // A sound server that stalls stops the output for a moment, then may ask for part of what it
    // played meanwhile at once. Its late periods must not read as a backlog: the ring keeps what
    // the capture gave meanwhile, and what the output really lost is drained unheard.
    struct Case {
        double lost_s, back_s;
    };
    for (const Case& k : {Case{0.030, 0.0}, Case{0.030, 0.010}, Case{0.030, 0.020}, Case{0.060, 0.0}, Case{0.060, 0.020}}) {
        TwoClocks sim;
        sim.out_periods = {480, 240, 720};
        sim.lost_at = {20.0};
        sim.lost_s = k.lost_s;
        sim.caught_up_s = k.back_s;
        const auto r = sim.run(130.0);
        std::printf("[drift] %.0f ms stall, %.0f ms taken back: glitches %llu, underruns %llu, raises %u, worst ratio "
                    "error %.1f ppm, last fill error %.1f\n",
                    k.lost_s * 1e3, k.back_s * 1e3, static_cast<unsigned long long>(r.glitches),
                    static_cast<unsigned long long>(r.underruns_after_priming), r.raises, r.worst_ratio_error_ppm,
                    r.last_fill_error);
        SCOPED_TRACE(testing::Message() << k.lost_s * 1e3 << " ms stall, " << k.back_s * 1e3 << " ms back");
        EXPECT_EQ(r.underruns_after_priming, 0u);
        EXPECT_EQ(r.glitches, 0u);
        EXPECT_EQ(r.raises, 0u);
        EXPECT_LE(r.worst_ratio_error_ppm, drift_drain_rate(k.lost_s * 48000.0) * 1e6 + 20.0);
        EXPECT_LE(r.last_fill_error, 32.0);
    }
}

TEST(DriftClocks, RaiseAfterABurstOfStallsComesBackDownUnheard) {
    // Processing held back now and then for a few seconds: the ring runs short and the target
    // rises. Then a long quiet spell: the raise drains away in steps, with no underrun or glitch,
    // back to the base target and no lower. Periods that change every time, as a server's do.
    for (double ppm : {0.0, 500.0}) {
        TwoClocks sim;
        sim.out_offset = ppm * 1e-6;
        sim.out_periods = {240, 480, 240, 360};
        for (double at : {20.0, 21.3, 22.1, 23.7, 24.2}) sim.stalls.push_back({at, 0.022});
        sim.quiet_from = 26.0;
        const auto r = sim.run(700.0);
        std::printf("[drift] stalls at %+.0f ppm: raises %u (peak %.1f samples), lowerings %u, left %.1f; underruns "
                    "%llu, glitches %llu after the stalls\n",
                    ppm, r.raises, r.peak_raised, r.lowerings, r.last_raised,
                    static_cast<unsigned long long>(r.underruns_quiet), static_cast<unsigned long long>(r.glitches_quiet));
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        EXPECT_GE(r.raises, 1u);
        EXPECT_GE(r.peak_raised, 200.0);
        EXPECT_GE(r.lowerings, 2u);
        EXPECT_EQ(r.last_raised, 0.0);
        EXPECT_EQ(r.underruns_quiet, 0u);
        EXPECT_EQ(r.glitches_quiet, 0u);
        EXPECT_LE(r.last_fill_error, 24.0);
    }
}

TEST(DriftClocks, RaiseComesDownNoFurtherThanSmallerStallsStillNeed) {
    // After the burst, shorter stalls go on every 17 s, which the base target cannot take: the
    // raise comes down only as far as they were seen to leave room. A stall that lands worse than
    // any seen before may still find it short once, but the ring never runs dry (brought down
    // whatever the room, it ran dry and rose three times).
    TwoClocks sim;
    sim.out_periods = {240, 480, 240, 360};
    for (double at : {20.0, 21.3, 22.1, 23.7, 24.2}) sim.stalls.push_back({at, 0.022});
    for (double t = 40.0; t < 600.0; t += 17.0) sim.stalls.push_back({t, 0.015});
    sim.quiet_from = 26.0;
    const auto r = sim.run(650.0);
    std::printf("[drift] stalls that go on: raises %u (%u after the burst; peak %.1f samples), lowerings %u, left %.1f; "
                "underruns %llu, glitches %llu after the burst\n",
                r.raises, r.raises_quiet, r.peak_raised, r.lowerings, r.last_raised,
                static_cast<unsigned long long>(r.underruns_quiet), static_cast<unsigned long long>(r.glitches_quiet));
    EXPECT_GE(r.lowerings, 1u);
    EXPECT_GT(r.last_raised, 0.0);
    EXPECT_LT(r.last_raised, r.peak_raised);
    EXPECT_EQ(r.underruns_quiet, 0u);
    EXPECT_LE(r.raises_quiet, 1u);
    EXPECT_LE(r.glitches_quiet, 1u);
}

TEST(ClockDll, LateBurstMovesNeitherRateNorLine) {
    // A busy second: callbacks up to 3 ms late for 0.3 s, then punctual again.
    ClockDll d;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> late(0.0, 0.0002), burst(0.0005, 0.003);
    double t = 0.0;
    std::uint64_t pos = 0;
    for (int k = 0; k < 4000; ++k) {
        pos += 480;
        t += 480 / kNominalRate;
        const bool busy = t > 20.0 && t < 20.3;
        clock_dll_update(d, static_cast<double>(pos), t + (busy ? burst(rng) : late(rng)));
        if (t > 10.0) ASSERT_NEAR(d.rate / kNominalRate - 1.0, 0.0, 3e-6) << "at " << t << " s";
    }
    EXPECT_EQ(d.steps, 0u);
    EXPECT_EQ(d.refits, 0u);
}

TEST(ClockDll, StallRestartsTheLineAndKeepsTheRate) {
    ClockDll d;
    double t = 0.0;
    std::uint64_t pos = 0;
    const double rate = kNominalRate * (1.0 + 400e-6);
    for (int k = 0; k < 6000; ++k) {  // 60 s of 480-frame callbacks
        pos += 480;
        t += 480 / rate;
        clock_dll_update(d, static_cast<double>(pos), t);
    }
    ASSERT_NEAR(d.rate / rate - 1.0, 0.0, 2e-6);
    // A quarter second lost (the scheduler stalled the thread, frames were dropped).
    t += 0.25;
    pos += 480;
    clock_dll_update(d, static_cast<double>(pos), t);
    EXPECT_NEAR(d.rate / rate - 1.0, 0.0, 2e-6);
    for (int k = 0; k < 100; ++k) {
        pos += 480;
        t += 480 / rate;
        clock_dll_update(d, static_cast<double>(pos), t);
    }
    EXPECT_NEAR(d.rate / rate - 1.0, 0.0, 5e-6);
    // A clock that is no device clock (virtual time that stands still) gives no rate.
    ClockDll frozen;
    for (int k = 1; k < 100; ++k) clock_dll_update(frozen, 480.0 * k, 1.0 + 1e-6 * k);
    EXPECT_EQ(frozen.rate, 0.0);
}

// Least-squares fit of a sine of known frequency; returns amplitude and residual power.
struct Fit {
    double amplitude, residual_db;
};
Fit fit_sine(const std::vector<float>& y, std::size_t from, double w, double amplitude_in) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t i = from; i < y.size(); ++i) {
        const double s = std::sin(w * i), c = std::cos(w * i);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    const double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double res = 0;
    for (std::size_t i = from; i < y.size(); ++i) {
        const double d = y[i] - a * std::sin(w * i) - b * std::cos(w * i);
        res += d * d;
    }
    const double tone = amplitude_in * amplitude_in / 2.0;
    return {std::sqrt(a * a + b * b), 10.0 * std::log10(res / static_cast<double>(y.size() - from) / tone)};
}

TEST(DriftFilter, FlatTo20kHzWithImagesBelowMinus90dB) {
    // A stepped sine sweep through the resampler at a fixed ratio: the ring is topped up to the
    // trim's target every period and, after a quarter second, its smoothed fill held there, so
    // only the clocks set the ratio. Everything that is not the tone (images, aliases, noise) is
    // the residual of a fit at the tone's resampled frequency.
    double worst_dev = 0.0, worst_res = -300.0;
    for (double ratio : {0.999, 1.0, 1.001}) {
        for (double f = 20.0; f <= 20000.0 * 1.0001; f *= 1.5) {
            const double hz = std::min(f, 20000.0);
            auto [p, c] = sample_ring_new(kCableRingCapacity);
            DriftResampler r = drift_resampler_new(kL);
            const std::uint64_t n = 480;
            r.period_max = r.period_first = n;
            std::uint64_t written = 0;
            const double amp = 0.5;
            auto top_up = [&](double target) {
                while (static_cast<double>(c.available() + (r.stage_len - r.stage_pos)) < target) {
                    p.push(static_cast<float>(amp * std::sin(kTwoPi * hz / kNominalRate * static_cast<double>(written))));
                    ++written;
                }
            };
            std::vector<float> out;
            out.reserve(48000 * 2);
            while (out.size() < 48000 * 2) {
                const double hold = std::floor(drift_trim_target(r) + drift_burst_allowance(r));
                top_up(hold);
                if (out.size() >= 12000) r.fill_avg = hold;
                const double now = static_cast<double>(r.frames_done) / kNominalRate;
                const PeriodClock clk{now, ClockLine{static_cast<double>(r.read_total + c.available()), now,
                                                     kNominalRate * ratio}};
                fill_period(r, c, n, clk, [&](std::uint64_t, float s) { out.push_back(s); });
            }
            ASSERT_NEAR(r.ratio, ratio, 1e-9) << "the fill stayed on target, so only the clocks count";
            const Fit fit = fit_sine(out, 24000, kTwoPi * hz * ratio / kNominalRate, amp);
            const double dev = 20.0 * std::log10(fit.amplitude / amp);
            if (std::fabs(dev) > std::fabs(worst_dev)) worst_dev = dev;
            worst_res = std::max(worst_res, fit.residual_db);
            EXPECT_LE(std::fabs(dev), 0.1) << hz << " Hz at " << ratio;
            EXPECT_LE(fit.residual_db, -90.0) << hz << " Hz at " << ratio;
        }
    }
    std::printf("[drift] filter: worst gain deviation %.4f dB to 20 kHz, worst residual %.1f dB\n", worst_dev, worst_res);
}

}  // namespace
}  // namespace ombrix
