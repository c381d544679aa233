#pragma once
// RNNoise 0.1 noise suppressor at 48 kHz: 480-sample frames in the 16-bit sample scale
// (±32768), voice probability out, output 480 samples behind the input. Everything a frame
// needs lives in the state, so a frame allocates nothing.
#include <array>
#include <complex>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <span>

namespace ombrix::rnnoise {

inline constexpr int kFrame = 480;
inline constexpr int kWindow = 960;
inline constexpr int kBins = 481;
inline constexpr int kBands = 22;
inline constexpr int kFeatures = 42;
inline constexpr int kPitchBuf = 1728;  // longest period 768 + one pitch frame of 960
inline constexpr int kCepsMem = 8;

// Whether the build embedded the network weights. Without them every frame is treated as
// silence: the output is the high-passed input, one frame late, and the voice probability 0.
bool weights_available();

// Makes the FFT plans and the weight tables. Frames call it too, but the first call plans,
// so thread start-up calls it before audio flows.
void prepare();

namespace detail {
// The instruction sets a frame's inner loops are built for; the best one the processor offers
// runs. Tests switch between them to compare each with the plain one; switch only while no
// frame runs.
enum class KernelSet { generic, avx2, avx512 };
KernelSet kernel_set();
bool use_kernel_set(KernelSet set);  // false where the processor lacks it
}  // namespace detail

class Denoiser {
public:
    static std::unique_ptr<Denoiser> create();

    // One frame, in and out in the 16-bit scale; returns the voice probability. Non-finite
    // input samples count as 0 so one bad sample cannot poison the filter and network state.
    float process_frame(std::span<const float, kFrame> in, std::span<float, kFrame> out);

    // Back to the state of a fresh denoiser, in place. A state left over from input long ago
    // does not recover from a jump to today's input within seconds, where a fresh one settles
    // within a few frames.
    void reset();

    // What the last frame saw, for tests and diagnostics.
    const std::array<float, kBands>& band_energy() const { return ex_; }
    const std::array<float, kFeatures>& features() const { return features_; }
    // Raw network gains before the release floor; -1 on a silent frame.
    const std::array<float, kBands>& gains() const { return gains_; }
    int pitch_period() const { return last_period_; }
    float pitch_gain() const { return last_gain_; }
    bool silent() const { return silent_; }
    // The three recurrent layers' states, one run.
    std::span<const float> recurrent_state() const { return net_state_; }

    // Denoisers live beside the shared constants where there is room.
    static void* operator new(std::size_t bytes, std::align_val_t align);
    static void operator delete(void* p, std::align_val_t align);

private:
    Denoiser() = default;

    using Cpx = std::complex<float>;

    void analyse(const float* hp);
    void pitch_analysis();
    bool compute_features();
    void run_network(float* vad);
    void pitch_filter();
    void synthesise(float* out);

    // filter and STFT memories
    float hp_mem_[2]{};
    alignas(64) float analysis_mem_[kFrame]{};
    alignas(64) float synthesis_mem_[kFrame]{};
    alignas(64) float pitch_buf_[kPitchBuf]{};
    float cepstral_mem_[kCepsMem][kBands]{};
    int memid_ = 0;
    int last_period_ = 0;
    float last_gain_ = 0.0f;
    float lastg_[kBands]{};
    // network state: the voice, noise and denoise layers' in one run
    float net_state_[24 + 48 + 96]{};

    // Scratch for steps that run while scratch_ holds nothing (all but synthesis), and for the
    // pitch search, which runs while time_ and scratch_ both do: a frame touches fewer lines.
    float* free_floats() { return reinterpret_cast<float*>(scratch_); }
    float* search_floats() { return time_; }

    // per-frame results and scratch; time_ and scratch_ back to back
    alignas(64) float time_[kWindow]{};
    Cpx scratch_[kBins]{};
    alignas(64) Cpx x_[kBins]{};
    alignas(64) Cpx p_[kBins]{};
    std::array<float, kBands> ex_{};
    std::array<float, kBands> ep_{};
    std::array<float, kBands> exp_{};
    std::array<float, kFeatures> features_{};
    std::array<float, kBands> gains_{};
    float g_[kBands]{};
    bool silent_ = true;
};

}  // namespace ombrix::rnnoise
