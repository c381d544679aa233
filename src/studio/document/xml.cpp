/*
 * Reads an XML text held in memory and hands it out one event at a time. XmlReader::next deals
 * with text and references itself and passes control to markup at each "<"; both move pos_ past
 * what they report. Start tags put their names on the open_ stack, and end tags must match its
 * top. Names, attributes and content are views into the document, so the document must outlive
 * them, while an error's text views a string inside the reader. XmlAttributes splits the raw
 * attribute area of an element when the caller asks for it.
 */
#include "studio/document/xml.hpp"

#include <fmt/format.h>

namespace ombrix::reader {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "&name;" at `at`: the name's length, or 0 when no well-formed reference starts there.
std::size_t reference_at(std::string_view d, std::size_t at) {
    // Limits the look-ahead, so a bare "&" in long text costs little. The ";" may stand at most 64
    // bytes after the "&", which allows names of up to 63 bytes.
    constexpr std::size_t kMaxName = 64;
    std::size_t i = at + 1;
    while (i < d.size() && i - at <= kMaxName) {
        const char c = d[i];
        // For "&amp;" the ";" is 4 bytes after the "&", giving 3. For "&;" this gives 0, which
        // means no reference.
        if (c == ';') return i - at - 1;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '#' || c == '_' || c == ':' || c == '.' || c == '-' ||
                        static_cast<unsigned char>(c) >= 0x80;
        if (!ok) return 0;
        ++i;
    }
    return 0;
}

}  // namespace

// Each call consumes the front of rest_ up to the end of the attribute it returns. After false,
// rest_ is empty or holds nothing readable, so further calls return false too.
bool XmlAttributes::next(XmlAttribute& out) {
    while (true) {
        std::size_t i = 0;
        while (i < rest_.size() && is_xml_space(rest_[i])) ++i;
        if (i >= rest_.size()) {
            rest_ = {};
            return false;
        }
        std::size_t k = i;
        while (k < rest_.size() && !is_xml_space(rest_[k]) && rest_[k] != '=' && rest_[k] != '/') ++k;
        if (k == i) {  // a stray "=" or "/": skip it
            rest_.remove_prefix(i + 1);
            continue;
        }
        const std::string_view key = rest_.substr(i, k - i);
        std::size_t j = k;
        while (j < rest_.size() && is_xml_space(rest_[j])) ++j;
        // A key without "=" is reported with an empty value, so a caller cannot tell it from
        // key="".
        if (j >= rest_.size() || rest_[j] != '=') {
            out = {key, {}};
            rest_.remove_prefix(k);
            return true;
        }
        ++j;
        while (j < rest_.size() && is_xml_space(rest_[j])) ++j;
        if (j < rest_.size() && (rest_[j] == '"' || rest_[j] == '\'')) {
            // Looks for the same kind of quote that opened the value, so the other kind may appear
            // inside it.
            const std::size_t close = rest_.find(rest_[j], j + 1);
            if (close == std::string_view::npos) {  // unterminated value: nothing more to read
                rest_ = {};
                return false;
            }
            out = {key, rest_.substr(j + 1, close - j - 1)};
            rest_.remove_prefix(close + 1);
            return true;
        }
        // An unquoted value is malformed: skip it.
        while (j < rest_.size() && !is_xml_space(rest_[j])) ++j;
        // Drops the key together with its unquoted value and goes on: from a=1 b="2" the caller
        // gets just b.
        rest_.remove_prefix(j);
    }
}

// Makes the failure permanent: next checks failed_ first and repeats this error. The event's text
// points into error_, so the message stays readable as long as the reader exists unchanged.
XmlEvent XmlReader::error(std::string message) {
    failed_ = true;
    error_ = std::move(message);
    XmlEvent ev;
    ev.kind = XmlKind::Error;
    ev.text = error_;
    return ev;
}

XmlEvent XmlReader::next() {
    if (failed_) {
        XmlEvent ev;
        ev.kind = XmlKind::Error;
        ev.text = error_;
        return ev;
    }
    XmlEvent ev;
    // A fresh event has the kind Eof. pos_ does not move any more, so later calls end here as
    // well.
    if (pos_ >= doc_.size()) return ev;  // Eof; elements left open are tolerated
    const std::string_view d = doc_;
    if (d[pos_] == '<') return markup();
    if (d[pos_] == '&') {
        if (const std::size_t n = reference_at(d, pos_); n > 0) {
            ev.kind = XmlKind::GeneralRef;
            ev.name = d.substr(pos_ + 1, n);
            // Skips the name plus the "&" and the ";".
            pos_ += n + 2;
            return ev;
        }
    }
    // The first character is known to be text, even if it is a "&" that starts no reference, so a
    // Text event holds at least one byte and the reader advances.
    std::size_t i = pos_ + 1;
    while (i < d.size()) {
        const std::size_t stop = d.find_first_of("<&", i);
        if (stop == std::string_view::npos) {
            i = d.size();
            break;
        }
        i = stop;
        // A "&" that starts no reference stays in the run: "a & b &lt; c" gives the text "a & b ",
        // the reference "lt" and the text " c".
        if (d[stop] == '<' || reference_at(d, stop) > 0) break;
        ++i;
    }
    ev.kind = XmlKind::Text;
    ev.text = d.substr(pos_, i - pos_);
    pos_ = i;
    return ev;
}

// The order of the tests matters, because "<!--" and "<![CDATA[" also begin with "<!" and would
// otherwise be read as a document type. On failure pos_ is not moved.
XmlEvent XmlReader::markup() {
    const std::string_view d = doc_;
    const std::string_view rest = d.substr(pos_);
    XmlEvent ev;
    auto delimited = [&](std::string_view open, std::string_view close, XmlKind kind,
                         const char* what) -> XmlEvent {
        // The search starts behind the opening mark, so the two marks cannot share characters:
        // "<!-->" is not a complete comment here.
        const std::size_t end = d.find(close, pos_ + open.size());
        if (end == std::string_view::npos) return error(fmt::format("unterminated {}", what));
        ev.kind = kind;
        ev.text = d.substr(pos_ + open.size(), end - pos_ - open.size());
        pos_ = end + close.size();
        return ev;
    };
    if (rest.starts_with("<?")) {
        ev = delimited("<?", "?>", XmlKind::PI, "processing instruction");
        // The kind is tested first because after a failure ev.text holds the error message. A name
        // such as "xml-stylesheet" remains a processing instruction, since no white space follows
        // "xml".
        if (ev.kind == XmlKind::PI && ev.text.starts_with("xml") &&
            (ev.text.size() == 3 || is_xml_space(ev.text[3])))
            ev.kind = XmlKind::Decl;
        return ev;
    }
    if (rest.starts_with("<!--")) return delimited("<!--", "-->", XmlKind::Comment, "comment");
    if (rest.starts_with("<![CDATA[")) return delimited("<![CDATA[", "]]>", XmlKind::CData, "CDATA section");
    if (rest.starts_with("<!")) {
        // Document type (with an internal subset in brackets) or another declaration.
        std::size_t i = pos_ + 2;
        // A ">" ends the declaration only outside quotes and brackets, so the declarations of an
        // internal subset stay part of the text.
        int brackets = 0;
        char quote = 0;
        for (; i < d.size(); ++i) {
            const char c = d[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                if (brackets > 0) --brackets;
            } else if (c == '>' && brackets == 0) {
                break;
            }
        }
        if (i >= d.size()) return error("unterminated document type declaration");
        ev.kind = XmlKind::DocType;
        ev.text = d.substr(pos_ + 2, i - pos_ - 2);
        pos_ = i + 1;
        return ev;
    }
    if (rest.starts_with("</")) {
        const std::size_t end = d.find('>', pos_ + 2);
        if (end == std::string_view::npos) return error("unterminated end tag");
        // White space is removed at the end only: "</a >" matches "<a>", but "</ a>" does not.
        std::string_view name = d.substr(pos_ + 2, end - pos_ - 2);
        while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
        // Must come before the comparison, since back() on an empty vector is undefined.
        if (open_.empty()) return error(fmt::format("end tag </{}> without a start tag", name));
        if (open_.back() != name)
            return error(fmt::format("end tag </{}> does not match start tag <{}>", name, open_.back()));
        open_.pop_back();
        ev.kind = XmlKind::End;
        ev.name = name;
        pos_ = end + 1;
        return ev;
    }
    // Start or empty element; ">" inside quoted attribute values does not end it.
    std::size_t i = pos_ + 1;
    char quote = 0;
    for (; i < d.size(); ++i) {
        const char c = d[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (i >= d.size()) return error("unterminated start tag");
    std::string_view inner = d.substr(pos_ + 1, i - pos_ - 1);
    // The "/" must be the last character before ">", so a slash inside a quoted value, as in <a
    // b="x/">, does not make the element empty.
    const bool empty = inner.ends_with('/');
    if (empty) inner.remove_suffix(1);
    std::size_t n = 0;
    while (n < inner.size() && !is_xml_space(inner[n]) && inner[n] != '/') ++n;
    if (n == 0) return error("element without a name");
    ev.kind = empty ? XmlKind::Empty : XmlKind::Start;
    ev.name = inner.substr(0, n);
    ev.attrs = inner.substr(n);
    // Empty elements are not pushed, and no End event follows them, so a caller that tracks depth
    // must treat Empty as start and end in one.
    if (!empty) open_.push_back(ev.name);
    pos_ = i + 1;
    return ev;
}

}  // namespace ombrix::reader
