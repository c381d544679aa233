#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "studio/document/pdf.hpp"

namespace ombrix::reader {
namespace {

using test::content_pdf;
using test::pdf_with_streams;

std::string text_of(const std::string& pdf) {
    const auto r = pdf_extract_text(pdf);
    return r ? *r : "<" + r.error().describe() + ">";
}

const std::string kNoText = "<" + std::string(kPdfNoTextLayer) + ">";

TEST(PdfContent, OperatorTable) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"BT /F1 12 Tf 72 700 Td (Hello) Tj 0 -14 Td (World) Tj ET", "Hello\nWorld\n\n"},
        {"BT (Hello) Tj 10 0 Td (World) Tj ET", "Hello World\n\n"},
        {"BT [(Hel) -20 (lo) -250 (world)] TJ ET", "Hello world\n\n"},
        {"BT [(a) -500 -500 (b)] TJ ET", "a b\n\n"},
        {"BT (a) Tj 1 0 0 1 0 0 Tm (b) Tj ET", "a\nb\n\n"},
        {"BT (a) Tj T* T* (b) Tj ET", "a\n\nb\n\n"},
        {"BT (a) Tj (b) ' ET", "a\nb\n\n"},
        {"BT 1 2 (x) \" ET", "\nx\n\n"},
        {"BT (in) Tj ET (out) Tj", "in\n\n"},
        {"BT % (comment) Tj\n(real) Tj ET", "real\n\n"},
        {"BT /Span <</ActualText (x) /MCID 0>> BDC (d) Tj EMC ET", "d\n\n"},
        {"BT [(a) <</A <</B 1>> >> (b)] TJ ET", "ab\n\n"},
        {"BT [(a)] TJ ET BT [(b)] TJ ET", "a\nb\n\n"},
        {"BT (x) Tj (y) 5 Td ET", "x\n\n"},
        {"BT (x) Tj 0.5 Td (y) Tj ET", "x y\n\n"},
    };
    for (const auto& [content, text] : cases) EXPECT_EQ(text_of(content_pdf(content)), text) << content;
}

TEST(PdfContent, NoTextLayer) {
    EXPECT_EQ(text_of(""), kNoText);
    EXPECT_EQ(text_of("not a pdf at all"), kNoText);
    EXPECT_EQ(text_of(content_pdf("(outside) Tj q 1 0 0 1 0 0 cm /Im1 Do Q")), kNoText);
    EXPECT_EQ(text_of(pdf_with_streams({{"/Subtype /Image /Filter /DCTDecode", std::string(3000, '\xD8')}})), kNoText);
    EXPECT_EQ(text_of(content_pdf("BT ( ) Tj ET")), kNoText);
}

TEST(PdfStrings, HexAndCodeMap) {
    PdfCodeMap map;
    EXPECT_EQ(pdf_decode_string("0048 0065", map), "He");
    EXPECT_EQ(pdf_decode_string("48656C6C6F21", map), "\u4865\u6C6C\u6F21");  // 12 digits: 2-byte codes
    EXPECT_EQ(pdf_decode_string("48656C6C6F", map), "Hello");
    EXPECT_EQ(pdf_decode_string("4865", map), "\u4865");
    EXPECT_EQ(pdf_decode_string("486", map), "H");
    EXPECT_EQ(pdf_decode_string("D800", map), std::string("\u00D8\0", 3));  // a surrogate: read as bytes
    EXPECT_EQ(pdf_decode_string("zz", map), "");
    map[0x48] = "A";
    EXPECT_EQ(pdf_decode_string("0048 0065", map), "Ae");
    EXPECT_EQ(pdf_decode_string("48", map), "A");
}

TEST(PdfStrings, Literals) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"(a\\(b\\)c)", "a(b)c"},
        {"(a\\qb)", "ab"},
        {"(caf\\351)", "caf\u00E9"},
        {"(\\376\\377\\000H\\000i)", "Hi"},
        {std::string("(\xFE\xFF\0H\0i)", 8), "Hi"},
        {"(n(es)ted)", "n(es)ted"},
        {"(tab\\tx\\\nend)", "tab\txend"},
        {"(\\101\\0601)", "A01"},
        {"(unterminated", "unterminated"},
        {"(ends\\", "ends\\"},
    };
    for (const auto& [lit, text] : cases) EXPECT_EQ(pdf_literal_string(lit, 0).text, text) << lit;
    const std::string s = "(x) rest";
    EXPECT_EQ(pdf_literal_string(s, 0).next, 3u);
}

TEST(PdfCmap, CharsAndRanges) {
    PdfCodeMap map;
    pdf_read_cmap("/CIDInit /ProcSet findresource begin\nbegincmap\n3 beginbfchar\n<0048> <0041>\n"
                  "<01> <00E9>\n<02> <D83DDE00>\n<03><0042>\n<04> <zz>\nendbfchar\n"
                  "2 beginbfrange\n<0020> <007E> <0020>\n<1000> <FFFF> <0041>\n<05> <06> [<0041> <0042>]\n"
                  "endbfrange\nendcmap\n",
                  map);
    EXPECT_EQ(map[0x48], "H");  // the range after it replaces the single code
    EXPECT_EQ(map[0x01], "\u00E9");
    EXPECT_EQ(map[0x02], "\U0001F600");
    EXPECT_FALSE(map.contains(0x03));
    EXPECT_FALSE(map.contains(0x04));
    EXPECT_FALSE(map.contains(0x05));
    EXPECT_EQ(map[0x7E], "~");
    EXPECT_TRUE(map.contains(0x1000 + 512));
    EXPECT_FALSE(map.contains(0x1000 + 513));
    EXPECT_EQ(map.size(), 2u + 95u + 513u);
    EXPECT_EQ(map[0x1200], "\u0241");
}

TEST(PdfStreams, CmapAfterContentAndFlate) {
    const std::string cmap = "begincmap\n1 beginbfchar\n<0001> <0058>\nendbfchar\nendcmap";
    const std::string pdf = pdf_with_streams({
        {"/Filter /FlateDecode", test::deflate_bytes("BT <0001> Tj ET", 15)},  // zlib-wrapped
        {"/Filter /FlateDecode", test::deflate_bytes("BT (raw) Tj ET")},       // raw deflate
        {"/Filter /FlateDecode", "corrupt \x01\x02 data"},
        {"", "BT (plain) Tj ET"},  // close behind a deflated stream's dictionary, yet not deflated
        {"/Filter /FlateDecode", test::deflate_bytes(cmap, 15)},
    });
    EXPECT_EQ(text_of(pdf), "X\n\nraw\n\nplain\n\n");
}

TEST(PdfStreams, KeywordRules) {
    // "stream" not followed by a line break is no stream start; CRLF after it is.
    EXPECT_EQ(text_of("1 0 obj << >> stream BT (no) Tj ET endstream\n"
                      "2 0 obj << >>\nstream\r\nBT (yes) Tj ET\r\nendstream\n"),
              "yes\n\n");
    // An unterminated stream ends the search but keeps what was found before it.
    EXPECT_EQ(text_of(content_pdf("BT (first) Tj ET") + "3 0 obj\n<< >>\nstream\nBT (never) Tj ET"), "first\n\n");
}

}  // namespace
}  // namespace ombrix::reader
