#pragma once
// Diagnostics: one line on standard error with a bracketed tag, e.g. "[capture] ...".
// Never called from an audio thread once it runs.
#include <string_view>

#include <fmt/format.h>

namespace ombrix {

void diag_line(std::string_view tag, std::string_view text);

template <class... Args>
void diag(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
    diag_line(tag, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ombrix
