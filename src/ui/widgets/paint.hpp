#pragma once
// What every control shares: colours (the linear-light fade), whole-pixel rectangles, the
// monospace text at a size, and the allocation of a sensing rectangle with its frame's facts.
#include <imgui.h>

#include <string_view>

#include "shell/palette.hpp"

namespace ombrix::ui {

inline constexpr Color kWhite{255, 255, 255, 255};

// The colour in linear light with premultiplied alpha, all four channels times f, back to 8-bit
// premultiplied sRGB. A colour with alpha 0 is additive: its channels are taken as they are.
[[nodiscard]] Color fade_linear(Color c, float f);
// A premultiplied colour composited onto an opaque one: what the screen shows.
[[nodiscard]] Color over(Color premul, Color under);
// fade_linear(c, f) as it reads on the opaque `under`.
[[nodiscard]] inline Color faded_on(Color c, float f, Color under) { return over(fade_linear(c, f), under); }
// A premultiplied colour as the toolkit's straight-alpha vertex colour (exact unless a channel
// exceeds the alpha, where it is capped).
[[nodiscard]] ImU32 im_premul(Color premul);
[[nodiscard]] inline ImU32 im(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

struct Rect {
    float l = 0, t = 0, r = 0, b = 0;
    [[nodiscard]] float w() const { return r - l; }
    [[nodiscard]] float h() const { return b - t; }
    [[nodiscard]] float cx() const { return (l + r) * 0.5f; }
    [[nodiscard]] float cy() const { return (t + b) * 0.5f; }
    [[nodiscard]] bool contains(float x, float y) const { return x >= l && x < r && y >= t && y < b; }
    bool operator==(const Rect&) const = default;
};
// Edges to whole pixels, half away from zero.
[[nodiscard]] Rect round_rect(Rect r);
// Characters (Unicode scalar values) of a UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view utf8);
// The callers' pill width for a label: max(56, n × 7.4 + 20).
[[nodiscard]] float pill_width(std::string_view label);

// Painting on the current window.
void fill_rect(Rect r, Color c);
void fill_rect_premul(Rect r, Color premul);
// A stroke lying wholly inside the rectangle.
void stroke_inside(Rect r, Color c, float width);
void line(float x0, float y0, float x1, float y1, Color c, float width);
void circle_filled(float x, float y, float radius, Color c);
void ring(float x, float y, float radius, Color c, float width);

enum class Anchor { LeftCenter, Center, RightCenter, LeftBottom, RightBottom };
// Text in the monospace font at `size` px, placed by its anchor point.
void text(float x, float y, Anchor a, float size, Color c, std::string_view s);
[[nodiscard]] ImVec2 text_size(float size, std::string_view s);

// How a rectangle senses the pointer.
enum class Sense { Hover, Click, ClickAndDrag, Drag };

// One frame's interaction with a rectangle.
struct Hit {
    Rect rect;  // rounded
    ImGuiID id = 0;
    bool visible = true;  // false when clipped away: nothing else is set
    bool hovered = false;
    bool held = false;            // the primary button is down on it
    bool clicked = false;         // primary press and release without a drag, or keyboard activation
    bool double_clicked = false;  // the release that completes a primary double-click
    bool secondary_clicked = false;
    bool dragged = false;
    float drag_dx = 0;  // horizontal pointer movement this frame while dragged
    float pointer_x = 0, pointer_y = 0;
    bool pointer_known = false;
};

// Allocates exactly w × h px at the layout's next place under `str_id`, sensing as asked.
Hit allocate(const char* str_id, float w, float h, Sense sense);
// The hover text, shown once the pointer has rested on the control a moment.
void hover_text(const Hit& h, const char* text);

// While dragged, the pointer's horizontal movement since the previous frame, else 0 (the
// toolkit draws without layer transforms, so there is no scale to divide by).
[[nodiscard]] inline float control_drag_dx(const Hit& h) { return h.dragged ? h.drag_dx : 0.0f; }

}  // namespace ombrix::ui
