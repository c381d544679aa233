/*
 * Works out what the inspector shows without drawing anything: which page belongs to a node,
 * status texts with their colours, the noise suppression choices and the conversions between
 * stored and displayed values. Results depend on the arguments alone, and the one function that
 * changes its input repairs the band list and its selection. The noise suppression functions share
 * the mode numbers 0 to 6, so a new mode has to be added to all of them together.
 */
#include "ui/inspector/decide.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ui/widgets/paint.hpp"

namespace ombrix::ui {

PageChoice inspector_page(std::span<const BlueprintNode> nodes, std::uint32_t selected) {
    PageChoice c;
    c.node = selected;
    const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const BlueprintNode& n) { return n.id == selected; });
    // An id that matches no node returns the choice with its default page and delete_row, and only
    // the id filled in.
    if (it == nodes.end()) return c;
    c.page = it->kind == BlueprintKind::Studio ? BlueprintKind::Output : it->kind;
    // Tests the node's own kind and not c.page: a Studio node borrows the Output page but still
    // gets its delete row.
    c.delete_row = it->kind != BlueprintKind::Input && it->kind != BlueprintKind::Output;
    return c;
}

// The gaps lie between controls, so n controls have n - 1 of them; a single control in 204 px gets
// 200. n must be at least 1 because it is the divisor. When the minimum wins, the row can be wider
// than avail.
float control_width(float avail, int n, float minimum) {
    const float fn = static_cast<float>(n);
    return std::max((avail - 4.0f - kControlGap * (fn - 1.0f)) / fn, minimum);
}

StatusText gate_status(const Palette& p, bool gate_on, float in_level_db, bool gate_open) {
    if (!gate_on) return {"BYPASSED", p.dim};
    // Digital silence may arrive as minus infinity; the floor makes it read "-90".
    const float in = std::max(in_level_db, -90.0f);
    if (gate_open) return {fmt::format("IN {:.0f} dB \u00B7 OPEN", in), p.live};
    return {fmt::format("IN {:.0f} dB \u00B7 SHUT", in), p.amber};
}

StatusText comp_status(const Palette& p, float in_level_db, float comp_gr_db) {
    // Reduction is negative, so -3.5 reads "GR -3.5 dB", while -0.1 is too slight to report and
    // the input level is shown instead.
    if (comp_gr_db < -0.2f) return {fmt::format("GR {:.1f} dB", comp_gr_db), p.accent};
    return {fmt::format("IN {:.0f} dB", std::max(in_level_db, -90.0f)), p.dim};
}

std::string max_pill_text(float peak_hold_db) {
    if (peak_hold_db > -79.0f) return fmt::format("MAX {:.1f} dB", peak_hold_db);
    return "MAX --";
}

StatusText denoise_status(const Palette& p, std::uint32_t ns_mode, float keyboard_guard, float vad, float shield_gain) {
    // NaN compares false throughout, so an unknown readout never reads as an open voice.
    if (ns_mode == 0 || ns_mode > 6) return {"VAD: BYPASSED", p.dim};
    // Tested before the keyboard guard, so an open voice wins: vad 0.6 with gain 0.9 reads VOICE
    // OPEN even when the guard is active. With gain 0.3 the same vad falls through to SHIELDED.
    if (vad >= 0.45f && shield_gain > 0.5f) return {"VAD: VOICE OPEN", p.live};
    if (keyboard_guard > 0.01f) return {"VAD: SHIELDED", p.accent};
    return {"VAD: ACTIVE", p.live};
}

namespace {
constexpr std::array<OptionEntryU8, 7> kModesWithNvafx{{
    {0, "OFF"}, {1, "LIGHT"}, {2, "FAST"}, {3, "BEST"}, {4, "RTX"}, {5, "RTX+ECHO"}, {6, "DE-ECHO"},
}};
// Mode 4 stays listed but marked, and ns_mode_after_click refuses it. Modes 5 and 6 have no entry
// here, so a stored 5 or 6 highlights none.
constexpr std::array<OptionEntryU8, 5> kModesWithoutNvafx{{
    {0, "OFF"}, {1, "LIGHT"}, {2, "FAST"}, {3, "BEST"}, {4, "RTX (N/A)"},
}};
}  // namespace

std::span<const OptionEntryU8> ns_mode_entries(bool nvafx_available) {
    if (nvafx_available) return kModesWithNvafx;
    return kModesWithoutNvafx;
}

// The range is checked before narrowing, since a plain cast would turn 257 into 1 and show LIGHT.
std::uint8_t ns_mode_shown(std::uint32_t ns_mode) { return ns_mode <= 6 ? static_cast<std::uint8_t>(ns_mode) : 0; }

std::uint32_t ns_mode_after_click(std::uint32_t stored, std::uint8_t v, bool nvafx_available) {
    return (v < 4 || nvafx_available) ? v : stored;
}

NsSection ns_section(std::uint32_t ns_mode) {
    switch (ns_mode) {
        case 1: return NsSection::Shield;
        case 2:
        case 3: return NsSection::DeepFilter;
        case 4:
        case 5:
        case 6: return NsSection::Rtx;
        default: return NsSection::None;
    }
}

std::string_view ns_help(std::uint32_t ns_mode) {
    switch (ns_mode) {
        case 4: return "NVIDIA RTX Denoiser 48kHz (10ms) \u00B7 GPU voice isolation + KB SHIELD.";
        case 5: return "NVIDIA RTX + Echo 48kHz (10ms) \u00B7 Removes room echo AND background noise.";
        case 6: return "NVIDIA Room De-Echo 48kHz (10ms) \u00B7 Removes room reverb only (natural room tone).";
        default:
            return "FAST = 20ms low-latency \u00B7 RTX / RTX+ECHO = 10ms GPU TensorRT \u00B7 KB SHIELD blocks clicks.";
    }
}

std::string shield_text(float v) { return v < 0.02f ? std::string("OFF") : percent_text(v); }
// The full scale is 0.05, so 0.025 reads "50%" and the smallest value not shown as OFF, 0.002,
// reads "4%".
std::string post_filter_text(float v) {
    return v < 0.002f ? std::string("OFF") : fmt::format("{:.0f}%", v / 0.05f * 100.0f);
}
std::string max_removal_text(float v) { return v >= 60.0f ? std::string("FULL") : fmt::format("{:.0f} dB", v); }

// The control ends at 60, which stands for a stored 100: 100 is shown as 60 ("FULL") and goes back
// as 100. A stored 75 also becomes 60, so writing it back gives 100.
float strength_working(float stored) { return std::min(stored, 60.0f); }
float strength_stored(float working) { return working < 60.0f ? working : 100.0f; }

void prepare_eq_bands(std::vector<EqBandCfg>& bands, std::size_t& selected_band) {
    // Filling comes first, because size() - 1 on an empty list would wrap round and leave the
    // selection unclamped.
    if (bands.empty()) bands = default_eq_bands({0, 0, 0, 0, 0});
    selected_band = std::min(selected_band, bands.size() - 1);
}

std::string route_summary(const EngineInfo& info) {
    // The prefix match is case-sensitive, and any other description, an empty one included, counts
    // as shared.
    const bool excl = info.out_desc.starts_with("exclusive");
    return fmt::format("{} -> {} [{}] (DFN3: {})", info.in_name, info.out_name, excl ? "EXCL" : "SHARED",
                       info.models_enabled ? "ON" : "OFF");
}

float option_toggle_width(std::string_view label) { return static_cast<float>(char_count(label)) * 7.2f + 28.0f; }

}  // namespace ombrix::ui
