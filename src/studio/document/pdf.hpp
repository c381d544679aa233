#pragma once
// The text layer of a PDF, read without its object structure: stream bodies are found by
// their keywords, FlateDecode ones inflated, ToUnicode CMaps merged into one code map, and
// the text operators of every content stream read in file order.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"

namespace ombrix::reader {

using PdfCodeMap = std::unordered_map<std::uint32_t, std::string>;

inline constexpr std::string_view kPdfNoTextLayer =
    "PDF has no extractable text layer (scanned/image-only PDF). Copy text or convert to TXT/EPUB/DOCX.";

[[nodiscard]] Result<std::string> pdf_extract_text(std::string_view file);
// `hex` is what stands between "<" and ">".
[[nodiscard]] std::string pdf_decode_string(std::string_view hex, const PdfCodeMap& map);

struct PdfLiteral {
    std::string text;
    std::size_t next;  // just after the closing ")", or the end of the data
};
// `open` is the position of the opening "(".
[[nodiscard]] PdfLiteral pdf_literal_string(std::string_view data, std::size_t open);

// Adds the bfchar and bfrange entries of one CMap text to the map.
void pdf_read_cmap(std::string_view cmap, PdfCodeMap& map);

}  // namespace ombrix::reader
