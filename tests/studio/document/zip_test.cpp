/*
 * Checks the path from archive bytes to document text in layers: ZIP directory and entries, the
 * XML event reader, then the ODT, DOCX and EPUB converters built on such archives. Archives are
 * made in memory with ZipBuilder, so a test can also produce damaged ones by writing raw entry
 * data or patching bytes. Small helpers wrap a fragment in the markup its format needs, which
 * keeps the tables down to the part under test. Errors are compared by their full message, so
 * changing the wording of one breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "studio/document/xml.hpp"
#include "studio/document/zip.hpp"
#include "studio/document/zip_documents.hpp"

namespace ombrix::reader {
namespace {

using test::ZipBuilder;

// Gives success a printable value, so a call that should have failed shows up as <ok> in the
// comparison instead of having error() called on a result without one.
std::string message(const auto& r) { return r ? std::string("<ok>") : r.error().describe(); }

TEST(Zip, DirectoryAndEntries) {
    const std::string a = ZipBuilder().add("a.txt", "stored text", 0).add("b.txt", "deflated text").build();
    const auto dir = zip_read_directory(a);
    ASSERT_TRUE(dir);
    ASSERT_EQ(dir->size(), 2u);
    EXPECT_EQ((*dir)[0].name, "a.txt");
    // The second entry names no method, so this also fixes the builder's default: 8 is deflate,
    // while 0 stores the bytes as they are.
    EXPECT_EQ((*dir)[1].method, 8);
    EXPECT_EQ(*zip_read_entry(a, (*dir)[0]), "stored text");
    EXPECT_EQ(*zip_read_entry(a, (*dir)[1]), "deflated text");
    // An archive without entries is valid and gives an empty list, not an error.
    EXPECT_TRUE(zip_read_directory(ZipBuilder().build())->empty());
}

TEST(Zip, CommentSearchWindow) {
    // The end record is 22 bytes plus a comment whose length is a 16-bit field, so it can start at
    // most 22 + 65535 = 65557 bytes before the end. One extra byte pushes it out of that window,
    // and the search must give up.
    const std::string longest = ZipBuilder().add("x", "y").build(std::string(65535, 'c'));
    ASSERT_TRUE(zip_read_directory(longest));
    EXPECT_EQ(message(zip_read_directory(longest + "!")), "ZIP central directory not found");
}

TEST(Zip, DirectoryFailures) {
    EXPECT_EQ(message(zip_read_directory("")), "Invalid ZIP archive");
    // 21 bytes is one short of the smallest end record, so the size check answers. The 100 bytes
    // below are long enough but hold no signature, so the search answers.
    EXPECT_EQ(message(zip_read_directory(std::string(21, 'P'))), "Invalid ZIP archive");
    EXPECT_EQ(message(zip_read_directory(std::string(100, 'x'))), "ZIP central directory not found");
    std::string bad = ZipBuilder().add("x", "y").build();
    // The last two bytes are the comment length and the four before them the little-endian
    // directory offset, so size - 3 is its highest byte. Setting it to 7F makes the offset at
    // least 0x7F000000.
    bad[bad.size() - 3] = '\x7F';  // directory offset far past the end
    EXPECT_EQ(message(zip_read_directory(bad)), "Corrupt ZIP central directory offset");
}

TEST(Zip, ClaimedRecordsBeyondTheDirectoryStopQuietly) {
    ZipBuilder b;
    for (const char* n : {"1", "2", "3", "4"}) b.add(n, "data");
    // The end record claims 10 entries where 4 exist. The stated count is not relied on: reading
    // stops where the records do and keeps what was found.
    const auto dir = zip_read_directory(b.build({}, 10));
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->size(), 4u);
}

TEST(Zip, EntryFailures) {
    // add_raw stores the data as given under the stated method number. A first byte of FF selects
    // deflate's reserved block type, so decoding fails at once.
    const std::string a = ZipBuilder().add_raw("odd.bin", "abc", 12).add_raw("bad.bin", "\xFF\xFF\xFF", 8).build();
    const auto dir = *zip_read_directory(a);
    EXPECT_EQ(message(zip_read_entry(a, dir[0])), "Unsupported ZIP compression method 12 in odd.bin");
    EXPECT_EQ(message(zip_read_entry(a, dir[1])), "ZIP deflate error in bad.bin: corrupt deflate stream");
    ZipEntry moved = dir[0];
    // Offset 1 lies inside the first local header, so the signature there does not match.
    moved.local_header_offset = 1;
    EXPECT_EQ(message(zip_read_entry(a, moved)), "Bad local ZIP header for odd.bin");
    // Just 10 bytes remain from here, too few for the 30-byte fixed part of a local header.
    moved.local_header_offset = static_cast<std::uint32_t>(a.size() - 10);
    EXPECT_EQ(message(zip_read_entry(a, moved)), "Bad local ZIP header for odd.bin");
    // Adding the 30-byte header size in 32 bits would wrap round to 14 and look like a valid
    // position, so this guards the bounds check against overflow.
    moved.local_header_offset = 0xFFFFFFF0u;
    EXPECT_EQ(message(zip_read_entry(a, moved)), "Bad local ZIP header for odd.bin");

    // Half of a good stream contains no wrong bits, it merely ends early. That must be reported as
    // incomplete rather than corrupt, and not returned as shortened text.
    const std::string body = test::deflate_bytes(std::string(5000, 'q') + "tail");
    const std::string cut = ZipBuilder().add_raw("cut.txt", body.substr(0, body.size() / 2), 8).build();
    EXPECT_EQ(message(zip_read_entry(cut, (*zip_read_directory(cut))[0])),
              "ZIP deflate error in cut.txt: incomplete deflate stream");
}

struct XmlCase {
    const char* xml;
    const char* events;
};

// Writes the reader's events as one compact string so that a whole parse can be compared at once.
// Start and Empty leave the switch to have their attributes added and the bracket closed; the
// other kinds append their mark and continue with the next event. The loop has no condition of its
// own and ends at Eof or Error, and ERR is added after the events already seen.
std::string trace(std::string_view xml) {
    XmlReader r(xml);
    std::string out;
    for (XmlEvent ev = r.next();; ev = r.next()) {
        switch (ev.kind) {
            case XmlKind::Start: out += "S(" + std::string(ev.name); break;
            case XmlKind::Empty: out += "E(" + std::string(ev.name); break;
            case XmlKind::End: out += "/(" + std::string(ev.name) + ")"; continue;
            case XmlKind::Text: out += "T[" + std::string(ev.text) + "]"; continue;
            case XmlKind::CData: out += "C[" + std::string(ev.text) + "]"; continue;
            case XmlKind::Comment: out += "!"; continue;
            case XmlKind::Decl: out += "D"; continue;
            case XmlKind::PI: out += "P"; continue;
            case XmlKind::DocType: out += "Y"; continue;
            case XmlKind::GeneralRef: out += "&" + std::string(ev.name) + ";"; continue;
            case XmlKind::Eof: return out;
            case XmlKind::Error: return out + "ERR";
        }
        auto attrs = ev.attributes();
        for (XmlAttribute a; attrs.next(a);) out += " " + std::string(a.key) + "=" + std::string(a.value);
        out += ")";
    }
}

TEST(Xml, EventTable) {
    // A reference splits the text around it and is reported undecoded, with #233 as its name,
    // while an ampersand without a semicolon stays text. An attribute without a value reads as
    // empty, and one with an unquoted value is skipped. A > inside quotes does not end a tag.
    // Wrong nesting and cut-off markup are errors, but input that ends in plain text with an
    // element still open simply reaches the end.
    const std::vector<XmlCase> cases{
        {"<?xml version='1.0'?><a x=\"1\" y='2'>t</a>", "DS(a x=1 y=2)T[t]/(a)"},
        {"<a:b><c/><d k = \"v\" /></a:b>", "S(a:b)E(c)E(d k=v)/(a:b)"},
        {"<a> sp </a>", "S(a)T[ sp ]/(a)"},
        {"<a>x&amp;y&#233;&z</a>", "S(a)T[x]&amp;T[y]&#233;T[&z]/(a)"},
        {"<a><![CDATA[<raw>]]><!-- c --><?pi x?></a>", "S(a)C[<raw>]!P/(a)"},
        {"<!DOCTYPE html [<!ENTITY e \"x>\">]><a/>", "YE(a)"},
        {"<a flag k=v ok='1'/>", "E(a flag= ok=1)"},
        {"<a t=\"1>2\">x</a>", "S(a t=1>2)T[x]/(a)"},
        {"<a><b></a>", "S(a)S(b)ERR"},
        {"</a>", "ERR"},
        {"<a><!-- open", "S(a)ERR"},
        {"<a><b", "S(a)ERR"},
        {"<a>open", "S(a)T[open]"},
    };
    for (const auto& c : cases) EXPECT_EQ(trace(c.xml), c.events) << c.xml;
}

TEST(Xml, ErrorDescribesMismatch) {
    XmlReader r("<text:p>x</text:h>");
    XmlEvent ev;
    // Stopping at Eof as well means a reader that misses the mismatch fails the assertion below
    // instead of being asked for events past the end.
    while ((ev = r.next()).kind != XmlKind::Error && ev.kind != XmlKind::Eof) {
    }
    ASSERT_EQ(ev.kind, XmlKind::Error);
    EXPECT_EQ(ev.text, "end tag </text:h> does not match start tag <text:p>");
}

// The entry name is a parameter so that the lookup tests can change its case or folder while the
// content stays the same.
std::string odt(std::string_view body, const char* name = "content.xml") {
    return ZipBuilder()
        .add("mimetype", "application/vnd.oasis.opendocument.text", 0)
        .add(name, std::string("<?xml version=\"1.0\"?><office:document-content><office:body><office:text>") +
                       std::string(body) + "</office:text></office:body></office:document-content>")
        .build();
}

TEST(Odt, Table) {
    // A repeated-space element gives one space whatever its count, and a tab also becomes a space.
    // A self-closed paragraph adds nothing, while an open and close pair adds a newline, so the
    // fourth row gives one newline and not two. Text outside paragraphs is left out.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"<text:p>Hello<text:s text:c=\"3\"/>world</text:p>", "Hello world\n"},
        {"<text:h>Head</text:h><text:p>a<text:tab/>b<text:line-break/>c</text:p>", "Head\na b\nc\n"},
        {"<text:p>Tom &amp; Jerry</text:p><text:p>caf&#233;</text:p>", "Tom & Jerry\ncaf\u00E9\n"},
        {"<text:p/><text:p></text:p>", "\n"},
        {"outside<text:p>in</text:p>", "in\n"},
        {"<text:p>a<text:note><text:note-body><text:p>note</text:p></text:note-body></text:note>lost</text:p>",
         "anote\n"},
    };
    for (const auto& [body, text] : cases) {
        const auto r = odt_to_text(odt(body));
        ASSERT_TRUE(r) << body << ": " << message(r);
        EXPECT_EQ(*r, text) << body;
    }
}

TEST(Odt, EntryLookupAndErrors) {
    // The lookup ignores case but compares the full path, so the copy under sub/ in the next check
    // is not found.
    EXPECT_EQ(*odt_to_text(odt("<text:p>x</text:p>", "Content.XML")), "x\n");
    EXPECT_EQ(message(odt_to_text(odt("<text:p>x</text:p>", "sub/content.xml"))), "ODT missing content.xml");
    EXPECT_EQ(message(odt_to_text(odt("<text:p>x</text:h>"))),
              "ODT XML error: end tag </text:h> does not match start tag <text:p>");
    EXPECT_EQ(message(odt_to_text("not a zip at all, but long enough")), "ZIP central directory not found");
}

// The compression method is a parameter so that one document can be read both stored and deflated.
std::string docx(std::string_view body, std::uint16_t method = 8) {
    return ZipBuilder()
        .add("[Content_Types].xml", "<Types/>")
        .add("word/document.xml",
             std::string("<w:document><w:body>") + std::string(body) + "</w:body></w:document>", method)
        .build();
}

TEST(Docx, Table) {
    // Runs are joined with nothing between them, because a word may be split across runs, as Hel
    // and lo are here; spaces come from the text itself. Deleted text and field instructions have
    // their own elements and must not leak into the result.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r><w:r><w:t xml:space=\"preserve\"> world</w:t></w:r></w:p>",
         "Hello world\n"},
        {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>", "a\nb\n"},
        {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>", " x\n"},
        {"<w:p/><w:p></w:p><w:p><w:r><w:t>Tom &amp; Jerry</w:t></w:r></w:p>", "\nTom & Jerry\n"},
        {"<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>kept</w:t></w:r></w:p>",
         "kept\n"},
    };
    for (const auto& [body, text] : cases) {
        const auto r = docx_to_text(docx(body));
        ASSERT_TRUE(r) << body << ": " << message(r);
        EXPECT_EQ(*r, text) << body;
    }
    const char* same = "<w:p><w:r><w:t>stored</w:t></w:r></w:p>";
    EXPECT_EQ(*docx_to_text(docx(same, 0)), *docx_to_text(docx(same, 8)));
    EXPECT_EQ(message(docx_to_text(ZipBuilder().add("word/other.xml", "<a/>").build())),
              "DOCX missing word/document.xml");
    EXPECT_EQ(message(docx_to_text(docx("<w:p><w:t>x</w:p>"))),
              "DOCX XML error: end tag </w:p> does not match start tag <w:t>");
    // An error from the ZIP layer passes through unchanged, without the DOCX prefix that XML
    // errors get.
    EXPECT_EQ(message(docx_to_text(ZipBuilder().add_raw("word/document.xml", "x", 12).build())),
              "Unsupported ZIP compression method 12 in word/document.xml");
}

// The title is there to prove that text in the head stays out of the chapter.
std::string chapter(const char* text) { return std::string("<html><head><title>skip</title></head><body><p>") + text + "</p></body></html>"; }

// The package path counts from the archive root. The manifest's hrefs count from the package's
// folder, so text/ch1.xhtml means OEBPS/text/ch1.xhtml.
const char* kContainer =
    "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
    "media-type=\"application/oebps-package+xml\"/></rootfiles></container>";

std::string opf(const char* manifest, const char* spine) {
    return std::string("<package><manifest>") + manifest + "</manifest><spine>" + spine + "</spine></package>";
}

TEST(Epub, SpineThroughContainerAndManifest) {
    // The spine sets the reading order, not the manifest or the archive. An id absent from the
    // manifest is skipped, a repeated one is read again, and a navigation page is kept when the
    // spine names it. The first chapter's entry differs in case from its href and must still be
    // found.
    const std::string a =
        ZipBuilder()
            .add("mimetype", "application/epub+zip", 0)
            .add("META-INF/container.xml", kContainer)
            .add("OEBPS/content.opf",
                 opf("<item id=\"c1\" href=\"text/ch1.xhtml\"/><item id=\"c2\" href=\"text/ch2.xhtml\"/>"
                     "<item id=\"nav\" href=\"nav.xhtml\"/>",
                     "<itemref idref=\"nav\"/><itemref idref=\"c2\"/><itemref idref=\"missing\"/><itemref idref=\"c1\"/>"
                     "<itemref idref=\"c2\"/>"))
            .add("oebps/TEXT/ch1.XHTML", chapter("One"))
            .add("OEBPS/text/ch2.xhtml", chapter("Two"))
            .add("OEBPS/nav.xhtml", chapter("Contents"))
            .build();
    // A chapter converts to a newline, its text and a newline; one more newline follows it, hence
    // the gaps of three.
    EXPECT_EQ(*epub_to_text(a), "\nContents\n\n\nTwo\n\n\nOne\n\n\nTwo\n\n");
}

TEST(Epub, PackageFallbacks) {
    // No container: the first .opf entry; a package at the top level uses hrefs unchanged.
    const std::string top = ZipBuilder()
                                .add("book.opf", opf("<item id=\"a\" href=\"text/ch1.xhtml\"/>", "<itemref idref=\"a\"/>"))
                                .add("text/ch1.xhtml", "<p>Top</p>")
                                .build();
    EXPECT_EQ(*epub_to_text(top), "\nTop\n\n");
    // The last rootfile wins.
    const std::string two_roots =
        ZipBuilder()
            .add("META-INF/container.xml",
                 "<container><rootfile full-path=\"a.opf\"/><rootfile full-path=\"b.opf\"></rootfile></container>")
            .add("a.opf", opf("<item id=\"x\" href=\"a.html\"/>", "<itemref idref=\"x\"/>"))
            .add("b.opf", opf("<item id=\"x\" href=\"b.html\"/>", "<itemref idref=\"x\"/>"))
            .add("a.html", "A")
            .add("b.html", "B")
            .build();
    EXPECT_EQ(*epub_to_text(two_roots), "B\n");
    // No package at all: every HTML entry but contents and navigation files, in byte order.
    const std::string loose = ZipBuilder()
                                  .add("Chapter2.html", "two")
                                  .add("Chapter10.html", "ten")
                                  .add("chapter_toc.xhtml", "toc")
                                  .add("unnavigable.html", "nav")
                                  .add("image.png", "png")
                                  .add("empty.htm", " \n ")
                                  .add("a.HTM", "upper")
                                  .build();
    // Byte order puts Chapter10 before Chapter2, since 1 sorts before 2, and capitals before small
    // letters. The names containing toc or nav are left out even when that is part of a longer
    // word, as in unnavigable. The blank file adds nothing, not even a newline.
    EXPECT_EQ(*epub_to_text(loose), "ten\ntwo\nupper\n");
}

TEST(Epub, NothingReadableIsEmptyNotAnError) {
    // A spine naming only a missing chapter reads nothing (the archive walk is not tried).
    const std::string missing = ZipBuilder()
                              .add("content.opf", opf("<item id=\"a\" href=\"gone.xhtml\"/>", "<itemref idref=\"a\"/>"))
                              .add("present.xhtml", "<p>not in the spine</p>")
                              .build();
    EXPECT_EQ(*epub_to_text(missing), "");
    // The paragraph holds just an image, so its line breaks are the sole output; they do not count
    // as text and the result is empty.
    const std::string images = ZipBuilder().add("img.xhtml", "<p><img src=\"x.png\"/></p>").build();
    EXPECT_EQ(*epub_to_text(images), "");
    EXPECT_EQ(message(epub_to_text("short")), "Invalid ZIP archive");
}

TEST(Epub, ChapterListHelper) {
    const std::vector<ZipEntry> entries{{"a.xhtml", 8, 0, 0}, {"TOC.xhtml", 8, 0, 0}, {"b.txt", 8, 0, 0},
                                        {"c.HTML", 8, 0, 0}};
    // The helper moves this span past the entry it returns, so repeated calls walk the list and
    // end with nullopt. The span does not own the entries, so the vector must outlive it.
    std::span<const ZipEntry> rest(entries);
    EXPECT_EQ(next_epub_text_document(rest), "a.xhtml");
    EXPECT_EQ(next_epub_text_document(rest), "c.HTML");
    EXPECT_EQ(next_epub_text_document(rest), std::nullopt);
}

}  // namespace
}  // namespace ombrix::reader
