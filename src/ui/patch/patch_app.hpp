#pragma once
// The PATCH view drawn from the application state.
#include "shell/palette.hpp"
#include "ui/topbar/layout.hpp"

namespace ombrix {

struct MainApp;
void patch_canvas(MainApp& app, const Palette& pal, const Rect& body);

}  // namespace ombrix
