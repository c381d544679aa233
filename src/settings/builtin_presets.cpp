/*
 * Matches the id against constant rows of values, then overwrites the de-esser switch, the
 * compressor levels and the EQ bands in the block. Two flags in each row decide whether the
 * de-esser levels and gate threshold are written too.
 */
#include "settings/builtin_presets.hpp"

#include <array>
#include <string>

#include "settings/apply.hpp"
#include "settings/config.hpp"

namespace ombrix {

namespace {

struct BuiltinValues {
    bool deesser_on;
    // When false, the two levels that follow are not written and the block keeps its own.
    bool set_deesser_levels;
    float deesser_threshold_db, deesser_amount_db;
    float comp_threshold_db, comp_ratio, comp_makeup_db;
    bool set_gate_threshold;
    float gate_threshold_db;
    std::array<float, 5> gains;
};

constexpr BuiltinValues kNatural{false, false, 0, 0, -22, 2.5f, 4, false, 0, {0, 0, 0, 0, 0}};
constexpr BuiltinValues kBroadcast{true, true, -24, -6, -26, 4, 8, false, 0, {2, -3, 0, 3, 2.5f}};
constexpr BuiltinValues kNoisy{true, true, -22, -6, -24, 3, 6, true, -45, {-2, -2, 0, 3, 1}};

}  // namespace

bool apply_builtin_preset(EngineParams& p, std::string_view id) {
    const std::string key = ascii_lower(id);
    const BuiltinValues* v = nullptr;
    if (key == "natural")
        v = &kNatural;
    else if (key == "broadcast")
        v = &kBroadcast;
    else if (key == "noisy" || key == "noisy-room")
        v = &kNoisy;
    else
        return false;

    p.deesser_on = v->deesser_on;
    // "natural" switches the de-esser off but leaves its levels, so switching it on again finds
    // the earlier ones.
    if (v->set_deesser_levels) {
        p.deesser_threshold_db = v->deesser_threshold_db;
        p.deesser_amount_db = v->deesser_amount_db;
    }
    p.comp_threshold_db = v->comp_threshold_db;
    p.comp_ratio = v->comp_ratio;
    p.comp_makeup_db = v->comp_makeup_db;
    if (v->set_gate_threshold) p.gate_threshold_db = v->gate_threshold_db;

    const auto bands = default_eq_bands(v->gains);
    set_params_eq_bands(p, bands);
    return true;
}

}  // namespace ombrix
