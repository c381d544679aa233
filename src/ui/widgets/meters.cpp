/*
 * Draws a dithered level picture, the input channel buttons and a threshold scope; the last two
 * also write the user's choice into the caller's variable. Positions, colours and lit cells come
 * from functions that return values, and the drawing functions hand these to the paint helpers.
 * Channel bars span -60 to 0 dB and the scope -80 to 0 dB. The scope maps decibels to pixels for
 * drawing and pixels back to decibels for dragging, so both directions must change together.
 */
#include "ui/widgets/meters.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace ombrix::ui {

namespace {
// Ordered-dither ranks, each of 0 to 15 once. Used as (rank + 0.5) / 16, they give thresholds from
// 0.03125 to 0.96875.
constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
// NaN is caught first because std::clamp would pass it through.
float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }
}  // namespace

// ---- level picture ----

float visualizer_column_value(int c, int columns, std::span<const std::array<float, 2>> history, bool live, bool silent,
                              float level, float time) {
    // Silence wins over live. The value lies below the smallest dither threshold, 0.03125, so no
    // cell lights up.
    if (silent) return 0.03f;
    const float u = static_cast<float>(c) / static_cast<float>(columns);
    if (live) {
        if (history.empty()) return 0.0f;
        const int n = static_cast<int>(history.size());
        // Stretches or thins the history to fit the columns: with 60 columns and 120 entries,
        // column 30 reads entry 60. The min keeps a rounded-up product inside the history.
        const int k = std::min(static_cast<int>(std::floor(u * n)), n - 1);
        return history[static_cast<std::size_t>(k)][1];
    }
    const float l = std::max(level, 0.15f);
    // The travelling wave runs between 0.18 and 0.53 times the level, and the 0.15 minimum above
    // keeps it moving at low levels.
    return ((std::sin(9.0f * u - 1.8f * time) * 0.5f + 0.5f) * 0.35f + 0.18f) * l;
}

std::vector<LitCell> visualizer_cells(Rect r, const Palette& p, std::span<const std::array<float, 2>> history, bool live,
                                      bool silent, float level, float time) {
    std::vector<LitCell> cells;
    const int columns = static_cast<int>(std::floor(r.w() / 4.0f));
    const int rows = static_cast<int>(std::floor(r.h() / 4.0f));
    if (columns <= 0 || rows <= 0) return cells;
    for (int c = 0; c < columns; ++c) {
        const float v = visualizer_column_value(c, columns, history, live, silent, level, time);
        for (int j = 0; j < rows; ++j) {
            // The value loses up to 0.88 towards the top and bottom, so the picture grows from the
            // middle row. With v = 0.5 and 10 rows, row 4 has e = 0.5 - 0.176 = 0.324, which
            // passes ranks 0 and 2 of its dither row but not 8 and 10.
            const float e = v - 0.88f * std::fabs(static_cast<float>(j) / rows - 0.5f) * 2.0f;
            // Written as a negation so that a NaN also leaves the cell dark.
            if (!(e > (kBayer[j % 4][c % 4] + 0.5f) / 16.0f)) continue;
            const Color col = e > 0.56f ? p.accent : (e > 0.34f ? p.live : p.ink);
            cells.push_back(LitCell{r.l + 4.0f * c, r.t + 4.0f * j, col});
        }
    }
    return cells;
}

void paint_level_visualizer(Rect r, const Palette& p, std::span<const std::array<float, 2>> history, bool live,
                            bool silent, float level, float time) {
    r = round_rect(r);
    fill_rect(r, p.well);
    const float h = r.h();
    // The guide lines are painted before the cells, which may cover them. For a top of 0 and a
    // height of 100 they lie at 14 and 34.
    const float y1 = std::round(r.t + 0.14f * h), y2 = std::round((r.t + r.b) / 2 - 0.16f * h);
    line(r.l + 4, y1, r.r - 4, y1, faded_on(p.accent, 0.28f, p.well), 1.0f);
    line(r.l + 4, y2, r.r - 4, y2, faded_on(p.live, 0.25f, p.well), 1.0f);
    for (const LitCell& c : visualizer_cells(r, p, history, live, silent, level, time))
        fill_rect(Rect{c.x, c.y, c.x + 3.5f, c.y + 3.5f}, c.color);
}

// ---- channel picker ----

int channel_button_count(bool running, std::uint64_t in_channels) {
    if (!running) return 2;
    // Clamped while still 64 bits wide, so a large count cannot wrap in the cast: 1 gives 2
    // buttons and 8 gives 4.
    return static_cast<int>(std::clamp<std::uint64_t>(in_channels, 2, 4));
}

std::optional<Rect> channel_level_bar(Rect b, float level_db) {
    // At -30 dB the bar fills half of the inner width, 18 of 36 px on a 42 px button. Levels up to
    // about -58.8 dB, and NaN, give no bar.
    const float f = clamp01((level_db + 60.0f) / 60.0f);
    if (!(f > 0.02f)) return std::nullopt;
    return Rect{b.l + 3, b.b - 4, b.l + 3 + f * (b.r - b.l - 6), b.b - 2};
}

void input_channel_picker(const Palette& p, std::uint64_t& input_channel, int count, std::span<const float, 4> levels) {
    ImGui::BeginGroup();
    ImGui::PushID("##channels");
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 ch = text_size(10.5f, "CH");
    const Hit label = allocate("##ch", std::ceil(ch.x) + 6, 26, Sense::Hover);
    if (label.visible) text(label.rect.l, label.rect.cy(), Anchor::LeftCenter, 10.5f, p.dim, "CH");
    (void)start;
    // Channels count from 1 but levels from 0; the limit of 4 keeps the index within the span.
    for (int i = 1; i <= std::min(count, 4); ++i) {
        ImGui::SameLine();
        ImGui::PushID(i);
        const Hit h = allocate("##btn", 42, 26, Sense::Click);
        ImGui::PopID();
        if (!h.visible) continue;
        // Stored before the comparison below, so the clicked button is painted as selected in this
        // frame.
        if (h.clicked) input_channel = static_cast<std::uint64_t>(i);
        const bool selected = input_channel == static_cast<std::uint64_t>(i);
        fill_rect(h.rect, selected ? p.ink : p.well);
        stroke_inside(h.rect, selected ? p.accent : p.rule, 1.5f);
        if (auto bar = channel_level_bar(h.rect, levels[static_cast<std::size_t>(i - 1)])) fill_rect(*bar, p.live);
        text(h.rect.cx(), h.rect.t + 10, Anchor::Center, 10.5f, selected ? p.bg : p.dim, std::to_string(i));
    }
    ImGui::PopID();
    ImGui::EndGroup();
}

void input_channel_picker(MainApp& app, const Palette& p, std::span<const float, 4> levels) {
    std::uint64_t channels = 0;
    // Without a running engine or a status the count stays 0. Relaxed order is enough for a lone
    // number that guards no other data.
    if (const auto* r = std::get_if<engine_state::Running>(&app.host.engine_state); r && r->status)
        channels = r->status->in_channels.load(std::memory_order_relaxed);
    input_channel_picker(p, app.settings().input_channel, channel_button_count(engine_running(app.host), channels), levels);
}

// ---- threshold scope ----

float scope_y(float db, Rect r) { return r.b - clamp01((db + 80.0f) / 80.0f) * r.h(); }

float scope_threshold_at(float y, Rect r, float floor) {
    // The inverse of scope_y: 40 px below the top of a 160 px scope gives f = 0.75 and so -20 dB.
    // The result is then raised to `floor` and capped at 0, and the max avoids dividing by a zero
    // height.
    const float f = std::clamp(1.0f - (y - r.t) / std::max(r.h(), 1.0f), 0.0f, 1.0f);
    return std::min(std::max(floor, f * 80.0f - 80.0f), 0.0f);
}

Color scope_bar_color(const Palette& p, const GateEntry& e, bool enabled, bool gate, float threshold) {
    if (!enabled) return faded_on(p.dim, 0.35f, p.well);
    // Gate bars keep the open state recorded with their entry, whereas the other mode compares old
    // entries with the present threshold, so moving it recolours the whole history.
    if (gate) return e.open ? p.live : faded_on(p.amber, 0.6f, p.well);
    return e.in_db >= threshold ? p.accent : faded_on(p.live, 0.8f, p.well);
}

void threshold_scope(const Palette& p, std::span<const GateEntry> history, float& threshold, float held_max_db, float floor,
                     bool enabled, float height, bool gate, const char* str_id) {
    const float w = std::max(ImGui::GetContentRegionAvail().x, 180.0f);
    const Hit h = allocate(str_id, w, height, enabled ? Sense::ClickAndDrag : Sense::Hover);
    if (!h.visible) return;
    const Rect r = h.rect;
    hover_text(h, kScopeHoverText);
    // Runs before any painting, so the bars, the line and the label below already use the new
    // threshold.
    if (enabled && h.pointer_known && (h.clicked || h.dragged)) threshold = scope_threshold_at(h.pointer_y, r, floor);

    fill_rect(r, p.well);
    for (int db : {-70, -60, -50, -40, -30, -20, -10}) {
        const bool major = db == -60 || db == -40 || db == -20 || db == -10;
        const float y = std::round(scope_y(static_cast<float>(db), r));
        line(r.l, y + 0.5f, r.r, y + 0.5f, faded_on(p.rule, major ? 0.55f : 0.25f, p.well), 1.0f);
        if (major) text(r.l + 5, y - 2, Anchor::LeftBottom, 10.5f, faded_on(p.dim, 0.85f, p.well), fmt::format("{} dB", db));
    }
    const std::size_t n = history.size();
    // The max avoids dividing by zero for an empty history.
    const float step = r.w() / static_cast<float>(std::max<std::size_t>(n, 1));
    // Bars are at least 1.5 px wide, so a long history makes them overlap rather than vanish.
    const float bw = std::max(step - 1.0f, 1.5f);
    for (std::size_t i = 0; i < n; ++i) {
        const float f = clamp01((history[i].in_db + 80.0f) / 80.0f);
        if (!(f > 0.01f)) continue;
        const float x = r.l + static_cast<float>(i) * step;
        fill_rect(Rect{x, r.b - f * r.h(), std::min(x + bw, r.r), r.b}, scope_bar_color(p, history[i], enabled, gate, threshold));
    }
    const Color box = fade_linear(p.bg, 0.85f);
    if (held_max_db > -79.0f) {
        const float y = std::round(scope_y(held_max_db, r));
        const Color c = faded_on(p.live, 0.9f, p.well);
        line(r.l, y, r.r, y, c, 1.2f);
        // The label normally sits above its line; near the top edge it is pushed down over the
        // line instead.
        const float yb = std::max(y, r.t + 12);
        fill_rect_premul(Rect{r.l + 42, yb - 13, r.l + 128, yb}, box);
        text(r.l + 46, yb - 1, Anchor::LeftBottom, 10.5f, c, fmt::format("MAX {:.1f} dB", held_max_db));
    }
    const float ty = std::round(scope_y(threshold, r));
    const Color tc = enabled ? p.accent : p.dim;
    // Drawn after the bars and the held maximum so that the threshold stays visible on top of
    // them.
    line(r.l, ty, r.r, ty, tc, 2.2f);
    const float yb = std::max(ty - 3, r.t + 13);
    fill_rect_premul(Rect{r.r - 108, yb - 14, r.r - 4, yb}, box);
    text(r.r - 8, yb - 1, Anchor::RightBottom, 11.0f, tc, fmt::format("THRESH {:.0f} dB", threshold));
    // The border comes last, over the ends of the bars and lines that reach the edge.
    stroke_inside(r, p.rule, 1.5f);
}

}  // namespace ombrix::ui
