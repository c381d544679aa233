#pragma once
// Configuration enumerations and small records of Settings, the text form, the presets and the
// patch graph, and the variant names of the engine's enumerations.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types.hpp"

namespace ombrix {

// Numeric value = position from 0; stored in text by variant name.
enum class Theme : std::uint32_t { Auto, Light, Dark };
enum class RecFormat : std::uint32_t { Int24, Float32 };

// Variant names in declaration order, for the text form and the UI.
std::span<const std::string_view> variant_names(Theme);
std::span<const std::string_view> variant_names(InputMode);
std::span<const std::string_view> variant_names(RecFormat);
std::span<const std::string_view> variant_names(EqShape);
std::span<const std::string_view> variant_names(BlueprintKind);

template <class E>
std::string_view variant_name(E e) {
    auto names = variant_names(E{});
    auto i = static_cast<std::size_t>(e);
    return i < names.size() ? names[i] : std::string_view{};
}

// The variant with that exact name, if any.
template <class E>
std::optional<E> parse_variant(std::string_view name) {
    auto names = variant_names(E{});
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

struct BlueprintNode {
    std::uint32_t id = 0;
    BlueprintKind kind = BlueprintKind::Input;
    float x = 0.0f;  // fraction of the canvas width
    float y = 0.0f;  // fraction of the canvas height
    bool operator==(const BlueprintNode&) const = default;
};

struct BlueprintWire {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    bool operator==(const BlueprintWire&) const = default;
};

struct CustomPreset {
    std::string name;
    bool lowcut_on = false;
    float lowcut_hz = 0.0f;
    bool highcut_on = false;
    float highcut_hz = 0.0f;
    bool gate_on = false;
    float gate_threshold_db = 0.0f;
    float gate_range_db = 0.0f;
    float gate_hold_ms = 0.0f;
    float gate_release_ms = 0.0f;
    bool eq_on = false;
    std::array<float, 5> eq_gain_db{};
    bool deesser_on = false;
    float deesser_threshold_db = 0.0f;
    float deesser_amount_db = 0.0f;
    bool comp_on = false;
    float comp_threshold_db = 0.0f;
    float comp_ratio = 0.0f;
    float comp_attack_ms = 0.0f;
    float comp_release_ms = 0.0f;
    float comp_makeup_db = 0.0f;
    float limiter_ceiling_db = 0.0f;
    float output_gain_db = 0.0f;
    std::vector<EqBandCfg> eq_bands;
    bool operator==(const CustomPreset&) const = default;
};

// The five default bands (LowShelf 100, Bell 300/1000/3500, HighShelf 9000), band i at gains[i].
std::vector<EqBandCfg> default_eq_bands(const std::array<float, 5>& gains);

}  // namespace ombrix
