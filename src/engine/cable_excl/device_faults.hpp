#pragma once
// What the capture and the cable threads do about a failed device call. A device gone or a
// stream that stopped running ends the thread; an xrun or a suspend prepares the stream and
// starts it again; any other error is tried again on the next event, until five in a row end
// the thread. A repeated error is logged once, then counted, and the count is logged when the
// run of it ends.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix {

enum class FaultAction : std::uint8_t { Retry, Restart, Fatal };

inline constexpr int kMaxFailuresInARow = 5;

class DeviceFaults {
public:
    // Lines read "[<tag>] <what>: <error text>", or "[<tag>] <error text>" without `what`.
    DeviceFaults(std::string_view tag, std::string_view what);
    ~DeviceFaults();
    DeviceFaults(const DeviceFaults&) = delete;
    DeviceFaults& operator=(const DeviceFaults&) = delete;

    FaultAction on_error(const audio::EndpointError& e);
    // A call went through: the run of failures ends.
    void on_success();

    [[nodiscard]] int failures_in_a_row() const { return in_a_row_; }

private:
    void close_run();
    [[nodiscard]] std::string prefix() const { return what_.empty() ? std::string() : std::string(what_) + ": "; }

    std::string_view tag_;
    std::string_view what_;
    std::string last_;  // the text of the run being counted; its room is kept, so no allocation
    std::uint64_t repeats_ = 0;
    int in_a_row_ = 0;
};

// Brings a stream that stopped on an xrun back: prepared again, one period of silence written
// first on a render stream so the device has something to play, then started.
audio::EndpointResult<void> restart_stream(audio::AudioClient& client, audio::EndpointFlow flow, std::uint32_t frames,
                                           std::size_t bytes_per_frame);

}  // namespace ombrix
