#pragma once
// The device lists and the automatic device choice: full refreshes on the window thread and the
// periodic "ombrix-dev-poll".
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "engine/host/engine_host.hpp"

namespace ombrix {

// The first name containing the first pattern that any name contains; patterns are joined by
// "|" and compared lower-cased. An empty pattern matches the first name.
[[nodiscard]] std::optional<std::string> pick_by_pattern(std::span<const std::string> names, std::string_view patterns);

// Takes new lists and fills in (or, in a full refresh, repairs) the stored device choice.
void apply_device_lists(EngineHost& h, DeviceLists lists, bool fill_only);
// Lists on the calling thread, then repairs the choice.
void refresh_devices(EngineHost& h);

// The program's lists: the sound server's inputs and outputs, and the drivers.
DeviceLists list_all_devices();

// Body of "ombrix-dev-poll": one listing, sent unless all three lists are empty.
void device_poll_thread_main(Sender<DeviceLists> tx, const std::function<DeviceLists()>& list);

}  // namespace ombrix
