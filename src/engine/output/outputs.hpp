#pragma once
// The shared-mode cable and monitor outputs: per device period, the drift resampler drains the
// output's ring at the ratio of the capture clock to the output's own and its samples are converted to the stream's type and copied into every channel.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "engine/capture/sample_formats.hpp"
#include "engine/output/drift_resampler.hpp"
#include "engine/params.hpp"
#include "engine/sample_ring.hpp"
#include "engine/status.hpp"
#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix {

// The sound server's buffer for the cable stream: what a busy machine may keep the output's
// thread waiting before the cable runs dry. 20 ms, on top of the ring's own latency.
inline constexpr std::uint32_t kCableStreamBufferFrames = 960;

struct CableOutput {
    std::uint64_t channels = 1;
    RingConsumer source;
    SharedStatus status;
    DriftResampler resampler;
    ServerClock server_clock;  // the device's rate from the sound server's reports
    bool priority_asked = false;
};

struct MonitorOutput {
    std::uint64_t channels = 1;
    RingConsumer processed_source;
    RingConsumer direct_source;
    SharedParams params;
    SharedStatus status;
    DriftResampler resampler;
    ServerClock server_clock;
    bool use_processed = true;  // the ring the resampler follows now
    bool priority_asked = false;
};

CableOutput cable_output_new(std::uint64_t channels, RingConsumer source, std::uint64_t latency_samples,
                             SharedStatus status);
MonitorOutput monitor_output_new(std::uint64_t channels, RingConsumer processed, RingConsumer direct,
                                 std::uint64_t latency_samples, SharedParams params, SharedStatus status);

// One device period each; the span is the period's interleaved buffer, `timing` the stream's
// latest report of where the device is. An incomplete last frame is left untouched. The first
// period asks real-time priority for the device's thread.
void cable_output_cb_f32(CableOutput& o, std::span<float> data, const audio::StreamTiming& timing = {});
void cable_output_cb_i32(CableOutput& o, std::span<std::int32_t> data, const audio::StreamTiming& timing = {});
void cable_output_cb_i24(CableOutput& o, std::span<std::int32_t> data, const audio::StreamTiming& timing = {});
void cable_output_cb_i16(CableOutput& o, std::span<std::int16_t> data, const audio::StreamTiming& timing = {});
void monitor_output_cb_f32(MonitorOutput& o, std::span<float> data, const audio::StreamTiming& timing = {});
void monitor_output_cb_i32(MonitorOutput& o, std::span<std::int32_t> data, const audio::StreamTiming& timing = {});
void monitor_output_cb_i24(MonitorOutput& o, std::span<std::int32_t> data, const audio::StreamTiming& timing = {});
void monitor_output_cb_i16(MonitorOutput& o, std::span<std::int16_t> data, const audio::StreamTiming& timing = {});

// Stream errors: a line on standard error and the status's error text (replacing the last one).
void input_stream_error_cb(EngineStatus& status, std::string_view error);
void output_stream_error_cb(EngineStatus& status, std::string_view error);
void monitor_stream_error_cb(EngineStatus& status, std::string_view error);

// Output frames for a latency in ms: max(ms, 0) × 48000 / 1000 in f32, truncated, saturated.
std::uint64_t latency_frames(float latency_ms);

// Builds a paused shared-mode stream on the named device with the callback of the config's
// sample format. The output state lives inside the stream.
Result<std::unique_ptr<audio::Stream>> build_cable_stream(audio::AudioHost& host, std::string_view device,
                                                          const audio::StreamConfig& cfg, CableOutput out);
Result<std::unique_ptr<audio::Stream>> build_monitor_stream(audio::AudioHost& host, std::string_view device,
                                                            const audio::StreamConfig& cfg, MonitorOutput out);

}  // namespace ombrix
