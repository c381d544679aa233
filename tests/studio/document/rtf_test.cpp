#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/ucnv.h>

#include "studio/document/code_pages.hpp"
#include "studio/document/rtf.hpp"
#include "studio/document/text.hpp"

namespace ombrix::reader {
namespace {

TEST(Rtf, Table) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}{\\f1 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
         "{\\stylesheet{\\s0 Normal;}}Hello\\par World}",
         "Hello\nWorld"},
        {"caf\\'e9", "caf\u00E9"},
        {"\\'92", "\u2019"},  // Windows-1252 unless the document says otherwise
        {"\\u8212?", "\u2014"},
        {"\\u-3913?", "\uF0B7"},
        {"\\u8212\\'97", "\u2014"},
        {"\\u55296?x", "x"},
        {"\\u99999999999?", ""},
        {"\\ldblquote Hi\\rdblquote", "\u201CHi\u201D"},
        {"\\lquote\\rquote\\emdash\\endash", "\u2018\u2019\u2014\u2013"},
        {"{\\*\\generator Writer;}text", "text"},
        {"a\\~b \\{x\\} x\\tab y", "a b {x} x y"},
        {"a\\\nb\nc\rd", "a\nbcd"},
        {"{\\headerl left}{\\header skip}{\\footer f}body", "leftbody"},
        {"\\_ \\| \\-x \\ y", "_ | x y"},
        {"end\\", "end"},
        {"\\'e", "e"},
        {"\\'zz!", "!"},
        {"\\'\u00E9x!", "!"},
        {"raw \u00E9", "raw \u00E9"},
        {"}}}{still}", "still"},
        {"{\\info{\\title T}}{\\pict 89504e47}{\\object x}after", "after"},
        {"{\\*\\skip{\\*\\inner}more}kept", "kept"},
        {"{\\fonttbl never closed", ""},
        {"\\line\\par", "\n\n"},
    };
    for (const auto& [rtf, text] : cases) EXPECT_EQ(rtf_to_text(rtf), text) << rtf;
}

TEST(Rtf, UnicodeFallbackIsSkipped) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Jos\\u233\\'e9 and \\u8220\"restless\\u8221\"", "Jos\u00E9 and \u201Crestless\u201D"},
        {"\\uc0\\u233?", "\u00E9?"},
        {"{\\uc2 a\\u233 xy}b\\u233 zc", "a\u00E9b\u00E9c"},    // \uc lasts for its group only
        {"\\uc2\\u12371\\'82\\'b1!", "\u3053!"},                // two fallback bytes
        {"{\\uc3\\u233}x", "\u00E9x"},                          // a group's end ends the fallback
        {"\\u8220\\ldblquote x", "\u201Cx"},                    // a control word is one fallback token
        {"\\uc1\\u233\\\nx", "\u00E9x"},                        // so is an escaped line break
        {"\\uc999\\u233 abc", "\u00E9"},                        // an absurd count drops the rest
        {"\\uc-3\\u233 a", "\u00E9a"},
    };
    for (const auto& [rtf, text] : cases) EXPECT_EQ(rtf_to_text(rtf), text) << rtf;
}

TEST(Rtf, CodePages) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}", "\u041F\u0440\u0438\u0432\u0435\u0442"},
        // A font's charset picks the page for its text; runs of bytes are read together.
        {"{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\froman\\fcharset0 Times;}{\\f1\\fnil\\fcharset128 MS Gothic;}}"
         "caf\\'e9 {\\f1 \\'82\\'b1\\'82\\'f1}\\'e9}",
         "caf\u00E9 \u3053\u3093\u00E9"},
        {"{\\rtf1\\ansi\\deff1{\\fonttbl{\\f0 A;}{\\f1\\fcharset204 B;}}\\'c0\\f0\\'c0\\plain\\'c0}", "\u0410\u00C0\u0410"},
        {"{\\rtf1{\\fonttbl{\\f0\\fcharset0\\cpg1253 G;}}\\f0\\'e1}", "\u03B1"},
        {"{\\rtf1\\pc \\'82\\'d5}", "\u00E9\u2552"},
        {"{\\rtf1\\pca \\'82\\'d5}", "\u00E9\u0131"},
        {"{\\rtf1\\ansi\\ansicpg1252 \\'93x\\'94 \\'80}", "\u201Cx\u201D \u20AC"},
        // Written on a Mac: Mac Roman, and Mac Japanese through its fonts or the document's page.
        {"{\\rtf1\\mac\\deff0{\\fonttbl{\\f0\\fnil Times;}}caf\\'8e \\'d2quoted\\'d3 \\'a5}", "caf\u00E9 \u201Cquoted\u201D \u2022"},
        {"{\\rtf1\\mac\\ansicpg10001\\deff0{\\fonttbl{\\f0\\fnil\\fcharset78 Osaka;}}\\f0 "
         "\\'82\\'b1\\'82\\'f1\\'82\\'c9\\'82\\'bf\\'82\\'cd}",
         "\u3053\u3093\u306B\u3061\u306F"},
        {"{\\rtf1\\mac\\ansicpg10001 \\'82\\'b1}", "\u3053"},
        {"{\\rtf1\\mac{\\fonttbl{\\f1\\fcharset77 Geneva;}}\\f1 \\'87}", "\u00E1"},
        {"{\\rtf1\\ansi\\ansicpg99999 \\'e9}", "\u00E9"},  // a page no one knows: Windows-1252
        // Word's list bullets and Greek in the Symbol font.
        {"{\\rtf1{\\fonttbl{\\f3\\froman\\fcharset2 Symbol;}}{\\listtext\\f3\\'b7\\tab}Item {\\f3 \\'61\\'e6\\'57}}",
         "\u2022 Item \u03B1\u03A9"},
    };
    for (const auto& [rtf, text] : cases) EXPECT_EQ(rtf_to_text(rtf), text) << rtf;
}

TEST(Rtf, MacRomanTableAgreesWithIcu) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* icu = ucnv_open("macintosh", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    CodePageDecoder ours;
    for (int b = 0x80; b <= 0xFF; ++b) {
        const char byte = static_cast<char>(b);
        UChar u[4];
        err = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(icu, u, 4, &byte, 1, &err);
        ASSERT_EQ(n, 1);
        std::string expected;
        append_utf8(expected, u[0]);
        std::string got;
        ours.append(got, std::string_view(&byte, 1), kCodePageMacRoman);
        EXPECT_EQ(got, expected) << std::hex << b;
    }
    ucnv_close(icu);
}

TEST(Rtf, EncodingsThroughTheByteDecoder) {
    // Saved as UTF-8 or as Windows-1252, a raw é survives either way.
    EXPECT_EQ(rtf_to_text(decode_text_bytes("{\\rtf1 caf\xC3\xA9}")), "caf\u00E9");
    EXPECT_EQ(rtf_to_text(decode_text_bytes("{\\rtf1 caf\xE9}")), "caf\u00E9");
}

}  // namespace
}  // namespace ombrix::reader
