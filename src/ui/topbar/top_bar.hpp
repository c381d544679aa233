#pragma once
// The strip across the top of the window: logo mark, state square, title, view tabs and update
// pill on the left; window buttons, theme, START/STOP, MUTE, HEAR, the status box and the
// level meter on the right; the free space between works as the title bar.
#include "platform/toolkit/ui_context.hpp"
#include "shell/palette.hpp"
#include "ui/topbar/layout.hpp"

namespace ombrix {

struct MainApp;

// Draws the row given (26 points high) inside the current window.
void top_panel(MainApp& app, const Palette& pal, toolkit::UiContext& ui, const Rect& row);

}  // namespace ombrix
