/*
 * Runs the recording controls: it starts and stops takes, files their results and paints the
 * transport, options and meters. A press goes through toggle_recording_with, which asks the
 * recorder to act; a finished take enters the list through add_take, separately from the press.
 * The text and colour choices are plain functions of small input structs, and the painting
 * functions fill those from app. transport_section reads the recorder and the stopping state once
 * per frame and passes them down, so its rows agree.
 */
#include "studio/ui/recording.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/ascii.hpp"
#include "shell/main_app.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/meters.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix {
namespace fs = std::filesystem;

namespace {

// The numbers are the option row's own values; record_options_row translates them to and from
// RecFormat.
constexpr std::array<ui::OptionEntryU8, 2> kRecFormats = {{{0, "24B"}, {1, "32F"}}};

std::string_view trim_blanks(std::string_view s) {
    // A fixed list needs no locale and, unlike std::isspace, has no trouble with negative char
    // values from UTF-8 text.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The sign is always written and decimals are rounded away: 3.2 becomes "+3" and -12.4 becomes
// "-12".
std::string signed_db(float db) { return fmt::format("{:+.0f}", db); }

}  // namespace

fs::path recording_folder(std::string_view rec_dir) {
    const std::string_view t = trim_blanks(rec_dir);
    // A setting of nothing but blanks counts as not set. Blanks inside the path are kept.
    return t.empty() ? default_recordings_dir() : fs::path(std::string(t));
}

TakeStartFields take_start_fields(const Settings& s) {
    TakeStartFields f;
    f.folder = recording_folder(s.rec_dir);
    // With bypass on, the delay is zero whatever mode is set; otherwise it follows the mode.
    f.ns_delay = s.bypass ? 0 : ns_delay_samples(s.ns_mode);
    f.format = s.rec_format;
    f.raw = s.rec_raw;
    f.processed = s.rec_processed;
    return f;
}

void add_take(MainApp& app, TakeOutcome result) {
    if (result) {
        // The list gets a copy, because the result itself is moved into last_take below. A failure
        // reaches last_take too but leaves the list and the selection as they were.
        app.takes.push_back(*result);
        app.selected_take = app.takes.size() - 1;
    }
    app.last_take = std::move(result);
}

void toggle_recording_with(MainApp& app, const RecorderControl* rc) {
    // While a stopped take is being finished the press is ignored: it would stop nothing or
    // start a take that the recorder only sees after the finish.
    if (!rc || take_stopping(app.host)) return;
    // From here on only the local copy is used, so nothing below depends on the pointer staying
    // valid.
    const RecorderControl control = *rc;
    if (control.take_running && control.take_running->load()) {
        app.acx_result.reset();
        stop_take(app.host, control);  // the take joins the list when the recorder has finished it
        return;
    }
    // The old result is dropped before the start is tried, so it is gone even if the start fails.
    app.acx_result.reset();
    // Only a refusal is recorded here, as an error in last_take; a successful start leaves
    // last_take alone.
    if (auto r = start_take_request(control, take_start_fields(app.settings())); !r)
        app.last_take = TakeOutcome(std::unexpected(r.error().describe()));
}

void toggle_recording(MainApp& app) { toggle_recording_with(app, running_recorder(app.host)); }

Color ink_color(const Palette& p, Ink ink) {
    switch (ink) {
        case Ink::Text: return p.ink;
        case Ink::Muted: return p.dim;
        case Ink::Accent: return p.accent;
        case Ink::Teal: return p.live;
        case Ink::Amber: return p.amber;
        case Ink::White: return ui::kWhite;
    }
    return p.ink;
}

std::string elapsed_text(std::uint64_t samples) {
    const double s = static_cast<double>(samples) / 48000.0;
    // Converting a double that is too large for the integer type is undefined, so the minutes are
    // capped before the cast. At 48000 samples a second, 3600000 samples are 75 s and read
    // "01:15.0".
    const double minutes = std::min(std::floor(s / 60.0), static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    return fmt::format("{:02}:{:04.1f}", static_cast<std::uint32_t>(minutes), std::fmod(s, 60.0));
}

Readout transport_readout(const TransportState& t) {
    // The first match wins: a running take shows its time even when the output is muted, and
    // without an engine none of the other values are looked at.
    if (!t.engine_running) return {"STANDBY", Ink::Text};
    if (t.take_running) return {elapsed_text(t.recorded_samples), Ink::Accent};
    if (t.muted) return {"MUTED", Ink::Text};
    if (t.output_silent) return {"00:00.0", Ink::Text};
    return {signed_db(t.output_display_db) + " dB", Ink::Text};
}

std::array<MeterCell, 4> studio_meter_cells(const MeterInputs& m) {
    static constexpr std::string_view kMinusInf = "-\u221E";
    std::array<MeterCell, 4> c;
    // At -65 dB and below the input reads as minus infinity, while -64 is written as "-64dB". The
    // output relies on its silent flag instead of a level.
    c[0] = {"IN", {!m.engine_running || m.input_display_db <= -65 ? std::string(kMinusInf) : signed_db(m.input_display_db) + "dB",
                   Ink::Teal}};
    c[1] = {"OUT", {!m.engine_running || m.output_silent ? std::string(kMinusInf) : signed_db(m.output_display_db) + "dB",
                    Ink::Text}};
    c[2] = {"GATE", {m.gate_on ? (m.gate_open ? "OPEN" : "SHUT") : "OFF", m.gate_open ? Ink::Teal : Ink::Amber}};
    // Gain reduction is a negative number, so more reduction means a smaller value: -3.2 gets the
    // accent colour and -0.4 stays muted.
    c[3] = {"GR", {fmt::format("{:.1f}", m.gain_reduction_db), m.gain_reduction_db < -0.5f ? Ink::Accent : Ink::Muted}};
    return c;
}

// The 12 px are the three 4 px gaps between four cells: 300 px give 72 each. Below 244 px the
// cells stay at 58 and the row grows wider than the column.
float meter_cell_width(float available) { return std::floor(std::max((available - 12.0f) * 0.25f, 58.0f)); }

namespace {

ui::Rect place(float w, float h) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w, h));
    return ui::round_rect({p.x, p.y, p.x + w, p.y + h});
}

void record_transport(MainApp& app, const Palette& pal, const RecorderControl* rc, bool take_running, bool stopping,
                      float width) {
    const MeterState& m = app.meters;
    // The recorder or its sample counter may be null, and the count is then taken as zero.
    TransportState t{rc != nullptr, take_running, rc && rc->recorded_samples ? rc->recorded_samples->load() : 0,
                     app.settings().muted, m.out_silent, m.out_level_shown_db};
    const Readout ro = transport_readout(t);
    // The readout gives up width first when the column is too narrow for the whole row.
    const ui::Rect r = place(std::clamp(width - (6 + 108 + 6 + 52), 96.0f, 130.0f), 32);
    ui::fill_rect(r, pal.well);
    ui::stroke_inside(r, take_running ? pal.accent : pal.rule, 1.5f);
    ui::text(r.cx(), r.cy(), ui::Anchor::Center, 17.5f, ink_color(pal, ro.ink), ro.text);

    ImGui::SameLine(0, 6);
    // STOP is off while a take is being finished, and RECORD is off without a recorder.
    const bool pressed = take_running ? ui::pill_button(pal, "STOP", true, !stopping, 108, 32)
                                      : ui::pill_button(pal, "RECORD", true, rc != nullptr, 108, 32);
    if (pressed) toggle_recording_with(app, rc);

    ImGui::SameLine(0, 6);
    const ui::Hit clip = ui::allocate("##clip", 52, 32, ui::Sense::Click);
    if (clip.visible) {
        const bool lit = app.meters.clip_until > app.anim_time;
        ui::fill_rect(clip.rect, lit ? pal.accent : pal.well);
        ui::stroke_inside(clip.rect, lit ? pal.accent : pal.rule, 1.5f);
        ui::text(clip.rect.cx(), clip.rect.cy(), ui::Anchor::Center, 10, lit ? ui::kWhite : pal.dim, "CLIP");
        // A negative deadline lies before any animation time counted from zero, which puts the
        // lamp out early. The lamp is already painted, so this shows in the next frame.
        if (clip.clicked) app.meters.clip_until = -10;
    }
}

void record_options_row(MainApp& app, const Palette& pal, bool take_running) {
    Settings& s = app.settings();
    // Format and tracks are handed over when a take starts, so their controls are hidden while one
    // runs; FOLDER stays.
    if (!take_running) {
        ui::toggle_pill(pal, "RAW", s.rec_raw, 56, 22);
        ImGui::SameLine(0, 4);
        ui::toggle_pill(pal, "PROC", s.rec_processed, 62, 22);
        ImGui::SameLine(0, 4);
        std::uint8_t fmt_value = s.rec_format == RecFormat::Float32 ? 1 : 0;
        if (ui::option_row_u8(pal, fmt_value, kRecFormats, true))
            s.rec_format = fmt_value == 1 ? RecFormat::Float32 : RecFormat::Int24;
        ImGui::SameLine(0, 4);
    }
    if (ui::pill_button(pal, "FOLDER", false, true, 62, 22)) {
        const fs::path folder = recording_folder(s.rec_dir);
        std::error_code ec;
        // The error_code form reports a failure without throwing, so a bad path cannot break off
        // the frame here.
        fs::create_directories(folder, ec);  // the browser is started all the same
        ui::open_folder_in_explorer(folder.string());
    }
}

void studio_meters(MainApp& app, const Palette& pal, float width, bool engine_running) {
    const MeterState& m = app.meters;
    // Compressor and limiter reduction are both in dB, so their sum is the total shown under GR.
    const MeterInputs in{engine_running, m.in_level_shown_db, m.out_level_shown_db, m.out_silent,
                         app.settings().gate_on, m.gate_open, m.comp_gr_db + m.limiter_gr_db};
    const float cw = meter_cell_width(width);
    const auto cells = studio_meter_cells(in);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) ImGui::SameLine(0, 4);
        const ui::Rect r = place(cw, 22);
        ui::fill_rect(r, pal.well);
        ui::stroke_inside(r, pal.rule, 1.0f);
        ui::text(r.l + 4, r.cy(), ui::Anchor::LeftCenter, 9, pal.dim, cells[i].label);
        ui::text(r.r - 4, r.cy(), ui::Anchor::RightCenter, 9.5f, ink_color(pal, cells[i].value.ink), cells[i].value.text);
    }
}

}  // namespace

void transport_section(MainApp& app, const Palette& pal, float width) {
    const RecorderControl* rc = running_recorder(app.host);
    const bool engine_running = rc != nullptr;
    // A take being finished still shows as running, with STOP held until it has landed.
    const bool stopping = take_stopping(app.host);
    // The stopping state comes first and needs no recorder, so STOP stays up even if the recorder
    // has gone meanwhile.
    const bool take_running = stopping || (rc && rc->take_running && rc->take_running->load());
    const MeterState& m = app.meters;

    const ui::Rect vis = place(width, 64);
    const float level = std::clamp((m.out_level_db + 60.0f) / 60.0f, 0.0f, 1.0f);
    ui::paint_level_visualizer(vis, pal, m.level_history.entries(), engine_running, app.settings().muted, level,
                               app.anim_time);
    ui::stroke_inside(vis, pal.rule, 1.5f);
    // ImGui's own spacing is taken off, so the gap comes to 6 px and not 6 plus the spacing.
    ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
    record_transport(app, pal, rc, take_running, stopping, width);
    ImGui::Dummy(ImVec2(0, 5 - ImGui::GetStyle().ItemSpacing.y));
    record_options_row(app, pal, take_running);
    ImGui::Dummy(ImVec2(0, 5 - ImGui::GetStyle().ItemSpacing.y));
    studio_meters(app, pal, width, engine_running);
}

}  // namespace ombrix
