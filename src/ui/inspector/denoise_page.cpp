// The Denoise page: the mode row with its live status, the controls of the chosen mode (click
// shield, the DeepFilterNet row, the NVIDIA row) and the help line.
#include <imgui.h>

#include <chrono>
#include <initializer_list>
#include <variant>

#include "studio/recorder/recorder.hpp"
#include "ui/inspector/decide.hpp"
#include "ui/inspector/nvafx_cache.hpp"
#include "ui/inspector/pages.hpp"
#include "ui/topbar/readouts.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix::ui::inspector {
namespace {

const ValueText kShieldText{[](float v) { return shield_text(v); }, 100.0f};
const ValueText kPercentText{[](float v) { return percent_text(v); }, 100.0f};
// Typed entry takes the percentage the bar shows (of the 0.05 top), as every other control does.
const ValueText kPostFilterText{[](float v) { return post_filter_text(v); }, 2000.0f};
const ValueText kMaxRemovalText{[](float v) { return max_removal_text(v); }, 100.0f};

void scrub(const Palette& p, const char* lbl, float& v, float min, float max, float def, float w, const ValueText& vt) {
    ink_scrub(p, lbl, v, min, max, def, "", true, w, &vt);
    note(lbl);
}

void denoise_header(PageFrame& f) {
    const Settings& s = f.app.settings();
    const MeterState& m = f.app.meters;
    Row row(ImGui::GetFrameHeight());
    row.at(ImGui::GetFrameHeight());
    heading("DENOISE // NOISE SUPPRESSION");
    row.next(8);
    const StatusText st = denoise_status(f.p, s.ns_mode, s.ns_keyboard_guard, m.ns_vad_now, m.shield_gain_now);
    row.at(ImGui::GetFrameHeight());
    label(st.text, 10, st.colour, ImGui::GetFrameHeight());
    note("VAD");
    row.end();
}

// One of the percentage-style controls of a mode row.
struct ModeControl {
    const char* label;
    float& value;
    float min, max, def;
    const ValueText& text;
};

void control_row(PageFrame& f, std::initializer_list<ModeControl> controls, float w) {
    Row row(kScrubHeight);
    for (const ModeControl& c : controls) {
        row.at(kScrubHeight);
        scrub(f.p, c.label, c.value, c.min, c.max, c.def, w, c.text);
        row.next(kControlGap);
    }
    row.end();
}

void ns_dfn_row(PageFrame& f) {
    Settings& s = f.app.settings();
    float strength = strength_working(s.ns_strength_db);
    control_row(f,
                {{"MAX REMOVAL", strength, 6, 60, 60, kMaxRemovalText},
                 {"POST-FILTER", s.ns_post_filter, 0, 0.05f, 0.02f, kPostFilterText},
                 {"KB SHIELD", s.ns_keyboard_guard, 0, 1, 0.6f, kShieldText}},
                control_width(f.avail, 3, 120));
    s.ns_strength_db = strength_stored(strength);
}

void ns_rtx_row(PageFrame& f) {
    Settings& s = f.app.settings();
    control_row(f,
                {{"RTX INTENSITY", s.ns_rtx_intensity, 0, 1, 0.9f, kPercentText},
                 {"KB SHIELD", s.ns_keyboard_guard, 0, 1, 0.6f, kShieldText}},
                control_width(f.avail, 2, 160));
}

}  // namespace

void denoise_page(PageFrame& f) {
    MainApp& app = f.app;
    Settings& s = app.settings();
    denoise_header(f);
    gap(6);

    // While running, what the engine found at its start; otherwise a recent look on disk.
    bool nvafx = false;
    bool enabled = true;
    if (const auto* r = std::get_if<engine_state::Running>(&app.host.engine_state)) {
        nvafx = r->info.nvafx_available;
        enabled = !take_recording(app.host.engine_state);
    } else if (f.actions.nvafx_search) {
        nvafx = nvafx_available_cached(app.nvafx_cache, std::chrono::steady_clock::now(), f.actions.nvafx_search);
    }
    Row modes(26);
    modes.at(26);
    ImGui::BeginGroup();
    std::uint8_t shown = ns_mode_shown(s.ns_mode);
    if (option_row_u8(f.p, shown, ns_mode_entries(nvafx), enabled)) s.ns_mode = ns_mode_after_click(s.ns_mode, shown, nvafx);
    ImGui::EndGroup();
    note("MODE");
    modes.end();
    gap(6);

    // The rest follows the stored mode: a click on "RTX (N/A)" stores nothing and so changes
    // nothing below either.
    const std::uint32_t mode = ns_mode_shown(s.ns_mode);
    switch (ns_section(mode)) {
        case NsSection::Shield:
            scrub(f.p, "KB / CLICK SHIELD", s.ns_keyboard_guard, 0, 1, 0.6f, f.avail * 0.78f, kShieldText);
            break;
        case NsSection::DeepFilter: ns_dfn_row(f); break;
        case NsSection::Rtx: ns_rtx_row(f); break;
        case NsSection::None: break;
    }
    gap(3);
    label(ns_help(mode), 10, f.p.dim);
}

}  // namespace ombrix::ui::inspector
