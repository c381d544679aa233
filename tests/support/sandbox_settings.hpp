#pragma once
// The audio sandbox's devices as the program tests store them: the test microphone's monitor in,
// the "CABLE Input" sink out, shared mode, no noise suppression and no update checks.
#include "settings/settings.hpp"

namespace ombrix::test {

inline Settings sandbox_settings(bool start_on_launch) {
    Settings s = settings_default();
    s.input_device = "Monitor of Ombrix Test Mic";
    s.input_mode = InputMode::Standard;
    s.output_device = "CABLE Input";
    s.cable_exclusive = false;
    s.ns_mode = 0;
    s.start_on_launch = start_on_launch;
    s.auto_check_updates = false;
    return s;
}

}  // namespace ombrix::test
