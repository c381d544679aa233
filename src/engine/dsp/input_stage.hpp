#pragma once
// The capture path's input gain: a target from the parameters, reached through an 8 ms one-pole ramp.
#include "engine/params.hpp"

namespace ombrix {

struct InputStage {
    float gain_current = 1.0f;
    float gain_target = 1.0f;
    float ramp_coef = 0.9973992f;  // e^(-1/384): 8 ms at 48 kHz
    bool gain_initialised = false;
};

inline InputStage input_stage_new() { return InputStage{}; }

// The first refresh jumps to the target, later ones only move the target.
void update_input_stage(InputStage& stage, const EngineParams& params);

// One ramp step, applied to one sample.
inline float input_stage_apply(InputStage& stage, float x) {
    stage.gain_current = (stage.gain_current - stage.gain_target) * stage.ramp_coef + stage.gain_target;
    return x * stage.gain_current;
}

}  // namespace ombrix
