/*
 * Turns 48 band levels into a small bar display with a frequency scale and a label for the peak.
 * The small functions hold the arithmetic for peak, label, bar extent and height, and
 * spectrum_strip combines them while painting back to front: background, bars, axis, ticks, label
 * and border. Nothing is kept between calls, so the peak is found afresh from the levels passed
 * in.
 */
#include "ui/eq/spectrum_strip.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ui/eq/curve.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix::ui {

StripPeak strip_peak(std::span<const float, kStripBands> db) {
    StripPeak peak;
    // The strict comparison keeps the earlier band on a tie and also passes over NaN levels.
    for (std::size_t j = 0; j < db.size(); ++j)
        if (db[j] > peak.level_db) peak = {j, db[j]};
    return peak;
}

bool strip_peak_shown(const StripPeak& peak) { return peak.level_db > -54.0f; }

std::string strip_peak_label(std::size_t band) {
    // The centre of the band, with 48 bands spread over three decades from 20 Hz. Band 24 gives 20
    // * 1000^(24.5 / 48), about 680 Hz, and band 27 is the first to use the k form, as "PEAK
    // 1.0k".
    const double f = 20.0 * std::pow(1000.0, (double(band) + 0.5) / 48.0);
    return f >= 1000 ? fmt::format("PEAK {:.1f}k", f / 1000) : fmt::format("PEAK {:.0f}Hz", std::round(f));
}

BarSpan strip_bar(float l, float r, std::size_t j) {
    // With l = 0 and r = 244 a cell is 5 px wide, so bar 0 runs from 2 to 5.5 and leaves a 1.5 px
    // gap. In cells under 3 px the bar stays 1.5 px wide and the gap shrinks instead.
    const float cw = (r - l - 4) / 48.0f;
    const float x0 = l + 2 + float(j) * cw;
    return {x0, std::min(x0 + std::max(cw - 1.5f, 1.5f), r - 2)};
}

// Maps -64 dB to 0, -36 dB to 0.5 and -8 dB to 1.
float strip_bar_fraction(float db) { return std::clamp((db + 64) / 56, 0.0f, 1.0f); }

void spectrum_strip(const Palette& p, std::span<const float, kStripBands> db) {
    const float w = std::max(ImGui::GetContentRegionAvail().x, 180.0f);
    const Hit hit = allocate("##spectrum_strip", w, 32, Sense::Hover);
    // Leaves only after allocate, so a strip that is out of view still takes its space in the
    // layout.
    if (!hit.visible) return;
    const Rect r = hit.rect;
    ImDrawList* d = ImGui::GetWindowDrawList();
    fill_rect(r, p.well);
    const StripPeak peak = strip_peak(db);
    const bool loud = strip_peak_shown(peak);
    const Color bar = fade_linear(p.live, 0.85f);
    for (std::size_t j = 0; j < kStripBands; ++j) {
        const float n = strip_bar_fraction(db[j]);
        // Written as a negated comparison so that a NaN fraction is skipped too.
        if (!(n > 0.01f)) continue;
        const BarSpan b = strip_bar(r.l, r.r, j);
        const Rect br{b.x0, r.t + 18 - 16 * n, b.x1, r.t + 18};
        if (loud && j == peak.band) fill_rect(br, p.accent);
        else fill_rect_premul(br, bar);
    }
    d->AddLine(ImVec2(r.l + 1, r.t + 18.5f), ImVec2(r.r - 1, r.t + 18.5f), im_premul(fade_linear(p.rule, 0.6f)), 1.0f);
    for (const FreqTick& t : kFreqTicks) {
        const float x = r.l + 8 + std::clamp((std::log10(t.hz) - 1.30103f) / 3.0f, 0.0f, 1.0f) * (r.w() - 16);
        const Color c = t.major ? faded_on(p.ink, 0.85f, p.well) : p.dim;
        d->AddLine(ImVec2(x, r.t + 18.5f), ImVec2(x, t.major ? r.t + 21.5f : r.t + 20.5f), im(c), 1.0f);
        if (t.label) {
            const ImVec2 sz = text_size(8.5f, t.label);
            text(x, r.t + 21 + sz.y / 2, Anchor::Center, 8.5f, c, t.label);
        }
    }
    // Drawn after the bars, on a mostly opaque box, so that the text stays readable over tall bars
    // at the right.
    if (loud) {
        const std::string label = strip_peak_label(peak.band);
        const ImVec2 sz = text_size(8.5f, label);
        const Rect box{r.r - 4 - sz.x - 4, r.t + 2 - 1, r.r - 4 + 4, r.t + 2 + sz.y + 1};
        fill_rect_premul(box, fade_linear(p.bg, 0.85f));
        text(r.r - 4, r.t + 2 + sz.y / 2, Anchor::RightCenter, 8.5f, p.accent, label);
    }
    stroke_inside(r, p.rule, 1.5f);
}

}  // namespace ombrix::ui
