// The keyboard-click shield inside a whole BEST processing pass with the default settings, on
// speech in noise without a single key click. The pass as a whole scores below the same pass with
// every effect off (the gate, the compressor and the limiter reshape the speech on purpose); the
// shield's own share of that, apart from the effects', must stay within 0.2 dB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/engine/dfn3/refdata.hpp"
#include "tests/engine/ns/magnitude_snr.hpp"
#include "tests/engine/processing/fixture.hpp"

namespace ombrix {
namespace {

using dfn3::test::read_f32;
using test::magnitude_snr_db;

// The lag (0..max_lag) at which out best matches in, over a second of speech.
std::size_t best_lag(const std::vector<float>& in, const std::vector<float>& out, std::size_t max_lag) {
    std::size_t best = 0;
    double best_score = -1e300;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        double dot = 0, energy = 1e-20;
        for (std::size_t i = 24000; i < 72000; ++i) {
            dot += double(in[i]) * out[i + lag];
            energy += double(out[i + lag]) * out[i + lag];
        }
        if (const double score = dot / std::sqrt(energy); score > best_score) best_score = score, best = lag;
    }
    return best;
}

// The cable's output of a BEST pass over x, once the model runs.
std::vector<float> best_pass(const std::vector<float>& x, bool effects, float guard) {
    test::ProcessingRig rig;
    if (!effects) {
        test::ProcessingRig::plain(*rig.params);
        rig.params->eq_on.store(false);
        rig.params->chain_len.store(2);  // high-pass and denoiser: no limiter either
    }
    rig.params->lowcut_on.store(effects);
    rig.params->ns_mode.store(3);
    rig.params->ns_keyboard_guard.store(guard);
    auto st = processing_start(rig.inputs(false, false, false, true));
    // Silence until the model has taken over, so every block of the signal runs on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((rig.status->ns_delay.load() >> 32) != 3 && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < kNsBlock; ++i) rig.input.push(0.0f);
        processing_pass(*st);
        while (rig.cable.pop()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rig.status->ns_delay.load() >> 32, 3u) << "BEST never took over";
    std::vector<float> out;
    for (std::size_t at = 0; at + kNsBlock <= x.size(); at += kNsBlock) {
        for (std::size_t i = 0; i < kNsBlock; ++i) rig.input.push(x[at + i]);
        processing_pass(*st);
        while (auto s = rig.cable.pop()) out.push_back(*s);
    }
    return out;
}

TEST(ShieldInThePass, ClickFreeSpeechInNoiseLosesAtMostTwoTenthsOfADecibelToTheShield) {
    const auto clean = read_f32("clean.f32");
    const auto noisy = read_f32("noisy.f32");
    ASSERT_FALSE(clean.empty()) << "no reference data";
    ASSERT_EQ(noisy.size(), clean.size());
    const auto white = dfn3::test::white_noise_mix(clean, 0.0);
    struct Signal {
        const char* name;
        const std::vector<float>* x;
    } signals[] = {{"reference, pink 5 dB", &noisy}, {"white 0 dB", &white}};
    for (const auto& sig : signals) {
        double snr[2][2];  // [effects][shield]
        for (int fx = 0; fx < 2; ++fx)
            for (int sh = 0; sh < 2; ++sh) {
                const auto y = best_pass(*sig.x, fx == 1, sh == 1 ? 0.6f : 0.0f);
                ASSERT_EQ(y.size(), sig.x->size());
                snr[fx][sh] = magnitude_snr_db(y, best_lag(*sig.x, y, 3000), clean);
            }
        std::printf("%s: all off %.2f dB, shield only %.2f dB, effects only %.2f dB, defaults %.2f dB\n", sig.name,
                    snr[0][0], snr[0][1], snr[1][0], snr[1][1]);
        std::printf("  shield's share %+.2f dB (effects off) / %+.2f dB (effects on); effects' share %+.2f dB\n",
                    snr[0][1] - snr[0][0], snr[1][1] - snr[1][0], snr[1][0] - snr[0][0]);
        EXPECT_GE(snr[0][1], snr[0][0] - 0.2) << sig.name;
        EXPECT_GE(snr[1][1], snr[1][0] - 0.2) << sig.name;
    }
}

}  // namespace
}  // namespace ombrix
