#pragma once
// The inspector page of an EQ node: the header row (switches, cut filters, waterfall, gain range,
// + BAND, FLAT), the curve editor and the strip that edits the selected band.
#include <optional>
#include <string>

#include "ui/eq/curve.hpp"

namespace ombrix::ui {

// The shape button's label and the shape a click moves on to.
[[nodiscard]] const char* shape_label(EqShape s);
[[nodiscard]] EqShape next_shape(EqShape s);
// The width of each of the strip's three value controls for the page width W.
[[nodiscard]] float band_control_width(float page_w);
// FREQ's value text from its base-10 logarithm: "300Hz", "3.50k".
[[nodiscard]] std::string freq_text(float log10_hz);
// The LPF control's value text: "16.0k".
[[nodiscard]] std::string khz_text(float hz);
// The band added by "+ BAND".
[[nodiscard]] EqBandCfg added_band();

struct EqPageArgs {
    Settings& s;
    EqSelection sel;
    bool& wide_range;
    bool& waterfall;
    const Bands& in_db;
    const Bands& out_db;
    std::span<const SpectrumRow> history;
    float deesser_reduction_db = 0;
};

// The header row inside [left, right] from `top`; returns the top of the line below it.
float eq_panel(EqPageArgs& a, const Palette& p, float left, float top, float right);
// The band strip for band sel at the cursor; sets `delete_request` on DEL.
void eq_band_strip(const Palette& p, std::size_t sel, std::vector<EqBandCfg>& bands, std::size_t& selected_band,
                   std::optional<std::size_t>& solo_band, bool wide_range, float page_w, bool& delete_request);

// The whole page in `page` (its width is the inspector's available width, its height the
// inspector's height budget).
void eq_page(EqPageArgs& a, const Palette& p, const Rect& page);
void eq_page(MainApp& app, const Palette& p, const Rect& page);

}  // namespace ombrix::ui
