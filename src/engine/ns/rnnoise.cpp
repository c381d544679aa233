#include "engine/ns/rnnoise.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numbers>
#include <type_traits>

#include <fftw3.h>
#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/ns/rnnoise_weights.hpp"

namespace ombrix::rnnoise {

namespace {

// Band edges in bins (50 Hz each); they are the centres of triangular bands.
constexpr int kEdges[kBands] = {0,  4,  8,  12, 16, 20,  24,  28,  32,  40,  48,
                                56, 64, 80, 96, 112, 136, 160, 192, 240, 312, 400};
constexpr int kMaxPeriod = 768;
constexpr int kMinPeriod = 60;
constexpr int kPitchFrame = 960;
constexpr int kDeltaCeps = 6;
// The coarse pitch search's 147 lags rounded up to whole registers, and what it reads.
constexpr int kCoarseLags = 160;
constexpr int kCoarseRead = kPitchFrame / 4 + kCoarseLags;
constexpr std::size_t kWeightBytes = 87503;

// Layer sizes.
constexpr int kDense = 24, kVad = 24, kNoise = 48, kDenoise = 96;
constexpr int kNoiseIn = kDense + kVad + kFeatures;      // 90
constexpr int kDenoiseIn = kVad + kNoise + kFeatures;    // 114

constexpr int kBandBins = kEdges[kBands - 1];  // 400: the bins the bands cover
// Where the whitened half-rate signal sits in the pitch search's scratch, after the decimated
// one (5 + 864 + 8 floats), on a cache line of its own.
constexpr int kXlAt = 896;


struct Tables {
    float window[kFrame];
    // Each covered bin's share of the band above its interval, and of the one it starts.
    float up[kBandBins];
    float down[kBandBins];
    float dct[kBands][kBands];  // [input j][output i]
    float tansig[201];
};

// The weights as stored (int8; the network was trained with int8 / 256, applied after the
// sums), in the order a frame reads them, bias first in each layer: 87.5 kB that a frame
// streams through once, a quarter of what float copies would be. int8 to float is exact and
// the sums keep their order, so the results are those of float weights bit for bit.
struct Net {
    std::int8_t in_b[kDense], in_w[kFeatures * kDense];
    std::int8_t vad_b[3 * kVad], vad_w[kDense * 3 * kVad], vad_rw[kVad * 3 * kVad];
    std::int8_t vout_b[1], vout_w[kVad];
    std::int8_t noise_b[3 * kNoise], noise_w[kNoiseIn * 3 * kNoise], noise_rw[kNoise * 3 * kNoise];
    std::int8_t den_b[3 * kDenoise], den_w[kDenoiseIn * 3 * kDenoise], den_rw[kDenoise * 3 * kDenoise];
    std::int8_t out_b[kBands], out_w[kDenoise * kBands];
    bool loaded = false;
};

// The weights again, packed for the AVX2 or AVX-512 layers: every pass over a matrix's inputs
// reads its own run of memory, and the runs follow each other in the order a frame needs them.
// Outputs are padded to whole registers, eight or sixteen lanes.
constexpr std::size_t kPackedAvx2Bytes = 87312, kPackedAvx512Bytes = 88992;
constexpr std::size_t kPackedBytes = std::max(kPackedAvx2Bytes, kPackedAvx512Bytes);

// Tables and weights side by side, so a frame's constant data is one run of memory.
struct alignas(64) Constants {
    Tables tables;
    alignas(64) std::int8_t packed[kPackedBytes];
    Net net;
};

struct Fft {
    fftwf_plan forward = nullptr;
};

void fill_tables(Tables& t) {
    for (int i = 0; i < kFrame; ++i) {
        double s = std::sin(0.5 * std::numbers::pi * (i + 0.5) / kFrame);
        t.window[i] = float(std::sin(0.5 * std::numbers::pi * s * s));
    }
    for (int i = 0; i < kBands - 1; ++i) {
        const int w = kEdges[i + 1] - kEdges[i];
        for (int j = 0; j < w; ++j) {
            t.up[kEdges[i] + j] = float(j) / float(w);
            t.down[kEdges[i] + j] = 1.0f - t.up[kEdges[i] + j];
        }
    }
    for (int j = 0; j < kBands; ++j)
        for (int i = 0; i < kBands; ++i) {
            double c = std::cos((j + 0.5) * i * std::numbers::pi / kBands);
            if (i == 0) c *= std::sqrt(0.5);
            t.dct[j][i] = float(c);
        }
    for (int i = 0; i <= 200; ++i) t.tansig[i] = float(std::round(std::tanh(0.04 * i) * 1e6) / 1e6);
    // The trained network saw these three entries a millionth off the rounded values.
    t.tansig[70] = 0.992631f;
    t.tansig[170] = 0.999997f;
    t.tansig[190] = 1.0f;
}

void fill_net(Net& n) {
    auto blob = detail::weight_blob();
    if (blob.size() != kWeightBytes) return;
    std::size_t at = 0;
    auto take = [&](std::int8_t* dst, std::size_t count) {
        std::memcpy(dst, blob.data() + at, count);
        at += count;
    };
    take(n.in_w, std::size(n.in_w));
    take(n.in_b, std::size(n.in_b));
    take(n.vad_w, std::size(n.vad_w));
    take(n.vad_rw, std::size(n.vad_rw));
    take(n.vad_b, std::size(n.vad_b));
    take(n.noise_w, std::size(n.noise_w));
    take(n.noise_rw, std::size(n.noise_rw));
    take(n.noise_b, std::size(n.noise_b));
    take(n.den_w, std::size(n.den_w));
    take(n.den_rw, std::size(n.den_rw));
    take(n.den_b, std::size(n.den_b));
    take(n.out_w, std::size(n.out_w));
    take(n.out_b, std::size(n.out_b));
    take(n.vout_w, std::size(n.vout_w));
    take(n.vout_b, std::size(n.vout_b));
    n.loaded = at == kWeightBytes;
}

// Placed and filled once by prepare(). A frame runs only on a denoiser made after that, so the
// frame path reads them directly, without a guard per use.
Constants* g_constants = nullptr;
Constants g_static_constants;

// The rest of the constants' huge page, handed out to denoisers so that a frame's own state
// shares the page; a denoiser given back keeps its slot for the next one.
struct Slots {
    std::mutex lock;
    char* begin = nullptr;
    char* next = nullptr;
    char* end = nullptr;
    void* free = nullptr;
};
Slots g_slots;

// The constants on one huge page where the system grants it: after other work on the core a
// frame then makes one cold address translation for its tables and weights, not two dozen.
Constants* place_constants() {
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    static_assert(sizeof(Constants) <= kHuge);
    void* p = mmap(nullptr, 2 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return &g_static_constants;
    const std::uintptr_t at = std::uintptr_t(p), aligned = (at + kHuge - 1) & ~(kHuge - 1);
    if (aligned > at) munmap(p, aligned - at);
    if (aligned + kHuge < at + 2 * kHuge) munmap(reinterpret_cast<void*>(aligned + kHuge), at + 2 * kHuge - aligned - kHuge);
    madvise(reinterpret_cast<void*>(aligned), kHuge, MADV_HUGEPAGE);
    char* page = reinterpret_cast<char*>(aligned);
    g_slots.begin = page + (sizeof(Constants) + 63) / 64 * 64;
    g_slots.next = g_slots.begin;
    g_slots.end = page + kHuge;
    return ::new (static_cast<void*>(page)) Constants();
}

constexpr std::size_t kSlotBytes = (sizeof(Denoiser) + 63) / 64 * 64;

Fft g_fft;

const Tables& tables() { return g_constants->tables; }
const Net& net() { return g_constants->net; }
const Fft& fft() { return g_fft; }

void make_constants() {
    g_constants = place_constants();
    fill_tables(g_constants->tables);
    fill_net(g_constants->net);
    fftwf_make_planner_thread_safe();
    float* in = fftwf_alloc_real(kWindow);
    fftwf_complex* out = fftwf_alloc_complex(kBins);
    g_fft.forward = fftwf_plan_dft_r2c_1d(kWindow, in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
}

float tansig(float x) {
    if (!(x < 8.0f)) return 1.0f;
    if (!(x > -8.0f)) return -1.0f;
    float sign = 1.0f;
    if (x < 0.0f) {
        x = -x;
        sign = -1.0f;
    }
    int i = int(std::floor(0.5f + 25.0f * x));
    x -= 0.04f * float(i);
    float y = tables().tansig[i];
    float dy = 1.0f - y * y;
    y = y + x * dy * (1.0f - y * x);
    return sign * y;
}

float sigmoid(float x) { return 0.5f + 0.5f * tansig(0.5f * x); }

// Where the network takes its weights from: the stored matrices, or with AVX2 the packed
// stream. With pack set, the layers only fill the packed stream.
struct Weights {
    const std::int8_t* packed = nullptr;
    std::int8_t* pack = nullptr;
};

// The three GRU states, as run_layers updates them.
struct State {
    float* vad;
    float* noise;
    float* denoise;
};

#define RNNOISE_AVX2 0
#define RNNOISE_AVX512 0
namespace generic {
#include "engine/ns/rnnoise_kernels.inc"
}  // namespace generic

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
#undef RNNOISE_AVX2
#define RNNOISE_AVX2 1
namespace avx2 {
#include "engine/ns/rnnoise_kernels.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
// g++ 12's own AVX-512 headers start some results from an undefined register and warn of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#undef RNNOISE_AVX2
#define RNNOISE_AVX2 0
#undef RNNOISE_AVX512
#define RNNOISE_AVX512 1
namespace avx512 {
#include "engine/ns/rnnoise_kernels.inc"
}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
#undef RNNOISE_AVX2
#undef RNNOISE_AVX512

struct Kernels {
    detail::KernelSet set;
    void (*layers)(const Net&, const float*, State&, float*, float*, Weights&);
    std::size_t packed_bytes;  // what the layers read of the packed weights; 0 for none
    void (*lags8x2)(const float*, const float*, const float*, int, float*, float*);
    void (*dots)(const float*, const float* const*, int, int, float*);
    void (*coarse_xcorr)(const float*, const float*, float*);
    void (*high_pass)(const float*, float*, float*);
    void (*lag_energies)(const float*, int, int, float*);
    void (*back_energies)(const float*, int, int, float, float*);
};

bool supported(detail::KernelSet set) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    switch (set) {
        case detail::KernelSet::generic: return true;
        case detail::KernelSet::avx2: return __builtin_cpu_supports("avx2");
        case detail::KernelSet::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("fma");
    }
    return false;
#else
    return set == detail::KernelSet::generic;
#endif
}

Kernels kernels_of(detail::KernelSet set) {
    using detail::KernelSet;
#if defined(__x86_64__)
    if (set == KernelSet::avx512)
        return {set, avx512::run_layers, kPackedAvx512Bytes, avx512::lags8x2, avx512::dots, avx512::coarse_xcorr,
                avx512::high_pass, avx512::lag_energies, avx512::back_energies};
    if (set == KernelSet::avx2)
        return {set, avx2::run_layers, kPackedAvx2Bytes, avx2::lags8x2, avx2::dots, avx2::coarse_xcorr,
                avx2::high_pass, avx2::lag_energies, avx2::back_energies};
#endif
    return {KernelSet::generic, generic::run_layers, 0, generic::lags8x2, generic::dots,
            generic::coarse_xcorr, generic::high_pass, generic::lag_energies, generic::back_energies};
}

// Picked once by what the processor offers: sixteen lanes and fused multiply-adds with
// AVX-512, else eight lanes with the int8 weights widened in one instruction with AVX2.
Kernels pick_kernels() {
    for (auto set : {detail::KernelSet::avx512, detail::KernelSet::avx2})
        if (supported(set)) return kernels_of(set);
    return kernels_of(detail::KernelSet::generic);
}

Kernels g_kernels = pick_kernels();

// Fills the packed weights by letting the layers walk the matrices once in packing mode.
void pack_weights() {
    if (g_kernels.packed_bytes == 0 || !g_constants->net.loaded) return;
    float features[kFeatures] = {}, vad[kVad] = {}, noise[kNoise] = {}, denoise[kDenoise] = {}, g[kBands], v;
    State st{vad, noise, denoise};
    Weights w;
    w.pack = g_constants->packed;
    g_kernels.layers(g_constants->net, features, st, g, &v, w);
    if (w.pack != g_constants->packed + g_kernels.packed_bytes) std::abort();  // the layers and the buffer disagree
}

// A frame's arithmetic with subnormal numbers flushed to zero, the caller's mode given back at
// the end. On steady input some recurrent units decay towards zero over thousands of frames, and
// every product with a subnormal state takes the processor's slow path: the network then costs
// five times as much, on the audio thread, for as long as the input stays steady.
class FlushSubnormals {
public:
#if defined(__x86_64__)
    FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kInputsAsZero); }
    ~FlushSubnormals() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned kFlushToZero = 0x8000, kInputsAsZero = 0x0040;
    unsigned saved_;
#endif
};

// Triangular band sums of per-bin values t: band i gets the upward share of the interval
// below it, then the downward share of its own, bin by bin. The two ends only get half a
// triangle and count twice.
inline void band_sums(const float* t, float* e) {
    const auto& tb = tables();
    float carry = 0.0f;
    for (int i = 0; i < kBands - 1; ++i) {
        float down = carry, up = 0.0f;
        for (int k = kEdges[i]; k < kEdges[i + 1]; ++k) {
            down += tb.down[k] * t[k];
            up += tb.up[k] * t[k];
        }
        e[i] = down;
        carry = up;
    }
    e[kBands - 1] = carry;
    e[0] *= 2.0f;
    e[kBands - 1] *= 2.0f;
}

// tmp: kBandBins floats of scratch (two runs for band_energy_and_corr), from the frame's
// spectra that are free at the time, so a frame's stack stays small.
void band_energy_of(const std::complex<float>* X, float* e, float* t) {
    for (int k = 0; k < kBandBins; ++k) t[k] = X[k].real() * X[k].real() + X[k].imag() * X[k].imag();
    band_sums(t, e);
}

// The band energies of P and its band correlation with X.
void band_energy_and_corr(const std::complex<float>* X, const std::complex<float>* P, float* ep, float* exp,
                          float* tmp) {
    float* tp = tmp;
    float* tc = tmp + kBandBins;
    for (int k = 0; k < kBandBins; ++k) {
        tp[k] = P[k].real() * P[k].real() + P[k].imag() * P[k].imag();
        tc[k] = X[k].real() * P[k].real() + X[k].imag() * P[k].imag();
    }
    band_sums(tp, ep);
    band_sums(tc, exp);
}

// Band values back to bins; everything from bin 400 up gets 0.
void interp_bands(const float* g, float* out) {
    const auto& tb = tables();
    for (int i = 0; i < kBands - 1; ++i) {
        const float lo = g[i], hi = g[i + 1];
        for (int k = kEdges[i]; k < kEdges[i + 1]; ++k) out[k] = tb.down[k] * lo + tb.up[k] * hi;
    }
    std::fill(out + kBandBins, out + kBins, 0.0f);
}

// Orthonormal DCT-II, first n outputs.
void dct(const float* in, float* out, int n) {
    const auto& t = tables();
    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < kBands; ++j) sum += in[j] * t.dct[j][i];
        out[i] = float(sum * std::sqrt(2.0 / 22.0));
    }
}

void apply_window(float* x) {
    const auto& t = tables();
    for (int i = 0; i < kFrame; ++i) {
        x[i] *= t.window[i];
        x[kWindow - 1 - i] *= t.window[i];
    }
}

void forward_fft(float* time, std::complex<float>* out) {
    fftwf_execute_dft_r2c(fft().forward, time, reinterpret_cast<fftwf_complex*>(out));
    constexpr float scale = 1.0f / float(kWindow);
    for (int i = 0; i < kBins; ++i) out[i] *= scale;
}

// Picks the two lags with the best normalised correlation; syy[i] is the energy of the window
// at lag i, plus one.
void best_two(const float* xc, const float* syy_of, int lags, int best[2]) {
    float num[2] = {-1.0f, -1.0f};
    float den[2] = {0.0f, 0.0f};
    best[0] = 0;
    best[1] = 1;
    for (int i = 0; i < lags; ++i) {
        const float syy = syy_of[i];
        if (xc[i] > 0.0f) {
            float c = xc[i] * 1e-12f;
            float n = c * c;
            if (n * den[1] > num[1] * syy) {
                if (n * den[0] > num[0] * syy) {
                    num[1] = num[0];
                    den[1] = den[0];
                    best[1] = best[0];
                    num[0] = n;
                    den[0] = syy;
                    best[0] = i;
                } else {
                    num[1] = n;
                    den[1] = syy;
                    best[1] = i;
                }
            }
        }
    }
}

float pitch_gain_of(float xy, float xx, float yy) { return xy / float(std::sqrt(double(1.0f + xx * yy))); }

}  // namespace

bool weights_available() {
    prepare();
    return net().loaded;
}

namespace detail {

KernelSet kernel_set() { return g_kernels.set; }

bool use_kernel_set(KernelSet set) {
    prepare();
    if (!supported(set)) return false;
    g_kernels = kernels_of(set);
    pack_weights();
    return true;
}

}  // namespace detail

void prepare() {
    static std::once_flag once;
    std::call_once(once, [] {
        make_constants();
        pack_weights();
    });
}

void* Denoiser::operator new(std::size_t bytes, std::align_val_t align) {
    {
        std::lock_guard guard(g_slots.lock);
        if (void* p = g_slots.free) {
            g_slots.free = *static_cast<void**>(p);
            return p;
        }
        if (bytes <= kSlotBytes && std::size_t(g_slots.end - g_slots.next) >= kSlotBytes) {
            void* p = g_slots.next;
            g_slots.next += kSlotBytes;
            return p;
        }
    }
    return ::operator new(bytes, align);
}

void Denoiser::operator delete(void* p, std::align_val_t align) {
    char* c = static_cast<char*>(p);
    if (c >= g_slots.begin && c < g_slots.end) {
        std::lock_guard guard(g_slots.lock);
        *static_cast<void**>(p) = g_slots.free;
        g_slots.free = p;
        return;
    }
    ::operator delete(p, align);
}

std::unique_ptr<Denoiser> Denoiser::create() {
    prepare();
    return std::unique_ptr<Denoiser>(new Denoiser());
}

void Denoiser::reset() {
    static_assert(std::is_trivially_destructible_v<Denoiser>);
    ::new (static_cast<void*>(this)) Denoiser();
}

void Denoiser::analyse(const float* hp) {
    std::copy_n(analysis_mem_, kFrame, time_);
    std::copy_n(hp, kFrame, time_ + kFrame);
    std::copy_n(hp, kFrame, analysis_mem_);
    apply_window(time_);
    forward_fft(time_, x_);
    band_energy_of(x_, ex_.data(), free_floats());
}

void Denoiser::pitch_analysis() {

    // Halve the rate, then whiten with a 4th-order LPC so the search is not led by formants.
    constexpr int n2 = kPitchBuf / 2;  // 864
    const float* x = pitch_buf_;
    // The decimated signal with five zeros before it (the whitening filter's history) and
    // eight after it (what the lag windows read past the end).
    static_assert(offsetof(Denoiser, scratch_) == offsetof(Denoiser, time_) + sizeof(time_));
    static_assert(5 + n2 + 8 <= kXlAt && kXlAt + n2 <= kWindow + 2 * kBins && kXlAt % 16 == 0);
    float* dec_buf = search_floats();
    std::fill_n(dec_buf, 5, 0.0f);
    std::fill_n(dec_buf + 5 + n2, 8, 0.0f);
    float* dec = dec_buf + 5;
    for (int i = 1; i < n2; ++i) dec[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
    dec[0] = 0.5f * (0.5f * x[1] + x[0]);

    float ac[5];
    {
        constexpr int lag = 4;
        constexpr int fast = n2 - lag;
        float w[8], unused[8];
        g_kernels.lags8x2(dec, dec, dec, fast, w, unused);
        for (int k = 0; k <= lag; ++k) {
            float d = 0.0f;
            for (int i = k + fast; i < n2; ++i) d += dec[i] * dec[i - k];
            ac[k] = w[k] + d;
        }
    }
    ac[0] *= 1.0001f;
    for (int i = 1; i <= 4; ++i) ac[i] -= ac[i] * (0.008f * float(i)) * (0.008f * float(i));

    float lpc[4] = {};
    float err = ac[0];
    if (ac[0] != 0.0f) {
        for (int i = 0; i < 4; ++i) {
            float rr = 0.0f;
            for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
            rr += ac[i + 1];
            const float r = -rr / err;
            lpc[i] = r;
            for (int j = 0; j < (i + 1) >> 1; ++j) {
                const float a = lpc[j];
                const float b = lpc[i - 1 - j];
                lpc[j] = a + r * b;
                lpc[i - 1 - j] = b + r * a;
            }
            err = err - r * r * err;
            if (err < 0.001f * ac[0]) break;
        }
    }
    float t = 1.0f;
    for (float& a : lpc) {
        t *= 0.9f;
        a *= t;
    }
    const float c[5] = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1], lpc[3] + 0.8f * lpc[2],
                        0.8f * lpc[3]};
    float* xl = search_floats() + kXlAt;
    for (int i = 0; i < n2; ++i) {
        float s = dec[i];
        s += c[0] * dec[i - 1];
        s += c[1] * dec[i - 2];
        s += c[2] * dec[i - 3];
        s += c[3] * dec[i - 4];
        s += c[4] * dec[i - 5];
        xl[i] = s;
    }

    // Open-loop search: coarse at a quarter of the rate, then refined at half.
    constexpr int half_max = kMaxPeriod / 2;              // 384
    constexpr int len = kPitchFrame;                       // 960
    constexpr int max_pitch = kMaxPeriod - 3 * kMinPeriod;  // 588
    const float* target = xl + half_max;
    int lag_found = 0;
    {
        // The coarse search's buffers, then the fine search's, then the energies of the
        // doubling check, one after the other in the pitch spectrum that is made last.
        float* const lags = reinterpret_cast<float*>(p_);
        float* x4 = lags;
        float* y4 = x4 + len / 4;
        std::fill(y4 + (len + max_pitch) / 4, y4 + kCoarseRead, 0.0f);
        for (int j = 0; j < len / 4; ++j) x4[j] = target[2 * j];
        for (int j = 0; j < (len + max_pitch) / 4; ++j) y4[j] = xl[2 * j];
        static_assert((len + max_pitch) / 4 <= kCoarseRead && max_pitch / 4 <= kCoarseLags);
        float* xc4 = y4 + kCoarseRead;
        g_kernels.coarse_xcorr(x4, y4, xc4);
        int best[2];
        float* syy = xc4 + kCoarseLags;
        static_assert(len / 4 + kCoarseRead + kCoarseLags + max_pitch / 4 <= 2 * kBins);
        g_kernels.lag_energies(y4, len / 4, max_pitch / 4, syy);
        best_two(xc4, syy, max_pitch / 4, best);

        // Only the lags next to the two coarse candidates are worth correlating.
        float* xc2 = lags;
        std::fill_n(xc2, max_pitch / 2, 0.0f);
        syy = xc2 + max_pitch / 2;
        {
            // Eight lags from two below each candidate; where the windows overlap both give
            // the same sums.
            const int from[2] = {std::max(0, 2 * best[0] - 2), std::max(0, 2 * best[1] - 2)};
            float sums[2][8];
            g_kernels.lags8x2(target, xl + from[0], xl + from[1], len / 2, sums[0], sums[1]);
            for (int c = 0; c < 2; ++c)
                for (int i = from[c]; i <= std::min(max_pitch / 2 - 1, 2 * best[c] + 2); ++i)
                    xc2[i] = std::max(-1.0f, sums[c][i - from[c]]);
        }
        g_kernels.lag_energies(xl, len / 2, max_pitch / 2, syy);
        best_two(xc2, syy, max_pitch / 2, best);
        int offset = 0;
        if (best[0] > 0 && best[0] < max_pitch / 2 - 1) {
            const float a = xc2[best[0] - 1], b = xc2[best[0]], cc = xc2[best[0] + 1];
            if (cc - a > 0.7f * (b - a))
                offset = 1;
            else if (a - cc > 0.7f * (b - cc))
                offset = -1;
        }
        lag_found = 2 * best[0] - offset;
    }
    int period = kMaxPeriod - lag_found;

    // Remove period doubling (at half rate) and measure the pitch gain.
    {
        constexpr int maxp = half_max, minp = kMinPeriod / 2, n = kFrame;
        const float* xs = xl + maxp;  // xs[-maxp..n-1]
        int t0 = std::min(period / 2, maxp - 1);
        const int prev = last_period_ / 2;
        float* yy_lookup = reinterpret_cast<float*>(p_);
        // Every candidate sub-multiple's lags depend on t0 alone, so the frame's energy, the
        // correlation at t0 and those of every candidate are summed in one pass.
        static constexpr int second_check[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
        int t1s[16] = {}, t1bs[16] = {};
        int kmax = 1;
        for (int k = 2; k <= 15; ++k) {
            const int t1 = (2 * t0 + k) / (2 * k);
            if (t1 < minp) break;
            t1s[k] = t1;
            if (k == 2)
                t1bs[k] = t1 + t0 > maxp ? t0 : t0 + t1;
            else
                t1bs[k] = (2 * second_check[k] * t0 + k) / (2 * k);
            kmax = k;
        }
        float corr[30];
        {
            const float* ys[30] = {xs, xs - t0};
            int c = 2;
            for (int k = 2; k <= kmax; ++k) {
                ys[c++] = xs - t1s[k];
                ys[c++] = xs - t1bs[k];
            }
            g_kernels.dots(xs, ys, c, n, corr);
        }
        const float xx = corr[0], xy = corr[1];
        g_kernels.back_energies(xs, n, maxp, xx, yy_lookup);
        float yy = yy_lookup[t0];
        float best_xy = xy, best_yy = yy;
        const float g0 = pitch_gain_of(xy, xx, yy);
        float g = g0;
        int tb = t0;
        for (int k = 2; k <= kmax; ++k) {
            const int t1 = t1s[k], t1b = t1bs[k];
            const float a = corr[2 * (k - 1)], b = corr[2 * (k - 1) + 1];
            const float xy1 = 0.5f * (a + b);
            const float yy1 = 0.5f * (yy_lookup[t1] + yy_lookup[t1b]);
            const float g1 = pitch_gain_of(xy1, xx, yy1);
            float cont;
            if (std::abs(t1 - prev) <= 1)
                cont = last_gain_;
            else if (std::abs(t1 - prev) <= 2 && 5 * k * k < t0)
                cont = 0.5f * last_gain_;
            else
                cont = 0.0f;
            float thresh = std::max(0.3f, 0.7f * g0 - cont);
            if (t1 < 3 * minp) thresh = std::max(0.4f, 0.85f * g0 - cont);
            if (g1 > thresh) {
                best_xy = xy1;
                best_yy = yy1;
                tb = t1;
                g = g1;
            }
        }
        best_xy = std::max(0.0f, best_xy);
        float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
        float xc[3];
        {
            // Lane l holds the lag tb + 1 - l.
            float w[8], unused[8];
            g_kernels.lags8x2(xs, xs - (tb + 1), xs - (tb + 1), n, w, unused);
            xc[0] = w[2];
            xc[1] = w[1];
            xc[2] = w[0];
        }
        int offset = 0;
        if (xc[2] - xc[0] > 0.7f * (xc[1] - xc[0]))
            offset = 1;
        else if (xc[0] - xc[2] > 0.7f * (xc[1] - xc[2]))
            offset = -1;
        pg = std::min(pg, g);
        period = std::max(kMinPeriod, 2 * tb + offset);
        last_period_ = period;
        last_gain_ = pg;
    }

    // Spectrum of the signal one period back, and its correlation with the frame.
    std::copy_n(pitch_buf_ + kPitchBuf - kWindow - period, kWindow, time_);
    apply_window(time_);
    forward_fft(time_, p_);
    band_energy_and_corr(x_, p_, ep_.data(), exp_.data(), free_floats());
    for (int i = 0; i < kBands; ++i) {
        const float prod = ex_[i] * ep_[i];
        exp_[i] = float(double(exp_[i]) / std::sqrt(0.001 + double(prod)));
    }
}

bool Denoiser::compute_features() {
    float* f = features_.data();
    float tmp[kDeltaCeps];
    dct(exp_.data(), tmp, kDeltaCeps);
    for (int i = 0; i < kDeltaCeps; ++i) f[kBands + 2 * kDeltaCeps + i] = tmp[i];
    f[kBands + 2 * kDeltaCeps] = float(double(f[kBands + 2 * kDeltaCeps]) - 1.3);
    f[kBands + 2 * kDeltaCeps + 1] = float(double(f[kBands + 2 * kDeltaCeps + 1]) - 0.9);
    f[kBands + 3 * kDeltaCeps] = float(0.01 * (last_period_ - 300));

    float ly[kBands];
    float log_max = -2.0f, follow = -2.0f, e = 0.0f;
    for (int i = 0; i < kBands; ++i) {
        ly[i] = float(std::log10(1e-2 + double(ex_[i])));
        ly[i] = std::max(log_max - 7.0f, std::max(float(double(follow) - 1.5), ly[i]));
        log_max = std::max(log_max, ly[i]);
        follow = std::max(float(double(follow) - 1.5), ly[i]);
        e += ex_[i];
    }
    if (!(double(e) >= 0.04)) {
        features_.fill(0.0f);
        return false;
    }
    dct(ly, f, kBands);
    f[0] -= 12.0f;
    f[1] -= 4.0f;
    float* c0 = cepstral_mem_[memid_];
    const float* c1 = cepstral_mem_[(memid_ + kCepsMem - 1) % kCepsMem];
    const float* c2 = cepstral_mem_[(memid_ + kCepsMem - 2) % kCepsMem];
    std::copy_n(f, kBands, c0);
    memid_ = (memid_ + 1) % kCepsMem;
    for (int i = 0; i < kDeltaCeps; ++i) {
        f[i] = c0[i] + c1[i] + c2[i];
        f[kBands + i] = c0[i] - c2[i];
        f[kBands + kDeltaCeps + i] = c0[i] - 2.0f * c1[i] + c2[i];
    }
    float variability = 0.0f;
    for (int i = 0; i < kCepsMem; ++i) {
        float mindist = 1e15f;
        for (int j = 0; j < kCepsMem; ++j) {
            float dist = 0.0f;
            for (int k = 0; k < kBands; ++k) {
                const float d = cepstral_mem_[i][k] - cepstral_mem_[j][k];
                dist += d * d;
            }
            if (j != i) mindist = std::min(mindist, dist);
        }
        variability += mindist;
    }
    f[kBands + 3 * kDeltaCeps + 1] = float(double(variability / kCepsMem) - 2.1);
    return true;
}

void Denoiser::run_network(float* vad) {
    State st{net_state_, net_state_ + kVad, net_state_ + kVad + kNoise};
    Weights w{g_constants->packed};
    g_kernels.layers(net(), features_.data(), st, g_, vad, w);
}

// Adds back the periodic part the band gains would remove, then restores each band's energy.
void Denoiser::pitch_filter() {
    float r[kBands];
    for (int i = 0; i < kBands; ++i) {
        const float e = exp_[i], g = g_[i];
        float v;
        if (e > g)
            v = 1.0f;
        else
            v = float(double(e * e * (1.0f - g * g)) / (0.001 + double(g * g * (1.0f - e * e))));
        v = float(std::sqrt(double(std::min(1.0f, std::max(0.0f, v)))));
        v = float(double(v) * std::sqrt(double(ex_[i]) / (1e-8 + double(ep_[i]))));
        r[i] = v;
    }
    float* rf = free_floats();
    interp_bands(r, rf);
    for (int i = 0; i < kBins; ++i) x_[i] += rf[i] * p_[i];
    float new_e[kBands];
    band_energy_of(x_, new_e, free_floats());
    float norm[kBands];
    for (int i = 0; i < kBands; ++i) norm[i] = float(std::sqrt(double(ex_[i]) / (1e-8 + double(new_e[i]))));
    interp_bands(norm, rf);
    for (int i = 0; i < kBins; ++i) x_[i] *= rf[i];
}

// The inverse transform runs on the forward plan: the spectrum's Hartley form h (real part
// minus imaginary part over the whole symmetric spectrum), transformed forward, gives the
// signal as real part minus imaginary part. A frame then runs one transform's code three
// times instead of a second one's once, which is mostly code that comes back from memory
// after other work on the core evicted it.
void Denoiser::synthesise(float* out) {
    float* h = time_;
    h[0] = x_[0].real();
    h[kFrame] = x_[kFrame].real();
    for (int k = 1; k < kFrame; ++k) {
        h[k] = x_[k].real() - x_[k].imag();
        h[kWindow - k] = x_[k].real() + x_[k].imag();
    }
    fftwf_execute_dft_r2c(fft().forward, h, reinterpret_cast<fftwf_complex*>(scratch_));
    time_[0] = scratch_[0].real() - scratch_[0].imag();
    time_[kFrame] = scratch_[kFrame].real() - scratch_[kFrame].imag();
    for (int n = 1; n < kFrame; ++n) {
        time_[n] = scratch_[n].real() - scratch_[n].imag();
        time_[kWindow - n] = scratch_[n].real() + scratch_[n].imag();
    }
    apply_window(time_);
    for (int i = 0; i < kFrame; ++i) out[i] = time_[i] + synthesis_mem_[i];
    std::copy_n(time_ + kFrame, kFrame, synthesis_mem_);
}

float Denoiser::process_frame(std::span<const float, kFrame> in, std::span<float, kFrame> out) {
    const FlushSubnormals flush;
    // The high-passed frame goes straight to the end of the pitch history.
    std::memmove(pitch_buf_, pitch_buf_ + kFrame, sizeof(float) * (kPitchBuf - kFrame));
    float* hp = pitch_buf_ + kPitchBuf - kFrame;
    g_kernels.high_pass(in.data(), hp, hp_mem_);

    analyse(hp);
    pitch_analysis();
    float vad = 0.0f;
    silent_ = !compute_features() || !net().loaded;
    if (silent_) {
        if (!net().loaded) features_.fill(0.0f);
        gains_.fill(-1.0f);
    } else {
        run_network(&vad);
        std::copy_n(g_, kBands, gains_.data());
        pitch_filter();
        for (int i = 0; i < kBands; ++i) {
            g_[i] = std::max(g_[i], 0.6f * lastg_[i]);
            lastg_[i] = g_[i];
        }
        float* gf = free_floats();
        interp_bands(g_, gf);
        for (int i = 0; i < kBins; ++i) x_[i] *= gf[i];
    }
    synthesise(out.data());
    return vad;
}

}  // namespace ombrix::rnnoise
