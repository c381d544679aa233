/*
 * Edits one float on a bar, by gestures or by a typed number. Each frame ink_scrub allocates its
 * rectangle and then takes one of two paths. Normally it packs the pointer facts into
 * ScrubGestures, lets scrub_apply change the value, and paints the result. When scrub_apply asks
 * for typed entry, the shared edit state takes this control's id and first text, and from the next
 * frame the control shows a text field until Enter, Escape or loss of focus clears that state. The
 * text and number helpers serve both paths, so the entry opens with and accepts the number the bar
 * shows.
 */
#include "ui/widgets/scrub.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace ombrix::ui {

namespace {

bool ends_with(std::string_view s, std::string_view e) { return s.size() >= e.size() && s.substr(s.size() - e.size()) == e; }

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}
std::string_view trim(std::string_view s) {
    s = trim_end(s);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                          s.front() == '\f' || s.front() == '\v'))
        s.remove_prefix(1);
    return s;
}

// A finite value clamped to the range; a value that is not a number gives min.
float clamp_finite(float v, float min, float max) {
    // A NaN compares false with both ends, so std::clamp would hand it back unchanged; infinities
    // do land on an end.
    if (std::isnan(v)) return min;
    return std::clamp(v, min, max);
}

}  // namespace

// The floor keeps scrub_fill_width from dividing by zero when min equals max.
float scrub_span(float min, float max) { return std::max(max - min, 0.000001f); }

// The order of the cases matters. A " dB" range of -12..12 shows 3 as "+3.0 dB", while -60..0 does
// not reach above 0 and falls through to whole numbers, "-12 dB". A ratio keeps its decimal even
// over a wide range because it is tested before the span.
std::string scrub_value_text(std::string_view unit, float min, float max, float span, float value) {
    const double v = value;
    if (unit == " dB" && min < 0 && 0 < max) return fmt::format("{:+.1f}{}", v, unit);
    if (unit == ":1") return fmt::format("{:.1f}:1", v);
    if (span >= 40) return fmt::format("{:.0f}{}", v, unit);
    return fmt::format("{:.1f}{}", v, unit);
}

// A range of 0..100 shown with "%" is not percent form: its stored number already reads as the
// percentage, so typed entry must not scale it.
bool scrub_percent_mode(std::string_view text, float min, float max) {
    return ends_with(text, "%") && min >= -1.01f && max <= 1.01f;
}

std::string percent_text(float v) { return fmt::format("{:.0f}%", v * 100.0f + 0.0f); }

std::string scrub_entry_text(float value, bool percent, float scale) {
    if (percent) return fmt::format("{:.0f}", static_cast<double>(value) * scale);
    std::string s = fmt::format("{:.2f}", static_cast<double>(value));
    // Zeros go before the point: 2.50 becomes "2.5", and 100.00 becomes "100." and then "100".
    // Text without a point, such as "nan", is left alone.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        while (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s.empty() || s == "-0") s = "0";
    return s;
}

// " 2.5 kHz" becomes "2.5 khz", loses "hz" and then "k", and gives 2.5 × 1000 = 2500. In percent
// form with scale 2000, "50" gives 0.025. Whatever cannot be read returns ok = false.
TypedValue parse_typed_value(std::string_view typed, bool percent, float scale) {
    std::string low(trim(typed));
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view s = low;
    for (std::string_view unit : {"db", "hz", "ms", "st", ":1"}) {
        if (s.size() < 2) break;
        if (ends_with(s, unit)) s = trim_end(s.substr(0, s.size() - unit.size()));
    }
    if (ends_with(s, "%")) s = trim_end(s.substr(0, s.size() - 1));
    float factor = 1.0f;
    if (ends_with(s, "k")) {
        s = trim_end(s.substr(0, s.size() - 1));
        factor = 1000.0f;
    }
    // from_chars does not take a leading plus, so it is removed here; a second sign is refused, or
    // "+-5" would read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return {};
    }
    if (s.empty()) return {};
    // Decimal digits only: from_chars would also take "inf" and "nan".
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e')) return {};
    float n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, std::chars_format::general);
    // Requires the whole text to be used: "1.2.3" stops after "1.2" and is refused. A number too
    // large for a float reports an error here.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(n)) return {};
    float v = factor * n;
    if (percent) v /= scale;
    // Checked again because the factor can overflow a finite number, as in "1e38k".
    if (!std::isfinite(v)) return {};
    return TypedValue{true, v};
}

// Typed entry wins over everything and leaves the value untouched; then come double-click, click
// and drag, of which one applies. The wheel is handled apart and can add to any of these.
bool scrub_apply(float& value, const ScrubGestures& g, float min, float max, float def, float l, float r) {
    const float span = scrub_span(min, max);
    const float w = std::max(r - l, 1.0f);
    if (g.open_entry) return true;
    if (g.double_click) {
        // The default is stored as given, without clamping.
        value = def;
    } else if (g.click && g.click_x) {
        // On a bar from 100 to 300 with range -60..0, a click at 150 is a quarter of the way and
        // sets -45.
        const float f = std::clamp((*g.click_x - l) / w, 0.0f, 1.0f);
        value = min + f * span;
    } else if (g.dragged) {
        const float k = g.shift ? 0.25f : 1.0f;
        const float base = std::isnan(value) ? min : value;
        // Moves from the current value, not from where the drag began: 10 px on a 200 px bar with
        // span 60 adds 3, or 0.75 with Shift. Since each frame clamps, turning back after
        // overshooting an end takes effect at once.
        value = clamp_finite(base + g.drag_dx / w * span * k, min, max);
    }
    if (g.hovered && std::fabs(g.scroll_y) > 0.1f) {
        const float s = g.scroll_y > 0 ? 1.0f : -1.0f;
        // A step is 2 % of the span per frame, 0.5 % with Shift, however far the wheel turned;
        // only its direction counts.
        const float step = g.shift ? 0.005f : 0.02f;
        const float base = std::isnan(value) ? min : value;
        value = clamp_finite(base + s * step * span, min, max);
    }
    return false;
}

float scrub_width(float wanted) {
    if (!(wanted >= 100.0f)) return 100.0f;  // NaN too
    return std::floor(wanted);
}

float scrub_fill_width(Rect r, float value, float min, float span) {
    if (std::isnan(value)) return 0.0f;
    const float f = std::clamp((value - min) / span, 0.0f, 1.0f);
    // The 2 leaves one pixel of border at each side: a 202 px bar at a quarter of its range fills
    // 50.
    return std::round((r.w() - 2.0f) * f);
}

ScrubColors scrub_colors(const Palette& p, bool enabled, bool hot) {
    ScrubColors c;
    const Color track = enabled ? faded_on(p.accent, 0.24f, p.well) : faded_on(p.rule, 0.25f, p.well);
    c.track = track;
    // The dots lie on the track, so they are composited on its finished colour, not on the well.
    c.dots = enabled ? faded_on(p.accent, 0.55f, track) : faded_on(p.dim, 0.3f, track);
    c.edge = enabled ? p.accent : p.dim;
    c.border = enabled && hot ? p.accent : p.rule;
    c.text = enabled ? p.ink : p.dim;
    return c;
}

std::optional<ScrubEditState>& scrub_edit_state() {
    // Keyed by the context: the toolkit's memory ends with it (a shutdown hook drops the entry).
    static std::map<ImGuiContext*, std::optional<ScrubEditState>> states;
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    auto it = states.find(ctx);
    // First use in this context: the hook is registered once, together with the entry it will
    // erase. A current context must exist.
    if (it == states.end()) {
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_Shutdown;
        hook.Callback = [](ImGuiContext* c, ImGuiContextHook*) { states.erase(c); };
        ImGui::AddContextHook(ctx, &hook);
        it = states.emplace(ctx, std::nullopt).first;
    }
    // Map nodes do not move, so this reference holds until the context shuts down, even when other
    // contexts add entries.
    return it->second;
}

EditFieldResponse scrub_edit_field(Rect entry, std::string& text, const char* field_id, Color color) {
    constexpr float kSize = 11.0f;
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    const float old_scale = win->FontWindowScale;
    // The current font size already includes the old scale, so this ratio lands on 11 px whatever
    // the scale was; it is put back before returning.
    ImGui::SetWindowFontScale(old_scale * kSize / ImGui::GetFontSize());
    ImGui::SetCursorScreenPos(ImVec2(entry.l, entry.t));
    // Padding makes up the height the font leaves: an entry 20 high gets 4.5 above and below.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3.0f, std::max(0.0f, (entry.h() - kSize) * 0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(im(color)));
    ImGui::SetNextItemWidth(entry.w());
    ImGui::InputText(field_id, &text, ImGuiInputTextFlags_AutoSelectAll);
    EditFieldResponse r;
    // These queries refer to the last submitted item, so they must directly follow the field.
    r.active = ImGui::IsItemActive();
    r.deactivated = ImGui::IsItemDeactivated();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ImGui::SetWindowFontScale(old_scale);
    return r;
}

namespace {

// The layout as it stood after the control's own rectangle, so the field laid over it does not
// move what follows.
struct CursorKeep {
    // Members initialise in declaration order and the others read w, so it stays first. Build the
    // object after allocate and before the field.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    ImVec2 pos = w->DC.CursorPos, prev = w->DC.CursorPosPrevLine, maxp = w->DC.CursorMaxPos;
    ImVec2 curr_size = w->DC.CurrLineSize, prev_size = w->DC.PrevLineSize;
    float curr_base = w->DC.CurrLineTextBaseOffset, prev_base = w->DC.PrevLineTextBaseOffset;
    ImGuiLastItemData last = GImGui->LastItemData;
    ~CursorKeep() {
        w->DC.CursorPos = pos;
        w->DC.CursorPosPrevLine = prev;
        w->DC.CursorMaxPos = maxp;
        w->DC.CurrLineSize = curr_size;
        w->DC.PrevLineSize = prev_size;
        w->DC.CurrLineTextBaseOffset = curr_base;
        w->DC.PrevLineTextBaseOffset = prev_base;
        // Item queries the caller makes after ink_scrub then refer to the bar, not to the field.
        GImGui->LastItemData = last;
    }
};

int key(ImGuiKey k) { return ImGui::GetKeyIndex(k); }

}  // namespace

void ink_scrub(const Palette& p, std::string_view label, float& value, float min, float max, float def,
               std::string_view unit, bool enabled, float width, const ValueText* custom) {
    const std::string label_s(label);
    const float w = scrub_width(width);
    const float span = scrub_span(min, max);
    auto text_of = [&](float v) {
        return custom && custom->text ? custom->text(v) : scrub_value_text(unit, min, max, span, v);
    };
    const float scale = custom ? custom->percent_scale : 100.0f;
    const bool percent = scrub_percent_mode(text_of(value), min, max);

    auto& state = scrub_edit_state();
    const ImGuiID id = ImGui::GetID(label_s.c_str());
    const bool typing = enabled && state && state->control_id == id;
    // While typing, the bar senses hover alone, so it does not compete with the field on top of it
    // for the press.
    const Hit h = allocate(label_s.c_str(), w, kScrubHeight, enabled && !typing ? Sense::ClickAndDrag : Sense::Hover);
    if (!h.visible) return;
    const Rect r = h.rect;

    if (typing) {
        CursorKeep keep;
        fill_rect(r, p.well);
        stroke_inside(r, p.accent, 1.5f);
        text(r.l + 8, r.cy(), Anchor::LeftCenter, 10.5f, p.ink, label);
        const float wr = r.w();
        // At the minimum width of 100 the field takes 52, and with the 6 px margin leaves 42 for
        // the label.
        const float e = std::min(wr - 42.0f, std::max(0.52f * wr, 48.0f));
        const Rect entry{r.r - e - 6.0f, r.t + 3.0f, r.r - 6.0f, r.b - 3.0f};
        const bool first = state->focus_pending;
        // Focus goes to the next submitted item, so this must precede the field.
        if (first) ImGui::SetKeyboardFocusHere(0);
        ImGui::PushID(static_cast<int>(id));
        const EditFieldResponse resp = scrub_edit_field(entry, state->text, "##ink_scrub_field", p.ink);
        ImGui::PopID();
        const bool esc = ImGui::IsKeyPressed(key(ImGuiKey_Escape), false);
        const bool enter =
            ImGui::IsKeyPressed(key(ImGuiKey_Enter), false) || ImGui::IsKeyPressed(key(ImGuiKey_KeyPadEnter), false);
        // Escape is tested first because it also takes the focus from the field, which would
        // otherwise store the text.
        if (esc) {
            state.reset();
        } else if (enter || (!first && resp.deactivated)) {
            // Losing focus stores the number just as Enter does, except on the first frame, when
            // the field is still gaining it. Unreadable text leaves the value as it was and closes
            // the entry all the same.
            const TypedValue t = parse_typed_value(state->text, percent, scale);
            if (t.ok) value = std::clamp(custom && custom->value_of ? custom->value_of(t.value) : t.value, min, max);
            state.reset();
        } else {
            state->focus_pending = false;
        }
        return;
    }

    if (enabled) {
        const ImGuiIO& io = ImGui::GetIO();
        ScrubGestures g;
        // A keyboard activation has no pointer position, so with Ctrl held it does not open the
        // entry; lacking click_x, it does not move the value either.
        g.open_entry = h.secondary_clicked || (h.clicked && h.pointer_known && io.KeyCtrl);
        g.double_click = h.double_clicked;
        g.click = h.clicked;
        if (h.pointer_known) g.click_x = h.pointer_x;
        g.dragged = h.dragged;
        g.drag_dx = control_drag_dx(h);
        g.shift = io.KeyShift;
        g.hovered = h.hovered;
        if (h.hovered) {
            g.scroll_y = io.MouseWheel;
            // Claims the wheel, so the window does not scroll while the value changes.
            ImGui::SetItemUsingMouseWheel();
        }
        // The entry opens on the value before this frame's gestures, since scrub_apply returns
        // without changing it. Assigning the state replaces an entry open on another control.
        if (scrub_apply(value, g, min, max, def, r.l, r.r))
            state = ScrubEditState{
                scrub_entry_text(custom && custom->entry_of ? custom->entry_of(value) : value, percent, scale), h.id,
                true};
    }

    const ScrubColors c = scrub_colors(p, enabled, h.hovered || h.dragged);
    fill_rect(r, p.well);
    const float fw = scrub_fill_width(r, value, min, span);
    if (fw > 1.0f) {
        fill_rect(Rect{r.l + 1, r.t + 1, r.l + 1 + fw, r.b - 1}, c.track);
        // Dots sit 7 px apart, the lower row shifted by 3. Stopping 3 px early keeps the shifted
        // dot's centre left of the edge line: a fill of 50 gets seven pairs.
        for (float x = r.l + 5; x < r.l + 1 + fw - 3; x += 7) {
            circle_filled(x, r.t + 6, 1.0f, c.dots);
            circle_filled(x + 3, r.b - 6, 1.0f, c.dots);
        }
        line(r.l + 1 + fw, r.t + 1, r.l + 1 + fw, r.b - 1, c.edge, 2.0f);
    }
    // Drawn after the fill, so the border stays whole over the track and the edge line.
    stroke_inside(r, c.border, 1.5f);
    text(r.l + 8, r.cy(), Anchor::LeftCenter, 10.5f, c.text, label);
    text(r.r - 8, r.cy(), Anchor::RightCenter, 11.0f, c.text, text_of(value));
    hover_text(h, kScrubHoverText);
}

}  // namespace ombrix::ui
