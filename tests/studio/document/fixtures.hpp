#pragma once
// Small builders for test documents: ZIP archives (stored or deflated entries) and PDFs.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

namespace ombrix::reader::test {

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
    auto run = [&](std::size_t n, int flush) {
        std::string out;
        char buf[1 << 16];
        zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0 || zs.avail_in > 0);
        return out;
    };
    const std::string first = run(zeros.size(), Z_FULL_FLUSH);
    const std::string block = run(zeros.size(), Z_FULL_FLUSH);
    const std::string tail = run(0, Z_FINISH);
    deflateEnd(&zs);
    std::string out = first;
    out.reserve(first.size() + block.size() * mib + tail.size());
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
    ZipBuilder& add_raw(std::string name, std::string body, std::uint16_t method) {
        entries_.push_back({std::move(name), std::move(body), method, 0});
        return *this;
    }
    std::string build(std::string_view comment = {}, std::uint16_t claimed_records = 0) {
        std::string out;
        for (auto& e : entries_) {
            e.offset = static_cast<std::uint32_t>(out.size());
            u32(out, 0x04034b50);
            u16(out, 20); u16(out, 0); u16(out, e.method); u16(out, 0); u16(out, 0);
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
            u16(out, 0); u16(out, 0); u32(out, 0); u32(out, e.offset);
            out += e.name;
        }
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

// A PDF-shaped file: each stream body is written with its dictionary; nothing else is needed
// by a reader that finds streams by their keywords.
inline std::string pdf_with_streams(const std::vector<std::pair<std::string, std::string>>& dict_and_body) {
    std::string out = "%PDF-1.4\n";
    int n = 1;
    for (const auto& [dict, body] : dict_and_body) {
        out += std::to_string(n++) + " 0 obj\n<< " + dict + " /Length " + std::to_string(body.size()) +
               " >>\nstream\n" + body + "\nendstream\nendobj\n";
    }
    out += "trailer\n<< >>\n%%EOF\n";
    return out;
}

inline std::string content_pdf(const std::string& content) { return pdf_with_streams({{"", content}}); }

}  // namespace ombrix::reader::test
