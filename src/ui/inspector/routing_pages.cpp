// The Input and Output pages: devices, driver and buffer, channel and gains, monitoring and the
// start-up switches, and the running route.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <variant>

#include "ui/inspector/decide.hpp"
#include "ui/inspector/pages.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/device_rows.hpp"
#include "ui/widgets/meters.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix::ui::inspector {
namespace {

constexpr std::array<OptionEntryU32, 5> kAsioBuffers{{{0, "AUTO"}, {32, "32"}, {64, "64"}, {128, "128"}, {256, "256"}}};
constexpr std::array<OptionEntryU8, 2> kMonitorSources{{{1, "PROCESSED"}, {0, "DIRECT 0ms"}}};

// The name is edited in place. The salt, not the visible label, goes into the control map, so
// pointer tests find this row as "p_in" or "p_out".
void picker(std::string_view salt, std::string_view lbl, std::string& name, std::span<const std::string> list,
            bool allow_none) {
    device_picker_row(salt, lbl, name, list, allow_none);
    note(salt);
}

void asio_driver_section(PageFrame& f, std::span<const std::string> drivers) {
    Settings& s = f.app.settings();
    picker("p_asio", "ASIO DRIVER", s.asio_device, drivers, false);
    gap(4);
    Row row(26);
    row.at(26);
    // The group turns the whole option row into one item, so the note after it records the
    // rectangle of the full row and not just that of its last option.
    ImGui::BeginGroup();
    // Only stored: the frame's comparison of the device choice restarts a running engine.
    option_row_u32(f.p, s.asio_buffer, kAsioBuffers, true);
    ImGui::EndGroup();
    note("ASIO BUFFER");
    row.end();
}

void input_gain_section(PageFrame& f) {
    Settings& s = f.app.settings();
    Row row(kScrubHeight);
    // The picker is placed as 26 high and the gain control at the full row height, so both sit on
    // the same centre line.
    row.at(26);
    ImGui::BeginGroup();
    input_channel_picker(f.app, f.p, f.app.meters.ch_level_db);
    ImGui::EndGroup();
    note("CH");
    row.next(8);
    row.at(kScrubHeight);
    // The gain takes what the channel picker leaves of the row, but at least 140 points: with 200
    // left it is 200 wide, with 100 left it stays 140 and runs 40 past the row's end.
    ink_scrub(f.p, "INPUT GAIN", s.input_gain_db, -12, 24, 0, " dB", true, std::max(row.right() - row.x(), 140.0f));
    note("INPUT GAIN");
    row.end();
}

void output_device_pickers(PageFrame& f, std::span<const std::string> outputs) {
    Settings& s = f.app.settings();
    ImGui::BeginGroup();
    picker("p_out", "SEND TO", s.output_device, outputs, false);
    ImGui::SameLine(0, 12);
    // The picker overwrites the name in place, so a change can only be told from a copy taken
    // before it.
    const std::string before = s.monitor_device;
    picker("p_mon", "PHONES", s.monitor_device, outputs, true);
    // "None" chosen by hand stays none: no refresh fills the headphones in again.
    if (s.monitor_device != before) f.app.host.monitor_none = s.monitor_device.empty();
    ImGui::EndGroup();
}

void output_knobs(PageFrame& f) {
    Settings& s = f.app.settings();
    // For a 600 point column this gives (600 - 4 - 12) / 3, about 194.7 each; at 300 the share
    // would be 94.7, so the minimum of 130 applies.
    const float kw = control_width(f.avail, 3, 130);
    Row row(kScrubHeight);
    row.at(kScrubHeight);
    ink_scrub(f.p, "OUT VOL", s.output_gain_db, -12, 12, 0, " dB", true, kw);
    note("OUT VOL");
    row.next(kControlGap);
    row.at(kScrubHeight);
    // OUT VOL and CEILING edit the same two settings as the limiter page, with the same ranges and
    // defaults; a change to either range belongs in both places.
    ink_scrub(f.p, "CEILING", s.limiter_ceiling_db, -12, 0, -1, " dB", true, kw);
    note("CEILING");
    row.next(kControlGap);
    row.at(kScrubHeight);
    ink_scrub(f.p, "MON VOL", s.monitor_gain_db, -30, 6, 0, " dB", s.monitor_on, kw);
    note("MON VOL");
    row.end();
}

void option_toggle(const Palette& p, Row& row, std::string_view lbl, bool& value, bool* changed = nullptr) {
    row.at(26);
    const bool c = toggle_pill(p, lbl, value, option_toggle_width(lbl), 26);
    // Assigned on each call rather than accumulated, so the flag tells of this frame's click only.
    if (changed) *changed = c;
    note(lbl);
    row.next();
}

void output_options_row(PageFrame& f) {
    Settings& s = f.app.settings();
    MainApp& app = f.app;
    Row row(26);
    option_toggle(f.p, row, "MONITOR", s.monitor_on);
    row.at(26);
    ImGui::BeginGroup();
    // The option row works on a byte, so the bool goes through a local copy and is written back
    // only when the row reports a click.
    std::uint8_t source = s.monitor_processed ? 1 : 0;
    if (option_row_u8(f.p, source, kMonitorSources, true)) s.monitor_processed = source == 1;
    ImGui::EndGroup();
    note("MONITOR SOURCE");
    row.next();
    option_toggle(f.p, row, "AUTO-LIVE", s.start_on_launch);
    bool excl_changed = false;
    option_toggle(f.p, row, "EXCL OUT", s.cable_exclusive, &excl_changed);
    // The cable output reopens in the new mode at once; an idle engine takes it at its next start.
    if (excl_changed && engine_running(app.host)) restart_engine(app.host);
    const bool was = app.autostart_on;
    bool win_changed = false;
    option_toggle(f.p, row, "WIN START", app.autostart_on, &win_changed);
    // The pill has already flipped the flag when the system is asked. If that call fails, the old
    // value returns and the pill shows the real state again; with no action set, the flipped flag
    // simply stays.
    if (win_changed && f.actions.set_autostart && !f.actions.set_autostart(app.autostart_on)) app.autostart_on = was;
    option_toggle(f.p, row, "AUTO-UPD", s.auto_check_updates);
    // Looked up after the possible restart above, so the pointer refers to the engine state as it
    // is now and not to one the restart may have replaced.
    const auto* running = std::get_if<engine_state::Running>(&app.host.engine_state);
    const std::string route = running ? route_summary(running->info) : std::string();
    // Long device names would run out of the column: then the summary takes a line of its own.
    const bool fits = row.x() + text_size(10, route).x <= row.right();
    if (running && fits) {
        row.at(20);
        label(route, 10, f.p.dim, 20);
        note("ROUTE");
    }
    row.end();
    // This has to follow the end of the row, which puts the cursor back at the left edge below the
    // toggles. An idle engine has an empty route and draws neither form.
    if (running && !fits) {
        gap(4);
        label(route, 10, f.p.dim);
        note("ROUTE");
    }
}

}  // namespace

void input_page(PageFrame& f) {
    Settings& s = f.app.settings();
    // Copies: a pick edits Settings while the list is being drawn.
    const std::vector<std::string> inputs = f.app.host.device_lists.input_list;
    const std::vector<std::string> drivers = f.app.host.device_lists.asio_list;
    heading("INPUT // MICROPHONE & GAIN");
    gap(4);
    input_backend_row(f.p, f.app, f.actions.backend);
    gap(4);
    // The mode is read after the backend row, so a switch stored there shows its matching picker
    // in the same frame. The two branches edit separate settings, so each keeps its device while
    // the other is in use.
    if (s.input_mode == InputMode::Asio) asio_driver_section(f, drivers);
    else picker("p_in", "MICROPHONE", s.input_device, inputs, false);
    gap(4);
    input_gain_section(f);
    gap(3);
    label(kInputHint, 10.5f, f.p.dim);
}

void output_page(PageFrame& f) {
    // Copied for the same reason as on the Input page; here two pickers read the one list.
    const std::vector<std::string> outputs = f.app.host.device_lists.output_list;
    heading("OUTPUT // ROUTING & MONITOR");
    gap(4);
    output_device_pickers(f, outputs);
    gap(4);
    output_knobs(f);
    gap(4);
    output_options_row(f);
}

}  // namespace ombrix::ui::inspector
