#include "platform/os/open_folder.hpp"

#include <system_error>

#include "platform/os/process.hpp"

namespace ombrix::open_folder {

Status show(const std::filesystem::path& folder) {
    if (folder.empty()) return fail("no folder to show");
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(folder, ec);
    if (ec) return fail("folder {}: {}", folder.string(), ec.message());
    abs = abs.lexically_normal();
    // An existing folder, or no permission to make it, is not a reason to stop here.
    std::filesystem::create_directories(abs, ec);
    auto pid = process::launch_detached({"xdg-open", abs.string()});
    if (!pid) return fail_with(std::move(pid.error()).with_context("show folder"));
    return {};
}

}  // namespace ombrix::open_folder
