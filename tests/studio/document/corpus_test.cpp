// The importers against documents written by independent converters: every format must give
// the source's words, plus only the extras its producer adds by design.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "studio/document/import.hpp"
#include "studio/document/reader_document.hpp"

namespace ombrix::reader {
namespace {

namespace fs = std::filesystem;
using namespace test;

std::vector<std::string> norms_of(std::string text) {
    std::vector<std::string> out;
    for (const auto& w : build_reader_document("", std::move(text)).words)
        if (!w.norm.empty()) out.push_back(w.norm);
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += w + " ";
    return s;
}

class Corpus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string templ = (fs::temp_directory_path() / "ombrix-corpus-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        const auto blocks = corpus_blocks();
        ASSERT_TRUE(write_file(dir_ / "source.md", corpus_markdown(blocks)));
        const std::string src = shell_quote((dir_ / "source.md").string());
        auto out = [&](const char* name) { return shell_quote((dir_ / name).string()); };
        const std::string pandoc = "pandoc -f markdown " + src;
        ASSERT_EQ(run(pandoc + " -s --metadata pagetitle=Lighthouse -o " + out("book.html")), 0);
        ASSERT_EQ(run(pandoc + " -o " + out("book.docx")), 0);
        ASSERT_EQ(run(pandoc + " -o " + out("book.odt")), 0);
        ASSERT_EQ(run(pandoc + " -s -o " + out("book.rtf")), 0);
        ASSERT_EQ(run(pandoc + " -t markdown -o " + out("book.md")), 0);
        ASSERT_EQ(run(pandoc + " --metadata 'title=The Lighthouse Keeper' -o " + out("book.epub")), 0);

        std::vector<std::string> paragraphs;
        for (const auto& b : blocks) paragraphs.push_back(plain_text(b.markdown));
        ASSERT_TRUE(write_file(dir_ / "book.ps", corpus_postscript(paragraphs)));
        ASSERT_EQ(run("ps2pdf " + out("book.ps") + " " + out("book.pdf")), 0);
        ASSERT_EQ(run("pdftotext -enc UTF-8 " + out("book.pdf") + " " + out("book.pdf.txt")), 0);
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    static std::vector<std::string> source_norms() { return norms_of(corpus_plain(corpus_blocks())); }

    static ImportedText imported(const char* name) {
        auto r = import_document(dir_ / name);
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().describe());
        return r ? *r : ImportedText{};
    }

    static inline fs::path dir_;
};

// What each producer adds to the text by design, as matching forms:
// - Markdown (pandoc's writer): a link keeps its target, and the link's last word runs into it;
// - EPUB (pandoc): a title page with the book's title before the first chapter;
// - HTML, DOCX, ODT, RTF and the Ghostscript PDF: nothing.
TEST_F(Corpus, EveryFormatGivesTheSourceWords) {
    const auto source = source_norms();
    ASSERT_GT(source.size(), 150u);

    auto with_link_target = source;
    for (auto& w : with_link_target)
        if (w == "office") w = "officehttpsexampleorgharbour";
    auto with_title_page = std::vector<std::string>{"the", "lighthouse", "keeper"};
    with_title_page.insert(with_title_page.end(), source.begin(), source.end());

    const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
        {"book.html", source},        {"book.docx", source}, {"book.odt", source}, {"book.rtf", source},
        {"book.md", with_link_target}, {"book.epub", with_title_page}, {"book.pdf", source},
    };
    for (const auto& [name, expected] : cases) {
        const auto got = imported(name);
        EXPECT_EQ(got.title, "book") << name;
        EXPECT_EQ(joined(norms_of(got.text)), joined(expected)) << name;
    }
}

TEST_F(Corpus, WordProcessorParagraphsAreLines) {
    std::string expected;
    for (const auto& b : corpus_blocks()) expected += (expected.empty() ? "" : "\n") + plain_text(b.markdown);
    for (const char* name : {"book.docx", "book.odt"}) {
        std::string got = imported(name).text;
        if (got.ends_with('\n')) got.pop_back();
        EXPECT_EQ(got, expected) << name;
    }
}

TEST_F(Corpus, PdfAgreesWithASecondReader) {
    const auto ours = norms_of(imported("book.pdf").text);
    const auto theirs = norms_of(read_file(dir_ / "book.pdf.txt"));
    EXPECT_EQ(joined(ours), joined(theirs));
    // Accents survive the Latin-1 font encoding.
    EXPECT_NE(imported("book.pdf").text.find("caf\u00E9"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::reader
