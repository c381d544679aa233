#include "engine/ns/dfn3/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DFN3_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define DFN3_CLONES
#endif

namespace ombrix::dfn3::kernels {

DFN3_CLONES void gemv_t(const float* __restrict wt, const float* __restrict x, int in, int out,
                        float* __restrict y) {
    int i = 0;
    // Four input rows per pass: a quarter of the loads and stores of y.
    while (i < in) {
        const float* rows[4];
        float xs[4];
        int k = 0;
        for (; i < in && k < 4; ++i) {
            if (x[i] == 0.0f) continue;
            rows[k] = wt + std::size_t(i) * out;
            xs[k] = x[i];
            ++k;
        }
        if (k == 4) {
            const float* __restrict r0 = rows[0];
            const float* __restrict r1 = rows[1];
            const float* __restrict r2 = rows[2];
            const float* __restrict r3 = rows[3];
            float a0 = xs[0], a1 = xs[1], a2 = xs[2], a3 = xs[3];
            for (int o = 0; o < out; ++o) y[o] += a0 * r0[o] + a1 * r1[o] + a2 * r2[o] + a3 * r3[o];
        } else {
            for (int j = 0; j < k; ++j) {
                const float* __restrict r = rows[j];
                float a = xs[j];
                for (int o = 0; o < out; ++o) y[o] += a * r[o];
            }
        }
    }
}

DFN3_CLONES void conv_frame(const ConvLayer& c, const float* const* frames, int f_in, float* __restrict out) {
    const int f_out = c.out_width(f_in);
    const int cin_g = c.c_in / c.groups;
    const int cout_g = c.c_out / c.groups;
    const int s = c.stride_f;
    for (int o = 0; o < c.c_out; ++o) {
        float* __restrict dst = out + std::size_t(o) * f_out;
        float b = c.b.empty() ? 0.0f : c.b[o];
        for (int f = 0; f < f_out; ++f) dst[f] = b;
        const int g = o / cout_g;
        for (int cl = 0; cl < cin_g; ++cl) {
            const int ci = g * cin_g + cl;
            for (int t = 0; t < c.kt; ++t) {
                const float* __restrict src = frames[t] + std::size_t(ci) * f_in;
                const float* wk = c.w.data() + ((std::size_t(o) * cin_g + cl) * c.kt + t) * c.kf;
                for (int k = 0; k < c.kf; ++k) {
                    const float w = wk[k];
                    // Output f reads input f*s - pad_begin + k; keep it inside 0..f_in-1.
                    const int off = k - c.pad_begin;
                    int f_lo = off < 0 ? (-off + s - 1) / s : 0;
                    int f_hi = std::min(f_out, (f_in - 1 - off) / s + 1);
                    if (f_in - 1 - off < 0) f_hi = 0;
                    if (s == 1) {
                        const float* __restrict p = src + off;
                        for (int f = f_lo; f < f_hi; ++f) dst[f] += w * p[f];
                    } else {
                        for (int f = f_lo; f < f_hi; ++f) dst[f] += w * src[f * s + off];
                    }
                }
            }
        }
    }
}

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

DFN3_CLONES void grouped_linear(const GroupedLinear& l, const float* __restrict x, float* __restrict y) {
    std::fill(y, y + l.out_size(), 0.0f);
    for (int g = 0; g < l.groups; ++g)
        gemv_t(l.w.data() + std::size_t(g) * l.in * l.out, x + std::size_t(g) * l.in, l.in, l.out,
               y + std::size_t(g) * l.out);
}

void gru_step(const GruLayer& l, const float* x, float* h, float* scratch) {
    const int H = l.hidden;
    float* gx = scratch;
    float* gh = scratch + 3 * H;
    std::memcpy(gx, l.wb.data(), sizeof(float) * 3 * H);
    std::memcpy(gh, l.rb.data(), sizeof(float) * 3 * H);
    gemv_t(l.wt.data(), x, l.in, 3 * H, gx);
    gemv_t(l.rt.data(), h, H, 3 * H, gh);
    for (int i = 0; i < H; ++i) {
        float z = 1.0f / (1.0f + std::exp(-(gx[i] + gh[i])));
        float r = 1.0f / (1.0f + std::exp(-(gx[H + i] + gh[H + i])));
        float n = std::tanh(gx[2 * H + i] + r * gh[2 * H + i]);
        h[i] = (1.0f - z) * n + z * h[i];
    }
}

void relu(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

}  // namespace ombrix::dfn3::kernels
