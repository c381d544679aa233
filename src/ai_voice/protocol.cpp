/*
 * Turns packets into bytes and back. On the way out, write_rvc_packet puts a header before a
 * payload, such as one made by rvc_params_payload or rvc_load_text. On the way in, read_rvc_packet
 * checks the header, then reads as many bytes as it announces, and rvc_audio_reply_samples unpacks
 * the sound. Numbers pass through put_u32 and get_u32, so the byte order does not depend on the
 * machine.
 */
#include "ai_voice/protocol.hpp"

#include <cstring>

#include "studio/document/text.hpp"

namespace ombrix {
namespace {

// Lowest byte first: 480, or 0x1E0, is written as E0 01 00 00.
void put_u32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    // A plain char may be signed; without the unsigned step a byte of 0x80 or more would fill the
    // higher bits with ones.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}
void put_f32(char* p, float f) {
    std::uint32_t v;
    // Copies the bit pattern, since reading a float through an integer pointer is undefined.
    std::memcpy(&v, &f, 4);
    put_u32(p, v);
}

}  // namespace

std::array<char, kRvcHeaderBytes> rvc_header(RvcType type, std::uint32_t payload_len) {
    std::array<char, kRvcHeaderBytes> h{};
    put_u32(h.data(), kRvcMagic);
    put_u32(h.data() + 4, static_cast<std::uint32_t>(type));
    put_u32(h.data() + 8, payload_len);
    put_u32(h.data() + 12, 0);
    return h;
}

std::array<char, kRvcParamsBytes> rvc_params_payload(const RvcParams& p) {
    std::array<char, kRvcParamsBytes> b{};
    put_f32(b.data(), p.pitch_st);
    put_f32(b.data() + 4, p.index_rate);
    put_f32(b.data() + 8, p.chunk_ms);
    put_f32(b.data() + 12, p.protect);
    put_u32(b.data() + 16, 0);
    return b;
}

std::string rvc_load_text(const std::filesystem::path& model, const std::optional<std::filesystem::path>& index) {
    std::string text = reader::utf8_lossy(model.native());
    text += '\n';
    if (index) text += reader::utf8_lossy(index->native());
    return text;
}

Status write_rvc_packet(RvcSink& out, RvcType type, std::string_view payload) {
    // Tested before the size is narrowed to 32 bits for the header, so the announced length
    // matches the payload.
    if (payload.size() > kRvcMaxPayload) return fail("RVC packet payload too large ({} bytes)", payload.size());
    const auto h = rvc_header(type, static_cast<std::uint32_t>(payload.size()));
    if (auto s = out.write_all(std::string_view(h.data(), h.size())); !s) return s;
    if (!payload.empty()) return out.write_all(payload);
    return {};
}

Result<RvcPacket> read_rvc_packet(RvcSource& in) {
    std::array<char, kRvcHeaderBytes> h{};
    auto got = in.read_exact(h);
    if (!got) return std::unexpected(got.error());
    // False here means the stream ended between packets; the same answer for the body means it
    // ended right after a header.
    if (!*got) return fail("worker closed its output");
    if (get_u32(h.data()) != kRvcMagic) return fail("{}", kRvcBadMagic);
    RvcPacket p;
    p.type = get_u32(h.data() + 4);
    const std::uint32_t len = get_u32(h.data() + 8);
    p.extra = get_u32(h.data() + 12);
    // Checked before the buffer is sized, so a corrupt length cannot ask for gigabytes.
    if (len > kRvcMaxPayload) return fail("RVC packet payload too large ({} bytes)", len);
    if (len == 0) return p;
    p.payload.assign(len, 0);
    auto body = in.read_exact(p.payload);
    if (!body) return std::unexpected(body.error());
    if (!*body) return fail("worker's output ended before the packet payload");
    return p;
}

bool rvc_audio_reply_samples(const RvcPacket& p, std::span<float, kRvcAudioSamples> out) {
    // Refuses before writing, so `out` keeps its old contents when the result is false.
    if (p.type != static_cast<std::uint32_t>(RvcType::Audio) || p.payload.size() < kRvcAudioBytes) return false;
    for (std::size_t i = 0; i < kRvcAudioSamples; ++i) {
        const std::uint32_t v = get_u32(p.payload.data() + 4 * i);
        std::memcpy(&out[i], &v, 4);
    }
    return true;
}

}  // namespace ombrix
