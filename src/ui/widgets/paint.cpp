/*
 * Turns 8-bit colours into what the toolkit can draw, and puts shapes, text and sensing rectangles
 * on the current window. A faded colour goes from fade_linear either through over, which flattens
 * it onto an opaque background, or through im_premul, which makes a straight-alpha vertex colour.
 * Drawing goes to the current window's draw list, so a window must be open and later calls cover
 * earlier ones. allocate reserves layout space and reads the pointer into a Hit, which hover_text
 * takes in the same frame. Its click flags outlive the frame in the window's state storage.
 */
#include "ui/widgets/paint.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace ombrix::ui {

namespace {

float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float c) {
    c = std::clamp(c, 0.0f, 1.0f);
    return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}
std::uint8_t to8(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0f), 0L, 255L)); }

ImDrawList* dl() { return ImGui::GetWindowDrawList(); }
ImVec2 v(float x, float y) { return ImVec2(x, y); }

}  // namespace

// Opaque white at f = 0.5 gives 188, 188, 188 with alpha 128: half the light is 0.735 in sRGB,
// while alpha is scaled without the curve. A channel can therefore exceed its alpha. A factor that
// is not finite counts as 0.
Color fade_linear(Color c, float f) {
    f = std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : 0.0f;
    const float a = c.a / 255.0f;
    // Straight sRGB to linear premultiplied; alpha 0 keeps its channels (additive colour).
    auto lin = [&](std::uint8_t ch) { return srgb_to_linear(ch / 255.0f) * (c.a == 0 ? 1.0f : a); };
    return Color{to8(linear_to_srgb(lin(c.r) * f)), to8(linear_to_srgb(lin(c.g) * f)),
                 to8(linear_to_srgb(lin(c.b) * f)), to8(a * f)};
}

// The cap at 255 is needed because a premultiplied channel may exceed its alpha: 188 at alpha 128
// over white adds up to 315.
Color over(Color p, Color u) {
    const float k = 1.0f - p.a / 255.0f;
    auto ch = [&](std::uint8_t top, std::uint8_t under) {
        return static_cast<std::uint8_t>(std::min(255L, std::lround(top + under * k)));
    };
    return Color{ch(p.r, u.r), ch(p.g, u.g), ch(p.b, u.b), 255};
}

ImU32 im_premul(Color p) {
    // Keeps the division below from meeting a zero alpha; an additive colour comes out fully
    // transparent here, so it has to go through over to be seen.
    if (p.a == 0) return IM_COL32(0, 0, 0, 0);
    auto ch = [&](std::uint8_t c) { return static_cast<unsigned>(std::min(255L, std::lround(c * 255.0f / p.a))); };
    return IM_COL32(ch(p.r), ch(p.g), ch(p.b), p.a);
}

Rect round_rect(Rect r) { return Rect{std::round(r.l), std::round(r.t), std::round(r.r), std::round(r.b)}; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Four characters need 49.6 and get the minimum 56; five get 57.
float pill_width(std::string_view label) { return std::max(56.0f, static_cast<float>(char_count(label)) * 7.4f + 20.0f); }

void fill_rect(Rect r, Color c) { dl()->AddRectFilled(v(r.l, r.t), v(r.r, r.b), im(c)); }
void fill_rect_premul(Rect r, Color p) { dl()->AddRectFilled(v(r.l, r.t), v(r.r, r.b), im_premul(p)); }

void stroke_inside(Rect r, Color c, float w) {
    // The stroke straddles its path, so the path moves in by half the width.
    const float h = w * 0.5f;
    dl()->AddRect(v(r.l + h, r.t + h), v(r.r - h, r.b - h), im(c), 0.0f, 0, w);
}

void line(float x0, float y0, float x1, float y1, Color c, float w) { dl()->AddLine(v(x0, y0), v(x1, y1), im(c), w); }
void circle_filled(float x, float y, float rad, Color c) { dl()->AddCircleFilled(v(x, y), rad, im(c), 12); }
void ring(float x, float y, float rad, Color c, float w) { dl()->AddCircle(v(x, y), rad - w * 0.5f, im(c), 16, w); }

ImVec2 text_size(float size, std::string_view s) {
    // Passes the end explicitly, since a string_view need not be null-terminated.
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

void text(float x, float y, Anchor a, float size, Color c, std::string_view s) {
    const ImVec2 sz = text_size(size, s);
    float px = x, py = y;
    switch (a) {
        case Anchor::LeftCenter: py = y - sz.y * 0.5f; break;
        case Anchor::Center: px = x - sz.x * 0.5f; py = y - sz.y * 0.5f; break;
        case Anchor::RightCenter: px = x - sz.x; py = y - sz.y * 0.5f; break;
        case Anchor::LeftBottom: py = y - sz.y; break;
        case Anchor::RightBottom: px = x - sz.x; py = y - sz.y; break;
    }
    // Rounded after anchoring, so that centring on a half pixel does not blur the glyphs.
    dl()->AddText(ImGui::GetFont(), size, v(std::round(px), std::round(py)), im(c), s.data(), s.data() + s.size());
}

Hit allocate(const char* str_id, float w, float h, Sense sense) {
    ImGuiContext& g = *GImGui;
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    Hit hit;
    const ImVec2 pos = win->DC.CursorPos;
    // The pointer is tested against this unrounded box; hit.rect is its whole-pixel form for
    // painting.
    const ImRect bb(pos, v(pos.x + w, pos.y + h));
    hit.rect = round_rect(Rect{bb.Min.x, bb.Min.y, bb.Max.x, bb.Max.y});
    hit.id = win->GetID(str_id);
    // Comes before the clipping test, so a control out of view still takes its place in the
    // layout.
    ImGui::ItemSize(ImVec2(w, h));
    if (!ImGui::ItemAdd(bb, hit.id)) {
        hit.visible = false;
        return hit;
    }
    const ImGuiIO& io = ImGui::GetIO();
    hit.pointer_known = ImGui::IsMousePosValid(&io.MousePos);
    hit.pointer_x = io.MousePos.x;
    hit.pointer_y = io.MousePos.y;
    if (sense == Sense::Hover) {
        hit.hovered = ImGui::ItemHoverable(bb, hit.id);
        return hit;
    }
    bool hovered = false, held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, hit.id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
    hit.hovered = hovered;
    hit.held = held && g.ActiveId == hit.id;
    ImGuiStorage* st = ImGui::GetStateStorage();
    const ImGuiID dbl_key = hit.id ^ 0x5EC0DB1u, right_key = hit.id ^ 0x5EC02B7u;
    // A double-click completes on its second release, like a click; mark it at the second press.
    if (hit.held && io.MouseDoubleClicked[0]) st->SetBool(dbl_key, true);
    // Compares the farthest the pointer got from the press point, so a drag that returns to its
    // start does not end as a click.
    const bool no_drag = io.MouseDragMaxDistanceSqr[0] < io.MouseDragThreshold * io.MouseDragThreshold;
    if (pressed) {
        const bool dbl = st->GetBool(dbl_key, false);
        st->SetBool(dbl_key, false);
        if (g.NavActivateId == hit.id) {
            hit.clicked = true;  // keyboard activation: no pointer position belongs to it
            hit.pointer_known = false;
        } else if (dbl) {
            hit.double_clicked = true;
        } else if (no_drag) {
            hit.clicked = true;
        }
    } else if (!hit.held) {
        // Neither held nor released on the control: drops a double-click mark whose release
        // happened elsewhere, so it cannot turn a later click into a double.
        st->SetBool(dbl_key, false);
    }
    // Movement counts from the frame that passes the drag threshold; the few pixels before it are
    // not added afterwards.
    if (sense != Sense::Click && hit.held && ImGui::IsMouseDragging(0)) {
        hit.dragged = true;
        hit.drag_dx = io.MouseDelta.x;
    }
    // Secondary click: pressed and released over the control.
    if (hovered && ImGui::IsMouseClicked(1)) st->SetBool(right_key, true);
    if (ImGui::IsMouseReleased(1)) {
        hit.secondary_clicked = hovered && st->GetBool(right_key, false);
        // Cleared on a release anywhere, so a press here that ends elsewhere leaves nothing for
        // the next one.
        st->SetBool(right_key, false);
    }
    return hit;
}

void hover_text(const Hit& h, const char* s) {
    ImGuiContext& g = *GImGui;
    if (!h.hovered || h.held) return;
    if (g.HoveredId == h.id && g.HoveredIdTimer < 0.5f) return;
    // Another control holds the hover, so this one shows no text.
    if (g.HoveredId != h.id && g.HoveredId != 0) return;
    ImGui::SetTooltip("%s", s);
}

}  // namespace ombrix::ui
