#pragma once
// One file in, a title and a tidied plain text out: one paragraph per line, no markup.
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace ombrix::reader {

struct ImportedText {
    std::string title;  // file name without its last extension, or "Untitled"
    std::string text;   // trimmed non-empty lines joined by "\n", at most one "\n" at the end
};

// The format follows the extension. A failure's message is meant for the user as it stands.
[[nodiscard]] Result<ImportedText> import_document(const std::filesystem::path& path);

// The import after the file has been read; `name` is its final path component.
[[nodiscard]] Result<ImportedText> import_bytes(std::string_view name, std::string_view bytes,
                                                std::string_view shown_path);

}  // namespace ombrix::reader
