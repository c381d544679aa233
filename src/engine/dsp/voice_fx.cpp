/*
 * Runs the voice effects on one sample at a time, in series: pitch, formant, rasp, robot, radio,
 * reverb, then the dry/wet mix and a limit to -1 .. 1. The refresh clamps the amounts and derives
 * the steps and gains the sample loop reads, so it must run before the effects follow the
 * parameters. An effect near zero is skipped with its state frozen, except that the pitch delay
 * line is always fed while the voice changer is on.
 */
#include "engine/dsp/voice_fx.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace ombrix {
namespace {

// Masking also wraps backwards: position 0 minus 1 underflows the unsigned index and becomes 4095.
constexpr std::uint64_t kDelayMask = kFxDelayLen - 1;
static_assert((kFxDelayLen & kDelayMask) == 0, "the delay index wraps by masking");

// Clamps into lo..hi; a NaN takes the neutral value instead of travelling on into the effect.
float clamp_or(float v, float lo, float hi, float neutral) {
    return std::isnan(v) ? neutral : std::clamp(v, lo, hi);
}

// tanh through expf: the library's tanhf takes a slow path for most of the saturator's range.
// Absolute error below 1e-7, which is far under anything audible.
float tanh_f(float x) {
    const float a = std::fabs(x);
    // Near zero the exponential form would subtract nearly equal numbers, so the first terms of
    // the series are used instead.
    if (a < 0.03f) {
        const float x2 = x * x;
        return x * (1.0f - x2 * (1.0f / 3.0f - x2 * (2.0f / 15.0f)));
    }
    // Here tanh is within about 3e-8 of 1, and the exponential cannot overflow.
    if (a > 9.0f) return std::copysign(1.0f, x);
    const float t = 1.0f - 2.0f / (std::exp(2.0f * a) + 1.0f);
    return std::copysign(t, x);
}

// Negative f darkens and positive f brightens the voice. At -1 the lows get +9 dB, 950 Hz gets
// -4.5 dB and the highs -6 dB; at +0.5 it is -4 dB, +3 dB at 1800 Hz and +3.5 dB.
void design_formant(VoiceFx& fx, float f) {
    const float nyq = 0.45f * fx.fs;
    const bool down = f < 0.0f;
    design_biquad_alpha_div(fx.formant_low, BiquadKind::LowShelf, fx.fs, std::min(nyq, 150.0f), 1.4f,
                            down ? -9.0f * f : -8.0f * f);
    design_biquad_alpha_div(fx.formant_mid, BiquadKind::Peak, fx.fs, std::min(nyq, down ? 950.0f : 1800.0f),
                            down ? 1.8f : 2.2f, down ? 4.5f * f : 6.0f * f);
    design_biquad_alpha_div(fx.formant_high, BiquadKind::HighShelf, fx.fs, std::min(nyq, 3600.0f), 1.4f,
                            down ? 6.0f * f : 7.0f * f);
}

void clear_reverb(VoiceFx& fx) {
    fx.comb_a.fill(0.0f);
    fx.comb_b.fill(0.0f);
    fx.comb_a_damp = 0.0f;
    fx.comb_b_damp = 0.0f;
}

}  // namespace

VoiceFx voice_fx_new(float fs) {
    VoiceFx fx;
    fx.fs = std::max(fs, 8000.0f);
    // The radio band does not depend on the parameters, so it is designed once here.
    design_biquad_alpha_div(fx.radio_hp, BiquadKind::HighPass, fx.fs, std::min(0.45f * fx.fs, 340.0f), 1.414f, 0.0f);
    design_biquad_alpha_div(fx.radio_lp, BiquadKind::LowPass, fx.fs, std::min(0.45f * fx.fs, 3100.0f), 1.414f, 0.0f);
    return fx;
}

void update_voice_fx(VoiceFx& fx, const EngineParams& p) {
    fx.on = p.fx_on.load();
    fx.pitch_st = clamp_or(p.fx_pitch_st.load(), -12.0f, 12.0f, 0.0f);
    fx.formant = clamp_or(p.fx_formant.load(), -1.0f, 1.0f, 0.0f);
    fx.rasp = clamp_or(p.fx_rasp.load(), 0.0f, 1.0f, 0.0f);
    fx.robot_hz = clamp_or(p.fx_robot_hz.load(), 0.0f, 280.0f, 0.0f);
    fx.radio = clamp_or(p.fx_radio.load(), 0.0f, 1.0f, 0.0f);
    fx.reverb = clamp_or(p.fx_reverb.load(), 0.0f, 1.0f, 0.0f);
    // The neutral mix is 1, fully wet, unlike the other amounts, whose neutral value is 0.
    fx.mix = clamp_or(p.fx_mix.load(), 0.0f, 1.0f, 1.0f);
    // The taps' delay changes by 1024 * pitch_step per sample. At +12 semitones the step is
    // -1/1024: the delay shrinks by one sample each time, so the audio is read at double speed.
    fx.pitch_step = (1.0f - std::exp2(fx.pitch_st / 12.0f)) / 1024.0f;
    fx.rasp_step = 36.0f / fx.fs;
    fx.rasp_drive = 1.0f + 3.0f * fx.rasp;
    // Dividing by the root of the drive offsets the added loudness: at full rasp the drive is 4
    // and the wet gain 0.5.
    fx.rasp_wet = fx.rasp / std::sqrt(fx.rasp_drive);
    fx.robot_step = fx.robot_hz / fx.fs;
    // The NaN start value forces the first design; afterwards tiny movements are ignored.
    if (std::isnan(fx.formant_designed) || std::fabs(fx.formant - fx.formant_designed) > 1e-4f) {
        fx.formant_designed = fx.formant;
        design_formant(fx, fx.formant);
    }
}

float voice_fx_process(VoiceFx& fx, float x) {
    if (!fx.on) return x;
    // A NaN or infinite sample would sit in the delay line and the combs for seconds.
    if (!(std::fabs(x) <= FLT_MAX)) [[unlikely]] x = 0.0f;

    // Pitch: two Hann-weighted taps half a window apart sweep through the delay line.
    fx.delay[fx.delay_pos] = x;
    // The sample is stored even when pitch is idle, so the taps find recent audio once it is
    // turned up.
    float y = x;
    if (std::fabs(fx.pitch_st) >= 0.05f) {
        float ph = fx.pitch_phase + fx.pitch_step;
        // Subtracting the floor wraps both ways: -0.25 becomes 0.75.
        ph -= std::floor(ph);
        if (ph >= 1.0f) ph = 0.0f;  // a tiny negative phase rounds up to 1
        fx.pitch_phase = ph;
        float p2 = ph + 0.5f;
        if (p2 >= 1.0f) p2 -= 1.0f;
        // cos(2*pi*p2) = -cos(2*pi*p1): the weights of the two taps sum to one.
        const float c1 = std::cos(kTwoPi * ph);
        // A tap's weight is zero where its phase wraps, which hides the jump between delays of 1
        // and 1025 samples.
        const float w1 = 0.5f - 0.5f * c1;
        const float w2 = 0.5f + 0.5f * c1;
        // Interpolates linearly between two neighbouring samples: phase 0.25 reads a delay of 257
        // samples.
        auto tap = [&](float pk) {
            const float d = std::clamp(1024.0f * pk + 1.0f, 0.0f, 4094.0f);
            const float fl = std::floor(d);
            const auto ik = static_cast<std::uint64_t>(fl);
            const float fk = d - fl;
            return fx.delay[(fx.delay_pos - ik) & kDelayMask] * (1.0f - fk) +
                   fx.delay[(fx.delay_pos - ik - 1) & kDelayMask] * fk;
        };
        y = tap(ph) * w1 + tap(p2) * w2;
    }
    // Advanced only after the taps have read, since they count back from the sample just stored.
    fx.delay_pos = (fx.delay_pos + 1) & kDelayMask;

    if (std::fabs(fx.formant) >= 0.02f) {
        y = biquad_process(fx.formant_low, y);
        y = biquad_process(fx.formant_mid, y);
        y = biquad_process(fx.formant_high, y);
    }

    if (fx.rasp > 0.01f) {
        fx.rasp_phase += fx.rasp_step;
        if (fx.rasp_phase >= 1.0f) fx.rasp_phase -= 1.0f;
        // The 36 Hz wobble moves the level between 0.56 and 1.
        const float m = 0.78f + 0.22f * std::sin(kTwoPi * fx.rasp_phase);
        y = tanh_f(m * y * fx.rasp_drive) * fx.rasp_wet + y * (1.0f - fx.rasp);
    }

    if (fx.robot_hz >= 1.0f) {
        fx.robot_phase += fx.robot_step;
        if (fx.robot_phase >= 1.0f) fx.robot_phase -= 1.0f;
        const float s = std::sin(kTwoPi * fx.robot_phase);
        if (fx.robot_hz >= 40.0f)
            y = 0.25f * y + 1.15f * s * y;  // ring modulation
        else
            y = y * (0.72f + 0.28f * s);  // tremolo
    }

    if (fx.radio > 0.01f) {
        const float b = biquad_process(fx.radio_lp, biquad_process(fx.radio_hp, y));
        y = y * (1.0f - fx.radio) + 0.85f * tanh_f(2.2f * b) * fx.radio;
    }

    if (fx.reverb > 0.01f) {
        // The slot about to be overwritten holds the oldest sample, so each comb's length is its
        // delay: about 31 and 44 ms at 48 kHz.
        const float a = fx.comb_a[fx.comb_a_pos];
        const float b = fx.comb_b[fx.comb_b_pos];
        // A one-pole low-pass in the feedback makes echoes duller as they repeat; the factors 0.52
        // and 0.48 below make them die away.
        fx.comb_a_damp = 0.55f * a + 0.45f * fx.comb_a_damp;
        fx.comb_b_damp = 0.55f * b + 0.45f * fx.comb_b_damp;
        const float wa = 0.52f * fx.comb_a_damp + y;
        const float wb = 0.48f * fx.comb_b_damp + y;
        // One comparison on the sum rejects an infinity or NaN in either comb before it is stored.
        if (std::fabs(wa) + std::fabs(wb) <= FLT_MAX) [[likely]] {
            fx.comb_a[fx.comb_a_pos] = wa;
            fx.comb_b[fx.comb_b_pos] = wb;
            y = y + fx.reverb * 0.35f * (a + b);
        } else {
            // Only an overflowed sample gets here; it must not ring on in the combs.
            clear_reverb(fx);
            y = 0.0f;
        }
        // The lengths are not powers of two, so these positions wrap by comparison instead of a
        // mask.
        fx.comb_a_pos = fx.comb_a_pos + 1 == kFxCombALen ? 0 : fx.comb_a_pos + 1;
        fx.comb_b_pos = fx.comb_b_pos + 1 == kFxCombBLen ? 0 : fx.comb_b_pos + 1;
    }

    const float out = x * (1.0f - fx.mix) + y * fx.mix;
    // NaN fails this and both following comparisons, and so reaches the final return.
    if (std::fabs(out) <= 1.0f) [[likely]] return out;
    if (out > 1.0f) return 1.0f;
    if (out < -1.0f) return -1.0f;
    return 0.0f;  // NaN
}

}  // namespace ombrix
