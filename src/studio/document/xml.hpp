#pragma once
// A pull reader over a whole XML text in memory. It reports empty elements as such, keeps
// text raw (not trimmed, references left to the caller or reported on their own) and checks
// that each end tag matches its start tag. Names are qualified names as written.
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::reader {

enum class XmlKind { Start, Empty, End, Text, CData, Comment, Decl, PI, DocType, GeneralRef, Eof, Error };

struct XmlAttribute {
    std::string_view key;
    std::string_view value;  // raw, references not decoded
};

// Walks the attributes of a start or empty element; malformed ones are skipped.
class XmlAttributes {
public:
    explicit XmlAttributes(std::string_view raw = {}) : rest_(raw) {}
    bool next(XmlAttribute& out);

private:
    std::string_view rest_;
};

struct XmlEvent {
    XmlKind kind = XmlKind::Eof;
    std::string_view name;   // element name, or the reference name of GeneralRef
    std::string_view text;   // content of text-like events; the description of Error
    std::string_view attrs;  // raw attribute area of Start and Empty
    [[nodiscard]] XmlAttributes attributes() const { return XmlAttributes(attrs); }
};

class XmlReader {
public:
    explicit XmlReader(std::string_view doc) : doc_(doc) {}
    // Events in document order; after Eof or Error the same event repeats.
    XmlEvent next();

private:
    XmlEvent error(std::string message);
    XmlEvent markup();

    std::string_view doc_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    std::string error_;
    bool failed_ = false;
};

}  // namespace ombrix::reader
