// The capture clock's line handed between threads, and device rates from the server's reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "engine/output/clock_line.hpp"
#include <cstdio>

namespace ombrix {
namespace {

TEST(PublishedClock, ReadersNeverSeeATornLine) {
    // Every line the writer publishes has pos = 48000 × time and rate = 48000 + time: a reader
    // that mixed two lines would see them disagree.
    PublishedClock pc;
    ClockLine none;
    EXPECT_FALSE(pc.read(none)) << "nothing published yet";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 1; k <= 200000; ++k) {
            const double t = k * 1e-3;
            pc.publish(ClockLine{48000.0 * t, t, 48000.0 + t});
        }
        done.store(true);
    });
    std::uint64_t reads = 0, torn = 0;
    while (!done.load()) {
        ClockLine l;
        if (!pc.read(l)) continue;
        ++reads;
        if (l.pos != 48000.0 * l.time || l.rate != 48000.0 + l.time) ++torn;
    }
    writer.join();
    ClockLine last;
    ASSERT_TRUE(pc.read(last));
    EXPECT_EQ(last.time, 200.0);
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

// Two devices on one clock, as the sound server runs them: a capture device with 480-frame
// periods and an output whose periods vary. Their callbacks come late by up to 3 ms, and the
// least lateness itself wanders with the load (tens of microseconds over tens of seconds), which
// the callbacks' own fits take for a rate. The server reports each device's position every 25 ms,
// to within 10 us, but one report in ten counts a block short (the block was still on its way)
// and a few come up to 2 ms late (its thread was busy).
struct OneClockRun {
    bool reports = true;

    struct Result {
        double worst_ppm = 0.0;  // of the ratio of the two rates, after 15 s
    };

    Result run(double seconds) const {
        std::mt19937 rng(99);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        auto late = [&](double t) {
            const double floor = 30e-6 * (1.0 + std::sin(6.283185307179586 * t / 23.0));
            const double busy = u(rng) < 0.05 ? 3e-3 * u(rng) : 0.0;
            return floor + 400e-6 * u(rng) * u(rng) + busy;
        };
        struct Device {
            ClockDll arrival;
            ServerClock server;
            std::uint64_t frames = 0, reports = 0;
            double next = 0.0, next_report = 0.0;
            double report_frames = 0.0, report_time = 0.0;
        } cap, out;
        cap.next = 0.010;
        out.next = 0.0042;
        const std::vector<std::uint32_t> out_periods{480, 512, 441, 960, 300};
        std::size_t k = 0;
        Result res;
        auto report = [&](Device& d, double t) {
            if (!reports) return;
            const double at = std::round(t * 1e6) * 1e-6;
            d.report_frames = t * kNominalRate - (u(rng) < 0.1 ? 480.0 : 0.0);
            d.report_time = at + 10e-6 * (u(rng) - 0.5) + (u(rng) < 0.03 ? 2e-3 * u(rng) : 0.0);
            ++d.reports;
        };
        while (std::min(cap.next, out.next) < seconds) {
            for (Device* d : {&cap, &out})
                while (d->next_report <= std::min(cap.next, out.next)) {
                    report(*d, d->next_report);
                    d->next_report += 0.025;
                }
            Device& d = cap.next <= out.next ? cap : out;
            const double t = d.next;
            const std::uint32_t n = &d == &cap ? 480 : out_periods[k++ % out_periods.size()];
            const double arrived = t + late(t);
            if (&d == &cap) d.frames += n;  // a capture block holds what came before its callback
            clock_dll_update(d.arrival, static_cast<double>(d.frames), arrived);
            server_clock_update(d.server, d.report_frames, d.report_time, d.reports);
            if (&d == &out) d.frames += n;
            d.next = t + n / kNominalRate;
            if (&d != &out || t < 15.0) continue;
            const double a = device_clock_rate(cap.server, cap.arrival, arrived);
            const double b = device_clock_rate(out.server, out.arrival, arrived);
            if (!(a > 0.0 && b > 0.0)) continue;
            const double ppm = std::fabs(a / b - 1.0) * 1e6;
            res.worst_ppm = std::max(res.worst_ppm, ppm);
        }
        return res;
    }
};

TEST(ServerClock, ReportsGiveTheRatioOfOneClockWithinATenthOfAPpm) {
    const auto from_arrivals = OneClockRun{.reports = false}.run(60.0);
    const auto from_reports = OneClockRun{}.run(60.0);
    std::printf("[clock] one clock, worst ratio error after 15 s: %.3f ppm from the callbacks, %.4f ppm from the "
                "server's reports\n", from_arrivals.worst_ppm, from_reports.worst_ppm);
    EXPECT_GT(from_arrivals.worst_ppm, 0.5) << "the callbacks alone should not do this well";
    EXPECT_LE(from_reports.worst_ppm, 0.1);
}

TEST(ServerClock, WithoutFreshReportsTheCallbacksGiveTheRate) {
    ServerClock c;
    ClockDll arrival;
    arrival.rate = kNominalRate * (1.0 + 5e-6);
    EXPECT_EQ(device_clock_rate(c, arrival, 10.0), arrival.rate) << "no report yet";
    // Reports at 25 ms for 5 s on a clock 20 ppm fast; the same report again is taken once.
    const double rate = kNominalRate * (1.0 + 20e-6);
    std::uint64_t n = 0;
    for (double t = 1.0; t < 6.0; t += 0.025) {
        ++n;
        server_clock_update(c, (t - 1.0) * rate, t, n);
        server_clock_update(c, (t - 1.0) * rate + 7.0, t + 0.001, n);
    }
    EXPECT_NEAR(device_clock_rate(c, arrival, 6.0) / rate - 1.0, 0.0, 0.05e-6);
    EXPECT_EQ(device_clock_rate(c, arrival, 6.0 + kServerClockStale + 0.1), arrival.rate) << "the reports stopped";
    // A server whose positions mean something else runs far from what the callbacks tell.
    arrival.rate = kNominalRate * (1.0 + 20e-6 + 2.0 * kServerClockAgreement);
    EXPECT_EQ(device_clock_rate(c, arrival, 6.0), arrival.rate);
}

}  // namespace
}  // namespace ombrix
