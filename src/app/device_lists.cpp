/*
 * Lists the sound devices and fills in device names the user never chose. Both the window thread's
 * refresh and the polling thread list through list_making_cable, which may make the cable and list
 * a second time. apply_device_lists then stores the result in the EngineHost and fills the empty
 * settings from it. The checks for missing devices and a missing cable read those stored lists, so
 * they are as fresh as the last listing. The polling thread gets no EngineHost: it sends its lists
 * through a channel, and supervise_engine applies them.
 */
#include "app/device_lists.hpp"

#include <algorithm>
#include <utility>

#include "engine/pipeline/devices.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix {
namespace {

bool listed(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool names_a_cable(const std::string& name) { return lower_text(name).find("cable") != std::string::npos; }

// The preferred interface, else the first entry; an empty list leaves the name alone.
void choose_input_like(std::string& name, const std::vector<std::string>& list) {
    if (!name.empty() || list.empty()) return;
    name = pick_by_pattern(list, "scarlett|focusrite").value_or(list.front());
}

// Sources that carry a voice: no monitor of an output, and not our own cable's output.
std::vector<std::string> real_inputs(const DeviceLists& l) {
    std::vector<std::string> out;
    for (const auto& n : l.input_list)
        if (!listed(l.monitor_inputs, n) && n != audio::kCableOutputName) out.push_back(n);
    return out;
}

void choose_microphone(std::string& name, const DeviceLists& l) {
    if (!name.empty()) return;
    const std::vector<std::string> real = real_inputs(l);
    if (real.empty()) return;
    if (!l.default_input.empty() && listed(real, l.default_input)) {
        name = l.default_input;
        return;
    }
    name = pick_by_pattern(real, "scarlett|focusrite").value_or(real.front());
}

void choose_headphones(std::string& name, const DeviceLists& l) {
    if (!name.empty()) return;
    if (!l.default_output.empty() && listed(l.output_list, l.default_output) && !names_a_cable(l.default_output)) {
        name = l.default_output;
        return;
    }
    if (auto pick = pick_by_pattern(l.output_list, "scarlett|focusrite")) {
        name = std::move(*pick);
        return;
    }
    for (const auto& o : l.output_list)
        if (!names_a_cable(o)) {
            name = o;
            return;
        }
}

bool lists_hold_cable(const DeviceLists& l) {
    return l.server_answered && listed(l.output_list, std::string(audio::kCableInputName));
}

// One listing; when the cable should be there and is not, it is made and the devices listed again.
DeviceLists list_making_cable(const std::function<DeviceLists()>& list, const std::function<Status()>& remake) {
    DeviceLists lists = list ? list() : DeviceLists{};
    // list_all_devices also leaves the output list empty when the server does not answer, so that
    // case is ruled out before the cable counts as gone. If making it fails, the first lists are
    // returned.
    if (remake && lists.server_answered && !lists_hold_cable(lists)) {
        if (auto st = remake(); st && list) lists = list();
    }
    return lists;
}

}  // namespace

std::optional<std::string> pick_by_pattern(std::span<const std::string> names, std::string_view patterns) {
    std::vector<std::string> lowered;
    lowered.reserve(names.size());
    for (const auto& n : names) lowered.push_back(lower_text(n));
    std::string_view rest = patterns;
    // Each pattern is tried on the whole list before the next one, so pattern order beats list
    // order: for "Focusrite A" and "Scarlett B", "scarlett|focusrite" gives "Scarlett B".
    for (;;) {
        const std::size_t bar = rest.find('|');
        const std::string pattern = lower_text(trim_blanks(rest.substr(0, bar)));
        for (std::size_t i = 0; i < names.size(); ++i)
            if (lowered[i].find(pattern) != std::string::npos) return names[i];
        if (bar == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(bar + 1);
    }
}

void apply_device_lists(EngineHost& h, DeviceLists lists, bool /*fill_only*/) {
    h.device_lists = std::move(lists);
    const DeviceLists& l = h.device_lists;
    Settings& s = h.settings;

    choose_input_like(s.asio_device, l.asio_list);
    choose_microphone(s.input_device, l);
    // There is no fallback to another output: without a match the name stays empty, and
    // waiting_for_devices_text then asks for a cable or an output.
    if (s.output_device.empty())
        if (auto pick = pick_by_pattern(l.output_list, "cable input")) s.output_device = std::move(*pick);
    // The flag tells "None" apart from never chosen, as both leave the name empty. Only the second
    // case may be filled in.
    if (!s.monitor_device.empty()) h.monitor_none = false;  // a device was chosen since
    if (!h.monitor_none) choose_headphones(s.monitor_device, l);
}

void refresh_devices(EngineHost& h) {
    // Taken before the listing, so the stamp is not later than the moment the devices were read.
    // supervise_engine reconnects only on lists stamped at or after the failure, and a later stamp
    // could make older lists pass.
    const Instant at = h.services.now ? h.services.now() : Instant{};
    DeviceLists lists =
        list_making_cable(h.services.list_devices, h.cable_made ? h.services.create_cable : std::function<Status()>{});
    h.device_lists_at = at;
    apply_device_lists(h, std::move(lists), false);
}

void choose_monitor_device(EngineHost& h, std::string name) {
    h.monitor_none = name.empty();
    h.settings.monitor_device = std::move(name);
}

bool device_connected(const EngineHost& h, const std::string& name, bool is_input) {
    const DeviceLists& l = h.device_lists;
    if (!l.server_answered) return false;
    return listed(is_input ? l.input_list : l.output_list, name);
}

std::vector<std::string> missing_devices(const EngineHost& h) {
    const Settings& s = h.settings;
    std::vector<std::string> out;
    const std::string& input = chosen_input_name(s);
    // Drivers have their own list, which does not depend on the sound server, so an Asio input can
    // count as present while the server is away.
    if (s.input_mode == InputMode::Asio) {
        if (!input.empty() && !listed(h.device_lists.asio_list, input)) out.push_back(input);
    } else if (!input.empty() && !device_connected(h, input, true)) {
        out.push_back(input);
    }
    if (!s.output_device.empty() && !device_connected(h, s.output_device, false)) out.push_back(s.output_device);
    if (!s.monitor_device.empty() && !device_connected(h, s.monitor_device, false)) out.push_back(s.monitor_device);
    return out;
}

bool cable_missing(const EngineHost& h) {
    const DeviceLists& l = h.device_lists;
    if (!l.server_answered || !h.services.create_cable) return false;
    if (h.settings.output_device.empty()) return !pick_by_pattern(l.output_list, "cable input").has_value();
    return !listed(l.output_list, h.settings.output_device);
}

Status create_cable(EngineHost& h) {
    if (!h.services.create_cable) return fail("this program cannot make a virtual cable here");
    if (auto st = h.services.create_cable(); !st) {
        h.cable_error = st.error().describe();
        return st;
    }
    h.cable_error.clear();
    // Set before refresh_devices, which passes the remake function on only when this is true: if
    // the new cable is not listed yet, it is made once more and the devices are listed again.
    h.cable_made = true;
    if (h.services.remember_cable) h.services.remember_cable(true);
    refresh_devices(h);
    // Making the cable is choosing it, when the stored output is not there.
    const std::string cable(audio::kCableInputName);
    if (!listed(h.device_lists.output_list, h.settings.output_device) && listed(h.device_lists.output_list, cable))
        h.settings.output_device = cable;
    return {};
}

DeviceLists list_all_devices() {
    DeviceLists lists;
    // Turns true only once both inputs and outputs were read, so a failure of either leaves the
    // server's lists empty instead of half filled.
    lists.server_answered = false;
    if (auto host = audio::connect_sound_server("Ombrix")) {
        auto ins = host_devices(**host, true);
        auto outs = host_devices(**host, false);
        if (ins && outs) {
            lists.server_answered = true;
            for (const auto& d : *ins) {
                lists.input_list.push_back(device_name(d));
                if (d.info.is_monitor) lists.monitor_inputs.push_back(device_name(d));
            }
            for (const auto& d : *outs) lists.output_list.push_back(device_name(d));
            // Failing to read the defaults does not fail the listing: both names stay empty, and
            // the choosers go on to their pattern picks.
            if (auto def = (*host)->defaults()) {
                lists.default_input = std::move(def->input);
                lists.default_output = std::move(def->output);
            }
        }
    }
    // Initialised once, which the language makes thread-safe; the window thread and the poll can
    // both get here. Drivers are listed even when the server did not answer.
    static const DevicePaths paths = default_device_paths();
    if (paths.list_asio_drivers) lists.asio_list = paths.list_asio_drivers();
    return lists;
}

void device_poll_thread_main(Sender<DeviceLists> tx, const std::function<DeviceLists()>& list,
                             const std::function<Status()>& remake_cable) {
    (void)tx.try_send(list_making_cable(list, remake_cable));
}

}  // namespace ombrix
