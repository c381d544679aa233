#pragma once
// The per-sample state of every node the patch graph can hold, refreshed once per pass from
// the parameter block and run one node and one sample at a time.
#include <algorithm>
#include <cmath>

#include "engine/chain/deesser.hpp"
#include "engine/chain/dynamics.hpp"
#include "engine/chain/gain_ramp.hpp"
#include "engine/dsp/cut_filter.hpp"
#include "engine/dsp/eq.hpp"
#include "engine/dsp/voice_fx.hpp"
#include "engine/params.hpp"
#include "engine/types.hpp"

namespace ombrix {

struct DspChain {
    EqState eq;
    GateState gate;
    DeEsserState deesser;
    VoiceFx fx;
    CutFilter lowcut;
    CutFilter highcut;
    CompressorState comp;
    LimiterState limiter;
    GainRamp out_gain;
    GainRamp mute;
    bool mute_allowed = true;
    bool gate_allowed = true;
    bool no_hpf_node = true;
    // The last whole order and band list read, kept when a read meets only writes.
    OrderSnapshot order;
    EqBandsSnapshot bands;
};

// main_path false makes the direct-monitor chain, which never gates and is never muted.
// 0.45·fs must be at least 10 Hz. Large (the voice changer's delay lines): build it off the
// audio path.
DspChain dsp_chain_new(float fs, bool main_path);

// Once per pass of the owning thread, before that pass's samples. Starts by healing the state
// (see dsp_chain_heal). A non-finite parameter is read as its initial value. The first form
// reads the order and the bands itself; the second takes the ones the pass read.
void dsp_chain_update(DspChain& chain, const EngineParams& params);
void dsp_chain_update(DspChain& chain, const EngineParams& params, const OrderSnapshot& order,
                      const EqBandsSnapshot& bands);

// Puts back to rest any envelope or gain whose state has gone non-finite (a NaN or infinite
// sample got in), so one bad sample costs at most the rest of its block. The filter sections
// and the voice changer drop such samples themselves. A few comparisons: run it after every
// block. Returns true when something was reset.
bool dsp_chain_heal(DspChain& chain);

// Output gain, mute and the limiter: the Limiter node.
inline float limiter_node_process(DspChain& c, float x) {
    float o = gain_ramp_step(c.out_gain);
    float m = gain_ramp_step(c.mute);
    return limiter_process(c.limiter, x * o * m);
}

// In place of the Limiter node when the order has none: output gain and mute, then a hard clip
// at full scale. A non-finite sample comes out as silence.
inline float no_limiter_process(DspChain& c, float x) {
    c.limiter.gr_db = 0.0f;
    float o = gain_ramp_step(c.out_gain);
    float m = gain_ramp_step(c.mute);
    float v = x * o * m;
    if (!std::isfinite(v)) return 0.0f;
    return std::clamp(v, -1.0f, 1.0f);
}

// One sample through the node of that kind. Denoise and AiVoice pass through: the processing
// thread runs those on whole blocks itself.
inline float process_node(DspChain& c, BlueprintKind kind, float x) {
    switch (kind) {
    case BlueprintKind::Hpf:
        return cut_filter_process(c.lowcut, x);
    case BlueprintKind::Gate:
        return c.gate_allowed ? gate_process(c.gate, x) : x;
    case BlueprintKind::Eq:
        if (c.no_hpf_node) x = cut_filter_process(c.lowcut, x);
        x = cut_filter_process(c.highcut, x);
        return eq_process(c.eq, x);
    case BlueprintKind::DeEss:
        return deesser_process(c.deesser, x);
    case BlueprintKind::Comp:
        return compressor_process(c.comp, x);
    case BlueprintKind::Limiter:
        return limiter_node_process(c, x);
    case BlueprintKind::VoiceFx:
        return voice_fx_process(c.fx, x);
    default:  // Denoise, AiVoice, and kinds that never reach the chain
        return x;
    }
}

// The direct monitor's fixed order. The capture path runs the low-cut itself before this.
inline float monitor_chain_process(DspChain& c, float x) {
    if (c.gate_allowed) x = gate_process(c.gate, x);
    x = eq_process(c.eq, x);
    x = deesser_process(c.deesser, x);
    x = compressor_process(c.comp, x);
    return limiter_node_process(c, x);
}

}  // namespace ombrix
