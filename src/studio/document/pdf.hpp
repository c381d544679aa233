#pragma once
// The text layer of a PDF, read by the PDF library in a helper process of its own: every page
// in reading order, with words joined across kerning and line-end hyphens. A hostile file can
// crash the library or keep it busy, so the helper runs under memory, CPU-time and wall-time
// limits, and whatever goes wrong there comes back as a message.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ombrix::reader {

inline constexpr std::string_view kPdfNoTextLayer =
    "PDF has no extractable text layer (scanned/image-only PDF). Copy text or convert to TXT/EPUB/DOCX.";
inline constexpr std::string_view kPdfLocked =
    "PDF is password-protected, so its text cannot be read. Remove the password or convert to TXT/EPUB/DOCX.";
inline constexpr std::string_view kPdfDamaged =
    "PDF could not be opened: the file is damaged or not a PDF.";

struct PdfLimits {
    std::size_t memory_mib = 2048;
    unsigned cpu_seconds = 60;
    std::chrono::milliseconds wall{90'000};
};

[[nodiscard]] Result<std::string> pdf_extract_text(std::string_view file, const PdfLimits& limits = {});

// The helper program: beside this executable when installed, else where the build put it.
[[nodiscard]] std::filesystem::path pdf_helper_path();

}  // namespace ombrix::reader
