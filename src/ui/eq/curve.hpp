#pragma once
// The EQ curve editor: the summed response of the cuts, the bands and the de-esser's shelf over
// the live input and output spectra and the waterfall, with band handles that select, move,
// reshape, add and remove bands. What a gesture does is a pure function of the bands, the
// selection and the plot geometry; the drawing only reads.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "settings/settings.hpp"
#include "shell/palette.hpp"
#include "ui/views/meters.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix {
struct MainApp;
}

namespace ombrix::ui {

struct FreqTick {
    float hz;
    bool major;
    const char* label;  // nullptr: no label
};
// The frequency ticks of the curve and the spectrum strip, 20 Hz to 20 kHz.
extern const std::array<FreqTick, 28> kFreqTicks;

inline constexpr std::size_t kMaxBands = 12;
inline constexpr float kCurveFs = 48000.0f;

// The plot of a curve rectangle: a logarithmic 40 Hz .. 16 kHz axis, gains scaled so that the
// range R sits at 0.336 of the height from the centre line.
struct CurveGeometry {
    Rect r;
    float left = 0, pw = 0, cy = 0, h = 0, range = 12;
    [[nodiscard]] float x_of(float f) const;
    [[nodiscard]] float f_of(float x) const;
    [[nodiscard]] float y_of(float g) const;
    [[nodiscard]] float g_of(float y) const;
    // The handle of a band: gains count only for bells and shelves.
    [[nodiscard]] float handle_y(const EqBandCfg& b) const;
    // Curve points are held inside min.y + 3 .. max.y − 16 (an empty range holds at the top).
    [[nodiscard]] float clamp_plot_y(float y) const;
};
[[nodiscard]] CurveGeometry curve_geometry(Rect r, bool wide_range);

[[nodiscard]] bool band_has_gain(EqShape s);

struct BandHit {
    std::size_t index = 0;
    float distance = 0;
};
// The band whose handle is nearest to (px, py); the lower index on ties; none for no bands.
// scale is 1.25 × the gain range.
[[nodiscard]] std::optional<BandHit> eq_hit_test(std::span<const EqBandCfg> bands, float left, float top, float bottom,
                                                 float inset, float pw, float scale, float px, float py);

// What the curve edits beyond the band list: MainApp's EQ view fields.
struct EqSelection {
    std::size_t& selected;
    std::optional<std::size_t>& solo;
    std::optional<std::size_t>& drag;
};

// Removes band i (refused below two bands); the solo, drag and selection move with their band,
// a solo or drag on the removed band is cleared, a selection on it takes its place.
bool remove_band(std::vector<EqBandCfg>& bands, EqSelection sel, std::size_t i);

// One frame's gestures on the curve, as the toolkit recognised them.
struct CurveGestures {
    bool click = false, secondary_click = false, double_click = false;
    bool drag_start = false, dragging = false, hovered = false, shift = false;
    float scroll = 0;
    std::optional<ImVec2> pointer;     // where the pointer is now
    std::optional<ImVec2> drag_origin; // where the drag started (the press)
};
// Applies them in their fixed order: select, remove, drag start, drag, wheel Q, double-click.
void curve_apply(std::vector<EqBandCfg>& bands, EqSelection sel, const CurveGeometry& g, const CurveGestures& in);

// The pointer readout: "{freq} · FILTER {:+.1}dB · VOICE {:+.0}dB · DBL-CLK ADD · R-CLK DEL".
[[nodiscard]] std::string curve_readout(float f, float filter_db, float voice_db);

// Everything the curve reads and writes.
struct EqCurveArgs {
    Settings& s;
    EqSelection sel;
    bool wide_range = false;
    bool waterfall = true;
    const Bands& in_db;
    const Bands& out_db;
    std::span<const SpectrumRow> history;  // oldest first
    float deesser_reduction_db = 0;
};
// Reserves max(available width, 240) × height at the cursor and draws and edits the curve.
void eq_curve(EqCurveArgs& a, const Palette& p, float height);
// With the width available given (a page narrower than the window).
void eq_curve(EqCurveArgs& a, const Palette& p, float height, float avail_width);
// The same from the application state (the EQ page and the ZEN view's EQ card).
void eq_curve(MainApp& app, const Palette& p, float height);
[[nodiscard]] EqCurveArgs eq_curve_args(MainApp& app);

}  // namespace ombrix::ui
