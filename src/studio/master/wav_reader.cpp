/*
 * Reads the first channel of a WAV file as floats, a block at a time. Opening walks the chunks,
 * checks the format and leaves the file positioned on the first sample byte. Reading carries on
 * from that position and counts down the frames that remain, so nothing else may move the file
 * position in between. Decoding does no checks of its own and relies on the widths accepted at
 * opening.
 */
#include "studio/master/wav_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace ombrix {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// With this tag the real encoding is in the sub-format field further into the chunk.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The most frames one read delivers; it also sets the size of the buffer.
constexpr std::size_t kReadFrames = 4096;

// Built by shifts, so the byte order of the machine does not matter: 44 AC in hex gives 0xAC44, or
// 44100.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Has to be called straight after the failed call, before anything else can change errno.
Error sys_error() { return Error(std::strerror(errno)); }

// Exactly n bytes, or false at the end of the file.
Result<bool> read_exact(std::FILE* f, unsigned char* p, std::size_t n) {
    const std::size_t got = std::fread(p, 1, n, f);
    if (got == n) return true;
    // A short count alone does not tell a read error from the end of the file; ferror does.
    if (std::ferror(f)) return std::unexpected(sys_error());
    return false;
}

// p points at one sample. Any integer width other than 8, 16 or 24 is decoded as 32 bits.
float decode(const unsigned char* p, const WavInfo& w) {
    if (w.is_float) {
        if (w.bits == 32) {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        double v;
        std::memcpy(&v, p, 8);
        return static_cast<float>(v);
    }
    switch (w.bits) {
        // 8-bit WAV samples are unsigned around 128: 0 becomes -1.0, 128 becomes 0 and 255 about
        // 0.992.
        case 8: return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / 128.0f);
        case 16: return static_cast<float>(static_cast<std::int16_t>(le16(p))) * (1.0f / 32768.0f);
        case 24: {
            std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
            // Extends the sign of a 24-bit value: FF FF FF is 16777215, and taking away 16777216
            // gives -1.
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) * (1.0f / 8388608.0f);
        }
        default:
            // Scaled as a double, which holds all 32 bits exactly, so rounding happens only in the
            // conversion to float.
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) * (1.0 / 2147483648.0));
    }
}

}  // namespace

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
    WavReader r;
    r.file_.reset(std::fopen(path.c_str(), "rb"));
    if (!r.file_) return std::unexpected(sys_error());
    std::FILE* f = r.file_.get();

    unsigned char riff[12];
    auto got = read_exact(f, riff, sizeof riff);
    if (!got) return std::unexpected(got.error());
    // The size in bytes 4 to 7 is not looked at; the chunk sizes and the real file length are used
    // instead.
    if (!*got || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return fail("not a WAV file");

    bool have_fmt = false;
    std::uint16_t tag = 0;
    std::uint16_t block_align = 0;
    std::uint64_t data_bytes = 0;
    for (;;) {
        unsigned char head[8];
        got = read_exact(f, head, sizeof head);
        if (!got) return std::unexpected(got.error());
        if (!*got) return fail("the WAV file has no data chunk");
        const std::uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            // The fields read below need 16 bytes, and the upper bound keeps the chunk within the
            // array.
            if (size < 16 || size > 1024) return fail("invalid WAV format chunk");
            unsigned char fmt[1024];
            // Chunks are padded to an even length that their size leaves out. A size of 1023 reads
            // 1024 bytes, which just fits.
            got = read_exact(f, fmt, size + (size & 1));
            if (!got) return std::unexpected(got.error());
            if (!*got) return fail("truncated WAV header");
            tag = le16(fmt);
            r.info_.channels = le16(fmt + 2);
            r.info_.sample_rate = le32(fmt + 4);
            block_align = le16(fmt + 12);
            r.info_.bits = le16(fmt + 14);
            if (tag == kFormatExtensible) {
                if (size < 40) return fail("invalid WAV format chunk");
                tag = le16(fmt + 24);  // first two bytes of the sub-format GUID
            }
            have_fmt = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!have_fmt) return fail("the WAV file has no format chunk before its data");
            data_bytes = size;
            // Stops without reading on, so the file position stays at the first sample. Chunks
            // after the data are not looked at.
            break;
        } else {
            // Seeking beyond the end can succeed; the next header read then finds no bytes and
            // reports the missing data chunk.
            if (std::fseek(f, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0)
                return std::unexpected(sys_error());
            continue;
        }
    }
    // A take cut short by a crash may claim more data than the file holds.
    const long pos = std::ftell(f);
    struct stat st {};
    // If the position or the file length cannot be had, the size in the header stands and read()
    // copes with an early end.
    if (pos >= 0 && ::fstat(fileno(f), &st) == 0 && st.st_size >= pos)
        data_bytes = std::min<std::uint64_t>(data_bytes, static_cast<std::uint64_t>(st.st_size - pos));

    WavInfo& w = r.info_;
    if (tag == kFormatFloat) {
        if (w.bits != 32 && w.bits != 64) return fail("unsupported WAV float width {} bits", w.bits);
        w.is_float = true;
    } else if (tag == kFormatPcm) {
        if (w.bits != 8 && w.bits != 16 && w.bits != 24 && w.bits != 32)
            return fail("unsupported WAV sample width {} bits", w.bits);
    } else {
        return fail("unsupported WAV encoding (format tag {})", tag);
    }
    if (w.channels == 0) return fail("invalid WAV header: no channels");
    if (w.sample_rate == 0) return fail("invalid WAV header: sample rate 0");
    // Stereo at 24 bits needs 2 * 3 = 6. With the checks above, this also guarantees that the
    // divisor below is not zero.
    if (block_align != w.channels * (w.bits / 8)) return fail("invalid WAV header: block size {}", block_align);
    // A partial frame at the end is dropped: 1000 bytes at 6 per frame give 166 frames.
    w.frames = data_bytes / block_align;
    r.frames_left_ = w.frames;
    r.buf_.resize(kReadFrames * block_align);
    return r;
}

Result<std::size_t> WavReader::read(std::span<float> out) {
    const std::size_t frame_bytes = static_cast<std::size_t>(info_.channels) * (info_.bits / 8);
    // A call may deliver less than asked for well before the end, so callers must go on until they
    // get 0.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({std::uint64_t{out.size()}, frames_left_, std::uint64_t{kReadFrames}}));
    if (want == 0) return std::size_t{0};
    const std::size_t got = std::fread(buf_.data(), frame_bytes, want, file_.get());
    if (got < want && std::ferror(file_.get())) return std::unexpected(sys_error());
    // Makes the next call return 0 instead of trying the file again.
    if (got < want) frames_left_ = 0;  // the file ended early
    else frames_left_ -= got;
    // Each step moves by a whole frame but decodes only its first sample, which leaves out the
    // other channels.
    for (std::size_t i = 0; i < got; ++i) out[i] = decode(buf_.data() + i * frame_bytes, info_);
    return got;
}

}  // namespace ombrix
