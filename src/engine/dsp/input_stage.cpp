#include "engine/dsp/input_stage.hpp"

#include <cmath>

namespace ombrix {

void update_input_stage(InputStage& stage, const EngineParams& p) {
    const float target = std::pow(10.0f, p.input_gain_db.load() / 20.0f);
    // A NaN or infinite gain would stay in the ramp for good; keep the last usable target.
    if (std::isfinite(target)) stage.gain_target = target;
    if (!stage.gain_initialised) {
        stage.gain_current = stage.gain_target;
        stage.gain_initialised = true;
    }
}

}  // namespace ombrix
