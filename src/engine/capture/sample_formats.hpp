#pragma once
// Capture sample formats to f32. Nothing is clipped: an integer's most negative value gives
// exactly -1, and float samples keep any value, NaN included.
#include <bit>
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

}  // namespace ombrix
