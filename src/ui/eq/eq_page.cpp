/*
 * Lays out the equaliser page and edits the settings in place: a wrapping header row, then the
 * curve, then a strip for one band. The band list can change on the way down, as the header can
 * append or flatten and the curve can add or remove, so the selected index is clamped before the
 * header and again before the strip. A deletion asked for in the strip is only recorded there and
 * carried out once the strip has returned. Widgets draw at the ImGui cursor, so the row must place
 * the cursor before the widget it is meant for.
 */
#include "ui/eq/eq_page.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "settings/eq_flat.hpp"
#include "shell/main_app.hpp"
#include "ui/eq/flow.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix::ui {
namespace {

// The base-10 logarithms of 20 and 20000, the limits of the FREQ control. It works on the
// logarithm, so equal steps in its value are equal frequency ratios.
constexpr float kLog20 = 1.30103f, kLog20k = 4.30103f;

// Text as a laid-out item of its own width.
void label_item(const char* id, float size, Color c, std::string_view s, float h) {
    const ImVec2 ts = text_size(size, s);
    const Hit hit = allocate(id, std::ceil(ts.x), h, Sense::Hover);
    if (hit.visible) text(hit.rect.l, hit.rect.cy(), Anchor::LeftCenter, size, c, s);
}

// The last function clamps before taking the logarithm, so zero or a negative frequency becomes
// 1.30103 (20 Hz) instead of an invalid number. The object is static because callers pass its
// address on to ink_scrub.
const ValueText& freq_value_text() {
    static const ValueText t{[](float v) { return freq_text(v); }, 100.0f,
                             [](float v) { return std::pow(10.0f, v); },
                             [](float hz) { return std::log10(std::clamp(hz, 20.0f, 20000.0f)); }};
    return t;
}
const ValueText& khz_value_text() {
    static const ValueText t{[](float v) { return khz_text(v); }};
    return t;
}
const ValueText& q_value_text() {
    static const ValueText t{[](float v) { return fmt::format("{:.2f}", v); }};
    return t;
}

}  // namespace

const char* shape_label(EqShape s) {
    switch (s) {
        case EqShape::Bell: return "BELL";
        case EqShape::LowShelf: return "L-SHLF";
        case EqShape::HighShelf: return "H-SHLF";
        case EqShape::LowCut: return "L-CUT";
        case EqShape::HighCut: return "H-CUT";
        case EqShape::Notch: return "NOTCH";
    }
    return "BELL";
}

EqShape next_shape(EqShape s) {
    switch (s) {
        case EqShape::Bell: return EqShape::LowShelf;
        case EqShape::LowShelf: return EqShape::HighShelf;
        case EqShape::HighShelf: return EqShape::LowCut;
        case EqShape::LowCut: return EqShape::HighCut;
        case EqShape::HighCut: return EqShape::Notch;
        case EqShape::Notch: return EqShape::Bell;
    }
    return EqShape::Bell;
}

// The strip's five pills take 232 px and its seven gaps 28 px, so 270 leaves 10 px spare: a 900 px
// page gives 630 / 3 = 210 for each control. At 570 px and below the result stays at 100, and as
// the strip does not wrap, a page under 560 px is narrower than its row.
float band_control_width(float page_w) { return std::floor(std::max(std::max(page_w - 270.0f, 180.0f) / 3.0f, 100.0f)); }

std::string freq_text(float t) {
    const float f = std::pow(10.0f, t);
    return f < 1000 ? fmt::format("{:.0f}Hz", f) : fmt::format("{:.2f}k", f / 1000.0f);
}

std::string khz_text(float hz) { return fmt::format("{:.1f}k", hz / 1000.0f); }

// A bell at 0 dB, so adding it leaves the response as it was until its gain is moved.
EqBandCfg added_band() { return EqBandCfg{1200, 0, 1.2f, EqShape::Bell, true}; }

// Edits the settings directly and returns the bottom of the last line used, which moves down 4 px
// plus a row height with every wrap. Callers must position what follows from that value and not
// from a fixed height.
float eq_panel(EqPageArgs& a, const Palette& p, float left, float top, float right) {
    Settings& s = a.s;
    ItemRow row(left, top, right, kScrubHeight, true);
    const std::string heading = fmt::format("EQ // PARAMETRIC ({}/{})", s.eq_bands.size(), kMaxBands);
    row.place(std::ceil(text_size(11, heading).x), kScrubHeight);
    label_item("##eq_heading", 11, p.ink, heading, kScrubHeight);
    row.space(4);
    row.place(70, 22);
    toggle_pill(p, "ACTIVE", s.eq_on, 70, 22);
    row.place(52, 22);
    toggle_pill(p, "HPF", s.lowcut_on, 52, 22);
    row.place(112, kScrubHeight);
    // The pill and the scrub share the label HPF; the pushed ID keeps IDs derived from that label
    // apart. LPF below does the same.
    ImGui::PushID("hpf_hz");
    ink_scrub(p, "HPF", s.lowcut_hz, 20, 200, 80, " Hz", s.lowcut_on, 112);
    ImGui::PopID();
    row.place(52, 22);
    toggle_pill(p, "LPF", s.highcut_on, 52, 22);
    row.place(118, kScrubHeight);
    ImGui::PushID("lpf_hz");
    ink_scrub(p, "LPF", s.highcut_hz, 2000, 20000, 16000, "", s.highcut_on, 118, &khz_value_text());
    ImGui::PopID();
    row.place(82, 22);
    toggle_pill(p, "WATERFALL", a.waterfall, 82, 22);
    row.place(50, 22);
    if (pill_button(p, a.wide_range ? "\u00B118dB" : "\u00B112dB", a.wide_range, true, 50, 22))
        a.wide_range = !a.wide_range;
    row.place(58, 22);
    // The button is disabled at kMaxBands, which keeps the list within its limit here. The new
    // band is last, so its index is the new size less one.
    if (pill_button(p, "+ BAND", true, s.eq_bands.size() < kMaxBands, 58, 22)) {
        s.eq_bands.push_back(added_band());
        a.sel.selected = s.eq_bands.size() - 1;
    }
    row.place(46, 22);
    // Selection and solo are indices, so they are reset with the bands; a solo left set would go
    // on naming a position from before the flattening.
    if (pill_button(p, "FLAT", false, true, 46, 22)) {
        eq_flat(s);
        a.sel.selected = 0;
        a.sel.solo.reset();
    }
    return row.bottom();
}

// Needs sel < bands.size(). The reference b points into the vector, so nothing in here may add or
// remove bands; DEL therefore only sets the flag.
void eq_band_strip(const Palette& p, std::size_t sel, std::vector<EqBandCfg>& bands, std::size_t& selected_band,
                   std::optional<std::size_t>& solo_band, bool wide_range, float page_w, bool& delete_request) {
    EqBandCfg& b = bands[sel];
    const float w = band_control_width(page_w);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ItemRow row(at.x, at.y, at.x + page_w, kScrubHeight, false);
    ImGui::PushID("eq_band_strip");
    row.place(30, 22);
    // Steps to the next band and wraps round: with five bands, #5 has sel 4 and goes to (4 + 1) %
    // 5 = 0. The rest of the strip still edits band sel in this frame.
    if (pill_button(p, fmt::format("#{}", sel + 1), true, true, 30, 22)) selected_band = (sel + 1) % bands.size();
    row.place(60, 22);
    if (pill_button(p, shape_label(b.shape), false, true, 60, 22)) b.shape = next_shape(b.shape);
    row.place(w, kScrubHeight);
    // t0 keeps the starting logarithm for the comparison below. Going through log10 and pow can
    // alter the last digits, so writing back unconditionally could make a stored frequency drift
    // merely by being shown. A stored value outside 20 to 20000 is still clamped.
    const float t0 = std::log10(std::clamp(b.freq, 20.0f, 20000.0f));
    float t = t0;
    ink_scrub(p, "FREQ", t, kLog20, kLog20k, 3, "", true, w, &freq_value_text());
    // Written back only when moved, so a shown band keeps its exact frequency.
    b.freq = t != t0 ? std::clamp(std::pow(10.0f, t), 20.0f, 20000.0f) : std::clamp(b.freq, 20.0f, 20000.0f);
    row.place(w, kScrubHeight);
    const float R = wide_range ? 18.0f : 12.0f;
    ink_scrub(p, "GAIN", b.gain_db, -R, R, 0, " dB", band_has_gain(b.shape), w);
    row.place(w, kScrubHeight);
    ink_scrub(p, "Q", b.q, 0.25f, 12, 1, "", true, w, &q_value_text());
    row.place(48, 22);
    toggle_pill(p, "ON", b.enabled, 48, 22);
    row.place(56, 22);
    // An empty solo_band compares unequal to any index, so the pill shows off. There is one
    // optional for the whole list, so soloing this band replaces a solo on another.
    bool solo = solo_band == sel;
    if (toggle_pill(p, "SOLO", solo, 56, 22)) {
        if (solo) solo_band = sel;
        else solo_band.reset();
    }
    // Enabled from two bands up, the same limit at which remove_band stops refusing.
    row.place(38, 22);
    if (pill_button(p, "DEL", false, bands.size() >= 2, 38, 22)) delete_request = true;
    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(at.x, row.bottom()));
}

void eq_page(EqPageArgs& a, const Palette& p, const Rect& page) {
    Settings& s = a.s;
    // The list must be filled before the clamp, because size() - 1 on an empty list would wrap to
    // a huge unsigned index.
    if (s.eq_bands.empty()) s.eq_bands = default_eq_bands({0, 0, 0, 0, 0});
    a.sel.selected = std::min(a.sel.selected, s.eq_bands.size() - 1);
    ImGui::PushID("eq_page");
    const float below = eq_panel(a, p, page.l, page.t, page.r);

    ImGui::SetCursorScreenPos(ImVec2(page.l, below + 4));
    // Built after the header has run: wide_range and waterfall are copied into these arguments, so
    // a click on either pill already applies to the curve drawn below it.
    EqCurveArgs c{s, a.sel, a.wide_range, a.waterfall, a.in_db, a.out_db, a.history, a.deesser_reduction_db};
    eq_curve(c, p, std::max(page.h() - 28, 165.0f), page.w());

    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(page.l, after.y + 4));
    // Clamped again because the curve may have removed bands. The local copy also fixes which band
    // DEL means, even if the # button changes the selection.
    const std::size_t sel = std::min(a.sel.selected, s.eq_bands.size() - 1);
    bool delete_request = false;
    eq_band_strip(p, sel, s.eq_bands, a.sel.selected, a.sel.solo, a.wide_range, page.w(), delete_request);
    if (delete_request) remove_band(s.eq_bands, a.sel, sel);
    ImGui::PopID();
}

void eq_page(MainApp& app, const Palette& p, const Rect& page) {
    const EqCurveArgs c = eq_curve_args(app);
    // The two switches are bound to the application's own fields, not to the copies in c; toggling
    // a copy would be lost at the end of the call.
    EqPageArgs a{c.s, c.sel, app.eq_wide_range, app.eq_waterfall, c.in_db, c.out_db, c.history, c.deesser_reduction_db};
    eq_page(a, p, page);
}

}  // namespace ombrix::ui
