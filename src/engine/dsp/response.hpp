#pragma once
// Magnitude responses, for display, of the filters the chain runs: one EQ band, the 24 dB/oct
// high-cut, and the low-cut with the EQ bands and the de-esser's present shelf. They take the
// coefficients from the engine's own designer and evaluate the transfer function at one
// frequency; nothing is processed and nothing allocated.
#include <span>

#include "engine/dsp/biquad.hpp"
#include "engine/types.hpp"

namespace ombrix {

// One section at f (clamped to 10 .. 0.48·fs), in dB; never below -200.
[[nodiscard]] float biquad_response_db(const Biquad& s, float fs, float f);

// 0 for a disabled band, and for a bell or shelf of less than 0.01 dB.
[[nodiscard]] float band_response_db(float fs, const EqBandCfg& band, float f);
// 0 for a cut-off of 10 Hz or less.
[[nodiscard]] float highcut_response_db(float fs, float cutoff_hz, float f);
// The low-cut (when on and above 1 Hz), the first twelve bands (when the EQ is on) and the
// de-esser's shelf at its present gain change (when on and below -0.05 dB). Not the high-cut.
[[nodiscard]] float filter_response_db(float fs, bool lowcut_on, float lowcut_hz, bool eq_on,
                                       std::span<const EqBandCfg> bands, bool deesser_on, float deesser_reduction_db,
                                       float f);

}  // namespace ombrix
