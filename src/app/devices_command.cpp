/*
 * Prints the names the device settings accept, taken from a fresh listing without an EngineHost or
 * stored settings. The drivers are listed before the connection is checked, because the failure
 * path prints them too; inputs, outputs and the cable hint need the sound server.
 */
#include "app/devices_command.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/device_lists.hpp"
#include "engine/pipeline/devices.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix {
namespace {

constexpr const char* kDriversHeading = "ASIO drivers (asio_device, in the Asio mode):";

void print_list(const char* heading, const std::vector<std::string>& names) {
    std::printf("%s\n", heading);
    if (names.empty()) std::printf("  (none)\n");
    for (const auto& n : names) std::printf("  %s\n", n.c_str());
}

}  // namespace

int run_devices_command() {
    auto host = audio::connect_sound_server("Ombrix");
    const DevicePaths paths = default_device_paths();
    const std::vector<std::string> drivers = paths.list_asio_drivers ? paths.list_asio_drivers() : std::vector<std::string>{};
    if (!host) {
        std::fprintf(stderr, "ombrix devices: %s\n", host.error().describe().c_str());
        print_list(kDriversHeading, drivers);
        std::fflush(stdout);
        return 1;
    }
    print_list("Inputs (input_device, in the Standard, LowLatency and Exclusive modes):", list_device_names(**host, true));
    const std::vector<std::string> outputs = list_device_names(**host, false);
    print_list("Outputs (output_device, monitor_device):", outputs);
    print_list(kDriversHeading, drivers);
    // This is the pattern apply_device_lists uses to fill an empty output, so the hint appears
    // when that automatic choice would find nothing in this list.
    if (!pick_by_pattern(outputs, "cable input"))
        std::printf("No virtual cable: `ombrix cable create` makes \"%s\".\n", std::string(audio::kCableInputName).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace ombrix
