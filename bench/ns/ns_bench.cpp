// One RNNoise frame, and one noise-suppression block in LIGHT with the click shield on, fed
// with the noisy reference speech so the network and the pitch search do their full work.
#include <array>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/ns/ns.hpp"
#include "engine/ns/rnnoise.hpp"
#include "paced.hpp"

namespace {

using namespace ombrix;

using bench::noisy_signal;

void BM_RnnoiseFrame(benchmark::State& state) {
    auto sig = noisy_signal();
    for (float& v : sig) v *= 32768.0f;  // the suppressor's 16-bit scale
    auto d = rnnoise::Denoiser::create();
    std::array<float, rnnoise::kFrame> out{};
    std::size_t frame = 0;
    const std::size_t frames = sig.size() / rnnoise::kFrame;
    for (auto _ : state) {
        std::span<const float, rnnoise::kFrame> in(sig.data() + frame * rnnoise::kFrame, rnnoise::kFrame);
        frame = (frame + 1) % frames;
        benchmark::DoNotOptimize(d->process_frame(in, out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RnnoiseFrame)->Unit(benchmark::kMicrosecond);

void BM_NsLightShieldBlock(benchmark::State& state) {
    const auto sig = noisy_signal();
    NsState s = ns_state_new(false, NsMode::Light, 100.0f, 0.02f, 0.9f);
    std::array<float, kNsBlock> out{};
    std::size_t block = 0;
    const std::size_t blocks = sig.size() / kNsBlock;
    for (auto _ : state) {
        std::span<const float, kNsBlock> in(sig.data() + block * kNsBlock, kNsBlock);
        block = (block + 1) % blocks;
        auto r = ns_process(s, NsMode::Light, in, out, 100.0f, 0.02f, 0.6f, 0.9f);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NsLightShieldBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
