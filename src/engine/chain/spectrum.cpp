/*
 * Turns a ring of recent samples into band levels for a spectrum. Setup computes the window, the
 * bin range and tilt of each band, and an FFT plan bound to two buffers that the analyser owns.
 * Each later transform unrolls the ring into the input buffer, runs that plan and reduces the
 * output bins to one value per band. It needs an analyser whose setup succeeded.
 */
#include "engine/chain/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include <fftw3.h>

namespace ombrix {

namespace detail {
void FftwFree::operator()(void* p) const { fftwf_free(p); }
void FftwPlanFree::operator()(void* plan) const { fftwf_destroy_plan(static_cast<fftwf_plan>(plan)); }
}  // namespace detail

// FFTW's planner shares global state, so planning from several threads needs this call first;
// call_once makes repeated calls harmless.
void spectrum_init_fft() {
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

Result<SpectrumAnalyser> spectrum_new(float fs) {
    spectrum_init_fft();
    SpectrumAnalyser s;
    for (std::size_t n = 0; n < kSpectrumSize; ++n)
        s.window[n] = static_cast<float>(
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(n) / double(kSpectrumSize - 1))));

    // The 8000 Hz floor keeps the bin width above zero for a bad rate. At 48 kHz a bin is 46.875
    // Hz wide.
    const double bw = std::max(double(fs), 8000.0) / double(kSpectrumSize);
    constexpr std::uint64_t kTopBin = kSpectrumSize / 2 - 1;  // 511
    for (std::size_t k = 0; k < kSpectrumBands; ++k) {
        // Band edges are spaced geometrically from 40 Hz to 16 kHz.
        double f_lo = 40.0 * std::pow(400.0, double(k) / double(kSpectrumBands));
        double f_hi = 40.0 * std::pow(400.0, double(k + 1) / double(kSpectrumBands));
        auto lo = std::min(static_cast<std::uint64_t>(std::floor(f_lo / bw)), kTopBin);
        if (lo == 0) lo = 1;  // never the DC bin
        auto hi_raw = static_cast<std::uint64_t>(std::ceil(f_hi / bw));
        // Keeps hi at or above lo, so the averaging divisor is at least 1. At 48 kHz the last band
        // ends at bin 342; at 8 kHz it is capped at 511.
        auto hi = hi_raw < lo ? lo : std::min(hi_raw, kTopBin);
        s.bands[k] = {lo, hi};
        double fc = std::sqrt(f_lo * f_hi);
        // Lifts higher bands: 1 at 400 Hz, 2 at 1600 Hz, held at 2.8 from about 3.1 kHz.
        s.tilt[k] = static_cast<float>(std::clamp(std::sqrt(fc / 400.0), 0.4, 2.8));
    }

    s.fft_in.reset(static_cast<float*>(fftwf_malloc(sizeof(float) * kSpectrumSize)));
    s.fft_out.reset(static_cast<float*>(fftwf_malloc(sizeof(fftwf_complex) * (kSpectrumSize / 2 + 1))));
    if (!s.fft_in || !s.fft_out) return fail("allocating the spectrum buffers");
    std::fill_n(s.fft_in.get(), kSpectrumSize, 0.0f);
    std::fill_n(s.fft_out.get(), 2 * (kSpectrumSize / 2 + 1), 0.0f);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(kSpectrumSize), s.fft_in.get(),
                                            reinterpret_cast<fftwf_complex*>(s.fft_out.get()),
                                            FFTW_ESTIMATE);
    if (!plan) return fail("planning the spectrum FFT");
    s.plan.reset(plan);
    return s;
}

void spectrum_fft(SpectrumAnalyser& s) {
    float* in = s.fft_in.get();
    // Oldest sample first. A non-finite sample is dropped from the ring so it spoils one
    // spectrum at most, not the next 1024 samples' worth.
    for (std::size_t n = 0; n < kSpectrumSize; ++n) {
        std::size_t i = (s.ring_pos + n) % kSpectrumSize;
        if (!std::isfinite(s.ring[i])) s.ring[i] = 0.0f;
        in[n] = s.ring[i] * s.window[n];
    }
    fftwf_execute(static_cast<fftwf_plan>(s.plan.get()));

    const float* out = s.fft_out.get();
    // A full-scale sine centred on a bin peaks near 256 under this window, so its power scales to
    // about 1.
    constexpr float kScale = 1.0f / (256.0f * 256.0f);
    for (std::size_t k = 0; k < kSpectrumBands; ++k) {
        auto [lo, hi] = s.bands[k];
        float sum = 0.0f;
        for (std::uint64_t m = lo; m <= hi; ++m) {
            float re = out[2 * m], im = out[2 * m + 1];
            sum += (re * re + im * im) * kScale;
        }
        // Averaging power over the bins keeps wide bands from reading higher just for holding more
        // of them.
        s.values[k] = std::sqrt(sum / float(hi - lo + 1)) * s.tilt[k];
    }
}

}  // namespace ombrix
