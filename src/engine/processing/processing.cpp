#include "engine/processing/processing.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/capture/sample_formats.hpp"
#include "engine/ns/rnnoise.hpp"
#include "settings/config.hpp"

namespace ombrix {

namespace {

constexpr std::uint32_t kKindHpf = static_cast<std::uint32_t>(BlueprintKind::Hpf);
constexpr std::uint32_t kKindDenoise = static_cast<std::uint32_t>(BlueprintKind::Denoise);
constexpr std::uint32_t kKindEq = static_cast<std::uint32_t>(BlueprintKind::Eq);
constexpr std::uint32_t kKindDeEss = static_cast<std::uint32_t>(BlueprintKind::DeEss);
constexpr std::uint32_t kKindLimiter = static_cast<std::uint32_t>(BlueprintKind::Limiter);
constexpr std::uint32_t kKindAiVoice = static_cast<std::uint32_t>(BlueprintKind::AiVoice);


// Time-critical priority: SCHED_FIFO when the system grants it; a refusal leaves the thread as
// it is. Stands in for the platform's thread-priority layer until that exists.
void raise_to_time_critical() {
    sched_param sp{};
    sp.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 10);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}


// The order read once per pass.
struct Order {
    std::array<BlueprintKind, kMaxChain> kinds{};
    std::uint32_t len = 0;
    bool has_hpf = false;
    bool has_limiter = false;
    bool has_ai = false;
    std::int32_t first_denoise = -1;
};

Order order_of(const OrderSnapshot& snap) {
    Order o;
    o.len = std::min<std::uint32_t>(snap.len, kMaxChain);
    for (std::uint32_t i = 0; i < o.len; ++i) {
        std::uint32_t v = snap.kinds[i];
        if (v < 1 || v > 9) v = 0;
        o.kinds[i] = static_cast<BlueprintKind>(v);
        if (v == kKindHpf) o.has_hpf = true;
        if (v == kKindLimiter) o.has_limiter = true;
        if (v == kKindAiVoice) o.has_ai = true;
        if (v == kKindDenoise && o.first_denoise < 0) o.first_denoise = static_cast<std::int32_t>(i);
    }
    return o;
}

void feed_spectra(ProcessingState& st, const Order& o, float x) {
    EngineStatus& status = *st.io.status;
    if (st.in_analyser && spectrum_push(*st.in_analyser, x)) spectrum_publish(*st.in_analyser, status.in_spectrum);
    DisplayChain& d = st.display;
    float y = x;
    for (std::uint32_t k = 0; k < o.len; ++k) {
        const auto kind = static_cast<std::uint32_t>(o.kinds[k]);
        if (kind == kKindHpf) {
            y = cut_filter_process(d.lowcut, y);
        } else if (kind == kKindEq) {
            if (!o.has_hpf) y = cut_filter_process(d.lowcut, y);
            y = cut_filter_process(d.highcut, y);
            y = eq_process(d.eq, y);
        } else if (kind == kKindDeEss) {
            if (d.deesser.on) y = deesser_process(d.deesser, y);
        }
    }
    if (st.out_analyser && spectrum_push(*st.out_analyser, y)) spectrum_publish(*st.out_analyser, status.out_spectrum);
}

void feed_raw_spectra(ProcessingState& st, float x) {
    EngineStatus& status = *st.io.status;
    if (st.in_analyser && spectrum_push(*st.in_analyser, x)) spectrum_publish(*st.in_analyser, status.in_spectrum);
    if (st.out_analyser && spectrum_push(*st.out_analyser, x)) spectrum_publish(*st.out_analyser, status.out_spectrum);
}

void speech_feed_sample(ProcessingState& st, float y) {
    st.decimation[st.decimation_count++] = y;
    if (st.decimation_count < 3) return;
    st.decimation_count = 0;
    const float s = 0.25f * st.decimation[0] + 0.5f * st.decimation[1] + 0.25f * st.decimation[2];
    st.speech_block[st.speech_index] = output_sample_i16(s);
    if (st.speech_index == kProcessingBlock - 1) {
        for (std::size_t i = 0; i < kProcessingBlock; ++i) {
            const auto u = static_cast<std::uint16_t>(st.speech_block[i]);
            st.speech_bytes[2 * i] = static_cast<std::uint8_t>(u & 0xff);
            st.speech_bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        }
        st.io.speech.try_send(st.speech_bytes);
        st.speech_index = 0;
    } else {
        ++st.speech_index;
    }
}

}  // namespace

std::unique_ptr<ProcessingState> processing_start(ProcessingInputs io) {
    const EngineParams& p = *io.params;
    std::uint32_t mode = p.ns_mode.load();
    if (mode >= 7) mode = 0;
    NsState ns = ns_state_new(io.models_enabled, static_cast<NsMode>(mode), p.ns_strength_db.load(),
                              p.ns_post_filter.load(), p.ns_rtx_intensity.load(), io.ns_backend);
    // Later mode switches load on the loader thread; without it they load here, as a last resort.
    (void)ns_attach_loader(ns);
    // A start that stopped waiting is no reason not to run.
    (void)io.load_result.try_send(NsLoadResult{ns.models_enabled, ns.nvafx_available});
    raise_to_time_critical();

    const float fs = io.sample_rate;
    auto st = std::make_unique<ProcessingState>();
    st->io = std::move(io);
    st->ns = std::move(ns);
    st->shield_usable = rnnoise::weights_available();
    st->chain = dsp_chain_new(fs, true);
    st->display = DisplayChain{cut_filter_new(fs), cut_filter_new(fs), eq_state_new(fs), deesser_new(fs)};
    if (auto a = spectrum_new(fs)) st->in_analyser.emplace(std::move(*a));
    if (auto a = spectrum_new(fs)) st->out_analyser.emplace(std::move(*a));
    st->path_gain = gain_ramp_new(1.0f, one_pole_coef(5.0f, fs));
    st->monitor_gain = gain_ramp_new(1.0f, one_pole_coef(8.0f, fs));
    return st;
}

void processing_pass(ProcessingState& st) {
    ProcessingInputs& io = st.io;
    const EngineParams& p = *io.params;
    EngineStatus& status = *io.status;

    const bool ui_visible = p.ui_visible.load();
    const bool speech_on = p.speech_feed_on.load();
    // The order and the bands are read once, whole, for everything this pass does.
    (void)read_order(p, st.chain.order);
    (void)read_eq_bands(p, st.chain.bands);
    const OrderSnapshot& shape = st.chain.order;
    dsp_chain_update(st.chain, p, shape, st.chain.bands);
    if (ui_visible) {
        DisplayChain& d = st.display;
        update_lowcut(d.lowcut, p);
        update_highcut(d.highcut, p);
        update_eq(d.eq, p, st.chain.bands);
        deesser_update(d.deesser, p.deesser_on.load(), finite_param(p, &EngineParams::deesser_threshold_db),
                       finite_param(p, &EngineParams::deesser_amount_db));
    }

    const Order order = order_of(shape);
    const bool bypass = p.bypass.load();
    const bool muted = p.muted.load();
    const bool chain_valid = shape.valid;

    std::uint32_t mode = 0;
    // With the Denoise node on the path, a switch to OFF runs through the stage too, which fades
    // and lines the input up with what played, until the input plays as it comes again.
    bool ns_stage = false;
    if (order.first_denoise >= 0 && !bypass && chain_valid) {
        mode = p.ns_mode.load();
        if (mode >= 7) mode = 0;
        if (mode >= 4 && mode <= 6 && !st.ns.nvafx_available) mode = st.ns.models_enabled ? 2 : 1;
        if ((mode == 2 || mode == 3) && !st.ns.models_enabled) mode = 1;
        ns_stage = mode != 0 || !ns_passes_through(st.ns);
    }
    const float ns_strength = p.ns_strength_db.load();
    const float ns_post = kNsPostFilterRange.clamp(p.ns_post_filter.load());
    const float ns_kb = st.shield_usable ? kUnitRange.clamp(p.ns_keyboard_guard.load()) : 0.0f;
    const float ns_rtx = kUnitRange.clamp(p.ns_rtx_intensity.load());
    const float ai_mix = kUnitRange.clamp(p.ai_mix.load());
    const bool ai_active = order.has_ai && !bypass && chain_valid && p.ai_on.load();

    RvcClient* ai = io.ai_client.get();
    if (ai) {
        ai->pitch_st.store(p.ai_pitch_st.load());
        ai->index_rate.store(p.ai_index_rate.load());
        ai->chunk_ms.store(p.ai_chunk_ms.load());
        ai->protect.store(p.ai_protect.load());
    }

    const bool monitor_wanted = p.monitor_on.load() && p.monitor_processed.load() && static_cast<bool>(io.monitor);
    const bool speech_wanted = static_cast<bool>(io.speech) && speech_on;
    gain_ramp_set(st.path_gain, chain_valid ? 1.0f : 0.0f);
    gain_ramp_set_db(st.monitor_gain, p.monitor_gain_db.load());

    const bool whole_blocks = ns_stage || ai_active;
    float* in = st.in_block.data();
    float* out = st.out_block.data();

    for (;;) {
        const std::uint64_t waiting = io.input.available();
        std::uint64_t n = 0;
        if (whole_blocks)
            n = waiting >= kProcessingBlock ? kProcessingBlock : 0;
        else
            n = std::min<std::uint64_t>(waiting, kProcessingBlock);
        if (n == 0) break;
        if (!io.input.read_block(n, in)) break;

        bool bypassed_block = false;
        if (ns_stage) {
            const auto first = static_cast<std::uint32_t>(order.first_denoise);
            for (std::uint64_t i = 0; i < n; ++i) {
                float x = in[i];
                for (std::uint32_t k = 0; k < first; ++k)
                    if (order.kinds[k] != BlueprintKind{}) x = process_node(st.chain, order.kinds[k], x);
                in[i] = x;
            }
            const NsResult r = ns_process(st.ns, static_cast<NsMode>(mode), std::span<const float, kNsBlock>(in, kNsBlock),
                                          std::span<float, kNsBlock>(out, kNsBlock), ns_strength, ns_post, ns_kb, ns_rtx);
            status.ns_vad.store(r.vad);
            status.shield_gain.store(r.shield_gain);
            // What plays, which lags the wanted mode while its engine loads.
            status.ns_delay.store(EngineStatus::pack_ns_delay(std::uint32_t(st.ns.running), ns_running_delay(st.ns)),
                                  std::memory_order_relaxed);
            for (std::uint64_t i = 0; i < n; ++i) {
                float y = out[i];
                if (ui_visible) feed_spectra(st, order, y);
                for (std::uint32_t k = first + 1; k < order.len; ++k)
                    if (order.kinds[k] != BlueprintKind{}) y = process_node(st.chain, order.kinds[k], y);
                if (!order.has_limiter) y = no_limiter_process(st.chain, y);
                out[i] = y;
            }
            if (ai_active && ai) rvc_process_block(*ai, std::span<float, kRvcBlockSamples>(out, kRvcBlockSamples), true, ai_mix);
        } else {
            std::copy(in, in + n, out);
            status.ns_delay.store(EngineStatus::pack_ns_delay(0, 0), std::memory_order_relaxed);
            status.ns_vad.store(1.0f);
            status.shield_gain.store(1.0f);
            if (bypass) {
                bypassed_block = true;
                if (ui_visible)
                    for (std::uint64_t i = 0; i < n; ++i) feed_raw_spectra(st, in[i]);
                if (muted) std::fill(out, out + n, 0.0f);
            } else {
                for (std::uint64_t i = 0; i < n; ++i) {
                    float x = out[i];
                    if (ui_visible) feed_spectra(st, order, x);
                    for (std::uint32_t k = 0; k < order.len; ++k)
                        if (order.kinds[k] != BlueprintKind{}) x = process_node(st.chain, order.kinds[k], x);
                    if (!order.has_limiter) x = no_limiter_process(st.chain, x);
                    out[i] = x;
                }
                if (ai_active && ai && n == kProcessingBlock)
                    rvc_process_block(*ai, std::span<float, kRvcBlockSamples>(out, kRvcBlockSamples), true, ai_mix);
            }
        }

        for (std::uint64_t i = 0; i < n; ++i) {
            float y = out[i] * gain_ramp_step(st.path_gain);
            out[i] = y;
            io.cable.push(y);
            io.processed_tap.push(y);
            if (speech_wanted) speech_feed_sample(st, y);
            const float g = gain_ramp_step(st.monitor_gain);
            if (monitor_wanted) io.monitor.push(y * g);
        }

        if (!bypassed_block) {
            status.gate_gain.store(st.chain.gate.gain_readout);
            status.deess_gr_db.store(st.chain.deesser.reduction_readout);
            status.comp_gr_db.store(st.chain.comp.gr_db);
            status.limiter_gr_db.store(st.chain.limiter.gr_db);
            // A NaN that got into an envelope costs at most this block.
            dsp_chain_heal(st.chain);
        }
    }
}

void processing_thread_main(ProcessingInputs io) {
    ProcessingWaker waker = io.waker;
    StopFlag stop = io.stop;
    std::unique_ptr<ProcessingState> st = processing_start(std::move(io));
    while (!stop->load(std::memory_order_acquire)) {
        if (waker)
            waker->park_for(std::chrono::milliseconds(5));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop->load(std::memory_order_acquire)) break;
        processing_pass(*st);
    }
}

Result<NamedThread> spawn_processing_thread(ProcessingInputs io) {
    auto shared = std::make_shared<ProcessingInputs>(std::move(io));
    return NamedThread::spawn("ombrix-processing", [shared] { processing_thread_main(std::move(*shared)); });
}

}  // namespace ombrix
