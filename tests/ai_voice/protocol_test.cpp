/*
 * Checks the bytes that the RVC packet functions write and how they take replies apart, with
 * strings in place of a worker's pipes. A packet is a 16-byte header of four little-endian 32-bit
 * words (magic, type, payload length, extra) followed by the payload. StringSink collects what
 * write_rvc_packet sends and can fail a chosen write, while StringSource hands prepared bytes to
 * read_rvc_packet. The header helper builds packets by itself, so the reader can be given ones
 * that the writer would not produce.
 */
#include "ai_voice/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace ombrix {
namespace {

// Bytes are taken as unsigned char, so values from 80 up print as two digits and not as negative
// numbers. The last space is dropped to allow a plain comparison.
std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02X} ", c);
    if (!out.empty()) out.pop_back();
    return out;
}

struct StringSink : RvcSink {
    std::string bytes;
    int fail_at = -1;  // fail the nth write
    int writes = 0;
    Status write_all(std::string_view b) override {
        // The count is compared before it goes up, so fail_at = 0 fails the first write and still
        // leaves writes at 1. The default of -1 matches no write. A failed write stores nothing.
        if (writes++ == fail_at) return fail("broken pipe");
        bytes += b;
        return {};
    }
};
struct StringSource : RvcSource {
    std::string bytes;
    std::size_t pos = 0;
    // Has three results: true when the buffer was filled, false when the stream had ended before
    // the first byte, and an error when it ends partway. An empty buffer succeeds even at the end.
    Result<bool> read_exact(std::span<char> buf) override {
        if (pos == bytes.size() && !buf.empty()) return false;
        if (bytes.size() - pos < buf.size()) {
            // The leftover bytes count as used up, so a further read finds a plain end of stream.
            pos = bytes.size();
            return fail("stream ended early");
        }
        std::memcpy(buf.data(), bytes.data() + pos, buf.size());
        pos += buf.size();
        return true;
    }
};

// Takes any values without a check, which the bad-input cases rely on for wrong lengths.
std::string header(std::uint32_t magic, std::uint32_t type, std::uint32_t len, std::uint32_t extra) {
    std::string s(16, '\0');
    std::uint32_t v[4] = {magic, type, len, extra};
    std::memcpy(s.data(), v, 16);  // the test machine is little-endian, like the wire
    return s;
}

TEST(RvcProtocol, RequestsAreByteExact) {
    StringSink quit;
    ASSERT_TRUE(write_rvc_packet(quit, RvcType::Quit, {}));
    EXPECT_EQ(hex(quit.bytes), "31 43 56 52 04 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(quit.writes, 1);  // no payload write for an empty payload

    StringSink params;
    // The parameters take 20 bytes, hence the 14 (hex) in the length word of the expected header.
    const auto p = rvc_params_payload(RvcParams{});
    ASSERT_TRUE(write_rvc_packet(params, RvcType::Params, std::string_view(p.data(), p.size())));
    EXPECT_EQ(hex(params.bytes),
              "31 43 56 52 03 00 00 00 14 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 00 3F 00 00 0C 43 C3 F5 A8 3E 00 00 00 00");

    // 1920 bytes are 480 float samples of 4 bytes. In hex that is 780, sent low byte first as 80
    // 07.
    const auto audio = rvc_header(RvcType::Audio, 1920);
    EXPECT_EQ(hex(std::string_view(audio.data(), 16)), "31 43 56 52 01 00 00 00 80 07 00 00 00 00 00 00");
}

TEST(RvcProtocol, LoadText) {
    EXPECT_EQ(rvc_load_text("/v/Alto.pth", std::filesystem::path("/v/Alto.index")), "/v/Alto.pth\n/v/Alto.index");
    // The newline stays when there is no index file, so the text has its separator in both forms.
    EXPECT_EQ(rvc_load_text("/v/Alto.pth", std::nullopt), "/v/Alto.pth\n");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, which takes the three bytes EF BF BD.
    EXPECT_EQ(rvc_load_text("/v/\xff.pth", std::nullopt), "/v/\xEF\xBF\xBD.pth\n");
    StringSink s;
    const std::string text = rvc_load_text("/v/Alto.pth", std::filesystem::path("/v/Alto.index"));
    ASSERT_TRUE(write_rvc_packet(s, RvcType::Load, text));
    EXPECT_EQ(s.bytes, header(kRvcMagic, 2, static_cast<std::uint32_t>(text.size()), 0) + text);
    // 11 bytes for the model path, 1 for the newline and 13 for the index path.
    EXPECT_EQ(text.size(), 25u);
}

TEST(RvcProtocol, FailedHeaderWriteSendsNoPayload) {
    StringSink s;
    // After a lost header the payload must not follow, since the other side would read its bytes
    // as a header.
    s.fail_at = 0;
    EXPECT_FALSE(write_rvc_packet(s, RvcType::Load, "abc\n"));
    EXPECT_TRUE(s.bytes.empty());
    EXPECT_EQ(s.writes, 1);
}

TEST(RvcProtocol, ReadsPackets) {
    StringSource in;
    // Two packets stand back to back, so the second read succeeds only if the first took exactly
    // its own 16 bytes.
    in.bytes = header(kRvcMagic, 2, 0, 7) + header(kRvcMagic, 2, 5, 1) + "oops!";
    auto a = read_rvc_packet(in);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, 2u);
    EXPECT_EQ(a->extra, 7u);
    EXPECT_TRUE(a->payload.empty());
    EXPECT_EQ(in.pos, 16u);  // an empty payload reads nothing more
    auto b = read_rvc_packet(in);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b->payload.begin(), b->payload.end()), "oops!");
}

TEST(RvcProtocol, RejectsBadInput) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // nullptr: any error
    };
    // Every case must be refused, but only the wrong magic has its message pinned. The length word
    // can claim up to 4 GiB, whatever really follows it.
    const Case cases[] = {
        {"big-endian magic", "\x52\x56\x43\x31" + header(kRvcMagic, 1, 0, 0).substr(4), "bad RVC packet magic"},
        {"truncated header", header(kRvcMagic, 1, 0, 0).substr(0, 9), nullptr},
        {"truncated payload", header(kRvcMagic, 1, 1920, 0) + std::string(100, 'x'), nullptr},
        {"payload above the cap", header(kRvcMagic, 1, kRvcMaxPayload + 1, 0), nullptr},
        {"4 GiB payload", header(kRvcMagic, 1, 0xFFFFFFFFu, 0), nullptr},
        {"empty stream", "", nullptr},
    };
    for (const auto& c : cases) {
        StringSource in;
        in.bytes = c.bytes;
        auto r = read_rvc_packet(in);
        ASSERT_FALSE(r) << c.what;
        if (c.message) {
            EXPECT_EQ(r.error().message, c.message) << c.what;
        }
    }
    // At the cap itself the payload is read.
    StringSource ok;
    // The limit is inclusive: this length is accepted, while one byte more is refused in the table
    // above.
    ok.bytes = header(kRvcMagic, 1, kRvcMaxPayload, 0) + std::string(kRvcMaxPayload, 'y');
    auto r = read_rvc_packet(ok);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload.size(), kRvcMaxPayload);
}

TEST(RvcProtocol, AudioReplyLengths) {
    RvcPacket p;
    p.type = 1;
    // 500 samples are more than the 480 asked for. The reply is accepted, the first 480 are copied
    // and the last 20 are left out.
    std::vector<float> s(500);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = float(i);
    p.payload.resize(2000);
    std::memcpy(p.payload.data(), s.data(), 2000);
    std::array<float, 480> out{};
    ASSERT_TRUE(rvc_audio_reply_samples(p, out));
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[479], 479.0f);

    // 1916 bytes hold 479 samples, one too few, so the reply is refused and not padded.
    p.payload.resize(1916);
    EXPECT_FALSE(rvc_audio_reply_samples(p, out));
    p.payload.resize(1920);
    // The length is now exactly right, which leaves the wrong type as the only ground for refusal.
    p.type = 2;
    EXPECT_FALSE(rvc_audio_reply_samples(p, out));
}

}  // namespace
}  // namespace ombrix
