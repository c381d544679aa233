#pragma once
// What the top bar shows, decided apart from drawing: the state colour, the status box, the
// update pill, the theme switch and the level meter's bars.
#include <cstdint>
#include <optional>
#include <string>

#include "app/engine_host.hpp"
#include "settings/settings.hpp"
#include "shell/palette.hpp"
#include "shell/standins.hpp"

namespace ombrix {

inline constexpr std::string_view kAppVersion = "0.2.16";

// Whether the running engine is recording a take (false in every other state).
[[nodiscard]] bool take_recording(const EngineState& s);

// The colour of the engine-state square.
[[nodiscard]] Color state_colour(const EngineState& s, bool muted, const Palette& p);

enum class StatusClick : std::uint8_t { None, Restart };

struct StatusBoxView {
    std::string label;
    Color border, text;
    std::optional<std::string> tooltip;
    StatusClick click = StatusClick::None;
};

// The noise-suppression latency the readout counts, by the engine's mode.
[[nodiscard]] float ns_latency_ms(std::uint32_t ns_mode);

[[nodiscard]] StatusBoxView status_box_view(const EngineState& s, std::uint64_t input_channel, std::uint32_t ns_mode,
                                            const Palette& p);

enum class UpdateClick : std::uint8_t { None, Check, Install };

struct UpdatePillView {
    std::string label;
    bool selected = false, enabled = true, failed = false;
    float width = 56;
    std::optional<std::string> tooltip;
    UpdateClick click = UpdateClick::None;
};

[[nodiscard]] UpdatePillView update_pill_view(const UpdateState& s);

// AUTO -> NEG -> RISO -> AUTO.
[[nodiscard]] Theme next_theme(Theme t);
[[nodiscard]] std::string_view theme_label(Theme t);

// START needs the chosen input (the ASIO driver in Asio mode) and the output named.
[[nodiscard]] bool start_allowed(const Settings& s);

struct LevelBars {
    float input = 0, output = 0, reduction = 0;  // fractions of the bar length
    bool output_hot = false;                      // output above -1 dB
    bool reduction_shown = false;
};
[[nodiscard]] LevelBars level_bars(float in_level_db, float out_level_db, float comp_gr_db, float limiter_gr_db,
                                   bool muted);

}  // namespace ombrix
