/*
 * Turns the program's arguments into a CommandLine value, and supplies the texts for help, version
 * and a missing display. Nothing here prints or exits: mistakes come back as an Error action with
 * a message, and the caller acts on the result. Parsing runs in two passes, first options from
 * left to right, then the collected words as a command.
 */
#include "shell/command_line.hpp"

#include <fmt/format.h>

namespace ombrix {
namespace {

CommandLine error(std::string text) {
    CommandLine c;
    c.action = CommandLine::Action::Error;
    c.error = std::move(text);
    return c;
}

}  // namespace

// Skips args[0], the program name. Options may stand before or after the command, so "devices
// --minimized" sets both. Help and version end the scan at once: "cable foo --help" gives help
// because words are judged later, while "--bogus --help" stops at the unknown option.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    std::vector<std::string> words;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out.action = CommandLine::Action::Help;
            return out;
        }
        if (a == "--version") {
            out.action = CommandLine::Action::Version;
            return out;
        }
        if (a == "--minimized") {
            out.minimized = true;
            continue;
        }
        // A lone "-" is refused too. An empty argument is kept as a word and ends up as an unknown
        // command.
        if (!a.empty() && a[0] == '-') return error(fmt::format("unknown option {}", a));
        words.push_back(a);
    }
    // With no command the action keeps its default, and minimized may already be set.
    if (words.empty()) return out;
    if (words[0] == "devices") {
        if (words.size() > 1) return error(fmt::format("`ombrix devices` takes nothing more, found {}", words[1]));
        out.action = CommandLine::Action::Devices;
        return out;
    }
    if (words[0] == "cable") {
        // This length check must come before words[1] is read.
        if (words.size() < 2) return error("`ombrix cable` needs create, remove or status");
        if (words[1] != "create" && words[1] != "remove" && words[1] != "status")
            return error(fmt::format("unknown cable command {}; use create, remove or status", words[1]));
        if (words.size() > 2) return error(fmt::format("`ombrix cable {}` takes nothing more, found {}", words[1], words[2]));
        out.action = CommandLine::Action::Cable;
        // Exactly one of the three verbs by now, so the caller need not check again. A new verb
        // has to be added to the test above, to its messages and to usage_text.
        out.cable_verb = words[1];
        return out;
    }
    return error(fmt::format("unknown command {}", words[0]));
}

std::string usage_text() {
    return "Usage: ombrix [--minimized]\n"
           "       ombrix devices\n"
           "       ombrix cable create|remove|status\n"
           "       ombrix --help | --version\n"
           "\n"
           "  (no command)   open the window and route the microphone into the virtual cable\n"
           "  --minimized    start with the window minimised, as the session's autostart does\n"
           "  devices        list the device names the settings accept\n"
           "  cable create   make the virtual cable: \"Ombrix Cable Input\", which Ombrix plays into,\n"
           "                 and \"Ombrix Cable Output\", which other programs choose as their microphone\n"
           "  cable remove   remove the virtual cable Ombrix made\n"
           "  cable status   say whether the virtual cable is loaded\n"
           "  --help         print this help\n"
           "  --version      print the version\n"
           "\n"
           "Settings live in $XDG_CONFIG_HOME/ombrix (default ~/.config/ombrix).\n";
}

std::string version_text() { return fmt::format("ombrix {}\n", OMBRIX_VERSION); }

// Returns an empty string when a display is available. A null pointer and an empty value both
// count as unset, and either variable alone is enough.
std::string missing_display_text(const char* display, const char* wayland) {
    const bool x11 = display && *display;
    const bool wl = wayland && *wayland;
    if (x11 || wl) return {};
    return "Error: no display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set "
           "(`ombrix devices` and `ombrix cable` work without one)";
}

}  // namespace ombrix
