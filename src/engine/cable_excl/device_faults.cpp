#include "engine/cable_excl/device_faults.hpp"

#include <cstring>

#include "common/log.hpp"

namespace ombrix {

namespace {
constexpr std::size_t kTextRoom = 256;
}  // namespace

DeviceFaults::DeviceFaults(std::string_view tag, std::string_view what) : tag_(tag), what_(what) {
    last_.reserve(kTextRoom);
}

DeviceFaults::~DeviceFaults() { close_run(); }

void DeviceFaults::close_run() {
    if (repeats_ > 0) diag(tag_, "{}{} (repeated {} more times)", prefix(), last_, repeats_);
    repeats_ = 0;
    last_.clear();
}

FaultAction DeviceFaults::on_error(const audio::EndpointError& e) {
    ++in_a_row_;
    const std::string_view text = std::string_view(e.text).substr(0, kTextRoom);
    if (!last_.empty() && text == last_) {
        ++repeats_;
    } else {
        close_run();
        last_.assign(text);
        diag(tag_, "{}{}", prefix(), e.text);
    }
    if (e.fault == audio::EndpointFault::DeviceLost || e.fault == audio::EndpointFault::NotRunning) return FaultAction::Fatal;
    if (in_a_row_ >= kMaxFailuresInARow) return FaultAction::Fatal;
    return e.fault == audio::EndpointFault::Xrun ? FaultAction::Restart : FaultAction::Retry;
}

void DeviceFaults::on_success() {
    in_a_row_ = 0;
    close_run();
}

audio::EndpointResult<void> restart_stream(audio::AudioClient& client, audio::EndpointFlow flow, std::uint32_t frames,
                                           std::size_t bytes_per_frame) {
    if (auto r = client.recover(); !r) return r;
    if (flow == audio::EndpointFlow::Render) {
        auto buf = client.get_buffer(frames);
        if (!buf) return std::unexpected(buf.error());
        std::memset(*buf, 0, static_cast<std::size_t>(frames) * bytes_per_frame);
        if (auto rel = client.release_buffer(frames, 0); !rel) return rel;
    }
    return client.start();
}

}  // namespace ombrix
