/*
 * Writes mono WAV files that stay readable while they grow. WavWriter encodes samples into a
 * buffer, flush appends the buffer to a ByteSink, and checkpoint then rewrites the two size fields
 * in the header from the bytes that were appended. After a failed append the writer refuses
 * further samples but can still be finished. finish must be called to keep the buffered tail, and
 * it ends the writer's use.
 */
#include "studio/recorder/wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace ombrix {
namespace {

// Reads errno, so it has to run before another call can change it.
Error sys_error() { return Error(std::strerror(errno)); }

class FileSink final : public ByteSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Status append(const std::byte* data, std::size_t n) override { return write_all(data, n, -1); }
    Status write_at(std::uint64_t offset, const std::byte* data, std::size_t n) override {
        return write_all(data, n, static_cast<off_t>(offset));
    }
    Status close() override {
        if (fd_ < 0) return {};
        const int fd = fd_;
        // Cleared before the calls below, so that neither the destructor nor a second close()
        // closes the same descriptor number again.
        fd_ = -1;
        const bool synced = ::fdatasync(fd) == 0;
        // The descriptor is closed even when syncing failed, and that close may overwrite errno;
        // the saved value keeps the first cause.
        const int sync_errno = errno;
        const bool closed = ::close(fd) == 0;
        if (!synced) {
            errno = sync_errno;
            return std::unexpected(sys_error());
        }
        if (!closed) return std::unexpected(sys_error());
        return {};
    }

private:
    // offset < 0: at the end (the file is only ever appended to besides the header).
    Status write_all(const std::byte* data, std::size_t n, off_t offset) {
        if (fd_ < 0) return fail("file is closed");
        while (n > 0) {
            // Both calls may take fewer bytes than asked, so the loop goes on with the rest.
            // pwrite leaves the file position alone, which is why appends continue at the end
            // after a header update.
            const ssize_t w = offset < 0 ? ::write(fd_, data, n) : ::pwrite(fd_, data, n, offset);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(sys_error());
            }
            // Without this a write that makes no progress would loop forever; it is reported as a
            // full disk.
            if (w == 0) {
                errno = ENOSPC;
                return std::unexpected(sys_error());
            }
            data += w;
            n -= static_cast<std::size_t>(w);
            if (offset >= 0) offset += w;
        }
        return {};
    }

    int fd_;
};

void put16(std::byte* p, std::uint16_t v) {
    p[0] = std::byte(v & 0xFF);
    p[1] = std::byte(v >> 8);
}
void put32(std::byte* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::byte((v >> (8 * i)) & 0xFF);
}
void put_tag(std::byte* p, const char* tag) { std::memcpy(p, tag, 4); }

// KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT: {0000000X-0000-0010-8000-00AA00389B71}.
void put_subformat(std::byte* p, std::uint16_t tag) {
    static constexpr unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put16(p, tag);
    std::memcpy(p + 2, tail, sizeof tail);
}

}  // namespace

Result<std::unique_ptr<ByteSink>> open_file_sink(const std::filesystem::path& path) {
    // O_EXCL makes an existing file an error, so an earlier recording is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(sys_error());
    return std::unique_ptr<ByteSink>(new FileSink(fd));
}

std::uint32_t wav_bytes_per_sample(RecFormat f) { return f == RecFormat::Float32 ? 4 : 3; }

std::array<std::byte, kWavHeaderBytes> wav_header(RecFormat f, std::uint32_t data_bytes) {
    std::array<std::byte, kWavHeaderBytes> h{};
    const std::uint16_t block = static_cast<std::uint16_t>(wav_bytes_per_sample(f));
    const std::uint16_t bits = static_cast<std::uint16_t>(block * 8);
    std::byte* p = h.data();
    put_tag(p + 0, "RIFF");
    // The RIFF size leaves out its own tag and size field: 68 header bytes less 8 give 60, plus
    // the data.
    put32(p + 4, 60 + data_bytes);
    put_tag(p + 8, "WAVE");
    put_tag(p + 12, "fmt ");
    put32(p + 16, 40);
    put16(p + 20, 0xFFFE);
    put16(p + 22, 1);
    put32(p + 24, kWavSampleRate);
    put32(p + 28, kWavSampleRate * block);
    put16(p + 32, block);
    put16(p + 34, bits);
    // The extension holds 2 bytes of valid bits, 4 of channel mask and 16 of subformat, together
    // 22; with the 18 bytes before them they make the 40 given above.
    put16(p + 36, 22);
    put16(p + 38, bits);
    put32(p + 40, 1);
    put_subformat(p + 44, f == RecFormat::Float32 ? 3 : 1);
    put_tag(p + 60, "data");
    put32(p + 64, data_bytes);
    return h;
}

// Scaling is symmetric, so -1.0 gives -8388607 and -8388608 never occurs. Halves round away from
// zero: 0.5 gives 4194303.5 and becomes 4194304. Infinities clamp to full scale.
std::int32_t int24_from_float(float x) noexcept {
    if (std::isnan(x)) return 0;
    const float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    return static_cast<std::int32_t>(std::lround(static_cast<double>(c) * 8388607.0));
}

Result<WavWriter> WavWriter::create(std::unique_ptr<ByteSink> sink, RecFormat format, std::uint64_t max_data_bytes) {
    WavWriter w;
    w.sink_ = std::move(sink);
    w.buf_ = std::make_unique<std::byte[]>(kWavBufferBytes);
    w.format_ = format;
    // The caller can lower the limit but not raise it, since the header stores sizes in 32 bits.
    w.max_data_bytes_ = max_data_bytes < kWavMaxDataBytes ? max_data_bytes : kWavMaxDataBytes;
    w.next_checkpoint_ = kWavSampleRate * wav_bytes_per_sample(format);
    // Sizes of an empty file rather than zeros: the file is a valid WAV from its first byte on.
    const auto h = wav_header(format, 0);
    if (auto s = w.sink_->append(h.data(), h.size()); !s) {
        w.sink_.reset();
        return std::unexpected(std::move(s.error()));
    }
    return w;
}

WavWriter::~WavWriter() = default;

Status WavWriter::flush() {
    if (broken_) return std::unexpected(*broken_);
    if (used_ == 0) return {};
    const std::size_t n = used_;
    // Emptied before the append, so a buffer that failed is not sent a second time. on_disk_ grows
    // only after success and so counts whole flushes.
    used_ = 0;
    if (auto s = sink_->append(buf_.get(), n); !s) {
        // What reached the file is unknown past this point; the header keeps the last good size
        // and nothing more is written, so the file stays valid up to there.
        broken_ = s.error();
        return s;
    }
    on_disk_ += n;
    return {};
}

Status WavWriter::write_sample(float x) {
    if (!sink_) return fail("file is closed");
    if (broken_) return std::unexpected(*broken_);
    const std::uint32_t bps = wav_bytes_per_sample(format_);
    // Checked before anything is stored, so the file ends on a whole sample. broken_ stays unset,
    // and finish can still write out what was accepted.
    if (accepted_ + bps > max_data_bytes_) return fail("the take reached the 4 GiB size limit of a WAV file");
    std::byte* p = buf_.get() + used_;
    if (format_ == RecFormat::Float32) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, 4);
        put32(p, bits);
    } else {
        const auto v = static_cast<std::uint32_t>(int24_from_float(x));
        p[0] = std::byte(v & 0xFF);
        p[1] = std::byte((v >> 8) & 0xFF);
        p[2] = std::byte((v >> 16) & 0xFF);
    }
    used_ += bps;
    accepted_ += bps;
    Status s;
    // Flushing as soon as the next sample would not fit guarantees room for one at every entry. A
    // 10-byte buffer with 3-byte samples would flush at 9.
    if (used_ + bps > kWavBufferBytes) s = flush();
    // About once a second of audio the header is brought up to date, so a take cut off by a
    // crash is still a valid file up to that point.
    if (s && accepted_ >= next_checkpoint_) {
        next_checkpoint_ = accepted_ + kWavSampleRate * bps;
        s = checkpoint();
    }
    return s;
}

// Uses on_disk_ and not accepted_, so the header never claims samples that are still in the
// buffer. Only the fields at 4 and 64 change with length.
Status WavWriter::write_sizes() {
    const auto h = wav_header(format_, static_cast<std::uint32_t>(on_disk_));
    if (auto s = sink_->write_at(4, h.data() + 4, 4); !s) return s;
    return sink_->write_at(64, h.data() + 64, 4);
}

Status WavWriter::checkpoint() {
    if (!sink_) return fail("file is closed");
    Status f = flush();
    // Even after a failed flush the sizes of what did reach the file are written.
    Status h = write_sizes();
    if (!f) return f;
    return h;
}

// Closes the sink even when the checkpoint failed, and returns the earlier of the two errors.
// Releasing the sink makes later calls answer that the file is closed.
Status WavWriter::finish() {
    if (!sink_) return fail("file is closed");
    Status s = checkpoint();
    Status c = sink_->close();
    sink_.reset();
    if (!s) return s;
    return c;
}

// Guards against a caller whose idea of the format differs from the one in the header, which was
// fixed at creation.
Status write_take_sample(WavWriter& w, RecFormat format, float x) {
    if (format != w.format()) return fail("the sample format does not match the file");
    return w.write_sample(x);
}

}  // namespace ombrix
