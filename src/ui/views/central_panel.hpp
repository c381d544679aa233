#pragma once
// The window body under the top bar: the PATCH canvas, the STUDIO columns or the ZEN view.
#include <cstdint>
#include <string>

#include "shell/palette.hpp"
#include "ui/topbar/layout.hpp"
#include "ui/views/meters.hpp"

namespace ombrix {

struct MainApp;
enum class ViewMode : std::uint8_t;

// Draws the view selected in `app.view` into the body rectangle.
void central_panel(MainApp& app, const Palette& pal, const Rect& body);

struct StudioColumns {
    float left = 0, right = 0;
};
// The reader and recorder column widths for a body w wide (14 points go to the split handle
// and its gaps); both have minimums, so together they may be wider than the body.
[[nodiscard]] StudioColumns studio_columns(float w, float split_ratio);

// ---- ZEN
[[nodiscard]] float zen_base_amplitude(bool muted, float out_level_db);

struct ZenDot {
    float x = 0, y = 0, radius = 0;
    Color colour;
};
// Dot of row i (0..13) at column x in the area.
[[nodiscard]] ZenDot zen_dot(int row, float x, const Rect& area, float anim_time, bool muted, float a0,
                             const Bands& out_spectrum_db, const Palette& pal);

struct ZenPillInput {
    bool running = false, take_running = false, muted = false, out_silent = true;
    std::uint64_t take_samples = 0;
    float out_level_shown_db = -90;
};
[[nodiscard]] std::string zen_pill_text(const ZenPillInput& in);

// A click on the quick menu's section pill k: closes it when open, else opens it.
[[nodiscard]] std::uint8_t toggle_card(std::uint8_t open_card, std::uint8_t k);

// The quick menu's row at the layout cursor.
void quick_menu(std::uint64_t input_channel, bool& muted, ViewMode& view, std::uint8_t& open_card, const Palette& pal);

}  // namespace ombrix
