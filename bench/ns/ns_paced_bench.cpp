// The noise-suppression work of one 10 ms block measured three ways: back to back (arg 0),
// once per 10 ms with the thread asleep between calls (arg 1), and once per 10 ms with the rest
// of a pass's work in between (arg 2: the click shield's RNNoise frame where it applies and the
// default chain's nodes over the block). Then whole processing passes, paced, per mode, with the
// thread's CPU share. Run pinned to one core: taskset -c N ns_paced_bench.
#include <sched.h>

#include <array>
#include <memory>
#include <span>

#include "engine/chain/chain.hpp"
#include "engine/ns/ns.hpp"
#include "engine/ns/rnnoise.hpp"
#include "engine/processing/processing.hpp"
#include "paced.hpp"

namespace ombrix {
namespace {

using bench::timed_calls;
constexpr std::size_t kBlock = kNsBlock;

// The nodes of the default chain around the denoiser, per sample over one block.
struct OtherWork {
    DspChain chain = dsp_chain_new(48000.0f, true);
    std::unique_ptr<rnnoise::Denoiser> shield_rnn;  // the click shield's frame (BEST), or none
    std::array<float, kBlock> buf{}, rnn_in{}, rnn_out{};

    void run(std::span<const float> block) {
        if (shield_rnn) {
            for (std::size_t i = 0; i < kBlock; ++i) rnn_in[i] = 32768.0f * block[i];
            benchmark::DoNotOptimize(shield_rnn->process_frame(rnn_in, rnn_out));
        }
        constexpr BlueprintKind kinds[] = {BlueprintKind::Hpf, BlueprintKind::Gate, BlueprintKind::Eq,
                                           BlueprintKind::DeEss, BlueprintKind::Comp};
        for (std::size_t i = 0; i < kBlock; ++i) {
            float x = block[i];
            for (BlueprintKind k : kinds) x = process_node(chain, k, x);
            buf[i] = x;
        }
        benchmark::DoNotOptimize(buf.data());
    }
};

// Second argument: 1 the compact 8-bit weights the program runs, 0 the exact f32 ones.
void BM_Dfn3HopBest(benchmark::State& state) {
    const int how = int(state.range(0));
    auto sig = bench::noisy_signal();
    auto e = dfn_start(dfn3::best_model_archive(), 100.0f, 0.02f);
    if (!e) {
        state.SkipWithError(e.error().describe().c_str());
        return;
    }
    if (state.range(1) == 0) {
        auto model = dfn3::load_model_archive(dfn3::best_model_archive());
        dfn3::RuntimeParams p;
        p.post_filter_beta = 0.02f;
        auto rt = model ? dfn3::Runtime::create(*model, p) : std::unexpected(model.error());
        if (!rt) {
            state.SkipWithError(rt.error().describe().c_str());
            return;
        }
        e->runtime = std::move(*rt);
    }
    OtherWork other;
    other.shield_rnn = rnnoise::Denoiser::create();
    std::array<float, kBlock> out{};
    std::size_t pos = 0;
    timed_calls(
        state, how > 0,
        [&] {
            std::span<const float, kBlock> in(sig.data() + pos, kBlock);
            benchmark::DoNotOptimize(dfn_process(*e, in, out, 100.0f, 0.02f));
            benchmark::ClobberMemory();
        },
        [&] {
            if (how == 2) other.run({sig.data() + pos, kBlock});
            pos = (pos + kBlock) % sig.size();
        });
}
BENCHMARK(BM_Dfn3HopBest)
    ->ArgNames({"paced", "compact"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dfn3HopBest)
    ->ArgNames({"paced", "compact"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(bench::kPacedCalls)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RnnoiseFrame(benchmark::State& state) {
    const int how = int(state.range(0));
    auto sig = bench::noisy_signal();
    std::vector<float> scaled(sig);
    for (float& v : scaled) v *= 32768.0f;  // the suppressor's 16-bit scale
    auto d = rnnoise::Denoiser::create();
    OtherWork other;
    std::array<float, rnnoise::kFrame> out{};
    std::size_t pos = 0;
    timed_calls(
        state, how > 0,
        [&] {
            std::span<const float, rnnoise::kFrame> in(scaled.data() + pos, rnnoise::kFrame);
            benchmark::DoNotOptimize(d->process_frame(in, out));
            benchmark::ClobberMemory();
        },
        [&] {
            if (how == 2) other.run({sig.data() + pos, kBlock});
            pos = (pos + kBlock) % sig.size();
        });
}
BENCHMARK(BM_RnnoiseFrame)->ArgName("paced")->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RnnoiseFrame)->ArgName("paced")->Arg(1)->Arg(2)->Iterations(bench::kPacedCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A whole processing pass over one block with the default settings (window visible), in a mode:
// 0 OFF, 1 LIGHT, 3 BEST; arg 1 paced or back to back.
void BM_ProcessingPass(benchmark::State& state) {
    const auto mode = std::uint32_t(state.range(0));
    const bool paced = state.range(1) != 0;
    auto sig = bench::noisy_signal();
    auto params = std::make_shared<EngineParams>();
    params->ns_mode.store(mode);
    auto status = std::make_shared<EngineStatus>();
    auto [ip, ic] = sample_ring_new(kInputRingCapacity);
    auto [cp, cc] = sample_ring_new(kCableRingCapacity);
    auto [rp, rc] = sample_ring_new(kRecorderRingCapacity);
    auto [ls, lr] = channel_bounded<NsLoadResult>(1);
    ProcessingInputs io;
    io.load_result = std::move(ls);
    io.params = params;
    io.input = std::move(ic);
    io.cable = std::move(cp);
    io.processed_tap = RecorderTap{std::move(rp), std::make_shared<std::atomic<std::uint64_t>>(0)};
    io.status = status;
    io.stop = std::make_shared<std::atomic<bool>>(false);
    io.models_enabled = true;
    io.ns_backend.nvafx_folders.clear();
    // The start raises the thread to the real-time class as the program does; it goes back after.
    sched_param old_sp{};
    const int old_policy = sched_getscheduler(0);
    (void)sched_getparam(0, &old_sp);
    auto st = processing_start(std::move(io));
    RingProducer input = std::move(ip);
    RingConsumer cable = std::move(cc), recorder = std::move(rc);
    std::size_t pos = 0;
    auto feed = [&] {
        for (std::size_t i = 0; i < kBlock; ++i) input.push(sig[pos + i]);
        pos = (pos + kBlock) % sig.size();
    };
    auto drain = [&] {
        while (cable.pop()) {
        }
        while (recorder.pop()) {
        }
    };
    feed();
    timed_calls(
        state, paced,
        [&] {
            processing_pass(*st);
            benchmark::ClobberMemory();
            if (!paced) {
                drain();
                feed();
            }
        },
        [&] {
            drain();
            feed();
        });
    (void)sched_setscheduler(0, old_policy, &old_sp);
}
BENCHMARK(BM_ProcessingPass)->ArgNames({"mode", "paced"})->Args({1, 0})->Args({3, 0})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessingPass)
    ->ArgNames({"mode", "paced"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Iterations(bench::kPacedCalls)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrix
