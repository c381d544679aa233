#pragma once
// One engine start: a start request becomes a running Engine (processing thread with its models,
// then the cable and monitor outputs, then the input), and the Engine's teardown. Runs on the
// engine owner thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/thread.hpp"
#include "engine/capture/capture.hpp"
#include "engine/params.hpp"
#include "engine/processing/processing.hpp"
#include "engine/processing/rvc_client.hpp"
#include "engine/processing/speech_feed.hpp"
#include "engine/recorder_tap.hpp"
#include "engine/sample_ring.hpp"
#include "engine/status.hpp"
#include "platform/audio/shared/shared_audio.hpp"
#include "engine/types.hpp"

namespace ombrix {

inline constexpr float kCableLatencyMs = 6.0f;
inline constexpr float kMonitorLatencyMs = 4.0f;

// What a start needs; consumed by start_pipeline.
struct EngineConfig {
    SpeechSender speech_feed;               // empty: no speech feed
    std::string input_name;                 // the driver name in Asio mode
    std::string output_name;
    std::optional<std::string> monitor_name;
    std::optional<std::uint32_t> asio_buffer;  // Asio mode only; absent: the driver's own size
    SharedRvcClient ai_client;              // null: no AI voice
    float cable_latency_ms = kCableLatencyMs;
    float monitor_latency_ms = kMonitorLatencyMs;
    bool cable_exclusive = false;
    bool models_enabled = true;
    InputMode input_mode = InputMode::Standard;
};

// What a successful start reports to the window.
struct EngineInfo {
    std::string in_name;
    std::string in_desc;
    std::string out_name;
    std::string out_desc;
    std::optional<std::string> monitor_name;
    bool models_enabled = false;
    bool nvafx_available = false;
};

// A device thread that opened its device: its handle and the status text it reported.
struct DeviceThreadStart {
    NamedThread thread;
    std::string status_text;
};

// A refused exclusive cable render hands the ring back for the shared fall-back.
struct CableRenderRefusal {
    Error error;
    RingConsumer consumer;
};

// The device-specific paths a start may take besides the shared-mode streams. Each start
// function blocks until its thread has opened the device or failed.
struct DevicePaths {
    std::function<std::expected<DeviceThreadStart, CableRenderRefusal>(
        std::string device, RingConsumer cable, std::uint64_t latency_frames, SharedStatus status, StopFlag stop)>
        start_cable_render;
    std::function<Result<DeviceThreadStart>(std::string device, InputMode mode, CaptureState capture, StopFlag stop)>
        start_wasapi_capture;
    std::function<Result<DeviceThreadStart>(std::string driver, std::optional<std::uint32_t> buffer,
                                            CaptureState capture, StopFlag stop)>
        start_asio_capture;
    std::function<std::vector<std::string>()> list_asio_drivers;
};

// The program's own paths.
DevicePaths default_device_paths();

// Everything a start calls out to; tests replace parts of it.
struct PipelineDeps {
    std::function<Result<std::unique_ptr<audio::AudioHost>>()> connect;  // the shared-mode layer
    DevicePaths paths;
    std::function<Result<RecorderAttachment>()> start_recorder;  // empty: no recorder
    std::function<Result<NamedThread>(ProcessingInputs)> spawn_processing;  // empty: the real thread
    NsBackend ns_backend;
};

PipelineDeps default_pipeline_deps();

// The running pipeline, owned by the engine owner thread. Destroying it tears it down in order:
// stop flag, capture thread, cable render thread, processing thread, shared blocks, streams,
// recorder. A start that fails part-way tears down what it built the same way.
class Engine {
public:
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    EngineInfo info;
    std::unique_ptr<RecorderLink> recorder;
    std::vector<std::unique_ptr<audio::Stream>> streams;  // cable, monitor, input, as built
    SharedParams params;
    SharedStatus status;
    StopFlag stop_flag;
    NamedThread processing_thread;
    ProcessingWaker processing_waker;
    NamedThread capture_thread;
    NamedThread cable_render_thread;
    std::unique_ptr<audio::AudioHost> host;  // the streams' connection; released after them
};

Result<std::unique_ptr<Engine>> start_pipeline(EngineConfig cfg, SharedParams params, const PipelineDeps& deps);
Result<std::unique_ptr<Engine>> start_pipeline(EngineConfig cfg, SharedParams params);

// The line a start writes before the models load.
// The line written to standard error before a start loads a noise-suppression model; empty
// when nothing is to load (a mode without a model, or a build without the model data).
[[nodiscard]] std::string models_loading_line(bool models_enabled, std::uint32_t ns_mode, const NsBackend& backend);

}  // namespace ombrix
