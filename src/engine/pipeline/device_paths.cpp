// The device-specific paths a start can take: the exclusive cable render, the low-latency and
// exclusive capture thread and the driver-mode capture, each on fresh device connections.
#include "engine/asio_in/asio_in.hpp"
#include "engine/cable_excl/cable_excl.hpp"
#include "engine/capture_thread/capture_thread.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix {

// Each wrapper fits a free function to the signature DevicePaths declares and keeps just the
// thread handle and the status text of what it returns. Nothing is opened here; a connection is
// made when a wrapper is called.
DevicePaths default_device_paths() {
    DevicePaths p;
    p.start_cable_render = [](std::string device, RingConsumer cable, std::uint64_t latency, SharedStatus status,
                              StopFlag stop) -> std::expected<DeviceThreadStart, CableRenderRefusal> {
        auto endpoints = audio::connect_endpoints();
        // The ring consumer has not been moved yet, so it goes back inside the refusal. The caller
        // needs it to carry on with a shared stream on the same ring.
        if (!endpoints) return std::unexpected(CableRenderRefusal{Error(endpoints.error().text), std::move(cable)});
        std::shared_ptr<audio::EndpointHost> host = std::move(*endpoints);
        auto r = start_cable_render(std::move(host), device, std::move(cable), latency, std::move(status), std::move(stop));
        // By now the consumer has been moved into the call above, so it has to come out of the
        // callee's error and not from the local parameter.
        if (!r) return std::unexpected(CableRenderRefusal{std::move(r.error().error), std::move(r.error().consumer)});
        return DeviceThreadStart{std::move(r->thread), std::move(r->status_text)};
    };
    p.start_wasapi_capture = [](std::string device, InputMode mode, CaptureState capture,
                                StopFlag stop) -> Result<DeviceThreadStart> {
        auto endpoints = audio::connect_endpoints();
        // Unlike the cable render, a refused capture hands nothing back: the capture state is
        // dropped with the parameter and the caller gets just the error.
        if (!endpoints) return fail("{}", endpoints.error().text);
        std::shared_ptr<audio::EndpointHost> host = std::move(*endpoints);
        auto r = start_wasapi_capture(std::move(host), device, mode, std::move(capture), std::move(stop));
        if (!r) return fail_with(std::move(r.error()));
        return DeviceThreadStart{std::move(r->thread), std::move(r->status_text)};
    };
    p.start_asio_capture = [](std::string driver, std::optional<std::uint32_t> buffer, CaptureState capture,
                              StopFlag stop) -> Result<DeviceThreadStart> {
        std::optional<long> custom;
        // A buffer of 256 is passed on as 256, while an absent one stays absent.
        if (buffer) custom = static_cast<long>(*buffer);
        auto r = start_asio_capture(driver, custom, std::move(capture), std::move(stop));
        if (!r) return fail_with(std::move(r.error()));
        return DeviceThreadStart{std::move(r->thread), std::move(r->status_text)};
    };
    p.list_asio_drivers = [] {
        std::vector<std::string> names;
        for (auto& d : list_asio_drivers()) names.push_back(std::move(d.name));
        return names;
    };
    return p;
}

}  // namespace ombrix
