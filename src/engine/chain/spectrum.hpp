#pragma once
// 48-band display spectrum: the last 1024 samples, a Hann-windowed FFT every 960 samples,
// linear RMS band magnitudes with a +3 dB/octave display tilt.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "engine/status.hpp"

namespace ombrix {

inline constexpr std::size_t kSpectrumSize = 1024;
inline constexpr std::size_t kSpectrumHop = 960;

struct SpectrumBand {
    std::uint64_t lo = 0;  // inclusive FFT bin range
    std::uint64_t hi = 0;
};

namespace detail {
struct FftwFree {
    void operator()(void* p) const;
};
struct FftwPlanFree {
    void operator()(void* plan) const;
};
}  // namespace detail

// Move-only: it owns an FFT plan and its aligned work buffers, all made by spectrum_new.
struct SpectrumAnalyser {
    std::array<float, kSpectrumSize> ring{};
    std::array<float, kSpectrumSize> window{};
    std::unique_ptr<float, detail::FftwFree> fft_in;     // kSpectrumSize reals
    std::unique_ptr<float, detail::FftwFree> fft_out;    // kSpectrumSize/2 + 1 complex (re, im)
    std::unique_ptr<void, detail::FftwPlanFree> plan;
    std::array<SpectrumBand, kSpectrumBands> bands{};
    std::array<float, kSpectrumBands> tilt{};
    std::array<float, kSpectrumBands> values{};
    std::uint64_t ring_pos = 0;
    std::uint64_t since_fft = 0;
};

// Makes FFTW's planner safe to call from several threads. Idempotent; spectrum_new calls it,
// and start-up may call it earlier.
void spectrum_init_fft();

// Builds the analyser, its bands and its FFT plan. Allocates: never call on an audio thread
// per block.
[[nodiscard]] Result<SpectrumAnalyser> spectrum_new(float fs);

// Computes `values` from the ring. Allocates nothing.
void spectrum_fft(SpectrumAnalyser& s);

// Adds one sample; returns true when this sample completed a hop and `values` was refreshed.
inline bool spectrum_push(SpectrumAnalyser& s, float x) {
    s.ring[s.ring_pos] = x;
    s.ring_pos = (s.ring_pos + 1) % kSpectrumSize;
    if (++s.since_fft < kSpectrumHop) return false;
    s.since_fft = 0;
    spectrum_fft(s);
    return true;
}

// Max-holds the last values into a status array (the reader resets it).
inline void spectrum_publish(const SpectrumAnalyser& s,
                             std::array<AtomicF32, kSpectrumBands>& out) {
    for (std::size_t k = 0; k < kSpectrumBands; ++k) out[k].raise(s.values[k]);
}

}  // namespace ombrix
