/*
 * Draws the interactive equalizer curve and turns pointer input on it into edits of the band list.
 * On each pass eq_curve reserves the rectangle, derives a CurveGeometry from it, reads the
 * gestures, lets curve_apply edit the bands and only then paints, so the picture already contains
 * the edit. CurveGeometry converts between pixels and frequency or gain in both directions, and
 * hit testing uses the same mapping, so handles are grabbed where they are drawn. The selected,
 * solo and dragged bands are indices into the list, which is why remove_band has to adjust them
 * whenever it erases one.
 */
#include "ui/eq/curve.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/dsp/response.hpp"
#include "shell/main_app.hpp"

namespace ombrix::ui {

// A null label keeps the grid line but draws no text under it.
const std::array<FreqTick, 28> kFreqTicks = {{
    {20, false, "20"},   {30, false, "3"},    {40, false, "4"},    {50, false, "5"},    {60, false, "6"},
    {70, false, "7"},    {80, false, "8"},    {90, false, nullptr}, {100, true, "100"}, {200, false, "2"},
    {300, false, "3"},   {400, false, "4"},   {500, false, "5"},   {600, false, "6"},   {700, false, "7"},
    {800, false, "8"},   {900, false, nullptr}, {1000, true, "1k"}, {2000, false, "2"},  {3000, false, "3"},
    {4000, false, "4"},  {5000, false, "5"},  {6000, false, "6"},  {7000, false, "7"},  {8000, false, "8"},
    {9000, false, nullptr}, {10000, true, "10k"}, {20000, false, "20k"},
}};

namespace {

// Natural logarithm of 400, the ratio of the axis ends 16000 and 40 Hz. Dividing by it brings a
// log frequency to 0..1; f_of undoes this with a power of 400.
constexpr float kLn400 = 5.9914646f;

ImDrawList* dl() { return ImGui::GetWindowDrawList(); }
ImU32 faded(Color c, float k) { return im_premul(fade_linear(c, k)); }

// Nearest multiple of step: 3.3 with a step of 0.5 becomes 7 steps, so 3.5.
float round_to(float v, float step) { return std::round(v / step) * step; }

// The scale of 1.25 times the range is the one y_of uses; if the two differed, handles would be
// hit away from where they are drawn.
std::optional<BandHit> hit_at(std::span<const EqBandCfg> bands, const CurveGeometry& g, ImVec2 at) {
    return eq_hit_test(bands, g.r.l, g.r.t, g.r.b, g.left - g.r.l, g.pw, 1.25f * g.range, at.x, at.y);
}

// False without a hit, and also for a distance that is not a number, since that comparison fails.
bool within(const std::optional<BandHit>& h, float limit) { return h && h->distance <= limit; }

// The pointer-frame facts of the curve rectangle: a drag starts on the first frame the toolkit
// reports it, from the press position.
CurveGestures read_gestures(const Hit& h) {
    const ImGuiIO& io = ImGui::GetIO();
    CurveGestures g;
    g.click = h.clicked && h.pointer_known;
    g.secondary_click = h.secondary_clicked;
    g.double_click = h.double_clicked;
    g.dragging = h.dragged;
    g.hovered = h.hovered;
    g.shift = io.KeyShift;
    if (h.pointer_known) g.pointer = ImVec2(h.pointer_x, h.pointer_y);
    ImGuiStorage* st = ImGui::GetStateStorage();
    // Last frame's drag flag is kept in the window's storage under a key made from the item's id,
    // so a start is reported only on the change from not dragging to dragging.
    const ImGuiID key = h.id ^ 0xD2A65u;
    g.drag_start = h.dragged && !st->GetBool(key, false);
    st->SetBool(key, h.dragged);
    // ImGui may report a drag only after the pointer has travelled some way, by which time it can
    // be nearer to another handle than the one pressed.
    if (g.drag_start) g.drag_origin = io.MouseClickedPos[0];
    if (h.hovered) {
        g.scroll = io.MouseWheel;
        // Claims the wheel for the curve, so turning it over the plot does not scroll the
        // surrounding window. It acts on the last item submitted.
        ImGui::SetItemUsingMouseWheel();
    }
    return g;
}

}  // namespace

// Logarithmic position, held to the plot's edges outside 40 Hz to 16 kHz. 800 Hz is 20 times 40
// and 20 is the square root of 400, so it lands at half of pw.
float CurveGeometry::x_of(float f) const {
    const float t = std::clamp(std::log(std::clamp(f, 40.0f, 16000.0f) / 40.0f) / kLn400, 0.0f, 1.0f);
    return left + t * pw;
}
float CurveGeometry::f_of(float x) const { return 40.0f * std::pow(400.0f, std::clamp((x - left) / pw, 0.0f, 1.0f)); }
// Gain grows upwards from cy. With a range of 12 the scale is 15 dB for 0.42 of the height, so +12
// dB sits 0.336 h above the centre, leaving headroom beyond the range.
float CurveGeometry::y_of(float g) const { return cy - g / (1.25f * range) * 0.42f * h; }
// The inverse of y_of, without limits: near the edges it returns more than range, so curve_apply
// clamps the result.
float CurveGeometry::g_of(float y) const { return (cy - y) / (0.42f * h) * 1.25f * range; }
float CurveGeometry::handle_y(const EqBandCfg& b) const { return band_has_gain(b.shape) ? y_of(b.gain_db) : cy; }
float CurveGeometry::clamp_plot_y(float y) const {
    // A rectangle under 19 px would make the range empty: its top then wins.
    const float lo = r.t + 3, hi = std::max(r.b - 16, lo);
    // std::clamp is undefined when its lower limit exceeds the upper one, which the max above
    // rules out.
    return std::clamp(y, lo, hi);
}

CurveGeometry curve_geometry(Rect r, bool wide_range) {
    CurveGeometry g;
    g.r = r;
    g.left = r.l + 32;
    // 44 is the 32 px on the left for the gain labels plus 12 px on the right. The minimum of 40
    // keeps pw a usable divisor in f_of.
    g.pw = std::max(r.w() - 44, 40.0f);
    g.cy = (r.t + r.b) * 0.5f;
    g.h = r.h();
    g.range = wide_range ? 18.0f : 12.0f;
    return g;
}

bool band_has_gain(EqShape s) { return s == EqShape::Bell || s == EqShape::LowShelf || s == EqShape::HighShelf; }

// Returns the nearest band however far away it is, so callers set their own reach with within.
// Disabled bands count too, and at equal distance the earlier band wins. An empty list gives no
// hit.
std::optional<BandHit> eq_hit_test(std::span<const EqBandCfg> bands, float left, float top, float bottom, float inset,
                                   float pw, float scale, float px, float py) {
    std::optional<BandHit> best;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const EqBandCfg& b = bands[i];
        const float frac = std::clamp(std::log(std::clamp(b.freq, 40.0f, 16000.0f) / 40.0f) / kLn400, 0.0f, 1.0f);
        const float x = left + inset + frac * pw;
        // Shapes without gain are tested on the centre line, where handle_y draws them, even if
        // gain_db holds a value.
        const float g = band_has_gain(b.shape) ? b.gain_db : 0.0f;
        const float y = (top + bottom) * 0.5f - 0.42f * (bottom - top) * g / scale;
        const float d = std::hypot(x - px, y - py);
        // A band whose place is not a number never wins over one that has a place.
        if (!best || d < best->distance || (std::isnan(best->distance) && !std::isnan(d))) best = BandHit{i, d};
    }
    return best;
}

// The last remaining band is never removed, so callers may rely on a non-empty list afterwards.
bool remove_band(std::vector<EqBandCfg>& bands, EqSelection sel, std::size_t i) {
    if (bands.size() < 2 || i >= bands.size()) return false;
    bands.erase(bands.begin() + static_cast<std::ptrdiff_t>(i));
    // Solo and drag end with their own band and move down with later ones: after removing band 1,
    // an index of 1 is cleared, 3 becomes 2 and 0 stays.
    auto follow = [i](std::optional<std::size_t>& idx) {
        if (!idx) return;
        if (*idx == i) idx.reset();
        else if (*idx > i) --*idx;
    };
    follow(sel.solo);
    follow(sel.drag);
    if (sel.selected > i) --sel.selected;
    // Covers removing the selected band when it is the last: with four bands and both indices 3,
    // the selection becomes 2.
    sel.selected = std::min(sel.selected, bands.size() - 1);
    return true;
}

// Applies one frame's gestures in a fixed order. Each step searches for its handle anew, because
// an earlier step may have moved or removed bands and made an old index wrong.
void curve_apply(std::vector<EqBandCfg>& bands, EqSelection sel, const CurveGeometry& g, const CurveGestures& in) {
    if (bands.empty()) return;
    const float R = g.range;
    if (in.click && in.pointer)
        if (const auto h = hit_at(bands, g, *in.pointer); within(h, 24)) sel.selected = h->index;
    if (in.secondary_click && in.pointer)
        if (const auto h = hit_at(bands, g, *in.pointer); within(h, 20)) remove_band(bands, sel, h->index);
    if (in.drag_start) {
        // Falls back to the current pointer when no press position came with the drag.
        const auto at = in.drag_origin ? in.drag_origin : in.pointer;
        if (at)
            if (const auto h = hit_at(bands, g, *at); within(h, 36)) {
                sel.drag = h->index;
                sel.selected = h->index;
            }
    }
    if (!in.dragging) {
        // Cleared on every frame without a drag, so a drag that begins away from all handles finds
        // no band to move.
        sel.drag.reset();
    } else if (sel.drag && *sel.drag < bands.size() && in.pointer) {
        EqBandCfg& b = bands[*sel.drag];
        const float f = std::clamp(g.f_of(in.pointer->x), 20.0f, 20000.0f);
        // Shift gives fine control: the frequency keeps its fraction and the gain moves in steps
        // of 0.1 instead of 0.5 dB.
        b.freq = in.shift ? f : std::round(f);
        if (band_has_gain(b.shape))
            b.gain_db = round_to(std::clamp(g.g_of(in.pointer->y), -R, R), in.shift ? 0.1f : 0.5f);
    }
    if (in.hovered && std::fabs(in.scroll) > 0.1f && in.pointer) {
        const auto h = hit_at(bands, g, *in.pointer);
        // Away from the handles the wheel acts on the selected band; the min covers a selection
        // that points past the end.
        const std::size_t target = within(h, 28) ? h->index : std::min(sel.selected, bands.size() - 1);
        sel.selected = target;
        float& q = bands[target].q;
        // The two factors are reciprocal, so one step up and one down cancel out unless a limit
        // cuts in: 1.4 goes to 1.568 and back. Only the wheel's direction counts, not its amount.
        q = std::clamp(q * (in.scroll > 0 ? 1.12f : 0.8928571f), 0.25f, 12.0f);
    }
    if (in.double_click && in.pointer) {
        const auto h = hit_at(bands, g, *in.pointer);
        if (within(h, 20)) {
            EqBandCfg& b = bands[h->index];
            // On a handle, a double click flattens a band that has gain and switches any other
            // band on or off.
            if (band_has_gain(b.shape)) b.gain_db = 0;
            else b.enabled = !b.enabled;
            sel.selected = h->index;
        } else if (bands.size() < kMaxBands) {
            EqBandCfg b;
            b.shape = EqShape::Bell;
            b.freq = std::round(std::clamp(g.f_of(in.pointer->x), 20.0f, 20000.0f));
            b.gain_db = round_to(std::clamp(g.g_of(in.pointer->y), -R, R), 0.5f);
            b.q = 1.4f;
            b.enabled = true;
            // Appending leaves the existing indices valid. With kMaxBands reached, a double click
            // on a free spot does nothing.
            bands.push_back(b);
            sel.selected = bands.size() - 1;
        }
    }
}

std::string curve_readout(float f, float filter_db, float voice_db) {
    const std::string freq = f >= 1000 ? fmt::format("{:.2f}kHz", f / 1000.0) : fmt::format("{:.0f}Hz", std::round(f));
    // Adding 0 turns a negative zero into a positive one: -0.3 rounds to -0, which would otherwise
    // print as "-0" instead of "+0".
    return fmt::format("{} \u00B7 FILTER {:+.1f}dB \u00B7 VOICE {:+.0f}dB \u00B7 DBL-CLK ADD \u00B7 R-CLK DEL", freq,
                       filter_db, std::round(voice_db) + 0.0f);
}

void eq_curve(EqCurveArgs& a, const Palette& p, float height) {
    eq_curve(a, p, height, ImGui::GetContentRegionAvail().x);
}

void eq_curve(EqCurveArgs& a, const Palette& p, float height, float avail_width) {
    Settings& s = a.s;
    // The code below needs at least one band: count - 1 would wrap around on an empty list, and
    // the selected band is read without a check.
    if (s.eq_bands.empty()) s.eq_bands = default_eq_bands({0, 0, 0, 0, 0});

    const float width = std::max(avail_width, 240.0f);
    const Hit hit = allocate("##eq_curve", width, height, Sense::ClickAndDrag);
    if (!hit.visible) return;
    const Rect r = hit.rect;
    const CurveGeometry g = curve_geometry(r, a.wide_range);
    const float h = g.h, pw = g.pw, left = g.left;

    fill_rect(r, p.well);
    stroke_inside(r, p.rule, 1.5f);

    // Has to come before count and sel are taken, since it can add or remove bands.
    curve_apply(s.eq_bands, a.sel, g, read_gestures(hit));
    auto& bands = s.eq_bands;
    const std::size_t count = bands.size();
    const std::size_t sel = std::min(a.sel.selected, count - 1);
    ImDrawList* d = dl();
    d->PushClipRect(ImVec2(r.l, r.t), ImVec2(r.r, r.b), true);

    // Waterfall: the newest row at the top.
    const std::size_t rows = a.history.size();
    if (a.waterfall && rows >= 1) {
        const float rh = (h - 18) / float(rows);
        const float cell = pw / 48.0f;
        for (std::size_t i = 0; i < rows; ++i) {
            // Row 0 is the oldest and lands at the bottom. The brightness below follows age: with
            // four rows it runs from 0.28 for the oldest to 0.82 for the newest.
            const float y = r.t + 4 + float(rows - 1 - i) * rh + rh / 2;
            const float b = std::clamp(0.72f * float(i) / float(rows) + 0.28f, 0.2f, 1.0f);
            for (std::size_t j = 0; j < 48; ++j) {
                const float v = a.history[i][j];
                // Written as a negation so that a value that is not a number is skipped too.
                if (!(v > 0.09f)) continue;
                const ImU32 c = v > 0.72f ? faded(p.accent, 0.38f * b)
                                : v > 0.42f ? faded(p.live, 0.3f * b)
                                            : faded(p.ink, 0.16f * b);
                // The radius is capped at 0.44 of a cell, so neighbouring dots in a row do not
                // touch.
                d->AddCircleFilled(ImVec2(left + (float(j) + 0.5f) * cell, y), std::min(2.1f * v + 0.7f, 0.44f * cell), c,
                                   8);
            }
        }
    }

    // Spectra.
    {
        const float base = r.b - 16, cell = pw / 48.0f;
        std::array<ImVec2, 48> in_pts, out_pts;
        // The spectra have their own scale, apart from the gain axis: -66 dB lies on the base
        // line, -6 dB at the full height, and -36 dB halfway.
        auto y_of = [&](float db) { return base - (h - 26) * std::clamp((db + 66) / 60, 0.0f, 1.0f); };
        for (std::size_t i = 0; i < 48; ++i) {
            const float x = left + (float(i) + 0.5f) * cell;
            in_pts[i] = ImVec2(x, y_of(a.in_db[i]));
            out_pts[i] = ImVec2(x, y_of(a.out_db[i]));
            if (out_pts[i].y < base - 2)
                d->AddRectFilled(ImVec2(x - 0.42f * cell, out_pts[i].y), ImVec2(x + 0.42f * cell, base), faded(p.ink, 0.11f));
            const float diff = a.out_db[i] - a.in_db[i];
            // Where output and input differ by more than 0.5 dB, the span between them is filled,
            // in live when the output is louder and in accent when it is quieter.
            if (diff > 0.5f || diff < -0.5f) {
                const float y0 = std::min(in_pts[i].y, out_pts[i].y), y1 = std::max(in_pts[i].y, out_pts[i].y);
                d->AddRectFilled(ImVec2(x - 0.38f * cell, y0), ImVec2(x + 0.38f * cell, y1),
                                 faded(diff > 0.5f ? p.live : p.accent, 0.45f));
            }
        }
        d->AddPolyline(in_pts.data(), 48, faded(p.dim, 0.55f), 0, 1.0f);
        d->AddPolyline(out_pts.data(), 48, faded(p.live, 0.85f), 0, 1.4f);
    }

    // Grids.
    for (const FreqTick& t : kFreqTicks) {
        const float x = std::round(g.x_of(t.hz));
        d->AddLine(ImVec2(x, r.t + 3), ImVec2(x, r.b - 16), faded(p.rule, t.major ? 0.55f : 0.22f), 1.0f);
    }
    static constexpr std::array<float, 9> kWide{18, 12, 6, 3, 0, -3, -6, -12, -18};
    // The narrow range drops the first and last entries, leaving +12 to -12.
    const std::span<const float> grid = a.wide_range ? std::span<const float>(kWide) : std::span<const float>(kWide).subspan(1, 7);
    for (const float v : grid) {
        const float y = std::round(g.y_of(v));
        // Lines this close to the top or bottom are left out together with their labels.
        if (y < r.t + 5 || y > r.b - 20) continue;
        d->AddLine(ImVec2(left, y), ImVec2(r.r - 12, y), faded(p.rule, v == 0 ? 0.7f : 0.25f), 1.0f);
        const std::string label = v > 0 ? fmt::format("+{:.0f}", v) : fmt::format("{:.0f}", v);
        text(left - 4, y, Anchor::RightCenter, 8.5f, v == 0 ? faded_on(p.ink, 0.85f, p.well) : p.dim, label);
    }

    // Curves: the selected band's shading, the total's shading and line.
    const float seg_w = pw / 95.0f + 0.5f;
    ImVec2 prev;
    const Color line_c = s.lowcut_on || s.eq_on ? p.ink : p.dim;
    for (int k = 0; k < 96; ++k) {
        const float t = float(k) / 95.0f, f = 40.0f * std::pow(400.0f, t), x = left + t * pw;
        const float yb = g.clamp_plot_y(g.y_of(band_response_db(kCurveFs, bands[sel], f)));
        if (std::fabs(yb - g.cy) > 1) d->AddLine(ImVec2(x, g.cy), ImVec2(x, yb), faded(p.accent, 0.14f), seg_w);
        float total = filter_response_db(kCurveFs, s.lowcut_on, s.lowcut_hz, s.eq_on, bands, s.deesser_on,
                                         a.deesser_reduction_db, f);
        // Filters in series multiply their gains, so their decibel values simply add.
        if (s.highcut_on) total += highcut_response_db(kCurveFs, s.highcut_hz, f);
        const float y = g.clamp_plot_y(g.y_of(total));
        if (std::fabs(y - g.cy) > 1.5f)
            d->AddLine(ImVec2(x, g.cy), ImVec2(x, y), total >= 0 ? faded(p.live, 0.16f) : faded(p.accent, 0.14f), seg_w);
        const ImVec2 pt(x, y);
        if (k > 0) d->AddLine(prev, pt, im(line_c), 2.0f);
        prev = pt;
    }

    // Handles.
    for (std::size_t i = 0; i < count; ++i) {
        const EqBandCfg& b = bands[i];
        const float x = g.x_of(b.freq), y = g.handle_y(b);
        const bool is_sel = i == sel, solo = a.sel.solo == i;
        // The dragged handle is largest, then the selected one. An empty drag index equals no
        // band.
        const float rad = a.sel.drag == i ? 8.5f : is_sel ? 7.5f : 6.0f;
        const Color fill = s.eq_on && b.enabled ? (solo ? p.live : is_sel ? p.accent : p.panel) : p.dim;
        circle_filled(x, y, rad, fill);
        ring(x, y, rad, p.ink, is_sel ? 2.0f : 1.5f);
        text(x, y, Anchor::Center, 8.5f, is_sel || solo ? kWhite : p.ink, fmt::format("{}", i + 1));
    }

    for (const FreqTick& t : kFreqTicks)
        if (t.label) text(g.x_of(t.hz), r.b - 8, Anchor::Center, 8.5f, t.major ? faded_on(p.ink, 0.85f, p.well) : p.dim, t.label);

    if ((hit.hovered || hit.dragged) && hit.pointer_known) {
        const float t = std::clamp((hit.pointer_x - left) / pw, 0.0f, 1.0f);
        const float f = 40.0f * std::pow(400.0f, t);
        const float filter = filter_response_db(kCurveFs, s.lowcut_on, s.lowcut_hz, s.eq_on, bands, s.deesser_on,
                                                a.deesser_reduction_db, f);
        // Picks the nearest of the 48 spectrum points under the pointer: a t of 0.5 gives 23.5,
        // which rounds to 24.
        const std::size_t vi = std::min<std::size_t>(static_cast<std::size_t>(std::lround(t * 47)), 47);
        const Rect box{r.l + 36, r.t + 4, r.l + 432, r.t + 22};
        fill_rect_premul(box, fade_linear(p.panel, 0.92f));
        stroke_inside(box, p.rule, 1.0f);
        text(box.cx(), box.cy(), Anchor::Center, 9.0f, p.ink, curve_readout(f, filter, a.out_db[vi]));
    }
    // Balances the clip pushed above; a return added in between would leave the window clipped to
    // the curve.
    d->PopClipRect();
}

// Collects what the curve may edit, the settings and the band indices, beside the meter values it
// only displays.
EqCurveArgs eq_curve_args(MainApp& app) {
    return EqCurveArgs{app.settings(),
                       {app.selected_band, app.solo_band, app.eq_drag_band},
                       app.eq_wide_range,
                       app.eq_waterfall,
                       app.meters.in_spectrum_db,
                       app.meters.out_spectrum_db,
                       app.meters.spectrum_history.entries(),
                       app.meters.deess_gr_db};
}

void eq_curve(MainApp& app, const Palette& p, float height) {
    EqCurveArgs a = eq_curve_args(app);
    eq_curve(a, p, height);
}

}  // namespace ombrix::ui
