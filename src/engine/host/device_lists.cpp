/*
 * Stores fresh device lists in the host and settles which devices the settings name.
 * refresh_devices lists and repairs on the calling thread, while device_poll_thread_main just
 * sends one listing through a channel for its receiver to use. apply_device_lists puts the new
 * lists into the host first and then chooses from the stored copy, so the settings are judged
 * against the same lists the host now holds.
 */
#include "engine/host/device_lists.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "engine/pipeline/devices.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix {
namespace {

bool listed(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// With fill_only a stored name is kept even when its device is absent from the list; a full
// refresh treats it as unset.
bool needs_choice(const std::string& name, const std::vector<std::string>& list, bool fill_only) {
    return name.empty() || (!fill_only && !listed(list, name));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The preferred interface, else the first entry; an empty list leaves the name alone.
void choose_input_like(std::string& name, const std::vector<std::string>& list, bool fill_only) {
    if (!needs_choice(name, list, fill_only) || list.empty()) return;
    name = pick_by_pattern(list, "scarlett|focusrite").value_or(list.front());
}

}  // namespace

std::optional<std::string> pick_by_pattern(std::span<const std::string> names, std::string_view patterns) {
    std::vector<std::string> lowered;
    lowered.reserve(names.size());
    for (const auto& n : names) lowered.push_back(lower_text(n));
    std::string_view rest = patterns;
    for (;;) {
        const std::size_t bar = rest.find('|');
        const std::string pattern = lower_text(trim_blanks(rest.substr(0, bar)));
        // Pattern order outranks name order: with "scarlett|focusrite" and the names "Focusrite
        // USB", "Scarlett 2i2", the second name wins because the first pattern is tried on all
        // names before the next.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (lowered[i].find(pattern) != std::string::npos) return names[i];
        if (bar == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(bar + 1);
    }
}

void apply_device_lists(EngineHost& h, DeviceLists lists, bool fill_only) {
    h.device_lists = std::move(lists);
    const DeviceLists& l = h.device_lists;
    Settings& s = h.settings;

    choose_input_like(s.asio_device, l.asio_list, fill_only);
    choose_input_like(s.input_device, l.input_list, fill_only);
    // Unlike the inputs, the output has no fallback to the first entry: without a "cable input"
    // device the stored name stays as it is.
    if (needs_choice(s.output_device, l.output_list, fill_only))
        if (auto pick = pick_by_pattern(l.output_list, "cable input")) s.output_device = std::move(*pick);
    // Clearing a vanished monitor lets the block below choose again.
    if (!fill_only && !s.monitor_device.empty() && !listed(l.output_list, s.monitor_device)) s.monitor_device.clear();
    if (s.monitor_device.empty()) {
        if (auto pick = pick_by_pattern(l.output_list, "scarlett|focusrite")) {
            s.monitor_device = std::move(*pick);
        } else {
            // If each output has "cable" in its name, the monitor stays empty.
            for (const auto& o : l.output_list)
                if (ascii_lower(o).find("cable") == std::string::npos) {
                    s.monitor_device = o;
                    break;
                }
        }
    }
}

void refresh_devices(EngineHost& h) {
    DeviceLists lists = h.services.list_devices ? h.services.list_devices() : DeviceLists{};
    apply_device_lists(h, std::move(lists), false);
}

DeviceLists list_all_devices() {
    DeviceLists lists;
    if (auto host = audio::connect_sound_server("Ombrix")) {
        lists.input_list = list_device_names(**host, true);
        lists.output_list = list_device_names(**host, false);
    }
    // Worked out on the first call and kept for later ones.
    static const DevicePaths paths = default_device_paths();
    if (paths.list_asio_drivers) lists.asio_list = paths.list_asio_drivers();
    return lists;
}

void device_poll_thread_main(Sender<DeviceLists> tx, const std::function<DeviceLists()>& list) {
    DeviceLists lists = list ? list() : DeviceLists{};
    if (lists.input_list.empty() && lists.output_list.empty() && lists.asio_list.empty()) return;
    (void)tx.try_send(std::move(lists));
}

}  // namespace ombrix
