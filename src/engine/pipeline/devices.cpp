/*
 * Turns a stored device name into a listed device and a stream format for it at 48 kHz. A lookup
 * lists the devices of one direction, compares lowercased names and returns the first hit. The
 * hit's native layout is then expressed as a configuration range, from which the best-ranked
 * format is picked. No state is kept between calls, so each lookup sees the host's current list.
 */
#include "engine/pipeline/devices.hpp"

#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ombrix {
namespace {


// A higher rank wins in choose_stream_config. The 0 after the switch ranks a value outside the
// four cases below all of them.
int format_rank(audio::SampleFormat f) {
    switch (f) {
    case audio::SampleFormat::F32: return 4;
    case audio::SampleFormat::I32: return 3;
    case audio::SampleFormat::I24: return 2;
    case audio::SampleFormat::I16: return 1;
    }
    return 0;
}

}  // namespace

Result<std::vector<Device>> host_devices(audio::AudioHost& host, bool is_input) {
    auto list = host.devices(is_input ? audio::Direction::Input : audio::Direction::Output);
    if (!list) return fail_with(std::move(list.error()));
    std::vector<Device> out;
    out.reserve(list->size());
    // Each entry is tagged with the direction it was listed for, which device_config_ranges later
    // checks.
    for (auto& d : *list) out.push_back(Device{std::move(d), is_input});
    return out;
}

std::vector<std::string> list_device_names(audio::AudioHost& host, bool is_input) {
    std::vector<std::string> names;
    auto devs = host_devices(host, is_input);
    if (!devs) return names;
    for (const auto& d : *devs) names.push_back(device_name(d));
    return names;
}

const std::string& device_name(const Device& d) { return d.info.name; }

std::expected<Device, LookupError> find_device_ex(audio::AudioHost& host, std::string_view name, bool is_input) {
    std::optional<LookupError> last;
    // Alternatives are tried in order and the first match wins: with "A|B", B is looked up only
    // when A gave no device. The list is fetched anew for each one.
    for (std::string_view part : name_alternatives(name)) {
        auto devs = host_devices(host, is_input);
        if (!devs) {
            last = LookupError{std::move(devs.error()), false};
            continue;
        }
        // Built in the same order as the device list, so the index found here is valid there too.
        // Lowercasing both sides makes the match ignore case.
        std::vector<std::string> lowered;
        lowered.reserve(devs->size());
        for (const auto& d : *devs) lowered.push_back(lower_text(device_name(d)));
        if (auto i = match_name_part(lowered, lower_text(part))) return (*devs)[*i];
        last = LookupError{Error(fmt::format("no {} device matching \"{}\". Run `ombrix devices` to see the names.",
                                             is_input ? "input" : "output", part)),
                           true};
    }
    // Reached with no error stored only when the name yields no alternatives. It does not count as
    // not found, so an empty monitor name fails a start instead of being skipped.
    if (!last) return std::unexpected(LookupError{Error("empty device name"), false});
    return std::unexpected(std::move(*last));
}

Result<Device> find_device(audio::AudioHost& host, std::string_view name, bool is_input) {
    auto r = find_device_ex(host, name, is_input);
    if (!r) return fail_with(std::move(r.error().error));
    return std::move(*r);
}

std::vector<ConfigRange> device_config_ranges(const Device& d, bool is_input) {
    // A device asked about the wrong direction has no ranges, which choose_stream_config then
    // reports as not offering 48 kHz.
    if (d.is_input != is_input) return {};
    ConfigRange r;
    r.channels = d.info.channels;
    r.min_rate = 1;
    r.max_rate = std::numeric_limits<std::uint32_t>::max();
    // The server converts any native layout; one it does not share with us is met in F32.
    r.format = d.info.format.value_or(audio::SampleFormat::F32);
    return {r};
}

Result<StreamChoice> choose_stream_config(std::string_view device_name, std::span<const ConfigRange> ranges) {
    const ConfigRange* kept = nullptr;
    for (const auto& r : ranges) {
        // Both bounds are inclusive: a range of 44100 to 48000 passes, one of 44100 to 44100 does
        // not.
        if (r.min_rate > 48000 || r.max_rate < 48000) continue;
        if (!r.format) continue;
        // The strict comparison keeps the earlier of two equal formats: for I16, F32, F32 the
        // second range is chosen.
        if (!kept || format_rank(*r.format) > format_rank(*kept->format)) kept = &r;
    }
    if (!kept)
        return fail("\"{}\" does not offer 48 kHz. Set it to 48000 Hz in the sound server's settings (or the "
                    "interface's own control panel) and try again.",
                    device_name);
    return StreamChoice{kept->channels, 48000, kept->buffer_frames, *kept->format};
}

Result<StreamChoice> device_config(const Device& d, bool is_input) {
    const auto ranges = device_config_ranges(d, is_input);
    return choose_stream_config(device_name(d), ranges);
}

std::string format_stream_desc(const audio::StreamConfig& cfg, audio::SampleFormat format) {
    return fmt::format("{} ch, {} Hz, {}, buffer Default", cfg.channels, cfg.sample_rate,
                       audio::sample_format_name(format));
}

}  // namespace ombrix
