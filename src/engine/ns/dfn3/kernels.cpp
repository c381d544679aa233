#include "engine/ns/dfn3/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ombrix::dfn3::kernels {
namespace {

// Eight floats; the aligned(4) form loads and stores at any address.
typedef float v8 __attribute__((vector_size(32), aligned(4)));
#define load8(p) (*reinterpret_cast<const v8*>(p))
#define store8(p, v) (*reinterpret_cast<v8*>(p) = (v))
#define splat8(s) (v8{(s), (s), (s), (s), (s), (s), (s), (s)})

namespace generic {
#include "engine/ns/dfn3/kernels_body.inc"
}  // namespace generic

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
#include "engine/ns/dfn3/kernels_body.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

struct Table {
    void (*gemv_t)(const float*, const float*, int, int, float*);
    void (*conv_frame)(const ConvLayer&, const float* const*, int, float*);
    void (*grouped_linear)(const GroupedLinear&, const float*, float*);
    void (*gemv_blocked)(const float*, const float*, int, int, float*);
};

// Picked once by what the processor offers.
Table pick() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {avx2::gemv_t_impl, avx2::conv_frame, avx2::grouped_linear, avx2::gemv_blocked_impl};
#endif
    return {generic::gemv_t_impl, generic::conv_frame, generic::grouped_linear, generic::gemv_blocked_impl};
}

const Table kTable = pick();

}  // namespace

void gemv_t(const float* wt, const float* x, int in, int out, float* y) { kTable.gemv_t(wt, x, in, out, y); }
void conv_frame(const ConvLayer& c, const float* const* frames, int f_in, float* out) {
    kTable.conv_frame(c, frames, f_in, out);
}
void grouped_linear(const GroupedLinear& l, const float* x, float* y) { kTable.grouped_linear(l, x, y); }
void gemv_blocked(const float* wb, const float* x, int in, int out, float* y) { kTable.gemv_blocked(wb, x, in, out, y); }
const char* simd_kind() { return kTable.gemv_t == generic::gemv_t_impl ? "generic" : "avx2+fma"; }

void convt_frame(const ConvTLayer& c, const float* in, int f_in, float* out) {
    const int f_out = c.out_width(f_in);
    for (int ch = 0; ch < c.ch; ++ch) {
        float* dst = out + std::size_t(ch) * f_out;
        const float* src = in + std::size_t(ch) * f_in;
        const float* w = c.w.data() + std::size_t(ch) * c.kf;
        float b = c.b.empty() ? 0.0f : c.b[ch];
        for (int f = 0; f < f_out; ++f) dst[f] = b;
        for (int i = 0; i < f_in; ++i)
            for (int k = 0; k < c.kf; ++k) {
                int o = i * c.stride_f - c.pad_begin + k;
                if (o >= 0 && o < f_out) dst[o] += src[i] * w[k];
            }
    }
}

void gru_step(const GruLayer& l, const float* x, float* h, float* scratch) {
    const int H = l.hidden;
    float* gx = scratch;
    float* gh = scratch + 3 * H;
    std::memcpy(gx, l.wb.data(), sizeof(float) * 3 * H);
    std::memcpy(gh, l.rb.data(), sizeof(float) * 3 * H);
    gemv_blocked(l.wb_blocks.data(), x, l.in, 3 * H, gx);
    gemv_blocked(l.rb_blocks.data(), h, H, 3 * H, gh);
    for (int i = 0; i < H; ++i) {
        float z = 1.0f / (1.0f + std::exp(-(gx[i] + gh[i])));
        float r = 1.0f / (1.0f + std::exp(-(gx[H + i] + gh[H + i])));
        float n = fast_tanh(gx[2 * H + i] + r * gh[2 * H + i]);
        h[i] = (1.0f - z) * n + z * h[i];
    }
}

void relu(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

}  // namespace ombrix::dfn3::kernels
