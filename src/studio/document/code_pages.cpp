/*
 * Turns bytes in a legacy encoding into UTF-8 in two steps: an RTF charset number is first mapped
 * to a code page, then the decoder appends the bytes of that page to the caller's string. Mac
 * Roman and Symbol are looked up in the tables here; other pages go through ICU to UTF-16 and from
 * there to UTF-8. Converters are opened on first use and shared by later calls on the same
 * decoder, which closes them when it is destroyed.
 */
#include "studio/document/code_pages.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/ucnv.h>

#include "studio/document/text.hpp"

namespace ombrix::reader {

namespace {

// Mac OS Roman, bytes 0x80 to 0xFF (0xDB is the euro sign since Mac OS 8.5).
constexpr std::array<char16_t, 128> kMacRoman{
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// The Symbol font's own encoding, bytes 0x20 to 0xFF, read as the letters and signs it
// draws; 0 marks bytes it leaves undefined and the pieces of large brackets and radicals,
// which carry no text.
constexpr std::array<char16_t, 224> kSymbol{
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B,
    0x002C, 0x2212, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x2245, 0x0391, 0x0392, 0x03A7,
    0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A, 0x039B, 0x039C, 0x039D, 0x039F,
    0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B,
    0x2234, 0x005D, 0x22A5, 0x005F, 0x0000, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3,
    0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1, 0x03C3,
    0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D, 0x223C, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x20AC, 0x03D2, 0x2032, 0x2264,
    0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191, 0x2192, 0x2193,
    0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248,
    0x2026, 0x0000, 0x0000, 0x21B5, 0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229,
    0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286, 0x2208, 0x2209, 0x2220, 0x2207, 0x00AE, 0x00A9,
    0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3,
    0x25CA, 0x2329, 0x00AE, 0x00A9, 0x2122, 0x2211, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x232A, 0x222B, 0x2320, 0x0000, 0x2321, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
};

// ICU names to try for a code page, best first.
std::vector<std::string> icu_names(int code_page) {
    switch (code_page) {
        case 10001: return {"Shift_JIS"};  // Mac Japanese
        case 10002: return {"Big5"};       // Mac Traditional Chinese
        case 10003: return {"EUC-KR"};     // Mac Korean
        case 10008: return {"GB2312"};     // Mac Simplified Chinese
        case 65001: return {"UTF-8"};
        default: break;
    }
    // Other pages are tried under three naming schemes, so 932 gives windows-932, cp932 and
    // ibm-932. A number ICU knows under none of them leaves converter() with null.
    const std::string n = std::to_string(code_page);
    return {"windows-" + n, "cp" + n, "ibm-" + n};
}

// Joins surrogate pairs before encoding, since UTF-8 has no form for the halves. The pair D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
void append_utf16(std::string& out, const char16_t* units, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t u = units[k];
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
            // The low half is already used up; without this step it would come round again as a
            // lone surrogate.
            ++k;
        } else {
            // A half without its partner, including a high half at the very end, becomes U+FFFD.
            append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
        }
    }
}

}  // namespace

int code_page_of_charset(int charset, int document) {
    switch (charset) {
        // Charset 0 does not follow the document's page in general: with a document page of 1251
        // it still gives 1252. Only a Mac Roman document keeps its own page.
        case 0: return document == kCodePageMacRoman ? kCodePageMacRoman : kCodePageWindowsLatin1;
        case 2: return kCodePageSymbol;
        case 77: return kCodePageMacRoman;
        // The next four pages get their ICU names in icu_names(). Their numbers do not rise with
        // the charset: 79 is Korean (10003), 81 is Traditional Chinese (10002).
        case 78: return 10001;
        case 79: return 10003;
        case 80: return 10008;
        case 81: return 10002;
        case 128: return 932;
        case 129: return 949;
        case 130: return 1361;
        case 134: return 936;
        case 136: return 950;
        case 161: return 1253;
        case 162: return 1254;
        case 163: return 1258;
        case 177: return 1255;
        case 178: return 1256;
        case 186: return 1257;
        case 204: return 1251;
        case 222: return 874;
        case 238: return 1250;
        case 254: return 437;
        default: return document;
    }
}

// The map owns the converters, which is why the class cannot be copied: two copies would close the
// same ones. Pages that could not be opened are held as null.
CodePageDecoder::~CodePageDecoder() {
    for (auto& [page, conv] : open_)
        if (conv) ucnv_close(conv);
}

UConverter* CodePageDecoder::converter(int code_page) {
    // The stored value may be null, meaning an earlier search failed; the names are not tried
    // again.
    if (const auto it = open_.find(code_page); it != open_.end()) return it->second;
    UConverter* conv = nullptr;
    for (const auto& name : icu_names(code_page)) {
        UErrorCode err = U_ZERO_ERROR;
        conv = ucnv_open(name.c_str(), &err);
        // U_SUCCESS also accepts ICU's warnings, so a name that opens with a warning is used.
        if (U_SUCCESS(err) && conv) break;
        if (conv) ucnv_close(conv);
        // Cleared so that null, not a closed converter, is stored when the last name fails too.
        conv = nullptr;
    }
    open_[code_page] = conv;
    return conv;
}

void CodePageDecoder::append(std::string& out, std::string_view bytes, int code_page) {
    if (bytes.empty()) return;
    if (code_page == kCodePageMacRoman) {
        for (const char c : bytes) {
            // Plain char may be signed, so without the cast bytes from 0x80 up could turn negative
            // and index outside the table. Byte 0x8E reads entry 14, U+00E9.
            const auto b = static_cast<unsigned char>(c);
            append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kMacRoman[b - 0x80]});
        }
        return;
    }
    if (code_page == kCodePageSymbol) {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            // The table starts at 0x20, so control bytes pass through unchanged. Byte 0x61 reads
            // entry 65, U+03B1, while a zero entry adds nothing to the output.
            if (b < 0x20) append_utf8(out, b);
            else if (kSymbol[b - 0x20] != 0) append_utf8(out, kSymbol[b - 0x20]);
        }
        return;
    }
    UConverter* conv = converter(code_page);
    // An unknown page falls back to Windows-1252; when that was the page asked for, a second
    // lookup would only find the same null.
    if (!conv && code_page != kCodePageWindowsLatin1) conv = converter(kCodePageWindowsLatin1);
    if (!conv) {
        // With no converter at all, each byte becomes the code point of the same number, as in
        // Latin-1.
        for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
        return;
    }
    // The converter is reused between calls, and each call stands alone: a lead byte at the end of
    // one run is not completed by the first byte of the next.
    ucnv_reset(conv);
    // Two units per byte plus four leaves headroom, 24 units for 10 bytes. Output that did not fit
    // would count as a failure below.
    std::vector<char16_t> units(bytes.size() * 2 + 4);
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                    bytes.data(), static_cast<int32_t>(bytes.size()), &err);
    // A failed call replaces the whole run with a single U+FFFD. Undefined sequences do not end
    // here, as ICU by default substitutes U+FFFD for them and carries on.
    if (U_FAILURE(err)) {
        append_utf8(out, 0xFFFD);
        return;
    }
    append_utf16(out, units.data(), static_cast<std::size_t>(n));
}

}  // namespace ombrix::reader
