#pragma once
// The meter step of a visible frame: the engine's readouts into the display values, the
// narrator's speech events into the reader's follow.
namespace ombrix {

struct MainApp;

void update_meters(MainApp& app, double dt);

}  // namespace ombrix
