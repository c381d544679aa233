/*
 * Gathers meters, engine state and animation time into one PatchLive per call, hands it to
 * patch_view with callbacks for the preset and inspector columns, and switches to Studio when that
 * returns true.
 */
#include "ui/patch/patch_app.hpp"

#include <imgui.h>

#include <variant>

#include "shell/main_app.hpp"
#include "ui/inspector/inspector.hpp"
#include "ui/patch/canvas.hpp"
#include "ui/presets/preset_bar.hpp"

namespace ombrix {

void patch_canvas(MainApp& app, const Palette& pal, const Rect& body) {
    const MeterState& m = app.meters;
    ui::PatchLive live;
    const bool running = std::holds_alternative<engine_state::Running>(app.host.engine_state);
    live.running = running;
    live.anim_time = app.anim_time;
    // An engine that is not running shows both levels at -90 dB, whatever the meters last held.
    live.card = {running ? m.in_level_db : -90.0f, running ? m.out_level_db : -90.0f, m.gate_open,
                 m.deess_gr_db,  m.comp_gr_db,  m.limiter_gr_db};
    live.presets_column = [&app, &pal] { ui::preset_bar(app, pal); };
    const ui::InspectorDraw inspector = [&](const ui::Rect& column, float strip_h) {
        // Built on the first call and reused afterwards.
        static const ui::InspectorActions actions = ui::default_inspector_actions();
        ui::inspector_column(app, pal, column, strip_h, actions);
    };
    if (ui::patch_view(app.settings(), app.patch, app.canvas, live, pal, {body.x0, body.y0, body.x1, body.y1}, inspector))
        app.view = ViewMode::Studio;
}

}  // namespace ombrix
