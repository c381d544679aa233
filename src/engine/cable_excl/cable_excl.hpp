#pragma once
// The cable output in exclusive mode: "ombrix-cable-out" opens the cable device at 48 kHz in the
// best format it takes, then fills one device buffer per event through the drift resampler.
// When opening fails, the ring's consumer comes back so the shared-mode stream can take it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/thread.hpp"
#include "engine/cable_excl/exclusive_format.hpp"
#include "engine/sample_ring.hpp"
#include "engine/status.hpp"
#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix {

struct CableRenderHandle {
    NamedThread thread;       // the engine joins it after setting the stop flag
    std::string status_text;  // "exclusive, 24-bit, 480 frames (10.00 ms)"
};

struct CableRenderFailure {
    Error error;
    RingConsumer consumer;  // untouched
};

// Blocks until the thread has opened the device or failed.
std::expected<CableRenderHandle, CableRenderFailure> start_cable_render(
    std::shared_ptr<audio::EndpointHost> host, std::string_view device, RingConsumer consumer,
    std::uint64_t latency_samples, SharedStatus status, std::shared_ptr<std::atomic<bool>> stop_flag);

// Wraps a failed exclusive initialisation.
Result<void> render_init_context(audio::EndpointResult<void> r);

}  // namespace ombrix
