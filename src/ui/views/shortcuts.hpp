#pragma once
// The keyboard outside text fields: window keys, view switching, the live switches, the PATCH
// view's editing keys and the STUDIO view's recording and page keys.
#include <vector>

#include "platform/toolkit/ui_context.hpp"

namespace ombrix {

struct MainApp;

// This frame's presses, in order; nothing happens while a widget has keyboard focus.
void handle_shortcuts(MainApp& app, toolkit::UiContext& ui, const std::vector<toolkit::KeyPress>& presses);

}  // namespace ombrix
