#pragma once
#include <memory>

#include "platform/audio/driver/driver.hpp"

namespace ombrix::audio {

// Lists "JACK" while a server answers (never starting one; libjack's own messages silenced).
// Its driver captures the server's physical capture ports in float32 at the server's period,
// and asks for a reset when the period changes or the server goes away.
std::shared_ptr<DriverProvider> make_jack_provider();

}  // namespace ombrix::audio
