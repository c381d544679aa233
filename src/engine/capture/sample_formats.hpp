#pragma once
// Device sample formats both ways. Into f32 nothing is clipped: an integer's most negative
// value gives exactly -1, and float samples keep any value, NaN included. Out of f32 every
// integer form scales by 2^(bits-1), rounds toward zero and saturates to the type's range (so
// a sample beyond full scale never wraps on the device); NaN gives 0.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ombrix {

inline float sample_from_i16(std::int16_t x) { return static_cast<float>(x) * 3.0517578e-05f; }
inline float sample_from_i24(std::int32_t x) { return static_cast<float>(x) * 1.1920929e-07f; }
inline float sample_from_i32(std::int32_t x) { return static_cast<float>(x) * 4.656613e-10f; }

// Byte layouts, read from raw device buffers.
inline float sample_from_f32_le(const unsigned char* p) {
    std::uint32_t u = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24;
    return std::bit_cast<float>(u);
}
inline float sample_from_f64_le(const unsigned char* p) {
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
    return static_cast<float>(std::bit_cast<double>(u));
}
inline float sample_from_i32_le(const unsigned char* p) {
    std::uint32_t u = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24;
    return sample_from_i32(static_cast<std::int32_t>(u));
}
inline float sample_from_i32_be(const unsigned char* p) {
    std::uint32_t u = std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 |
                      std::uint32_t(p[0]) << 24;
    return sample_from_i32(static_cast<std::int32_t>(u));
}
inline float sample_from_i24_packed_le(const unsigned char* p) {
    std::uint32_t u = std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24;
    return sample_from_i24(static_cast<std::int32_t>(u) >> 8);
}
inline float sample_from_i16_le(const unsigned char* p) {
    return sample_from_i16(static_cast<std::int16_t>(std::uint16_t(p[0]) | std::uint16_t(p[1]) << 8));
}
inline float sample_from_i16_be(const unsigned char* p) {
    return sample_from_i16(static_cast<std::int16_t>(std::uint16_t(p[1]) | std::uint16_t(p[0]) << 8));
}

inline std::int32_t saturate_toward_zero(double v, double lo, double hi) {
    if (!(v == v)) return 0;
    v = std::trunc(v);
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<std::int32_t>(v);
}
inline std::int32_t output_sample_i32(float s) {
    return saturate_toward_zero(static_cast<double>(s) * 2147483648.0, -2147483648.0, 2147483647.0);
}
inline std::int32_t output_sample_i24(float s) {
    return saturate_toward_zero(static_cast<double>(s) * 8388608.0, -8388608.0, 8388607.0);
}
inline std::int16_t output_sample_i16(float s) {
    return static_cast<std::int16_t>(saturate_toward_zero(static_cast<double>(s) * 32768.0, -32768.0, 32767.0));
}

}  // namespace ombrix
