#pragma once
// The node inspector: the left column of the PATCH view's inspector strip, drawing every frame
// the page of the node selected on the canvas. Every control edits Settings (or a MainApp
// field) in place; the frame's copy into EngineParams carries it to the engine.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ai_voice/panel/panel.hpp"
#include "common/result.hpp"
#include "shell/main_app.hpp"
#include "shell/palette.hpp"
#include "ui/widgets/device_rows.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix::ui {

// What the pages call outside the window; the program's are the defaults, tests put in theirs.
struct InspectorActions {
    std::function<bool()> nvafx_search;        // the NVIDIA library and its denoiser model are there
    std::function<Status(bool)> set_autostart;  // WIN START
    BackendActions backend = default_backend_actions();
    AiVoiceActions ai;
};
InspectorActions default_inspector_actions();

// The page of the selected node, stacked top to bottom in the current layout; h is the height
// budget of the embedded displays (the strip's height less 92).
void node_inspector(MainApp& app, const Palette& p, float h, const InspectorActions& actions = default_inspector_actions());

// The strip's inspector column: a clipped region of the column rectangle (screen points) for a
// strip `strip_h` high.
void inspector_column(MainApp& app, const Palette& p, const Rect& column, float strip_h,
                      const InspectorActions& actions = default_inspector_actions());

// Where each labelled control of the pages lay in the last frame drawn while a map is set
// (pointer tests look their controls up in it); nothing is kept while none is set.
using ControlMap = std::vector<std::pair<std::string, Rect>>;
void set_control_map(ControlMap* map);

}  // namespace ombrix::ui
