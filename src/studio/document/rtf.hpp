#pragma once
// Plain text out of Rich Text Format: one pass with a group depth and a skip state. "\'xx"
// bytes are read in the code page of the document or of the current font, "\uN" characters
// drop the fallback that follows them (\ucN long, scoped to its group).
#include <string>
#include <string_view>

namespace ombrix::reader {

[[nodiscard]] std::string rtf_to_text(std::string_view rtf);

}  // namespace ombrix::reader
