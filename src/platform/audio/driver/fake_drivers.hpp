#pragma once
// Test double of the driver layer: a provider of scripted drivers. Nothing runs by itself: the
// test fills the input buffers and calls the buffer switch through `fire`, and sends messages
// through `message`, from whatever thread it likes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/driver/driver.hpp"

namespace ombrix::audio {

struct FakeDriverSpec {
    DriverRegistryEntry entry;
    bool init_ok = true;
    std::string error_message;  // what get_error_message reports
    double rate = 48000.0;
    bool accepts_rate = true;   // set_sample_rate(48000) moves the rate there
    long channels_result = kDriverOk;
    long inputs = 2;
    long outputs = 2;
    long buffer_result = kDriverOk;
    long min_size = 64, max_size = 1024, preferred_size = 256, granularity = -1;
    std::vector<std::int32_t> input_types;  // per input; missing ones keep what they were given
    bool needs_outputs = false;              // create_buffers fails unless outputs are asked for too
    long create_result = kDriverOk;          // any other value fails create_buffers
    long start_result = kDriverOk;
    long null_input = -1;                    // this input's buffers stay null
    std::optional<DriverCreateError> create_error;
};

struct FakeDriverState {
    FakeDriverSpec spec;
    std::mutex mu;
    int created = 0;
    int alive = 0;
    int panels = 0;
    bool started = false;
    std::vector<std::string> calls;                 // the calls made, in order
    std::vector<long> create_counts;                // the count of each create_buffers
    long created_size = 0;
    std::vector<DriverBufferInfo> infos;            // as handed to create_buffers
    std::vector<std::vector<unsigned char>> memory; // the buffers behind them
    const DriverCallbacks* callbacks = nullptr;

    // Writes `fill(channel, half, bytes)` into every input's half, then calls the buffer switch.
    // Does nothing unless the driver is started.
    void fire(long half, const std::function<void(long, std::vector<unsigned char>&)>& fill = {});
    long message(long selector, long value);
};

class FakeDriverProvider final : public DriverProvider {
public:
    std::shared_ptr<FakeDriverState> add(FakeDriverSpec spec);
    std::vector<DriverRegistryEntry> entries() override;
    std::optional<std::expected<std::unique_ptr<Driver>, DriverCreateError>> create(std::string_view clsid) override;

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<FakeDriverState>> drivers_;
};

}  // namespace ombrix::audio
