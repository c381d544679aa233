#include "ui/patch/patch_app.hpp"

#include <imgui.h>

#include <variant>

#include "shell/main_app.hpp"
#include "ui/patch/canvas.hpp"
#include "ui/presets/preset_bar.hpp"
#ifdef OMBRIX_HAVE_AI_VOICE_PANEL
#include "ai_voice/panel/panel.hpp"
#endif

namespace ombrix {
namespace {

// The pages the inspector column has today: the AI voice node's panel.
bool inspector_page(MainApp& app, const Palette& pal, const BlueprintNode& n, const ui::Rect& column) {
#ifdef OMBRIX_HAVE_AI_VOICE_PANEL
    if (n.kind != BlueprintKind::AiVoice) return false;
    const RvcStatus status = rvc_status_snapshot(app.rvc_client);
    ui::AiVoicePanel panel{app.settings(), status, rvc_installed(), app.voice_models, app.rvc_client, column.w()};
    ImGui::SetCursorScreenPos(ImVec2(column.l, column.t));
    ui::ai_voice_panel(pal, panel);
    return true;
#else
    (void)app, (void)pal, (void)n, (void)column;
    return false;
#endif
}

}  // namespace

void patch_canvas(MainApp& app, const Palette& pal, const Rect& body) {
    const MeterState& m = app.meters;
    ui::PatchLive live;
    const bool running = std::holds_alternative<engine_state::Running>(app.host.engine_state);
    live.running = running;
    live.anim_time = app.anim_time;
    live.card = {running ? m.in_level_db : -90.0f, running ? m.out_level_db : -90.0f, m.gate_open,
                 m.deess_gr_db,  m.comp_gr_db,  m.limiter_gr_db};
    live.presets_column = [&app, &pal] { ui::preset_bar(app, pal); };
    const ui::InspectorPage page = [&](const BlueprintNode& n, const ui::Rect& column) {
        return inspector_page(app, pal, n, column);
    };
    if (ui::patch_view(app.settings(), app.patch, app.canvas, live, pal, {body.x0, body.y0, body.x1, body.y1}, page))
        app.view = ViewMode::Studio;
}

}  // namespace ombrix
