/*
 * Resolves folders from environment variables, falling back where one is unset or empty. home_dir
 * is at the bottom: config_home and music_dir build on it, and the user-dirs.dirs lookup goes
 * through config_home. Lookups are repeated on each call; only private_temp_dir keeps its result,
 * in function statics under a mutex.
 */
#include "platform/os/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace ombrix::paths {
namespace fs = std::filesystem;
namespace {

fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return {};
    return fs::path(v);
}

// XDG_MUSIC_DIR="$HOME/Music" in user-dirs.dirs.
fs::path music_from_user_dirs() {
    std::ifstream in(config_home() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_MUSIC_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // The five characters of $HOME give way to home_dir(): "$HOME/Music" with HOME=/home/u
        // becomes "/home/u/Music". A value that is still not absolute is passed over.
        if (v.rfind("$HOME", 0) == 0) v = home_dir().string() + v.substr(5);
        if (!v.empty() && v[0] == '/') return fs::path(v);
    }
    return {};
}

}  // namespace

fs::path home_dir() {
    if (auto h = env_path("HOME"); !h.empty()) return h;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

fs::path music_dir() {
    if (auto m = env_path("XDG_MUSIC_DIR"); !m.empty()) return m;
    if (auto m = music_from_user_dirs(); !m.empty()) return m;
    return home_dir() / "Music";
}

fs::path temp_dir() {
    if (auto t = env_path("TMPDIR"); !t.empty()) return t;
    return fs::path("/tmp");
}

fs::path config_home() {
    if (auto c = env_path("XDG_CONFIG_HOME"); !c.empty()) return c;
    return home_dir() / ".config";
}

fs::path runtime_dir() {
    auto r = env_path("XDG_RUNTIME_DIR");
    if (r.empty()) return {};
    struct stat st {};
    // stat follows symlinks, so it is the target that must be a directory owned by this user.
    if (::stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
    return r;
}

Result<fs::path> private_temp_dir() {
    static std::mutex mu;
    static fs::path made;
    std::lock_guard lk(mu);
    if (!made.empty()) return made;
    std::string templ = (temp_dir() / "ombrix-XXXXXX").string();
    // mkdtemp fills in the X's inside templ. On failure made stays empty, so the next call tries
    // again.
    if (!::mkdtemp(templ.data()))
        return std::unexpected(Error(std::strerror(errno)).with_context(fmt::format("creating {}", templ)));
    made = templ;  // mkdtemp makes it 0700
    return made;
}

}  // namespace ombrix::paths
