#pragma once
// Direct microphone capture on "ombrix-capture": LowLatency opens the device shared at the sound
// server's smallest period, Exclusive opens its hardware at 48 kHz in the best format it takes.
// Every packet goes through the capture sample path until the engine stops or the device is lost,
// which is stored as "Microphone disconnected (...)" for the supervision.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/thread.hpp"
#include "engine/cable_excl/exclusive_format.hpp"
#include "engine/capture/capture.hpp"
#include "platform/audio/endpoint/endpoint.hpp"
#include "engine/types.hpp"

namespace ombrix {

struct CaptureThreadHandle {
    NamedThread thread;       // the engine joins it after setting the stop flag
    std::string status_text;  // shown as the capture stream's description
};

// Blocks until the thread has opened the device or failed.
Result<CaptureThreadHandle> start_wasapi_capture(std::shared_ptr<audio::EndpointHost> host, std::string_view device,
                                                 InputMode mode, CaptureState state,
                                                 std::shared_ptr<std::atomic<bool>> stop_flag);

Result<DeviceSampleType> capture_sample_format(const audio::EndpointFormat& f);

std::string exclusive_open_error_text(std::string_view device, const audio::EndpointError& e);

}  // namespace ombrix
