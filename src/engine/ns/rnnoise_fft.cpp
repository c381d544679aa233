#include "engine/ns/rnnoise_fft.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <numbers>

namespace ombrix::rnnoise {

namespace {

constexpr int kHalf = 480;  // complex points: 5 * 3 * 4 * 4 * 2
constexpr int kRadix[] = {5, 3, 4, 4, 2};
constexpr int kStages = 5;

struct C {
    float re, im;
};

// Two complex points side by side, re im re im: stages whose runs are even take two at a time.
using F4 = float __attribute__((vector_size(16)));
struct V {
    F4 v;
};

inline C add(C a, C b) { return {a.re + b.re, a.im + b.im}; }
inline C sub(C a, C b) { return {a.re - b.re, a.im - b.im}; }
inline C mul(C a, C b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline C scale(C a, float s) { return {a.re * s, a.im * s}; }
// a times -i
inline C rot(C a) { return {a.im, -a.re}; }
inline C lin(C a, float c1, C b, float c2, C d) { return {a.re + c1 * b.re + c2 * d.re, a.im + c1 * b.im + c2 * d.im}; }

inline F4 swap(F4 a) { return __builtin_shuffle(a, (__attribute__((vector_size(16))) int){1, 0, 3, 2}); }
inline V add(V a, V b) { return {a.v + b.v}; }
inline V sub(V a, V b) { return {a.v - b.v}; }
inline V mul(V a, C w) {
    const F4 re = {w.re, w.re, w.re, w.re}, im = {-w.im, w.im, -w.im, w.im};
    return {a.v * re + swap(a.v) * im};
}
// Each point times its own twiddle.
inline V mul(V a, V w) {
    using I4 = __attribute__((vector_size(16))) int;
    const F4 re = __builtin_shuffle(w.v, I4{0, 0, 2, 2});
    const F4 im = __builtin_shuffle(w.v, I4{1, 1, 3, 3}) * F4{-1.0f, 1.0f, -1.0f, 1.0f};
    return {a.v * re + swap(a.v) * im};
}
// The two points in the other order, conjugated.
inline V reverse_conj(V a) {
    using I4 = __attribute__((vector_size(16))) int;
    return {__builtin_shuffle(a.v, I4{2, 3, 0, 1}) * F4{1.0f, -1.0f, 1.0f, -1.0f}};
}
inline V scale(V a, float s) { return {a.v * s}; }
inline V rot(V a) { return {swap(a.v) * F4{1.0f, -1.0f, 1.0f, -1.0f}}; }
inline V lin(V a, float c1, V b, float c2, V d) { return {a.v + c1 * b.v + c2 * d.v}; }

template <class T>
inline T load(const C* p) {
    if constexpr (std::is_same_v<T, C>) {
        return *p;
    } else {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}
template <class T>
inline void store(C* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

constexpr int twiddle_count() {
    int n = 0, len = 1;
    for (int r : kRadix) {
        n += len * (r - 1);
        len *= r;
    }
    return n;
}

// Every stage's twiddles, then the split pass's, in the order they are read.
struct Table {
    C stage[twiddle_count()];
    C split[kHalf / 2 + 1];
    Table() {
        int at = 0, len = 1;
        for (int r : kRadix) {
            const int next = len * r;
            for (int j = 0; j < len; ++j)
                for (int q = 1; q < r; ++q) {
                    const double a = -2.0 * std::numbers::pi * double(j * q) / double(next);
                    stage[at++] = {float(std::cos(a)), float(std::sin(a))};
                }
            len = next;
        }
        for (int k = 0; k <= kHalf / 2; ++k) {
            const double a = -2.0 * std::numbers::pi * double(k) / double(2 * kHalf);
            split[k] = {float(std::cos(a)), float(std::sin(a))};
        }
    }
};

const Table g_table;

// One R-point butterfly over a[0..R-1], into y[0], y[out], ...
template <int R, class T>
inline void butterfly(T* a, C* y, int out) {
    if constexpr (R == 2) {
        store(y, add(a[0], a[1]));
        store(y + out, sub(a[0], a[1]));
    } else if constexpr (R == 3) {
        constexpr float c = -0.5f, s = 0.866025403784438647f;
        const T t = add(a[1], a[2]);
        const T m = lin(a[0], c, t, 0.0f, t);
        const T r = scale(rot(sub(a[1], a[2])), s);
        store(y, add(a[0], t));
        store(y + out, add(m, r));
        store(y + 2 * out, sub(m, r));
    } else if constexpr (R == 4) {
        const T s02 = add(a[0], a[2]), d02 = sub(a[0], a[2]);
        const T s13 = add(a[1], a[3]), d13 = rot(sub(a[1], a[3]));
        store(y, add(s02, s13));
        store(y + out, add(d02, d13));
        store(y + 2 * out, sub(s02, s13));
        store(y + 3 * out, sub(d02, d13));
    } else {
        constexpr float c1 = 0.309016994374947424f, c2 = -0.809016994374947424f;
        constexpr float s1 = 0.951056516295153572f, s2 = 0.587785252292473129f;
        const T t1 = add(a[1], a[4]), d1 = sub(a[1], a[4]);
        const T t2 = add(a[2], a[3]), d2 = sub(a[2], a[3]);
        const T m1 = lin(a[0], c1, t1, c2, t2);
        const T m2 = lin(a[0], c2, t1, c1, t2);
        // -i times the odd parts
        const T r1 = rot(add(scale(d1, s1), scale(d2, s2)));
        const T r2 = rot(sub(scale(d1, s2), scale(d2, s1)));
        store(y, add(a[0], add(t1, t2)));
        store(y + out, add(m1, r1));
        store(y + 2 * out, add(m2, r2));
        store(y + 3 * out, sub(m2, r2));
        store(y + 4 * out, sub(m1, r1));
    }
}

// One stage of a self-sorting transform: x holds len-point transforms of the input taken
// every span = kHalf / (len * R) points, y gets (len * R)-point ones.
template <int R, int len>
void stage(const C* x, C* y, const C* tw) {
    constexpr int span = kHalf / (len * R);
    constexpr int out = len * span;
    using T = std::conditional_t<span % 2 == 0, V, C>;
    constexpr int step = span % 2 == 0 ? 2 : 1;
    if constexpr (R == 2 && span == 1 && len % 2 == 0) {
        // The last stage pairs neighbours: two butterflies at a time, their twiddles side by side.
        using I4 = __attribute__((vector_size(16))) int;
        for (int j = 0; j < len; j += 2) {
            const V p = load<V>(x + 2 * j), q = load<V>(x + 2 * j + 2);
            const V a0 = {__builtin_shuffle(p.v, q.v, I4{0, 1, 4, 5})};
            const V a1 = mul(V{__builtin_shuffle(p.v, q.v, I4{2, 3, 6, 7})}, load<V>(tw + j));
            store(y + j, add(a0, a1));
            store(y + j + out, sub(a0, a1));
        }
        return;
    }
    // The first run's twiddles are all 1.
    for (int k = 0; k < span; k += step) {
        T a[R];
        for (int q = 0; q < R; ++q) a[q] = load<T>(x + k + q * span);
        butterfly<R>(a, y + k, out);
    }
    tw += R - 1;
    for (int j = 1; j < len; ++j, tw += R - 1) {
        const C* xj = x + j * R * span;
        C* yj = y + j * span;
        for (int k = 0; k < span; k += step) {
            T a[R];
            a[0] = load<T>(xj + k);
            for (int q = 1; q < R; ++q) a[q] = mul(load<T>(xj + k + q * span), tw[q - 1]);
            butterfly<R>(a, yj + k, out);
        }
    }
}

}  // namespace

void real_fft960(const float* in, std::complex<float>* out, float s) {
    // The samples in pairs are the complex input; the stages alternate between out and work,
    // ending in out.
    alignas(32) C work[kHalf];
    C* z = reinterpret_cast<C*>(out);
    const C* tw = g_table.stage;
    stage<5, 1>(reinterpret_cast<const C*>(in), z, tw);
    tw += 4;
    stage<3, 5>(z, work, tw);
    tw += 5 * 2;
    stage<4, 15>(work, z, tw);
    tw += 15 * 3;
    stage<4, 60>(z, work, tw);
    tw += 60 * 3;
    stage<2, 240>(work, z, tw);
    static_assert(kStages == 5);

    // Even samples' spectrum E = (Z[k] + conj Z[N-k]) / 2, odd ones' O = (Z[k] - conj Z[N-k]) / 2i,
    // and X[k] = E + w^k O, X[N-k] = conj(E - w^k O), both from the same two points.
    const float h = 0.5f * s;
    const C z0 = z[0];
    const C* w = g_table.split;
    int k = 1;
    for (; k + 1 < kHalf / 2; k += 2) {
        const V a = load<V>(z + k), b = reverse_conj(load<V>(z + kHalf - k - 1));
        const V e = add(a, b);
        const V wo = mul(rot(sub(a, b)), load<V>(w + k));
        store(z + k, scale(add(e, wo), h));
        store(z + kHalf - k - 1, reverse_conj(scale(sub(e, wo), h)));
    }
    for (; k < kHalf / 2; ++k) {
        const C a = z[k], b = {z[kHalf - k].re, -z[kHalf - k].im};
        const C e = add(a, b);
        const C wo = mul(w[k], rot(sub(a, b)));
        const C xk = scale(add(e, wo), h);
        const C xm = scale(sub(e, wo), h);
        z[k] = xk;
        z[kHalf - k] = {xm.re, -xm.im};
    }
    {
        // k = N/2: w^k = -i, so X = conj Z.
        const C a = z[kHalf / 2];
        z[kHalf / 2] = {a.re * s, -a.im * s};
    }
    z[0] = {(z0.re + z0.im) * s, 0.0f};
    z[kHalf] = {(z0.re - z0.im) * s, 0.0f};
}

}  // namespace ombrix::rnnoise
