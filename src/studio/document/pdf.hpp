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

// Bounds that real files stay far below; they keep a hostile CMap or content stream from
// multiplying its size in memory or time.
inline constexpr std::size_t kMaxCmapDestDigits = 256;            // 64 UTF-16 units for one code
inline constexpr std::size_t kMaxCmapCodes = std::size_t{1} << 20;  // distinct codes in the map
inline constexpr std::size_t kMaxCmapWork = std::size_t{1} << 22;   // codes written, over all CMaps

// Adds the bfchar and bfrange entries of one CMap text to the map; `work` counts down the
// codes that may still be written and stops the reading at 0.
void pdf_read_cmap(std::string_view cmap, PdfCodeMap& map, std::size_t& work);
void pdf_read_cmap(std::string_view cmap, PdfCodeMap& map);

}  // namespace ombrix::reader
