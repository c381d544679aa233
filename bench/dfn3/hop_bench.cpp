// One DeepFilterNet hop (480 samples) on the test signal, per built-in model.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "engine/ns/dfn3/runtime.hpp"

namespace {

// The buffer starts as zeros, so without the data file the hops run on silence, and after a short
// read the tail is silent. 153600 samples are 320 hops of 480.
std::vector<float> noisy_signal() {
    std::ifstream in(std::string(OMBRIX_TESTDATA_DIR) + "/ns/noisy.f32", std::ios::binary);
    std::vector<float> v(153600, 0.0f);
    if (in) in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * 4));
    return v;
}

// Loading and creating the runtime happen before the loop and are not timed. A failure in either
// marks the benchmark as skipped with its message.
void run_hops(benchmark::State& state, std::span<const std::uint8_t> archive) {
    auto model = ombrix::dfn3::load_model_archive(archive);
    if (!model) {
        state.SkipWithError(model.error().describe().c_str());
        return;
    }
    ombrix::dfn3::RuntimeParams p;
    p.post_filter_beta = 0.02f;
    auto rt = ombrix::dfn3::Runtime::create(*model, p);
    if (!rt) {
        state.SkipWithError(rt.error().describe().c_str());
        return;
    }
    auto x = noisy_signal();
    std::vector<float> out(480);
    std::size_t pos = 0;
    for (auto _ : state) {
        auto r = (*rt)->process_hop({x.data() + pos, 480}, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
        // The length is a multiple of 480, so the position returns to 0 exactly and no hop reads
        // past the end.
        pos = (pos + 480) % x.size();
    }
    // Each hop is 0.01 s of audio. The rate divides that by the measured time and the inversion
    // turns it over: 1000 hops in 2 s give 10 s of audio and an rtf of 0.2. Below 1 is faster than
    // real time.
    state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * 0.01,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Dfn3HopBest(benchmark::State& s) { run_hops(s, ombrix::dfn3::best_model_archive()); }
void BM_Dfn3HopFast(benchmark::State& s) { run_hops(s, ombrix::dfn3::fast_model_archive()); }
BENCHMARK(BM_Dfn3HopBest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dfn3HopFast)->Unit(benchmark::kMicrosecond);

void BM_Dfn3LoadBest(benchmark::State& s) {
    // The model is destroyed at the end of each pass, so the figure includes freeing it.
    for (auto _ : s) {
        auto m = ombrix::dfn3::load_model_archive(ombrix::dfn3::best_model_archive());
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_Dfn3LoadBest)->Unit(benchmark::kMillisecond);

}  // namespace
