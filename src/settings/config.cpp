/*
 * Holds the text names of the enumerations and builds the default EQ bands. variant_name indexes
 * these tables by enum value and parse_variant casts the index back, so each table must keep its
 * enum's order.
 */
#include "settings/config.hpp"

namespace ombrix {
namespace {
constexpr std::string_view kTheme[] = {"Auto", "Light", "Dark"};
constexpr std::string_view kInputMode[] = {"Standard", "LowLatency", "Exclusive", "Asio"};
constexpr std::string_view kRecFormat[] = {"Int24", "Float32"};
constexpr std::string_view kEqShape[] = {"Bell", "LowShelf", "HighShelf", "LowCut", "HighCut", "Notch"};
constexpr std::string_view kKind[] = {"Input", "Hpf",     "Denoise", "Gate",    "Eq",     "DeEss",
                                      "Comp",  "Limiter", "VoiceFx", "AiVoice", "Output", "Studio"};
}  // namespace

// The argument only picks the overload; its value is ignored. The span views static storage, so it
// stays valid after the call.
std::span<const std::string_view> variant_names(Theme) { return kTheme; }
std::span<const std::string_view> variant_names(InputMode) { return kInputMode; }
std::span<const std::string_view> variant_names(RecFormat) { return kRecFormat; }
std::span<const std::string_view> variant_names(EqShape) { return kEqShape; }
std::span<const std::string_view> variant_names(BlueprintKind) { return kKind; }

// Gains {2, -3, 0, 3, 2.5} put -3 dB on the 300 Hz bell.
std::vector<EqBandCfg> default_eq_bands(const std::array<float, 5>& g) {
    return {
        {100.0f, g[0], 0.7f, EqShape::LowShelf, true},
        {300.0f, g[1], 1.0f, EqShape::Bell, true},
        {1000.0f, g[2], 1.0f, EqShape::Bell, true},
        {3500.0f, g[3], 1.0f, EqShape::Bell, true},
        {9000.0f, g[4], 0.7f, EqShape::HighShelf, true},
    };
}

}  // namespace ombrix
