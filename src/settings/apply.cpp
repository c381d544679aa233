/*
 * Fills an engine parameter block from stored settings in one pass: plain fields are copied,
 * ranged ones are limited on the way, and the EQ bands and processing order are derived. The EQ
 * goes through set_params_eq_bands, which the built-in presets also use, so both write bands the
 * same way. The order comes last, worked out from the graph's nodes and wires by
 * compute_chain_order.
 */
#include "settings/apply.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "settings/patch_graph.hpp"

namespace ombrix {
namespace {

// Below lo gives lo, above hi gives hi, otherwise unchanged.
float clamp_to(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

}  // namespace

// Bands past kMaxEqBands are dropped, so with a limit of 12 a list of 14 writes its first 12. The
// span handed on covers count entries, not the zeroed rest of the array.
void set_params_eq_bands(EngineParams& p, std::span<const EqBandCfg> bands) {
    std::array<EqBandValues, kMaxEqBands> v{};
    const std::size_t count = std::min(bands.size(), kMaxEqBands);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = EqBandValues{bands[i].freq, bands[i].gain_db, bands[i].q, static_cast<std::uint32_t>(bands[i].shape),
                            bands[i].enabled};
    write_eq_bands(p, std::span<const EqBandValues>(v.data(), count));
}

void apply_settings_to_params(const Settings& s, EngineParams& p) {
    p.bypass = s.bypass;
    p.muted = s.muted;
    // Saturate rather than wrap: a stored channel of 2^32 must not become channel 0.
    constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
    p.input_channel = s.input_channel == 0 ? 1u
                                           : static_cast<std::uint32_t>(std::min<std::uint64_t>(s.input_channel, kU32Max));
    p.input_gain_db = s.input_gain_db;
    p.lowcut_on = s.lowcut_on;
    p.lowcut_hz = s.lowcut_hz;
    p.highcut_on = s.highcut_on;
    p.highcut_hz = clamp_to(s.highcut_hz, 2000.0f, 20000.0f);
    // A mode outside 1..6 falls back to 0 rather than to the nearest valid one: 7 gives 0, not 6.
    p.ns_mode = (s.ns_mode >= 1 && s.ns_mode <= 6) ? s.ns_mode : 0u;
    p.ns_strength_db = s.ns_strength_db;
    p.ns_post_filter = kNsPostFilterRange.clamp(s.ns_post_filter);
    p.ns_keyboard_guard = kUnitRange.clamp(s.ns_keyboard_guard);
    p.ns_rtx_intensity = kUnitRange.clamp(s.ns_rtx_intensity);
    p.gate_on = s.gate_on;
    p.gate_threshold_db = clamp_to(s.gate_threshold_db, -80.0f, 0.0f);
    p.gate_range_db = clamp_to(s.gate_range_db, -80.0f, 0.0f);
    p.gate_hold_ms = clamp_to(s.gate_hold_ms, 10.0f, 500.0f);
    p.gate_release_ms = clamp_to(s.gate_release_ms, 15.0f, 600.0f);
    p.eq_on = s.eq_on;
    // With no band list, the five older gains are turned into the default bands, so settings
    // holding only those still shape the EQ.
    if (!s.eq_bands.empty()) {
        set_params_eq_bands(p, s.eq_bands);
    } else {
        const auto bands = default_eq_bands(s.eq_gain_db);
        set_params_eq_bands(p, bands);
    }
    p.deesser_on = s.deesser_on;
    p.deesser_threshold_db = s.deesser_threshold_db;
    p.deesser_amount_db = s.deesser_amount_db;
    p.comp_on = s.comp_on;
    p.comp_threshold_db = s.comp_threshold_db;
    p.comp_ratio = s.comp_ratio;
    p.comp_attack_ms = s.comp_attack_ms;
    p.comp_release_ms = s.comp_release_ms;
    p.comp_makeup_db = s.comp_makeup_db;
    p.limiter_ceiling_db = s.limiter_ceiling_db;
    p.output_gain_db = s.output_gain_db;
    p.monitor_on = s.monitor_on;
    p.monitor_gain_db = s.monitor_gain_db;
    p.monitor_processed = s.monitor_processed;
    p.fx_on = s.fx_on;
    p.fx_pitch_st = clamp_to(s.fx_pitch_st, -12.0f, 12.0f);
    p.fx_formant = clamp_to(s.fx_formant, -1.0f, 1.0f);
    p.fx_rasp = clamp_to(s.fx_rasp, 0.0f, 1.0f);
    p.fx_robot_hz = clamp_to(s.fx_robot_hz, 0.0f, 280.0f);
    p.fx_radio = clamp_to(s.fx_radio, 0.0f, 1.0f);
    p.fx_reverb = clamp_to(s.fx_reverb, 0.0f, 1.0f);
    p.fx_mix = clamp_to(s.fx_mix, 0.0f, 1.0f);
    p.ai_on = s.ai_on;
    p.ai_pitch_st = clamp_to(s.ai_pitch_st, -12.0f, 12.0f);
    p.ai_index_rate = clamp_to(s.ai_index_rate, 0.0f, 1.0f);
    p.ai_chunk_ms = clamp_to(s.ai_chunk_ms, 80.0f, 240.0f);
    p.ai_mix = kUnitRange.clamp(s.ai_mix);
    p.ai_protect = clamp_to(s.ai_protect, 0.0f, 0.5f);

    // The test is on the optional, not on the list's length: an Input wired straight to Output
    // yields an empty order, which is still written with true. A missing end or path takes the
    // false branch.
    if (auto order = compute_chain_order(s.graph_nodes, s.graph_wires))
        write_order(p, true, *order);
    else
        write_order(p, false, {});
}

}  // namespace ombrix
