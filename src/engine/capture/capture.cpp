/*
 * Supplies the per-block bookkeeping around process_capture_block and the shared-mode stream that
 * feeds it. A device callback stores the stream's timing, then converts samples while the block
 * template runs: capture_refresh reads the parameters before the first frame, and capture_finish
 * publishes clock, meters and counters after the last. The CaptureState carries filters, ramps and
 * clock estimates from one block to the next, so its blocks must be processed one at a time and in
 * order.
 */
#include "engine/capture/capture.hpp"

#include "common/thread.hpp"
#include "engine/capture/sample_formats.hpp"
#include "engine/output/outputs.hpp"

namespace ombrix {

CaptureState capture_state_new(SharedParams params, SharedStatus status, RingProducer input_ring, RecorderTap raw_ring,
                               ProcessingWaker processing_thread, RingProducer direct_ring) {
    return CaptureState{
        .monitor_chain = dsp_chain_new(48000.0f, false),
        .monitor_gain = gain_ramp_new(1.0f, kCaptureRampCoef),
        .input_stage = input_stage_new(),
        .params = std::move(params),
        .status = std::move(status),
        .input_ring = std::move(input_ring),
        .raw_ring = std::move(raw_ring),
        .processing_thread = std::move(processing_thread),
        .direct_ring = std::move(direct_ring),
        .clock = {},
        .clock_frames = 0,
        .server_clock = {},
        .timing = {},
        .priority_asked = false,
    };
}

namespace detail {

// The switches and the channel are read once here, so they hold for the whole block. input_channel
// counts from 1, with 0 treated as 1: a setting of 3 on a stereo stream gives index 2, which is
// cut to 1.
CaptureRefresh capture_refresh(CaptureState& st, std::uint64_t channels) {
    const EngineParams& p = *st.params;
    update_input_stage(st.input_stage, p);
    const bool direct = p.monitor_on.load() && !p.monitor_processed.load();
    const bool bypass = p.bypass.load();
    const std::uint32_t ch = p.input_channel.load();
    std::uint64_t pick = ch == 0 ? 0 : ch - 1;
    // Skipped at zero channels, where channels - 1 would wrap round.
    if (channels > 0) pick = std::min<std::uint64_t>(pick, channels - 1);
    gain_ramp_set_db(st.monitor_gain, p.monitor_gain_db.load());
    if (direct) dsp_chain_update(st.monitor_chain, p);
    return {direct, bypass, pick};
}

void capture_finish(CaptureState& st, std::uint64_t frames, std::uint64_t channels, float peak, const float* ch_peak,
                    double arrived) {
    EngineStatus& s = *st.status;
    // Asked once, on the first block, because this runs on the thread that delivers the audio.
    if (!st.priority_asked) {
        st.priority_asked = true;
        request_device_thread_priority();
    }
    // Added before the update, so the position is the end of this block: after two blocks of 480
    // frames the clock is given 960 with the second arrival time.
    st.clock_frames += frames;
    clock_dll_update(st.clock, static_cast<double>(st.clock_frames), arrived);
    // The line's place comes from the callbacks (the outputs measure the ring's fill from it,
    // against their own callbacks), its rate from the server when it reports.
    server_clock_update(st.server_clock, st.timing.frames, st.timing.time, st.timing.reports);
    // Written as a negation so that a NaN rate also counts as not yet measured.
    if (!(st.clock.rate > 0.0))
        s.capture_clock.announce();
    else
        s.capture_clock.publish(ClockLine{st.clock.pos_ref, st.clock.t_ref, device_clock_rate(st.server_clock, st.clock, arrived),
                                          st.clock.steps});
    s.in_peak.raise(peak);
    // Matches the four-entry peak array of process_capture_block; in_channels below still reports
    // the full count.
    const std::uint64_t metered = std::min<std::uint64_t>(channels, 4);
    for (std::uint64_t j = 0; j < metered; ++j) s.in_ch_peak[j].raise(ch_peak[j]);
    s.in_channels.store(channels, std::memory_order_relaxed);
    s.in_frames.store(frames, std::memory_order_relaxed);
    s.in_callbacks.fetch_add(1, std::memory_order_relaxed);
    // Comes last, so the woken thread finds the block's samples already pushed and the counters
    // raised.
    if (st.processing_thread) st.processing_thread->unpark();
}

}  // namespace detail

namespace {
// Whole frames only: 5 samples on a stereo stream make 2 frames, and the odd sample is left out.
template <class T, class Conv>
void capture_cb(CaptureState& st, std::uint64_t channels, std::span<const T> data, Conv conv) {
    const std::uint64_t frames = channels == 0 ? 0 : data.size() / channels;
    const T* p = data.data();
    process_capture_block(st, frames, channels,
                          [&](std::uint64_t f, std::uint64_t c) { return conv(p[f * channels + c]); });
}
}  // namespace

void capture_cb_i16(CaptureState& st, std::uint64_t channels, std::span<const std::int16_t> data) {
    capture_cb(st, channels, data, sample_from_i16);
}
// The 24-bit value sits in the low bits of the int32 and is scaled by 2^-23, so 4194304 reads as
// 0.5. Left-aligned samples would come out 256 times too large.
void capture_cb_i24(CaptureState& st, std::uint64_t channels, std::span<const std::int32_t> data) {
    capture_cb(st, channels, data, sample_from_i24);
}
void capture_cb_i32(CaptureState& st, std::uint64_t channels, std::span<const std::int32_t> data) {
    capture_cb(st, channels, data, sample_from_i32);
}
void capture_cb_f32(CaptureState& st, std::uint64_t channels, std::span<const float> data) {
    capture_cb(st, channels, data, [](float x) { return x; });
}

Result<std::unique_ptr<audio::Stream>> build_input_stream(audio::AudioHost& host, std::string_view device,
                                                          const audio::StreamConfig& cfg, CaptureState state) {
    // The data callback holds the state by pointer, so copying the callback never duplicates the
    // rings or filters. The status is taken out separately to let the error callback work without
    // touching the state.
    auto st = std::make_shared<CaptureState>(std::move(state));
    SharedStatus status = st->status;
    const std::uint64_t ch = cfg.channels;
    audio::InputDataFn data;
    switch (cfg.format) {
    case audio::SampleFormat::I16:
        data = [st, ch](audio::ConstSampleSpan s) {
            // Must precede the block, since capture_finish feeds this report to the server clock
            // within the same call.
            st->timing = s.timing;
            capture_cb_i16(*st, ch, s.as<std::int16_t>());
        };
        break;
    case audio::SampleFormat::I24:
        data = [st, ch](audio::ConstSampleSpan s) {
            st->timing = s.timing;
            capture_cb_i24(*st, ch, s.as<std::int32_t>());
        };
        break;
    case audio::SampleFormat::I32:
        data = [st, ch](audio::ConstSampleSpan s) {
            st->timing = s.timing;
            capture_cb_i32(*st, ch, s.as<std::int32_t>());
        };
        break;
    case audio::SampleFormat::F32:
        data = [st, ch](audio::ConstSampleSpan s) {
            st->timing = s.timing;
            capture_cb_f32(*st, ch, s.as<float>());
        };
        break;
    }
    return host.open_input(device, cfg, std::move(data),
                           [status](const audio::StreamError& e) { input_stream_error_cb(*status, e.text); });
}

}  // namespace ombrix
