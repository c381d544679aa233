/*
 * Follows the cut-off parameters each pass and redesigns both sections in step, with last_hz
 * deciding whether there is anything to do.
 */
#include "engine/dsp/cut_filter.hpp"

#include <algorithm>

namespace ombrix {
namespace {

// Section Q 0.541 and 1.307: together a fourth-order Butterworth.
constexpr float kStage1AlphaDiv = 1.082f;
constexpr float kStage2AlphaDiv = 2.614f;

// Setting last_hz to 0 makes further passes while off do nothing, and makes any positive cut-off
// count as a change when the filter returns.
void switch_off(CutFilter& cut) {
    cut.last_hz = 0.0f;
    biquad_make_identity(cut.stage1);
    biquad_make_identity(cut.stage2);
}

void refresh(CutFilter& cut, bool on, float f, BiquadKind kind) {
    if (!on) {
        if (cut.last_hz != 0.0f) switch_off(cut);
        return;
    }
    if (f == cut.last_hz) return;
    if (f <= 0.0f) {
        switch_off(cut);
        return;
    }
    cut.last_hz = f;
    design_biquad_alpha_div(cut.stage1, kind, cut.fs, f, kStage1AlphaDiv, 0.0f);
    design_biquad_alpha_div(cut.stage2, kind, cut.fs, f, kStage2AlphaDiv, 0.0f);
}

}  // namespace

void update_lowcut(CutFilter& cut, const EngineParams& p) {
    refresh(cut, p.lowcut_on.load(), p.lowcut_hz.load(), BiquadKind::HighPass);
}

void update_highcut(CutFilter& cut, const EngineParams& p) {
    // The lower limit means only the switch, not a low value, turns the high-cut off.
    refresh(cut, p.highcut_on.load(), std::clamp(p.highcut_hz.load(), 2000.0f, 20000.0f), BiquadKind::LowPass);
}

}  // namespace ombrix
