#pragma once
// The open-file dialog: a `zenity --file-selection` child with the document filters. It blocks
// while the dialog is open, so callers run it on a thread of their own.
#include <optional>
#include <string>
#include <vector>

namespace ombrix::file_dialog {

struct Filter {
    std::string name;
    std::vector<std::string> patterns;  // "*.txt"
};

// zenity's arguments for the dialog.
[[nodiscard]] std::vector<std::string> dialog_argv(const std::string& title, const std::vector<Filter>& filters);
// The chosen path, or nothing when the dialog was cancelled or could not be shown.
[[nodiscard]] std::optional<std::string> choose_file(const std::string& title, const std::vector<Filter>& filters);

}  // namespace ombrix::file_dialog
