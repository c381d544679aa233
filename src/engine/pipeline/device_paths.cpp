// The device-specific paths a start can take. Stand-ins, until the exclusive cable render, the
// low-latency/exclusive capture thread and the driver-mode capture are wired in: each refuses
// with a plain text, so the exclusive cable falls back to the shared stream and the other input
// modes fail their start with a reason the user can act on.
#include "engine/pipeline/pipeline.hpp"

namespace ombrix {

DevicePaths default_device_paths() {
    DevicePaths p;
    p.start_cable_render = [](std::string, RingConsumer cable, std::uint64_t, SharedStatus, StopFlag)
        -> std::expected<DeviceThreadStart, CableRenderRefusal> {
        return std::unexpected(CableRenderRefusal{Error("exclusive cable output is not available yet"), std::move(cable)});
    };
    p.start_wasapi_capture = [](std::string, InputMode mode, CaptureState, StopFlag) -> Result<DeviceThreadStart> {
        return fail("the {} input mode is not available yet; choose the Standard input mode",
                    mode == InputMode::Exclusive ? "Exclusive" : "LowLatency");
    };
    p.start_asio_capture = [](std::string, std::optional<std::uint32_t>, CaptureState, StopFlag) -> Result<DeviceThreadStart> {
        return fail("the Asio input mode is not available yet; choose the Standard input mode");
    };
    p.list_asio_drivers = [] { return std::vector<std::string>{}; };
    return p;
}

}  // namespace ombrix
