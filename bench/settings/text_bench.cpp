// Writing the default record and reading it back, as one save and one start-up do.
#include <benchmark/benchmark.h>

#include "settings/text_form.hpp"

namespace {

// Each pass reads back the text it has just written, so the time covers the full round trip; the
// two benchmarks below time its halves.
void BM_WriteAndReadDefault(benchmark::State& state) {
    const ombrix::Settings s = ombrix::settings_default();
    for (auto _ : state) {
        auto text = ombrix::settings_to_text(s);
        auto back = ombrix::deserialize_settings(*text);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_WriteAndReadDefault)->Unit(benchmark::kMicrosecond);

void BM_WriteDefault(benchmark::State& state) {
    // The record is built once before the loop, so only the writing is timed.
    const ombrix::Settings s = ombrix::settings_default();
    for (auto _ : state) {
        auto text = ombrix::settings_to_text(s);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteDefault)->Unit(benchmark::kMicrosecond);

void BM_ReadDefault(benchmark::State& state) {
    // The text is made once up front, which leaves only the parsing in the timed loop.
    const std::string text = *ombrix::settings_to_text(ombrix::settings_default());
    for (auto _ : state) {
        auto back = ombrix::deserialize_settings(text);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_ReadDefault)->Unit(benchmark::kMicrosecond);

}  // namespace
