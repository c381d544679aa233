#pragma once
// A streaming reader for the WAV files a take may come from: PCM 8/16/24/32-bit, 32/64-bit float,
// plain or WAVE_FORMAT_EXTENSIBLE, any channel count and rate. Only the first channel is read.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace ombrix {

struct WavInfo {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    bool is_float = false;
    std::uint64_t frames = 0;  // whole frames in the data chunk, as far as the file holds them
};

class WavReader {
public:
    static Result<WavReader> open(const std::filesystem::path& path);

    [[nodiscard]] const WavInfo& info() const { return info_; }
    // Up to out.size() samples of the first channel as floats; 0 at the end of the data.
    Result<std::size_t> read(std::span<float> out);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    WavInfo info_;
    std::uint64_t frames_left_ = 0;
    std::vector<unsigned char> buf_;
};

}  // namespace ombrix
