#pragma once
// The device lists and the automatic device choice: full refreshes on the window thread and the
// periodic "ombrix-dev-poll". A stored name is never replaced: a device that is not there is
// shown as not connected and used again when it returns; only names never chosen are filled in.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "app/engine_host.hpp"

namespace ombrix {

// The first name containing the first pattern that any name contains; patterns are joined by
// "|" and compared lower-cased. An empty pattern matches the first name.
[[nodiscard]] std::optional<std::string> pick_by_pattern(std::span<const std::string> names, std::string_view patterns);

// Takes new lists and fills in the names never chosen: the input with the server's default
// source when it is a real one, else a Scarlett or Focusrite, else the first real source (never
// a monitor, nor our cable's output, which would feed the program its own output); the output
// with a cable input; the headphones with the server's default sink unless it is a cable (else
// as the input, skipping cables), unless "None" was chosen for them. `fill_only` is kept for
// the callers: a full refresh and a poll now treat stored names alike.
void apply_device_lists(EngineHost& h, DeviceLists lists, bool fill_only);
// Lists on the calling thread (making the remembered cable again when it is gone), then fills in.
void refresh_devices(EngineHost& h);

// The headphones choice; an empty name is "None", which then sticks across polls and runs.
void choose_monitor_device(EngineHost& h, std::string name);

// The stored names the current lists do not hold, in the order chosen input, output, monitor:
// what the device pickers and the status show as not connected. While the sound server cannot
// be reached every stored sound-server name is missing.
[[nodiscard]] std::vector<std::string> missing_devices(const EngineHost& h);
[[nodiscard]] bool device_connected(const EngineHost& h, const std::string& name, bool is_input);

// No output matches the cable choice (the stored output, or a "cable input" when none is
// stored) while the sound server answers: the program offers to make its own cable.
[[nodiscard]] bool cable_missing(const EngineHost& h);
// Makes the cable on the window thread, remembers that the program made it, lists again and
// chooses the cable as the output when the stored one is not there. The failure is also kept
// in `cable_error`.
Status create_cable(EngineHost& h);

// The program's lists: the sound server's inputs and outputs with its defaults, and the drivers.
DeviceLists list_all_devices();

// Body of "ombrix-dev-poll": one listing, always sent (an empty one is a real answer: nothing is
// there). With `remake_cable`, a listing without our cable makes it and lists again.
void device_poll_thread_main(Sender<DeviceLists> tx, const std::function<DeviceLists()>& list,
                             const std::function<Status()>& remake_cable = {});

}  // namespace ombrix
