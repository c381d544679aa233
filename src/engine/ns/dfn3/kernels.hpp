#pragma once
// Hot loops of the networks. Built for AVX2/FMA with a generic fallback, picked at load time.
#include <cmath>
#include <cstdint>

#include "engine/ns/dfn3/model.hpp"

namespace ombrix::dfn3::kernels {

// y[0..out) += sum_i x[i] * wt[i*out + o]; zero inputs (common after ReLU) are skipped.
void gemv_t(const float* wt, const float* x, int in, int out, float* y);

// y[0..out) += W x, W packed by pack_blocked; zero inputs are skipped.
void gemv_blocked(const float* wb, const float* x, int in, int out, float* y);

// One output frame of a causal conv: frames[k] (k = 0 oldest .. kt-1 newest) are [c_in][f_in].
void conv_frame(const ConvLayer& c, const float* const* frames, int f_in, float* out);

// Depthwise transposed conv over one frame, in [ch][f_in] to [ch][out_width].
void convt_frame(const ConvTLayer& c, const float* in, int f_in, float* out);

// Grouped linear, y = x W (y is overwritten).
void grouped_linear(const GroupedLinear& l, const float* x, float* y);

// One GRU step; h is updated in place; scratch holds 6 * hidden floats.
void gru_step(const GruLayer& l, const float* x, float* h, float* scratch);

// The compact forms (8-bit weights, see CompactWeights) of gemv_blocked, grouped_linear and
// gru_step. gemv_q8 and gemv_q4 (a matrix in 4 bits) add to y, with one scale per output for
// every group inputs (0: for all of them); grouped_linear_q8 overwrites y and needs l.out <= 64.
void gemv_q8(const std::uint8_t* blocks, const float* x, int in, int out, int group, float* y);
void gemv_q4(const std::uint8_t* blocks, const float* x, int in, int out, int group, float* y);
void grouped_linear_q8(const GroupedLinear& l, const std::uint8_t* q, const float* x, float* y);
void gru_step_q8(const GruLayer& l, const CompactWeights& cw, const float* x, float* h, float* scratch);

void relu(float* x, int n);

// y[0..n) += x[0..n)
void add(float* y, const float* x, int n);

// tanh through one exp (the library's tanhf is several times slower); absolute error ~1e-7.
inline float fast_tanh(float x) {
    return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f);
}

// "avx2+fma" or "generic": the kernels in use.
const char* simd_kind();

}  // namespace ombrix::dfn3::kernels
