#pragma once
// ODT, DOCX and EPUB: ZIP archives of XML turned into plain text.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "studio/document/inflate.hpp"
#include "studio/document/zip.hpp"

namespace ombrix::reader {

[[nodiscard]] Result<std::string> odt_to_text(std::string_view archive);
[[nodiscard]] Result<std::string> docx_to_text(std::string_view archive);
// Fails only when the central directory cannot be read.
[[nodiscard]] Result<std::string> epub_to_text(std::string_view archive);

// Takes entries off the front of `rest` and gives the name of the next chapter-like entry
// (.xhtml, .html, .htm, not a contents or navigation file), or nothing when used up.
[[nodiscard]] std::optional<std::string> next_epub_text_document(std::span<const ZipEntry>& rest);

}  // namespace ombrix::reader
