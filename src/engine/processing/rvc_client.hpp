#pragma once
// The processing thread's side of the AI voice client: the two block queues, the loaded flag and
// the four parameter cells. The client thread (src/ai_voice) takes blocks from `audio_in` and
// returns converted ones on `audio_out`; engine tests may play that part themselves. The queues
// are made with the client, so the processing side never allocates, locks or waits.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <span>

#include "common/atomic_f32.hpp"
#include "common/spsc_queue.hpp"

namespace ombrix {

inline constexpr std::size_t kRvcBlockSamples = 480;
inline constexpr std::size_t kRvcQueueBlocks = 64;
using RvcBlock = std::array<float, kRvcBlockSamples>;

struct RvcControl;  // the client thread's side: status, commands, thread (src/ai_voice)

struct RvcClient {
    SpscQueue<RvcBlock, kRvcQueueBlocks> audio_in;   // processing thread → client thread
    SpscQueue<RvcBlock, kRvcQueueBlocks> audio_out;  // converted blocks back
    std::atomic<bool> loaded{false};
    AtomicF32 pitch_st{0.0f};
    AtomicF32 index_rate{0.5f};
    AtomicF32 chunk_ms{140.0f};
    AtomicF32 protect{0.33f};
    std::shared_ptr<RvcControl> control;  // null when no client thread runs (engine tests)
};

using SharedRvcClient = std::shared_ptr<RvcClient>;

// One 480-sample block, in place. Off (or nothing loaded): stale converted blocks are thrown away
// and the block stays as it is. On: the block is offered for conversion (dropped when 64 wait)
// and the oldest converted block waiting, if any, is mixed in; none waiting leaves it dry.
inline void rvc_process_block(RvcClient& c, std::span<float, kRvcBlockSamples> block, bool enabled, float mix) {
    RvcBlock wet;
    if (!enabled || !c.loaded.load(std::memory_order_acquire)) {
        while (c.audio_out.try_pop(wet)) {
        }
        return;
    }
    RvcBlock dry;
    std::copy(block.begin(), block.end(), dry.begin());
    c.audio_in.try_push(dry);
    if (!c.audio_out.try_pop(wet)) return;
    if (!(mix == mix)) return;  // NaN mix: dry
    const float m = std::clamp(mix, 0.0f, 1.0f);
    if (m >= 0.999f) {
        std::copy(wet.begin(), wet.end(), block.begin());
    } else if (m > 0.001f) {
        for (std::size_t i = 0; i < kRvcBlockSamples; ++i) block[i] = dry[i] * (1.0f - m) + wet[i] * m;
    }
}

}  // namespace ombrix
