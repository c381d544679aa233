/*
 * Runs zenity as a child process to let the user pick a file, and turns a failed start, failed
 * read, non-zero exit or empty output alike into no path.
 */
#include "platform/os/file_dialog.hpp"

#include "common/log.hpp"
#include "platform/os/process.hpp"

namespace ombrix::file_dialog {

namespace {
// A path is at most PATH_MAX bytes; anything longer is not one.
constexpr std::size_t kOutputCap = 32768;
}  // namespace

std::vector<std::string> dialog_argv(const std::string& title, const std::vector<Filter>& filters) {
    std::vector<std::string> argv = {"zenity", "--file-selection", "--title=" + title};
    for (const Filter& f : filters) {
        // A filter named Text with *.txt and *.md becomes the single argument --file-filter=Text |
        // *.txt *.md.
        std::string arg = "--file-filter=" + f.name + " |";
        for (const auto& p : f.patterns) arg += " " + p;
        argv.push_back(std::move(arg));
    }
    return argv;
}

std::optional<std::string> choose_file(const std::string& title, const std::vector<Filter>& filters) {
    process::Options o;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Null;
    auto child = process::spawn(dialog_argv(title, filters), o);
    if (!child) {
        diag("file-dialog", "the open-file dialog could not be shown: {}", child.error().describe());
        return std::nullopt;
    }
    // Reading comes before waiting, because a child blocked on a full pipe would never exit. The
    // wait runs even when the read failed.
    auto out = child->out().read_to_end(kOutputCap);
    auto status = child->wait();
    if (!out || !status || !status->success()) return std::nullopt;
    std::string path = std::move(*out);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (path.empty()) return std::nullopt;
    return path;
}

}  // namespace ombrix::file_dialog
