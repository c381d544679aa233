/*
 * Computes every rectangle of the top bar from the row and the pill width, without drawing or
 * keeping state. top_bar_layout lays out the whole bar once per give-way step and stops at the
 * first step that leaves the drag gap between header and controls. If no step does, the last one
 * stands.
 */
#include "ui/topbar/layout.hpp"

#include <algorithm>
#include <cmath>

namespace ombrix {
namespace {

constexpr float kMonoAdvance = 1233.0f / 2048.0f;  // DejaVu Sans Mono, per point of size
constexpr float kHeaderGap = 6, kControlGap = 4;
constexpr float kTitleSize = 13;
// Header and controls keep at least this much between them, so a strip is left to drag the window by.
constexpr float kMinDragGap = 48;

// Indexed by TopControl, so the order is right to left: Close first, Meter last.
constexpr std::array<float, kTopControls> kControlWidths = {26, 26, 26, 26, 48, 56, 60, 60, 148, 88};

Rect centred(float x, float w, float h, float y0) {
    // The offset is rounded to keep edges on whole points: a height of 13 in the 26 row gives 6.5,
    // so 7.
    const float top = y0 + std::round((kTopRowHeight - h) / 2);
    return Rect{x, top, x + w, top + h};
}

}  // namespace

float mono_text_width(std::string_view utf8, float size) {
    std::size_t glyphs = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++glyphs;
    return static_cast<float>(glyphs) * kMonoAdvance * size;
}

std::string_view tab_label(int tab, bool short_form) {
    static constexpr std::array<std::string_view, 3> full = {"01 // PATCH", "02 // STUDIO", "03 // ZEN"};
    static constexpr std::array<std::string_view, 3> brief = {"PATCH", "STUDIO", "ZEN"};
    // An index out of range falls to the nearest tab instead of reading past the array.
    const auto i = static_cast<std::size_t>(std::clamp(tab, 0, 2));
    return short_form ? brief[i] : full[i];
}

TopBarLayout top_bar_layout(float x0, float y0, float w, float pill_w) {
    const float x1 = x0 + w;
    TopBarLayout out;
    for (int step = 0; step <= kGiveWaySteps; ++step) {
        TopBarLayout l;
        l.give_way = step;
        l.row = Rect{x0, y0, x1, y0 + kTopRowHeight};
        l.title_shown = step < 3;
        l.short_tab_labels = step >= 4;
        l.meter_shown = step < 2;
        const float tab_w = step >= 4 ? 62.0f : step >= 1 ? 84.0f : 106.0f;

        float x = x0;
        l.logo = centred(x, 18, 18, y0);
        x = l.logo.x1 + kHeaderGap;
        l.state_square = centred(x, 6, 6, y0);
        x = l.state_square.x1 + kHeaderGap;
        if (l.title_shown) {
            // Six glyphs at size 13 are 46.96 wide, rounded up to 47.
            l.title = centred(x, std::ceil(mono_text_width("OMBRIX", kTitleSize)), kTitleSize, y0);
            x = l.title.x1 + kHeaderGap;
        }
        x += 4;  // then the tabs touch
        for (auto& tab : l.tabs) {
            tab = centred(x, tab_w, 24, y0);
            x = tab.x1;
        }
        l.update_pill = centred(x + kHeaderGap, std::round(pill_w), 24, y0);
        l.header_right = l.update_pill.x1;

        float right = x1;
        for (std::size_t i = 0; i < kTopControls; ++i) {
            float cw = kControlWidths[i];
            if (static_cast<TopControl>(i) == TopControl::Status && step >= 5) cw = 116;
            if (static_cast<TopControl>(i) == TopControl::Meter && !l.meter_shown) {
                // `right` stays put, so dropping the meter frees 88 points and its gap of 4.
                l.controls[i] = Rect{right, y0, right, y0};  // left out: empty
                continue;
            }
            l.controls[i] = centred(right - cw, cw, 24, y0);
            right = l.controls[i].x0 - kControlGap;
        }
        // The loop takes off a gap after the last control too; adding it back gives 600 with
        // everything shown.
        const float controls_w = x1 - (right + kControlGap);

        // The region is as wide as the header leaves room for, but never narrower than its controls.
        const float header_region = std::min(0.58f * w, 556.0f);
        // For w = 1000 the header region is 556 and this gives 436, which the next line raises to
        // the controls' 600.
        float region = std::clamp(w - header_region - 8, 340.0f, 608.0f);
        region = std::max(region, controls_w);
        // std::max returns its first argument when that is NaN, so a NaN header edge would spread
        // to the region without this test.
        l.controls_left = std::isnan(l.header_right) ? x1 - region : std::max(l.header_right + 8, x1 - region);

        // Stored before the test, so the last step tried survives when none fits.
        out = l;
        // With a 56 pill the header ends at 473 in step 0, so a row of 473 + 48 + 600 = 1121
        // points or more gives nothing away.
        if (l.header_right + kMinDragGap <= x1 - controls_w) break;
    }
    // The strip has a margin of 4 on both sides, so it is shown only when more than 4 points wide.
    out.drag_area_shown = out.controls_left > out.header_right + 12;
    if (out.drag_area_shown) out.drag_area = Rect{out.header_right + 4, y0, out.controls_left - 4, y0 + kTopRowHeight};
    return out;
}

}  // namespace ombrix
