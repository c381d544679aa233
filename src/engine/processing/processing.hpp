#pragma once
// The processing thread "ombrix-processing": takes the captured samples from the input ring, runs
// them through the chain in the patch graph's order (noise suppression and AI voice on whole
// 480-sample blocks, the other nodes per sample), and feeds the cable, recorder and monitor rings,
// the speech feed and the meters.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "engine/chain/chain.hpp"
#include "engine/chain/spectrum.hpp"
#include "engine/ns/ns.hpp"
#include "engine/params.hpp"
#include "engine/processing/parker.hpp"
#include "engine/processing/rvc_client.hpp"
#include "engine/processing/speech_feed.hpp"
#include "engine/sample_ring.hpp"
#include "engine/status.hpp"
#include "engine/recorder_tap.hpp"

namespace ombrix {

inline constexpr std::size_t kProcessingBlock = 480;

// The reply once the first noise-suppression model is loaded.
struct NsLoadResult {
    bool models_enabled = false;
    bool nvafx_available = false;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Everything the pipeline start hands the thread.
struct ProcessingInputs {
    Sender<NsLoadResult> load_result;
    SpeechSender speech;           // empty: no speech feed
    SharedParams params;
    RingConsumer input;
    RingProducer cable;
    RecorderTap processed_tap;
    SharedStatus status;
    StopFlag stop;
    RingProducer monitor;          // empty without a monitor device
    SharedRvcClient ai_client;     // null: no AI voice
    float sample_rate = 48000.0f;
    bool models_enabled = true;
    ProcessingWaker waker;         // the thread parks on it; the capture path unparks it
    NsBackend ns_backend;          // the model runtime (tests put their own in)
};

// A filter-only copy of the chain that shapes the output spectrum.
struct DisplayChain {
    CutFilter lowcut;
    CutFilter highcut;
    EqState eq;
    DeEsserState deesser;
};

struct ProcessingState {
    ProcessingInputs io;
    NsState ns;
    DspChain chain;
    DisplayChain display;
    std::optional<SpectrumAnalyser> in_analyser;   // absent when the FFT could not be planned
    std::optional<SpectrumAnalyser> out_analyser;
    std::array<float, kProcessingBlock> in_block{};
    std::array<float, kProcessingBlock> out_block{};
    std::array<std::int16_t, kProcessingBlock> speech_block{};
    std::uint32_t speech_index = 0;
    std::array<float, 3> decimation{};
    std::uint32_t decimation_count = 0;
    // The click shield keys on RNNoise's voice probability; a build without its weights reads
    // every block as silence, which would hold the output down for good, so the shield stays off.
    bool shield_usable = true;
    bool ns_skipped = false;  // blocks ran without noise suppression since it last ran
    SpeechBlock speech_bytes{};
    GainRamp path_gain;  // the first pass jumps to both targets
    GainRamp monitor_gain;
};

// Start: builds the noise suppression (loading the first model), sends the load reply, raises
// the calling thread's priority, then builds the chain, the display chain and the analysers.
std::unique_ptr<ProcessingState> processing_start(ProcessingInputs io);

// One pass without the wait: reads the parameters once and processes every whole block waiting.
// Allocates nothing, takes no lock, never waits.
void processing_pass(ProcessingState& st);

// The thread body: start, then passes until the stop flag is set, each after a wait of at most
// 5 ms for the capture path's wake-up.
void processing_thread_main(ProcessingInputs io);

// Spawns "ombrix-processing" running processing_thread_main.
Result<NamedThread> spawn_processing_thread(ProcessingInputs io);

}  // namespace ombrix
