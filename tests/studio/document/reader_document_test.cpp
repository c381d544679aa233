/*
 * These tests pin how plain text turns into words that carry a sentence number, a paragraph flag
 * and a page, and the two rules for single words beneath that: what ends a sentence and how a word
 * is normalized. Small helpers reduce a built document to a vector of sentence numbers or page
 * sizes, so a case compares the whole result at once. Generated texts of exact word counts probe
 * the page limits, and a last test checks on a long mixed text what must hold for any input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio/document/reader_document.hpp"

namespace ombrix::reader {
namespace {

struct EndsCase {
    const char* word;
    bool ends;
};

TEST(ReaderWords, SentenceEndTable) {
    // Closing quotes and brackets after the mark are looked through, so the period in then...)
    // still counts. A comma inside the quotes does not end a sentence, nor do closers with no mark
    // before them. Braces, angle brackets and an opening quote are not closers, so a period before
    // one of them does not count.
    const std::vector<EndsCase> cases{
        {"end.", true},        {"(Yes!)", true},      {"Really?\u2019", true}, {"wait\u2026", true},
        {"then...)", true},    {"Wait\u2026\u201D", true}, {"\"done.\"'", true}, {"[ok?]", true},
        {"Stop,\u201D", false}, {"Mr", false},        {"--", false},           {"\"')", false},
        {"", false},           {"end.}", false},      {"end.>", false},        {"\u201Cend.", true},
        {"\u201Cend", false},  {"x.\u201C", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ends_sentence(c.word), c.ends) << c.word;
}

TEST(ReaderWords, NormalizeTable) {
    // ASCII letters and digits are kept in lower case and everything else is dropped, not
    // transliterated: the accented letter vanishes from the second word, and Cyrillic words or
    // Arabic-Indic digits leave an empty string. An empty norm is therefore a normal result for a
    // real word.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"Don't", "dont"}, {"Caf\u00E9", "caf"}, {"1,200", "1200"}, {"\u2014", ""},
        {"HELLO!", "hello"}, {"\u041F\u0440\u0438\u0432\u0435\u0442", ""}, {"\u0661\u0662", ""},
        {"e-mail", "email"}, {"", ""},
    };
    for (const auto& [word, norm] : cases) EXPECT_EQ(normalize_word(word), norm) << word;
}

std::vector<std::uint64_t> sentences(const ReaderDocument& d) {
    std::vector<std::uint64_t> s;
    for (const auto& w : d.words) s.push_back(w.sentence);
    return s;
}

TEST(ReaderDocumentBuild, EmptyAndBlankTextsHaveNoPages) {
    // The no-break space and the ideographic space count as blank too. Blank text gives no page at
    // all, not one empty page.
    for (const char* text : {"", "   ", "\n\n\r\n", " \t \u00A0\u3000\n"}) {
        const auto d = build_reader_document("t", text);
        EXPECT_TRUE(d.words.empty()) << text;
        EXPECT_TRUE(d.pages.empty()) << text;
    }
}

TEST(ReaderDocumentBuild, OneWord) {
    const auto d = build_reader_document("T", "hello");
    ASSERT_EQ(d.words.size(), 1u);
    // The end of the text closes the paragraph even without a line break.
    EXPECT_TRUE(d.words[0].para_end);
    EXPECT_EQ(d.words[0].sentence, 0u);
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_EQ(d.pages[0].start, 0u);
    // Page ranges are half-open: end is one past the last word.
    EXPECT_EQ(d.pages[0].end, 1u);
    EXPECT_EQ(d.title, "T");
}

TEST(ReaderDocumentBuild, SentencesAndParagraphs) {
    const auto d = build_reader_document("", "One two.\n\nThree");
    ASSERT_EQ(d.words.size(), 3u);
    // The blank line between the paragraphs takes no sentence number of its own.
    EXPECT_EQ(sentences(d), (std::vector<std::uint64_t>{0, 0, 1}));
    EXPECT_FALSE(d.words[0].para_end);
    EXPECT_TRUE(d.words[1].para_end);
    EXPECT_TRUE(d.words[2].para_end);

    // The comma inside the quotes keeps the sentence going; the line break after left starts a new
    // one although no mark stands there.
    const auto q = build_reader_document("", "He said \u201CStop,\u201D and left\nNext one");
    EXPECT_EQ(sentences(q), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 1, 1}));

    // A word of closing quotes alone ends a sentence only as the last word of its line.
    const auto c = build_reader_document("", "a \u201D b\nc");
    EXPECT_EQ(sentences(c), (std::vector<std::uint64_t>{0, 0, 0, 1}));
    EXPECT_EQ(sentences(build_reader_document("", "Wait\u2026 Wait... x")), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(ReaderDocumentBuild, LineBreaksAllCount) {
    for (const char* text : {"a\nb", "a\rb", "a\r\nb"}) {
        const auto d = build_reader_document("", text);
        // The stored text has one form of line break, and a CR LF pair counts once. Two lone CRs,
        // checked below, stay two breaks.
        EXPECT_EQ(d.text, "a\nb");
        ASSERT_EQ(d.words.size(), 2u);
        EXPECT_TRUE(d.words[0].para_end);
        EXPECT_EQ(d.words[1].sentence, 1u);
    }
    EXPECT_EQ(build_reader_document("", "a\r\rb").text, "a\n\nb");
}

TEST(ReaderDocumentBuild, WordsKeepTheirTextAndSplitOnUnicodeSpace) {
    // Spaces at either end make no empty words, and the three wide or no-break spaces each split.
    const auto d = build_reader_document("", "  \u041C\u0438\u0440\u00A0caf\u00E9\u2003x\u3000\"y\"  ");
    ASSERT_EQ(d.words.size(), 4u);
    EXPECT_EQ(d.words[0].text, "\u041C\u0438\u0440");
    EXPECT_EQ(d.words[0].norm, "");
    EXPECT_EQ(d.words[1].text, "caf\u00E9");
    EXPECT_EQ(d.words[3].text, "\"y\"");
    EXPECT_EQ(d.words[3].norm, "y");
}

// Builds n words with single spaces between them and the mark on the last, so a sentence end falls
// at an exact count: words(3, ".") is w w w. with no line break after it.
std::string words(int n, const char* last_mark = "") {
    std::string s;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) s += ' ';
        s += "w";
        if (i == n) s += last_mark;
    }
    return s;
}

std::vector<std::uint64_t> page_sizes(const ReaderDocument& d) {
    std::vector<std::uint64_t> sizes;
    for (const auto& p : d.pages) sizes.push_back(p.end - p.start);
    return sizes;
}

struct PageCase {
    std::string name;
    std::string text;
    std::vector<std::uint64_t> sizes;
};

TEST(ReaderDocumentBuild, PageRuleTable) {
    // A paragraph end cuts a page from 95 words on, a sentence end from 135 on, and 165 words cut
    // in any case. The cases sit on both sides of each limit. With a sentence end at word 134 the
    // page runs on to 165, leaving 174 - 165 = 9 words; at 135 it cuts there and leaves all 40.
    const std::vector<PageCase> cases{
        {"hard cut", words(400), {165, 165, 70}},
        {"paragraph of 100", words(100) + "\n" + words(50), {100, 50}},
        {"paragraph end at 94 does not cut", words(94) + "\n" + words(10), {104}},
        {"paragraph end at 95 cuts", words(95) + "\n" + words(10), {95, 10}},
        {"sentence end at 134 does not cut", words(134, ".") + " " + words(40), {165, 9}},
        {"sentence end at 135 cuts", words(135, ".") + " " + words(40), {135, 40}},
        {"sentence end before 95 ignored", words(50, ".") + " " + words(100), {150}},
        {"short document", words(3), {3}},
    };
    for (const auto& c : cases) {
        const auto d = build_reader_document("", c.text);
        EXPECT_EQ(page_sizes(d), c.sizes) << c.name;
    }
}

TEST(ReaderDocumentBuild, InvariantsHoldOnMixedText) {
    std::string text;
    // The periods 7, 53 and 211 share no factor, so sentence ends, blank lines and lone CRs meet
    // in shifting combinations. At i = 53 a paragraph ends on a word without a mark.
    for (int i = 0; i < 2000; ++i) {
        text += (i % 7 == 0) ? "end. " : "word ";
        if (i % 53 == 0) text += "\n\n";
        if (i % 211 == 0) text += "\r";
    }
    const auto d = build_reader_document("", text);
    // Stops here on failure, because front and back need at least one page.
    ASSERT_FALSE(d.pages.empty());
    EXPECT_EQ(d.pages.front().start, 0u);
    EXPECT_EQ(d.pages.back().end, d.words.size());
    // Together with the two checks above, this shows that the pages cover every word once, with no
    // gap or overlap.
    for (std::size_t p = 0; p < d.pages.size(); ++p) {
        const auto& r = d.pages[p];
        EXPECT_GE(r.end - r.start, 1u);
        EXPECT_LE(r.end - r.start, kPageMaxWords);
        if (p > 0) {
            EXPECT_EQ(r.start, d.pages[p - 1].end);
        }
        // The page stored in each word must agree with the range that holds it.
        for (auto k = r.start; k < r.end; ++k) EXPECT_EQ(d.words[k].page, p);
    }
    for (std::size_t k = 1; k < d.words.size(); ++k) {
        const auto step = d.words[k].sentence - d.words[k - 1].sentence;
        // Sentence numbers may stay or go up by one, so none is skipped; after a paragraph end
        // they must go up.
        EXPECT_LE(step, 1u);
        if (d.words[k - 1].para_end) {
            EXPECT_EQ(step, 1u);
        }
    }
}

}  // namespace
}  // namespace ombrix::reader
