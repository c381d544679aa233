#pragma once
// The capture path's input gain: a target from the parameters, reached through an 8 ms one-pole ramp.
#include "engine/chain/gain_ramp.hpp"
#include "engine/params.hpp"

namespace ombrix {

struct InputStage {
    GainRamp gain = gain_ramp_new(1.0f, 0.9973992f);  // e^(-1/384): 8 ms at 48 kHz
};

inline InputStage input_stage_new() { return InputStage{}; }

// The first refresh jumps to the target, later ones only move the target.
void update_input_stage(InputStage& stage, const EngineParams& params);

// One ramp step, applied to one sample.
inline float input_stage_apply(InputStage& stage, float x) { return x * gain_ramp_step(stage.gain); }

}  // namespace ombrix
