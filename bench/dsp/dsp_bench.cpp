// One 480-sample block through the filters and through the voice changer.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>

#include "engine/dsp/cut_filter.hpp"
#include "engine/dsp/eq.hpp"
#include "engine/dsp/voice_fx.hpp"

namespace ombrix {
namespace {

constexpr float kFs = 48000.0f;
constexpr std::size_t kBlock = 480;

// Two steady sines, about 237 Hz and 4350 Hz at this rate, with a sum that stays within 0.5 of
// zero.
std::array<float, kBlock> test_block() {
    std::array<float, kBlock> x{};
    for (std::size_t n = 0; n < kBlock; ++n)
        x[n] = 0.4f * std::sin(0.031f * float(n)) + 0.1f * std::sin(0.57f * float(n));
    return x;
}

void BM_CutsAndTwelveBandEq(benchmark::State& state) {
    EngineParams p;
    p.highcut_on = true;
    p.eq_band_count = 12;
    // Fills every slot up to kMaxEqBands with a gain of +5 or -4 dB, so no band in use is left
    // flat.
    for (std::size_t i = 0; i < kMaxEqBands; ++i) {
        p.eq_gain[i] = i % 2 ? -4.0f : 5.0f;
        p.eq_enabled[i] = true;
    }
    EqState eq = eq_state_new(kFs);
    CutFilter lo = cut_filter_new(kFs), hi = cut_filter_new(kFs);
    const auto x = test_block();
    for (auto _ : state) {
        // The updates are timed too, once per block before its samples. The filter states carry
        // over between iterations although the input block repeats.
        update_lowcut(lo, p);
        update_highcut(hi, p);
        update_eq(eq, p);
        float acc = 0;
        // Each sample passes the low cut, the high cut and then the EQ. Summing the outputs gives
        // the compiler a result it must keep, so the filtering can't be dropped.
        for (float v : x) acc += eq_process(eq, cut_filter_process(hi, cut_filter_process(lo, v)));
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_CutsAndTwelveBandEq);

void BM_VoiceFxAllEffects(benchmark::State& state) {
    EngineParams p;
    p.fx_on = true;
    p.fx_pitch_st = 5;
    p.fx_formant = 0.4f;
    p.fx_rasp = 0.5f;
    p.fx_robot_hz = 90;
    p.fx_radio = 0.5f;
    p.fx_reverb = 0.5f;
    p.fx_mix = 0.8f;
    auto fx = std::make_unique<VoiceFx>(voice_fx_new(kFs));
    const auto x = test_block();
    for (auto _ : state) {
        // Parameters are unchanged between blocks, so this measures the update's cost with nothing
        // new to apply.
        update_voice_fx(*fx, p);
        float acc = 0;
        for (float v : x) acc += voice_fx_process(*fx, v);
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_VoiceFxAllEffects);

}  // namespace
}  // namespace ombrix
