#pragma once
// Test double of the shared-mode layer: fake devices whose periods fall due on a virtual clock.
// Nothing runs by itself; `advance` runs every period that falls due, in time order, on the
// calling thread, so a test sees exactly what a sound server's threads would do, deterministically.
// Buffers are made when a stream opens, so running periods allocates nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix::audio {

struct FakeDeviceSpec {
    std::string name;
    Direction dir = Direction::Output;
    std::uint16_t channels = 2;
    SampleFormat format = SampleFormat::F32;  // native layout reported by `devices`
    bool is_monitor = false;
    std::uint32_t period_frames = 480;        // frames per callback
    double clock_ratio = 1.0;                 // the device clock against the virtual clock
};

class FakeHost final : public AudioHost {
public:
    FakeHost();
    ~FakeHost() override;

    void add_device(FakeDeviceSpec spec);
    // Streams on the device end with DeviceLost; the device leaves the lists.
    void remove_device(std::string_view name);
    // Streams on the device end with a Failed error carrying the text.
    void fail_streams(std::string_view name, std::string text);
    void set_clock_ratio(std::string_view name, double ratio);
    void set_period_frames(std::string_view name, std::uint32_t frames);
    // Makes the next open on the device fail with the text.
    void refuse_next_open(std::string_view name, std::string text);

    // What an input device captures: fills the span (the stream's format) for each period.
    void set_input_source(std::string_view name, std::function<void(SampleSpan)> fill);
    // What an output device plays: receives each period the stream produced.
    void set_output_sink(std::string_view name, std::function<void(ConstSampleSpan)> take);
    // Runs after each period of any stream, with the device's name.
    void set_after_period(std::function<void(const std::string&)> hook);

    // Runs every period due up to now + seconds of virtual time.
    void advance(double seconds);
    [[nodiscard]] double now() const;
    [[nodiscard]] std::size_t running_streams() const;

    Result<std::vector<DeviceInfo>> devices(Direction dir) override;
    Result<std::unique_ptr<Stream>> open_output(std::string_view device, const StreamConfig& cfg, OutputDataFn data,
                                                StreamErrorFn error) override;
    Result<std::unique_ptr<Stream>> open_input(std::string_view device, const StreamConfig& cfg, InputDataFn data,
                                               StreamErrorFn error) override;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace ombrix::audio
