#pragma once
// The audio side's ends of the take recorder: two taps on sample rings that the capture side
// (raw) and the processing thread (processed) fill, and what keeps the recorder alive while an
// engine runs. The recorder itself lives above the engine.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/sample_ring.hpp"

namespace ombrix {

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The producer end of one recorder ring. A sample that meets a full ring is dropped and counted;
// a tap without a ring (an engine run without a recorder) takes nothing.
// Lock-free and allocation-free: safe on the audio threads.
struct RecorderTap {
    RingProducer ring;
    SharedCounter dropped;  // shared by both taps of a recorder

    bool push(float x) noexcept {
        if (!ring) return false;
        if (ring.push(x)) return true;
        dropped->fetch_add(1, std::memory_order_relaxed);
        return false;
    }
};

// The recorder as an engine run holds it; releasing it stops a running take and ends the
// recorder's thread.
class RecorderLink {
public:
    virtual ~RecorderLink() = default;
};

// What a start gets from the recorder: the two taps and the recorder's owner.
struct RecorderAttachment {
    RecorderTap raw_tap;
    RecorderTap processed_tap;
    std::unique_ptr<RecorderLink> owner;
};

}  // namespace ombrix
