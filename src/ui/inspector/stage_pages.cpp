// The row helpers, DELETE NODE and the pages of the low-cut filter, gate, de-esser, compressor
// and limiter.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "settings/patch_edit.hpp"
#include "ui/eq/spectrum_strip.hpp"
#include "ui/inspector/decide.hpp"
#include "ui/inspector/pages.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/meters.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix::ui {

namespace {
// Borrowed, not owned: the caller keeps the map alive until it sets another or null. Notes only
// append to it, and nothing here empties it.
ControlMap* g_map = nullptr;
}

void set_control_map(ControlMap* map) { g_map = map; }

namespace inspector {

// Takes the cursor and the remaining width once. From then on x_ grows from the left and rx_
// shrinks from the right, independently, so nothing stops the two sides from overlapping in a
// narrow column.
Row::Row(float height) {
    const ImVec2 c = ImGui::GetCursorScreenPos();
    l_ = x_ = c.x;
    t_ = c.y;
    h_ = height;
    r_ = rx_ = c.x + ImGui::GetContentRegionAvail().x;
}
// Rounded to keep items on whole-point offsets: a 20 high item in a 26 high row starts 3 below its
// top. An item taller than the row gets a negative offset and sticks out on both sides.
void Row::at(float item_h) { ImGui::SetCursorScreenPos(ImVec2(x_, t_ + std::round((h_ - item_h) * 0.5f))); }
// The gap is taken off after placing, ready for the next item further left: with the right end at
// 600, a 96 wide item starts at 504 and the next one ends at 498.
void Row::from_right(float item_w, float item_h, float g) {
    rx_ -= item_w;
    ImGui::SetCursorScreenPos(ImVec2(rx_, t_ + std::round((h_ - item_h) * 0.5f)));
    rx_ -= g;
}
// Reads the rectangle of the last item, so it must come after the item it is to pass and before
// any other is laid out.
void Row::next(float g) { x_ = ImGui::GetItemRectMax().x + g; }
void Row::end() {
    ImGui::SetCursorScreenPos(ImVec2(l_, t_ + h_));
    // ImGui wants an item after the cursor has been moved by hand, or the moved position does not
    // count towards the size of the region; the empty one settles that.
    ImGui::Dummy(ImVec2(0, 0));
}

// The inspector column sets the vertical item spacing to 0, so these gaps are what separates the
// rows of a page.
void gap(float points) { ImGui::Dummy(ImVec2(0, points)); }

namespace {
ImFont* strong_font() {
    ImFontAtlas* a = ImGui::GetIO().Fonts;
    // The second font of the atlas when one is loaded, otherwise the current font.
    return a->Fonts.Size > 1 ? a->Fonts[1] : ImGui::GetFont();
}
Color ink_of_style() {
    const ImVec4 t = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    // Clamped before scaling, since converting an out-of-range float to a byte is undefined;
    // adding 0.5 rounds, so 0.5 becomes 128.
    auto c8 = [](float f) { return static_cast<std::uint8_t>(std::clamp(f, 0.0f, 1.0f) * 255 + 0.5f); };
    return Color{c8(t.x), c8(t.y), c8(t.z), c8(t.w)};
}
}  // namespace

void heading(std::string_view s) {
    // Pushed before the size is read, so that the text is measured in the strong font.
    ImGui::PushFont(strong_font());
    const float size = ImGui::GetFontSize();
    const ImVec2 ts = text_size(size, s);
    const Hit h = allocate("##heading", std::ceil(ts.x), std::max(ts.y, ImGui::GetFrameHeight()), Sense::Hover);
    if (h.visible) text(h.rect.l, h.rect.cy(), Anchor::LeftCenter, size, ink_of_style(), s);
    ImGui::PopFont();
}

void label(std::string_view s, float size, Color c, float row_h) {
    const ImVec2 ts = text_size(size, s);
    // A row_h of 0 leaves the height to the text; a larger one centres the text in that height.
    // The space is claimed even when the item is out of view, and only the drawing is skipped.
    const Hit h = allocate("##label", std::ceil(ts.x), std::max(row_h, std::ceil(ts.y)), Sense::Hover);
    if (h.visible) text(h.rect.l, h.rect.cy(), Anchor::LeftCenter, size, c, s);
}

void note(std::string_view name) {
    if (!g_map) return;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_map->emplace_back(std::string(name), Rect{a.x, a.y, b.x, b.y});
}

namespace {

// A value control of a stage: constant parameters, the stage switch as its enabled flag.
struct Knob {
    const char* label;
    float min, max, def;
    const char* unit;
};

void knob(const Palette& p, const Knob& k, float& value, bool enabled, float width) {
    ink_scrub(p, k.label, value, k.min, k.max, k.def, k.unit, enabled, width);
    note(k.label);
}

// A row of value controls side by side, kw wide each.
template <std::size_t N>
void knob_row(const Palette& p, const std::array<Knob, N>& knobs, const std::array<float*, N>& values, bool enabled,
              float kw) {
    Row row(kScrubHeight);
    // Knob i edits the value behind pointer i, so both lists need the same order and length. A
    // shorter pointer list would still compile, with null at its end, and be dereferenced here.
    for (std::size_t i = 0; i < N; ++i) {
        row.at(kScrubHeight);
        knob(p, knobs[i], *values[i], enabled, kw);
        row.next(kControlGap);
    }
    row.end();
}

// Heading, space, ACTIVE; returns the row so a status row can follow at its right end.
Row stage_heading(const Palette& p, std::string_view title, float space, bool& on, float tw, float th) {
    Row row(std::max(th, ImGui::GetFrameHeight()));
    row.at(ImGui::GetFrameHeight());
    heading(title);
    row.next(space);
    row.at(th);
    toggle_pill(p, "ACTIVE", on, tw, th);
    note("ACTIVE");
    row.next();
    // Handed back still open: the caller must call end() on it, after a status row if there is
    // one, before laying out anything below.
    return row;
}

// The MAX pill at the right end, then the status text left of it.
void status_row(Row& row, const Palette& p, float& peak_hold_db, const StatusText& st) {
    const std::string max = max_pill_text(peak_hold_db);
    const float w = pill_width(max);
    row.from_right(w, 20);
    ImGui::PushID("max");
    // The text was built before the click, so the pill shows the old maximum for one more frame.
    // The gate and compressor pages pass the same held value, so a reset on one clears it for
    // both.
    if (pill_button(p, max, false, true, w, 20)) peak_hold_db = kPeakHoldReset;
    ImGui::PopID();
    note("MAX");
    const float tw = std::ceil(text_size(11, st.text).x);
    // Comes after the pill because the row fills inward from its right end: the text ends 6 points
    // left of the pill.
    row.from_right(tw, 20);
    label(st.text, 11, st.colour, 20);
    note("STATUS");
}

// Under a dynamics heading: the threshold scope over the input history, then the spectrum.
void scope_and_spectrum(PageFrame& f, float& threshold, float floor, bool on, float height, bool gate) {
    MeterState& m = f.app.meters;
    gap(4);
    // The compressor's scope reads the gate history too. The threshold goes in by reference and is
    // the same setting that the knob below edits.
    threshold_scope(f.p, m.gate_history.entries(), threshold, m.in_peak_hold_db, floor, on, height, gate,
                    gate ? "##gate_scope" : "##comp_scope");
    note("SCOPE");
    gap(4);
    spectrum_strip(f.p, f.app.meters.out_spectrum_db);
    gap(5);
}

}  // namespace

void delete_row(PageFrame& f, std::uint32_t node) {
    Row row(std::max(20.0f, ImGui::GetFrameHeight()));
    row.from_right(96, 20);
    // The page was chosen before this row is drawn, so the deleted node's page still appears for
    // the rest of this frame.
    if (pill_button(f.p, "DELETE NODE", false, true, 96, 20)) delete_patch_node(f.app.settings(), f.app.patch, node);
    note("DELETE NODE");
    row.end();
}

void lowcut_page(PageFrame& f) {
    Settings& s = f.app.settings();
    Row head = stage_heading(f.p, "HPF // LOW-CUT FILTER", 8, s.lowcut_on, 74, 26);
    head.end();
    gap(8);
    knob(f.p, {"CUTOFF FREQ", 40, 200, 80, " Hz"}, s.lowcut_hz, s.lowcut_on, f.avail * 0.78f);
    gap(6);
    label(kLowcutHelp, 10.5f, f.p.dim);
}

void gate_page(PageFrame& f) {
    Settings& s = f.app.settings();
    MeterState& m = f.app.meters;
    Row head = stage_heading(f.p, "GATE // NOISE GATE & EXPANDER", 6, s.gate_on, 72, 22);
    // The ACTIVE pill has been handled by now, so a click on it shows in the status text within
    // the same frame.
    status_row(head, f.p, m.in_peak_hold_db, gate_status(f.p, s.gate_on, m.in_level_db, m.gate_open));
    head.end();
    // The floor of -80 equals the lowest THRESHOLD of the knob below. A budget of 200 gives a
    // scope 132 high; at 180 and less it stays at 112.
    scope_and_spectrum(f, s.gate_threshold_db, -80, s.gate_on, gate_scope_height(f.h), true);
    static constexpr std::array<Knob, 4> kGate{{{"THRESHOLD", -80, 0, -50, " dB"},
                                                {"RANGE", -80, 0, -60, " dB"},
                                                {"HOLD", 10, 500, 80, " ms"},
                                                {"RELEASE", 15, 600, 150, " ms"}}};
    knob_row(f.p, kGate, {&s.gate_threshold_db, &s.gate_range_db, &s.gate_hold_ms, &s.gate_release_ms}, s.gate_on,
             control_width(f.avail, 4, 95));
}

void deess_page(PageFrame& f) {
    Settings& s = f.app.settings();
    Row head = stage_heading(f.p, "DE-ESS // SIBILANCE", 8, s.deesser_on, 74, 26);
    head.end();
    gap(6);
    spectrum_strip(f.p, f.app.meters.out_spectrum_db);
    gap(6);
    static constexpr std::array<Knob, 2> kDeess{{{"THRESHOLD", -40, -6, -24, " dB"}, {"MAX CUT", -12, 0, -6, " dB"}}};
    knob_row(f.p, kDeess, {&s.deesser_threshold_db, &s.deesser_amount_db}, s.deesser_on, control_width(f.avail, 2, 160));
}

void comp_page(PageFrame& f) {
    Settings& s = f.app.settings();
    MeterState& m = f.app.meters;
    Row head = stage_heading(f.p, "COMP // DYNAMICS", 8, s.comp_on, 74, 26);
    status_row(head, f.p, m.in_peak_hold_db, comp_status(f.p, m.in_level_db, m.comp_gr_db));
    head.end();
    // As on the gate page, the floor matches the knob's minimum, here -50. A budget of 250 gives a
    // height of 152; from 186 down it is 88.
    scope_and_spectrum(f, s.comp_threshold_db, -50, s.comp_on, comp_scope_height(f.h), false);
    static constexpr std::array<Knob, 3> kComp{
        {{"THRESH", -50, 0, -24, " dB"}, {"RATIO", 1, 10, 3, ":1"}, {"MAKEUP", 0, 24, 6, " dB"}}};
    knob_row(f.p, kComp, {&s.comp_threshold_db, &s.comp_ratio, &s.comp_makeup_db}, s.comp_on,
             control_width(f.avail, 3, 130));
    gap(4);
    static constexpr std::array<Knob, 2> kTimes{{{"ATTACK", 0.5f, 50, 5, " ms"}, {"RELEASE", 20, 500, 120, " ms"}}};
    // Two controls share this row against three above, so they come out wider: 295 points each in
    // a 600 point column.
    knob_row(f.p, kTimes, {&s.comp_attack_ms, &s.comp_release_ms}, s.comp_on, control_width(f.avail, 2, 160));
}

void limiter_page(PageFrame& f) {
    Settings& s = f.app.settings();
    heading("LIMITER // PEAK CEILING");
    gap(8);
    static constexpr std::array<Knob, 2> kLimiter{{{"CEILING", -12, 0, -1, " dB"}, {"OUT VOL", -12, 12, 0, " dB"}}};
    // The limiter page has no ACTIVE switch, so its controls are always enabled.
    knob_row(f.p, kLimiter, {&s.limiter_ceiling_db, &s.output_gain_db}, true, control_width(f.avail, 2, 160));
}

}  // namespace inspector
}  // namespace ombrix::ui
