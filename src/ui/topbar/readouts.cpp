/*
 * Turns engine state, update state, settings and levels into labels, colours, widths and click
 * meanings that can be drawn as they are. Nothing here draws or changes state: a view names what a
 * click means, and the caller carries it out. The pill's width also feeds the bar's layout, so
 * each update state has a fixed one.
 */
#include "ui/topbar/readouts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ombrix {

bool take_recording(const EngineState& s) {
    const auto* r = std::get_if<engine_state::Running>(&s);
    // Each test guards the next: the engine must be running and the flag must exist before it is
    // loaded.
    return r && r->recorder.take_running && r->recorder.take_running->load();
}

Color state_colour(const EngineState& s, bool muted, const Palette& p) {
    // Muted and recording share the accent colour, which a failed engine also gets; the square
    // alone does not tell them apart.
    if (std::holds_alternative<engine_state::Running>(s)) return muted || take_recording(s) ? p.accent : p.live;
    if (std::holds_alternative<engine_state::Starting>(s)) return p.amber;
    if (std::holds_alternative<engine_state::Failed>(s)) return p.accent;
    return p.dim;
}

float ns_latency_ms(std::uint32_t ns_mode) {
    switch (ns_mode) {
        case 1:
        case 2: return 20;
        case 3: return 40;
        case 4:
        case 5:
        case 6: return 10;
        // Modes outside 1 to 6, zero included, add nothing to the total.
        default: return 0;
    }
}

StatusBoxView status_box_view(const EngineState& s, std::uint64_t input_channel, std::uint32_t ns_mode,
                              const Palette& p) {
    if (std::holds_alternative<engine_state::Idle>(s)) return {"STANDBY", p.rule, p.dim, std::nullopt};
    if (std::holds_alternative<engine_state::Starting>(s)) return {"LOADING\u2026", p.rule, p.amber, std::nullopt};
    if (const auto* f = std::get_if<engine_state::Failed>(&s))
        return {"ERR \u00B7 CLICK", p.accent, p.accent, f->message, StatusClick::Restart};
    // std::get throws for any other alternative, so the states above must have returned first.
    const auto& r = std::get<engine_state::Running>(s);
    // An engine that runs but has no status yet looks the same as an idle one.
    if (!r.status) return {"STANDBY", p.rule, p.dim, std::nullopt};
    const EngineStatus& st = *r.status;
    // An error replaces the figures altogether, and a click then restarts the engine.
    if (auto err = st.error_text()) return {"RECONNECT!", p.accent, p.accent, std::move(*err), StatusClick::Restart};
    // Dividing by 48 turns frames into milliseconds: 480 frames are 10 ms.
    const float in = static_cast<float>(st.in_frames.load()) / 48.0f;
    const float buf = static_cast<float>(st.cable_fill.load()) / 48.0f;
    const float out = static_cast<float>(st.cable_frames.load()) / 48.0f;
    const float ns = ns_latency_ms(ns_mode);
    // Mode 1 with 480 frames in each of the three gives 20 + 10 + 10 + 10 = 50 ms. Label and
    // tooltip use these same locals, so their figures agree even while the engine updates its
    // counters.
    const float total = ((ns + in) + buf) + out;
    std::string label = fmt::format("CH{} \u00B7 {:>2.0f}ms \u00B7 {}gl", input_channel, total, st.cable_underruns.load());
    std::string tip = fmt::format(
        "IN: {:.1f}ms + NS: {:.0f}ms + BUF: {:.1f}ms + OUT: {:.1f}ms = {:.0f}ms\n"
        "Tip: Use DENOISE FAST (20ms) + ASIO 64-buf for lowest latency",
        in, ns, buf, out, total);
    return {std::move(label), p.rule, p.dim, std::move(tip)};
}

UpdatePillView update_pill_view(const UpdateState& s) {
    const std::string version = fmt::format("v{}", kAppVersion);
    return std::visit(
        [&](const auto& v) -> UpdatePillView {
            using T = std::decay_t<decltype(v)>;
            // The values are label, selected, enabled, failed, width, tooltip and click, in that
            // order. A state without a branch of its own falls into the last one, which reads its
            // `text`.
            if constexpr (std::is_same_v<T, update_state::Idle>)
                return {version, false, true, false, 56, std::nullopt, UpdateClick::Check};
            else if constexpr (std::is_same_v<T, update_state::Checking>)
                return {"CHECKING...", false, false, false, 84, std::nullopt, UpdateClick::None};
            else if constexpr (std::is_same_v<T, update_state::UpToDate>)
                return {version + " OK", false, true, false, 76, std::nullopt, UpdateClick::Check};
            else if constexpr (std::is_same_v<T, update_state::Available>)
                return {fmt::format("UPDATE v{}", v.manifest.version), true, true, false, 92, v.manifest.notes.empty()
                                                                                              ? std::nullopt
                                                                                              : std::optional(v.manifest.notes),
                        UpdateClick::Install};
            else if constexpr (std::is_same_v<T, update_state::Installing>)
                return {"UPDATING...", true, false, false, 88, std::nullopt, UpdateClick::None};
            else if constexpr (std::is_same_v<T, update_state::Launched>)
                return {"RESTART...", true, false, false, 82, std::nullopt, UpdateClick::None};
            else  // a failure says so, with its text; a click checks again
                return {"UPDATE FAILED", false, true, true, 92, v.text.empty() ? std::string("The update failed") : v.text,
                        UpdateClick::Check};
        },
        s);
}

Theme next_theme(Theme t) {
    switch (t) {
        case Theme::Auto: return Theme::Dark;
        case Theme::Dark: return Theme::Light;
        default: return Theme::Auto;
    }
}

std::string_view theme_label(Theme t) {
    switch (t) {
        case Theme::Auto: return "AUTO";
        case Theme::Light: return "RISO";
        // Dark ends up here.
        default: return "NEG";
    }
}

bool start_allowed(const Settings& s) { return !chosen_input_name(s).empty() && !s.output_device.empty(); }

LevelBars level_bars(float in_db, float out_db, float comp_gr, float lim_gr, bool muted) {
    // -60 dB is an empty bar and 0 dB a full one; -15 dB gives 0.75.
    auto frac = [](float db) { return std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f); };
    LevelBars b;
    b.input = frac(in_db);
    // Muting empties the bar, while output_hot below still follows the level.
    b.output = muted ? 0.0f : frac(out_db);
    b.output_hot = out_db > -1.0f;
    // Reductions come in as negative dB, so the signs are turned: -4 and -4 make 8 of 16, half the
    // bar.
    b.reduction = std::clamp((-comp_gr - lim_gr) / 16.0f, 0.0f, 1.0f);
    // Hides anything up to 0.32 dB, so the bar does not flicker at rest.
    b.reduction_shown = b.reduction > 0.02f;
    return b;
}

}  // namespace ombrix
