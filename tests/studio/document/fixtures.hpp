/*
 * Documents are put together in memory as byte strings, so a test can pass one straight to an
 * importer or damage chosen bytes first. For archives, entries gather in a builder and all headers
 * and offsets are worked out in one final pass. The PDF helpers are layered: page text becomes
 * content streams, streams become numbered objects, and one function at the bottom writes the
 * objects and measures their offsets. Object numbers come from position in the vector, so the
 * order of insertion has to agree with the references written inside the objects.
 */
#pragma once
// Small builders for test documents: ZIP archives (stored or deflated entries) and PDFs.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

namespace ombrix::reader::test {

// Negative window bits give a raw deflate stream, the form ZIP entries hold; 15 gives the zlib
// wrapper that PDF's FlateDecode expects. One deflate call is enough because deflateBound sizes
// the output for the worst case.
inline std::string deflate_bytes(std::string_view data, int window_bits = -MAX_WBITS) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A deflate stream of `mib` MiB of zeros, a few KB long, made without deflating it all:
// fully flushed blocks stand alone, so one such block is repeated. With the zlib wrapper the
// checksum at the end does not match, which only matters to a reader that gets that far.
inline std::string deflate_zeros_mib(std::size_t mib, int window_bits = -MAX_WBITS) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(std::size_t{1} << 20, '\0');
    // Compresses the first n bytes of zeros and returns what came out. The stream state lives on
    // between calls, so the pieces joined in call order form one stream.
    auto run = [&](std::size_t n, int flush) {
        std::string out;
        char buf[1 << 16];
        zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(n);
        // A full buffer may mean more output is pending, so the loop ends only once deflate leaves
        // room in it.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0 || zs.avail_in > 0);
        return out;
    };
    // The first piece is kept apart because with the zlib wrapper it also carries the stream
    // header, which must appear once. The second has no header and can be repeated.
    const std::string first = run(zeros.size(), Z_FULL_FLUSH);
    const std::string block = run(zeros.size(), Z_FULL_FLUSH);
    // With no input left, this writes the closing block, plus the checksum if there is a wrapper.
    const std::string tail = run(0, Z_FINISH);
    deflateEnd(&zs);
    std::string out = first;
    out.reserve(first.size() + block.size() * mib + tail.size());
    // Counting starts at 1 because the first piece already holds one MiB: for mib = 3 the result
    // is first, block, block, tail. A mib of 0 gives the same stream as 1.
    for (std::size_t k = 1; k < mib; ++k) out += block;
    return out + tail;
}

class ZipBuilder {
public:
    // method 0 stores, 8 deflates; any other number is written as given over stored data.
    ZipBuilder& add(std::string name, std::string_view data, std::uint16_t method = 8) {
        std::string body = method == 8 ? deflate_bytes(data) : std::string(data);
        return add_raw(std::move(name), std::move(body), method);
    }
    // Takes the body exactly as it should stand in the archive, so a test can pair method 8 with a
    // prebuilt or cut-off stream. The offset is set later by build.
    ZipBuilder& add_raw(std::string name, std::string body, std::uint16_t method) {
        entries_.push_back({std::move(name), std::move(body), method, 0});
        return *this;
    }
    // A non-zero claimed_records replaces the true count in the end record; 0 means the real
    // number of entries. Without a comment the end record is the last 22 bytes, which tests rely
    // on to patch fields by position.
    std::string build(std::string_view comment = {}, std::uint16_t claimed_records = 0) {
        std::string out;
        for (auto& e : entries_) {
            // Taken before the signature is written, since the directory must point at the start
            // of the local header.
            e.offset = static_cast<std::uint32_t>(out.size());
            u32(out, 0x04034b50);
            u16(out, 20); u16(out, 0); u16(out, e.method); u16(out, 0); u16(out, 0);
            // These are CRC, compressed size and uncompressed size. Just the compressed size is
            // filled in, here and in the directory.
            u32(out, 0); u32(out, static_cast<std::uint32_t>(e.body.size())); u32(out, 0);
            u16(out, static_cast<std::uint16_t>(e.name.size())); u16(out, 0);
            out += e.name;
            out += e.body;
        }
        const std::size_t dir = out.size();
        for (const auto& e : entries_) {
            u32(out, 0x02014b50);
            u16(out, 20); u16(out, 20); u16(out, 0); u16(out, e.method); u16(out, 0); u16(out, 0);
            u32(out, 0); u32(out, static_cast<std::uint32_t>(e.body.size())); u32(out, 0);
            u16(out, static_cast<std::uint16_t>(e.name.size())); u16(out, 0); u16(out, 0);
            // The offset closes the 46 fixed bytes of a record. For one stored entry content.xml
            // holding abc, the local part takes 30 + 11 + 3 = 44 bytes, so the directory starts at
            // 44 and is 46 + 11 = 57 bytes long.
            u16(out, 0); u16(out, 0); u32(out, 0); u32(out, e.offset);
            out += e.name;
        }
        // Must be measured before the end record is appended, or that would be counted too.
        const std::size_t dir_size = out.size() - dir;
        const auto records = claimed_records ? claimed_records : static_cast<std::uint16_t>(entries_.size());
        u32(out, 0x06054b50);
        u16(out, 0); u16(out, 0); u16(out, records); u16(out, records);
        u32(out, static_cast<std::uint32_t>(dir_size)); u32(out, static_cast<std::uint32_t>(dir));
        u16(out, static_cast<std::uint16_t>(comment.size()));
        out += comment;
        return out;
    }

private:
    struct Entry {
        std::string name, body;
        std::uint16_t method;
        std::uint32_t offset;
    };
    // ZIP numbers are little-endian: 0x1234 is written as 34 12. Bits above the low 16 are
    // dropped.
    static void u16(std::string& s, std::uint32_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }
    static void u32(std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    }
    std::vector<Entry> entries_;
};

// Header, objects numbered from 1 (the first is the catalog), cross-reference table, trailer.
inline std::string pdf_from_objects(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t k = 0; k < objects.size(); ++k) {
        // Points at the object number itself; the first object is at 9, right after the header
        // line.
        offsets.push_back(out.size());
        out += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The count is one higher than the number of objects because entry 0 heads the free list.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t o : offsets) {
        const std::string n = std::to_string(o);
        // Each entry must be exactly 20 bytes, as readers find entries by multiplication. Offset 9
        // becomes ten digits, 0000000009. An offset of more than ten digits would not fit.
        out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}


// A well-formed PDF with one page per content stream, in Helvetica, with a true cross-reference
// table, so the PDF library reads it as it would any writer's file.
inline std::string pdf_of_streams(const std::vector<std::pair<std::string, std::string>>& dict_and_content) {
    std::vector<std::string> objects;
    const std::size_t pages = dict_and_content.size();
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // Objects 1 to 3 are catalog, page tree and font; then each page is followed by its content.
    // Page k is object 4 + 2k and its stream 5 + 2k, so the second page is 6 with stream 7. The
    // loop below must push in that order.
    for (std::size_t k = 0; k < pages; ++k) kids += std::to_string(4 + 2 * k) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t k = 0; k < pages; ++k) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(5 + 2 * k) + " 0 R >>");
        const auto& [dict, body] = dict_and_content[k];
        // The caller's dict entries must describe how body is already encoded. Length counts body
        // alone, without the newline before endstream.
        objects.push_back("<< " + dict + " /Length " + std::to_string(body.size()) + " >>\nstream\n" + body +
                          "\nendstream");
    }
    return pdf_from_objects(objects);
}

inline std::string simple_pdf(const std::vector<std::string>& page_contents, bool deflated = false) {
    std::vector<std::pair<std::string, std::string>> streams;
    for (const auto& c : page_contents)
        streams.emplace_back(deflated ? "/Filter /FlateDecode" : "", deflated ? deflate_bytes(c, 15) : c);
    return pdf_of_streams(streams);
}

// `pages` pages that all show the same content stream: a small file with a long text.
inline std::string pdf_repeating_page(const std::string& content, std::size_t pages) {
    // Object 2 stays empty until the page numbers are known. Object 4 is the shared stream, so
    // pages start at 5.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                     "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                                         "\nendstream"};
    std::string kids;
    for (std::size_t k = 0; k < pages; ++k) {
        // The number the next push_back will get, so it has to be read before the push.
        kids += std::to_string(objects.size() + 1) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents 4 0 R >>");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return pdf_from_objects(objects);
}

// One line of text per entry, 14 points apart from the top of the page.
inline std::string text_page(const std::vector<std::string>& lines) {
    // TL sets the line step that T* uses, so line k sits at 720 - 14k; from the 53rd line on, text
    // falls below the page's bottom edge.
    std::string c = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    // Lines go in unescaped, so they should hold no backslashes or unbalanced parentheses.
    for (const auto& l : lines) c += "(" + l + ") Tj T*\n";
    return c + "ET";
}

}  // namespace ombrix::reader::test
