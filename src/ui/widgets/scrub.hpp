#pragma once
// The scrub value control: a flat bar that edits one float by drag, click, wheel, double-click
// reset and typed entry; with its value text, typed-number parser and typed-entry field.
#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/palette.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix::ui {

inline constexpr float kScrubHeight = 26.0f;
inline constexpr const char* kScrubHoverText =
    "Drag or click (Shift = fine) \u00B7 Scroll \u00B7 Double-click = reset \u00B7 Right-click = type value";

// A page's own value text in place of scrub_value_text. When it shows a percentage,
// `percent_scale` says how many percent one stored unit reads as: 100 for a fraction of 1, 2000
// for a 0..0.05 range shown as 0..100 %. Typed entry then opens with, and takes, the number the
// text shows.
struct ValueText {
    std::function<std::string(float)> text;
    float percent_scale = 100.0f;
    // For a control that stores another form of what is typed (a logarithm): the typed entry
    // opens with entry_of(value), and a typed number n is stored as value_of(n), then clamped.
    std::function<float(float)> entry_of, value_of;
};

// The text at the bar's right end: signed one decimal for " dB" ranges around 0, "{:.1}:1"
// ratios, no decimals for spans of 40 and more, else one decimal; the unit follows.
[[nodiscard]] std::string scrub_value_text(std::string_view unit, float min, float max, float span, float value);
[[nodiscard]] float scrub_span(float min, float max);
// Percent form: the text ends in "%" and the range lies within -1.01..1.01.
[[nodiscard]] bool scrub_percent_mode(std::string_view text, float min, float max);
// The typed entry's first text: value × scale with no decimals in percent form, else two
// decimals without trailing zeros and point ("-0" and "" become "0").
// A fraction of 1 as a whole percentage, "90%" (never "-0%").
[[nodiscard]] std::string percent_text(float fraction);
[[nodiscard]] std::string scrub_entry_text(float value, bool percent, float percent_scale = 100.0f);

struct TypedValue {
    bool ok = false;
    float value = 0;
};
// Trims and lower-cases; drops one each of "db", "hz", "ms", "st", ":1", then "%", then "k"
// (× 1000); the rest must be a finite decimal number. In percent form it is divided by the
// scale, typed "%" or not.
[[nodiscard]] TypedValue parse_typed_value(std::string_view text, bool percent, float percent_scale = 100.0f);

// One frame's gestures on the bar, as the control reads them.
struct ScrubGestures {
    bool open_entry = false;  // secondary click, Ctrl + primary click, long touch
    bool double_click = false;
    bool click = false;
    std::optional<float> click_x;
    bool dragged = false;
    float drag_dx = 0;
    bool shift = false;
    bool hovered = false;
    float scroll_y = 0;
};
// Applies the gestures to the value; true when the typed entry must open. A value that is not
// a number is replaced by the next drag or scroll (from min), never carried into it.
bool scrub_apply(float& value, const ScrubGestures& g, float min, float max, float def, float l, float r);
// The bar's width for a wanted width: floor(max(width, 100)), 100 for a width that is not a number.
[[nodiscard]] float scrub_width(float wanted);
// Fill width of the value's place in the range, whole pixels; 0 for a value that is not a number.
[[nodiscard]] float scrub_fill_width(Rect r, float value, float min, float span);

struct ScrubColors {
    Color track, dots, edge, border, text;
};
// Track and dots are composited on `well`, as they are drawn.
[[nodiscard]] ScrubColors scrub_colors(const Palette& p, bool enabled, bool hot);

// The typed-entry state: one for the whole application, in the toolkit's memory of the current
// context, so at most one control types at a time.
struct ScrubEditState {
    std::string text;
    ImGuiID control_id = 0;
    bool focus_pending = false;
};
std::optional<ScrubEditState>& scrub_edit_state();

struct EditFieldResponse {
    bool active = false;       // has keyboard focus
    bool deactivated = false;  // lost it this frame
};
// A single-line text field over `entry` (screen coordinates), monospace 11 in `color`.
EditFieldResponse scrub_edit_field(Rect entry, std::string& text, const char* field_id, Color color);

// The control. `label` is shown and is its id in the current ID scope (push an id around
// controls that share a label).
void ink_scrub(const Palette& p, std::string_view label, float& value, float min, float max, float def,
               std::string_view unit, bool enabled, float width, const ValueText* custom = nullptr);

}  // namespace ombrix::ui
