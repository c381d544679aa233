// The importers against documents written by independent converters: every format must give
// the source's words, plus only the extras its producer adds by design. PDFs are held to
// pdftotext on the same file (it joins line-end hyphens and keeps page numbers, so it never
// matches the source), LibreOffice's RTFs to LibreOffice's own text export.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "studio/document/import.hpp"
#include "studio/document/reader_document.hpp"
#include "studio/document/text.hpp"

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

// A text as the reader holds it: trimmed non-empty lines, page breaks as line breaks.
std::string tidied(std::string text) {
    for (auto& c : text)
        if (c == '\f') c = '\n';
    std::string t = tidy_lines(text);
    while (t.ends_with('\n')) t.pop_back();
    return t;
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
        auto out = [&](const fs::path& name) { return shell_quote((dir_ / name).string()); };
        const std::string pandoc = "pandoc -f markdown " + src;
        ASSERT_EQ(run(pandoc + " -s --metadata pagetitle=Lighthouse -o " + out("book.html")), 0);
        ASSERT_EQ(run(pandoc + " -o " + out("book.docx")), 0);
        ASSERT_EQ(run(pandoc + " -o " + out("book.odt")), 0);
        ASSERT_EQ(run(pandoc + " -s -o " + out("book.rtf")), 0);
        ASSERT_EQ(run(pandoc + " -t markdown -o " + out("book.md")), 0);
        ASSERT_EQ(run(pandoc + " --metadata 'title=The Lighthouse Keeper' -o " + out("book.epub")), 0);

        // groff: pandoc's ms set in two columns on short pages, hyphenated, through groff's own
        // PDF writer, so the text runs down one column, up the next and on to the next page.
        ASSERT_EQ(run(pandoc + " -s -t ms -o " + out("book.ms")), 0);
        std::string ms = read_file(dir_ / "book.ms");
        const std::size_t one_column = ms.find("\n.1C\n");
        ASSERT_NE(one_column, std::string::npos);
        ms.replace(one_column, 5, "\n.pl 3.5i\n.nr LL 5i\n.2C\n");
        ASSERT_TRUE(write_file(dir_ / "book.ms", ms));
        ASSERT_EQ(std::system(("groff -ms -Tpdf -K utf8 " + out("book.ms") + " > " + out("groff.pdf") + " 2>/dev/null").c_str()), 0);

        // LibreOffice: one start per output format, the two formats at once (each needs its own
        // profile then), subset fonts with kerning in the PDF.
        fs::create_directories(dir_ / "lo");
        fs::create_directories(dir_ / "lo-text");
        auto office = [&](const char* profile, const std::string& convert, const char* outdir, const std::string& files) {
            return "soffice -env:UserInstallation=file://" + (dir_ / profile).string() + " --headless --convert-to " +
                   convert + " --outdir " + out(outdir) + " " + files + " >/dev/null 2>&1";
        };
        ASSERT_EQ(std::system(("(" + office("profile-a", "pdf", "lo", out("book.odt")) + ") & (" +
                               office("profile-b", "rtf", "lo", out("book.odt")) + "); wait")
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(office("profile-a", "'txt:Text (encoded):UTF8'", "lo-text", out("lo/book.rtf")).c_str()), 0);
        for (const char* f : {"lo/book.pdf", "lo/book.rtf", "lo-text/book.txt", "groff.pdf"})
            ASSERT_TRUE(fs::exists(dir_ / f)) << f;

        std::vector<std::string> paragraphs;
        for (const auto& b : blocks) paragraphs.push_back(plain_text(b.markdown));
        ASSERT_TRUE(write_file(dir_ / "book.ps", corpus_postscript(paragraphs)));
        ASSERT_EQ(run("ps2pdf " + out("book.ps") + " " + out("book.pdf")), 0);
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    static std::vector<std::string> source_norms() { return norms_of(corpus_plain(corpus_blocks())); }

    static ImportedText imported(const fs::path& name) {
        auto r = import_document(dir_ / name);
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().describe());
        return r ? *r : ImportedText{};
    }

    static std::string pdftotext(const fs::path& name) {
        const fs::path txt = dir_ / (name.filename().string() + ".txt");
        EXPECT_EQ(run("pdftotext -enc UTF-8 " + shell_quote((dir_ / name).string()) + " " + shell_quote(txt.string())), 0);
        return read_file(txt);
    }

    static inline fs::path dir_;
};

// What each producer adds to the text by design, as matching forms:
// - Markdown (pandoc's writer): a link keeps its target, and the link's last word runs into it;
// - EPUB (pandoc): a title page with the book's title before the first chapter;
// - HTML, DOCX, ODT and both RTFs: nothing.
TEST_F(Corpus, EveryFormatGivesTheSourceWords) {
    const auto source = source_norms();
    ASSERT_GT(source.size(), 150u);

    auto with_link_target = source;
    for (auto& w : with_link_target)
        if (w == "office") w = "officehttpsexampleorgharbour";
    auto with_title_page = std::vector<std::string>{"the", "lighthouse", "keeper"};
    with_title_page.insert(with_title_page.end(), source.begin(), source.end());

    const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
        {"book.html", source},         {"book.docx", source},         {"book.odt", source},
        {"book.rtf", source},          {"lo/book.rtf", source},       {"book.md", with_link_target},
        {"book.epub", with_title_page},
    };
    for (const auto& [name, expected] : cases) {
        const auto got = imported(name);
        EXPECT_EQ(got.title, "book") << name;
        EXPECT_EQ(joined(norms_of(got.text)), joined(expected)) << name;
        // Accents, typographic marks and CJK come through as written (pandoc's Markdown writes
        // its quotes plain).
        std::vector<std::string> pieces{"caf\u00E9 au lait", "\u6D77\u8FBA\u306E\u706F\u53F0\u3002 \uB4F1\uB300\uC9C0\uAE30"};
        if (std::string_view(name) != "book.md") {
            pieces.emplace_back("didn\u2019t");
            pieces.emplace_back("\u201CNobody reads it,\u201D");
        }
        for (const auto& piece : pieces) EXPECT_NE(got.text.find(piece), std::string::npos) << name << ": " << piece;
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

TEST_F(Corpus, LibreOfficeRtfAgreesWithItsOwnTextExport) {
    EXPECT_EQ(tidied(imported("lo/book.rtf").text), tidied(decode_text_bytes(read_file(dir_ / "lo-text/book.txt"))));
}

TEST_F(Corpus, PdfsAgreeWithPdftotext) {
    for (const char* name : {"lo/book.pdf", "groff.pdf", "book.pdf"}) {
        const std::string ours = imported(name).text;
        EXPECT_EQ(tidied(ours), tidied(pdftotext(name))) << name;
        EXPECT_NE(ours.find("Maren kept the lamp"), std::string::npos) << name;
    }
    // What the files hold that used to go wrong: LibreOffice's fonts are subsets with maps of
    // their own, and groff hyphenates at line ends, which the text joins again.
    EXPECT_EQ(run("pdffonts " + shell_quote((dir_ / "lo/book.pdf").string()) + " | grep -q '^[A-Z]\\{6\\}+'"), 0);
    EXPECT_EQ(run("pdftotext -raw " + shell_quote((dir_ / "groff.pdf").string()) + " - | grep -q '[a-z]-$'"), 0);
    EXPECT_EQ(run("pdfinfo " + shell_quote((dir_ / "groff.pdf").string()) + " | grep -q '^Pages: *[3-9]'"), 0);
    const std::string groff = imported("groff.pdf").text;
    for (std::size_t at = groff.find("-\n"); at != std::string::npos; at = groff.find("-\n", at + 1))
        EXPECT_FALSE(at > 0 && std::isalpha(static_cast<unsigned char>(groff[at - 1]))) << groff.substr(at - 20, 40);
    EXPECT_NE(imported("lo/book.pdf").text.find("caf\u00E9 au lait"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::reader
