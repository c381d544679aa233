/*
 * Turns stored text back into a Settings record by recursive descent. Reader holds the cursor, the
 * nesting depth and the path used in error messages; the typed functions on top of it each consume
 * one value, and read_record uses the for_each_field tables to send a named field to its member.
 * Unknown fields go through skip_value, which still checks their form. The first error is passed
 * straight up and ends the load, so depth and path are not unwound on failure and the half-filled
 * record is dropped.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <unicode/utf8.h>

#include "common/ascii.hpp"
#include "settings/text_form.hpp"

namespace ombrix {
namespace {

// The field names of R in declared order, collected once.
template <class R>
const std::vector<std::string_view>& field_names() {
    // A function-local static is built on first use, once for each record type, and the language
    // makes that safe between threads. The views point at string literals in the tables, so they
    // stay valid.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        // The tables need an object to walk; only the names are kept from this one.
        R probe{};
        for_each_field(probe, [&](std::string_view n, auto&) { out.push_back(n); });
        return out;
    }();
    return names;
}

// A linear search whose result for an unknown name is the list's size. Callers take any index at
// or past the field count as unknown, so no separate flag is needed.
template <class R>
std::size_t field_index_of(std::string_view name) {
    const auto& names = field_names<R>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return names.size();
}

}  // namespace

// Each lookup answers for one record type, and the answer is a position in that type's own table,
// so indexes from different lookups must not be mixed.
std::size_t settings_field_index(std::string_view name) { return field_index_of<Settings>(name); }
std::size_t custom_preset_field_index(std::string_view name) { return field_index_of<CustomPreset>(name); }
std::size_t eq_band_cfg_field_index(std::string_view name) { return field_index_of<EqBandCfg>(name); }

// These values are not the same as the initialisers in Settings: the compressor gets -24, 3 and 6
// here against -22, 2.5 and 4 there. A stored preset without comp_ratio therefore loads with 3.
// The name and the band list are not set here.
CustomPreset custom_preset_default() {
    CustomPreset p;
    p.lowcut_on = true;
    p.lowcut_hz = 80;
    p.highcut_on = false;
    p.highcut_hz = 16000;
    p.gate_on = true;
    p.gate_threshold_db = -50;
    p.gate_range_db = -60;
    p.gate_hold_ms = 80;
    p.gate_release_ms = 150;
    p.eq_on = true;
    p.eq_gain_db = {0, 0, 0, 0, 0};
    p.deesser_on = false;
    p.deesser_threshold_db = -24;
    p.deesser_amount_db = -6;
    p.comp_on = true;
    p.comp_threshold_db = -24;
    p.comp_ratio = 3;
    p.comp_attack_ms = 5;
    p.comp_release_ms = 120;
    p.comp_makeup_db = 6;
    p.limiter_ceiling_db = -1;
    p.output_gain_db = 0;
    return p;
}

namespace {

// The name that may stand before a record's opening parenthesis. A record type without its own
// entry would be readable only in the nameless form, since no written name equals the empty one.
template <class R> constexpr std::string_view kRecordName = "";
template <> constexpr std::string_view kRecordName<Settings> = "Settings";
template <> constexpr std::string_view kRecordName<CustomPreset> = "CustomPreset";
template <> constexpr std::string_view kRecordName<EqBandCfg> = "EqBandCfg";
template <> constexpr std::string_view kRecordName<BlueprintNode> = "BlueprintNode";
template <> constexpr std::string_view kRecordName<BlueprintWire> = "BlueprintWire";

// Used only in the wording of errors, so it has no effect on which variants are accepted.
template <class E> constexpr std::string_view kEnumName = "";
template <> constexpr std::string_view kEnumName<Theme> = "Theme";
template <> constexpr std::string_view kEnumName<InputMode> = "InputMode";
template <> constexpr std::string_view kEnumName<RecFormat> = "RecFormat";
template <> constexpr std::string_view kEnumName<EqShape> = "EqShape";
template <> constexpr std::string_view kEnumName<BlueprintKind> = "BlueprintKind";

// Plain ASCII ranges, independent of the locale. A digit cannot start a name, which lets the first
// character of a value tell a number from a name.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Keeps a view of the text and hands out views into it, so the text must outlive the reader and
// the names it returns.
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    // Position and set_pos let a caller remember the start of a token for an error, or step back
    // after looking ahead.
    std::size_t pos() const { return pos_; }
    void set_pos(std::size_t p) { pos_ = p; }

    void skip_ws() {
        while (pos_ < t_.size()) {
            const char c = t_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                ++pos_;
            else
                break;
        }
    }
    bool at_end() const { return pos_ >= t_.size(); }
    // The end of the text and a real zero byte both give '\0', so code that must tell them apart
    // asks at_end.
    char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }

    // An error at the current position, with its line and column.
    template <class... Args>
    std::unexpected<Error> error(fmt::format_string<Args...> f, Args&&... args) const {
        return error_at(pos_, fmt::format(f, std::forward<Args>(args)...));
    }
    std::unexpected<Error> error_at(std::size_t at, std::string msg) const {
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < at && i < t_.size(); ++i) {
            const auto b = static_cast<unsigned char>(t_[i]);
            if (b == '\n') {
                ++line;
                col = 1;
            } else if ((b & 0xC0) != 0x80) {
                ++col;
            }
        }
        Error e(std::move(msg));
        // The path is turned into text at the moment of the error, while the parts entered so far
        // are still in place.
        const std::string field = path_text();
        e.with_context(field.empty() ? fmt::format("line {}, column {}", line, col)
                                     : fmt::format("line {}, column {}, in field `{}`", line, col, field));
        return std::unexpected(std::move(e));
    }

    // Where the reader is, for errors: the field names and list positions from the record down.
    void enter_field(std::string_view name) { path_.push_back(PathPart{name, 0, false}); }
    // Pair each entered part with leave_part on success, or later errors would name the wrong
    // field.
    void enter_item(std::size_t index) { path_.push_back(PathPart{{}, index, true}); }
    void leave_part() { path_.pop_back(); }

    // Shows a single byte of the text, or words when there is none left to show.
    std::string_view describe_here() const {
        if (at_end()) return "end of text";
        return t_.substr(pos_, 1);
    }

    // On failure the cursor rests on the unexpected character, past any white space, so the
    // reported column is that of the character.
    Status expect(char c) {
        skip_ws();
        if (peek() != c) {
            if (at_end()) return error("expected `{}`, found end of text", c);
            return error("expected `{}`, found `{}`", c, describe_here());
        }
        ++pos_;
        return {};
    }

    // Consumes c after optional whitespace when it stands there.
    bool accept(char c) {
        // White space is consumed even when c does not follow, so a caller that must not move has
        // to restore the position itself.
        skip_ws();
        if (peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // A bare name, or an empty view when none stands here.
    std::string_view name() {
        skip_ws();
        // Nothing but white space is consumed when no name stands here.
        if (!name_start(peek())) return {};
        const std::size_t start = pos_;
        while (pos_ < t_.size() && name_char(t_[pos_])) ++pos_;
        return t_.substr(start, pos_ - start);
    }

    // A number token: [-]digits[.digits][(e|E)[+-]digits].
    std::string_view number() {
        // Works on a separate index and moves the cursor only once a token is certain; with no
        // digit after an optional minus, the result is empty and the cursor stays before the sign.
        skip_ws();
        const std::size_t start = pos_;
        std::size_t p = pos_;
        if (p < t_.size() && t_[p] == '-') ++p;
        if (p >= t_.size() || !digit(t_[p])) return {};
        while (p < t_.size() && digit(t_[p])) ++p;
        // Digits after the point are optional, so "5." is one token.
        if (p < t_.size() && t_[p] == '.') {
            ++p;
            while (p < t_.size() && digit(t_[p])) ++p;
        }
        // The exponent joins the token only when a digit follows: "1.5e-3" is taken whole, while
        // "2e" gives "2" and leaves the "e" to be reported by whoever reads next.
        if (p < t_.size() && (t_[p] == 'e' || t_[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) ++q;
            if (q < t_.size() && digit(t_[q])) {
                while (q < t_.size() && digit(t_[q])) ++q;
                p = q;
            }
        }
        pos_ = p;
        return t_.substr(start, p - start);
    }

    Status enter() {
        // The test comes before the increment, so 128 levels may be open and the next one fails.
        // Reading nested values recurses, and this bound keeps deeply nested text from exhausting
        // the stack.
        if (depth_ >= kTextNestingLimit) return error("nesting limit of {} levels exceeded", kTextNestingLimit);
        ++depth_;
        return {};
    }
    void leave() { --depth_; }

    Status read_string(std::string& out);
    Status skip_value();

private:
    struct PathPart {
        std::string_view name;  // a view into the text
        std::size_t index;
        bool is_index;
    };
    std::string path_text() const {
        // A list position follows its field without a dot, and a name gets a dot unless it comes
        // first: custom_presets, 2, eq_bands, 0, freq gives "custom_presets[2].eq_bands[0].freq".
        std::string out;
        for (const auto& p : path_) {
            if (p.is_index) out += fmt::format("[{}]", p.index);
            else out += (out.empty() ? "" : ".") + std::string(p.name);
        }
        return out;
    }

    std::string_view t_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<PathPart> path_;
};

// Writes one to four bytes; 0xE9 becomes C3 A9. The caller has already refused surrogates and
// values above 0x10FFFF, so the error flag needs no test.
void append_utf8(std::string& out, std::uint32_t c) {
    std::uint8_t buf[4];
    std::int32_t n = 0;
    UBool bad = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), bad);
    (void)bad;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Replaces the old content of out, which may be left with partial text when an error is returned.
// Line breaks and other raw characters inside the quotes are taken as they stand; only the quote
// and the backslash are special.
Status Reader::read_string(std::string& out) {
    skip_ws();
    if (peek() != '"') return error("expected a string, found `{}`", describe_here());
    ++pos_;
    out.clear();
    while (true) {
        if (at_end()) return error("unterminated string");
        // Copy the plain run up to the next quote or backslash in one go.
        std::size_t run = pos_;
        while (run < t_.size() && t_[run] != '"' && t_[run] != '\\') ++run;
        out.append(t_.substr(pos_, run - pos_));
        pos_ = run;
        if (at_end()) return error("unterminated string");
        if (t_[pos_] == '"') {
            ++pos_;
            return {};
        }
        // Remembers the backslash, so that an error points at the start of the escape and not at
        // its middle.
        const std::size_t esc = pos_;
        ++pos_;
        if (at_end()) return error("unterminated string");
        const char c = t_[pos_++];
        switch (c) {
        case '0': out.push_back('\0'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case '\\': out.push_back('\\'); break;
        case 'u': {
            if (peek() != '{') return error_at(esc, "invalid unicode escape: expected `{`");
            ++pos_;
            std::uint32_t cp = 0;
            int nd = 0;
            while (nd < 7 && pos_ < t_.size()) {
                const int v = hex_digit_value(t_[pos_]);
                if (v < 0) break;
                cp = cp * 16 + static_cast<std::uint32_t>(v);
                ++nd;
                ++pos_;
            }
            if (nd < 1 || nd > 6 || peek() != '}') return error_at(esc, "invalid unicode escape: expected 1 to 6 hexadecimal digits in braces");
            ++pos_;
            // Surrogate halves and numbers beyond the Unicode range have no valid UTF-8 form.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return error_at(esc, fmt::format("invalid unicode escape: {:x} is not a character", cp));
            append_utf8(out, cp);
            break;
        }
        default:
            return error_at(esc, "invalid string escape");
        }
    }
}

// Any well-formed value: number, string, name (a variant, perhaps with a parenthesised body),
// list, tuple, record or map.
Status Reader::skip_value() {
    // The first character alone decides the kind of value. The result is thrown away, but
    // malformed content still fails the load, since the reader could not otherwise tell where the
    // value ends.
    skip_ws();
    const char c = peek();
    if (c == '"') {
        std::string scratch;
        return read_string(scratch);
    }
    if (c == '-' || digit(c)) {
        // Covers values such as -inf and -NaN, which the number token does not include.
        if (c == '-' && pos_ + 1 < t_.size() && name_start(t_[pos_ + 1])) {
            ++pos_;
            name();
            return {};
        }
        if (number().empty()) return error("expected a value, found `{}`", describe_here());
        return {};
    }
    // Shared by the three bracket kinds. An empty group and a trailing comma are both accepted,
    // because the closing bracket is tried first on each round: in "[1,]" the comma clears
    // need_comma and the next round finds the end.
    auto group = [&](char open, char close, bool map) -> Status {
        if (auto st = enter(); !st) return st;
        ++pos_;  // the opening bracket
        bool need_comma = false;
        while (true) {
            if (accept(close)) break;
            if (need_comma) return error("expected `,` or `{}`, found `{}`", close, describe_here());
            if (map) {
                // A map key may itself be any value, not just a name.
                if (auto st = skip_value(); !st) return st;
                if (auto st = expect(':'); !st) return st;
            } else if (open == '(' && name_start(peek())) {
                // A record field "name:" or a tuple element that begins with a name.
                const std::size_t save = pos_;
                name();
                // In "(gain: 3)" the colon is consumed and 3 is skipped as the value. In "(true,
                // 5)" no colon follows the name, so the cursor goes back and "true" is skipped as
                // an element.
                if (!accept(':')) pos_ = save;
            }
            if (auto st = skip_value(); !st) return st;
            // Without a comma only the closing bracket may follow, which the next round enforces.
            need_comma = !accept(',');
        }
        leave();
        return Status{};
    };
    if (c == '[') return group('[', ']', false);
    if (c == '{') return group('{', '}', true);
    if (c == '(') return group('(', ')', false);
    if (name_start(c)) {
        name();
        skip_ws();
        // A name may carry a body, as in "Some(3)"; without one the name is the whole value.
        if (peek() == '(') return group('(', ')', false);
        return {};
    }
    if (at_end()) return error("expected a value, found end of text");
    return error("expected a value, found `{}`", describe_here());
}

// ---- typed values ----

Status read_bool(Reader& r, bool& out) {
    r.skip_ws();
    // Saved after the white space and before the token is consumed, so the error points at the
    // start of the token.
    const std::size_t at = r.pos();
    const auto n = r.name();
    if (n == "true") out = true;
    else if (n == "false") out = false;
    else return r.error_at(at, "expected a boolean (true or false)");
    return {};
}

// Reads a general number token first, so that an error can quote "-4" or "3.5" in full instead of
// stopping at the first odd character. The target is written only after all checks pass.
template <class U>
Status read_unsigned(Reader& r, U& out) {
    r.skip_ws();
    const std::size_t at = r.pos();
    const auto tok = r.number();
    if (tok.empty()) return r.error_at(at, "expected an unsigned integer");
    if (tok.front() == '-')
        return r.error_at(at, fmt::format("expected an unsigned integer, found the negative number {}", tok));
    // Refuses a point or an exponent, so even "1e3" and "2.0" are not taken as integers.
    for (char c : tok)
        if (!digit(c)) return r.error_at(at, fmt::format("expected an unsigned integer, found {}", tok));
    U v{};
    // A value too large for the type is an error and does not wrap: 4294967296 is refused for a
    // 32-bit field.
    const auto res = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (res.ec != std::errc{} || res.ptr != tok.data() + tok.size())
        return r.error_at(at, fmt::format("integer {} does not fit in {} bits", tok, sizeof(U) * 8));
    out = v;
    return {};
}

Status read_float(Reader& r, float& out) {
    r.skip_ws();
    const std::size_t at = r.pos();
    // "NaN", "inf" and their negatives, as the writer spells them.
    bool neg = false;
    // Looks one character past the minus. If a name follows, the sign belongs to that name;
    // otherwise the cursor goes back so that number() sees the minus as part of its token.
    if (r.peek() == '-') {
        r.set_pos(at + 1);
        if (name_start(r.peek())) neg = true;
        else r.set_pos(at);
    }
    if (name_start(r.peek())) {
        const auto n = r.name();
        // copysign sets the sign bit, which a NaN has although comparisons do not show it.
        if (n == "NaN") out = std::copysign(std::numeric_limits<float>::quiet_NaN(), neg ? -1.0f : 1.0f);
        else if (n == "inf") out = neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        else return r.error_at(at, fmt::format("expected a number, found `{}`", n));
        return {};
    }
    const auto tok = r.number();
    if (tok.empty()) return r.error_at(at, "expected a number");
    float v = 0;
    // from_chars ignores the locale, so the decimal point is read as a point on any system. A
    // value outside the float range, such as 1e39, is refused and not turned into infinity.
    const auto res = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (res.ec != std::errc{} || res.ptr != tok.data() + tok.size())
        return r.error_at(at, fmt::format("number {} does not fit in a 32-bit float", tok));
    out = v;
    return {};
}

template <class E>
Status read_variant(Reader& r, E& out) {
    r.skip_ws();
    const std::size_t at = r.pos();
    const auto n = r.name();
    // The text names the variant and the mapping to an enum value is left to parse_variant; the
    // list of valid names is put together only for an error.
    if (auto e = parse_variant<E>(n)) {
        out = *e;
        return {};
    }
    std::string list;
    for (const auto& v : variant_names(E{})) {
        if (!list.empty()) list += ", ";
        list += v;
    }
    if (n.empty())
        return r.error_at(at, fmt::format("expected a variant name of {} (one of {})", kEnumName<E>, list));
    return r.error_at(at, fmt::format("unknown variant `{}` of {}, expected one of {}", n, kEnumName<E>, list));
}

// The five gains stand in parentheses, as in "(0, 0, 0, 0, 0)", with an optional trailing comma.
// Elements are overwritten as they are read, so after an error out may hold a mixture.
Status read_gains(Reader& r, std::array<float, 5>& out) {
    if (auto st = r.expect('('); !st) return st;
    if (auto st = r.enter(); !st) return st;
    std::size_t n = 0;
    while (true) {
        if (r.accept(')')) break;
        // Must precede the read, as out[5] would lie past the end of the array.
        if (n == 5) return r.error("expected `)` after 5 numbers in eq_gain_db");
        if (auto st = read_float(r, out[n]); !st) return st;
        ++n;
        if (!r.accept(',')) {
            if (auto st = r.expect(')'); !st) {
                // After five numbers the missing bracket most likely means a sixth value or stray
                // text, so the message speaks of the count.
                if (n == 5) return r.error("expected `)` after 5 numbers in eq_gain_db");
                return st;
            }
            break;
        }
    }
    r.leave();
    // Reached when the closing bracket comes early: "(1, 2)" reports 2.
    if (n != 5) return r.error("expected 5 numbers in eq_gain_db, found {}", n);
    return {};
}

// Declared ahead because lists hold records and records hold lists, so each template calls the
// other.
template <class R>
Status read_record(Reader& r, R& out);

template <class R>
Status read_list(Reader& r, std::vector<R>& out) {
    if (auto st = r.expect('['); !st) return st;
    if (auto st = r.enter(); !st) return st;
    // Needed because the target may already hold default entries, such as the default graph, and
    // the stored list must replace them and not add to them.
    out.clear();
    bool need_comma = false;
    while (true) {
        if (r.accept(']')) break;
        if (need_comma) return r.error("expected `,` or `]`, found `{}`", r.describe_here());
        R item{};
        // The size before the push is the zero-based position of the item being read.
        r.enter_item(out.size());
        if (auto st = read_record(r, item); !st) return st;
        r.leave_part();
        out.push_back(std::move(item));
        need_comma = !r.accept(',');
    }
    r.leave();
    return {};
}

Status deserialize_eq_bands(Reader& r, std::vector<EqBandCfg>& out) { return read_list(r, out); }

// The member's type selects its reader at compile time. The last branch serves the remaining lists
// of records; a new member type that is not such a list will not compile until it gets a branch of
// its own.
template <class T>
Status read_value(Reader& r, T& v) {
    if constexpr (std::is_same_v<T, bool>) return read_bool(r, v);
    else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) return read_unsigned(r, v);
    else if constexpr (std::is_same_v<T, float>) return read_float(r, v);
    else if constexpr (std::is_same_v<T, std::string>) return r.read_string(v);
    else if constexpr (std::is_enum_v<T>) return read_variant(r, v);
    else if constexpr (std::is_same_v<T, std::array<float, 5>>) return read_gains(r, v);
    else if constexpr (std::is_same_v<T, std::vector<EqBandCfg>>) return deserialize_eq_bands(r, v);
    else return read_list(r, v);
}

template <class R>
std::size_t index_in(std::string_view name) {
    if constexpr (std::is_same_v<R, Settings>) return settings_field_index(name);
    else if constexpr (std::is_same_v<R, CustomPreset>) return custom_preset_field_index(name);
    else if constexpr (std::is_same_v<R, EqBandCfg>) return eq_band_cfg_field_index(name);
    else return field_index_of<R>(name);  // nodes and wires: compared directly
}

// Must be a compile-time constant, since it sizes the seen array, and must match the rows of the
// for_each_field table for R.
template <class R>
constexpr std::size_t field_count() {
    if constexpr (std::is_same_v<R, Settings>) return kSettingsFieldCount;
    else if constexpr (std::is_same_v<R, CustomPreset>) return kCustomPresetFieldCount;
    else if constexpr (std::is_same_v<R, EqBandCfg>) return kEqBandCfgFieldCount;
    else if constexpr (std::is_same_v<R, BlueprintNode>) return 4;
    else return 2;
}

// Fields may come in any order and a trailing comma is allowed. Settings and CustomPreset begin
// from defaults and may lack fields, while bands, nodes and wires must be complete. On an error
// out is left partly filled.
template <class R>
Status read_record(Reader& r, R& out) {
    constexpr std::size_t N = field_count<R>();
    r.skip_ws();
    const std::size_t name_at = r.pos();
    // The name is optional, but when written it has to be the right one, so a band is not read
    // where a node belongs.
    if (const auto n = r.name(); !n.empty() && n != kRecordName<R>)
        return r.error_at(name_at, fmt::format("expected record {}, found {}", kRecordName<R>, n));
    r.skip_ws();
    if (r.peek() != '(') {
        if (r.at_end()) return r.error("expected `(` to open {}, found end of text", kRecordName<R>);
        return r.error("expected `(` to open {}, found `{}`", kRecordName<R>, r.describe_here());
    }
    if (auto st = r.enter(); !st) return st;
    r.set_pos(r.pos() + 1);

    // Defaults go in before the loop, so that fields present in the text overwrite them.
    if constexpr (std::is_same_v<R, Settings>) out = settings_default();
    else if constexpr (std::is_same_v<R, CustomPreset>) out = custom_preset_default();

    // Has one entry for each known field; it catches repeats during the loop and shows afterwards
    // what was missing.
    std::array<bool, N> seen{};
    bool need_comma = false;
    while (true) {
        if (r.accept(')')) break;
        if (need_comma) return r.error("expected `,` or `)`, found `{}`", r.describe_here());
        r.skip_ws();
        const std::size_t at = r.pos();
        const auto name = r.name();
        if (name.empty()) {
            if (r.at_end()) return r.error("expected a field name of {}, found end of text", kRecordName<R>);
            return r.error("expected a field name of {}, found `{}`", kRecordName<R>, r.describe_here());
        }
        const std::size_t idx = index_in<R>(name);
        // The bounds test comes first because an unknown name has an index outside the array.
        // Repeats of an unknown field are not detected.
        if (idx < N && seen[idx])
            return r.error_at(at, fmt::format("duplicate field `{}` in {}", name, kRecordName<R>));
        if (auto st = r.expect(':'); !st) return st;
        // Skipping lets a text with fields this build does not know still load; their values are
        // lost at the next save.
        if (idx >= N) {
            r.enter_field(name);
            if (auto st = r.skip_value(); !st) return st;
            r.leave_part();
        } else {
            seen[idx] = true;
            Status st;
            std::size_t i = 0;
            r.enter_field(name);
            // Walks the whole table but reads at the matching position only, which gives
            // read_value the member with its real type. The other fields are visited without being
            // touched, and st stays a success until the read sets it.
            for_each_field(out, [&](std::string_view, auto& member) {
                if (i++ == idx) st = read_value(r, member);
            });
            if (!st) return st;
            r.leave_part();
        }
        need_comma = !r.accept(',');
    }
    r.leave();

    // Has to come after the loop, when it is known which fields were absent; settings_default had
    // already filled both members with its own values.
    if constexpr (std::is_same_v<R, Settings>) {
        if (!seen[settings_field_index("highcut_on")]) out.highcut_on = false;
        if (!seen[settings_field_index("highcut_hz")]) out.highcut_hz = 0.0f;
    } else if constexpr (!std::is_same_v<R, CustomPreset>) {
        std::size_t i = 0;
        std::string_view missing;
        for_each_field(out, [&](std::string_view n, auto&) {
            // Keeps the first missing field in declared order, so the message names one field even
            // when several are absent.
            if (missing.empty() && !seen[i]) missing = n;
            ++i;
        });
        if (!missing.empty())
            return r.error("missing field `{}` in {}", missing, kRecordName<R>);
    }
    return {};
}

}  // namespace

// Returns a complete record or an error, and no partial result. The text must stay alive during
// the call only, since string members are filled with copies.
Result<Settings> deserialize_settings(std::string_view text) {
    Reader r(text);
    r.skip_ws();
    Settings s;
    if (auto st = read_record(r, s); !st) return fail_with(std::move(st.error()));
    r.skip_ws();
    // Without this, anything after the closing parenthesis would be ignored and then lost at the
    // next save.
    if (!r.at_end()) return r.error("trailing characters after the record");
    return s;
}

}  // namespace ombrix
