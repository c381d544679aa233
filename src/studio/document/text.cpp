/*
 * Turns raw document bytes into UTF-8 text and strips HTML, Markdown and subtitle markup from it.
 * Everything that walks characters rests on utf8_next, which reports a length of at least one byte
 * even for broken input, so the loops advance by that length and end. The HTML and subtitle
 * converters first cut the text at its tags and then decode references in what remains, so a
 * decoded "<" is not taken for markup. tidy_lines normalizes line breaks and blank lines in a text
 * that is already plain. The functions share no state; the trim functions return views into their
 * argument, the converters new strings.
 */
#include "studio/document/text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace ombrix::reader {

// Needs i < s.size(), as the first byte is read unchecked. The lead byte fixes the number of
// continuation bytes, and each of these adds six bits: E2 82 AC starts with 0x02, becomes 0x82 and
// then 0x20AC.
Utf8Char utf8_next(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    // Range allowed for the second byte. The narrower limits set below refuse overlong forms (E0
    // 80..9F, F0 80..8F), surrogates, and values above 0x10FFFF (F4 90..BF).
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1 (which could start only overlong forms) and F5 to FF
        // cannot begin a character, so a single byte is consumed.
        return {0xFFFD, 1, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is left out of the length, so it is read again as the start of the
        // next character: E2 82 41 gives an invalid result of length 2, then "A".
        if (b < l || b > h) return {0xFFFD, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// Of the ASCII control characters just 0x09 to 0x0D count as space; 0x1C to 0x1F do not.
bool is_unicode_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_scalar_value(std::uint32_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

// Encodes c without checking it, so surrogates and values above 0x10FFFF must be filtered out
// beforehand, as decode_utf16 and reference_char do. Example: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto ch = utf8_next(s, i);
        if (!ch.valid) return false;
        i += ch.len;
    }
    return true;
}

// Valid input is copied unchanged. Otherwise each maximal invalid prefix becomes one U+FFFD, which
// takes three bytes, so the result can be longer than the input.
std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto ch = utf8_next(bytes, i);
        if (ch.valid)
            out.append(bytes.substr(i, ch.len));
        else
            append_utf8(out, 0xFFFD);
        i += ch.len;
    }
    return out;
}

std::string_view trim_space_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto ch = utf8_next(s, i);
        // An invalid sequence stops the trimming, so broken bytes stay in the text for the caller
        // to see.
        if (!is_unicode_space(ch.cp) || !ch.valid) break;
        i += ch.len;
    }
    return s.substr(i);
}

std::string_view trim_space(std::string_view s) {
    s = trim_space_start(s);
    // Walk back over whole characters: find each character's start from the end.
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back over at most three continuation bytes, as a UTF-8 character has no more than
        // four bytes.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        const auto ch = utf8_next(s, start);
        // The character found must end exactly at end. For a space followed by a stray 0x80, the
        // walk back lands on the space, whose length 1 falls short of end, so trimming stops and
        // the stray byte is kept.
        if (!ch.valid || start + ch.len != end || !is_unicode_space(ch.cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

// Invalid bytes and control characters outside 0x09 to 0x0D count as visible; an empty text does
// not.
bool has_visible_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (!(b == 0x20 || (b >= 0x09 && b <= 0x0D))) return true;
            ++i;
            continue;
        }
        const auto ch = utf8_next(s, i);
        if (!ch.valid || !is_unicode_space(ch.cp)) return true;
        i += ch.len;
    }
    return false;
}

bool cut_text(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return false;
    // text[limit] exists because the size is greater than limit. If it is a continuation byte, the
    // cut would split a character, so it moves back to the lead byte and drops that character
    // whole: a two-byte character cut at limit 1 leaves an empty text.
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
    return true;
}

namespace {

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;  // an odd last byte is ignored
    auto unit = [&](std::size_t k) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[2 * k]);
        const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint32_t u = unit(k);
        // A high surrogate joins with the unit after it when that is a low one: D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600. If the next unit does not fit, it is not consumed
        // and gets its own turn in the loop.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const std::uint32_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        // A surrogate that found no partner becomes U+FFFD, since append_utf8 would otherwise
        // write bytes that are not valid UTF-8.
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

}  // namespace

// The order of the tests matters: byte-order marks decide first, then UTF-8 validity, and
// ISO-8859-1 comes last because it accepts any bytes and would hide the other cases.
std::string decode_text_bytes(std::string_view bytes) {
    if (bytes.size() >= 2) {
        const auto a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
        if (a == 0xFF && b == 0xFE) return decode_utf16(bytes.substr(2), false);
        if (a == 0xFE && b == 0xFF) return decode_utf16(bytes.substr(2), true);
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Each byte stands for the code point of the same value, which takes one or two bytes in
    // UTF-8, so twice the input size is enough.
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

namespace {

// Reads a reference name ("amp", "#233", "#x2014") and gives its character, if any.
bool reference_char(std::string_view name, char32_t& out) {
    static constexpr std::array<std::pair<std::string_view, char32_t>, 13> named{{
        {"lt", U'<'}, {"gt", U'>'}, {"amp", U'&'}, {"quot", U'"'}, {"apos", U'\''},
        {"nbsp", U' '}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018},
        {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"hellip", 0x2026},
    }};
    // The name must not be empty here; decode_html_entities ensures that by asking for at least
    // two characters. Named references are matched with case, so "AMP" is not found.
    if (name[0] != '#') {
        for (const auto& [n, c] : named)
            if (n == name) {
                out = c;
                return true;
            }
        return false;
    }
    std::string_view digits = name.substr(1);
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    // from_chars takes no leading "+", so one is removed here.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // Refuses numbers that overflow 32 bits, trailing characters that are not digits of the base,
    // and values that are not Unicode scalar values. The reference then stays in the text as
    // written.
    if (ec != std::errc() || p != digits.data() + digits.size() || !is_scalar_value(v)) return false;
    out = v;
    return true;
}

// Counts characters but gives up once the count exceeds stop_after, so the result is at most
// stop_after + 1. This bounds the work when the next ";" is far away.
std::size_t char_count(std::string_view s, std::size_t stop_after) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size() && n <= stop_after; ++n) i += utf8_next(s, i).len;
    return n;
}

}  // namespace

// Decodes in one pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". Whatever is not a known reference is copied as it stands.
std::string decode_html_entities(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    std::size_t semi = 0;  // the first ";" after the current "&"; npos once there is none left
    while (i < s.size()) {
        const std::size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        // Searches again only when the remembered ";" lies before this "&". Without this memory, a
        // text with many "&" and a distant ";" would be scanned from each "&" anew.
        if (semi != std::string_view::npos && semi <= amp) semi = s.find(';', amp + 1);
        char32_t c = 0;
        if (semi != std::string_view::npos) {
            const std::string_view name = s.substr(amp + 1, semi - amp - 1);
            const std::size_t n = char_count(name, 13);
            // Names of 2 to 12 characters are looked up; the lower limit also keeps an empty name
            // away from reference_char.
            if (n >= 2 && n <= 12 && reference_char(name, c)) {
                append_utf8(out, c);
                i = semi + 1;
                continue;
            }
        }
        // Just the "&" is copied, and scanning resumes right behind it, so a real reference inside
        // the rejected name is still found: "&x &lt;" gives "&x <".
        out += '&';
        i = amp + 1;
    }
    return out;
}

namespace {

bool is_block_tag(std::string_view name) {
    static constexpr std::array<std::string_view, 13> blocks{
        "p", "br", "li", "h1", "h2", "h3", "h4", "h5", "h6", "tr", "div", "section", "blockquote"};
    for (const auto b : blocks)
        if (b == name) return true;
    return false;
}

}  // namespace

// Alternates between the text run up to the next "<" and the tag that starts there. Text is
// dropped while skipping names an element; otherwise its references are decoded and it is
// appended.
std::string html_to_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() / 2);
    std::string_view skipping;  // element whose content is dropped, empty when none
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t lt = s.find('<', i);
        const std::size_t run_end = lt == std::string_view::npos ? s.size() : lt;
        if (run_end > i && skipping.empty()) out += decode_html_entities(s.substr(i, run_end - i));
        if (lt == std::string_view::npos) break;
        if (skipping.empty() && s.substr(lt, 4) == "<!--") {
            // A comment may hold ">"; only "-->" ends it, and an unclosed one runs to the end.
            // "<!-->" and "<!--->" are empty comments.
            std::size_t close = std::string_view::npos;
            if (s.substr(lt + 4, 1) == ">") close = lt + 5;
            else if (s.substr(lt + 4, 2) == "->") close = lt + 6;
            else if (const std::size_t end = s.find("-->", lt + 4); end != std::string_view::npos) close = end + 3;
            if (close == std::string_view::npos) break;
            i = close;
            continue;
        }
        const std::size_t gt = s.find('>', lt + 1);
        if (gt == std::string_view::npos) break;  // the rest is one unclosed tag
        // Lower case makes the tag comparisons below independent of the case in the source. This
        // string lives for one round of the loop, which is why skipping is set from literals and
        // not from tag.
        const std::string inner = ascii_lower(trim_space(s.substr(lt + 1, gt - lt - 1)));
        const std::string_view tag = inner;
        i = gt + 1;
        if (!skipping.empty()) {
            // While skipping, the end tag of the skipped element is the one tag with an effect;
            // white space after its slash is accepted, as in "</ script>".
            if (tag.starts_with('/') && trim_space_start(tag.substr(1)).starts_with(skipping))
                skipping = {};
            continue;
        }
        if (tag.starts_with("script")) {
            skipping = "script";
            continue;
        }
        if (tag.starts_with("style")) {
            skipping = "style";
            continue;
        }
        // "head" matches alone or with something after it, such as attributes, while "header" is
        // excluded so that the content of a page header stays in the text.
        if (tag == "head" || (tag.starts_with("head") && char_count(tag, 5) >= 5 && !tag.starts_with("header"))) {
            skipping = "head";
            continue;
        }
        // With the slashes removed, start and end tags of a block element both break the line. The
        // check on the end of out below keeps "</p><p>" from giving two breaks.
        std::string_view name = tag;
        while (name.starts_with('/')) name.remove_prefix(1);
        std::size_t end = 0;
        while (end < name.size()) {
            const auto ch = utf8_next(name, end);
            if (ch.valid && is_unicode_space(ch.cp)) break;
            end += ch.len;
        }
        name = name.substr(0, end);
        if (is_block_tag(name) && !out.ends_with('\n')) out += '\n';
    }
    return out;
}

namespace {

// Calls fn(line) for each line of s split at "\n", a "\r" before the "\n" going with it.
template <class Fn>
void for_each_line(std::string_view s, Fn&& fn) {
    std::size_t i = 0;
    while (true) {
        const std::size_t nl = s.find('\n', i);
        std::string_view line = s.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
        // Only a "\r" directly before a "\n" is removed; one at the end of a last line without
        // "\n" stays in the line.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (nl == std::string_view::npos) {
            // A text ending in "\n", or an empty text, has no further line.
            if (i < s.size()) fn(line);
            break;
        }
        fn(line);
        i = nl + 1;
    }
}

// Compacts s in place: w does not overtake r, so no unread character is overwritten. what must not
// be empty, or r would stop advancing.
void erase_all(std::string& s, std::string_view what) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < s.size();) {
        if (s.compare(r, what.size(), what) == 0) {
            r += what.size();
        } else {
            s[w++] = s[r++];
        }
    }
    s.resize(w);
}

}  // namespace

namespace {

// A subtitle line without its tags ("<" to ">"), references decoded.
std::string cue_text(std::string_view line) {
    // Tags are removed before references are decoded, so "&lt;i&gt;" ends up as a visible "<i>". A
    // "<" without a ">" drops the rest of the line.
    std::string plain;
    bool in_tag = false;
    for (const char c : line) {
        if (c == '<')
            in_tag = true;
        else if (c == '>')
            in_tag = false;
        else if (!in_tag)
            plain += c;
    }
    return decode_html_entities(plain);
}

bool is_timing_line(std::string_view line) { return line.find("-->") != std::string_view::npos; }

// "WEBVTT" alone or followed by a blank and header text.
bool is_webvtt_signature(std::string_view line) {
    return line.size() >= 6 && iequals_ascii(line.substr(0, 6), "WEBVTT") &&
           (line.size() == 6 || line[6] == ' ' || line[6] == '\t');
}

// The block keywords whose content is never shown: NOTE with or without text, STYLE, REGION.
bool starts_hidden_block(std::string_view line) {
    if (line.starts_with("NOTE") && (line.size() == 4 || line[4] == ' ' || line[4] == '\t')) return true;
    return line == "STYLE" || line == "REGION";
}

// Text lines are written with their "\n", so one more makes an empty line. Further calls add
// nothing, and an empty output gets no leading blank.
void end_paragraph(std::string& out) {
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
}

// WebVTT in blocks: the header (up to the first empty line), NOTE, STYLE and REGION blocks and
// the identifier before a cue's timing line are dropped; the cue's text lines are kept.
std::string webvtt_to_text(const std::vector<std::string_view>& lines) {
    std::string out;
    std::size_t k = 0;
    // The header; a file that starts its first cue without the empty line keeps that cue.
    while (k < lines.size() && !lines[k].empty() && !(k > 0 && is_timing_line(lines[k]))) ++k;
    while (k < lines.size()) {
        if (lines[k].empty()) {
            end_paragraph(out);
            ++k;
            continue;
        }
        // lines[k] is not empty here, so end is at least k + 1 and the outer loop moves on.
        std::size_t end = k;
        while (end < lines.size() && !lines[end].empty()) ++end;
        if (!starts_hidden_block(lines[k])) {
            // Text starts after the first timing line: in "1", "00:01 --> 00:02", "Hi" just "Hi"
            // is kept. A block without a timing line is kept from its first line.
            std::size_t text = k;
            for (std::size_t t = k; t < end; ++t)
                if (is_timing_line(lines[t])) {
                    text = t + 1;
                    break;
                }
            for (std::size_t t = text; t < end; ++t) {
                if (is_timing_line(lines[t])) continue;
                out += cue_text(lines[t]);
                out += '\n';
            }
        }
        k = end;
    }
    return out;
}

}  // namespace

std::string subtitle_to_text(std::string_view s) {
    std::vector<std::string_view> lines;
    // Trimming comes first, so a line of nothing but white space counts as empty and ends a
    // paragraph.
    for_each_line(s, [&](std::string_view raw) { lines.push_back(trim_space(raw)); });
    if (!lines.empty() && is_webvtt_signature(lines.front())) return webvtt_to_text(lines);
    std::string out;
    for (const std::string_view line : lines) {
        if (iequals_ascii(line, "WEBVTT")) continue;
        if (line.empty()) {
            end_paragraph(out);
            continue;
        }
        if (is_timing_line(line)) continue;
        // The line is not empty here, which the test relies on: an empty one would pass as all
        // digits. Lines of digits only are dropped as cue numbers.
        bool digits = true;
        for (const char c : line)
            if (c < '0' || c > '9') digits = false;
        if (digits) continue;
        out += cue_text(line);
        out += '\n';
    }
    return out;
}

std::string markdown_to_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_line(s, [&](std::string_view raw) {
        // Trims, removes the leading "#" run, then trims the space behind it: "## **Title**"
        // becomes "Title". Single "*" and "_" characters stay.
        std::string_view v = trim_space(raw);
        while (v.starts_with('#')) v.remove_prefix(1);
        std::string line(trim_space_start(v));
        erase_all(line, "**");
        erase_all(line, "__");
        erase_all(line, "`");
        out += line;
        out += '\n';
    });
    return out;
}

std::string tidy_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int blank = 0;
    auto line_fn = [&](std::string_view raw) {
        const std::string_view line = trim_space(raw);
        if (!line.empty()) {
            if (!out.empty() && !out.ends_with('\n')) out += '\n';
            out.append(line);
            blank = 0;
        } else {
            // The first blank line after text ends that text's line, later ones add nothing, and
            // the next text line sees the "\n" and adds none: "a", "", "", "b" becomes "a\nb".
            if (blank == 0 && !out.empty()) out += '\n';
            ++blank;
        }
    };
    // Split at "\n", "\r\n" and lone "\r" alike; a text ending in a break yields a last empty line.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            line_fn(s.substr(start, i - start));
            // Steps over the "\n" of a "\r\n" pair, which would otherwise count as a second break.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    line_fn(s.substr(start));
    return out;
}

}  // namespace ombrix::reader
