#pragma once
// Direct device access for the low-latency and exclusive paths: endpoint lists, the device's mix
// format and an exclusive format probe, periods, event waits of at most 50 ms, capture packets and
// render buffers with their flags.
//
// Backed by the sound server for low-latency shared capture (a libpulse stream with the smallest
// fragment the server grants) and by the device's ALSA hardware PCM for exclusive streams, or, in
// unit tests, by scripted fake endpoints on a virtual clock. Names are the sound server's device
// descriptions, as the shared-mode layer lists them.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::audio {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

// The two sample sub-formats of an extensible format: integer PCM and IEEE float.
inline constexpr Guid kSubtypePcm{1, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeIeeeFloat{3, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// "{00000001-0000-0010-8000-00AA00389B71}"
[[nodiscard]] std::string guid_text(const Guid& g);

inline constexpr std::uint16_t kFormatTagPcm = 1;
inline constexpr std::uint16_t kFormatTagFloat = 3;
inline constexpr std::uint16_t kFormatTagExtensible = 0xFFFE;

// A stream format in the extensible layout: container bits per sample, valid bits, channel mask
// and sub-format. Plain formats (tag PCM or float) carry no valid bits, mask or sub-format.
struct EndpointFormat {
    std::uint16_t tag = kFormatTagExtensible;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;  // container size
    std::uint16_t extra_size = 22;
    std::uint16_t valid_bits = 0;
    std::uint32_t channel_mask = 0;
    Guid subformat{};
    friend bool operator==(const EndpointFormat&, const EndpointFormat&) = default;
};

enum class EndpointFlow : std::uint8_t { Render, Capture };

// What went wrong in a device call. DeviceLost: the device went away (unplugged, or its server
// is gone); NotRunning: the stream is not running; Xrun: the stream ran dry or over, or was
// suspended, and stopped (`recover` prepares it again); everything else is Failed.
enum class EndpointFault : std::uint8_t { Failed, DeviceLost, NotRunning, Xrun };

struct EndpointError {
    EndpointFault fault = EndpointFault::Failed;
    std::string text;
};

template <class T>
using EndpointResult = std::expected<T, EndpointError>;

[[nodiscard]] inline std::unexpected<EndpointError> endpoint_fail(std::string text,
                                                                  EndpointFault f = EndpointFault::Failed) {
    return std::unexpected(EndpointError{f, std::move(text)});
}

// "The audio system returned an error: <message> (<code>)"
[[nodiscard]] std::string system_error_text(std::string_view message, long code);

// Device periods in 100-ns units.
struct DevicePeriods {
    std::int64_t default_period = 0;
    std::int64_t minimum_period = 0;
};

// Shared-mode engine periods in frames.
struct EnginePeriods {
    std::uint32_t default_frames = 0;
    std::uint32_t fundamental_frames = 0;
    std::uint32_t minimum_frames = 0;
    std::uint32_t maximum_frames = 0;
};

enum class WaitResult : std::uint8_t { Signalled, Timeout };

// Capture packet flags.
inline constexpr std::uint32_t kPacketSilent = 0x1;
inline constexpr std::uint32_t kPacketDiscontinuity = 0x2;
inline constexpr std::uint32_t kPacketTimestampError = 0x4;

struct CapturePacket {
    const unsigned char* data = nullptr;  // frames × block align bytes, valid until released
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
};

inline constexpr std::chrono::milliseconds kMaxEventWait{50};

// One stream client on one endpoint: probed, initialised once, started, read or written on its
// own thread. Nothing here allocates once the client is started.
class AudioClient {
public:
    virtual ~AudioClient() = default;

    virtual EndpointResult<EndpointFormat> mix_format() = 0;
    // The form of the format the device takes in exclusive mode, or nothing when refused.
    virtual EndpointResult<std::optional<EndpointFormat>> exclusive_format_supported(const EndpointFormat& f) = 0;
    virtual EndpointResult<DevicePeriods> device_period() = 0;
    virtual EndpointResult<EnginePeriods> shared_engine_period(const EndpointFormat& f) = 0;

    // Event-driven exclusive stream; the buffer duration and periodicity are both `period`.
    virtual EndpointResult<void> initialize_exclusive(std::int64_t period, const EndpointFormat& f) = 0;
    // Event-driven shared stream at an engine period in frames.
    virtual EndpointResult<void> initialize_shared(std::uint32_t period_frames, const EndpointFormat& f) = 0;
    // Frames per event; after a refused exclusive initialisation, the nearest size the device
    // would take (0 when it knows none).
    virtual EndpointResult<std::uint32_t> buffer_size() = 0;

    // Arms the event that `wait` waits on.
    virtual EndpointResult<void> enable_event() = 0;
    // Waits at most `timeout` (capped at 50 ms) for the device's event. A pending device error
    // also signals, so the next read or write reports it.
    virtual WaitResult wait(std::chrono::milliseconds timeout) = 0;

    virtual EndpointResult<void> start() = 0;
    virtual EndpointResult<void> stop() = 0;
    // After an Xrun: back to prepared, so the stream can be refilled (render) and started again.
    // Does nothing on a stream that has not stopped.
    virtual EndpointResult<void> recover() = 0;

    // Capture: the next packet (zero frames when none waits), then its release.
    virtual EndpointResult<CapturePacket> get_packet() = 0;
    virtual EndpointResult<void> release_packet(std::uint32_t frames) = 0;

    // Render: room for `frames` frames, then its release with the number written.
    virtual EndpointResult<unsigned char*> get_buffer(std::uint32_t frames) = 0;
    virtual EndpointResult<void> release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

struct EndpointEntry {
    std::optional<std::string> name;  // absent when it cannot be read
    std::size_t index = 0;            // the host's own handle for activate
};

class EndpointHost {
public:
    virtual ~EndpointHost() = default;
    // Active endpoints of a direction, in the host's order.
    virtual EndpointResult<std::vector<EndpointEntry>> endpoints(EndpointFlow flow) = 0;
    virtual EndpointResult<std::unique_ptr<AudioClient>> activate(EndpointFlow flow, const EndpointEntry& e) = 0;
};

// The real endpoints: the sound server the environment names, and the ALSA hardware behind its
// devices. Never starts a server.
EndpointResult<std::unique_ptr<EndpointHost>> connect_endpoints();

}  // namespace ombrix::audio
