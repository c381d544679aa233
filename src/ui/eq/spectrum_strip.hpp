#pragma once
// The spectrum strip: a passive 32 px display of 48 bands on a logarithmic 20 Hz .. 20 kHz axis,
// with the loudest band named while it is loud enough.
#include <cstddef>
#include <span>
#include <string>

#include "shell/palette.hpp"

namespace ombrix::ui {

inline constexpr std::size_t kStripBands = 48;

struct StripPeak {
    std::size_t band = 0;
    float level_db = -120;
};
// The band with the greatest value above -120 dB (the lowest on ties); band 0 at -120 when none.
[[nodiscard]] StripPeak strip_peak(std::span<const float, kStripBands> db);
// Shown only above -54 dB: "PEAK {:.1}k" from 1 kHz, else "PEAK {:.0}Hz".
[[nodiscard]] bool strip_peak_shown(const StripPeak& peak);
[[nodiscard]] std::string strip_peak_label(std::size_t band);
// Bar j's horizontal extent in a strip from l to r: evenly spaced cells, the last ending by r - 2.
struct BarSpan {
    float x0, x1;
};
[[nodiscard]] BarSpan strip_bar(float l, float r, std::size_t j);
// The bar's height fraction; bars of 0.01 or less are not drawn.
[[nodiscard]] float strip_bar_fraction(float db);

// Reserves max(available width, 180) × 32 at the cursor.
void spectrum_strip(const Palette& p, std::span<const float, kStripBands> db);

}  // namespace ombrix::ui
