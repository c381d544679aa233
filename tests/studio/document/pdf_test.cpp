// PDF text through the helper process, against pdftotext on the same files.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "fixtures.hpp"
#include "studio/document/child_process.hpp"
#include "studio/document/pdf.hpp"

namespace ombrix::reader {
namespace {

namespace fs = std::filesystem;
using test::simple_pdf;
using test::text_page;

std::string text_of(const std::string& pdf, const PdfLimits& limits = {}) {
    const auto r = pdf_extract_text(pdf, limits);
    return r ? *r : "<" + r.error().describe() + ">";
}

std::string quoted(std::string_view message) { return "<" + std::string(message) + ">"; }

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "ombrix-pdf-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string pdftotext(const std::string& pdf) {
        test::write_file(dir_ / "f.pdf", pdf);
        EXPECT_EQ(test::run("pdftotext -enc UTF-8 " + test::shell_quote((dir_ / "f.pdf").string()) + " " +
                            test::shell_quote((dir_ / "f.txt").string())),
                  0);
        return test::read_file(dir_ / "f.txt");
    }

    // Both readers' lines, blank ones and page breaks left out.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::string line;
        for (const char c : text + "\n") {
            if (c == '\n' || c == '\f') {
                if (!line.empty()) out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }

    fs::path dir_;
};

using PdfText = TempDir;

TEST_F(PdfText, PagesInOrderWithKerningAndHyphensJoined) {
    const std::vector<std::string> pages{
        // Kerned words drawn in pieces, and a word broken at the line end with a hyphen.
        "BT /F1 12 Tf 72 720 Td [(Mar) 30 (ch) -250 (fr) 40 (esh)] TJ 0 -14 Td (The Work-) Tj 0 -14 Td "
        "(ers went home.) Tj ET",
        text_page({"Second page, first line", "second line"}),
        // Drawn bottom line first: reading order puts the top line first.
        "BT /F1 12 Tf 72 400 Td (lower line) Tj ET BT /F1 12 Tf 72 700 Td (upper line) Tj ET",
    };
    const std::string pdf = simple_pdf(pages);
    const std::string ours = text_of(pdf);
    EXPECT_EQ(lines(ours), (std::vector<std::string>{"March fresh", "The Workers went home.", "Second page, first line",
                                                      "second line", "upper line", "lower line"}))
        << ours;
    EXPECT_EQ(lines(ours), lines(pdftotext(pdf)));
}

TEST_F(PdfText, FilesWithoutText) {
    const std::string no_text = quoted(kPdfNoTextLayer);
    EXPECT_EQ(text_of(simple_pdf({"0 0 m 100 100 l S"})), no_text);
    EXPECT_EQ(text_of(simple_pdf({"BT /F1 12 Tf 72 700 Td ( ) Tj ET", ""})), no_text);
}

TEST_F(PdfText, FilesThePdfLibraryRefuses) {
    const std::string damaged = quoted(kPdfDamaged);
    EXPECT_EQ(text_of(""), damaged);
    EXPECT_EQ(text_of("not a pdf at all"), damaged);
    // A header and a catalog whose page tree is missing.
    EXPECT_EQ(text_of("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"),
              damaged);
    // The front of a real file, its cross-reference table and most objects cut away.
    const std::string good = simple_pdf({text_page({"cut short"})});
    EXPECT_EQ(text_of(good.substr(0, 20)), damaged);
}

TEST_F(PdfText, PasswordProtected) {
    const std::string plain = simple_pdf({text_page({"secret words"})});
    test::write_file(dir_ / "plain.pdf", plain);
    const auto gs = [&](const std::string& passwords, const char* out) {
        return test::run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite " + passwords + " -sOutputFile=" +
                         test::shell_quote((dir_ / out).string()) + " " + test::shell_quote((dir_ / "plain.pdf").string()));
    };
    ASSERT_EQ(gs("-sOwnerPassword=owner -sUserPassword=user", "locked.pdf"), 0);
    ASSERT_EQ(gs("-sOwnerPassword=owner", "owner-only.pdf"), 0);
    EXPECT_EQ(text_of(test::read_file(dir_ / "locked.pdf")), quoted(kPdfLocked));
    // Restrictions without a password to open: the text is readable, as in any viewer.
    EXPECT_EQ(lines(text_of(test::read_file(dir_ / "owner-only.pdf"))), std::vector<std::string>{"secret words"});
}

TEST_F(PdfText, MemoryLimitIsAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds do not cap the helper's address space";
#endif
    PdfLimits tight;
    tight.memory_mib = 8;  // less than the reader needs to start
    EXPECT_EQ(text_of(simple_pdf({text_page({"a"})}), tight),
              "<PDF reading was stopped at its memory limit of 8 MiB; the file may be damaged or hostile.>");
}

TEST_F(PdfText, LongTextIsCut) {
    std::vector<std::string> pages;
    const std::vector<std::string> page(50, "words words words words words words words words words words words");
    for (int k = 0; k < 3000; ++k) pages.push_back(text_page(page));  // about 10 MB of text
    PdfLimits limits;
    const auto r = pdf_extract_text(simple_pdf(pages), limits);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_GT(r->size(), std::size_t{9} << 20);
}

// The child runner itself, with ordinary programs standing in for a helper gone wrong.
TEST(ChildRun, CrashTimeOutAndEndlessOutput) {
    using End = ChildOutcome::End;
    ChildRun crash{{"/bin/sh", "-c", "kill -SEGV $$"}, -1, std::chrono::seconds(10), 100};
    auto r = run_child(crash);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, End::Signalled);
    EXPECT_EQ(r->code, SIGSEGV);

    const auto t0 = std::chrono::steady_clock::now();
    ChildRun sleeper{{"/bin/sleep", "30"}, -1, std::chrono::milliseconds(200), 100};
    r = run_child(sleeper);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, End::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    // Output that never ends, and a child that closes its output but keeps running.
    ChildRun yes{{"/usr/bin/yes"}, -1, std::chrono::seconds(10), 1 << 20};
    r = run_child(yes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, End::OutputCapped);
    EXPECT_EQ(r->output.size(), std::size_t{1} << 20);
    ChildRun lingers{{"/bin/sh", "-c", "exec >&-; sleep 30"}, -1, std::chrono::milliseconds(300), 100};
    r = run_child(lingers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, End::TimedOut);

    ChildRun fine{{"/bin/sh", "-c", "printf hi; exit 7"}, -1, std::chrono::seconds(10), 100};
    r = run_child(fine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, End::Exited);
    EXPECT_EQ(r->code, 7);
    EXPECT_EQ(r->output, "hi");

    EXPECT_FALSE(run_child({{"/nonexistent/helper"}, -1, std::chrono::seconds(1), 10}));
    EXPECT_FALSE(run_child({{"relative/helper"}, -1, std::chrono::seconds(1), 10}));
}

}  // namespace
}  // namespace ombrix::reader
