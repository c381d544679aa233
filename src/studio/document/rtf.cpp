#include "studio/document/rtf.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "studio/document/text.hpp"

namespace ombrix::reader {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_skip(std::string_view word) {
    static constexpr std::array<std::string_view, 8> destinations{
        "info", "pict", "object", "header", "footer", "fonttbl", "colortbl", "stylesheet"};
    for (const auto d : destinations)
        if (d == word) return true;
    return false;
}

}  // namespace

std::string rtf_to_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() / 2);
    std::int32_t depth = 0, skip_depth = 0;
    bool skipping = false;
    auto start_skip = [&] {
        if (!skipping) {
            skip_depth = depth;
            skipping = true;
        }
    };
    auto emit = [&](std::string_view text) {
        if (!skipping) out.append(text);
    };
    auto emit_cp = [&](char32_t c) {
        if (!skipping) append_utf8(out, c);
    };

    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = s[i];
        if (c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '{') {
            if (depth < std::numeric_limits<std::int32_t>::max()) ++depth;
            ++i;
            continue;
        }
        if (c == '}') {
            if (skipping && depth == skip_depth) skipping = false;
            if (depth > 0) --depth;
            ++i;
            continue;
        }
        if (c != '\\') {
            // Whole characters, so a multi-byte character stays one character.
            const std::size_t len = utf8_next(s, i).len;
            emit(s.substr(i, len));
            i += len;
            continue;
        }
        if (i + 1 >= n) break;  // a final backslash ends the text
        const char e = s[i + 1];
        switch (e) {
            case '\n': case '\r':
                emit("\n");
                i += 2;
                continue;
            case '\\': case '{': case '}':
                emit(std::string_view(&s[i + 1], 1));
                i += 2;
                continue;
            case '~':
                emit(" ");
                i += 2;
                continue;
            case '*':
                start_skip();
                i += 2;
                continue;
            case '\'': {
                // Two characters after the apostrophe; four characters consumed in all.
                std::size_t p = i + 2;
                if (p >= n || p + utf8_next(s, p).len >= n) {
                    i += 2;
                    continue;
                }
                const std::size_t l1 = utf8_next(s, p).len;
                const std::size_t l2 = utf8_next(s, p + l1).len;
                const int hi = l1 == 1 ? hex_digit_value(s[p]) : -1;
                const int lo = l2 == 1 ? hex_digit_value(s[p + l1]) : -1;
                if (hi >= 0 && lo >= 0) emit_cp(static_cast<char32_t>(hi * 16 + lo));
                i = p + l1 + l2;
                continue;
            }
            default:
                break;
        }
        // Control word: letters, an optional "-", digits, one optional space.
        std::size_t p = i + 1;
        const std::size_t word_start = p;
        while (p < n && is_ascii_letter(s[p])) ++p;
        const std::string_view word = s.substr(word_start, p - word_start);
        const std::size_t num_start = p;
        if (p < n && s[p] == '-') ++p;
        const std::size_t digits_start = p;
        while (p < n && is_digit(s[p])) ++p;
        std::optional<std::int32_t> param;
        if (p > digits_start) {
            std::int32_t v = 0;
            const auto [end, ec] = std::from_chars(s.data() + num_start, s.data() + p, v);
            if (ec == std::errc() && end == s.data() + p) param = v;
        }
        if (p < n && s[p] == ' ') ++p;
        i = p;

        if (starts_skip(word)) {
            start_skip();
            continue;
        }
        if (skipping) continue;
        if (word == "par" || word == "line") {
            out += '\n';
        } else if (word == "tab") {
            out += ' ';
        } else if (word == "emdash") {
            append_utf8(out, 0x2014);
        } else if (word == "endash") {
            append_utf8(out, 0x2013);
        } else if (word == "lquote") {
            append_utf8(out, 0x2018);
        } else if (word == "rquote") {
            append_utf8(out, 0x2019);
        } else if (word == "ldblquote") {
            append_utf8(out, 0x201C);
        } else if (word == "rdblquote") {
            append_utf8(out, 0x201D);
        } else if (word == "u") {
            if (param) {
                const std::int64_t code = *param < 0 ? std::int64_t{*param} + 65536 : *param;
                if (code >= 0 && is_scalar_value(static_cast<std::uint32_t>(code)))
                    append_utf8(out, static_cast<char32_t>(code));
            }
            if (i < n && s[i] == '?') ++i;
        }
    }
    return out;
}

}  // namespace ombrix::reader
