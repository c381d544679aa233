/*
 * Describes device sample layouts, proposes formats and periods for exclusive streams, looks
 * endpoints up by name, and encodes float samples into device bytes. A caller walks the candidates
 * until the device takes one, sizes the period with aligned_period, and turns the accepted format
 * into a DeviceSampleType. That type then fixes the bytes per sample and the encoding used for
 * each frame. The functions keep no state between calls.
 */
#include "engine/cable_excl/exclusive_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/capture/sample_formats.hpp"
#include "engine/device_names/device_names.hpp"

namespace ombrix {

using audio::EndpointFormat;

std::size_t device_sample_bytes(DeviceSampleType t) {
    switch (t) {
    case DeviceSampleType::F32:
    case DeviceSampleType::I32: return 4;
    case DeviceSampleType::I24Packed: return 3;
    case DeviceSampleType::I16: return 2;
    }
    // Reached only by a value outside the enum.
    return 4;
}

std::string_view sample_kind_name(SampleKind k) { return k == SampleKind::Float ? "Float" : "Int"; }

Result<SampleKind> subformat_sample_type(const EndpointFormat& f) {
    if (f.subformat == audio::kSubtypePcm) return SampleKind::Int;
    if (f.subformat == audio::kSubtypeIeeeFloat) return SampleKind::Float;
    return fail("Got an unknown Subformat: {}", audio::guid_text(f.subformat));
}

// Chooses by container width, not by valid bits: 24 valid bits in a 32-bit container give I32, and
// only a 24-bit container gives I24Packed. A float format of another width is refused.
Result<DeviceSampleType> device_sample_format(const EndpointFormat& f, std::string_view direction) {
    auto kind = subformat_sample_type(f);
    if (!kind) return std::unexpected(kind.error());
    const unsigned bits = f.bits_per_sample;
    if (*kind == SampleKind::Int && bits == 16) return DeviceSampleType::I16;
    if (*kind == SampleKind::Int && bits == 24) return DeviceSampleType::I24Packed;
    if (*kind == SampleKind::Int && bits == 32) return DeviceSampleType::I32;
    if (*kind == SampleKind::Float && bits == 32) return DeviceSampleType::F32;
    return fail("unsupported {} format {} {}-bit", direction, sample_kind_name(*kind), bits);
}

Result<DeviceSampleType> render_sample_format(const EndpointFormat& f) { return device_sample_format(f, "render"); }

std::array<EndpointFormat, 5> exclusive_candidates(std::uint16_t mix_channels) {
    const std::uint16_t ch = mix_channels == 0 ? 1 : mix_channels;
    struct Row {
        std::uint16_t container, valid;
        bool is_float;
    };
    // The order is the preference, because open_mic stops at the first row the device accepts.
    constexpr Row rows[5] = {{32, 32, true}, {32, 24, false}, {32, 32, false}, {24, 24, false}, {16, 16, false}};
    std::array<EndpointFormat, 5> out{};
    for (std::size_t i = 0; i < 5; ++i) {
        EndpointFormat& f = out[i];
        f.tag = audio::kFormatTagExtensible;
        f.channels = ch;
        f.sample_rate = 48000;
        // Bytes per frame: a 24-bit container with 2 channels gives 24 * 2 / 8 = 6, hence 288000
        // bytes per second below.
        f.block_align = static_cast<std::uint16_t>(rows[i].container * ch / 8);
        f.avg_bytes_per_sec = static_cast<std::uint32_t>(f.block_align) * 48000u;
        f.bits_per_sample = rows[i].container;
        f.extra_size = 22;
        f.valid_bits = rows[i].valid;
        // One bit per channel from the lowest up, so 2 channels give 3. From 19 channels on the
        // mask stays 0, which assigns no speaker positions.
        f.channel_mask = ch < 19 ? static_cast<std::uint32_t>((1ull << ch) - 1) : 0u;
        f.subformat = rows[i].is_float ? audio::kSubtypeIeeeFloat : audio::kSubtypePcm;
    }
    return out;
}

audio::EndpointResult<std::int64_t> aligned_period(audio::AudioClient& client, std::int64_t desired,
                                                   const EndpointFormat& f) {
    auto periods = client.device_period();
    if (!periods) return std::unexpected(periods.error());
    if (f.block_align == 0 || f.sample_rate == 0) return audio::endpoint_fail("the format has no frame size");
    desired = std::max(desired, periods->minimum_period);
    const std::int64_t block = f.block_align;
    // The fewest frames whose bytes are a multiple of 128. With 6-byte frames the lcm is 384, so u
    // is 64 frames; with 8-byte frames it is 16.
    const std::int64_t u = std::lcm(block, std::int64_t{128}) / block;
    const double rate = f.sample_rate;
    const auto fr = static_cast<std::int64_t>(std::round(static_cast<double>(desired) * rate / 1e7));
    const auto m = static_cast<std::int64_t>(std::ceil(static_cast<double>(periods->minimum_period) * rate / 1e7));
    std::int64_t a = u * (fr / u);
    // Rounding down may fall below the device minimum. With 6-byte frames at 48 kHz and a 3 ms
    // minimum, fr and m are 144, a becomes 128, and one step makes it 192 frames, or 40000 units.
    // One step is enough because desired was already raised to the minimum.
    if (a < m) a += u;
    return static_cast<std::int64_t>(static_cast<double>(a) * (1e7 / rate) + 0.5);
}

std::int64_t frames_to_period(std::uint32_t frames) {
    // The factor is 10^7 / 48000, so 480 frames give 100000 and 128 frames give 26667.
    return static_cast<std::int64_t>(static_cast<double>(frames) * 208.33333333333334 + 0.5);
}

audio::EndpointResult<std::optional<audio::EndpointEntry>> find_endpoint(audio::EndpointHost& host,
                                                                         audio::EndpointFlow flow,
                                                                         std::string_view wanted) {
    auto list = host.endpoints(flow);
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> names;
    names.reserve(list->size());
    // A nameless endpoint still takes a slot, because the index returned by the match is used on
    // the list itself.
    for (const auto& e : *list) names.push_back(e.name.value_or(std::string()));
    if (auto i = match_device_name(names, wanted)) return std::optional<audio::EndpointEntry>((*list)[*i]);
    return std::optional<audio::EndpointEntry>{};
}

void write_render_frame(unsigned char* buffer, std::size_t bytes_per_frame, std::size_t channels,
                        std::size_t bytes_per_sample, DeviceSampleType type, std::uint64_t frame, float sample) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    switch (type) {
    // NaN is tested first because std::clamp would pass it through.
    case DeviceSampleType::F32: {
        // The float device gets full scale at most, as the integer ones do.
        const float x = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
        std::memcpy(bytes, &x, 4);
        break;
    }
    case DeviceSampleType::I32: {
        const std::int32_t i = output_sample_i32(sample);
        std::memcpy(bytes, &i, 4);
        break;
    }
    case DeviceSampleType::I24Packed: {
        // Low byte first, with the sign-extension byte dropped: 0.5 becomes 0x400000 and is stored
        // as 00 00 40.
        const auto u = static_cast<std::uint32_t>(output_sample_i24(sample));
        bytes[0] = static_cast<unsigned char>(u);
        bytes[1] = static_cast<unsigned char>(u >> 8);
        bytes[2] = static_cast<unsigned char>(u >> 16);
        break;
    }
    case DeviceSampleType::I16: {
        const std::int16_t i = output_sample_i16(sample);
        std::memcpy(bytes, &i, 2);
        break;
    }
    }
    unsigned char* p = buffer + frame * bytes_per_frame;
    // The sample is encoded once and copied to each channel. bytes_per_sample must fit the type
    // and not exceed the 4-byte scratch array.
    for (std::size_t k = 0; k < channels; ++k) std::memcpy(p + k * bytes_per_sample, bytes, bytes_per_sample);
}

}  // namespace ombrix
