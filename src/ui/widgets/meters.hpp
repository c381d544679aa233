#pragma once
// The level displays: the Studio's dot-matrix level picture, the capture channel picker with
// live bars, and the threshold scope of the gate and compressor pages.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shell/main_app.hpp"
#include "shell/palette.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix::ui {

// ---- level picture ----
struct LitCell {
    float x = 0, y = 0;  // top-left corner of a 3.5 × 3.5 square
    Color color;
};
// The column value of column c of `columns`.
[[nodiscard]] float visualizer_column_value(int c, int columns, std::span<const std::array<float, 2>> history, bool live,
                                            bool silent, float level, float time);
// Every lit cell of the picture (the ordered-dither pattern), coloured by height.
[[nodiscard]] std::vector<LitCell> visualizer_cells(Rect r, const Palette& p, std::span<const std::array<float, 2>> history,
                                                    bool live, bool silent, float level, float time);
void paint_level_visualizer(Rect r, const Palette& p, std::span<const std::array<float, 2>> history, bool live,
                            bool silent, float level, float time);

// ---- channel picker ----
// While the engine runs, the capture channel count clamped to 2..4; otherwise 2.
[[nodiscard]] int channel_button_count(bool running, std::uint64_t in_channels);
// The level bar's rectangle in a button, when it shows (f > 0.02).
[[nodiscard]] std::optional<Rect> channel_level_bar(Rect button, float level_db);
// The "CH" row: a click sets `input_channel` (1-based).
void input_channel_picker(const Palette& p, std::uint64_t& input_channel, int count, std::span<const float, 4> levels_db);
// The same over the application: its Settings and running engine. The four channel levels come
// from the caller until the application keeps them itself.
void input_channel_picker(MainApp& app, const Palette& p, std::span<const float, 4> levels_db);

// ---- threshold scope ----
inline constexpr const char* kScopeHoverText = "Drag or click the orange line to set threshold";
// y of a level: the top edge is 0 dB, the bottom −80 dB.
[[nodiscard]] float scope_y(float db, Rect r);
// The threshold a pointer at y sets: within floor..0 dB.
[[nodiscard]] float scope_threshold_at(float y, Rect r, float floor);
[[nodiscard]] Color scope_bar_color(const Palette& p, const GateEntry& e, bool enabled, bool gate, float threshold);
void threshold_scope(const Palette& p, std::span<const GateEntry> history, float& threshold, float held_max_db, float floor,
                     bool enabled, float height, bool gate, const char* str_id = "##scope");

}  // namespace ombrix::ui
