// The autostart entry: written and removed under a private config folder, valid for
// desktop-file-validate, and its Exec line read back by GLib's key-file and shell-quoting
// parsers (an independent reading of the desktop-entry rules) gives the program path.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/autostart.hpp"

using namespace ombrix;
namespace fs = std::filesystem;
// Passed to posix_spawnp in validate(), so the validator runs with the test's own environment,
// including the changed XDG_CONFIG_HOME.
extern char** environ;

namespace {

// Points XDG_CONFIG_HOME at a fresh folder for the length of one test, so the user's real
// autostart entry is not touched. Create it before the first call that looks up the entry.
struct ConfigHome {
    fs::path path;
    ConfigHome() {
        std::string t = (fs::temp_directory_path() / "ombrix-autostart-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, which is why the template is a writable string
        // and not a literal.
        path = ::mkdtemp(t.data());
        ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
    }
    ~ConfigHome() { fs::remove_all(path); }
};

// Exec of a desktop file as a launcher reads it: the key file's string escapes, the field
// codes (only %% here), then the quoting rules.
std::vector<std::string> exec_argv(const fs::path& desktop_file) {
    // Every failure (unreadable file, no Exec key, bad quoting) leaves the result empty, so
    // callers check the size before they index it.
    GKeyFile* kf = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_file(kf, desktop_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
            std::string line;
            for (const char* p = exec; *p; ++p) {
                line += *p;
                // Skips the second percent sign of a pair: "100%%/%%f" is read back as "100%/%f".
                // A lone percent sign is kept as it stands.
                if (p[0] == '%' && p[1] == '%') ++p;
            }
            gchar** argv = nullptr;
            // A failed parse leaves argv null, which g_strfreev accepts, so the clean-up needs no
            // second branch.
            if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr))
                for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
            g_strfreev(argv);
            g_free(exec);
        }
    }
    g_key_file_free(kf);
    return out;
}

// Returns the validator's exit code, or -1 when it could not be started or was ended by a signal.
// Its messages go to output for the failure text.
int validate(const fs::path& file, std::string& output) {
    // The report lies beside the entry and is removed again below. The enable test lists that
    // folder afterwards and expects nothing but the entry.
    const fs::path out = file.string() + ".validate";
    std::string f = file.string();
    const char* argv[] = {"desktop-file-validate", f.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the report file
    // when 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::ifstream in(out);
    output.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(Autostart, EnableWritesAValidEntryAndDisableRemovesIt) {
    ConfigHome home;
    const fs::path entry = home.path / "autostart" / "ombrix.desktop";
    EXPECT_EQ(autostart::entry_path(), entry);
    EXPECT_FALSE(autostart_enabled());
    EXPECT_TRUE(set_autostart(false)) << "switching off with no entry succeeds";

    auto on = set_autostart(true);
    ASSERT_TRUE(on) << on.error().describe();
    EXPECT_TRUE(autostart_enabled());
    std::string report;
    EXPECT_EQ(validate(entry, report), 0) << report;
    // The exit code alone is not relied on: the report must not contain the word "error" either.
    EXPECT_EQ(report.find("error"), std::string::npos) << report;
    const auto argv = exec_argv(entry);
    ASSERT_EQ(argv.size(), 2u);
    // The entry must name the running program, which here is the test binary itself.
    EXPECT_EQ(argv[0], fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(argv[1], "--minimized");
    for (auto& e : fs::directory_iterator(entry.parent_path()))
        EXPECT_EQ(e.path().filename(), "ombrix.desktop") << "a temporary file was left";

    ASSERT_TRUE(set_autostart(false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostart_enabled());

    // Any entry of that name counts, whatever it holds (a stale path included).
    fs::create_directories(entry.parent_path());
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // next check.
    std::ofstream(entry) << "not a desktop file";
    EXPECT_TRUE(autostart_enabled());
}

TEST(Autostart, ExecQuotingRoundTripsAwkwardPaths) {
    ConfigHome home;
    const std::vector<std::string> paths = {
        "/opt/ombrix/ombrix",
        "/home/ann/My Programs/ombrix",
        "/home/ann/it's \"here\"/ombrix",
        "/home/ann/$HOME/`id`/ombrix",
        "/home/ann/back\\slash\\\\two/ombrix",
        "/home/ann/100%/%f %u/ombrix",
        "/home/zoë/Музыка/日本/ombrix",
        "/tmp/ tab\there;&|<>~*?#()/ombrix ",
    };
    for (const auto& p : paths) {
        const fs::path file = home.path / "entry.desktop";
        // Writes the text straight to a file, without set_autostart, so any path can be tried and
        // not just that of the running program. One file is reused, hence the truncation.
        std::ofstream(file, std::ios::trunc) << autostart::entry_text(p);
        const auto argv = exec_argv(file);
        ASSERT_EQ(argv.size(), 2u) << p << "\n" << autostart::entry_text(p);
        EXPECT_EQ(argv[0], p);
        EXPECT_EQ(argv[1], "--minimized");
        std::string report;
        EXPECT_EQ(validate(file, report), 0) << p << "\n" << report;
    }
}
