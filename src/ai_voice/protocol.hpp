#pragma once
// The packets exchanged with the voice-conversion worker over its standard input and output: a
// 16-byte little-endian header (magic, type, payload length, extra) and a payload. The layer
// keeps no state; a failed call leaves nothing behind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ombrix {

inline constexpr std::uint32_t kRvcMagic = 0x52564331;
inline constexpr std::size_t kRvcHeaderBytes = 16;
inline constexpr std::size_t kRvcAudioSamples = 480;
inline constexpr std::size_t kRvcAudioBytes = kRvcAudioSamples * 4;
inline constexpr std::size_t kRvcParamsBytes = 20;
// A peer announcing more than this is out of step or hostile: the packet is invalid data.
inline constexpr std::uint32_t kRvcMaxPayload = 1u << 20;

inline constexpr std::string_view kRvcBadMagic = "bad RVC packet magic";

enum class RvcType : std::uint32_t { Audio = 1, Load = 2, Params = 3, Quit = 4 };

struct RvcPacket {
    std::uint32_t type = 0;
    std::uint32_t extra = 0;
    std::vector<char> payload;
};

struct RvcParams {
    float pitch_st = 0.0f;
    float index_rate = 0.5f;
    float chunk_ms = 140.0f;
    float protect = 0.33f;
};

// Where packets are written to and read from (a pipe, or memory in tests).
class RvcSink {
public:
    virtual ~RvcSink() = default;
    virtual Status write_all(std::string_view bytes) = 0;
};
class RvcSource {
public:
    virtual ~RvcSource() = default;
    // Exactly buf.size() bytes: true when they came, false at a clean end before the first byte;
    // an end inside them is an error.
    virtual Result<bool> read_exact(std::span<char> buf) = 0;
};

[[nodiscard]] std::array<char, kRvcHeaderBytes> rvc_header(RvcType type, std::uint32_t payload_len);
[[nodiscard]] std::array<char, kRvcParamsBytes> rvc_params_payload(const RvcParams& p);
// Model path, a line feed, the index path (empty when there is none); invalid text becomes U+FFFD.
[[nodiscard]] std::string rvc_load_text(const std::filesystem::path& model,
                                        const std::optional<std::filesystem::path>& index);

// Header, then the payload when there is one; a failed header write sends no payload.
Status write_rvc_packet(RvcSink& out, RvcType type, std::string_view payload);
// One whole packet; a bad magic, an over-long payload or an end of stream inside it is an error.
Result<RvcPacket> read_rvc_packet(RvcSource& in);

// The converted block of an Audio reply: its first 480 samples, or nothing when it is shorter.
[[nodiscard]] bool rvc_audio_reply_samples(const RvcPacket& p, std::span<float, kRvcAudioSamples> out);

}  // namespace ombrix
