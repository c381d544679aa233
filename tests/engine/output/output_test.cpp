#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/alloc_counter.hpp"
#include "engine/output/outputs.hpp"
#include "platform/audio/shared/fake_host.hpp"

namespace ombrix {
namespace {

constexpr std::uint64_t kL = 288;

struct Ring {
    RingProducer p;
    RingConsumer c;
    explicit Ring(std::uint64_t cap = kCableRingCapacity) {
        auto [pp, cc] = sample_ring_new(cap);
        p = std::move(pp);
        c = std::move(cc);
    }
    void push_ramp(std::uint64_t n, float start = 0.0f, float step = 0.001f) {
        for (std::uint64_t i = 0; i < n; ++i) p.push(start + step * static_cast<float>(i));
    }
};

// An exact clock for the output; a producer with the given rate whose samples are all in the ring.
PeriodClock exact_clock(const DriftResampler& r, RingConsumer& c, double producer_rate) {
    const double now = static_cast<double>(r.frames_done) / kNominalRate;
    PeriodClock clk{now, {}};
    if (producer_rate > 0.0) clk.producer = ClockLine{static_cast<double>(r.read_total + c.available()), now, producer_rate};
    return clk;
}

// A period on an exact clock: n frames at 48 kHz after the frames so far, producer rate unknown.
std::vector<float> run(DriftResampler& r, RingConsumer& c, std::uint64_t n, PeriodStats* stats = nullptr,
                       double producer_rate = 0.0) {
    std::vector<float> out(n, -99.0f);
    const PeriodClock clk = exact_clock(r, c, producer_rate);
    PeriodStats st = fill_period(r, c, n, clk, [&](std::uint64_t i, float s) { out[i] = s; });
    if (stats) *stats = st;
    return out;
}

TEST(DriftResampler, EmptyRingGivesSilenceAndKeepsWaiting) {
    Ring ring;
    auto status = std::make_shared<EngineStatus>();
    CableOutput out = cable_output_new(2, std::move(ring.c), kL, status);
    std::vector<float> buf(960, 1.0f);
    for (int k = 0; k < 5; ++k) cable_output_cb_f32(out, buf);
    for (float v : buf) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(status->cable_underruns.load(), 0u);
    EXPECT_FALSE(out.resampler.started);
    EXPECT_EQ(status->cable_frames.load(), 480u);
}

TEST(DriftResampler, StartThresholdAndFadeIn) {
    Ring ring;
    DriftResampler r = drift_resampler_new(kL);
    ring.push_ramp(771, 0.5f, 0.0f);  // constant 0.5
    run(r, ring.c, 0);
    run(r, ring.c, 64);
    EXPECT_FALSE(r.started) << "771 waiting samples must not start it";
    ring.p.push(0.5f);  // 772
    r.last_out = 0.25f;
    auto out = run(r, ring.c, 256);
    EXPECT_TRUE(r.started);
    EXPECT_FLOAT_EQ(out[0], 0.25f) << "the first sample of the fade is the previous output";
    // The ring is short of the trim's target, so silence plays ahead of it; the signal rises
    // after it, and from there on the output is the ring's level.
    const double lead = drift_trim_target(r) + kDriftHalfLength - 772.0;
    ASSERT_GT(lead, 0.0);
    for (int i = static_cast<int>(lead) + static_cast<int>(kDriftFadeIn); i < 256; ++i) EXPECT_NEAR(out[i], 0.5f, 2e-3f) << i;
}

TEST(DriftResampler, StartOnAShortRingPlaysSilenceAheadNotAPitchChange) {
    // The ring starts below the trim's target; steering it there would be seconds of a pitch
    // change. The start plays the missing samples as silence ahead of the signal instead, and the
    // signal fades in after it.
    Ring ring;
    DriftResampler r = drift_resampler_new(kL);
    ring.push_ramp(kL + kDriftHeadroom + kDriftStartExtra, 0.5f, 0.0f);
    std::vector<float> heard;
    double worst_ppm = 0.0;
    for (int k = 0; k < 200; ++k) {
        PeriodStats st;
        const auto out = run(r, ring.c, 480, &st);
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(st.underrun) << k;
        heard.insert(heard.end(), out.begin(), out.end());
        worst_ppm = std::max(worst_ppm, std::fabs(r.ratio - 1.0) * 1e6);
        ring.push_ramp(480, 0.5f, 0.0f);
    }
    EXPECT_LT(worst_ppm, 20.0);
    const double lead = drift_trim_target(r) + kDriftHalfLength - static_cast<double>(kL + kDriftHeadroom + kDriftStartExtra);
    ASSERT_GT(lead, 100.0);
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(lead); ++i) ASSERT_EQ(heard[i], 0.0f) << i;
    float step = 0.0f;
    for (std::size_t i = 1; i < heard.size(); ++i) step = std::max(step, std::fabs(heard[i] - heard[i - 1]));
    EXPECT_LT(step, 0.02f) << "the signal fades in after the silence";
    EXPECT_NEAR(heard.back(), 0.5f, 1e-3f);
}

TEST(DriftResampler, FirstStartWaitsForTheProducersLineAndStartsOnItsTarget) {
    // A producer that said it runs but has no clock line yet: the output waits for the line (and
    // a tenth of a second of it) instead of starting on the ring's measure, then starts on its
    // target at once, by silence ahead when the ring is short and by a skip when it holds more;
    // the trim has nothing left to steer. Without any line it starts after the longest wait.
    struct Case {
        std::uint64_t burst;  // what the producer delivered at once when it started
        bool line;
        bool lead;  // whether the start is short of its target
    };
    // The bursts put the ring above its target at the start, and below it.
    for (const Case tc : {Case{0, true, false}, Case{720, true, true}, Case{0, false, false}}) {
        SCOPED_TRACE(testing::Message() << "burst " << tc.burst << (tc.line ? ", line" : ", no line"));
        Ring ring;
        DriftResampler r = drift_resampler_new(kL);
        PublishedClock line;
        line.announce();
        ring.push_ramp(tc.burst, 0.5f, 0.0f);
        std::uint64_t written = tc.burst;
        double started_at = -1.0, worst_ppm = 0.0, worst_err = 0.0;
        bool led = false;
        std::uint64_t heard_before = 0;
        for (int k = 0; k < 600; ++k) {  // 3 s of 240-frame periods; the producer writes 480 every 10 ms
            const double now = 0.005 * k;
            if (k % 2 == 0) {
                ring.push_ramp(480, 0.5f, 0.0f);
                written += 480;
                if (tc.line && now >= 0.2) line.publish(ClockLine{static_cast<double>(written), now, kNominalRate});
            }
            PeriodClock clk{now, {}, &line};
            (void)line.read(clk.producer);
            const bool was = r.started;
            std::vector<float> out(240);
            const PeriodStats st = fill_period(r, ring.c, 240, clk, [&](std::uint64_t i, float v) { out[i] = v; });
            ASSERT_FALSE(st.underrun) << k;
            if (!was && r.started) {
                started_at = now;
                led = r.silent_left > 0;
            }
            if (!r.started)
                for (float v : out) heard_before += v != 0.0f;
            if (r.started && was) {
                worst_ppm = std::max(worst_ppm, std::fabs(r.ratio - 1.0) * 1e6);
                worst_err = std::max(worst_err, std::fabs(r.fill_avg - drift_trim_target(r) - drift_burst_allowance(r)));
            }
        }
        EXPECT_EQ(heard_before, 0u);
        if (tc.line) {
            EXPECT_GE(started_at, 0.2 + kDriftLineLearn - 0.011);
            EXPECT_LE(started_at, 0.2 + kDriftLineLearn + 0.011);
            EXPECT_TRUE(r.have_in_flight);
            EXPECT_EQ(led, tc.lead);
            EXPECT_LT(worst_err, 2.0);
            EXPECT_LT(worst_ppm, 20.0);
        } else {
            EXPECT_NEAR(started_at, kDriftLineWait, 0.011);
        }
    }
}

TEST(DriftResampler, OverflowGuardSkipsBacklog) {
    // Waiting: the newest L + 484 samples stay and prime the output in the same period.
    Ring ring;
    DriftResampler r = drift_resampler_new(kL);
    ring.push_ramp(48000);
    PeriodStats st;
    auto out = run(r, ring.c, 480, &st);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(st.underrun);
    EXPECT_EQ(out[0], 0.0f) << "fades in from the silence before";
    // The backlog's tail plays: sample 47228 is the oldest kept and the first one heard, after
    // the silence that makes up what the kept samples lack of the trim's target.
    const double lead = drift_trim_target(r) + kDriftHalfLength - static_cast<double>(kL + kDriftHeadroom + kDriftStartExtra);
    ASSERT_GT(lead, 0.0);
    EXPECT_NEAR(out[479], 0.001f * (47228 + 479 - lead), 0.01f);

    // Running: what lies beyond the trim's target goes (not below it: the ring would be short),
    // and the output runs on.
    ring.push_ramp(5000, 100.0f);
    const auto kept = static_cast<std::uint64_t>(drift_trim_target(r));
    ASSERT_GT(kept, 768u);
    out = run(r, ring.c, 480, &st);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(st.underrun);
    EXPECT_LT(ring.c.available(), kept - 400u);
    EXPECT_GT(ring.c.available(), kept - 560u);
    EXPECT_NEAR(out[479], 100.0f + 0.001f * (5000 - kept + 479), 0.05f);
}

TEST(DriftResampler, BacklogSkipWhileRunningLeavesTheTargetAlone) {
    // A ring held well above its target for seconds (its smoothed fill has followed), then a
    // burst past the guard: what stays is the target, which must not rise for it.
    Ring ring;
    DriftResampler r = drift_resampler_new(kL);
    const std::uint64_t n = 480;
    ring.push_ramp(1200);
    run(r, ring.c, n, nullptr, kNominalRate);
    ASSERT_TRUE(r.started);
    const double target = drift_trim_target(r);
    ring.push_ramp(1700);
    for (int k = 0; k < 300; ++k) {
        const std::uint64_t before = ring.c.available();
        run(r, ring.c, n, nullptr, kNominalRate);
        ring.push_ramp(before - ring.c.available());  // held where it is
    }
    ASSERT_EQ(r.backlog_skips, 0u);
    ring.push_ramp(static_cast<std::uint64_t>(target) + kDriftSkipMargin + 100);
    PeriodStats st;
    run(r, ring.c, n, &st, kNominalRate);
    ASSERT_FALSE(st.underrun);
    ASSERT_EQ(r.backlog_skips, 1u);
    EXPECT_EQ(r.raises, 0u);
    EXPECT_EQ(drift_trim_target(r), target);
}

TEST(DriftResampler, CaptureBlocksThatOverfillTheRingStillPlay) {
    // A start finds part of a block, then every 40 ms block (1920 samples, sixteen 120-frame
    // periods) lands on a ring the guard finds overfull. Throwing the backlog down to below
    // the start level would keep the output waiting for good.
    Ring ring;
    DriftResampler r = drift_resampler_new(kL);
    for (int i = 0; i < 600; ++i) ring.p.push(0.5f);
    run(r, ring.c, 120);
    ASSERT_FALSE(r.started);
    std::size_t loud = 0, total = 0;
    for (int block = 0; block < 40; ++block) {
        for (int i = 0; i < 1920; ++i) ring.p.push(0.5f);
        for (int k = 0; k < 16; ++k) {
            for (float v : run(r, ring.c, 120)) {
                if (block < 10) continue;
                ++total;
                if (std::fabs(v) > 0.25f) ++loud;
            }
        }
    }
    EXPECT_GT(loud, total * 9 / 10) << loud << " of " << total << " samples carry the signal";
}

TEST(DriftResampler, RatioStaysWithinItsBounds) {
    // Far above the target (still below the overflow guard) and far below it, with the fill held
    // there period after period and the clocks claiming a far larger offset: the consumption
    // settles near the bounds and never passes them.
    for (int sign : {+1, -1}) {
        Ring ring;
        DriftResampler r = drift_resampler_new(kL);
        const std::uint64_t n = 480;
        const auto target = static_cast<std::uint64_t>(drift_target_fill(r, n));
        const std::uint64_t level = sign > 0 ? target + 1100 : target - 200;
        ring.push_ramp(level + n);
        r.ever_started = true;  // a restart: it plays at once, off its target
        const double claimed = kNominalRate * (1.0 + sign * 0.009);
        run(r, ring.c, n, nullptr, claimed);  // primes
        ASSERT_TRUE(r.started);
        std::uint64_t total = 0;
        for (int k = 0; k < 400; ++k) {
            const std::uint64_t before = ring.c.available();
            PeriodStats st;
            run(r, ring.c, n, &st, claimed);
            ASSERT_FALSE(st.underrun);
            const std::uint64_t used = before - ring.c.available();
            if (k >= 200) total += used;
            ring.push_ramp(used);
            ASSERT_LE(std::fabs(r.ratio - 1.0), kDriftRatioLimit + 1e-12);
        }
        const double per = static_cast<double>(total) / (200.0 * n);
        // Without a drain pending the trim may use the whole range.
        EXPECT_NEAR(per, 1.0 + sign * kDriftRatioLimit, 0.0003) << sign;
    }
}

TEST(DriftResampler, UnderrunMidPeriodDecaysAndCountsOnce) {
    Ring ring;
    auto status = std::make_shared<EngineStatus>();
    CableOutput out = cable_output_new(1, std::move(ring.c), kL, status);
    for (int i = 0; i < 1000; ++i) ring.p.push(0.5f);
    std::vector<float> buf(480);
    cable_output_cb_f32(out, buf);  // primes, plays 480
    ASSERT_TRUE(out.resampler.started);
    std::vector<float> big(1000);
    cable_output_cb_f32(out, big);  // about 500 left: runs dry in the middle
    EXPECT_EQ(status->cable_underruns.load(), 1u);
    EXPECT_FALSE(out.resampler.started);
    // The tail decays toward silence without a jump.
    EXPECT_LT(std::fabs(big[999]), std::fabs(big[700]));
    for (std::size_t i = 1; i < big.size(); ++i) ASSERT_LT(std::fabs(big[i] - big[i - 1]), 0.1f) << i;
    cable_output_cb_f32(out, buf);  // waiting: decays further, no new count
    EXPECT_EQ(status->cable_underruns.load(), 1u);
    EXPECT_LT(std::fabs(buf[479]), 1e-6f);
}

TEST(DriftResampler, ZeroFramesMovesTheTrim) {
    Ring ring;
    DriftResampler r = drift_resampler_new(kL);
    ring.push_ramp(2000);
    std::vector<float> none;
    auto at = [&](double t) {
        return fill_period(r, ring.c, 0, PeriodClock{t, {}}, [](std::uint64_t, float) { FAIL(); });
    };
    at(0.0);
    ASSERT_TRUE(r.started);
    const double avg = r.fill_avg, integ = r.integral;
    ring.push_ramp(100);
    at(0.01);
    EXPECT_NE(r.fill_avg, avg);
    EXPECT_NE(r.integral, integ);
}

TEST(DriftResampler, NonFiniteInputBecomesSilenceNotNoise) {
    Ring ring;
    DriftResampler r = drift_resampler_new(0);
    for (int i = 0; i < 2000; ++i)
        ring.p.push(i == 300 ? std::numeric_limits<float>::quiet_NaN()
                             : (i == 301 ? std::numeric_limits<float>::infinity() : 0.25f));
    for (int k = 0; k < 3; ++k)
        for (float v : run(r, ring.c, 480)) ASSERT_TRUE(std::isfinite(v));
}

TEST(DriftResampler, NothingAllocatedPerPeriod) {
    Ring ring;
    DriftResampler r = drift_resampler_new(kL);
    std::vector<float> out(1024);
    auto sink = [&](std::uint64_t i, float s) { out[i] = s; };
    const std::uint64_t sizes[] = {64, 441, 480, 1024, 0, 7};
    std::uint64_t allocations = 0;
    for (int k = 0; k < 2000; ++k) {
        const std::uint64_t n = sizes[k % 6];
        if (k % 50 != 49) ring.push_ramp(n, 0.0f, 1e-4f);  // now and then it runs dry
        const PeriodClock clk = exact_clock(r, ring.c, kNominalRate * 1.0003);
        alloc_counter::Scope scope;
        fill_period(r, ring.c, n, clk, sink);
        allocations += scope.allocations();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(OutputConversion, IntegerStreamsSaturateTowardZero) {
    struct Case {
        float s;
        std::int32_t i32, i24;
        std::int16_t i16;
    };
    const Case cases[] = {
        {0.0f, 0, 0, 0},
        {0.5f, 1073741824, 4194304, 16384},
        {-1.0f, std::numeric_limits<std::int32_t>::min(), -8388608, -32768},
        {1.0f, std::numeric_limits<std::int32_t>::max(), 8388607, 32767},
        {1.02f, std::numeric_limits<std::int32_t>::max(), 8388607, 32767},  // the filter's overshoot
        {-1.5f, std::numeric_limits<std::int32_t>::min(), -8388608, -32768},
        {3.1e-5f, 66571, 260, 1},  // truncated, not rounded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(output_sample_i32(c.s), c.i32) << c.s;
        EXPECT_EQ(output_sample_i24(c.s), c.i24) << c.s;
        EXPECT_EQ(output_sample_i16(c.s), c.i16) << c.s;
    }
}

TEST(MonitorOutput, SwitchingSourceResetsOnceAndDrainsTheOther) {
    Ring processed(kMonitorRingCapacity), direct(kMonitorRingCapacity);
    auto params = std::make_shared<EngineParams>();
    auto status = std::make_shared<EngineStatus>();
    params->monitor_processed.store(true);
    MonitorOutput m = monitor_output_new(2, std::move(processed.c), std::move(direct.c), 192, params, status);
    for (int i = 0; i < 1000; ++i) {
        processed.p.push(0.5f);
        direct.p.push(-0.5f);
    }
    std::vector<float> buf(2 * 480);
    monitor_output_cb_f32(m, buf);
    EXPECT_TRUE(m.resampler.started);
    EXPECT_EQ(m.direct_source.available(), 0u) << "the unused ring is drained every period";
    EXPECT_GT(buf[2 * 479], 0.0f);
    EXPECT_EQ(buf[2 * 479], buf[2 * 479 + 1]) << "one sample into every channel";

    params->monitor_processed.store(false);
    for (int i = 0; i < 100; ++i) direct.p.push(-0.5f);
    monitor_output_cb_f32(m, buf);
    EXPECT_FALSE(m.resampler.started) << "reset, and 100 samples are too few to start";
    EXPECT_GT(buf[0], 0.0f);
    EXPECT_LT(std::fabs(buf[2 * 479]), std::fabs(buf[0])) << "decays from its last sample";
    EXPECT_EQ(status->cable_underruns.load(), 0u) << "the monitor counts nothing";
}

TEST(StreamErrors, LastTextWinsAndReadsAsDesigned) {
    EngineStatus s;
    output_stream_error_cb(s, "first");
    output_stream_error_cb(s, "Connection terminated");
    EXPECT_EQ(s.error_text(), "cable stream error: Connection terminated");
    input_stream_error_cb(s, "x");
    EXPECT_EQ(s.error_text(), "Mic stream error: x");
    monitor_stream_error_cb(s, "y");
    EXPECT_EQ(s.error_text(), "monitor stream error: y");
}

TEST(SharedOutputs, StreamsUseTheirFormatAndReportErrors) {
    audio::FakeHost host;
    host.add_device({.name = "CABLE Input", .dir = audio::Direction::Output, .channels = 2,
                     .format = audio::SampleFormat::I24});
    auto [p, c] = sample_ring_new(kCableRingCapacity);
    auto status = std::make_shared<EngineStatus>();
    std::vector<std::int32_t> played;
    host.set_output_sink("CABLE Input", [&](audio::ConstSampleSpan s) {
        ASSERT_EQ(s.format, audio::SampleFormat::I24);
        auto v = s.as<std::int32_t>();
        played.assign(v.begin(), v.end());
    });
    audio::StreamConfig cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::I24, .latency_frames = 0};
    auto stream = build_cable_stream(host, "CABLE Input", cfg, cable_output_new(2, std::move(c), kL, status));
    ASSERT_TRUE(stream) << stream.error().describe();
    ASSERT_TRUE((*stream)->start());
    for (int i = 0; i < 2000; ++i) p.push(1.5f);  // beyond full scale
    host.advance(0.01);
    ASSERT_FALSE(played.empty());
    for (std::int32_t v : played) {
        EXPECT_LE(v, 8388607);
        EXPECT_GE(v, -8388608);
    }
    EXPECT_EQ(played.back(), 8388607) << "saturates instead of wrapping";
    EXPECT_FALSE(status->has_error());
    host.remove_device("CABLE Input");
    ASSERT_TRUE(status->error_text());
    EXPECT_EQ(*status->error_text(), "cable stream error: the device went away");
}

TEST(LatencyFrames, MillisecondsToFrames) {
    EXPECT_EQ(latency_frames(6.0f), 288u);
    EXPECT_EQ(latency_frames(4.0f), 192u);
    EXPECT_EQ(latency_frames(-3.0f), 0u);
    EXPECT_EQ(latency_frames(std::numeric_limits<float>::infinity()), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace ombrix
