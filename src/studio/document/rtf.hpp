#pragma once
// Plain text out of Rich Text Format: one pass with a group depth and a skip state.
#include <string>
#include <string_view>

namespace ombrix::reader {

[[nodiscard]] std::string rtf_to_text(std::string_view rtf);

}  // namespace ombrix::reader
