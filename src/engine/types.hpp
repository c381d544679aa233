#pragma once
// The engine's own enumerations and records: the input path, the EQ band, the kinds of node the
// processing order names. Settings, the text form and the presets build on these.
#include <cstdint>

namespace ombrix {

// Numeric value = position from 0; the text form stores the variant name.
enum class InputMode : std::uint32_t { Standard, LowLatency, Exclusive, Asio };
enum class EqShape : std::uint32_t { Bell, LowShelf, HighShelf, LowCut, HighCut, Notch };
enum class BlueprintKind : std::uint32_t {
    Input, Hpf, Denoise, Gate, Eq, DeEss, Comp, Limiter, VoiceFx, AiVoice, Output, Studio
};

struct EqBandCfg {
    float freq = 1000.0f;
    float gain_db = 0.0f;
    float q = 1.0f;
    EqShape shape = EqShape::Bell;
    bool enabled = true;
    bool operator==(const EqBandCfg&) const = default;
};

}  // namespace ombrix
