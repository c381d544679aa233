/*
 * Lists the entries of a ZIP archive held in memory and extracts single ones. zip_read_directory
 * finds the end record and walks the central directory from there; the resulting entries are then
 * looked up by name and given to zip_read_entry with the same archive. Archive structure problems
 * come back as failed results, and the lookups return null when nothing matches.
 */
#include "studio/document/zip.hpp"

#include <algorithm>

#include "studio/document/text.hpp"

namespace ombrix::reader {

namespace {

// Little-endian: bytes 50 4B give 0x4B50. Nothing is checked here, so callers must make sure the
// bytes exist.
std::uint32_t u16_at(std::string_view s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}

std::uint32_t u32_at(std::string_view s, std::size_t at) {
    return u16_at(s, at) | u16_at(s, at + 2) << 16;
}

constexpr std::uint32_t kEndSig = 0x06054b50, kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;

}  // namespace

Result<std::vector<ZipEntry>> zip_read_directory(std::string_view a) {
    if (a.size() < 22) return fail("Invalid ZIP archive");
    const std::size_t first = a.size() - 22;
    // The end record has 22 fixed bytes and a comment of at most 65535, so it cannot start earlier
    // than 65557 bytes before the end.
    const std::size_t last = a.size() > 65557 ? a.size() - 65557 : 0;
    std::size_t end_at = std::string_view::npos;
    for (std::size_t p = first;; --p) {
        if (u32_at(a, p) == kEndSig) {
            end_at = p;
            break;
        }
        // Tested before the decrement, because p is unsigned and would wrap below 0.
        if (p == last) break;
    }
    if (end_at == std::string_view::npos) return fail("ZIP central directory not found");
    const std::uint32_t count = u16_at(a, end_at + 10);
    const std::size_t dir = u32_at(a, end_at + 16);
    if (dir >= a.size()) return fail("Corrupt ZIP central directory offset");

    std::vector<ZipEntry> entries;
    std::size_t p = dir;
    // p stays at or below a.size(), thanks to the offset check above and the break below, so the
    // subtraction cannot wrap. A truncated or damaged directory ends the walk, and the entries
    // read so far are returned.
    for (std::uint32_t k = 0; k < count && a.size() - p >= 46; ++k) {
        if (u32_at(a, p) != kCentralSig) break;
        const std::size_t n = u16_at(a, p + 28), x = u16_at(a, p + 30), c = u16_at(a, p + 32);
        ZipEntry e;
        e.method = static_cast<std::uint16_t>(u16_at(a, p + 10));
        e.compressed_size = u32_at(a, p + 20);
        e.local_header_offset = u32_at(a, p + 42);
        e.name = utf8_lossy(a.substr(p + 46, n));  // cut at the end of the archive
        entries.push_back(std::move(e));
        p += 46 + n + x + c;
        if (p > a.size()) break;
    }
    return entries;
}

Result<std::string> zip_read_entry(std::string_view a, const ZipEntry& e, InflateBudget& budget) {
    const std::size_t at = e.local_header_offset;
    if (at > a.size() || a.size() - at < 30 || u32_at(a, at) != kLocalSig)
        return fail("Bad local ZIP header for {}", e.name);
    // Name and extra field lengths are taken from the local header, as its extra field may differ
    // from the one in the central directory.
    const std::size_t start = at + 30 + u16_at(a, at + 26) + u16_at(a, at + 28);
    // Data that would begin past the end reads as empty.
    const std::string_view data = start >= a.size() ? std::string_view{} : a.substr(start, e.compressed_size);
    switch (e.method) {
        case 0:
            return std::string(data);
        case 8: {
            auto out = inflate_stream(data, DeflateWrapper::Raw, budget);
            if (!out) return fail("ZIP deflate error in {}: {}", e.name, out.error().message);
            return out;
        }
        default:
            return fail("Unsupported ZIP compression method {} in {}", e.method, e.name);
    }
}

// Starts a new budget for this one entry; the overload above lets a caller pass the same budget to
// several calls.
Result<std::string> zip_read_entry(std::string_view archive, const ZipEntry& entry) {
    InflateBudget budget;
    return zip_read_entry(archive, entry, budget);
}

// The first match wins. The pointer refers into entries and is valid only while that vector is not
// changed.
const ZipEntry* zip_find_nocase(const std::vector<ZipEntry>& entries, std::string_view name) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const ZipEntry& e) { return iequals_ascii(e.name, name); });
    return it == entries.end() ? nullptr : &*it;
}

const ZipEntry* zip_find_exact(const std::vector<ZipEntry>& entries, std::string_view name) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const ZipEntry& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

}  // namespace ombrix::reader
