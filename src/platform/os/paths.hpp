#pragma once
// Where the program's folders are: home, music, temporary, configuration, runtime.
#include <filesystem>

#include "common/result.hpp"

namespace ombrix::paths {

// HOME, else the current folder.
std::filesystem::path home_dir();
// XDG_MUSIC_DIR (environment, then user-dirs.dirs), else ~/Music.
std::filesystem::path music_dir();
// TMPDIR, else /tmp.
std::filesystem::path temp_dir();
// XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path config_home();
// XDG_RUNTIME_DIR when set and usable, else empty.
std::filesystem::path runtime_dir();
// A folder only this user can enter (mode 0700), made once per process under the temporary
// folder, for files the program later runs or reads back.
Result<std::filesystem::path> private_temp_dir();

}  // namespace ombrix::paths
