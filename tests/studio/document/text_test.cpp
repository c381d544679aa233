/*
 * Checks how raw bytes become readable text, first one converter at a time and then through whole
 * files. The table tests hand a literal to a single function and compare the exact string, line
 * breaks included. They use EXPECT, so one wrong row does not hide the rows after it. The fixture
 * tests write real files into a temporary directory, import them by path and compare title, text
 * or error message. There ASSERT guards a result before it is dereferenced, because a failed
 * import holds no document. The last test gets its answers through a background job instead of a
 * direct call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "studio/document/import.hpp"
#include "studio/document/import_job.hpp"
#include "studio/document/text.hpp"

namespace ombrix::reader {
namespace {

// Both byte fields are std::string rather than const char*, because UTF-16 input contains NUL
// bytes that would end a C string early.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string text;
};

TEST(DecodeTextBytes, EncodingTable) {
    // UTF-16 rows pass an explicit length, since the constructor without one stops at the first
    // NUL: two mark bytes plus four two-byte units make 10. In the pair row the little-endian
    // bytes 3D D8 00 DE are the units D83D and DE00, which join as 0x10000 + (0x3D << 10) + 0x200
    // = U+1F600. Half a pair becomes U+FFFD, and an odd last byte is dropped.
    const std::vector<DecodeCase> cases{
        {"utf-8", "caf\xC3\xA9", "caf\u00E9"},
        {"utf-8 with mark", "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\u00E9"},
        {"utf-16le", std::string("\xFF\xFE" "c\0a\0f\0\xE9\0", 10), "caf\u00E9"},
        {"utf-16be", std::string("\xFE\xFF\0c\0a\0f\0\xE9", 10), "caf\u00E9"},
        {"utf-16le odd length", std::string("\xFF\xFEh\0i\0!", 7), "hi"},
        {"utf-16le pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\U0001F600"},
        {"utf-16le lone surrogate", std::string("\xFF\xFE\x3D\xD8x\0", 6), "\uFFFDx"},
        {"utf-16be lone low surrogate", std::string("\xFE\xFF\xDC\x00", 4), "\uFFFD"},
        {"windows-1252 byte", "caf\xE9", "caf\u00E9"},
        {"0x92 stays a C1 control", "it\x92s", "it\u0092s"},
        {"mark then invalid", "\xEF\xBB\xBF\xE9", "\u00E9"},
        {"empty", "", ""},
        {"one byte", "a", "a"},
        {"two bytes, no mark", "ab", "ab"},
        {"lone FF", "\xFF", "\u00FF"},
        {"utf-16 mark only", "\xFF\xFE", ""},
    };
    // Failures print the row's name, because the bytes themselves may not be printable.
    for (const auto& c : cases) EXPECT_EQ(decode_text_bytes(c.bytes), c.text) << c.name;
}

TEST(HtmlEntities, Table) {
    // Whatever cannot be decoded must come back unchanged, ampersand and semicolon included. That
    // covers unknown names, the surrogate D800 and 1114112, which is 0x110000 and so one past the
    // last code point. Names are case-sensitive, while the hexadecimal prefix may be x or X.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"AT&T; rocks", "AT&T; rocks"},
        {"a&nbsp;b", "a b"},
        {"&#8212;&#x2014;&#X2014;", "\u2014\u2014\u2014"},
        {"&#xD800;", "&#xD800;"},
        {"&copy;", "&copy;"},
        {"a & b &amp; c", "a & b & c"},
        {"&lt;&gt;&quot;&apos;&mdash;&ndash;&lsquo;&rsquo;&ldquo;&rdquo;&hellip;",
         "<>\"'\u2014\u2013\u2018\u2019\u201C\u201D\u2026"},
        {"&AMP;", "&AMP;"},
        {"&#+65;&#x+41;", "AA"},
        {"&#1114112;", "&#1114112;"},
        {"&#99999999999;", "&#99999999999;"},
        {"&;", "&;"},
        {"&abcdefghijklm;", "&abcdefghijklm;"},
        {"& amp;", "& amp;"},
        {"no ampersand", "no ampersand"},
        {"trailing &", "trailing &"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_html_entities(in), out) << in;
}

TEST(HtmlToText, Table) {
    // Block tags break the line, but breaks with no text between them merge: an empty paragraph
    // gives one newline, while one holding text gives a newline on both sides. A comment runs to
    // its closing dashes, so a > or a tag inside it does not end it, and an unclosed one swallows
    // the rest. The short forms <!--> and <!---> count as complete comments.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"Hello<br>world", "Hello\nworld"},
        {"Hello<br/>world", "Helloworld"},
        {"Hello<br />world", "Hello\nworld"},
        {"<p>a\nb</p>", "\na\nb\n"},
        {"<script>var x = 1;</script>Text", "Text"},
        {"<script>if (a<b) x()</script>Text", ""},
        {"<header>Top</header>", "Top"},
        {"<html><head><title>T</title></head><body><p>Body</p></body></html>", "\nBody\n"},
        {"<HEAD >x</HEAD>y", "y"},
        {"<style type='text/css'>p{}</ style>z", "z"},
        {"<b>bold</b> &amp; <i>it</i>", "bold & it"},
        {"<p></p>", "\n"},
        {"a <unclosed b", "a "},
        {"<!-- note --><!DOCTYPE html>x", "x"},
        {"a<!-- if x > y --><p>b", "a\nb"},
        {"a<!-- <p>hidden</p> -->b", "ab"},
        {"a<!-- never closed > b", "a"},
        {"<!---->x<!-->y<!--->z", "xyz"},
        {"<script><!-- a > b --></script>c", "c"},
        {"<li>one<li>two", "\none\ntwo"},
        {"<DIV class=x>a</DIV>b", "\na\nb"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(html_to_text(in), out) << in;
}

TEST(Subtitles, Table) {
    // A line of digits is dropped as a cue number unless it follows a timing line: 2024 is lost in
    // the second row but kept as spoken text in the long one. A line just before a timing line,
    // such as intro, is a cue identifier and is dropped too. NOTE must stand as a whole word to
    // start a comment block.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"1\r\n00:00:01,000 --> 00:00:02,000\r\n<i>Hello</i>\r\n", "Hello\n"},
        {"12 monkeys\n2024\n", "12 monkeys\n"},
        {"WEBVTT\n\n00:01.000 --> 00:02.000\nHi &amp; bye\n\n\n\nNext\n", "Hi & bye\n\nNext\n"},
        {"webvtt\nWEBVTT - title\n", ""},
        {"WEBVTT - Chapter 1\nKind: captions\n\nNOTE This is a comment\nthat spans lines\n\nSTYLE\n::cue { color: red }\n\n"
         "REGION\nid:fred\n\nintro\n00:00:01.000 --> 00:00:04.000 line:0 position:20%\n<v Maren>The lamp</v> was lit.\n"
         "Twice.\n\n2\n00:00:05.000 --> 00:00:06.000\n2024\n\nNOTE\nend\n",
         "The lamp was lit.\nTwice.\n\n2024\n\n"},
        {"WEBVTT\n\nNOTES are kept\n", "NOTES are kept\n"},
        {"WEBVTT\n00:01.000 --> 00:02.000\nNo empty line first\n", "No empty line first\n"},
        {"a > b <c\n", "a  b \n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(subtitle_to_text(in), out) << in;
}

TEST(Markdown, Table) {
    // Output lines end in a newline even where the input has none. Paired markers and heading
    // hashes go, while list stars, quote signs, single stars and links stay as typed.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"## **Title** and `code`", "Title and code\n"},
        {"* item", "* item\n"},
        {"#word", "word\n"},
        {"  ###   spaced  \r\n__u__ [link](http://x)", "spaced\nu [link](http://x)\n"},
        {"> quote *em*", "> quote *em*\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(markdown_to_text(in), out) << in;
}

TEST(TidyLines, Table) {
    // A lone carriage return counts as a line break, and Unicode spaces are trimmed like ASCII
    // ones. Trailing blank lines shrink to a single newline, but none is added where the input had
    // none.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"a\n\nb", "a\nb"},
        {"  a  \r\n\r\n\r\n  b\rc", "a\nb\nc"},
        {"\n\n a", "a"},
        {"a\n\n\n", "a\n"},
        {"a", "a"},
        {"", ""},
        {"\u00A0x\u2003", "x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tidy_lines(in), out) << in;
}

class ImportFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own name is part of the path, so tests of this fixture do not share files.
        dir_ = std::filesystem::temp_directory_path() /
               ("ombrix-import-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Binary mode keeps CRLF and NUL bytes exactly as given. The temporary stream is destroyed at
    // the end of its statement, so the file is flushed and closed before the path is returned.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(ImportFiles, TitlesAndRoads) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* title;
        const char* text;
    };
    // The extension picks the converter regardless of case, and unknown or absent ones mean plain
    // text. The title loses just the last extension, so book.tar.gz becomes book.tar, and a
    // leading dot does not start an extension. The name containing byte FF is not valid UTF-8, so
    // it yields the title Untitled and its .md is not recognised.
    const std::vector<Case> cases{
        {"Chapter One.TXT", "# not markdown", "Chapter One", "# not markdown"},
        {"notes", "**plain**", "notes", "**plain**"},
        {"book.tar.gz", "x", "book.tar", "x"},
        {".notes", "y", ".notes", "y"},
        {"Book.Md", "## **Bold**\n", "Book", "Bold\n"},
        {"Page.XHTML", "<p>Hi</p>", "Page", "Hi\n"},
        {"cue.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n", "cue", "Hello\n"},
        {"doc.rtf", "{\\rtf1 caf\\'e9\\par}", "doc", "caf\u00E9\n"},
        {"w1252.txt", "caf\xE9\r\n\r\n\r\nnext  \n\n", "w1252", "caf\u00E9\nnext\n"},
        {"bad\xFFname.md", "## kept as text", "Untitled", "## kept as text"},
        {"utf16.txt", std::string("\xFF\xFEH\0i\0\r\0\n\0", 10), "utf16", "Hi\n"},
    };
    for (const auto& c : cases) {
        const auto r = import_document(write(c.name, c.bytes));
        ASSERT_TRUE(r) << c.name << ": " << r.error().describe();
        EXPECT_EQ(r->title, c.title) << c.name;
        EXPECT_EQ(r->text, c.text) << c.name;
    }
}

TEST_F(ImportFiles, Failures) {
    // These files are readable but leave nothing once converted. U+3000, the ideographic space,
    // counts as blank too.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"blank.txt", " \n\t\n \u3000 "}, {"empty.txt", ""}, {"empty.html", "<p></p>"}, {"e.rtf", ""},
             {"s.srt", "1\n00:00:01,000 --> 00:00:02,000\n"}}) {
        const auto p = write(name, bytes);
        const auto r = import_document(p);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().describe(), "No readable text found in " + p.string());
    }
    const auto missing = dir_ / "missing.txt";
    const auto r = import_document(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "Could not read " + missing.string() + ": No such file or directory");
    // Opening a directory fails with wording that depends on the platform, so just the start of
    // the message is compared.
    const auto d = import_document(dir_);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().describe().starts_with("Could not read ")) << d.error().describe();
}

TEST_F(ImportFiles, EmptyFilesOfEveryFormatFailCleanly) {
    // Container formats and PDF fail on zero bytes before any text is extracted, so they report
    // their own error. An empty message here stands for the no-text wording, which cannot be
    // written in the table because it includes the path.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"e.epub", "Invalid ZIP archive"}, {"e.docx", "Invalid ZIP archive"}, {"e.odt", "Invalid ZIP archive"},
        {"e.pdf", "PDF could not be opened: the file is damaged or not a PDF."},
        {"e.md", ""}, {"e.vtt", ""}, {"e", ""}};
    for (const auto& [name, message] : cases) {
        const auto p = write(name, "");
        const auto r = import_document(p);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().describe(), message.empty() ? "No readable text found in " + p.string() : message) << name;
    }
}

TEST_F(ImportFiles, BackgroundImportAnswersOnce) {
    const auto good = write("story.txt", "Once upon a time\n");
    auto job = spawn_import(good);
    ASSERT_TRUE(job);
    // The timeout turns a job that hangs into a failed test instead of a stuck run.
    auto answer = job->recv_timeout(std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    // Two layers are checked: the outer result says an answer arrived, the inner one says the
    // import succeeded.
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->title, "story");
    EXPECT_EQ((*answer)->text, "Once upon a time\n");
    // A second receive must report that the sender is gone, not a timeout, which shows that one
    // answer was sent and the channel then closed.
    EXPECT_EQ(job->recv_timeout(std::chrono::seconds(5)).error(), RecvError::Disconnected);

    auto failing = spawn_import(dir_ / "missing.pdf");
    ASSERT_TRUE(failing);
    answer = failing->recv_timeout(std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    // A failed import still arrives as an answer; it must not show up as a closed channel.
    EXPECT_FALSE(*answer);
    // A receiver dropped before the answer: the thread ends on its own.
    EXPECT_TRUE(spawn_import(good));
}

}  // namespace
}  // namespace ombrix::reader
