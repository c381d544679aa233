/*
 * Reduces RTF to plain text in one forward pass. run() takes the input token by token: braces save
 * and restore the character state, a backslash leads to control(), and other characters are
 * emitted as they are. Bytes written as \'xx are gathered and decoded together in the code page of
 * the current font, so other output flushes them first to keep the order. Groups that hold no body
 * text are skipped up to their closing brace, yet font table entries and code page words inside
 * them still take effect.
 */
#include "studio/document/rtf.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "studio/document/code_pages.hpp"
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

// Groups nested deeper than this share the state of the deepest tracked one, so a file of
// millions of open braces costs no memory.
constexpr std::size_t kMaxTrackedGroups = 4096;
// Real font tables hold a few dozen fonts.
constexpr std::size_t kMaxFonts = 4096;
// Fallback lengths beyond this are not meant seriously.
constexpr std::int32_t kMaxFallback = 64;
// A run of "\'xx" bytes is converted in pieces of at most this size.
constexpr std::size_t kMaxByteRun = 1 << 16;

// Copied at an opening brace and put back at the closing one, so a change inside a group ends with
// it.
struct GroupState {
    std::int32_t uc = 1;    // fallback characters after each \uN
    std::int32_t font = -1; // -1: the document's default font
};

// Either may be missing; current_code_page() prefers code_page to charset.
struct Font {
    std::optional<std::int32_t> charset, code_page;
};

// Serves for one run: it only views the input, which must stay alive meanwhile, and run() moves
// the output away.
class RtfReader {
public:
    explicit RtfReader(std::string_view s) : s_(s) { out_.reserve(s.size() / 2); }

    std::string run() {
        const std::size_t n = s_.size();
        while (i_ < n) {
            const char c = s_[i_];
            // Line breaks in the source are mere layout; those of the text are written as control
            // words or as an escaped line break.
            if (c == '\n' || c == '\r') {
                ++i_;
                continue;
            }
            if (c == '{') {
                fallback_ = 0;
                open_group();
                ++i_;
                continue;
            }
            if (c == '}') {
                fallback_ = 0;
                close_group();
                ++i_;
                continue;
            }
            if (c != '\\') {
                // Whole characters, so a multi-byte character stays one character.
                const std::size_t len = utf8_next(s_, i_).len;
                if (!drop_fallback()) emit(s_.substr(i_, len));
                i_ += len;
                continue;
            }
            if (i_ + 1 >= n) break;  // a final backslash ends the text
            control();
        }
        // The input may end in \'xx bytes that no later output has flushed.
        flush_bytes();
        return std::move(out_);
    }

private:
    // True when the token just read is part of a \uN fallback, which is dropped.
    bool drop_fallback() {
        if (fallback_ == 0) return false;
        --fallback_;
        return true;
    }

    void emit(std::string_view text) {
        // Returning before the flush is harmless to the order: waiting bytes stay put until the
        // next visible output or the end.
        if (skipping_) return;
        flush_bytes();
        out_.append(text);
    }
    void emit_cp(char32_t c) {
        if (skipping_) return;
        flush_bytes();
        append_utf8(out_, c);
    }
    void emit_byte(unsigned char b) {
        if (skipping_) return;
        const int page = current_code_page();
        // A double-byte code page needs two neighbouring bytes for one character, so bytes wait
        // here until the code page changes or the run is full.
        if (!bytes_.empty() && (page != bytes_page_ || bytes_.size() >= kMaxByteRun)) flush_bytes();
        bytes_page_ = page;
        bytes_ += static_cast<char>(b);
    }
    void flush_bytes() {
        if (bytes_.empty()) return;
        pages_.append(out_, bytes_, bytes_page_);
        bytes_.clear();
    }

    int current_code_page() const {
        // The current font's code page comes first, then its charset, then the document's page,
        // which also serves fonts missing from the table.
        const std::int32_t f = group_.font >= 0 ? group_.font : default_font_;
        if (const auto it = fonts_.find(f); it != fonts_.end()) {
            if (it->second.code_page) return *it->second.code_page;
            if (it->second.charset) return code_page_of_charset(*it->second.charset, document_page_);
        }
        return document_page_;
    }

    // The font being defined, or nothing once a hostile table has defined too many.
    Font* font_entry() {
        // A full table still accepts changes to fonts it already holds.
        if (fonts_.size() >= kMaxFonts && !fonts_.contains(defining_font_)) return nullptr;
        return &fonts_[defining_font_];
    }

    void open_group() {
        // A state is saved only while groups_ has one entry per open group. At depth 4096 the next
        // brace merely raises depth_ to 4097; its closing brace lowers it to 4096 and pops
        // nothing, so the pairs still match.
        if (groups_.size() == static_cast<std::size_t>(depth_) && groups_.size() < kMaxTrackedGroups)
            groups_.push_back(group_);
        if (depth_ < std::numeric_limits<std::int32_t>::max()) ++depth_;
    }
    void close_group() {
        // Compared before depth_ is lowered, because skip_depth_ is the depth inside the skipped
        // group. In {\rtf1{\info{\title x}}y} the skip starts at depth 2; the brace closing \title
        // is at 3 and leaves it on, the next one ends it, and y is emitted.
        if (skipping_ && depth_ == skip_depth_) {
            skipping_ = false;
            font_table_depth_ = -1;
        }
        if (depth_ > 0) --depth_;
        // A stray closing brace finds both sizes at 0 and pops nothing.
        if (groups_.size() > static_cast<std::size_t>(depth_)) {
            group_ = groups_.back();
            groups_.pop_back();
        }
    }

    void start_skip() {
        // A skip within a skip keeps the outer depth; otherwise the inner closing brace would let
        // the rest of the outer group through.
        if (!skipping_) {
            skip_depth_ = depth_;
            skipping_ = true;
        }
    }

    void control() {
        const std::size_t n = s_.size();
        // run() has checked that a character follows the backslash.
        const char e = s_[i_ + 1];
        switch (e) {
            case '\n': case '\r':
                i_ += 2;
                if (!drop_fallback()) emit("\n");
                return;
            case '\\': case '{': case '}':
                i_ += 2;
                if (!drop_fallback()) emit(s_.substr(i_ - 1, 1));
                return;
            case '~':
                i_ += 2;
                if (!drop_fallback()) emit(" ");
                return;
            case '*':
                i_ += 2;
                // \* marks a destination that a reader may ignore, so its whole group is left out
                // of the text.
                start_skip();
                return;
            case '\'': {
                // Two characters after the apostrophe; four characters consumed in all.
                const std::size_t p = i_ + 2;
                // With fewer than two characters left, only the \' is passed over and run() treats
                // the rest as ordinary text.
                if (p >= n || p + utf8_next(s_, p).len >= n) {
                    i_ += 2;
                    return;
                }
                const std::size_t l1 = utf8_next(s_, p).len;
                const std::size_t l2 = utf8_next(s_, p + l1).len;
                const int hi = l1 == 1 ? hex_digit_value(s_[p]) : -1;
                const int lo = l2 == 1 ? hex_digit_value(s_[p + l1]) : -1;
                // Consumed whether or not the digits are valid, and counted as one fallback token.
                // \'e9 gives 14 * 16 + 9 = 233; a pair that is not hexadecimal gives nothing.
                i_ = p + l1 + l2;
                if (drop_fallback()) return;
                if (hi >= 0 && lo >= 0) emit_byte(static_cast<unsigned char>(hi * 16 + lo));
                return;
            }
            default:
                break;
        }
        // Control word: letters, an optional "-", digits, one optional space.
        std::size_t p = i_ + 1;
        const std::size_t word_start = p;
        while (p < n && is_ascii_letter(s_[p])) ++p;
        const std::string_view word = s_.substr(word_start, p - word_start);
        const std::size_t num_start = p;
        if (p < n && s_[p] == '-') ++p;
        const std::size_t digits_start = p;
        while (p < n && is_digit(s_[p])) ++p;
        std::optional<std::int32_t> param;
        if (p > digits_start) {
            std::int32_t v = 0;
            const auto [end, ec] = std::from_chars(s_.data() + num_start, s_.data() + p, v);
            // A number too large for 32 bits leaves param empty, as if none had been written.
            if (ec == std::errc() && end == s_.data() + p) param = v;
        }
        // This one space belongs to the control word; a second would be text.
        if (p < n && s_[p] == ' ') ++p;
        i_ = p;
        // A whole control word counts as one fallback token and has no effect then, so i_ must
        // already be past it.
        if (drop_fallback()) return;
        control_word(word, param);
    }

    void control_word(std::string_view word, std::optional<std::int32_t> param) {
        if (word == "fonttbl") {
            start_skip();
            // Also holds when \* began the skip in this same group, so {\*\fonttbl is read too. A
            // font table deeper inside another skipped group is not.
            if (skip_depth_ == depth_) font_table_depth_ = depth_;
            return;
        }
        if (starts_skip(word)) {
            start_skip();
            return;
        }
        // The document's code page, wherever it is written.
        if (word == "ansicpg") {
            if (param && *param > 0) {
                document_page_ = *param;
                page_given_ = true;
            }
            return;
        }
        if (word == "ansi" || word == "mac" || word == "pc" || word == "pca") {
            // An explicit \ansicpg wins whichever of the two comes first.
            if (!page_given_)
                document_page_ = word == "ansi" ? kCodePageWindowsLatin1
                                 : word == "mac" ? kCodePageMacRoman
                                 : word == "pc"  ? 437
                                                 : 850;
            return;
        }
        if (word == "deff") {
            if (param) default_font_ = *param;
            return;
        }
        // The words below act on visible text. In a skipped group only the font table's own words
        // count, and only with a number.
        if (skipping_) {
            if (font_table_depth_ >= 0 && param) {
                // Inside the table \f names the font that the following \fcharset and \cpg
                // describe; elsewhere it selects one.
                if (word == "f") defining_font_ = *param;
                else if (word == "fcharset") { if (Font* f = font_entry()) f->charset = *param; }
                else if (word == "cpg") { if (Font* f = font_entry()) f->code_page = *param; }
            }
            return;
        }
        if (word == "f") {
            if (param) group_.font = *param;
        } else if (word == "plain") {
            group_.font = -1;
        } else if (word == "uc") {
            if (param) group_.uc = std::clamp(*param, std::int32_t{0}, kMaxFallback);
        } else if (word == "par" || word == "line") {
            emit("\n");
        } else if (word == "tab") {
            emit(" ");
        } else if (word == "emdash") {
            emit_cp(0x2014);
        } else if (word == "endash") {
            emit_cp(0x2013);
        } else if (word == "lquote") {
            emit_cp(0x2018);
        } else if (word == "rquote") {
            emit_cp(0x2019);
        } else if (word == "ldblquote") {
            emit_cp(0x201C);
        } else if (word == "rdblquote") {
            emit_cp(0x201D);
        } else if (word == "u") {
            if (param) {
                // N is written as a signed 16-bit number, so values from 32768 up appear negative:
                // -3913 stands for 61623, which is U+F0B7.
                const std::int64_t code = *param < 0 ? std::int64_t{*param} + 65536 : *param;
                if (code >= 0 && is_scalar_value(static_cast<std::uint32_t>(code)))
                    emit_cp(static_cast<char32_t>(code));
            }
            fallback_ = group_.uc;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string out_;
    // depth_ counts the open groups; skip_depth_ means something only while skipping_ is set.
    std::int32_t depth_ = 0, skip_depth_ = 0;
    bool skipping_ = false;
    GroupState group_;
    std::vector<GroupState> groups_;  // the states of the enclosing groups, outermost first
    std::int32_t fallback_ = 0;       // fallback tokens still to drop after a \uN

    int document_page_ = kCodePageWindowsLatin1;
    bool page_given_ = false;  // \ansicpg was read, so \ansi, \mac and the like change nothing
    std::int32_t default_font_ = -1;
    std::map<std::int32_t, Font> fonts_;
    std::int32_t font_table_depth_ = -1;  // while the font table is being read
    // Kept between control words, since a font's number and its properties arrive as separate
    // ones.
    std::int32_t defining_font_ = -1;

    CodePageDecoder pages_;
    std::string bytes_;  // "\'xx" bytes not yet converted
    // The page in force when bytes_ was filled; the font may have changed by the time they are
    // flushed.
    int bytes_page_ = kCodePageWindowsLatin1;
};

}  // namespace

std::string rtf_to_text(std::string_view s) { return RtfReader(s).run(); }

}  // namespace ombrix::reader
