#pragma once
// Stand-in, shaped on the Studio's interface, for the call the shortcuts make before the
// Studio's recording controls are built: recording from the keyboard does nothing yet.
#include <cstdint>

#include "shell/standins.hpp"

namespace ombrix {

struct MainApp;

// Stand-in: starts or stops a take once the Studio's recorder controls exist; counts its calls.
void toggle_recording(MainApp& app);
[[nodiscard]] std::uint64_t toggle_recording_calls();

}  // namespace ombrix
