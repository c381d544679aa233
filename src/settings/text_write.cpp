/*
 * Turns a Settings value into compact text: records as parenthesised name:value pairs, lists in
 * square brackets, and numbers, strings and enum variants in forms of their own. settings_to_text
 * owns the output string and starts the walk, in which write_record visits the fields, write_field
 * picks a serializer by type, and write_value and write_list lead back to write_record for nested
 * records. These functions append to the one string held by the TextWriter, so the order of calls
 * is the order of the text. Failures travel up as a Status and leave the partial text behind,
 * which settings_to_text drops.
 */
#include <charconv>
#include <cmath>
#include <type_traits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "settings/text_form.hpp"

namespace ombrix {

// Takes one nesting level from the budget, to be given back with leave(). A refused call takes
// nothing, so callers return at once without leave().
Status TextWriter::enter() {
    if (budget_ <= 0) return fail("recursion limit of {} levels exceeded", kTextNestingLimit);
    --budget_;
    return {};
}

namespace {

// Accepts ASCII identifiers only: a letter or underscore, then letters, digits or underscores.
// "eq_bands" passes; "", "5band" and "eq-bands" do not. The ranges are spelled out so that the
// locale has no say.
bool valid_name(std::string_view n) {
    if (n.empty()) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(n[0])) return false;
    for (char c : n)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

}  // namespace

Status RecordWriter::open() {
    w_.out().push_back('(');
    return {};
}

Status RecordWriter::close() {
    w_.out().push_back(')');
    return {};
}

Status RecordWriter::name(std::string_view n) {
    // Checked before anything is appended, so a rejected name leaves neither a comma nor a
    // half-written key.
    if (!valid_name(n)) return fail("invalid field name \"{}\"", n);
    auto& out = w_.out();
    // The comma goes before each field but the first, so close() never has a trailing one to
    // remove.
    if (!first_) out.push_back(',');
    first_ = false;
    out.append(n);
    out.push_back(':');
    return {};
}

// Writes the shortest digits that read back as the same float, with a decimal point or an exponent
// in every finite result so that it can't be taken for an integer. The sign is written first and
// the rest works on the absolute value, which also keeps the minus of -0.0.
void append_f32(std::string& out, float v) {
    if (std::isnan(v)) {
        if (std::signbit(v)) out.push_back('-');
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    if (std::signbit(v)) out.push_back('-');
    const float a = std::fabs(v);
    if (a == 0.0f) {
        out.append("0.0");
        return;
    }
    // Shortest round-trip digits, nearest among equals: "d[.ddd]e[+-]xx".
    char buf[32];
    // Scientific form gives the digits and the exponent separately, whatever the magnitude: 1200
    // comes out as "1.2e+03", leaving digits "12" and exp10 3. A float needs at most nine digits,
    // so both buffers have room.
    const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto epos = sci.find('e');
    char digits[16];
    std::size_t nd = 0;
    for (std::size_t i = 0; i < epos; ++i)
        if (sci[i] != '.') digits[nd++] = sci[i];
    int exp10 = 0;
    {
        std::string_view e = sci.substr(epos + 1);
        const bool neg = e.front() == '-';
        // from_chars does not accept a leading plus, so the sign is stripped here and applied
        // afterwards.
        if (e.front() == '-' || e.front() == '+') e.remove_prefix(1);
        std::from_chars(e.data(), e.data() + e.size(), exp10);
        if (neg) exp10 = -exp10;
    }

    // Very large and very small values keep an exponent, rewritten without plus sign or padding:
    // 1.5e-05 becomes "1.5e-5", and a single digit gets no point, as in "1e16".
    if (a >= 1e16f || a < 1e-4f) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        out.push_back('e');
        char eb[8];
        const auto er = std::to_chars(eb, eb + sizeof eb, exp10);
        out.append(eb, er.ptr);
        return;
    }
    if (exp10 >= 0) {
        // int_len is the number of digits before the point. For 1200 it is 4, so "12" is padded
        // with two zeros and ".0" to "1200.0"; for 12.5 it is 2, so "125" splits into "12.5".
        const std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
        if (nd <= int_len) {
            out.append(digits, nd);
            out.append(int_len - nd, '0');
            out.append(".0");
        } else {
            out.append(digits, int_len);
            out.push_back('.');
            out.append(digits + int_len, nd - int_len);
        }
    } else {
        out.append("0.");
        // The exponent counts the first digit's place after the point, so one zero fewer is
        // needed: 0.00025 has exp10 -4 and gets three zeros before "25".
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out.append(digits, nd);
    }
}

namespace {

// Tells whether a code point would be invisible, ambiguous or joined to its neighbour if written
// raw: controls, private use, spaces other than U+0020, combining marks, ignorable, format and
// unassigned characters. The property lookups follow the Unicode data of the ICU in use, so a
// newer ICU may escape fewer unassigned points.
bool escape_class(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD))
        return true;
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        break;
    }
    if (c >= 0x2000 && c <= 0x200A) return true;
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    const auto type = u_charType(c);
    return type == U_FORMAT_CHAR || type == U_UNASSIGNED;
}

void append_hex_escape(std::string& out, std::uint32_t c) {
    char hex[8];
    const auto r = std::to_chars(hex, hex + sizeof hex, c, 16);
    out.append("\\u{");
    out.append(hex, r.ptr);
    out.push_back('}');
}

}  // namespace

void append_string_literal(std::string& out, std::string_view text) {
    out.push_back('"');
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < len) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            // ASCII is handled without ICU; each continue below resumes the while loop, not the
            // switch.
            ++i;
            switch (b) {
            case 0x00: out.append("\\0"); continue;
            case '\t': out.append("\\t"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '"': out.append("\\\""); continue;
            case '\'': out.append("\\'"); continue;
            case '\\': out.append("\\\\"); continue;
            default: break;
            }
            if (b >= 0x20 && b <= 0x7E)
                out.push_back(static_cast<char>(b));
            else
                append_hex_escape(out, b);
            continue;
        }
        const std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one whole sequence and sets c negative if it is ill-formed, so start to i
        // spans exactly the bytes to copy.
        U8_NEXT(s, i, len, c);
        // U+FF9E and U+FF9F, the halfwidth katakana sound marks, count as grapheme extenders and
        // would be escaped by escape_class, so they are let through first.
        if (c < 0 || c == 0xFF9E || c == 0xFF9F || !escape_class(c)) {
            // Bytes that are not UTF-8 pass through unchanged, so nothing of the text is lost.
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        } else {
            append_hex_escape(out, static_cast<std::uint32_t>(c));
        }
    }
    out.push_back('"');
}

namespace {

void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class E>
Status append_variant(std::string& out, E e) {
    const auto n = variant_name(e);
    // An empty or malformed name stops here, before output, and the error carries the numeric
    // value instead.
    if (!valid_name(n)) return fail("no variant name for value {}", static_cast<std::uint32_t>(e));
    out.append(n);
    return {};
}

// Declared ahead because the calls form a cycle: write_field needs write_value, which reaches
// write_field again through write_list and write_record.
template <class T>
Status write_value(TextWriter& w, const T& v);

// One field of an open record: the six forms with writers of their own go through them.
template <class T>
Status write_field(RecordWriter& rec, std::string_view name, const T& member) {
    if constexpr (std::is_same_v<T, std::array<float, 5>>)
        return serialize_eq_gain_db(rec, member);
    else if constexpr (std::is_same_v<T, std::vector<EqBandCfg>>)
        return serialize_eq_bands(rec, member);
    else if constexpr (std::is_same_v<T, std::vector<CustomPreset>>)
        return serialize_custom_presets(rec, member);
    else if constexpr (std::is_same_v<T, std::vector<BlueprintNode>>)
        return serialize_graph_nodes(rec, member);
    else if constexpr (std::is_same_v<T, std::vector<BlueprintWire>>)
        return serialize_graph_wires(rec, member);
    else if constexpr (std::is_same_v<T, RecFormat>)
        return serialize_rec_format(rec, member);
    else
        return rec.field(name, [&](TextWriter& tw) { return write_value(tw, member); });
}

template <class R>
Status write_record(TextWriter& w, const R& r) {
    RecordWriter rec(w);
    if (auto st = rec.open(); !st) return st;
    Status st;
    for_each_field(r, [&](std::string_view name, const auto& member) {
        // The visitor returns nothing to for_each_field, so after a failure the remaining fields
        // are skipped here and the first error is kept.
        if (st) st = write_field(rec, name, member);
    });
    if (!st) return st;
    return rec.close();
}

template <class R>
Status write_list(TextWriter& w, const std::vector<R>& items) {
    auto& out = w.out();
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = w.enter(); !st) return st;
        // The status is held until leave() has run, so the level is returned whether or not the
        // item succeeded. An empty list never enters a level and gives "[]".
        Status st = write_record(w, item);
        w.leave();
        if (!st) return st;
    }
    out.push_back(']');
    return {};
}

// Writes a fixed-size tuple in parentheses, such as (0.0,-1.5,0.0,0.0,3.0). Each element takes a
// level as a list item does, so the nesting limit applies here too.
Status write_gains(TextWriter& w, const std::array<float, 5>& g) {
    auto& out = w.out();
    out.push_back('(');
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (i) out.push_back(',');
        if (auto st = w.enter(); !st) return st;
        append_f32(out, g[i]);
        w.leave();
    }
    out.push_back(')');
    return {};
}

template <class T>
Status write_value(TextWriter& w, const T& v) {
    auto& out = w.out();
    if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
        append_uint(out, v);
    } else if constexpr (std::is_same_v<T, float>) {
        append_f32(out, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_string_literal(out, v);
    } else if constexpr (std::is_enum_v<T>) {
        return append_variant(out, v);
    } else if constexpr (std::is_same_v<T, std::array<float, 5>>) {
        return write_gains(w, v);
    } else {
        // Whatever is left must be a std::vector of records; a field of another type fails to
        // compile until it gets a branch above.
        return write_list(w, v);
    }
    return {};
}

}  // namespace

Status serialize_eq_gain_db(RecordWriter& rec, const std::array<float, 5>& gains) {
    return rec.field("eq_gain_db", [&](TextWriter& w) { return write_gains(w, gains); });
}

Status serialize_eq_bands(RecordWriter& rec, const std::vector<EqBandCfg>& bands) {
    return rec.field("eq_bands", [&](TextWriter& w) { return write_list(w, bands); });
}

Status serialize_custom_presets(RecordWriter& rec, const std::vector<CustomPreset>& presets) {
    return rec.field("custom_presets", [&](TextWriter& w) { return write_list(w, presets); });
}

Status serialize_graph_nodes(RecordWriter& rec, const std::vector<BlueprintNode>& nodes) {
    return rec.field("graph_nodes", [&](TextWriter& w) { return write_list(w, nodes); });
}

Status serialize_graph_wires(RecordWriter& rec, const std::vector<BlueprintWire>& wires) {
    return rec.field("graph_wires", [&](TextWriter& w) { return write_list(w, wires); });
}

Status serialize_rec_format(RecordWriter& rec, RecFormat format) {
    return rec.field("rec_format", [&](TextWriter& w) { return append_variant(w.out(), format); });
}

Status serialize_settings(const Settings& s, TextWriter& w) { return write_record(w, s); }

Result<std::string> settings_to_text(const Settings& s) {
    std::string out;
    // Only spares early regrowth; longer text still fits.
    out.reserve(4096);
    TextWriter w(out);
    if (auto st = serialize_settings(s, w); !st) return fail_with(std::move(st.error()));
    return out;
}

}  // namespace ombrix
