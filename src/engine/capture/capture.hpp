#pragma once
// What every capture path does with a block of captured frames: pick the input channel, feed the
// recorder's raw ring, apply the input gain into the input ring, run the direct monitor, raise the
// input meters, count the heartbeat, measure the device's clock and wake the processing thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "engine/chain/chain.hpp"
#include "engine/chain/gain_ramp.hpp"
#include "engine/dsp/input_stage.hpp"
#include "engine/output/clock_dll.hpp"
#include "engine/output/clock_line.hpp"
#include "engine/params.hpp"
#include "engine/processing/parker.hpp"
#include "engine/sample_ring.hpp"
#include "engine/status.hpp"
#include "platform/audio/shared/shared_audio.hpp"
#include "engine/recorder_tap.hpp"

namespace ombrix {

inline constexpr float kCaptureRampCoef = 0.9973992f;  // e^(-1/384): 8 ms at 48 kHz

struct CaptureState {
    DspChain monitor_chain;  // never gates, never mutes
    GainRamp monitor_gain;
    InputStage input_stage;
    SharedParams params;
    SharedStatus status;
    RingProducer input_ring;
    RecorderTap raw_ring;
    ProcessingWaker processing_thread;
    RingProducer direct_ring;  // empty without a monitor device
    ClockDll clock;            // the capture device's clock, published for the outputs
    std::uint64_t clock_frames = 0;
    ServerClock server_clock;  // its rate from the sound server's reports
    audio::StreamTiming timing{};  // the stream's latest report, set before each block
    bool priority_asked = false;
};

// Builds the monitor chain (large: off the audio path) and both ramps at rest.
CaptureState capture_state_new(SharedParams params, SharedStatus status, RingProducer input_ring, RecorderTap raw_ring,
                               ProcessingWaker processing_thread, RingProducer direct_ring);

namespace detail {
inline void raise_peak(float& peak, float v) {
    const float a = std::fabs(v);
    if (a > peak) peak = a;  // a NaN leaves it
}
// Refresh of one block; returns {direct, bypass, pick}.
struct CaptureRefresh {
    bool direct;
    bool bypass;
    std::uint64_t pick;
};
CaptureRefresh capture_refresh(CaptureState& st, std::uint64_t channels);
void capture_finish(CaptureState& st, std::uint64_t frames, std::uint64_t channels, float peak, const float* ch_peak,
                    double arrived);
}  // namespace detail

// One device block. `read(frame, channel)` yields the f32 value of one sample. Allocates nothing,
// takes no lock, never waits. A channel count of 0 means no frames.
template <class Reader>
void process_capture_block(CaptureState& st, std::uint64_t frames, std::uint64_t channels, Reader&& read) {
    // The block's time for the device clock is when it came, before the work on it.
    const double arrived = audio_clock_now();
    if (channels == 0) frames = 0;
    const detail::CaptureRefresh rf = detail::capture_refresh(st, channels);
    const std::uint64_t metered = std::min<std::uint64_t>(channels, 4);
    float ch_peak[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float peak = 0.0f;
    const bool to_direct = rf.direct && static_cast<bool>(st.direct_ring);
    DspChain& mc = st.monitor_chain;

    for (std::uint64_t f = 0; f < frames; ++f) {
        float x = 0.0f;
        for (std::uint64_t j = 0; j < metered; ++j) {
            const float v = read(f, j);
            detail::raise_peak(ch_peak[j], v);
            if (j == rf.pick) x = v;
        }
        if (rf.pick >= 4) x = read(f, rf.pick);

        st.raw_ring.push(x);
        const float y = rf.bypass ? x : input_stage_apply(st.input_stage, x);
        st.input_ring.push(y);
        const float g = gain_ramp_step(st.monitor_gain);
        if (to_direct) {
            const float m = rf.bypass ? x : monitor_chain_process(mc, cut_filter_process(mc.lowcut, y));
            st.direct_ring.push(g * m);
        }
        detail::raise_peak(peak, x);
    }
    detail::capture_finish(st, frames, channels, peak, ch_peak, arrived);
}

// The shared-mode input callbacks: whole interleaved frames of the stream's type.
void capture_cb_i16(CaptureState& st, std::uint64_t channels, std::span<const std::int16_t> data);
void capture_cb_i24(CaptureState& st, std::uint64_t channels, std::span<const std::int32_t> data);
void capture_cb_i32(CaptureState& st, std::uint64_t channels, std::span<const std::int32_t> data);
void capture_cb_f32(CaptureState& st, std::uint64_t channels, std::span<const float> data);

// Builds a paused shared-mode input stream on the named device with the callback of the config's
// sample format and the input error callback. The capture state lives inside the stream.
Result<std::unique_ptr<audio::Stream>> build_input_stream(audio::AudioHost& host, std::string_view device,
                                                          const audio::StreamConfig& cfg, CaptureState state);

}  // namespace ombrix
