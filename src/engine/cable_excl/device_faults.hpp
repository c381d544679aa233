#pragma once
// What the capture and the cable threads do about a failed device call. A device gone or a
// stream that stopped running ends the thread; an xrun or a suspend prepares the stream and
// starts it again; any other error is tried again on the next event, until five in a row end
// the thread. An error is logged when it first comes; the same error again is only counted,
// through good periods too, and the count is logged at most once per repeat interval and when
// the thread ends, so an error that comes every few periods never logs per period.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix {

enum class FaultAction : std::uint8_t { Retry, Restart, Fatal };

inline constexpr int kMaxFailuresInARow = 5;
inline constexpr std::chrono::seconds kFaultRepeatInterval{10};

class DeviceFaults {
public:
    // Lines read "[<tag>] <what>: <error text>", or "[<tag>] <error text>" without `what`.
    DeviceFaults(std::string_view tag, std::string_view what,
                 std::chrono::steady_clock::duration repeat_interval = kFaultRepeatInterval);
    ~DeviceFaults();  // logs the counts still open
    DeviceFaults(const DeviceFaults&) = delete;
    DeviceFaults& operator=(const DeviceFaults&) = delete;

    FaultAction on_error(const audio::EndpointError& e);
    // A call went through: the run of failures in a row ends (the repeat counts go on).
    void on_success();

    [[nodiscard]] int failures_in_a_row() const { return in_a_row_; }

private:
    // An error met lately: its kind and text (room kept, so no allocation), the repeats not yet
    // logged, and when it was last logged.
    struct Seen {
        audio::EndpointFault fault = audio::EndpointFault::Failed;
        std::string text;
        std::uint64_t repeats = 0;
        std::chrono::steady_clock::time_point logged{};
    };
    Seen& find_or_replace(const audio::EndpointError& e, std::string_view text, bool& fresh);
    void log_repeats(Seen& seen);
    [[nodiscard]] std::string prefix() const { return what_.empty() ? std::string() : std::string(what_) + ": "; }

    std::string_view tag_;
    std::string_view what_;
    std::chrono::steady_clock::duration interval_;
    std::array<Seen, 8> seen_;  // a few kinds may alternate; the one logged longest ago makes room
    int in_a_row_ = 0;
};

// Brings a stream that stopped on an xrun back: prepared again, one period of silence written
// first on a render stream so the device has something to play, then started.
audio::EndpointResult<void> restart_stream(audio::AudioClient& client, audio::EndpointFlow flow, std::uint32_t frames,
                                           std::size_t bytes_per_frame);

}  // namespace ombrix
