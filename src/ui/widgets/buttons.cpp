/*
 * Draws the flat clickable controls in immediate mode: a call reserves its rectangle through
 * allocate, picks colours from the interaction state, paints, and reports what happened in this
 * frame. The colour functions and the label lookup work from their arguments alone, so they can be
 * reasoned about without a window. Selection and toggle values belong to the caller, and nothing
 * is remembered here between frames. A control that allocate reports as not visible returns before
 * painting, with no click and no drag.
 */
#include "ui/widgets/buttons.hpp"

#include <imgui.h>

#include <string>

#include "common/log.hpp"
#include "platform/os/open_folder.hpp"

namespace ombrix::ui {

// Order decides: disabled wins over selected, and a selected pill looks the same whether or not it
// is hovered or held. Only the plain state reacts to the pointer, with the border also lit by held
// alone.
ControlColors pill_colors(const Palette& p, bool selected, bool enabled, bool hovered, bool held) {
    if (!enabled) return {p.well, faded_on(p.rule, 0.5f, p.well), p.dim};
    if (selected) return {p.accent, p.accent, kWhite};
    return {hovered ? p.panel : p.well, hovered || held ? p.accent : p.rule, p.ink};
}

// Fill and text follow the value and the border follows the pointer, so on a lit toggle a hover
// makes the border merge with the accent fill.
ControlColors toggle_colors(const Palette& p, bool on, bool hovered, bool held) {
    return {on ? p.accent : p.well, hovered || held ? p.accent : p.rule, on ? kWhite : p.dim};
}

ControlColors icon_colors(const Palette& p, std::uint8_t kind, bool hovered, bool active) {
    const bool hot = hovered || active;
    const Color border = hot ? p.accent : p.rule;
    // Kind 4 fills with the accent on hover alone; the other kinds need `active` for that and get
    // only the panel fill when hovered.
    if (kind == 4) return {hot ? p.accent : p.well, border, hot ? kWhite : p.ink};
    return {active ? p.accent : (hovered ? p.panel : p.well), border, active ? kWhite : p.ink};
}

Pictogram pictogram_for(std::string_view l) {
    if (l == "HEAR" || l == "MONITOR") return Pictogram::Headphones;
    if (l == "MUTE" || l == "MUTED") return Pictogram::Microphone;
    if (l == "GRID") return Pictogram::Grid;
    if (l == "BYPASS") return Pictogram::Bypass;
    if (l == "FOLLOW") return Pictogram::Follow;
    return Pictogram::Dot;
}

namespace {

// A string_view need not end in a null, and allocate is given a C string. The temporary lives
// until the end of the calling expression, so its c_str() holds for that call but must not be
// stored.
std::string id_of(std::string_view label) { return std::string(label); }

// `on` changes only the microphone, which gains a slash, and the dot, which is filled instead of a
// ring.
void paint_pictogram(Pictogram pg, float cx, float cy, Color c, bool on, const Palette& p) {
    constexpr float w = 1.3f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    switch (pg) {
        case Pictogram::Headphones:
            ring(cx, cy - 1, 4.0f, c, w);
            fill_rect(Rect{cx - 5.2f, cy - 0.1f, cx - 2.8f, cy + 4.1f}, c);
            fill_rect(Rect{cx + 2.8f, cy - 0.1f, cx + 5.2f, cy + 4.1f}, c);
            break;
        case Pictogram::Microphone:
            // The stroke is centred on its path, so insetting by w / 2 keeps the outer edge within
            // the 4 × 6 px body.
            dl->AddRect(ImVec2(cx - 2 + w / 2, cy - 4.5f + w / 2), ImVec2(cx + 2 - w / 2, cy + 1.5f - w / 2), im(c), 2.0f,
                        0, w);
            line(cx, cy + 2.5f, cx, cy + 4.8f, c, w);
            line(cx - 3, cy + 4.8f, cx + 3, cy + 4.8f, c, w);
            if (on) line(cx - 4.5f, cy - 4.5f, cx + 4.5f, cy + 4.5f, kWhite, 1.5f);
            break;
        case Pictogram::Grid:
            for (float dx : {-2.5f, 2.5f})
                for (float dy : {-2.5f, 2.5f}) circle_filled(cx + dx, cy + dy, 1.3f, c);
            break;
        case Pictogram::Bypass:
            line(cx - 4.5f, cy, cx + 4.5f, cy, c, w);
            line(cx + 1.5f, cy - 3, cx + 4.5f, cy, c, w);
            line(cx + 1.5f, cy + 3, cx + 4.5f, cy, c, w);
            break;
        case Pictogram::Follow:
            line(cx - 3.5f, cy - 2, cx - 3.5f, cy + 2, c, w);
            line(cx, cy - 4.2f, cx, cy + 4.2f, c, w);
            line(cx + 3.5f, cy - 2.5f, cx + 3.5f, cy + 2.5f, c, w);
            break;
        case Pictogram::Dot:
            if (on)
                circle_filled(cx, cy, 3.6f, kWhite);
            else
                ring(cx, cy, 3.4f, p.dim, w);
            break;
    }
}

void paint_icon(std::uint8_t kind, float cx, float cy, Color c) {
    constexpr float w = 1.5f;
    switch (kind) {
        case 0:
            for (float sx : {-1.0f, 1.0f})
                for (float sy : {-1.0f, 1.0f}) {
                    // The signs pick a corner and turn both arms inwards: for -1, -1 the corner is
                    // (cx - 5, cy - 5) and the arms end at cy - 2.5 and cx - 2.5.
                    const float x = cx + 5 * sx, y = cy + 5 * sy;
                    line(x, y - 2.5f * sy, x, y, c, w);
                    line(x, y, x - 2.5f * sx, y, c, w);
                }
            break;
        case 1: line(cx - 5, cy + 3, cx + 5, cy + 3, c, w); break;
        case 2: stroke_inside(Rect{cx - 4.5f, cy - 4.5f, cx + 4.5f, cy + 4.5f}, c, w); break;
        case 3:
            // The front square is complete; of the one behind it only the top and right edges are
            // drawn, as the rest would be covered.
            stroke_inside(Rect{cx - 5, cy - 2, cx + 2, cy + 5}, c, w);
            line(cx - 1, cy - 3.5f, cx + 4.5f, cy - 3.5f, c, w);
            line(cx + 4.5f, cy - 3.5f, cx + 4.5f, cy + 2, c, w);
            break;
        case 4:
            line(cx - 4, cy - 4, cx + 4, cy + 4, c, w);
            line(cx - 4, cy + 4, cx + 4, cy - 4, c, w);
            break;
        default: break;
    }
}

}  // namespace

bool pill_button(const Palette& p, std::string_view label, bool selected, bool enabled, float width, float height) {
    // A disabled pill still takes its place in the layout and senses hover, so enabling it does
    // not move its neighbours.
    const Hit h = allocate(id_of(label).c_str(), std::round(width), std::round(height), enabled ? Sense::Click : Sense::Hover);
    if (!h.visible) return false;
    const ControlColors c = pill_colors(p, selected, enabled, h.hovered, h.held);
    fill_rect(h.rect, c.fill);
    stroke_inside(h.rect, c.border, 1.5f);
    const float dy = enabled && h.held ? 1.0f : 0.0f;
    text(h.rect.cx(), h.rect.cy() + dy, Anchor::Center, 10.5f, c.text, label);
    return enabled && h.clicked;
}

bool toggle_pill(const Palette& p, std::string_view label, bool& value, float width, float height) {
    const Hit h = allocate(id_of(label).c_str(), std::round(width), std::round(height), Sense::Click);
    if (!h.visible) return false;
    const bool clicked = h.clicked;
    // The flip comes before the colours are chosen, so the new state is already painted in the
    // frame of the click.
    if (clicked) value = !value;
    const ControlColors c = toggle_colors(p, value, h.hovered, h.held);
    const Rect& r = h.rect;
    fill_rect(r, c.fill);
    stroke_inside(r, c.border, 1.5f);
    // The pictogram is centred 11 px from the left edge and the label in the span from 20 px to 2
    // px short of the right edge. In an 80 px pill the label's centre is 20 + 58 / 2 = 49 px in.
    const float cx = r.l + 11, cy = r.cy() + (h.held ? 1.0f : 0.0f);
    paint_pictogram(pictogram_for(label), cx, cy, c.text, value, p);
    text(r.l + 20 + (r.w() - 22) / 2, cy, Anchor::Center, 10.0f, c.text, label);
    return clicked;
}

bool icon_button(const Palette& p, std::uint8_t kind, bool active, const char* str_id) {
    // The default id depends on the kind alone, so two buttons of one kind in the same ID scope
    // need different str_id values.
    const std::string id = str_id ? std::string(str_id) : "##icon" + std::to_string(kind);
    const Hit h = allocate(id.c_str(), 26, 24, Sense::Click);
    if (!h.visible) return false;
    const ControlColors c = icon_colors(p, kind, h.hovered, active);
    fill_rect(h.rect, c.fill);
    stroke_inside(h.rect, c.border, 1.5f);
    paint_icon(kind, h.rect.cx(), h.rect.cy() + (h.held ? 1.0f : 0.0f), c.text);
    return h.clicked;
}

float split_handle(Color idle, Color hot, float height, const char* str_id) {
    const Hit h = allocate(str_id, 6, height, Sense::Drag);
    if (!h.visible) return 0.0f;
    // Drag and hold count as well as hover, so the highlight does not depend on the pointer
    // staying over the 6 px strip.
    const bool lit = h.hovered || h.dragged || h.held;
    if (lit) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    const Color c = lit ? hot : fade_linear(idle, 0.8f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float x = h.rect.cx();
    // The faded idle colour goes through im_premul and the plain hot one through im, so this
    // choice must stay in step with the one for `c`.
    const ImU32 col = lit ? im(c) : im_premul(c);
    dl->AddLine(ImVec2(x, h.rect.t), ImVec2(x, h.rect.b), col, 1.0f);
    // Five grip dots, at -16, -8, 0, 8 and 16 px from the centre whatever the height.
    for (int i = -2; i <= 2; ++i) dl->AddCircleFilled(ImVec2(x, h.rect.cy() + 8.0f * i), 1.4f, col, 12);
    return control_drag_dx(h);
}

void open_folder_in_explorer(std::string_view folder) {
    // The caller gets no result; an error is only passed on to diag.
    if (auto s = open_folder::show(std::filesystem::path(std::string(folder))); !s)
        diag("ui", "{}", s.error().describe());
}

}  // namespace ombrix::ui
