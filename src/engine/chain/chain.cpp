/*
 * Builds one processing chain and refreshes its nodes from the parameter block. A refresh repairs
 * broken state first, then hands each node its new settings. No audio passes through here: the
 * per-sample functions in the header do that, using the coefficients and gain targets left behind
 * by the last refresh.
 */
#include "engine/chain/chain.hpp"

#include <cstdint>

namespace ombrix {

namespace {

float read(const EngineParams& p, Relaxed<float> EngineParams::*field) { return finite_param(p, field); }

// Restarts a broken ramp at its target, so the wanted gain applies at once, with unity as the
// fallback when the target is unusable too.
bool ramp_heal(GainRamp& r) {
    if (std::isfinite(r.current)) return false;
    r.current = std::isfinite(r.target) ? r.target : 1.0f;
    return true;
}

}  // namespace

DspChain dsp_chain_new(float fs, bool main_path) {
    DspChain c{
        .eq = eq_state_new(fs),
        .gate = gate_new(fs),
        .deesser = deesser_new(fs),
        .fx = voice_fx_new(fs),
        .lowcut = cut_filter_new(fs),
        .highcut = cut_filter_new(fs),
        .comp = compressor_new(fs),
        .limiter = limiter_new(fs),
        .out_gain = gain_ramp_new(1.0f, one_pole_coef(8.0f, fs)),
        .mute = gain_ramp_new(1.0f, one_pole_coef(5.0f, fs)),
        .mute_allowed = main_path,
        .gate_allowed = main_path,
        .no_hpf_node = true,
        .order = {},
        .bands = {},
    };
    return c;
}

// The |= matters: a short-circuiting || would skip the remaining nodes after the first one that
// needed a reset.
bool dsp_chain_heal(DspChain& c) {
    bool bad = false;
    bad |= gate_heal(c.gate);
    bad |= deesser_heal(c.deesser);
    bad |= compressor_heal(c.comp);
    bad |= limiter_heal(c.limiter);
    bad |= ramp_heal(c.out_gain);
    bad |= ramp_heal(c.mute);
    return bad;
}

void dsp_chain_update(DspChain& c, const EngineParams& p) {
    (void)read_order(p, c.order);
    (void)read_eq_bands(p, c.bands);
    dsp_chain_update(c, p, c.order, c.bands);
}

void dsp_chain_update(DspChain& c, const EngineParams& p, const OrderSnapshot& order, const EqBandsSnapshot& bands) {
    // Must come before the ramp setters below. After the first refresh they write only the target,
    // and a NaN current value would survive every later step.
    dsp_chain_heal(c);

    // Without an Hpf node in the order, the Eq node runs the low-cut itself, so this flag keeps
    // the filter from being lost or applied twice.
    bool has_hpf = false;
    for (std::uint32_t i = 0; i < order.len; ++i) has_hpf |= order.kinds[i] == static_cast<std::uint32_t>(BlueprintKind::Hpf);
    c.no_hpf_node = !has_hpf;

    update_lowcut(c.lowcut, p);
    update_highcut(c.highcut, p);

    gate_update(c.gate, p.gate_on.load(), read(p, &EngineParams::gate_threshold_db),
                read(p, &EngineParams::gate_range_db), read(p, &EngineParams::gate_hold_ms),
                read(p, &EngineParams::gate_release_ms));

    update_eq(c.eq, p, bands);

    deesser_update(c.deesser, p.deesser_on.load(), read(p, &EngineParams::deesser_threshold_db),
                   read(p, &EngineParams::deesser_amount_db));

    compressor_update(c.comp, p.comp_on.load(), read(p, &EngineParams::comp_threshold_db),
                      read(p, &EngineParams::comp_ratio), read(p, &EngineParams::comp_attack_ms),
                      read(p, &EngineParams::comp_release_ms), read(p, &EngineParams::comp_makeup_db));

    limiter_update(c.limiter, read(p, &EngineParams::limiter_ceiling_db));
    gain_ramp_set(c.out_gain, db_to_gain(read(p, &EngineParams::output_gain_db)));

    // Mute is a ramp target, so toggling it glides over about 5 ms rather than clicking. A chain
    // without mute_allowed always aims for 1.
    gain_ramp_set(c.mute, c.mute_allowed && p.muted.load() ? 0.0f : 1.0f);

    update_voice_fx(c.fx, p);
}

}  // namespace ombrix
