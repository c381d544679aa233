#pragma once
// The device reservation protocol on the session bus: before a program opens a sound card
// directly, it owns the bus name org.freedesktop.ReserveDevice1.Audio<card>, asking the present
// owner (usually the sound server) to let go first. Without a session bus nobody else can hold
// the card through it, so there is nothing to claim.
#include <memory>

#include "platform/audio/endpoint/endpoint.hpp"

namespace ombrix::audio {

class DeviceReservation {
public:
    virtual ~DeviceReservation() = default;  // gives the card back
};

EndpointResult<std::unique_ptr<DeviceReservation>> reserve_audio_device(int card);

}  // namespace ombrix::audio
