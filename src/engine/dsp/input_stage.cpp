/*
 * Passes the input gain in dB to the stage's ramp.
 */
#include "engine/dsp/input_stage.hpp"

#include <cmath>

namespace ombrix {

void update_input_stage(InputStage& stage, const EngineParams& p) {
    gain_ramp_set_db(stage.gain, p.input_gain_db.load());
}

}  // namespace ombrix
