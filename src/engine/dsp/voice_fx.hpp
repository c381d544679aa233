#pragma once
// The voice changer: pitch shift, formant shift, rasp, robot, radio, reverb and a dry/wet mix,
// run sample by sample as the chain's VoiceFx node.
#include <array>
#include <cstdint>
#include <limits>

#include "engine/dsp/biquad.hpp"
#include "engine/params.hpp"

namespace ombrix {

inline constexpr std::size_t kFxDelayLen = 4096;
inline constexpr std::size_t kFxCombALen = 1481;
inline constexpr std::size_t kFxCombBLen = 2113;

struct VoiceFx {
    std::array<float, kFxDelayLen> delay{};
    std::uint64_t delay_pos = 0;
    std::uint64_t comb_a_pos = 0;
    std::uint64_t comb_b_pos = 0;
    float fs = 48000.0f;
    float pitch_st = 0.0f;
    float formant = 0.0f;
    float rasp = 0.0f;
    float robot_hz = 0.0f;
    float radio = 0.0f;
    float reverb = 0.0f;
    float mix = 1.0f;
    float pitch_phase = 0.0f;
    float rasp_phase = 0.0f;
    float robot_phase = 0.0f;
    float formant_designed = std::numeric_limits<float>::quiet_NaN();
    Biquad formant_low{};
    Biquad formant_mid{};
    Biquad formant_high{};
    Biquad radio_hp{};
    Biquad radio_lp{};
    std::array<float, kFxCombALen> comb_a{};
    float comb_a_damp = 0.0f;
    std::array<float, kFxCombBLen> comb_b{};
    float comb_b_damp = 0.0f;
    bool on = false;
    // Derived from the amounts above at each refresh, so the sample loop does not recompute them.
    float pitch_step = 0.0f;   // (1 - 2^(pitch_st/12)) / 1024
    float rasp_step = 0.0f;    // 36 / fs
    float rasp_drive = 1.0f;   // 1 + 3*rasp
    float rasp_wet = 0.0f;     // rasp / sqrt(rasp_drive)
    float robot_step = 0.0f;   // robot_hz / fs
};

// fs is raised to at least 8000.
VoiceFx voice_fx_new(float fs);

// Once per pass: takes the clamped amounts and redesigns the formant sections when the formant moved.
void update_voice_fx(VoiceFx& fx, const EngineParams& params);

// One sample through the voice changer; the input itself when it is switched off.
float voice_fx_process(VoiceFx& fx, float x);

}  // namespace ombrix
