// Per-sample cost of the recorder thread's work: measuring and writing a take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "studio/recorder/loudness.hpp"
#include "studio/recorder/wav_writer.hpp"

using namespace ombrix;

namespace {

// A sine of amplitude 0.3 that advances 0.05 radians per sample, so 4800 samples hold about 38
// cycles. The phase is worked out in double and only the result is narrowed to float.
std::vector<float> tone(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
    return v;
}

// Takes every write and reports success, so the benchmark times the writer's own work and no disk.
// Marking the pointer as used in append keeps the compiler from dropping the bytes prepared for
// it.
struct NullSink final : ByteSink {
    Status append(const std::byte* d, std::size_t n) override {
        benchmark::DoNotOptimize(d);
        return {};
    }
    Status write_at(std::uint64_t, const std::byte*, std::size_t) override { return {}; }
    Status close() override { return {}; }
};

void BM_LoudnessPush(benchmark::State& state) {
    const auto v = tone(4800);
    // The meter is made once, so its block lists go on growing across iterations as they do during
    // a long take.
    LoudnessMeter m;
    for (auto _ : state) {
        for (float x : v) loudness_push(m, x);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.size()));
}
BENCHMARK(BM_LoudnessPush);

void BM_WriteTakeSample(benchmark::State& state) {
    // Argument 0 measures Int24 and argument 1 Float32.
    const RecFormat f = state.range(0) ? RecFormat::Float32 : RecFormat::Int24;
    const auto v = tone(4800);
    auto w = WavWriter::create(std::make_unique<NullSink>(), f);
    for (auto _ : state) {
        for (float x : v) benchmark::DoNotOptimize(write_take_sample(*w, f, x));
        // Stay far from the size limit however long the run.
        if (w->data_bytes() > (1ull << 30)) w = WavWriter::create(std::make_unique<NullSink>(), f);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.size()));
}
BENCHMARK(BM_WriteTakeSample)->Arg(0)->Arg(1);

// One hour of take measured at the end: the lists grow to 36000 blocks.
void BM_TakeStatsOneHour(benchmark::State& state) {
    LoudnessMeter m;
    const auto v = tone(4800);
    // 36000 blocks of 4800 samples are 172.8 million samples, an hour at 48 kHz. The fill stands
    // before the timed loop, so only take_stats is measured.
    for (int b = 0; b < 36000; ++b)
        for (float x : v) loudness_push(m, x);
    for (auto _ : state) benchmark::DoNotOptimize(take_stats(m));
}
BENCHMARK(BM_TakeStatsOneHour);

}  // namespace
