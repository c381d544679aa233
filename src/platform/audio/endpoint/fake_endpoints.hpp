#pragma once
// Test double of the endpoint layer: scripted endpoints whose events fall due on a virtual clock.
// Nothing happens by itself: `advance` queues one event (and, for capture, one packet from the
// source) per period that falls due, and the test scripts packets, read failures, write failures
// and device loss directly. A stream thread blocked in `wait` wakes as soon as an event is queued.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix::audio {

// A 48 kHz extensible format.
EndpointFormat make_format(std::uint16_t channels, std::uint16_t container_bits, std::uint16_t valid_bits,
                           bool is_float, std::uint32_t rate = 48000);

struct FakeEndpointSpec {
    std::string name;
    bool name_readable = true;
    EndpointFlow flow = EndpointFlow::Capture;
    EndpointFormat mix = make_format(2, 32, 32, true);
    // The exclusive probe; absent: every format is taken as asked.
    std::function<bool(const EndpointFormat&)> accepts;
    DevicePeriods periods{100000, 30000};
    EnginePeriods engine{480, 480, 128, 480};
    std::optional<EndpointError> activate_error;
    std::optional<EndpointError> shared_init_error;
    // Results of successive exclusive initialisations; an absent or missing entry succeeds.
    std::vector<std::optional<EndpointError>> exclusive_init_results;
    std::uint32_t refused_buffer_frames = 0;  // buffer size after a refused initialisation
};

inline FakeEndpointSpec fake_endpoint(std::string name, EndpointFlow flow) {
    FakeEndpointSpec s;
    s.name = std::move(name);
    s.flow = flow;
    return s;
}

// The stream state of a fake device, after the hardware's own: initialised streams are
// Prepared, a start makes them Running, an injected Xrun or Suspend stops them (every call
// then fails with Xrun and the clock delivers nothing) until `recover` prepares them again;
// a removed device is Gone.
enum class FakePcmState : std::uint8_t { Open, Prepared, Running, Xrun, Suspended, Gone };

struct FakeEndpointLog {
    int activations = 0;
    int live_clients = 0;
    std::vector<EndpointFormat> probed;
    std::vector<std::int64_t> exclusive_init_periods;
    std::vector<std::uint32_t> shared_init_frames;
    std::optional<EndpointFormat> initialized_format;
    std::uint32_t buffer_frames = 0;
    bool started = false;
    bool stopped = false;
    std::uint64_t buffer_requests = 0;    // render buffers asked for, failed ones included
    std::uint64_t released_buffers = 0;   // render buffers handed back
    std::uint64_t packets_read = 0;       // non-empty capture packets handed out
    FakePcmState state = FakePcmState::Open;
    int starts = 0;      // successful starts
    int recoveries = 0;  // stopped streams prepared again
};

class FakeEndpoints final : public EndpointHost {
public:
    FakeEndpoints();
    ~FakeEndpoints() override;

    void add(FakeEndpointSpec spec);
    void fail_listing(std::optional<EndpointError> e);

    // Runs the virtual clock: one event per buffer period that falls due for each started stream.
    void advance(double seconds);
    // Queues events directly.
    void signal(std::string_view name, int events = 1);
    // Packets and failures read by get_packet before any clock packet, in order.
    void queue_packet(std::string_view name, std::uint32_t frames, std::uint32_t flags,
                      std::vector<unsigned char> bytes);
    void queue_read_error(std::string_view name, EndpointError e);
    // What the capture clock delivers: fills one packet's bytes; absent gives zero bytes.
    void set_capture_source(std::string_view name, std::function<void(std::span<unsigned char>)> fill);
    // Every get_buffer fails with this error while set.
    void fail_writes(std::string_view name, std::optional<EndpointError> e);
    // Runs on the stream's own thread when it starts the stream (tests watch that thread with it).
    void set_thread_hook(std::function<void()> hook);
    // Off: released render buffers are counted but not kept, so rendering allocates nothing.
    void keep_rendered(bool on);
    // Stops a running stream as an xrun or a suspend would (`state` Xrun or Suspended); a
    // waiting thread wakes to see it.
    void stop_stream(std::string_view name, FakePcmState state);
    // The device goes away: every later call on its clients fails with DeviceLost, and a waiting
    // thread wakes.
    void remove(std::string_view name);

    [[nodiscard]] FakeEndpointLog log(std::string_view name) const;
    // Every byte the render stream released, in order (the pre-fill included).
    [[nodiscard]] std::vector<unsigned char> rendered(std::string_view name) const;

    EndpointResult<std::vector<EndpointEntry>> endpoints(EndpointFlow flow) override;
    EndpointResult<std::unique_ptr<AudioClient>> activate(EndpointFlow flow, const EndpointEntry& e) override;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace ombrix::audio
