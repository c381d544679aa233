#include "studio/document/pdf.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <vector>

#include "common/log.hpp"
#include "studio/document/inflate.hpp"
#include "studio/document/text.hpp"

namespace ombrix::reader {

namespace {

bool is_pdf_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delimiter(char c) {
    return is_pdf_space(c) || c == '%' || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']';
}

bool parse_number(std::string_view s, double& out) {
    if (s.empty()) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string> find_streams(std::string_view d, InflateBudget& budget) {
    std::vector<std::string> streams;
    std::size_t cursor = 0, dictionary_floor = 0;
    while (true) {
        const std::size_t at = d.find("stream", cursor);
        if (at == std::string_view::npos) break;
        // The dictionary lies between the previous stream's end and this keyword.
        const std::size_t window = std::max(at > 256 ? at - 256 : 0, dictionary_floor);
        const bool deflated = d.substr(window, at - window).find("FlateDecode") != std::string_view::npos;
        std::size_t body = at + 6;
        if (body < d.size() && d[body] == '\n') {
            body += 1;
        } else if (d.substr(body).starts_with("\r\n")) {
            body += 2;
        } else {
            cursor = at + 6;
            continue;
        }
        const std::size_t end = d.find("endstream", body);
        if (end == std::string_view::npos) break;
        std::string_view raw = d.substr(body, end - body);
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
        cursor = end + 9;
        dictionary_floor = cursor;
        std::string data;
        if (!deflated) {
            data = std::string(raw);
        } else if (auto z = inflate_stream(raw, DeflateWrapper::Zlib, budget)) {
            data = std::move(*z);
        } else if (auto r = inflate_stream(raw, DeflateWrapper::Raw, budget)) {
            data = std::move(*r);
        } else {
            continue;  // neither way inflates it: dropped
        }
        // Only content and CMap streams are ever read again; images and fonts need not stay.
        const std::string_view v = data;
        const bool content = v.size() >= 2 && v.find("BT") != std::string_view::npos;
        const bool cmap = (v.size() >= 9 && v.find("begincmap") != std::string_view::npos) ||
                          v.find("beginbfchar") != std::string_view::npos;
        if (content || cmap) streams.push_back(std::move(data));
    }
    return streams;
}

// A hexadecimal number of at most 32 bits, with "<" and ">" trimmed from both ends.
bool cmap_code(std::string_view tok, std::uint32_t& out) {
    while (!tok.empty() && (tok.front() == '<' || tok.front() == '>')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == '<' || tok.back() == '>')) tok.remove_suffix(1);
    if (!tok.empty() && tok.front() == '+') tok.remove_prefix(1);
    if (tok.empty()) return false;
    const auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out, 16);
    return ec == std::errc() && p == tok.data() + tok.size();
}

bool cmap_text(std::string_view tok, std::string& out) {
    while (!tok.empty() && (tok.front() == '<' || tok.front() == '>')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == '<' || tok.back() == '>')) tok.remove_suffix(1);
    out.clear();
    if (tok.size() > kMaxCmapDestDigits) return false;
    if (tok.size() == 2) {
        const int a = hex_digit_value(tok[0]), b = hex_digit_value(tok[1]);
        if (a < 0 || b < 0) return false;
        append_utf8(out, static_cast<char32_t>(a * 16 + b));
        return true;
    }
    if (tok.size() < 4 || tok.size() % 4 != 0) return false;
    std::vector<std::uint32_t> units;
    for (std::size_t i = 0; i < tok.size(); i += 4) {
        std::uint32_t u = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex_digit_value(tok[i + k]);
            if (h < 0) return false;
            u = u * 16 + static_cast<std::uint32_t>(h);
        }
        units.push_back(u);
    }
    for (std::size_t k = 0; k < units.size(); ++k) {
        const std::uint32_t u = units[k];
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
            ++k;
        } else {
            append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
        }
    }
    return true;
}

std::vector<std::string_view> split_space(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_pdf_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_pdf_space(line[j])) ++j;
        if (j > i) tokens.push_back(line.substr(i, j - i));
        i = j;
    }
    return tokens;
}

class ContentReader {
public:
    ContentReader(std::string_view data, const PdfCodeMap& map) : d_(data), map_(map) {}

    std::string run() {
        std::size_t i = 0;
        const std::size_t n = d_.size();
        while (i < n && text_.size() <= kMaxDocumentText) {
            const char c = d_[i];
            if (is_pdf_space(c)) {
                ++i;
            } else if (c == '%') {
                while (i < n && d_[i] != '\n' && d_[i] != '\r') ++i;
            } else if (c == '(') {
                auto lit = pdf_literal_string(d_, i);
                if (in_text_) push_string(std::move(lit.text));
                i = lit.next;
            } else if (c == '<') {
                i = hex_string(i, [&](std::string s) {
                    if (in_text_) push_string(std::move(s));
                });
            } else if (c == '[') {
                i = array(i);
            } else if (c == ')' || c == '>' || c == ']') {
                ++i;
            } else {
                std::size_t j = i;
                while (j < n && !is_delimiter(d_[j])) ++j;
                token(d_.substr(i, j - i));
                i = j;
            }
        }
        return std::move(text_);
    }

private:
    // Real content never holds this many operands between operators; the bound only keeps
    // a hostile stream of bare strings from growing the list without end.
    static constexpr std::size_t kMaxOperands = 4096;

    // Past an inline dictionary (marked-content properties): its keys and strings are no text.
    std::size_t skip_dictionary(std::size_t i) const {
        int depth = 0;
        while (i < d_.size()) {
            if (d_.compare(i, 2, "<<") == 0) {
                ++depth;
                i += 2;
            } else if (d_.compare(i, 2, ">>") == 0) {
                i += 2;
                if (--depth == 0) break;
            } else if (d_[i] == '(') {
                i = pdf_literal_string(d_, i).next;
            } else {
                ++i;
            }
        }
        return i;
    }

    template <class Fn>
    std::size_t hex_string(std::size_t i, Fn&& take) {
        if (i + 1 < d_.size() && d_[i + 1] == '<') return skip_dictionary(i);
        // Once no ">" is left, none will be: do not search again for every later "<".
        if (i + 1 >= no_close_from_) return i + 1;
        const std::size_t close = d_.find('>', i + 1);
        if (close == std::string_view::npos) {
            no_close_from_ = i + 1;
            return i + 1;
        }
        take(pdf_decode_string(d_.substr(i + 1, close - i - 1), map_));
        return close + 1;
    }

    std::size_t array(std::size_t i) {
        std::string text;
        ++i;
        const std::size_t n = d_.size();
        while (i < n && d_[i] != ']') {
            const char c = d_[i];
            if (is_pdf_space(c)) {
                ++i;
            } else if (c == '(') {
                auto lit = pdf_literal_string(d_, i);
                if (text.size() <= kMaxDocumentText) text += lit.text;
                i = lit.next;
            } else if (c == '<') {
                i = hex_string(i, [&](std::string s) {
                    if (text.size() <= kMaxDocumentText) text += s;
                });
            } else if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
                std::size_t j = i;
                while (j < n && ((d_[j] >= '0' && d_[j] <= '9') || d_[j] == '-' || d_[j] == '.')) ++j;
                double v = 0;
                if (parse_number(d_.substr(i, j - i), v) && v < -120.0 && !text.empty() && !text.ends_with(' '))
                    text += ' ';
                i = j;
            } else {
                ++i;
            }
        }
        if (i < n) ++i;  // the "]"
        if (in_text_) push_string(std::move(text));
        return i;
    }

    void push(std::string s) {
        if (ops_.size() >= kMaxOperands) pop_oldest();
        while (!ops_.empty() && ops_bytes_ + s.size() > kMaxDocumentText) pop_oldest();
        ops_bytes_ += s.size();
        ops_.push_back(std::move(s));
    }
    void pop_oldest() {
        ops_bytes_ -= ops_.front().size();
        ops_.pop_front();
    }
    void clear_ops() {
        ops_.clear();
        ops_bytes_ = 0;
    }
    void push_string(std::string s) {
        s.insert(0, "S:");
        push(std::move(s));
    }

    void show() {
        for (const auto& op : ops_)
            if (op.starts_with("S:")) text_.append(op, 2);
        clear_ops();
    }
    void line_break_unless_fresh() {
        if (!text_.empty() && !text_.ends_with('\n')) text_ += '\n';
    }

    void token(std::string_view t) {
        if (t == "BT") {
            clear_ops();
            in_text_ = true;
            return;
        }
        if (t == "ET") {
            line_break_unless_fresh();
            clear_ops();
            in_text_ = false;
            return;
        }
        if (!in_text_) return;
        if (t == "Tj" || t == "TJ") {
            show();
        } else if (t == "'" || t == "\"") {
            text_ += '\n';
            show();
        } else if (t == "T*") {
            text_ += '\n';
            clear_ops();
        } else if (t == "Td" || t == "TD") {
            if (ops_.empty()) return;
            double v = 0;
            if (parse_number(ops_.back(), v)) {
                if (std::abs(v) > 1.0)
                    line_break_unless_fresh();
                else if (!text_.empty() && !text_.ends_with('\n') && !text_.ends_with(' '))
                    text_ += ' ';
            }
            clear_ops();
        } else if (t == "Tm") {
            line_break_unless_fresh();
            clear_ops();
        } else {
            if (ops_.size() >= 9) pop_oldest();
            push(std::string(t));
        }
    }

    std::string_view d_;
    const PdfCodeMap& map_;
    std::string text_;
    std::deque<std::string> ops_;
    std::size_t ops_bytes_ = 0;
    std::size_t no_close_from_ = std::string_view::npos;
    bool in_text_ = false;
};

}  // namespace

namespace {

void set_code(PdfCodeMap& map, std::uint32_t code, std::string text) {
    if (map.size() >= kMaxCmapCodes && !map.contains(code)) return;
    map[code] = std::move(text);
}

}  // namespace

void pdf_read_cmap(std::string_view cmap_bytes, PdfCodeMap& map) {
    std::size_t work = kMaxCmapWork;
    pdf_read_cmap(cmap_bytes, map, work);
}

void pdf_read_cmap(std::string_view cmap_bytes, PdfCodeMap& map, std::size_t& work) {
    const std::string cmap = utf8_lossy(cmap_bytes);
    enum class Section { None, Char, Range } section = Section::None;
    std::string dest;
    std::size_t start = 0;
    while (start <= cmap.size()) {
        std::size_t nl = cmap.find('\n', start);
        if (nl == std::string::npos) nl = cmap.size();
        const std::string_view line = trim_space(std::string_view(cmap).substr(start, nl - start));
        start = nl + 1;
        if (section == Section::None) {
            if (line.ends_with("beginbfchar"))
                section = Section::Char;
            else if (line.ends_with("beginbfrange"))
                section = Section::Range;
            continue;
        }
        if (section == Section::Char) {
            if (line.starts_with("endbfchar")) {
                section = Section::None;
                continue;
            }
            const auto tok = split_space(line);
            std::uint32_t code = 0;
            if (work == 0) return;
            if (tok.size() >= 2 && cmap_code(tok[0], code) && cmap_text(tok[1], dest)) {
                set_code(map, code, dest);
                --work;
            }
            continue;
        }
        if (line.starts_with("endbfrange")) {
            section = Section::None;
            continue;
        }
        const auto tok = split_space(line);
        std::uint32_t lo = 0, hi = 0, to = 0;
        if (tok.size() < 3 || tok[2].starts_with('[') || !cmap_code(tok[0], lo) || !cmap_code(tok[1], hi) ||
            !cmap_code(tok[2], to))
            continue;
        const std::uint64_t count = std::min<std::uint64_t>(hi < lo ? 0 : hi - lo, 512) + 1;
        if (work < count) return;
        work -= count;
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t code = std::uint64_t{lo} + k, cp = std::uint64_t{to} + k;
            if (code > 0xFFFFFFFFu || cp > 0x10FFFF || !is_scalar_value(static_cast<std::uint32_t>(cp))) continue;
            std::string s;
            append_utf8(s, static_cast<char32_t>(cp));
            set_code(map, static_cast<std::uint32_t>(code), std::move(s));
        }
    }
}

std::string pdf_decode_string(std::string_view hex, const PdfCodeMap& map) {
    std::string digits;
    digits.reserve(hex.size());
    for (const char c : hex)
        if (hex_digit_value(c) >= 0) digits += c;
    std::string out;
    if (digits.empty()) return out;
    auto value = [&](std::size_t at, std::size_t len) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < len; ++k) v = v * 16 + static_cast<std::uint32_t>(hex_digit_value(digits[at + k]));
        return v;
    };
    if (digits.size() >= 4 && digits.size() % 4 == 0) {
        bool found = false;
        for (std::size_t i = 0; i < digits.size(); i += 4) {
            const std::uint32_t code = value(i, 4);
            if (const auto it = map.find(code); it != map.end()) {
                out += it->second;
                found = true;
            } else if (is_scalar_value(code)) {
                append_utf8(out, code);
            }
            if (out.size() > kMaxDocumentText) break;
        }
        if (found || !out.empty()) return out;
    }
    out.clear();
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        const std::uint32_t code = value(i, 2);
        if (const auto it = map.find(code); it != map.end())
            out += it->second;
        else
            append_utf8(out, code);
        if (out.size() > kMaxDocumentText) break;
    }
    return out;
}

PdfLiteral pdf_literal_string(std::string_view d, std::size_t open) {
    std::string bytes;
    int depth = 1;
    std::size_t i = open + 1;
    const std::size_t n = d.size();
    while (i < n) {
        const char c = d[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                bytes += c;
                ++i;
                break;
            }
            const char e = d[i + 1];
            i += 2;
            switch (e) {
                case 'n': bytes += '\n'; break;
                case 'r': bytes += '\r'; break;
                case 't': bytes += '\t'; break;
                case 'b': bytes += '\b'; break;
                case 'f': bytes += '\f'; break;
                case '(': case ')': case '\\': bytes += e; break;
                default:
                    if (e >= '0' && e <= '7') {
                        unsigned v = static_cast<unsigned>(e - '0');
                        for (int k = 0; k < 2 && i < n && d[i] >= '0' && d[i] <= '7'; ++k, ++i)
                            v = v * 8 + static_cast<unsigned>(d[i] - '0');
                        bytes += static_cast<char>(v & 0xFF);
                    }
                    break;  // any other escape is dropped with its backslash
            }
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) {
                ++i;
                break;
            }
        }
        bytes += c;
        ++i;
    }
    return {decode_text_bytes(bytes), i};
}

Result<std::string> pdf_extract_text(std::string_view file) {
    InflateBudget budget;
    const std::vector<std::string> streams = find_streams(file, budget);
    PdfCodeMap map;
    std::size_t cmap_work = kMaxCmapWork;
    for (const auto& s : streams) {
        const std::string_view v = s;
        if ((v.size() >= 9 && v.find("begincmap") != std::string_view::npos) ||
            v.find("beginbfchar") != std::string_view::npos)
            pdf_read_cmap(v, map, cmap_work);
    }
    std::string doc;
    for (const auto& s : streams) {
        if (s.size() < 2 || std::string_view(s).find("BT") == std::string_view::npos) continue;
        std::string text = ContentReader(s, map).run();
        if (!has_visible_text(text)) continue;
        doc += text;
        doc += '\n';
        if (cut_text(doc)) {
            diag("import", "PDF text cut at {} MiB", kMaxDocumentText >> 20);
            break;
        }
    }
    if (!has_visible_text(doc)) return fail("{}", kPdfNoTextLayer);
    return doc;
}

}  // namespace ombrix::reader
