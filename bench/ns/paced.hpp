#pragma once
// Timing at the processing thread's cadence: one call every 10 ms with the thread asleep (or
// doing the rest of a pass) in between, so the caches hold whatever the rest of the machine left
// in them, as in the running program. Back to back, a model's weights stay cached and the figure
// flatters it; both forms are reported side by side, each with its median and 99th percentile.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace ombrix::bench {

inline constexpr long kPeriodNs = 10'000'000;
inline constexpr int kPacedCalls = 1000;  // 10 s of real time

// The reference noisy speech (153600 samples), or a tone in hashed noise without the data.
inline std::vector<float> noisy_signal() {
    std::ifstream f(std::string(OMBRIX_TESTDATA_DIR) + "/ns/noisy.f32", std::ios::binary);
    std::vector<float> v(153600);
    if (!f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)))) {
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = 0.2f * std::sin(0.03f * float(i)) + 0.05f * (float((i * 2654435761u) % 1000) / 500.0f - 1.0f);
    }
    return v;
}

inline double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Times call() per iteration; paced, the iterations start on a 10 ms grid and between() runs
// after each call, before the sleep. Needs UseManualTime(). Counters: median and p99 in µs, and
// the calling thread's CPU time over the wall time of the run in percent of a core (paced runs).
template <class Call, class Between>
void timed_calls(benchmark::State& state, bool paced, Call&& call, Between&& between) {
    std::vector<double> us;
    us.reserve(kPacedCalls);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const double cpu0 = thread_cpu_s();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (paced) {
            next.tv_nsec += kPeriodNs;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        call();
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        if (us.size() < us.capacity()) us.push_back(s * 1e6);
        if (paced) between();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    if (paced && wall > 0) state.counters["cpu_pct"] = 100.0 * (thread_cpu_s() - cpu0) / wall;
}

}  // namespace ombrix::bench
