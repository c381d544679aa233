/*
 * Turns a stream's errors into log lines and a decision for the caller. on_error looks the error
 * up among a fixed set of recent ones, logs a new one at once and counts repeats, which come out
 * as a summary line after the interval, on replacement or at destruction. It then answers fatal,
 * restart or retry, and on_success clears the failure count. restart_stream gets a stream running
 * again after a failure.
 */
#include "engine/cable_excl/device_faults.hpp"

#include <cstring>

#include "common/log.hpp"

namespace ombrix {

namespace {
constexpr std::size_t kTextRoom = 256;
}  // namespace

DeviceFaults::DeviceFaults(std::string_view tag, std::string_view what, std::chrono::steady_clock::duration repeat_interval)
    : tag_(tag), what_(what), interval_(repeat_interval) {
    // Reserved up front, and on_error clips texts to the same length, so storing one later doesn't
    // allocate.
    for (Seen& s : seen_) s.text.reserve(kTextRoom);
}

DeviceFaults::~DeviceFaults() {
    for (Seen& s : seen_) log_repeats(s);
}

void DeviceFaults::log_repeats(Seen& seen) {
    if (seen.repeats > 0) diag(tag_, "{}{} (repeated {} more times)", prefix(), seen.text, seen.repeats);
    seen.repeats = 0;
}

DeviceFaults::Seen& DeviceFaults::find_or_replace(const audio::EndpointError& e, std::string_view text, bool& fresh) {
    Seen* room = nullptr;  // an empty entry, else the one logged longest ago
    for (Seen& s : seen_) {
        if (!s.text.empty() && s.fault == e.fault && s.text == text) {
            fresh = false;
            return s;
        }
        if (s.text.empty()) {
            if (!room || !room->text.empty()) room = &s;
        } else if (!room || (!room->text.empty() && s.logged < room->logged)) {
            room = &s;
        }
    }
    // The entry is about to be reused, so its pending repeats are logged while its text is still
    // there.
    log_repeats(*room);
    room->fault = e.fault;
    room->text.assign(text);
    fresh = true;
    return *room;
}

FaultAction DeviceFaults::on_error(const audio::EndpointError& e) {
    // Counts failures of any kind since the last success, so errors that alternate reach the limit
    // too.
    ++in_a_row_;
    const std::string_view text = std::string_view(e.text).substr(0, kTextRoom);
    const auto now = std::chrono::steady_clock::now();
    bool fresh = false;
    Seen& seen = find_or_replace(e, text, fresh);
    if (fresh) {
        seen.logged = now;
        diag(tag_, "{}{}", prefix(), e.text);
    } else {
        ++seen.repeats;
        if (now - seen.logged >= interval_) {
            log_repeats(seen);
            seen.logged = now;
        }
    }
    if (e.fault == audio::EndpointFault::DeviceLost || e.fault == audio::EndpointFault::NotRunning) return FaultAction::Fatal;
    if (in_a_row_ >= kMaxFailuresInARow) return FaultAction::Fatal;
    return e.fault == audio::EndpointFault::Xrun ? FaultAction::Restart : FaultAction::Retry;
}

void DeviceFaults::on_success() { in_a_row_ = 0; }

audio::EndpointResult<void> restart_stream(audio::AudioClient& client, audio::EndpointFlow flow, std::uint32_t frames,
                                           std::size_t bytes_per_frame) {
    if (auto r = client.recover(); !r) return r;
    if (flow == audio::EndpointFlow::Render) {
        auto buf = client.get_buffer(frames);
        if (!buf) return std::unexpected(buf.error());
        // Rendering resumes on a period of silence, queued between recover and start.
        std::memset(*buf, 0, static_cast<std::size_t>(frames) * bytes_per_frame);
        if (auto rel = client.release_buffer(frames, 0); !rel) return rel;
    }
    return client.start();
}

}  // namespace ombrix
