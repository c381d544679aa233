#pragma once
// Device lookup for an engine start: a stored name resolved to one device of the shared-mode
// layer, and the device's stream configuration at 48 kHz.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/device_names/device_names.hpp"
#include "common/result.hpp"
#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix {

// One device of one direction, as the layer lists it.
struct Device {
    audio::DeviceInfo info;
    bool is_input = false;
};

// One configuration range a device offers for a direction.
struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_frames;  // absent: unknown
    std::optional<audio::SampleFormat> format;                             // absent: none of ours
};

// What a stream on the device is opened with.
struct StreamChoice {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 48000;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_frames;
    audio::SampleFormat format = audio::SampleFormat::F32;
};


// The host's devices of one direction in its order; the layer's error when it cannot list them.
Result<std::vector<Device>> host_devices(audio::AudioHost& host, bool is_input);
// Names of one direction; empty when the listing fails.
std::vector<std::string> list_device_names(audio::AudioHost& host, bool is_input);
[[nodiscard]] const std::string& device_name(const Device& d);

// A stored name, possibly several alternatives joined by "|", matched as device_names.hpp says;
// the error is the last alternative's.
struct LookupError {
    Error error;
    bool not_found = false;  // the listing worked but no device matched
};
std::expected<Device, LookupError> find_device_ex(audio::AudioHost& host, std::string_view name, bool is_input);
Result<Device> find_device(audio::AudioHost& host, std::string_view name, bool is_input);

// The ranges the layer's device offers. The sound server converts rates (and formats it does not
// share with us), so its one native range spans every rate.
std::vector<ConfigRange> device_config_ranges(const Device& d, bool is_input);
// The first range of the best format (F32, I32, I24, I16) that includes 48000 Hz.
Result<StreamChoice> choose_stream_config(std::string_view device_name, std::span<const ConfigRange> ranges);
Result<StreamChoice> device_config(const Device& d, bool is_input);

// "2 ch, 48000 Hz, F32, buffer Default"
[[nodiscard]] std::string format_stream_desc(const audio::StreamConfig& cfg, audio::SampleFormat format);

}  // namespace ombrix
