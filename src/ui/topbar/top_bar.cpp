/*
 * Draws the top bar each frame and acts on its clicks. top_panel first settles the update pill,
 * since its width decides the layout, and then places the header, the drag strip and the controls
 * at the rectangles computed for them. Clicks change Settings, the view or the engine directly;
 * requests to the window go out as commands through the UI context. The decisions on labels and
 * colours come from the readouts.
 */
#include "ui/topbar/top_bar.hpp"

#include <imgui.h>

#include <cmath>

#include "app/device_lists.hpp"
#include "shell/main_app.hpp"
#include "ui/topbar/readouts.hpp"
#include "ui/views/draw.hpp"
#include "ui/widgets/buttons.hpp"

namespace ombrix {
namespace {

using toolkit::CommandKind;

ImVec2 v(float x, float y) { return ImVec2(x, y); }
// Each ImGui item moves the cursor, so this is called again before every item that has a fixed
// place.
void at(const Rect& r) { ImGui::SetCursorScreenPos(v(r.x0, r.y0)); }

// The logo mark in its fixed colours, the same in both schemes.
void logo_mark(ImDrawList* dl, const Rect& r) {
    // All measures below are shares of this side, so the mark scales as one piece.
    const float s = std::min(r.width(), r.height());
    const ImVec2 c((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    const ImU32 dark = IM_COL32(0x0B, 0x0C, 0x0E, 255);
    dl->AddRectFilled(v(r.x0, r.y0), v(r.x1, r.y1), dark, std::round(0.22f * s));
    ImVec2 hex[6];
    for (int k = 0; k < 6; ++k) {
        // Corners at 90, 150, 210 degrees and so on. As y grows downwards, the first is at the
        // bottom and the rest follow clockwise, the winding ImGui expects for a smooth filled
        // edge.
        const float a = (90.0f + 60.0f * static_cast<float>(k)) * 3.14159265f / 180.0f;
        hex[k] = v(c.x + 0.38f * s * std::cos(a), c.y + 0.38f * s * std::sin(a));
    }
    dl->AddConvexPolyFilled(hex, 6, IM_COL32(0xF4, 0xF4, 0xF0, 255));
    // The floor keeps the bars visible in a small mark; at 18 points they are 1.58 wide with a
    // corner radius of 1.
    const float bw = std::max(0.088f * s, 1.4f), round = std::round(bw / 2);
    auto bar = [&](float cx, float cy, float h) {
        dl->AddRectFilled(v(cx - bw / 2, cy - h / 2), v(cx + bw / 2, cy + h / 2), dark, round);
    };
    bar(c.x - 0.155f * s, c.y, 0.28f * s);
    bar(c.x + 0.155f * s, c.y, 0.28f * s);
    bar(c.x, c.y - 0.155f * s, 0.13f * s);
    bar(c.x, c.y + 0.155f * s, 0.13f * s);
    // Drawn last to lie on top of the hexagon; at 18 points its radius would be 1.3, so the floor
    // of 1.5 applies.
    dl->AddCircleFilled(c, std::max(0.072f * s, 1.5f), IM_COL32(0xFF, 0x52, 0x1A, 255));
}

void header(MainApp& app, const Palette& pal, const TopBarLayout& l, const UpdatePillView& pill) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    logo_mark(dl, l.logo);
    dl->AddRectFilled(v(l.state_square.x0, l.state_square.y0), v(l.state_square.x1, l.state_square.y1),
                      draw::u32(state_colour(app.host.engine_state, app.settings().muted, pal)));
    if (l.title_shown) draw::text(dl, v(l.title.x0, l.title.y0), pal.ink, "OMBRIX", 13.0f);

    const bool recording = take_recording(app.host.engine_state);
    for (int i = 0; i < 3; ++i) {
        const Rect& r = l.tabs[static_cast<std::size_t>(i)];
        at(r);
        // The three tabs share the id "##tab", and the index keeps them apart.
        ImGui::PushID(i);
        const bool clicked = ImGui::InvisibleButton("##tab", v(r.width(), r.height()));
        // Asks about the last item, so it must stay right behind the button.
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        const bool selected = static_cast<int>(app.view) == i;
        dl->AddRectFilled(v(r.x0, r.y0), v(r.x1, r.y1), draw::u32(selected ? pal.ink : pal.well));
        draw::inner_border(dl, v(r.x0, r.y0), v(r.x1, r.y1), hovered ? pal.accent : pal.rule);
        // The recording dot sits on the STUDIO tab whichever view is open.
        if (i == 1 && recording) dl->AddCircleFilled(v(r.x0 + 8, (r.y0 + r.y1) / 2), 3, draw::u32(pal.accent));
        draw::text_centred(dl, v(r.x0, r.y0), v(r.x1, r.y1), selected ? pal.bg : pal.ink, tab_label(i, l.short_tab_labels),
                           10.5f);
        // Relies on ViewMode numbering the views in tab order. It comes after the drawing, so a
        // newly clicked tab looks selected from the next frame.
        if (clicked) app.view = static_cast<ViewMode>(i);
    }

    at(l.update_pill);
    if (ui::pill_button(pal, pill.label, pill.selected, pill.enabled, l.update_pill.width(), 24)) {
        // Installing an offered update is the updater's; its stand-in never offers one.
        if (pill.click == UpdateClick::Check) spawn_update_check(app.update_state);
    }
    // Painted after the pill so that it covers the pill's own edge.
    if (pill.failed) draw::inner_border(dl, v(l.update_pill.x0, l.update_pill.y0), v(l.update_pill.x1, l.update_pill.y1),
                                        pal.accent);
    // The text goes through "%s" because a percent sign in it would otherwise be read as a format.
    if (pill.tooltip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", pill.tooltip->c_str());
}

void hear_rule(MainApp& app) {
    Settings& s = app.settings();
    // Nothing to do when monitoring was just switched off or already has a device.
    if (!s.monitor_on || !s.monitor_device.empty()) return;
    refresh_devices(app.host);
    // `s` refers to the live settings, so this sees a device that the refresh filled in. A running
    // engine is restarted to take it up; a stopped one is left stopped.
    if (!s.monitor_device.empty() && engine_running(app.host)) restart_engine(app.host);
}

void status_box(MainApp& app, const Palette& pal, const Rect& r) {
    const StatusBoxView view =
        status_box_view(app.host.engine_state, app.settings().input_channel, app.host.params->ns_mode.load(), pal);
    at(r);
    const bool clicked = ImGui::InvisibleButton("##status", v(r.width(), r.height()));
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(v(r.x0, r.y0), v(r.x1, r.y1), draw::u32(pal.well));
    draw::inner_border(dl, v(r.x0, r.y0), v(r.x1, r.y1), view.border);
    draw::text_centred_fit(dl, v(r.x0, r.y0), v(r.x1, r.y1), view.text, view.label, 10.0f);
    if (view.tooltip && hovered) ImGui::SetTooltip("%s", view.tooltip->c_str());
    // Only the failed and error views carry Restart; on the others a click does nothing.
    if (clicked && view.click == StatusClick::Restart) restart_engine(app.host);
}

void level_meter(const MainApp& app, const Palette& pal, const Rect& r) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(v(r.x0, r.y0), v(r.x1, r.y1), draw::u32(pal.well));
    draw::inner_border(dl, v(r.x0, r.y0), v(r.x1, r.y1), pal.rule);
    const MeterState& m = app.meters;
    const LevelBars b = level_bars(m.in_level_db, m.out_level_db, m.comp_gr_db, m.limiter_gr_db, app.settings().muted);
    // Five points are kept free on each side: the 88 wide box leaves 78, and a level of 0.75 draws
    // 58.5.
    const float w = r.width() - 10;
    dl->AddRectFilled(v(r.x0 + 5, r.y0 + 5), v(r.x0 + 5 + w * b.input, r.y0 + 9), draw::u32(pal.live));
    dl->AddRectFilled(v(r.x0 + 5, r.y0 + 11), v(r.x0 + 5 + w * b.output, r.y0 + 15),
                      draw::u32(b.output_hot ? pal.accent : pal.ink));
    // This bar is anchored at the right and grows leftwards, opposite to the two levels above it.
    if (b.reduction_shown)
        dl->AddRectFilled(v(r.x1 - 5 - w * b.reduction, r.y0 + 17), v(r.x1 - 5, r.y0 + 19.5f), draw::u32(pal.accent));
}

void controls(MainApp& app, const Palette& pal, toolkit::UiContext& ui, const TopBarLayout& l) {
    Settings& s = app.settings();
    at(l.control(TopControl::Close));
    if (ui::icon_button(pal, 4, false, "##close")) app_close_window(app, ui);
    at(l.control(TopControl::Maximize));
    // window_maximized is only read here, to pick the icon and the opposite request; the
    // fullscreen button below flips its own flag before sending.
    if (ui::icon_button(pal, app.window_maximized ? 3 : 2, app.window_maximized, "##maximize"))
        ui.send({CommandKind::Maximized, !app.window_maximized});
    at(l.control(TopControl::Minimize));
    if (ui::icon_button(pal, 1, false, "##minimize")) ui.send({CommandKind::Minimized, true});
    at(l.control(TopControl::Fullscreen));
    if (ui::icon_button(pal, 0, app.window_fullscreen, "##fullscreen")) {
        app.window_fullscreen = !app.window_fullscreen;
        ui.send({CommandKind::Fullscreen, app.window_fullscreen});
    }
    at(l.control(TopControl::Theme));
    // The pill names the current theme, not the one a click leads to.
    if (ui::pill_button(pal, theme_label(s.theme), false, true, 48, 24)) s.theme = next_theme(s.theme);

    at(l.control(TopControl::StartStop));
    const EngineState& st = app.host.engine_state;
    // A starting engine already offers STOP, so a start under way can be called off.
    if (std::holds_alternative<engine_state::Running>(st) || std::holds_alternative<engine_state::Starting>(st)) {
        if (ui::pill_button(pal, "STOP", false, true, 56, 24)) app_stop_engine(app);
    } else if (ui::pill_button(pal, "START", true, start_allowed(s), 56, 24)) {
        // Starting and restarting use the same call; the pill is enabled only when input and
        // output are named.
        restart_engine(app.host);
    }
    at(l.control(TopControl::Mute));
    ui::toggle_pill(pal, "MUTE", s.muted, 60, 24);
    at(l.control(TopControl::Hear));
    // Runs after a toggle in either direction; hear_rule itself returns at once when monitoring is
    // off.
    if (ui::toggle_pill(pal, "HEAR", s.monitor_on, 60, 24)) hear_rule(app);
    status_box(app, pal, l.control(TopControl::Status));
    // A meter left out has an empty rectangle, so it must not be drawn.
    if (l.meter_shown) level_meter(app, pal, l.control(TopControl::Meter));
}

}  // namespace

void top_panel(MainApp& app, const Palette& pal, toolkit::UiContext& ui, const Rect& row) {
    // Whole coordinates keep one-pixel borders sharp.
    const Rect r{std::round(row.x0), std::round(row.y0), std::round(row.x1), std::round(row.y1)};
    // One snapshot serves both layout and drawing, so the pill's width and label belong to the
    // same state even if an update check ends meanwhile.
    const UpdatePillView pill = update_pill_view(update_state_snapshot(app.update_state));
    const TopBarLayout l = top_bar_layout(r.x0, r.y0, r.width(), pill.width);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(0, 0));
    header(app, pal, l, pill);
    if (l.drag_area_shown) {
        at(l.drag_area);
        ImGui::InvisibleButton("##title-drag", v(l.drag_area.width(), l.drag_area.height()));
        // A fullscreen window can be neither dragged nor maximized from the strip.
        if (!app.window_fullscreen) {
            // The second press of a double click also activates the item, so this is tested first;
            // otherwise it would start a drag.
            if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
                ui.send({CommandKind::Maximized, !app.window_maximized});
            else if (ImGui::IsItemActivated())
                ui.send({CommandKind::StartDrag});
        }
    }
    controls(app, pal, ui, l);
    ImGui::PopStyleVar();
}

}  // namespace ombrix
