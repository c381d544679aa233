#include "engine/processing/processing.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/capture/sample_formats.hpp"
#include "engine/ns/rnnoise.hpp"
#include "engine/types.hpp"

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

namespace {

// What one pass reads of the parameters, once, for every block it runs.
struct PassParams {
    Order order;
    std::uint32_t ns_mode = 0;  // 0: no suppression this pass (OFF, or the Denoise node does not run)
    // The block goes through the noise-suppression stage: a mode runs, or a switch to OFF still
    // fades and lines the input up with what played, until the input plays as it comes again.
    bool ns_stage = false;
    float ns_strength = 0.0f;
    float ns_post = 0.0f;
    float ns_kb = 0.0f;
    float ns_rtx = 0.0f;
    float ai_mix = 0.0f;
    bool ui_visible = false;
    bool bypass = false;
    bool muted = false;
    bool chain_valid = false;
    bool ai_active = false;
    bool monitor_wanted = false;
    bool speech_wanted = false;
    bool whole_blocks = false;  // noise suppression and AI voice take exactly one block at a time
};

// The noise-suppression mode that runs: the wanted one, or its designed fall-back when its
// engine cannot run in this build or on this machine.
std::uint32_t effective_ns_mode(const ProcessingState& st, const EngineParams& p, const Order& order, bool bypass,
                                bool chain_valid) {
    if (order.first_denoise < 0 || bypass || !chain_valid) return 0;
    std::uint32_t mode = p.ns_mode.load();
    if (mode >= 7) mode = 0;
    if (mode >= 4 && mode <= 6 && !st.ns.nvafx_available) mode = st.ns.models_enabled ? 2 : 1;
    if ((mode == 2 || mode == 3) && !st.ns.models_enabled) mode = 1;
    return mode;
}

// Reads the order and the bands whole, brings the chain and the display chain up to date, and
// takes the pass's parameters.
PassParams begin_pass(ProcessingState& st) {
    ProcessingInputs& io = st.io;
    const EngineParams& p = *io.params;
    PassParams pp;
    pp.ui_visible = p.ui_visible.load();
    (void)read_order(p, st.chain.order);
    (void)read_eq_bands(p, st.chain.bands);
    const OrderSnapshot& shape = st.chain.order;
    dsp_chain_update(st.chain, p, shape, st.chain.bands);
    if (pp.ui_visible) {
        DisplayChain& d = st.display;
        update_lowcut(d.lowcut, p);
        update_highcut(d.highcut, p);
        update_eq(d.eq, p, st.chain.bands);
        deesser_update(d.deesser, p.deesser_on.load(), finite_param(p, &EngineParams::deesser_threshold_db),
                       finite_param(p, &EngineParams::deesser_amount_db));
    }

    pp.order = order_of(shape);
    pp.bypass = p.bypass.load();
    pp.muted = p.muted.load();
    pp.chain_valid = shape.valid;
    pp.ns_mode = effective_ns_mode(st, p, pp.order, pp.bypass, pp.chain_valid);
    pp.ns_strength = p.ns_strength_db.load();
    pp.ns_post = kNsPostFilterRange.clamp(p.ns_post_filter.load());
    pp.ns_kb = st.shield_usable ? kUnitRange.clamp(p.ns_keyboard_guard.load()) : 0.0f;
    pp.ns_rtx = kUnitRange.clamp(p.ns_rtx_intensity.load());
    pp.ai_mix = kUnitRange.clamp(p.ai_mix.load());
    pp.ai_active = pp.order.has_ai && !pp.bypass && pp.chain_valid && p.ai_on.load();
    pp.monitor_wanted = p.monitor_on.load() && p.monitor_processed.load() && static_cast<bool>(io.monitor);
    pp.speech_wanted = static_cast<bool>(io.speech) && p.speech_feed_on.load();
    pp.ns_stage = pp.order.first_denoise >= 0 && !pp.bypass && pp.chain_valid &&
                  (pp.ns_mode != 0 || !ns_passes_through(st.ns));
    pp.whole_blocks = pp.ns_stage || pp.ai_active;

    if (RvcClient* ai = io.ai_client.get()) {
        ai->pitch_st.store(p.ai_pitch_st.load());
        ai->index_rate.store(p.ai_index_rate.load());
        ai->chunk_ms.store(p.ai_chunk_ms.load());
        ai->protect.store(p.ai_protect.load());
    }
    gain_ramp_set(st.path_gain, pp.chain_valid ? 1.0f : 0.0f);
    gain_ramp_set_db(st.monitor_gain, p.monitor_gain_db.load());
    return pp;
}

// How many input samples the next block takes: exactly one block when noise suppression or AI
// voice runs, else whatever waits, up to one block; 0 when that much has not arrived.
std::uint64_t next_block_size(ProcessingState& st, const PassParams& pp) {
    const std::uint64_t waiting = st.io.input.available();
    if (pp.whole_blocks) return waiting >= kProcessingBlock ? kProcessingBlock : 0;
    return std::min<std::uint64_t>(waiting, kProcessingBlock);
}

void run_nodes(ProcessingState& st, const Order& o, std::uint32_t from, std::uint32_t to, float& x) {
    for (std::uint32_t k = from; k < to; ++k)
        if (o.kinds[k] != BlueprintKind{}) x = process_node(st.chain, o.kinds[k], x);
}

// One whole block through the nodes before the Denoise node, noise suppression, then the nodes
// after it and the AI voice.
void run_denoised_block(ProcessingState& st, const PassParams& pp, float* in, float* out) {
    EngineStatus& status = *st.io.status;
    const Order& order = pp.order;
    const auto first = static_cast<std::uint32_t>(order.first_denoise);
    for (std::size_t i = 0; i < kProcessingBlock; ++i) run_nodes(st, order, 0, first, in[i]);
    // Blocks the suppressor did not see leave nothing of theirs to play now.
    if (st.ns_skipped) ns_after_gap(st.ns);
    st.ns_skipped = false;
    const NsResult r = ns_process(st.ns, static_cast<NsMode>(pp.ns_mode), std::span<const float, kNsBlock>(in, kNsBlock),
                                  std::span<float, kNsBlock>(out, kNsBlock), pp.ns_strength, pp.ns_post, pp.ns_kb,
                                  pp.ns_rtx);
    status.ns_vad.store(r.vad);
    status.shield_gain.store(r.shield_gain);
    // What plays, which lags the wanted mode while its engine loads.
    status.ns_delay.store(EngineStatus::pack_ns_delay(std::uint32_t(st.ns.running), ns_running_delay(st.ns)),
                          std::memory_order_relaxed);
    for (std::size_t i = 0; i < kProcessingBlock; ++i) {
        float y = out[i];
        if (pp.ui_visible) feed_spectra(st, order, y);
        run_nodes(st, order, first + 1, order.len, y);
        if (!order.has_limiter) y = no_limiter_process(st.chain, y);
        out[i] = y;
    }
    RvcClient* ai = st.io.ai_client.get();
    if (pp.ai_active && ai) rvc_process_block(*ai, std::span<float, kRvcBlockSamples>(out, kRvcBlockSamples), true, pp.ai_mix);
}

// A block without noise suppression: bypassed (the input as it is, or silence when muted), or
// through every node. Returns whether it was bypassed.
bool run_plain_block(ProcessingState& st, const PassParams& pp, const float* in, float* out, std::uint64_t n) {
    EngineStatus& status = *st.io.status;
    std::copy(in, in + n, out);
    st.ns_skipped = true;
    ns_note_input(st.ns, std::span<const float>(in, n));
    status.ns_delay.store(EngineStatus::pack_ns_delay(0, 0), std::memory_order_relaxed);
    status.ns_vad.store(1.0f);
    status.shield_gain.store(1.0f);
    if (pp.bypass) {
        if (pp.ui_visible)
            for (std::uint64_t i = 0; i < n; ++i) feed_raw_spectra(st, in[i]);
        if (pp.muted) std::fill(out, out + n, 0.0f);
        return true;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        float x = out[i];
        if (pp.ui_visible) feed_spectra(st, pp.order, x);
        run_nodes(st, pp.order, 0, pp.order.len, x);
        if (!pp.order.has_limiter) x = no_limiter_process(st.chain, x);
        out[i] = x;
    }
    RvcClient* ai = st.io.ai_client.get();
    if (pp.ai_active && ai && n == kProcessingBlock)
        rvc_process_block(*ai, std::span<float, kRvcBlockSamples>(out, kRvcBlockSamples), true, pp.ai_mix);
    return false;
}

// The processed block to the cable, the recorder, the speech feed and the monitor.
void deliver_block(ProcessingState& st, const PassParams& pp, float* out, std::uint64_t n) {
    ProcessingInputs& io = st.io;
    for (std::uint64_t i = 0; i < n; ++i) {
        float y = out[i] * gain_ramp_step(st.path_gain);
        out[i] = y;
        io.cable.push(y);
        io.processed_tap.push(y);
        if (pp.speech_wanted) speech_feed_sample(st, y);
        const float g = gain_ramp_step(st.monitor_gain);
        if (pp.monitor_wanted) io.monitor.push(y * g);
    }
}

void publish_dynamics(ProcessingState& st) {
    EngineStatus& status = *st.io.status;
    status.gate_gain.store(st.chain.gate.gain_readout);
    status.deess_gr_db.store(st.chain.deesser.reduction_readout);
    status.comp_gr_db.store(st.chain.comp.gr_db);
    status.limiter_gr_db.store(st.chain.limiter.gr_db);
    // A NaN that got into an envelope costs at most this block.
    dsp_chain_heal(st.chain);
}

}  // namespace

void processing_pass(ProcessingState& st) {
    const PassParams pp = begin_pass(st);
    float* in = st.in_block.data();
    float* out = st.out_block.data();
    for (;;) {
        const std::uint64_t n = next_block_size(st, pp);
        if (n == 0 || !st.io.input.read_block(n, in)) break;
        bool bypassed = false;
        if (pp.ns_stage)
            run_denoised_block(st, pp, in, out);
        else
            bypassed = run_plain_block(st, pp, in, out, n);
        deliver_block(st, pp, out, n);
        if (!bypassed) publish_dynamics(st);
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
