#pragma once
// What the capture and the cable threads do after a failed device call, on top of the fault
// policy: an xrun restarts the stream, and a restart that fails is tried again on the next
// turn. Every bad turn counts once towards the policy's limit: a failed restart belongs to the
// turn whose error asked for it.
#include <cstddef>
#include <cstdint>

#include "engine/cable_excl/device_faults.hpp"
#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix {

class StreamRestart {
public:
    StreamRestart(audio::AudioClient& client, audio::EndpointFlow flow, std::uint32_t frames, std::size_t bytes_per_frame)
        : client_(client), flow_(flow), frames_(frames), bytes_per_frame_(bytes_per_frame) {}

    // A failed call: the policy's verdict, after restarting the stream when it asks for it.
    // `err` becomes the restart's own error when that fails.
    FaultAction on_error(DeviceFaults& faults, audio::EndpointError& err) {
        const FaultAction action = faults.on_error(err);
        if (action != FaultAction::Restart) return action;
        pending_ = true;
        return try_restart(err) ? FaultAction::Restart : verdict_without_count(err);
    }

    // Waits for the device's next event, trying a pending restart again first. Ready: a period
    // to serve; Idle: nothing this turn; Fatal: the thread gives up, `err` says why.
    enum class Turn : std::uint8_t { Ready, Idle, Fatal };
    Turn next_turn(DeviceFaults& faults, audio::EndpointError& err) {
        const bool woke = client_.wait(audio::kMaxEventWait) == audio::WaitResult::Signalled;
        if (pending_) {
            if (retry(faults, err) == FaultAction::Fatal) return Turn::Fatal;
            if (pending_) return Turn::Idle;
        }
        return woke ? Turn::Ready : Turn::Idle;
    }

    [[nodiscard]] bool pending() const { return pending_; }

private:
    // A pending restart tried again: one bad turn counted when it fails.
    FaultAction retry(DeviceFaults& faults, audio::EndpointError& err) {
        if (!pending_ || try_restart(err)) return FaultAction::Retry;
        const FaultAction action = faults.on_error(err);
        return action == FaultAction::Fatal ? FaultAction::Fatal : FaultAction::Retry;
    }

    bool try_restart(audio::EndpointError& err) {
        auto r = restart_stream(client_, flow_, frames_, bytes_per_frame_);
        if (r) {
            pending_ = false;
            return true;
        }
        err = std::move(r.error());
        return false;
    }

    // A failed restart in the turn already counted: a device gone or stopped still ends the thread.
    static FaultAction verdict_without_count(const audio::EndpointError& err) {
        const bool ends = err.fault == audio::EndpointFault::DeviceLost || err.fault == audio::EndpointFault::NotRunning;
        return ends ? FaultAction::Fatal : FaultAction::Retry;
    }

    audio::AudioClient& client_;
    audio::EndpointFlow flow_;
    std::uint32_t frames_;
    std::size_t bytes_per_frame_;
    bool pending_ = false;
};

}  // namespace ombrix
