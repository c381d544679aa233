#pragma once
// The only road from Settings to the running chain: copies, clamps, the EQ bands and the
// processing order derived from the patch graph.
#include <span>

#include "engine/params.hpp"
#include "settings/settings.hpp"

namespace ombrix {

void apply_settings_to_params(const Settings& s, EngineParams& p);

// Writes up to 12 bands, clamped; entries beyond the count keep what an earlier fill left.
void set_params_eq_bands(EngineParams& p, std::span<const EqBandCfg> bands);

}  // namespace ombrix
