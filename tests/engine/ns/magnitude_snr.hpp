#pragma once
// The measure the noise-suppression tests score suppressed speech by.
#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace ombrix::test {

// Magnitude SNR of Hann-windowed 1024-sample frames (hop 512) of y, delayed, against s, after
// the one gain that fits the magnitudes best (so a level change alone costs nothing).
inline double magnitude_snr_db(const std::vector<float>& y, std::size_t delay, const std::vector<float>& s) {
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

}  // namespace ombrix::test
