#pragma once
// What the node inspector decides, apart from drawing: which page a selection gets, the widths
// of its control rows, the live status texts and the Denoise page's modes, texts and strength
// hand-off.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pipeline/pipeline.hpp"
#include "settings/config.hpp"
#include "shell/palette.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix::ui {

// ---- page choice
struct PageChoice {
    BlueprintKind page = BlueprintKind::Denoise;  // Output for a Studio node
    bool delete_row = true;                      // every page but Input's and Output's
    std::uint32_t node = 0;                      // the id DELETE NODE acts on
};
// The page of the first node with the selected id; a selection that names no node gets the
// Denoise page (with the delete row, which then finds nothing to delete).
[[nodiscard]] PageChoice inspector_page(std::span<const BlueprintNode> nodes, std::uint32_t selected);

// A row of n controls: max((avail - 4 - 6·(n - 1)) / n, minimum) each, 6 points apart.
[[nodiscard]] float control_width(float avail, int n, float minimum);
inline constexpr float kControlGap = 6.0f;

// Heights of the embedded displays for a height budget h.
[[nodiscard]] inline float gate_scope_height(float h) { return h - 68 > 112 ? h - 68 : 112; }
[[nodiscard]] inline float comp_scope_height(float h) { return h - 98 > 88 ? h - 98 : 88; }

// ---- live rows
struct StatusText {
    std::string text;
    Color colour;
    bool operator==(const StatusText&) const = default;
};
// "IN -42 dB · OPEN" (live), "… · SHUT" (amber), "BYPASSED" (dim) while the gate is off.
[[nodiscard]] StatusText gate_status(const Palette& p, bool gate_on, float in_level_db, bool gate_open);
// "GR -3.1 dB" (accent) below -0.2 dB of gain reduction, else the input level (dim).
[[nodiscard]] StatusText comp_status(const Palette& p, float in_level_db, float comp_gr_db);
// "MAX -12.3 dB", or "MAX --" at -79 dB and below.
[[nodiscard]] std::string max_pill_text(float peak_hold_db);
// The held maximum a MAX click leaves: reads "MAX --" until the input climbs again.
inline constexpr float kPeakHoldReset = -90.0f;
// "VAD: BYPASSED" / "VOICE OPEN" / "SHIELDED" / "ACTIVE" from the mode, the shield strength and
// this frame's voice probability and shield gain.
[[nodiscard]] StatusText denoise_status(const Palette& p, std::uint32_t ns_mode, float keyboard_guard, float vad,
                                        float shield_gain);

// ---- Denoise page
inline constexpr std::string_view kNvafxModel = "denoiser_48k";
// OFF, LIGHT, FAST, BEST, then RTX, RTX+ECHO, DE-ECHO, or "RTX (N/A)" alone.
[[nodiscard]] std::span<const OptionEntryU8> ns_mode_entries(bool nvafx_available);
// The row's value: the stored mode, or OFF for anything above 6.
[[nodiscard]] std::uint8_t ns_mode_shown(std::uint32_t ns_mode);
// A click on value v: the mode to store (unchanged for "RTX (N/A)").
[[nodiscard]] std::uint32_t ns_mode_after_click(std::uint32_t stored, std::uint8_t v, bool nvafx_available);
enum class NsSection : std::uint8_t { None, Shield, DeepFilter, Rtx };
[[nodiscard]] NsSection ns_section(std::uint32_t ns_mode);
[[nodiscard]] std::string_view ns_help(std::uint32_t ns_mode);
// Values shown by the three percentage controls and MAX REMOVAL.
[[nodiscard]] std::string shield_text(float v);       // "OFF" below 0.02, else "60%"
[[nodiscard]] std::string post_filter_text(float v);  // "OFF" below 0.002, else a share of 0.05
[[nodiscard]] std::string max_removal_text(float v);  // "FULL" from 60, else "24 dB"
// MAX REMOVAL edits min(stored, 60); 60 and above is stored as 100 (no limit).
[[nodiscard]] float strength_working(float stored);
[[nodiscard]] float strength_stored(float working);

// ---- EQ page
// Five flat default bands in place of none, and the selection within the list.
void prepare_eq_bands(std::vector<EqBandCfg>& bands, std::size_t& selected_band);

// ---- Output page
// "{in} -> {out} [EXCL|SHARED] (DFN3: ON|OFF)" of the running engine.
[[nodiscard]] std::string route_summary(const EngineInfo& info);
// A toggle's width for its label: n × 7.2 + 28.
[[nodiscard]] float option_toggle_width(std::string_view label);

// ---- texts drawn by the inspector
inline constexpr std::string_view kInputHint =
    "USB / 3.5mm mics: use LOW LAT or STD \u00B7 Multi-channel XLR interfaces: pick Ch 1-4 or ASIO";
inline constexpr std::string_view kLowcutHelp =
    "24 dB/oct Butterworth high-pass removes desk rumble & plosives (visible live in EQ spectrogram).";

}  // namespace ombrix::ui
