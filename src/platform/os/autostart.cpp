/*
 * Turns starting with the desktop session on and off by writing or deleting one desktop entry.
 * Switching on resolves the running program's path, builds the entry text from it and stores that
 * through a KvStore rooted at the autostart folder. The path is escaped in two layers, first as a
 * quoted Exec argument, then as a key file string, and that order matters.
 */
#include "platform/os/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/os/kv_store.hpp"
#include "platform/os/paths.hpp"

namespace fs = std::filesystem;

namespace ombrix::autostart {
namespace {

constexpr std::string_view kEntryName = "ombrix.desktop";

Result<fs::path> running_program() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error(ec.message()).with_context("finding the running program"));
    return p;
}

}  // namespace

fs::path entry_path() { return paths::config_home() / "autostart" / std::string(kEntryName); }

}  // namespace ombrix::autostart

namespace ombrix {

bool autostart_enabled() {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as enabled, matching
    // unlink below, which removes the link itself. A failed lookup reads as disabled.
    return fs::exists(fs::symlink_status(autostart::entry_path(), ec));
}

Status set_autostart(bool on) {
    using namespace autostart;
    const fs::path path = entry_path();
    if (on) {
        auto program = running_program();
        if (!program) return std::unexpected(program.error());
        return context(KvStore(path.parent_path()).set(kEntryName, entry_text(*program)),
                       fmt::format("writing {}", path.string()));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(Error(std::strerror(errno)).with_context(fmt::format("removing {}", path.string())));
    return {};
}

}  // namespace ombrix

namespace ombrix::autostart {

std::string quote_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        // Inside double quotes these four need a backslash.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // A percent sign would start a field code.
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

std::string escape_string_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Only a leading space needs \s, since key file readers drop blanks after the equals
            // sign.
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

std::string entry_text(const fs::path& program) {
    // For /opt/a$b the quoting gives "/opt/a\$b", and the second pass doubles the backslash:
    // "/opt/a\\$b". A reader undoes the layers in reverse, string escapes first.
    const std::string exec = escape_string_value(quote_exec_argument(program.string()) + " --minimized");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ombrix\n"
           "Comment=Microphone processor, started minimised\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace ombrix::autostart
