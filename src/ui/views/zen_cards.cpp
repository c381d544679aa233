/*
 * Draws the cards that open above the ZEN quick menu, each a short form of controls that edit the
 * app's settings in place. zen_card sets up the ID scope, spacing and item width, picks the card
 * by its number and undoes the setup afterwards. Values that need converting or have side effects
 * go through a local copy first: the denoise mode and strength, and the headphone device.
 */
#include "ui/views/zen_cards.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "app/device_lists.hpp"
#include "settings/eq_flat.hpp"
#include "shell/main_app.hpp"
#include "ui/eq/curve.hpp"
#include "ui/inspector/decide.hpp"
#include "ui/patch/geometry.hpp"
#include "ui/presets/preset_bar.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/meters.hpp"
#include "ui/widgets/row.hpp"
#include "ui/widgets/scrub.hpp"

namespace ombrix {

// Takes 16 points off the card, but never goes below 100: a card of 430 gives 414.
float zen_control_width(float cw) { return std::floor(std::max(cw - 16, 100.0f)); }

// Values above 6 count as OFF; 4 to 6 pass through, though the card has no option for them.
std::uint32_t zen_denoise_mode(std::uint32_t m) { return m > 6 ? 0 : m; }

namespace {

using namespace ui;

constexpr std::array<OptionEntryU32, 4> kZenModes{{{0, "OFF"}, {1, "LIGHT"}, {2, "FAST"}, {3, "BEST"}}};

// A heading in the strong face (the second font when the toolkit loaded it).
void heading(std::string_view s) {
    ImFont* strong = ImGui::GetIO().Fonts->Fonts.Size > 1 ? ImGui::GetIO().Fonts->Fonts[1] : nullptr;
    if (strong) ImGui::PushFont(strong);
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    if (strong) ImGui::PopFont();
}
// The same inside a row.
void heading(Row& row, std::string_view s) {
    // The row has to know the size before the text is drawn.
    const ImVec2 sz = ImGui::CalcTextSize(s.data(), s.data() + s.size());
    row.place(sz.x, sz.y);
    heading(s);
    row.skip(4);
}

// An engine that is not running, or one without the flag, counts as not recording.
bool take_recording(const MainApp& app) {
    const auto* r = std::get_if<engine_state::Running>(&app.host.engine_state);
    return r && r->recorder.take_running && r->recorder.take_running->load();
}

void channel_card(MainApp& app, const Palette& p, float w) {
    Settings& s = app.settings();
    heading("INPUT CHANNEL & GAIN");
    vgap(4);
    {
        Row row(26, false);
        row.place(0, 26);
        input_channel_picker(app, p, app.meters.ch_level_db);
    }
    vgap(6);
    ink_scrub(p, "INPUT GAIN", s.input_gain_db, -12, 24, 0, " dB", true, w);
    vgap(4);
    ink_scrub(p, "OUT VOLUME", s.output_gain_db, -12, 12, 0, " dB", true, w);
}

// The mode and, for the two model modes, the strength and post-filter of the denoise page.
void denoise_card(MainApp& app, const Palette& p, float w) {
    Settings& s = app.settings();
    heading("DENOISE // DFN3");
    vgap(4);
    // A local copy, so showing the card does not rewrite a stored mode that has no option here;
    // the setting changes only when the row reports a choice. That choice is refused a true last
    // argument while a take is recording.
    std::uint32_t mode = zen_denoise_mode(s.ns_mode);
    {
        Row row(26, false);
        row.place(0, 26);
        if (option_row_u32(p, mode, kZenModes, !take_recording(app))) s.ns_mode = mode;
    }
    // Tests the local mode, so a change made just above decides in this same frame which controls
    // follow.
    if (mode != 2 && mode != 3) return;
    vgap(6);
    static const ValueText kStrength{[](float v) { return max_removal_text(v); }};
    // Typed entry takes the percentage the bar shows.
    static const ValueText kPost{[](float v) { return post_filter_text(v); }, 2000.0f};
    // The bar works on a converted value from 6 to 60, and the result is stored every frame even
    // when untouched. The two conversions must therefore undo each other, or the setting would
    // drift while the card is open.
    float working = strength_working(s.ns_strength_db);
    ink_scrub(p, "STRENGTH", working, 6, 60, 60, "", true, w, &kStrength);
    s.ns_strength_db = strength_stored(working);
    vgap(4);
    // With the factor of 2000 above, the top of the range, 0.05, is entered as 100 and the default
    // of 0.02 as 40.
    ink_scrub(p, "POST-FILTER", s.ns_post_filter, 0, 0.05f, 0.02f, "", true, w, &kPost);
}

void eq_card(MainApp& app, const Palette& p) {
    Settings& s = app.settings();
    {
        Row row(22, false);
        heading(row, "5-BAND EQ + LIVE SPECTRUM");
        row.place(74, 22);
        toggle_pill(p, "ACTIVE", s.eq_on, 74, 22);
        row.place(52, 22);
        // The EQ page's FLAT: gains of the band list the engine plays, not only the older five.
        if (pill_button(p, "FLAT", false, true, 52, 22)) {
            // The selection and the solo are reset along with the gains, so no band stays soloed
            // after flattening.
            eq_flat(s);
            app.selected_band = 0;
            app.solo_band.reset();
        }
    }
    vgap(4);
    eq_curve(app, p, 130);  // the EQ page's own curve editor, over the live spectra
}

void dynamics_card(MainApp& app, const Palette& p, float w) {
    Settings& s = app.settings();
    {
        Row row(22, false);
        heading(row, "DYNAMICS & DE-ESSER");
        row.place(68, 22);
        toggle_pill(p, "COMP", s.comp_on, 68, 22);
        row.place(78, 22);
        toggle_pill(p, "DE-ESS", s.deesser_on, 78, 22);
    }
    vgap(6);
    // Both bars depend on comp_on, read after its pill has been drawn. The de-esser has only its
    // switch here.
    ink_scrub(p, "COMP RATIO", s.comp_ratio, 1, 10, 3, ":1", s.comp_on, w);
    vgap(4);
    ink_scrub(p, "COMP THRESH", s.comp_threshold_db, -50, 0, -24, " dB", s.comp_on, w);
}

void routing_card(MainApp& app) {
    Settings& s = app.settings();
    heading("QUICK ROUTING");
    vgap(4);
    const DeviceLists lists = app.host.device_lists;  // this frame's copy
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    // Only the device that the current input mode uses is offered, and each mode keeps its own
    // setting.
    if (s.input_mode == InputMode::Asio)
        device_picker_row("z_asio", "ASIO", s.asio_device, lists.asio_list, false);
    else
        device_picker_row("z_in", "MIC", s.input_device, lists.input_list, false);
    device_picker_row("z_out", "SEND TO", s.output_device, lists.output_list, false);
    // Through the host, so a "None" stays chosen across device refreshes.
    std::string phones = s.monitor_device;
    // The picker edits the copy, and comparing it with the setting tells whether a new device was
    // chosen; otherwise the host would be called every frame.
    device_picker_row("z_mon", "PHONES", phones, lists.output_list, true);
    if (phones != s.monitor_device) choose_monitor_device(app.host, std::move(phones));
    ImGui::PopStyleVar();
}

}  // namespace

void zen_card(float cw, std::uint8_t kind, MainApp& app, const Palette& pal) {
    ImGui::PushID("##zen-card-body");
    // The card's number is part of the ID, so controls with equal labels on different cards do not
    // share their state.
    ImGui::PushID(kind);
    // Vertical spacing is zero, so the gaps the cards add themselves are the only ones between
    // controls.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 0));
    // An invisible item of full width keeps the self-sizing popup at the card's width when the
    // contents are narrower.
    ImGui::Dummy(ImVec2(cw, 0));
    ImGui::PushItemWidth(cw);
    const float w = zen_control_width(cw);
    // A number that matches no card draws nothing, and the pops below still run.
    switch (static_cast<ZenCard>(kind)) {
        case ZenCard::Channel: channel_card(app, pal, w); break;
        case ZenCard::Denoise: denoise_card(app, pal, w); break;
        case ZenCard::Eq: eq_card(app, pal); break;
        case ZenCard::Dynamics: dynamics_card(app, pal, w); break;
        case ZenCard::Presets: ui::preset_bar(app, pal); break;
        case ZenCard::Routing: routing_card(app); break;
    }
    ImGui::PopItemWidth();
    ImGui::PopStyleVar();
    ImGui::PopID();
    ImGui::PopID();
}

}  // namespace ombrix
