#pragma once
// Shared-mode audio: device lists and interleaved 48 kHz streams on a named device, served by
// the sound server (libpulse) or, in unit tests, by fake devices on a virtual clock.
//
// A device's one name is its description ("CABLE Input", "Monitor of Ombrix Test Mic").
// Streams never move to another device: a lost device ends the stream with a DeviceLost error.
// The data callbacks run on the server library's own thread, one call at a time per stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ombrix::audio {

// Sample layouts of a stream. I24 is a 24-bit value held in a 32-bit integer.
enum class SampleFormat : std::uint8_t { I16, I24, I32, F32 };

[[nodiscard]] std::string_view sample_format_name(SampleFormat f);  // "I16", "I24", "I32", "F32"
[[nodiscard]] constexpr std::size_t sample_bytes(SampleFormat f) { return f == SampleFormat::I16 ? 2 : 4; }

enum class Direction : std::uint8_t { Input, Output };

struct DeviceInfo {
    std::string name;         // the description; the name every layer uses
    std::string server_name;  // the server's own identifier
    bool is_monitor = false;  // an input that records what an output plays
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;        // native rate; the server resamples to the stream's
    std::optional<SampleFormat> format;   // native layout, when it is one of ours
};

struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;
    std::uint32_t latency_frames = 0;  // 0: the server's default
    std::string stream_name;           // what a mixer shows; empty: "Ombrix output" or "Ombrix input"
};

// Where the sound server last reported the device to be: the frame `frames` of what the data
// callback has handed over (or been handed), counted from the first frame of its first call, was
// played (captured) at `time`, in seconds on CLOCK_MONOTONIC. `reports` counts the reports so far;
// 0 when the server gives none. A new report comes every few tens of milliseconds, so most calls
// see the one before again.
struct StreamTiming {
    double frames = 0.0;
    double time = 0.0;
    std::uint64_t reports = 0;
};

// One callback's interleaved samples; `as<T>` views them in the stream's own type
// (std::int16_t for I16, std::int32_t for I24 and I32, float for F32).
struct SampleSpan {
    SampleFormat format = SampleFormat::F32;
    void* data = nullptr;
    std::size_t samples = 0;
    StreamTiming timing{};
    template <class T>
    [[nodiscard]] std::span<T> as() const {
        return {static_cast<T*>(data), samples};
    }
};
struct ConstSampleSpan {
    SampleFormat format = SampleFormat::F32;
    const void* data = nullptr;
    std::size_t samples = 0;
    StreamTiming timing{};
    template <class T>
    [[nodiscard]] std::span<const T> as() const {
        return {static_cast<const T*>(data), samples};
    }
};

enum class StreamErrorKind : std::uint8_t {
    DeviceLost,    // the device went away; the stream has ended
    ServerLost,    // the connection to the sound server broke; every stream has ended
    Failed,        // any other failure reported for the stream
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::Failed;
    std::string text;  // the library's own wording
};

// The output callback fills every sample of the span; the input callback reads them.
using OutputDataFn = std::function<void(SampleSpan)>;
using InputDataFn = std::function<void(ConstSampleSpan)>;
// Called at most once per stream, on a library thread; the stream delivers no data afterwards.
using StreamErrorFn = std::function<void(const StreamError&)>;

class Stream {
public:
    virtual ~Stream() = default;  // stops the stream; no callback runs once it returns
    // Streams are built paused; start lets the data flow.
    virtual Status start() = 0;
    [[nodiscard]] virtual const StreamConfig& config() const = 0;
    [[nodiscard]] virtual const std::string& device_name() const = 0;
};

// The server's default devices, by their names; empty when there is none or it is unknown.
struct ServerDefaults {
    std::string output;
    std::string input;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    virtual Result<ServerDefaults> defaults() { return ServerDefaults{}; }
    // Outputs: the server's sinks. Inputs: real sources first, then the monitor sources.
    virtual Result<std::vector<DeviceInfo>> devices(Direction dir) = 0;
    // `device` is a name as `devices` lists it, matched byte for byte.
    virtual Result<std::unique_ptr<Stream>> open_output(std::string_view device, const StreamConfig& cfg,
                                                        OutputDataFn data, StreamErrorFn error) = 0;
    virtual Result<std::unique_ptr<Stream>> open_input(std::string_view device, const StreamConfig& cfg,
                                                       InputDataFn data, StreamErrorFn error) = 0;
};

// Connects to the sound server the environment names (PULSE_SERVER, else the user's own).
// Never starts a server.
Result<std::unique_ptr<AudioHost>> connect_sound_server(std::string_view client_name = "Ombrix");

// The program's own virtual cable: a null sink that other programs never see as a microphone,
// and a source remapped from its monitor, which they choose as one. Both carry the property
// kCableProperty, which is how the program tells its own modules from anyone else's. The server
// keeps them until it stops; nothing keeps them across its restart.
inline constexpr std::string_view kCableInputName = "Ombrix Cable Input";
inline constexpr std::string_view kCableOutputName = "Ombrix Cable Output";
inline constexpr std::string_view kCableProperty = "ombrix.cable";

struct CableState {
    bool input = false;   // our null sink is loaded
    bool output = false;  // our remapped source is loaded
    [[nodiscard]] bool complete() const { return input && output; }
    [[nodiscard]] bool any() const { return input || output; }
};

Result<CableState> virtual_cable_state();
// Loads whichever half is missing.
Status create_virtual_cable();
// Unloads the modules that carry our property, and only those; the state before the removal.
Result<CableState> remove_virtual_cable();

}  // namespace ombrix::audio
