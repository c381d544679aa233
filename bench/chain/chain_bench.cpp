// One 480-sample block through the whole chain, as the processing thread runs it while the
// window is visible: every node on, the voice changer with every effect, both spectra.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/chain/chain.hpp"
#include "engine/chain/spectrum.hpp"

namespace ombrix {
namespace {

constexpr float kFs = 48000.0f;
// 480 samples at 48 kHz are 10 ms of sound, so an iteration that takes longer than that could not
// keep up in real time.
constexpr int kBlock = 480;
using K = BlueprintKind;

// Sets only what differs from the defaults. The loop leaves n at 8, which becomes chain_len, so
// the order and its length can't disagree when a kind is added to the list. The alternating gains
// keep the first five EQ bands away from 0 dB.
void all_on(EngineParams& p) {
    const K order[] = {K::Hpf, K::Denoise, K::Gate, K::Eq, K::DeEss, K::Comp, K::VoiceFx, K::Limiter};
    std::uint32_t n = 0;
    for (K k : order) p.chain_order[n++] = static_cast<std::uint32_t>(k);
    p.chain_len = n;
    p.highcut_on = true;
    p.highcut_hz = 14000.0f;
    for (std::size_t i = 0; i < 5; ++i) p.eq_gain[i] = (i % 2 ? -3.0f : 4.0f);
    p.deesser_on = true;
    p.deesser_threshold_db = -40.0f;
    p.fx_on = true;
    p.fx_pitch_st = 3.0f;
    p.fx_formant = 0.3f;
    p.fx_rasp = 0.3f;
    p.fx_robot_hz = 50.0f;
    p.fx_radio = 0.2f;
    p.fx_reverb = 0.3f;
    p.fx_mix = 0.8f;
}

void BM_ChainBlockAllNodesBothSpectra(benchmark::State& state) {
    EngineParams p;
    all_on(p);
    auto chain = std::make_unique<DspChain>(dsp_chain_new(kFs, true));
    // The display copy that shapes the output spectrum: filters and de-esser only.
    auto display = std::make_unique<DspChain>(dsp_chain_new(kFs, true));
    auto in_sa = spectrum_new(kFs);
    auto out_sa = spectrum_new(kFs);
    if (!in_sa || !out_sa) {
        state.SkipWithError("spectrum_new failed");
        return;
    }
    EngineStatus status;

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // One second of signal, or 100 blocks before it repeats. Both tones complete whole cycles in
    // it (220 and 7000), so they join smoothly at the wrap, and the fixed seed gives each run the
    // same noise.
    std::vector<float> signal(48000);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        float t = float(i) / kFs;
        signal[i] = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 220 * t) +
                    0.05f * std::sin(2 * std::numbers::pi_v<float> * 7000 * t) + noise(rng);
    }

    // Copied out once, so the per-sample loop below reads the node order from a local array
    // instead of from the parameters.
    std::uint32_t order[kMaxChain];
    const std::uint32_t len = p.chain_len;
    for (std::uint32_t i = 0; i < len; ++i) order[i] = p.chain_order[i];
    std::array<float, kBlock> out{};
    std::size_t pos = 0;
    for (auto _ : state) {
        dsp_chain_update(*chain, p);
        // Only these four parts of the display chain are updated, because the sample loop runs no
        // others on it.
        update_lowcut(display->lowcut, p);
        update_highcut(display->highcut, p);
        update_eq(display->eq, p);
        deesser_update(display->deesser, p.deesser_on, p.deesser_threshold_db, p.deesser_amount_db);
        for (int i = 0; i < kBlock; ++i) {
            float x = signal[pos];
            pos = pos + 1 == signal.size() ? 0 : pos + 1;
            // The input spectrum takes the raw sample. Publishing happens only when a push returns
            // true, so its cost falls on some blocks and is averaged over the run.
            if (spectrum_push(*in_sa, x)) spectrum_publish(*in_sa, status.in_spectrum);
            float d = cut_filter_process(display->lowcut, x);
            d = eq_process(display->eq, cut_filter_process(display->highcut, d));
            d = deesser_process(display->deesser, d);
            if (spectrum_push(*out_sa, d)) spectrum_publish(*out_sa, status.out_spectrum);
            // Starts again from x, not d: the display path feeds the spectrum and never reaches
            // the output.
            float y = x;
            for (std::uint32_t k = 0; k < len; ++k) y = process_node(*chain, static_cast<K>(order[k]), y);
            out[i] = y;
        }
        dsp_chain_heal(*chain);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts samples, so items per second divided by 48000 is the speed relative to real time.
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ChainBlockAllNodesBothSpectra)->Unit(benchmark::kMicrosecond);

void BM_SpectrumFft(benchmark::State& state) {
    auto s = spectrum_new(kFs);
    if (!s) {
        state.SkipWithError("spectrum_new failed");
        return;
    }
    // Fills the ring directly, which keeps pushing and publishing out of this figure.
    for (std::size_t i = 0; i < kSpectrumSize; ++i) s->ring[i] = std::sin(0.01f * float(i));
    for (auto _ : state) {
        spectrum_fft(*s);
        benchmark::DoNotOptimize(s->values.data());
    }
}
BENCHMARK(BM_SpectrumFft)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrix
