#pragma once
// Bytes of a legacy code page (Windows, DOS, Mac) turned into UTF-8, for RTF's "\'xx" escapes.
// ICU converts the pages it has; Mac Roman and the Symbol font's encoding are tables of our
// own, and the Mac CJK pages, which ICU lacks, are read as their Windows and EUC relatives
// (the same characters for all but a few vendor symbols).
#include <map>
#include <string>
#include <string_view>

struct UConverter;

namespace ombrix::reader {

inline constexpr int kCodePageWindowsLatin1 = 1252;
inline constexpr int kCodePageMacRoman = 10000;
inline constexpr int kCodePageSymbol = 42;  // the Symbol font's encoding, as Windows numbers it

// The code page that RTF's \fcharsetN names; `document` for the default charset (1) and for
// charsets without a page of their own.
[[nodiscard]] int code_page_of_charset(int charset, int document);

// One per conversion: keeps the converters it opened until it goes.
class CodePageDecoder {
public:
    CodePageDecoder() = default;
    CodePageDecoder(const CodePageDecoder&) = delete;
    CodePageDecoder& operator=(const CodePageDecoder&) = delete;
    ~CodePageDecoder();

    // Appends the text of `bytes` in `code_page`; a page no one knows reads as Windows-1252,
    // and a byte sequence the page does not define becomes U+FFFD.
    void append(std::string& out, std::string_view bytes, int code_page);

private:
    UConverter* converter(int code_page);
    std::map<int, UConverter*> open_;
};

}  // namespace ombrix::reader
