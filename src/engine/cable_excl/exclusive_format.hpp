#pragma once
// Formats, periods and endpoint lookup shared by the exclusive cable render and the direct
// capture thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix {

// The sample layout of an exclusive device buffer.
enum class DeviceSampleType : std::uint8_t { F32 = 0, I32 = 1, I24Packed = 2, I16 = 3 };
[[nodiscard]] std::size_t device_sample_bytes(DeviceSampleType t);

enum class SampleKind : std::uint8_t { Float, Int };
[[nodiscard]] std::string_view sample_kind_name(SampleKind k);  // "Float", "Int"

Result<SampleKind> subformat_sample_type(const audio::EndpointFormat& f);
// The buffer layout of a format; `direction` ("render", "capture") names it in the refusal.
Result<DeviceSampleType> device_sample_format(const audio::EndpointFormat& f, std::string_view direction);
Result<DeviceSampleType> render_sample_format(const audio::EndpointFormat& f);

// The five exclusive candidates at 48 kHz, best first, for a mix format's channel count (0 counts as 1).
std::array<audio::EndpointFormat, 5> exclusive_candidates(std::uint16_t mix_channels);

// A period in 100-ns units aligned so one buffer is whole frames and a multiple of 128 bytes.
audio::EndpointResult<std::int64_t> aligned_period(audio::AudioClient& client, std::int64_t desired,
                                                   const audio::EndpointFormat& f);
// n frames at 48000 Hz in 100-ns units, rounded.
[[nodiscard]] std::int64_t frames_to_period(std::uint32_t frames);

// The endpoint a stored name names, by the one device-name rule (device_names.hpp); an
// unreadable name matches nothing. Absent: none.
audio::EndpointResult<std::optional<audio::EndpointEntry>> find_endpoint(audio::EndpointHost& host,
                                                                         audio::EndpointFlow flow,
                                                                         std::string_view wanted);

// One sample into every channel of frame i: clamped to [-1, 1], scaled, toward zero.
void write_render_frame(unsigned char* buffer, std::size_t bytes_per_frame, std::size_t channels,
                        std::size_t bytes_per_sample, DeviceSampleType type, std::uint64_t frame, float sample);

}  // namespace ombrix
