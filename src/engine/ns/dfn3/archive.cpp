/*
 * Unpacks and packs gzip-compressed tar archives held in memory. For reading, gunzip inflates the
 * stream into a growing buffer and read_tar walks the result header by header, copying regular
 * files into ArchiveMember objects. For writing, write_tar lays out the members and gzip
 * compresses the result; owner, group and time fields are fixed, so equal members give equal tar
 * bytes. The tar helpers for numbers, strings and checksums work on raw header fields at the
 * offsets the format prescribes.
 */
#include "engine/ns/dfn3/archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace ombrix::dfn3 {
namespace {

// Headers take one block, and member data is padded to whole blocks, so each header starts at a
// multiple of this.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kRecord = 10240;

// Octal (NUL or space terminated) or GNU base-256 number field.
Result<std::uint64_t> tar_number(const std::uint8_t* p, std::size_t n) {
    // The top bit of the first byte marks a binary big-endian number; its other seven bits are the
    // highest part of the value.
    if (n > 0 && (p[0] & 0x80)) {
        std::uint64_t v = p[0] & 0x7f;
        for (std::size_t i = 1; i < n; ++i) {
            // A value with bits at 56 or above would lose them in the next shift by eight.
            if (v >> 56) return fail("a tar size field is out of range");
            v = (v << 8) | p[i];
        }
        return v;
    }
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Below 2^60 the product v * 8 stays below 2^63, so the next digit cannot overflow.
        if (v >> 60) return fail("a tar number field is out of range");
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != 0 && p[i] != ' ') return fail("a tar number field is malformed");
    // A blank field counts as zero.
    if (!any) return std::uint64_t{0};
    return v;
}

std::string tar_string(const std::uint8_t* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    // A name that fills its field has no terminating NUL, so the length is bounded by n.
    return std::string(reinterpret_cast<const char*>(p), len);
}

bool checksum_ok(const std::uint8_t* h) {
    auto stored = tar_number(h + 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    // The checksum was formed with its own eight bytes taken as spaces, so they are replaced by
    // spaces here too.
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == *stored;
}

// "path=..." out of a pax extended header's records ("len key=value\n").
std::string pax_path(std::span<const std::uint8_t> d) {
    std::string path;
    std::size_t pos = 0;
    while (pos < d.size()) {
        // The length counts the whole record, with its own digits, the space and the newline: "12
        // path=abc\n" is 12 bytes long.
        std::size_t len = 0, i = pos;
        while (i < d.size() && d[i] >= '0' && d[i] <= '9') {
            len = len * 10 + (d[i] - '0');
            if (len > d.size()) return path;
            ++i;
        }
        if (len == 0 || pos + len > d.size() || i >= d.size() || d[i] != ' ') return path;
        std::string_view rec(reinterpret_cast<const char*>(d.data()) + i + 1, pos + len - i - 1);
        if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
        // A later path record replaces an earlier one.
        if (rec.starts_with("path=")) path = std::string(rec.substr(5));
        pos += len;
    }
    return path;
}

// Filled from the last digit backwards: 0644 with n = 8 becomes "0000644" and a NUL.
void put_octal(std::uint8_t* p, std::size_t n, std::uint64_t v) {
    // n-1 digits and a terminating NUL.
    for (std::size_t i = n - 1; i-- > 0;) {
        p[i] = static_cast<std::uint8_t>('0' + (v & 7));
        v >>= 3;
    }
    p[n - 1] = 0;
}

}  // namespace

// Trailing slashes go first, so "a/b/" gives "b".
std::string_view file_name_of(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> gz, std::size_t max_out) {
    // A gzip stream has at least ten bytes of header and eight of trailer; the trailer read below
    // relies on that.
    if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b) return fail("not a gzip stream");
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect the gzip wrapper and check its CRC and length
    // itself.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("cannot start the decompressor");
    std::vector<std::uint8_t> out;
    // The trailer's length is only a hint (it could be damaged): cap the first reservation.
    std::uint32_t isize = std::uint32_t(gz[gz.size() - 4]) | std::uint32_t(gz[gz.size() - 3]) << 8 |
                          std::uint32_t(gz[gz.size() - 2]) << 16 | std::uint32_t(gz[gz.size() - 1]) << 24;
    out.resize(std::clamp<std::size_t>(isize, 1u << 16, std::min<std::size_t>(max_out, 64u << 20)));
    zs.next_in = const_cast<Bytef*>(gz.data());
    std::size_t in_left = gz.size();
    std::size_t produced = 0;
    int rc = Z_OK;
    while (true) {
        if (produced == out.size()) {
            if (out.size() >= max_out) {
                inflateEnd(&zs);
                return fail("the archive expands beyond {} bytes", max_out);
            }
            // Doubling keeps the number of reallocations small, and the cap lets the buffer end
            // exactly at max_out.
            out.resize(std::min(max_out, out.size() * 2));
        }
        // zlib counts in 32 bits, so larger buffers are handed over in pieces of at most 1 GiB.
        std::size_t in_chunk = std::min<std::size_t>(in_left, 1u << 30);
        std::size_t out_chunk = std::min<std::size_t>(out.size() - produced, 1u << 30);
        zs.next_in = const_cast<Bytef*>(gz.data() + (gz.size() - in_left));
        zs.avail_in = static_cast<uInt>(in_chunk);
        // Set again in each round, because the resize above may have moved the buffer.
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(out_chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        in_left -= in_chunk - zs.avail_in;
        produced += out_chunk - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that no progress was possible; the next round grows the buffer, or
        // the check below reports the truncation.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            std::string why = zs.msg ? zs.msg : "damaged data";
            inflateEnd(&zs);
            return fail("the archive is corrupt ({})", why);
        }
        // Room left for output but no input left: the stream stopped before its end.
        if (zs.avail_out != 0 && in_left == 0) {
            inflateEnd(&zs);
            return fail("the archive is truncated");
        }
    }
    inflateEnd(&zs);
    out.resize(produced);
    return out;
}

Result<std::vector<ArchiveMember>> read_tar(std::span<const std::uint8_t> tar) {
    std::vector<ArchiveMember> members;
    std::size_t pos = 0;
    // Holds a name from an 'L' or 'x' entry until the next ordinary header, which it belongs to.
    std::string long_name;
    bool saw_end = false;
    while (pos + kBlock <= tar.size()) {
        const std::uint8_t* h = tar.data() + pos;
        // Tested before the checksum: a zero block would fail it, since the eight assumed spaces
        // sum to 256 against a stored 0.
        if (std::all_of(h, h + kBlock, [](std::uint8_t b) { return b == 0; })) {
            saw_end = true;
            break;
        }
        if (!checksum_ok(h)) return fail("a tar header at byte {} fails its checksum", pos);
        auto size = tar_number(h + 124, 12);
        if (!size) return fail("{} (tar header at byte {})", size.error().message, pos);
        std::size_t data_at = pos + kBlock;
        // Compared with the bytes left instead of adding to data_at, where a huge size could wrap
        // around.
        if (*size > tar.size() - data_at) return fail("the tar archive is truncated inside a member");
        std::span<const std::uint8_t> data = tar.subspan(data_at, *size);
        // A size of 1000 gives (1000 + 511) / 512 * 512 = 1024.
        std::size_t padded = (*size + kBlock - 1) / kBlock * kBlock;
        char type = static_cast<char>(h[156]);
        if (type == 'L') {
            long_name = tar_string(data.data(), data.size());
        } else if (type == 'x') {
            long_name = pax_path(data);
        } else if (type == 'g') {
            // global pax header: nothing we need
        } else {
            std::string path = long_name;
            // Cleared for skipped types such as directories too, or the name would stick to the
            // next file.
            long_name.clear();
            if (path.empty()) {
                path = tar_string(h, 100);
                if (std::memcmp(h + 257, "ustar", 5) == 0) {
                    std::string prefix = tar_string(h + 345, 155);
                    if (!prefix.empty()) path = prefix + "/" + path;
                }
            }
            // '0' and NUL both mean a regular file; '7' is a contiguous file, read the same way.
            if (type == '0' || type == '\0' || type == '7')
                members.push_back({std::move(path), std::vector<std::uint8_t>(data.begin(), data.end())});
        }
        // If the padding after the last member is cut off, pos stops at the end of the data and
        // the missing end marker is reported.
        pos = data_at + std::min(padded, tar.size() - data_at);
    }
    if (!saw_end) return fail("the tar archive is truncated (no end marker)");
    return members;
}

Result<std::vector<std::uint8_t>> write_tar(std::span<const ArchiveMember> members) {
    std::vector<std::uint8_t> out;
    for (const auto& m : members) {
        std::string_view name = m.path, prefix;
        if (name.size() > 100) {
            // The search starts at index 155, so the prefix fits its 155-byte field. A 120-byte
            // path whose last slash is at 30 splits into a prefix of 30 bytes and a name of 89.
            auto cut = name.rfind('/', 155);
            if (cut == std::string_view::npos || name.size() - cut - 1 > 100)
                return fail("member path too long for a tar header: {}", m.path);
            prefix = name.substr(0, cut);
            name = name.substr(cut + 1);
        }
        std::uint8_t h[kBlock] = {};
        if (!name.empty()) std::memcpy(h, name.data(), name.size());
        put_octal(h + 100, 8, 0644);
        put_octal(h + 108, 8, 0);
        put_octal(h + 116, 8, 0);
        put_octal(h + 124, 12, m.data.size());
        put_octal(h + 136, 12, 0);
        h[156] = '0';
        // Six bytes, because the magic includes the terminating NUL; the version "00" follows.
        std::memcpy(h + 257, "ustar", 6);
        h[263] = '0';
        h[264] = '0';
        if (!prefix.empty()) std::memcpy(h + 345, prefix.data(), prefix.size());
        // The field must hold spaces while the header is summed, as checksum_ok assumes; then come
        // six digits, a NUL and a space.
        std::memset(h + 148, ' ', 8);
        std::uint64_t sum = 0;
        for (auto b : h) sum += b;
        put_octal(h + 148, 7, sum);
        h[155] = ' ';
        out.insert(out.end(), h, h + kBlock);
        out.insert(out.end(), m.data.begin(), m.data.end());
        out.resize((out.size() + kBlock - 1) / kBlock * kBlock, 0);
    }
    // Two zero blocks mark the end. One member of 1000 bytes takes 512 + 1024 + 1024 = 2560 bytes,
    // padded to 10240.
    out.resize(out.size() + 2 * kBlock, 0);
    out.resize((out.size() + kRecord - 1) / kRecord * kRecord, 0);
    return out;
}

Result<std::vector<std::uint8_t>> gzip(std::span<const std::uint8_t> data, std::string_view stored_name) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("cannot start the compressor");
    // zlib keeps only the pointer and reads the name during deflate, so this terminated copy has
    // to live until then.
    std::string name(stored_name);
    gz_header head{};
    head.os = 3;  // Unix
    head.name = reinterpret_cast<Bytef*>(name.data());
    if (deflateSetHeader(&zs, &head) != Z_OK) {
        deflateEnd(&zs);
        return fail("cannot set the gzip header");
    }
    // Sized for the worst case, so that a single deflate call can finish the stream.
    std::vector<std::uint8_t> out(deflateBound(&zs, data.size()) + name.size() + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    std::size_t n = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail("compression failed");
    out.resize(n);
    return out;
}

Result<std::string> gzip_stored_name(std::span<const std::uint8_t> gz) {
    if (gz.size() < 10 || gz[0] != 0x1f || gz[1] != 0x8b) return fail("not a gzip stream");
    std::uint8_t flags = gz[3];
    std::size_t pos = 10;
    if (flags & 4) {  // FEXTRA
        if (pos + 2 > gz.size()) return fail("the gzip header is truncated");
        // Skips the extra field: a two-byte little-endian length and that many bytes. If this
        // passes the end, the name loop does not run and the check after it fails.
        pos += 2 + (gz[pos] | gz[pos + 1] << 8);
    }
    // Bit 8 says that a file name follows.
    if (!(flags & 8)) return std::string();
    std::string name;
    for (; pos < gz.size() && gz[pos] != 0; ++pos) name.push_back(static_cast<char>(gz[pos]));
    if (pos >= gz.size()) return fail("the gzip header is truncated");
    return name;
}

}  // namespace ombrix::dfn3
