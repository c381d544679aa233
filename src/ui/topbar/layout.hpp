#pragma once
// Where every piece of the top bar goes, as a pure function of the row and the update pill's
// width. The header runs left to right, the controls right to left from the row's end. When
// the row is too narrow for both plus a usable drag strip, pieces give way one step at a time:
//   1. the view tabs narrow to their labels (106 -> 84 points)
//   2. the level meter is left out
//   3. the title "OMBRIX" is left out (the logo stays)
//   4. the tabs show their names alone ("PATCH", "STUDIO", "ZEN"), 62 points wide
//   5. the status box narrows from 148 to 116 points (its tooltip still tells all)
// so no control ever overlaps another from the window's minimum width up.
#include <array>
#include <string_view>

namespace ombrix {

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    [[nodiscard]] float width() const { return x1 - x0; }
    [[nodiscard]] float height() const { return y1 - y0; }
    [[nodiscard]] bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    [[nodiscard]] bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

inline constexpr float kTopRowHeight = 26;
inline constexpr int kGiveWaySteps = 5;

// Right to left, as drawn.
enum class TopControl { Close, Maximize, Minimize, Fullscreen, Theme, StartStop, Mute, Hear, Status, Meter, Count };
inline constexpr std::size_t kTopControls = static_cast<std::size_t>(TopControl::Count);

struct TopBarLayout {
    int give_way = 0;  // how many of the steps above apply
    Rect row;
    Rect logo, state_square;
    bool title_shown = true;
    Rect title;
    std::array<Rect, 3> tabs;
    bool short_tab_labels = false;
    Rect update_pill;
    float header_right = 0;   // R
    float controls_left = 0;  // L, the left edge of the controls region
    std::array<Rect, kTopControls> controls;
    bool meter_shown = true;
    bool drag_area_shown = false;
    Rect drag_area;

    [[nodiscard]] const Rect& control(TopControl c) const { return controls[static_cast<std::size_t>(c)]; }
};

// Width of a text in the monospace family at a size (every glyph has the same advance).
[[nodiscard]] float mono_text_width(std::string_view utf8, float size);

// The tab labels for both forms.
[[nodiscard]] std::string_view tab_label(int tab, bool short_form);

// x0, y0: the row's top-left corner; w: its width.
[[nodiscard]] TopBarLayout top_bar_layout(float x0, float y0, float w, float update_pill_width);

}  // namespace ombrix
