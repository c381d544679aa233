#pragma once
// Starting with the desktop session: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/ombrix.desktop, that runs the program minimised.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ombrix {

// True when the entry exists, whatever it holds (a stale program path still counts).
[[nodiscard]] bool autostart_enabled();

// Writes the entry for the running program (atomically), or removes it; removing an entry
// that is not there succeeds.
Status set_autostart(bool on);

}  // namespace ombrix

namespace ombrix::autostart {

// $XDG_CONFIG_HOME/autostart/ombrix.desktop.
std::filesystem::path entry_path();

// The entry's text for a program path: Exec holds the path as one quoted argument, then
// --minimized, escaped for both the argument quoting and the key file's string escapes.
std::string entry_text(const std::filesystem::path& program);

// One argument quoted for an Exec line (before the key file's own escapes).
std::string quote_exec_argument(std::string_view arg);

// The key file's escapes for a string value (backslash, line breaks, tab, a leading blank).
std::string escape_string_value(std::string_view value);

}  // namespace ombrix::autostart
