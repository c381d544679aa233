#pragma once
// Frequency-response helpers for the filter tests, all in double precision.
#include <cmath>
#include <complex>
#include <vector>

#include "engine/dsp/biquad.hpp"

namespace ombrix::test {

using cd = std::complex<double>;
inline constexpr double kPi = 3.14159265358979323846;

// H(e^jw) of the section's (f32) coefficients, evaluated in double.
inline cd coeff_response(const Biquad& s, double f, double fs) {
    const cd z1 = std::polar(1.0, -2.0 * kPi * f / fs);
    const cd z2 = z1 * z1;
    return (double(s.b0) + double(s.b1) * z1 + double(s.b2) * z2) / (1.0 + double(s.a1) * z1 + double(s.a2) * z2);
}

inline double db(double mag) { return 20.0 * std::log10(std::max(mag, 1e-300)); }

// Steady-state gain of a filter run in f32 on a unit sine at f: a least-squares fit of sine and
// cosine to the output, after the start-up transient has died away.
template <class Step>
double sine_gain(Step&& step, double f, double fs, std::size_t settle = 96000, std::size_t len = 96000) {
    const double w = 2.0 * kPi * f / fs;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t n = 0; n < settle + len; ++n) {
        const double sn = std::sin(w * double(n)), cn = std::cos(w * double(n));
        const double y = step(float(sn));
        if (n < settle) continue;
        ss += sn * sn; cc += cn * cn; sc += sn * cn; ys += y * sn; yc += y * cn;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    return std::hypot(a, b);
}

// Impulse response of a filter run in f32, until its output has died to exact zero.
template <class Step>
std::vector<float> impulse_response(Step&& step, std::size_t max_len = 1u << 20) {
    std::vector<float> h;
    h.reserve(4096);
    std::size_t zeros = 0;
    for (std::size_t n = 0; n < max_len && zeros < 64; ++n) {
        const float y = step(n == 0 ? 1.0f : 0.0f);
        h.push_back(y);
        zeros = y == 0.0f ? zeros + 1 : 0;
    }
    return h;
}

// Its spectrum at f (DTFT in double).
inline cd dtft(const std::vector<float>& h, double f, double fs) {
    const cd rot = std::polar(1.0, -2.0 * kPi * f / fs);
    cd acc = 0.0, w = 1.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        acc += double(h[n]) * w;
        w *= rot;
        if ((n & 1023) == 1023) w /= std::abs(w);  // keep the rotation on the unit circle
    }
    return acc;
}

}  // namespace ombrix::test
