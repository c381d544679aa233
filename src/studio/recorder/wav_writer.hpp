#pragma once
// The take file format: mono 48 kHz WAVE_FORMAT_EXTENSIBLE with a fixed 68-byte header,
// 24-bit integer or 32-bit float samples, written through an 8192-byte buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "settings/config.hpp"

namespace ombrix {

inline constexpr std::size_t kWavHeaderBytes = 68;
inline constexpr std::size_t kWavBufferBytes = 8192;
inline constexpr std::uint32_t kWavSampleRate = 48000;
// The RIFF size field (60 + data bytes) is 32 bits wide.
inline constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 60;

// Where a writer's bytes go. The file form appends at the end and rewrites the header in place.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status append(const std::byte* data, std::size_t n) = 0;
    virtual Status write_at(std::uint64_t offset, const std::byte* data, std::size_t n) = 0;
    // Makes everything written so far durable; then the sink is closed.
    virtual Status close() = 0;
};

// Creates path exclusively (an existing file is never replaced); the error is the system's text.
Result<std::unique_ptr<ByteSink>> open_file_sink(const std::filesystem::path& path);

// Opens a new file for a take; tests swap in sinks that fail.
using SinkOpener = std::function<Result<std::unique_ptr<ByteSink>>(const std::filesystem::path&)>;

[[nodiscard]] std::uint32_t wav_bytes_per_sample(RecFormat f);
[[nodiscard]] std::array<std::byte, kWavHeaderBytes> wav_header(RecFormat f, std::uint32_t data_bytes);

class WavWriter {
public:
    // Writes the header of an empty file. max_data_bytes caps the data chunk (smaller in tests).
    static Result<WavWriter> create(std::unique_ptr<ByteSink> sink, RecFormat format,
                                    std::uint64_t max_data_bytes = kWavMaxDataBytes);

    WavWriter(WavWriter&&) noexcept = default;
    WavWriter& operator=(WavWriter&&) noexcept = default;
    ~WavWriter();  // closes without finalising when finish() was not called

    // One sample in the writer's format. Once the data chunk is full every further
    // sample is refused, so the file never outgrows its size fields.
    Status write_sample(float x);
    // Flushes the buffer and writes the two size fields; the file stays open.
    Status checkpoint();
    // checkpoint, then close. The writer is spent afterwards, whatever the outcome.
    Status finish();

    [[nodiscard]] RecFormat format() const { return format_; }
    // Bytes of samples taken so far; those that reached the file.
    [[nodiscard]] std::uint64_t data_bytes() const { return accepted_; }
    [[nodiscard]] std::uint64_t bytes_on_disk() const { return on_disk_; }
    [[nodiscard]] bool open() const { return sink_ != nullptr; }

private:
    WavWriter() = default;
    Status flush();
    Status write_sizes();

    std::unique_ptr<ByteSink> sink_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t used_ = 0;
    RecFormat format_ = RecFormat::Int24;
    std::uint64_t accepted_ = 0;  // sample bytes taken, buffered or written
    std::uint64_t on_disk_ = 0;   // sample bytes known to be in the file
    std::optional<Error> broken_;  // the first failed write; nothing is written after it
    std::uint64_t max_data_bytes_ = 0;
    std::uint64_t next_checkpoint_ = 0;  // data size at which the header is next brought up to date
};

// 24-bit value of a sample: limited to -1..1, times 8388607, halves away from zero; NaN gives 0.
[[nodiscard]] std::int32_t int24_from_float(float x) noexcept;

// write_take_sample: one sample in the given format.
Status write_take_sample(WavWriter& w, RecFormat format, float x);

}  // namespace ombrix
