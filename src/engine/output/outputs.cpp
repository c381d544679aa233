/*
 * Fills the cable and monitor streams one device period at a time. The builders move an output's
 * state behind a shared pointer and hand the device a callback chosen by sample format; that
 * callback runs a shared template with the matching sample converter. Both templates meet in
 * `fill_interleaved`, which updates the clocks, pulls mono samples from a ring through the drift
 * resampler and spreads them over the channels. The resampler, server clock and priority flag
 * carry over from one period to the next, while parameters and status are shared with the rest of
 * the engine.
 */
#include "engine/output/outputs.hpp"

#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "common/thread.hpp"

namespace ombrix {

CableOutput cable_output_new(std::uint64_t channels, RingConsumer source, std::uint64_t latency_samples,
                             SharedStatus status) {
    // At least one channel, because the fill divides the buffer's length by this count.
    return CableOutput{std::max<std::uint64_t>(channels, 1), std::move(source), std::move(status),
                       drift_resampler_new(latency_samples), {}};
}

MonitorOutput monitor_output_new(std::uint64_t channels, RingConsumer processed, RingConsumer direct,
                                 std::uint64_t latency_samples, SharedParams params, SharedStatus status) {
    // Read before `params` is moved from below: the braces are evaluated left to right, so by the
    // last field the pointer would already be null.
    const bool use_processed = params->monitor_processed.load();
    return MonitorOutput{std::max<std::uint64_t>(channels, 1), std::move(processed), std::move(direct),
                         std::move(params), std::move(status), drift_resampler_new(latency_samples), {}, use_processed};
}

namespace {


// The flag belongs to one output's state, so each stream asks for itself. It is set before the
// request, which is therefore not repeated whatever its outcome.
void ask_priority_once(bool& asked) {
    if (asked) return;
    asked = true;
    request_device_thread_priority();
}

// Works for one period of either output. `conv` turns a float sample into the stream's type, and
// `frames_out` receives the whole frames in the buffer.
template <class T, class Conv>
PeriodStats fill_interleaved(DriftResampler& r, ServerClock& server, const audio::StreamTiming& timing, RingConsumer& src,
                             const EngineStatus& status, std::uint64_t channels, std::span<T> data,
                             std::uint64_t& frames_out, Conv conv) {
    // Rounds down: 7 values at 2 channels make 3 frames, and the seventh value is not written.
    const std::uint64_t frames = data.size() / channels;
    frames_out = frames;
    T* p = data.data();
    PeriodClock clk = period_clock_now(status.capture_clock);
    // The device's rate from the server's reports, the callbacks' own when it gives none.
    server_clock_update(server, timing.frames, timing.time, timing.reports);
    // Must follow the update above, so that the rate takes this period's report into account.
    clk.own_rate = device_clock_rate(server, r.clock, clk.now);
    // The sample is converted once per frame, then copied. With 2 channels, frame 5 lands in
    // values 10 and 11.
    return fill_period(r, src, frames, clk, [&](std::uint64_t i, float s) {
        const T v = conv(s);
        T* f = p + i * channels;
        for (std::uint64_t ch = 0; ch < channels; ++ch) f[ch] = v;
    });
}

// Adds the status figures to the shared fill. They are separate readings that order no other data,
// hence the relaxed stores.
template <class T, class Conv>
void cable_cb(CableOutput& o, std::span<T> data, const audio::StreamTiming& timing, Conv conv) {
    ask_priority_once(o.priority_asked);
    std::uint64_t frames = 0;
    EngineStatus& s = *o.status;
    const PeriodStats st = fill_interleaved(o.resampler, o.server_clock, timing, o.source, s, o.channels, data, frames, conv);
    if (st.underrun) s.cable_underruns.fetch_add(1, std::memory_order_relaxed);
    s.out_peak.raise(st.peak);
    // Taken after the fill, so it shows what the period left in the ring.
    s.cable_fill.store(o.source.available(), std::memory_order_relaxed);
    s.cable_frames.store(frames, std::memory_order_relaxed);
}

template <class T, class Conv>
void monitor_cb(MonitorOutput& o, std::span<T> data, const audio::StreamTiming& timing, Conv conv) {
    ask_priority_once(o.priority_asked);
    // Read once per period: the reset, the ring played and the ring drained must all agree even if
    // the setting changes meanwhile.
    const bool p = o.params->monitor_processed.load();
    // The resampler's state was built up on the other ring, so it starts afresh before the first
    // period from the new one.
    if (p != o.use_processed) {
        o.use_processed = p;
        reset(o.resampler);
    }
    RingConsumer& selected = p ? o.processed_source : o.direct_source;
    RingConsumer& other = p ? o.direct_source : o.processed_source;
    // The ring not listened to never keeps more than one period of old samples.
    if (other) other.skip(other.available());
    std::uint64_t frames = 0;
    if (!selected) {
        // Without a ring for this source the monitor decays like an empty one.
        for (T& v : data) v = conv(0.0f);
        return;
    }
    // The returned stats are dropped; monitor underruns and peaks do not enter the cable's
    // figures.
    fill_interleaved(o.resampler, o.server_clock, timing, selected, *o.status, o.channels, data, frames, conv);
}

constexpr auto conv_f32 = [](float s) { return s; };
constexpr auto conv_i32 = [](float s) { return output_sample_i32(s); };
// Shares its 32-bit integer type with `conv_i32`, so the buffer's type cannot tell the two apart;
// the callback chosen for the format must.
constexpr auto conv_i24 = [](float s) { return output_sample_i24(s); };
constexpr auto conv_i16 = [](float s) { return output_sample_i16(s); };

}  // namespace


void cable_output_cb_f32(CableOutput& o, std::span<float> d, const audio::StreamTiming& t) { cable_cb(o, d, t, conv_f32); }
void cable_output_cb_i32(CableOutput& o, std::span<std::int32_t> d, const audio::StreamTiming& t) { cable_cb(o, d, t, conv_i32); }
void cable_output_cb_i24(CableOutput& o, std::span<std::int32_t> d, const audio::StreamTiming& t) { cable_cb(o, d, t, conv_i24); }
void cable_output_cb_i16(CableOutput& o, std::span<std::int16_t> d, const audio::StreamTiming& t) { cable_cb(o, d, t, conv_i16); }
void monitor_output_cb_f32(MonitorOutput& o, std::span<float> d, const audio::StreamTiming& t) { monitor_cb(o, d, t, conv_f32); }
void monitor_output_cb_i32(MonitorOutput& o, std::span<std::int32_t> d, const audio::StreamTiming& t) { monitor_cb(o, d, t, conv_i32); }
void monitor_output_cb_i24(MonitorOutput& o, std::span<std::int32_t> d, const audio::StreamTiming& t) { monitor_cb(o, d, t, conv_i24); }
void monitor_output_cb_i16(MonitorOutput& o, std::span<std::int16_t> d, const audio::StreamTiming& t) { monitor_cb(o, d, t, conv_i16); }

void input_stream_error_cb(EngineStatus& status, std::string_view error) {
    diag("input", "stream error: {}", error);
    status.set_error(fmt::format("Mic stream error: {}", error));
}
void output_stream_error_cb(EngineStatus& status, std::string_view error) {
    diag("cable", "stream error: {}", error);
    status.set_error(fmt::format("{} stream error: {}", "cable", error));
}
void monitor_stream_error_cb(EngineStatus& status, std::string_view error) {
    diag("monitor", "stream error: {}", error);
    status.set_error(fmt::format("monitor stream error: {}", error));
}

std::uint64_t latency_frames(float latency_ms) {
    // 20 ms gives 960 frames; 0.01 ms gives 0.48, which truncates to 0.
    const float f = std::max(latency_ms, 0.0f) * 48000.0f / 1000.0f;
    // Catches NaN, which `std::max` passes through when it is the first argument.
    if (!(f >= 0.0f)) return 0;
    // The literal rounds to 2^64 as a float, so every value past this test fits the cast, and
    // infinity saturates here.
    if (f >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

Result<std::unique_ptr<audio::Stream>> build_cable_stream(audio::AudioHost& host, std::string_view device,
                                                          const audio::StreamConfig& cfg, CableOutput out) {
    // The stream's config overrides the count given at construction, since it decides how the
    // device's buffer is interleaved.
    out.channels = std::max<std::uint64_t>(cfg.channels, 1);
    // The data callback shares ownership, so the state lasts as long as the callback does.
    auto state = std::make_shared<CableOutput>(std::move(out));
    // Copied out for the error callback, which then keeps only the status alive, not the rings and
    // resampler.
    SharedStatus status = state->status;
    audio::OutputDataFn data;
    switch (cfg.format) {
    case audio::SampleFormat::F32: data = [state](audio::SampleSpan s) { cable_output_cb_f32(*state, s.as<float>(), s.timing); }; break;
    case audio::SampleFormat::I32: data = [state](audio::SampleSpan s) { cable_output_cb_i32(*state, s.as<std::int32_t>(), s.timing); }; break;
    // 24-bit samples travel in 32-bit integers, hence the same span type as I32 with a different
    // converter.
    case audio::SampleFormat::I24: data = [state](audio::SampleSpan s) { cable_output_cb_i24(*state, s.as<std::int32_t>(), s.timing); }; break;
    case audio::SampleFormat::I16: data = [state](audio::SampleSpan s) { cable_output_cb_i16(*state, s.as<std::int16_t>(), s.timing); }; break;
    }
    // A failure to open goes back to the caller unchanged.
    return host.open_output(device, cfg, std::move(data),
                            [status](const audio::StreamError& e) { output_stream_error_cb(*status, e.text); });
}

Result<std::unique_ptr<audio::Stream>> build_monitor_stream(audio::AudioHost& host, std::string_view device,
                                                            const audio::StreamConfig& cfg, MonitorOutput out) {
    out.channels = std::max<std::uint64_t>(cfg.channels, 1);
    // Both rings move in together, so switching the monitored source needs no new stream.
    auto state = std::make_shared<MonitorOutput>(std::move(out));
    SharedStatus status = state->status;
    audio::OutputDataFn data;
    switch (cfg.format) {
    case audio::SampleFormat::F32: data = [state](audio::SampleSpan s) { monitor_output_cb_f32(*state, s.as<float>(), s.timing); }; break;
    case audio::SampleFormat::I32: data = [state](audio::SampleSpan s) { monitor_output_cb_i32(*state, s.as<std::int32_t>(), s.timing); }; break;
    case audio::SampleFormat::I24: data = [state](audio::SampleSpan s) { monitor_output_cb_i24(*state, s.as<std::int32_t>(), s.timing); }; break;
    case audio::SampleFormat::I16: data = [state](audio::SampleSpan s) { monitor_output_cb_i16(*state, s.as<std::int16_t>(), s.timing); }; break;
    }
    return host.open_output(device, cfg, std::move(data),
                            [status](const audio::StreamError& e) { monitor_stream_error_cb(*status, e.text); });
}

}  // namespace ombrix
