/*
 * Compiles the loops of kernels_body.inc once in plain form and, on x86-64, again for AVX2 with
 * FMA and for AVX-512, then sends calls to the variant the processor supports. The choice is made
 * once, when kTable is initialised, and the public functions forward through its pointers. The two
 * GRU steps are assembled here from matrix products followed by the gates. kTable is filled at run
 * time before main, so static initialisers in other source files must not call a kernel: theirs
 * may run earlier.
 */
#include "engine/ns/dfn3/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ombrix::dfn3::kernels {
namespace {

// Eight floats; the aligned(4) form loads and stores at any address.
typedef float v8 __attribute__((vector_size(32), aligned(4)));
#define load8(p) (*reinterpret_cast<const v8*>(p))
#define store8(p, v) (*reinterpret_cast<v8*>(p) = (v))
// The argument is evaluated eight times, so it must have no side effects.
#define splat8(s) (v8{(s), (s), (s), (s), (s), (s), (s), (s)})
typedef signed char c8 __attribute__((vector_size(8), aligned(1)));

namespace generic {
// Eight int8 weights at any address, as floats.
#define widen8(p) (__builtin_convertvector(*reinterpret_cast<const c8*>(p), v8))
// These switches steer the shared body. They are defined before each inclusion and removed after
// it, since the next inclusion sets other values.
#define OMBRIX_KERNELS_AVX2 0
#define OMBRIX_KERNELS_VNNI 0
#include "engine/ns/dfn3/kernels_body.inc"
#undef OMBRIX_KERNELS_VNNI
#undef OMBRIX_KERNELS_AVX2
#undef widen8
}  // namespace generic

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
// The compiler widens a byte vector one element at a time; sign-extend and convert in two steps.
inline v8 widen8(const std::int8_t* p) {
    // Loads exactly eight bytes, so nothing past the last weight is read.
    const __m256i i = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return reinterpret_cast<v8>(_mm256_cvtepi32_ps(i));
}
#define OMBRIX_KERNELS_AVX2 1
#define OMBRIX_KERNELS_VNNI 0
#include "engine/ns/dfn3/kernels_body.inc"
#undef OMBRIX_KERNELS_VNNI
#undef OMBRIX_KERNELS_AVX2
}  // namespace avx2
#pragma GCC pop_options

// The same with AVX-512: its integer multiply-add for the compact matrix products, and sixteen
// bins per register in the pointwise convolutions. Every output is summed in the same order with
// the same fused multiply-adds as in the AVX2 kernels, so the results do not change.
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512bw,avx512vl,avx512vnni")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"  // only the compact products and conv_frame are used
namespace avx512 {
using avx2::widen8;
// The AVX2 switch stays on: this variant is the AVX2 body with the VNNI parts added.
#define OMBRIX_KERNELS_AVX2 1
#define OMBRIX_KERNELS_VNNI 1
#include "engine/ns/dfn3/kernels_body.inc"
#undef OMBRIX_KERNELS_VNNI
#undef OMBRIX_KERNELS_AVX2
}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

// One pointer per kernel. pick() fills it by position, and gemv_t and gemv_blocked, like gemv_q8
// and gemv_q4, have the same signature, so the compiler would not notice a swapped pair. Keep both
// initialisers in this order.
struct Table {
    void (*gemv_t)(const float*, const float*, int, int, float*);
    void (*conv_frame)(const ConvLayer&, const float* const*, int, float*);
    void (*grouped_linear)(const GroupedLinear&, const float*, float*);
    void (*gemv_blocked)(const float*, const float*, int, int, float*);
    void (*gemv_q8)(const std::uint8_t*, const float*, int, int, int, float*);
    void (*gemv_q4)(const std::uint8_t*, const float*, int, int, int, float*);
    void (*grouped_linear_q8)(const GroupedLinear&, const std::uint8_t*, const float*, float*);
    void (*gru_gates_fast)(int, const float*, const float*, float*);
    void (*convt_frame)(const ConvTLayer&, const float*, int, float*);
    void (*relu)(float*, int);
    void (*add)(float*, const float*, int);
};

// Picked once by what the processor offers.
Table pick() {
#if defined(__x86_64__)
    // The processor data must be set up before the checks below, as this runs during static
    // initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        Table t{avx2::gemv_t_impl,  avx2::conv_frame,        avx2::grouped_linear,   avx2::gemv_blocked_impl,
                avx2::gemv_q8_impl, avx2::gemv_q4_impl, avx2::grouped_linear_q8, avx2::gru_gates_fast, avx2::convt_frame, avx2::relu, avx2::add};
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
        {
            t.gemv_q8 = avx512::gemv_q8_impl;
            t.gemv_q4 = avx512::gemv_q4_impl;
            t.conv_frame = avx512::conv_frame;
            t.convt_frame = avx512::convt_frame;
            t.relu = avx512::relu;
            t.add = avx512::add;
        }
        return t;
    }
#endif
    // Reached on other processors and on x86-64 without AVX2 or FMA.
    return {generic::gemv_t_impl,  generic::conv_frame,        generic::grouped_linear,   generic::gemv_blocked_impl,
            generic::gemv_q8_impl, generic::gemv_q4_impl, generic::grouped_linear_q8, generic::gru_gates_fast, generic::convt_frame, generic::relu, generic::add};
}

const Table kTable = pick();

}  // namespace

void gemv_t(const float* wt, const float* x, int in, int out, float* y) { kTable.gemv_t(wt, x, in, out, y); }
void conv_frame(const ConvLayer& c, const float* const* frames, int f_in, float* out) {
    kTable.conv_frame(c, frames, f_in, out);
}
void grouped_linear(const GroupedLinear& l, const float* x, float* y) { kTable.grouped_linear(l, x, y); }
void gemv_blocked(const float* wb, const float* x, int in, int out, float* y) { kTable.gemv_blocked(wb, x, in, out, y); }
void gemv_q8(const std::uint8_t* blocks, const float* x, int in, int out, int group, float* y) {
    kTable.gemv_q8(blocks, x, in, out, group, y);
}
void gemv_q4(const std::uint8_t* blocks, const float* x, int in, int out, int group, float* y) {
    kTable.gemv_q4(blocks, x, in, out, group, y);
}
void grouped_linear_q8(const GroupedLinear& l, const std::uint8_t* q, const float* x, float* y) {
    kTable.grouped_linear_q8(l, q, x, y);
}
const char* simd_kind() {
    if (kTable.gemv_t == generic::gemv_t_impl) return "generic";
#if defined(__x86_64__)
    // gemv_t is the AVX2 version in both cases, so gemv_q8 is the entry that tells them apart.
    if (kTable.gemv_q8 == avx512::gemv_q8_impl) return "avx2+fma, avx512";
#endif
    return "avx2+fma";
}

void convt_frame(const ConvTLayer& c, const float* in, int f_in, float* out) { kTable.convt_frame(c, in, f_in, out); }

namespace {

// The gates from the two products gx = W x + bw and gh = R h + br.
void gru_gates(int H, const float* gx, const float* gh, float* h) {
    // gx and gh each hold three runs of H values: update gate, reset gate and candidate. The reset
    // gate multiplies the finished recurrent product, which is why both products can be computed
    // before any gate is known.
    for (int i = 0; i < H; ++i) {
        float z = 1.0f / (1.0f + std::exp(-(gx[i] + gh[i])));
        float r = 1.0f / (1.0f + std::exp(-(gx[H + i] + gh[H + i])));
        float n = fast_tanh(gx[2 * H + i] + r * gh[2 * H + i]);
        // z is the share of the old state that is kept: z = 0.75, n = 0.2 and h = 1 give 0.05 +
        // 0.75 = 0.8.
        h[i] = (1.0f - z) * n + z * h[i];
    }
}

}  // namespace

// The biases are copied in first because gemv_blocked adds to its output. Both products must be
// complete before the gates run, since these overwrite h, which the recurrent product reads.
void gru_step(const GruLayer& l, const float* x, float* h, float* scratch) {
    const int H = l.hidden;
    float* gx = scratch;
    float* gh = scratch + 3 * H;
    std::memcpy(gx, l.wb.data(), sizeof(float) * 3 * H);
    std::memcpy(gh, l.rb.data(), sizeof(float) * 3 * H);
    gemv_blocked(l.wb_blocks.data(), x, l.in, 3 * H, gx);
    gemv_blocked(l.rb_blocks.data(), h, H, 3 * H, gh);
    gru_gates(H, gx, gh, h);
}

// The same order as gru_step, with each matrix in 4 or 8 bits as its reference says. It does not
// look at the present flags, so the caller has to choose this form only for layers that have both
// compact matrices.
void gru_step_q8(const GruLayer& l, const CompactWeights& cw, const float* x, float* h, float* scratch) {
    const int H = l.hidden;
    float* gx = scratch;
    float* gh = scratch + 3 * H;
    std::memcpy(gx, l.wb.data(), sizeof(float) * 3 * H);
    std::memcpy(gh, l.rb.data(), sizeof(float) * 3 * H);
    (l.wq.bits == 4 ? gemv_q4 : gemv_q8)(cw.at(l.wq), x, l.in, 3 * H, l.wq.group, gx);
    (l.rq.bits == 4 ? gemv_q4 : gemv_q8)(cw.at(l.rq), h, H, 3 * H, l.rq.group, gh);
    // Goes through the table, while gru_step uses the scalar gates above.
    kTable.gru_gates_fast(H, gx, gh, h);
}

void relu(float* x, int n) { kTable.relu(x, n); }

void add(float* y, const float* x, int n) { kTable.add(y, x, n); }

}  // namespace ombrix::dfn3::kernels
