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

TEST(Hostile, DeeplyNestedXml) {
    std::string xml;
    for (int k = 0; k < 1'000'000; ++k) xml += "<a>";
    xml += "<text:p>deep</text:p>";
    const auto r = odt_to_text(ZipBuilder().add("content.xml", xml).build());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "deep\n");
}

TEST(Hostile, PdfStreamWhoseLengthPointsPastTheEnd) {
    const std::string good = "1 0 obj\n<< /Length 16 >>\nstream\nBT (kept) Tj ET\nendstream\nendobj\n";
    const std::string bad = "2 0 obj\n<< /Length 999999999 >>\nstream\nBT (cut) Tj ET";
    EXPECT_EQ(*pdf_extract_text("%PDF-1.4\n" + good + bad), "kept\n\n");
    EXPECT_EQ(pdf_extract_text("%PDF-1.4\n" + bad).error().describe(), kPdfNoTextLayer);
    const std::string flate_cut = "3 0 obj\n<< /Length 999999 /Filter /FlateDecode >>\nstream\n" +
                                  test::deflate_bytes("BT (x) Tj ET", 15).substr(0, 6) + "\nendstream\n";
    EXPECT_EQ(*pdf_extract_text("%PDF-1.4\n" + good + flate_cut), "kept\n\n");
}

TEST(Hostile, PdfFlateBombIsDropped) {
    const std::string pdf = test::pdf_with_streams({
        {"/Filter /FlateDecode", test::deflate_zeros_mib(2048, 15)},
        {"", "BT (after the bomb) Tj ET"},
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(*pdf_extract_text(pdf), "after the bomb\n\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_LT(peak_rss_mib(), kMemoryBoundMiB);
}

TEST(Hostile, PdfTextIsCapped) {
    std::string content = "BT ";
    for (int k = 0; k < 400'000; ++k) content += "(lots of words here ) Tj ";
    content += "ET";
    std::vector<std::pair<std::string, std::string>> streams;
    const std::string packed = test::deflate_bytes(content, 15);
    for (int k = 0; k < 3; ++k) streams.emplace_back("/Filter /FlateDecode", packed);
    const auto r = pdf_extract_text(test::pdf_with_streams(streams));
    ASSERT_TRUE(r);
    EXPECT_LE(r->size(), kMaxDocumentText);
    EXPECT_GT(r->size(), kMaxDocumentText / 2);
}

TEST(Hostile, PdfBareStringsDoNotPileUp) {
    std::string content = "BT ";
    for (int k = 0; k < 2'000'000; ++k) content += "()";
    content += "(end) Tj ET";
    EXPECT_EQ(*pdf_extract_text(test::content_pdf(content)), "end\n\n");
}

TEST(Hostile, PdfCmapOfEndlessRanges) {
    std::string cmap = "begincmap\n1 beginbfrange\n";
    for (std::uint32_t k = 0; k < 300'000; ++k) cmap += fmt::format("<{:08X}> <{:08X}> <0041>\n", k * 513, k * 513 + 512);
    cmap += "endbfrange\nendcmap\n";
    const auto t0 = std::chrono::steady_clock::now();
    PdfCodeMap map;
    pdf_read_cmap(cmap, map);
    EXPECT_EQ(map.size(), kMaxCmapCodes);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(Hostile, PdfCodeMappedToLongTextRepeated) {
    // 61 UTF-16 units for one code, shown eight at a time, 200000 times: cut at the text limit.
    const std::string cmap = "begincmap\n1 beginbfchar\n<0001> <" + std::string(4 * 60, '0') +
                             "0041>\nendbfchar\nendcmap";
    std::string content = "BT ";
    for (int k = 0; k < 200'000; ++k) content += "<0001 0001 0001 0001 0001 0001 0001 0001> Tj ";
    content += "ET";
    const auto r = pdf_extract_text(test::pdf_with_streams({{"", cmap}, {"", content}}));
    ASSERT_TRUE(r);
    EXPECT_LE(r->size(), kMaxDocumentText);
    EXPECT_GT(r->size(), kMaxDocumentText / 2);
    // A destination longer than the bound is void, so the code reads as its own character.
    const std::string long_dest = "begincmap\n1 beginbfchar\n<0002> <" + std::string(260, 'A') +
                                  ">\nendbfchar\nendcmap";
    EXPECT_EQ(*pdf_extract_text(test::pdf_with_streams({{"", long_dest}, {"", "BT <0002> Tj ET"}})), "\x02\n\n");
}

TEST(Hostile, ScansStayLinear) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string amps(4'000'000, '&');
    EXPECT_EQ(decode_html_entities(amps).size(), amps.size());
    EXPECT_EQ(html_to_text(amps).size(), amps.size());
    std::string lts = "BT ";
    for (int k = 0; k < 1'000'000; ++k) lts += "< ";
    EXPECT_EQ(*pdf_extract_text(test::content_pdf(lts + "(x) Tj ET")), "x\n\n");
    std::string rtf(4'000'000, '\\');
    EXPECT_EQ(rtf_to_text(rtf), std::string(2'000'000, '\\'));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ombrix::reader
