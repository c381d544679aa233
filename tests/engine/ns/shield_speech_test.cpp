// The keyboard-click shield on speech in noise without a single click, through the real
// RNNoise and DeepFilterNet engines: at the default guard it must leave the suppressed speech as
// it is, scored as the magnitude SNR of 21 ms spectra against the clean speech.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/ns/ns.hpp"
#include "tests/engine/dfn3/refdata.hpp"
#include "tests/engine/ns/magnitude_snr.hpp"

namespace ombrix {
namespace {

using dfn3::test::read_f32;
using dfn3::test::white_noise_mix;
using test::magnitude_snr_db;

std::vector<float> suppress(const std::vector<float>& x, NsMode mode, float guard) {
    NsState s = ns_state_new(true, mode, 100.0f, 0.02f, 0.9f);
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t t = 0; t + kNsBlock <= x.size(); t += kNsBlock)
        ns_process(s, mode, std::span<const float, kNsBlock>(x.data() + t, kNsBlock),
                   std::span<float, kNsBlock>(y.data() + t, kNsBlock), 100.0f, 0.02f, guard, 0.9f);
    return y;
}

TEST(NsShieldOnSpeech, LeavesClickFreeSpeechInNoiseAsItIs) {
    const auto clean = read_f32("clean.f32");
    const auto noisy = read_f32("noisy.f32");
    ASSERT_FALSE(clean.empty()) << "no reference data";
    ASSERT_EQ(noisy.size(), clean.size());
    const auto white = white_noise_mix(clean, 0.0);
    struct Signal {
        const char* name;
        const std::vector<float>* x;
    } signals[] = {{"reference, pink 5 dB", &noisy}, {"white 0 dB", &white}};
    struct Mode {
        NsMode mode;
        std::size_t delay;
    } modes[] = {{NsMode::Best, 1440}, {NsMode::Light, 480}};
    for (const auto& m : modes)
        for (const auto& sig : signals) {
            const double off = magnitude_snr_db(suppress(*sig.x, m.mode, 0.0f), m.delay, clean);
            const double on = magnitude_snr_db(suppress(*sig.x, m.mode, 0.6f), m.delay, clean);
            std::printf("%s, %s: shield off %.2f dB, default guard %.2f dB (%+.2f)\n",
                        m.mode == NsMode::Best ? "BEST" : "LIGHT", sig.name, off, on, on - off);
            EXPECT_GE(on, off - 0.2) << sig.name;
        }
}

}  // namespace
}  // namespace ombrix
