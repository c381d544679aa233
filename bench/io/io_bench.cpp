// The output resampler per sample, and one capture block with the direct monitor on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/capture/capture.hpp"
#include "engine/output/drift_resampler.hpp"

namespace ombrix {
namespace {

// One 480-frame period per iteration with the ring kept near the target fill: the band-limited
// filter, the output's clock loop and the trim, with the producer's clock 300 ppm off so the
// filter really interpolates.
void BM_DriftResamplerPerSample(benchmark::State& state) {
    auto [p, c] = sample_ring_new(kCableRingCapacity);
    DriftResampler r = drift_resampler_new(288);
    const std::uint64_t n = 480;
    std::vector<float> table(4096);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::sin(0.01f * static_cast<float>(i));
    for (int i = 0; i < 2000; ++i) p.push(table[static_cast<std::size_t>(i) & 4095]);
    float sink_sum = 0.0f;
    std::uint64_t k = 0;
    for (auto _ : state) {
        const double now = static_cast<double>(r.frames_done) / kNominalRate;
        const PeriodClock clk{now, ClockLine{static_cast<double>(r.read_total + c.available()), now, kNominalRate * 1.0003}};
        fill_period(r, c, n, clk, [&](std::uint64_t, float s) { sink_sum += s; });
        // Refill (a plain copy, counted in the figure as the producer's share).
        while (c.available() < 1300) p.push(table[k++ & 4095]);
        benchmark::DoNotOptimize(sink_sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DriftResamplerPerSample);

void BM_CaptureBlock480DirectMonitor(benchmark::State& state) {
    auto params = std::make_shared<EngineParams>();
    params->monitor_on.store(true);
    params->monitor_processed.store(false);
    params->deesser_on.store(true);
    auto status = std::make_shared<EngineStatus>();
    auto [ip, ic] = sample_ring_new(kInputRingCapacity);
    auto [rp, rc] = sample_ring_new(kRecorderRingCapacity);
    auto [dp, dc] = sample_ring_new(kMonitorRingCapacity);
    CaptureState st = capture_state_new(params, status, std::move(ip),
                                        RecorderTap{std::move(rp), std::make_shared<std::atomic<std::uint64_t>>(0)},
                                        std::make_shared<Parker>(), std::move(dp));
    std::vector<float> block(480 * 2);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(0.05f * static_cast<float>(i / 2));
    for (auto _ : state) {
        capture_cb_f32(st, 2, block);
        ic.skip(ic.available());
        rc.skip(rc.available());
        dc.skip(dc.available());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_CaptureBlock480DirectMonitor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrix
