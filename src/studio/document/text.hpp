#pragma once
// Text helpers shared by the importers: UTF-8 walking, Unicode white space, byte decoding,
// the HTML, Markdown and subtitle converters and the final line tidy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace ombrix::reader {

// Longest text a decompressing converter (ZIP documents, PDF) delivers; what lies beyond it
// is cut, so a small file that expands without end still gives a readable part.
inline constexpr std::size_t kMaxDocumentText = std::size_t{16} << 20;
// Cuts text to at most `limit` bytes at a character boundary; true when it cut.
bool cut_text(std::string& text, std::size_t limit = kMaxDocumentText);

// One character read from UTF-8. An invalid sequence comes back as U+FFFD with `valid`
// clear and `len` covering its maximal invalid prefix (at least one byte).
struct Utf8Char {
    char32_t cp;
    std::size_t len;
    bool valid;
};
[[nodiscard]] Utf8Char utf8_next(std::string_view s, std::size_t i);

[[nodiscard]] bool is_unicode_space(char32_t c);
[[nodiscard]] bool is_scalar_value(std::uint32_t v);
void append_utf8(std::string& out, char32_t c);
[[nodiscard]] bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

[[nodiscard]] std::string_view trim_space(std::string_view s);
[[nodiscard]] std::string_view trim_space_start(std::string_view s);
// True when the text holds a character outside Unicode white space.
[[nodiscard]] bool has_visible_text(std::string_view s);

// UTF-16 with a byte-order mark, UTF-8 with or without one, else ISO-8859-1. Never fails.
[[nodiscard]] std::string decode_text_bytes(std::string_view bytes);
[[nodiscard]] std::string decode_html_entities(std::string_view s);
[[nodiscard]] std::string html_to_text(std::string_view s);
[[nodiscard]] std::string subtitle_to_text(std::string_view s);
[[nodiscard]] std::string markdown_to_text(std::string_view s);
// One trimmed non-empty line per line of text, blank lines dropped.
[[nodiscard]] std::string tidy_lines(std::string_view s);

}  // namespace ombrix::reader
