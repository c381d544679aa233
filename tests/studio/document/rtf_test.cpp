#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        {"\\'92", "\u0092"},
        {"\\u8212?", "\u2014"},
        {"\\u-3913?", "\uF0B7"},
        {"\\u8212\\'97", "\u2014\u0097"},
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

TEST(Rtf, EncodingsThroughTheByteDecoder) {
    // Saved as UTF-8 or as Windows-1252, a raw é survives either way.
    EXPECT_EQ(rtf_to_text(decode_text_bytes("{\\rtf1 caf\xC3\xA9}")), "caf\u00E9");
    EXPECT_EQ(rtf_to_text(decode_text_bytes("{\\rtf1 caf\xE9}")), "caf\u00E9");
}

}  // namespace
}  // namespace ombrix::reader
