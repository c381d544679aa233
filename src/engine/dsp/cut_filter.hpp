#pragma once
// The 24 dB/oct Butterworth low-cut and high-cut: two sections at one cut-off.
#include "engine/dsp/biquad.hpp"
#include "engine/params.hpp"

namespace ombrix {

struct CutFilter {
    Biquad stage1;
    Biquad stage2;
    float fs = 48000.0f;
    float last_hz = -1.0f;  // cut-off last designed for; 0 = switched off; -1 = never refreshed
};

inline CutFilter cut_filter_new(float fs) {
    CutFilter c;
    c.fs = fs;
    return c;
}

// Once per pass of the owning thread; redesigns only when the cut-off changed, keeping the state.
void update_lowcut(CutFilter& cut, const EngineParams& params);
void update_highcut(CutFilter& cut, const EngineParams& params);

inline float cut_filter_process(CutFilter& cut, float x) {
    return biquad_process(cut.stage2, biquad_process(cut.stage1, x));
}

}  // namespace ombrix
