// The device-specific paths a start can take: the exclusive cable render, and stand-ins for the
// low-latency/exclusive capture thread and the driver-mode capture until those are wired in. A
// stand-in refuses with a plain text, so those input modes fail their start with a reason the
// user can act on.
#include "engine/cable_excl/cable_excl.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix {

DevicePaths default_device_paths() {
    DevicePaths p;
    p.start_cable_render = [](std::string device, RingConsumer cable, std::uint64_t latency, SharedStatus status,
                              StopFlag stop) -> std::expected<DeviceThreadStart, CableRenderRefusal> {
        auto endpoints = audio::connect_endpoints();
        if (!endpoints) return std::unexpected(CableRenderRefusal{Error(endpoints.error().text), std::move(cable)});
        std::shared_ptr<audio::EndpointHost> host = std::move(*endpoints);
        auto r = start_cable_render(std::move(host), device, std::move(cable), latency, std::move(status), std::move(stop));
        if (!r) return std::unexpected(CableRenderRefusal{std::move(r.error().error), std::move(r.error().consumer)});
        return DeviceThreadStart{std::move(r->thread), std::move(r->status_text)};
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
