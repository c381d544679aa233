#pragma once
// Shows a folder in the desktop's file browser.
#include <filesystem>

#include "common/result.hpp"

namespace ombrix::open_folder {

// Creates the folder (and its parents) when missing, then starts `xdg-open` on it with the
// folder as one absolute path argument, detached. A path made absolute never begins with "-",
// which xdg-open would read as an option (it takes no "--").
Status show(const std::filesystem::path& folder);

}  // namespace ombrix::open_folder
