#pragma once
// The command line: the window (optionally minimised), the terminal commands, help and version.
// Nothing here touches a display or a sound server, so it is decided before either is needed.
#include <string>
#include <vector>

namespace ombrix {

struct CommandLine {
    enum class Action : unsigned char { Window, Help, Version, Devices, Cable, Error };
    Action action = Action::Window;
    bool minimized = false;    // "--minimized", exactly
    std::string cable_verb;    // Cable: create, remove or status
    std::string error;         // Error: what was wrong, one line
};

// `args` is the whole command line, the program path first.
[[nodiscard]] CommandLine parse_command_line(const std::vector<std::string>& args);

[[nodiscard]] std::string usage_text();
[[nodiscard]] std::string version_text();

// The line to print when the window has no display to open on; empty when there is one.
// `display` and `wayland` are the values of DISPLAY and WAYLAND_DISPLAY (null when unset).
[[nodiscard]] std::string missing_display_text(const char* display, const char* wayland);

}  // namespace ombrix
