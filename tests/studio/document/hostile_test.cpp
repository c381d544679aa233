// Files made to hurt the importers: each must end quickly with a clear message or a partial
// text, inside bounded memory.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <string>

#include "fixtures.hpp"
#include "studio/document/import.hpp"
#include "studio/document/inflate.hpp"
#include "studio/document/pdf.hpp"
#include "studio/document/rtf.hpp"
#include "studio/document/text.hpp"
#include "studio/document/zip.hpp"
#include "studio/document/zip_documents.hpp"

namespace ombrix::reader {
namespace {

using test::ZipBuilder;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Peak resident memory of this process so far; far below what the hostile files expand to.
std::size_t peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<std::size_t>(u.ru_maxrss) / 1024;
}
constexpr std::size_t kMemoryBoundMiB = 1024;

// 4 GiB of zeros in about 4 MB of deflate data.
const std::string& gigabyte_bomb() {
    static const std::string bomb = test::deflate_zeros_mib(4096);
    return bomb;
}

TEST(Hostile, ZipEntryInflatingToGigabytesIsCut) {
    const std::string a = ZipBuilder().add_raw("word/document.xml", gigabyte_bomb(), 8).build();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = docx_to_text(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(),
              fmt::format("ZIP deflate error in word/document.xml: inflated size exceeds the limit of {} MiB",
                          kMaxInflatedEntry >> 20));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_LT(peak_rss_mib(), kMemoryBoundMiB);
}

TEST(Hostile, BudgetCoversAllEntriesOfOneImport) {
    // Entries just under the per-entry cap: together they pass the import's budget.
    const std::size_t each = kMaxInflatedEntry - kMiB;
    const std::string chunk = test::deflate_zeros_mib(each / kMiB);
    InflateBudget budget;
    std::size_t ok = 0;
    std::string last_error;
    for (int k = 0; k < 8; ++k) {
        auto r = inflate_stream(chunk, DeflateWrapper::Raw, budget);
        if (r)
            ++ok;
        else
            last_error = r.error().message;
    }
    EXPECT_EQ(ok, kMaxInflatedTotal / each);
    EXPECT_EQ(last_error, "inflated data exceeds the limit for one document");
}

TEST(Hostile, EpubSpineRepeatingOneChapterAMillionTimes) {
    std::string spine;
    spine.reserve(20'000'000);
    for (int k = 0; k < 1'000'000; ++k) spine += "<itemref idref=\"c\"/>";
    std::string chapter = "<p>";
    for (int k = 0; k < 20000; ++k) chapter += "word ";
    chapter += "</p>";
    const std::string a =
        ZipBuilder()
            .add("content.opf", "<package><manifest><item id=\"c\" href=\"c.xhtml\"/></manifest><spine>" + spine +
                                    "</spine></package>")
            .add("c.xhtml", chapter)
            .build();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = epub_to_text(a);
    ASSERT_TRUE(r);
    EXPECT_LE(r->size(), kMaxDocumentText);
    EXPECT_GT(r->size(), kMaxDocumentText - 200'000);
    EXPECT_TRUE(r->starts_with("\nword word"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_LT(peak_rss_mib(), kMemoryBoundMiB);
}

TEST(Hostile, TruncatedZips) {
    const std::string good = ZipBuilder().add("content.xml", "<text:p>" + std::string(20000, 'x') + "</text:p>").build();
    // Cut anywhere: never a crash, always a message (the end record is gone).
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{21}, std::size_t{100}, good.size() / 2,
                            good.size() - 1}) {
        const auto r = odt_to_text(std::string_view(good).substr(0, cut));
        EXPECT_FALSE(r) << cut;
    }
    // The directory survives but the entry data was cut short.
    const std::string body = test::deflate_bytes("<text:p>" + std::string(20000, 'y') + "z</text:p>");
    const std::string cut = ZipBuilder().add_raw("content.xml", body.substr(0, body.size() / 2), 8).build();
    EXPECT_EQ(odt_to_text(cut).error().describe(), "ZIP deflate error in content.xml: incomplete deflate stream");
    // Records claimed and offsets pointing past the end.
    std::string lying = ZipBuilder().add("content.xml", "<text:p>a</text:p>").build();
    lying[lying.size() - 22 + 10] = '\xFF';
    lying[lying.size() - 22 + 11] = '\xFF';
    EXPECT_EQ(*odt_to_text(lying), "a\n");
    std::string past = ZipBuilder().add_raw("content.xml", "abc", 0).build();
    past[past.size() - 22 - 46 - 11 + 42 + 3] = '\x7F';  // local header offset of the one record
    EXPECT_EQ(odt_to_text(past).error().describe(), "Bad local ZIP header for content.xml");
}

TEST(Hostile, DeeplyNestedRtfGroups) {
    const std::size_t depth = 5'000'000;
    std::string rtf(depth, '{');
    rtf += "\\fonttbl deep";
    rtf += std::string(depth, '}');
    rtf += "after";
    rtf += std::string(depth, '{');
    rtf += "open";
    EXPECT_EQ(rtf_to_text(rtf), "afteropen");
}

TEST(Hostile, RtfFontTableOfMillionsOfFonts) {
    std::string rtf = "{\\rtf1{\\fonttbl";
    for (int k = 0; k < 2'000'000; ++k) rtf += fmt::format("{{\\f{}\\fcharset128 F;}}", k);
    rtf += "}{\\f1999999 \\'82\\'b1}{\\f1 \\'82\\'b1}}";
    // Fonts past the first few thousand are not kept; their text reads in the document's page.
    EXPECT_EQ(rtf_to_text(rtf), "\u201A\u00B1\u3053");
    EXPECT_LT(peak_rss_mib(), kMemoryBoundMiB);
}

TEST(Hostile, DeeplyNestedXml) {
    std::string xml;
    for (int k = 0; k < 1'000'000; ++k) xml += "<a>";
    xml += "<text:p>deep</text:p>";
    const auto r = odt_to_text(ZipBuilder().add("content.xml", xml).build());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "deep\n");
}

TEST(Hostile, PdfFlateBombIsStoppedByTheCpuLimit) {
    // 2 GiB of zeros as a page's content keeps the reader busy for many seconds; it works in a
    // process of its own, so the CPU limit ends it and this process's memory stays small.
    const std::string pdf = test::pdf_of_streams({
        {"/Filter /FlateDecode", test::deflate_zeros_mib(2048, 15)},
        {"", "BT /F1 12 Tf 72 700 Td (after the bomb) Tj ET"},
    });
    PdfLimits limits;
    limits.cpu_seconds = 2;
    limits.wall = std::chrono::seconds(20);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = pdf_extract_text(pdf, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(),
              "PDF reading was stopped after 2 s of work; the file may be damaged or hostile.");
    EXPECT_LT(peak_rss_mib(), kMemoryBoundMiB);
}

TEST(Hostile, PdfWallTimeLimit) {
    // The same file against the clock alone.
    const std::string pdf = test::pdf_of_streams({{"/Filter /FlateDecode", test::deflate_zeros_mib(2048, 15)}});
    PdfLimits limits;
    limits.wall = std::chrono::milliseconds(500);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = pdf_extract_text(pdf, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "PDF reading was stopped after 0.5 s; the file may be damaged or hostile.");
}

TEST(Hostile, PdfTextIsCapped) {
    // One page of 4 KB of text shown 6000 times: past the text limit, which keeps its front.
    std::vector<std::string> lines(60, std::string(60, 'w'));
    for (auto& l : lines)
        for (std::size_t k = 5; k < l.size(); k += 6) l[k] = ' ';
    const auto r = pdf_extract_text(test::pdf_repeating_page(test::text_page(lines), 6000));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_LE(r->size(), kMaxDocumentText);
    EXPECT_GT(r->size(), kMaxDocumentText - 8192);
}

TEST(Hostile, PdfPageTreeThatLoops) {
    // The page tree names itself as its own kid.
    std::string pdf = test::simple_pdf({"BT /F1 12 Tf 72 700 Td (x) Tj ET"});
    const std::string kids = "/Kids [4 0 R ]";
    pdf.replace(pdf.find(kids), kids.size(), "/Kids [2 0 R ]");
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = pdf_extract_text(pdf);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(Hostile, ScansStayLinear) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string amps(4'000'000, '&');
    EXPECT_EQ(decode_html_entities(amps).size(), amps.size());
    EXPECT_EQ(html_to_text(amps).size(), amps.size());
    std::string rtf(4'000'000, '\\');
    EXPECT_EQ(rtf_to_text(rtf), std::string(2'000'000, '\\'));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ombrix::reader
