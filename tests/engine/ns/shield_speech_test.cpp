// The keyboard-click shield on speech in noise without a single click, through the real
// RNNoise and DeepFilterNet engines: at the default guard it must leave the suppressed speech as
// it is, scored as the magnitude SNR of 21 ms spectra against the clean speech.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/ns/ns.hpp"
#include "tests/engine/dfn3/refdata.hpp"

namespace ombrix {
namespace {

using dfn3::test::read_f32;
using dfn3::test::white_noise_mix;

// Magnitude SNR of Hann-windowed 1024-sample frames (hop 512) of y, delayed, against s, after
// the one gain that fits the magnitudes best (so a level change alone costs nothing).
double magnitude_snr_db(const std::vector<float>& y, std::size_t delay, const std::vector<float>& s) {
    constexpr int n = 1024;
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    std::vector<double> ms, my;
    auto frame = [&](const float* x, std::vector<double>& mags) {
        for (int i = 0; i < n; ++i) in[i] = x[i] * float(0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * i / n));
        fftwf_execute(plan);
        for (int k = 0; k <= n / 2; ++k) mags.push_back(std::hypot(out[k][0], out[k][1]));
    };
    for (std::size_t t = 0; t + n <= s.size() && t + delay + n <= y.size(); t += n / 2) {
        frame(s.data() + t, ms);
        frame(y.data() + t + delay, my);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    double sy = 0, yy = 0;
    for (std::size_t i = 0; i < ms.size(); ++i) {
        sy += ms[i] * my[i];
        yy += my[i] * my[i];
    }
    const double a = yy > 0 ? sy / yy : 1.0;
    double num = 0, den = 0;
    for (std::size_t i = 0; i < ms.size(); ++i) {
        num += ms[i] * ms[i];
        den += (a * my[i] - ms[i]) * (a * my[i] - ms[i]);
    }
    return 10.0 * std::log10(num / den);
}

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
