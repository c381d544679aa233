// The take file format, read back by libsndfile and soxi, and the writer's failure rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "studio/recorder/wav_writer.hpp"
#include "support.hpp"

using namespace ombrix;
using namespace rectest;

namespace {

// ASSERT macros return without a value, so a helper that returns a WavWriter has to use EXPECT.
// The streamed text is evaluated just when the check fails, which is when sink.error() exists.
WavWriter new_writer(const fs::path& p, RecFormat f, std::uint64_t limit = kWavMaxDataBytes) {
    auto sink = open_file_sink(p);
    EXPECT_TRUE(sink.has_value()) << sink.error().describe();
    auto w = WavWriter::create(std::move(*sink), f, limit);
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
}

// A failed ASSERT leaves this helper but not the calling test, which runs on to its next
// statement.
void write_all(WavWriter& w, const std::vector<float>& v) {
    for (float x : v) ASSERT_TRUE(write_take_sample(w, w.format(), x).has_value());
}

// Keeps everything in memory and fails every write once `budget` bytes went through.
struct MemorySink final : ByteSink {
    // Borrowed, not owned: the test keeps the vector outside the writer, so it can still inspect
    // the bytes after the sink has been handed over.
    std::vector<unsigned char>* bytes;
    std::size_t budget;
    MemorySink(std::vector<unsigned char>* b, std::size_t budget) : bytes(b), budget(budget) {}
    Status append(const std::byte* d, std::size_t n) override {
        // The budget applies to the running total, and the check comes before the insert, so a
        // refused append leaves no partial data behind.
        if (bytes->size() + n > budget) return fail("{}", std::strerror(ENOSPC));
        bytes->insert(bytes->end(), reinterpret_cast<const unsigned char*>(d),
                      reinterpret_cast<const unsigned char*>(d) + n);
        return {};
    }
    // Overwrites in place and ignores the budget, so header updates still succeed once appends
    // fail. The range must lie within bytes already appended, because memcpy does not grow the
    // vector.
    Status write_at(std::uint64_t off, const std::byte* d, std::size_t n) override {
        std::memcpy(bytes->data() + off, d, n);
        return {};
    }
    Status close() override { return {}; }
};

}  // namespace

TEST(WavHeader, FixedLayoutForBothFormats) {
    const unsigned char guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    struct Case {
        RecFormat f;
        // With one channel, block is the bytes per sample and rate the bytes per second: 48000 * 3
        // = 144000 and 48000 * 4 = 192000.
        std::uint32_t rate, block, bits, tag;
    } cases[] = {{RecFormat::Int24, 144000, 3, 24, 1}, {RecFormat::Float32, 192000, 4, 32, 3}};
    for (const auto& c : cases) {
        auto h = wav_header(c.f, 300);
        std::vector<unsigned char> b(reinterpret_cast<unsigned char*>(h.data()),
                                     reinterpret_cast<unsigned char*>(h.data()) + h.size());
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes: 68 header bytes + 300 data bytes - 8 =
        // 360.
        EXPECT_EQ(le32(b, 4), 360u);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        // The 40-byte fmt body starts at 20, which puts "data" at 60 and the first sample at 68.
        EXPECT_EQ(le32(b, 16), 40u);
        // 0xFFFE marks the extensible format; the tag that tells integer PCM (1) from float (3)
        // sits at 44 instead.
        EXPECT_EQ(b[20] | b[21] << 8, 0xFFFE);
        EXPECT_EQ(b[22] | b[23] << 8, 1);
        EXPECT_EQ(le32(b, 24), 48000u);
        EXPECT_EQ(le32(b, 28), c.rate);
        EXPECT_EQ(b[32] | b[33] << 8, int(c.block));
        EXPECT_EQ(b[34] | b[35] << 8, int(c.bits));
        EXPECT_EQ(b[36] | b[37] << 8, 22);
        EXPECT_EQ(b[38] | b[39] << 8, int(c.bits));
        EXPECT_EQ(le32(b, 40), 1u);
        EXPECT_EQ(b[44] | b[45] << 8, int(c.tag));
        EXPECT_EQ(0, std::memcmp(b.data() + 46, guid_tail, 14));
        EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
        EXPECT_EQ(le32(b, 64), 300u);
    }
}

TEST(WavSample, Int24Conversion) {
    // Scaling is symmetric: -1.0 gives -8388607, not -8388608, and anything beyond full scale is
    // clamped to the same values. Results are rounded, not truncated: 0.5 * 8388607 = 4194303.5
    // becomes 4194304, and 1e-7 gives about 0.84, which becomes 1.
    struct Case {
        float x;
        std::int32_t v;
    } cases[] = {{1.5f, 8388607},  {1.0f, 8388607}, {-1.0f, -8388607}, {-3.0f, -8388607},
                 {0.0f, 0},        {0.5f, 4194304}, {-0.5f, -4194304}, {std::numeric_limits<float>::quiet_NaN(), 0},
                 {1e-7f, 1},       {-1e-7f, -1}};
    for (const auto& c : cases) EXPECT_EQ(int24_from_float(c.x), c.v) << c.x;
}

TEST(WavFile, SizesWithoutPadByte) {
    TempDir dir;
    // 48001 samples make 144003 data bytes, an odd count where RIFF would normally add a pad byte.
    // The file must still be exactly 68 + 144003 bytes, and neither size field may count a pad.
    for (std::size_t n : {48000u, 48001u}) {
        const fs::path p = dir.path / fmt::format("t{}.wav", n);
        WavWriter w = new_writer(p, RecFormat::Int24);
        write_all(w, std::vector<float>(n, 0.25f));
        ASSERT_TRUE(w.finish().has_value());
        const auto b = file_bytes(p);
        EXPECT_EQ(b.size(), 68 + 3 * n);
        EXPECT_EQ(le32(b, 64), 3 * n);
        EXPECT_EQ(le32(b, 4), 60 + 3 * n);
    }
}

TEST(WavFile, IndependentReadersSeeFormatRateChannelsAndSamples) {
    TempDir dir;
    std::vector<float> v = sine(440, -6, 1.25);
    // Over-range, negative full scale and NaN are planted in the sine, so the full-length case
    // covers them too; the 0 and 7 sample cases stop before index 10.
    v[10] = 1.5f;
    v[11] = -1.0f;
    v[12] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        RecFormat f;
        int sf_subtype;
        const char* bits;
        const char* encoding;
    } cases[] = {{RecFormat::Int24, SF_FORMAT_PCM_24, "24", "Signed Integer PCM"},
                 {RecFormat::Float32, SF_FORMAT_FLOAT, "32", "Floating Point PCM"}};
    for (const auto& c : cases) {
        for (std::size_t n : {v.size(), std::size_t{0}, std::size_t{7}}) {
            SCOPED_TRACE(fmt::format("{} bits, {} samples", c.bits, n));
            // Each case needs its own name, because open_file_sink refuses a path that already
            // exists.
            const fs::path p = dir.path / fmt::format("{}-{}.wav", c.bits, n);
            WavWriter w = new_writer(p, c.f);
            write_all(w, std::vector<float>(v.begin(), v.begin() + n));
            ASSERT_TRUE(w.finish().has_value());

            const SoundFile f = read_sound_file(p);
            ASSERT_TRUE(f.opened) << sf_strerror(nullptr);
            EXPECT_EQ(f.info.format, SF_FORMAT_WAVEX | c.sf_subtype);
            EXPECT_EQ(f.info.samplerate, 48000);
            EXPECT_EQ(f.info.channels, 1);
            ASSERT_EQ(f.info.frames, sf_count_t(n));
            for (std::size_t i = 0; i < n; ++i) {
                if (c.f == RecFormat::Int24) {
                    // libsndfile returns a 24-bit sample in the upper bits of the int, so shifting
                    // down by 8 recovers the stored value.
                    ASSERT_EQ(f.ints[i] >> 8, int24_from_float(v[i])) << i;
                } else if (std::isnan(v[i])) {
                    // NaN compares unequal to itself, so the exact comparison below would fail on
                    // a correctly stored one.
                    ASSERT_TRUE(std::isnan(f.samples[i])) << i;
                } else {
                    ASSERT_EQ(f.samples[i], v[i]) << i;  // 1.5 is kept as it is
                }
            }

            EXPECT_EQ(soxi("-r", p), "48000");
            EXPECT_EQ(soxi("-c", p), "1");
            EXPECT_EQ(soxi("-s", p), std::to_string(n));
            EXPECT_EQ(soxi("-b", p), c.bits);
            EXPECT_EQ(soxi("-e", p), c.encoding);
        }
    }
}

TEST(WavFile, HeaderKeptCurrentAboutOnceASecond) {
    TempDir dir;
    const fs::path p = dir.path / "open.wav";
    WavWriter w = new_writer(p, RecFormat::Int24);
    EXPECT_EQ(le32(file_bytes(p), 4), 60u);  // valid and empty from the start
    write_all(w, std::vector<float>(48000 + 24000, 0.1f));
    // Not finished: the file holds the first second, and says so.
    const auto b = file_bytes(p);
    // 72000 samples were written, but the header counts just the first 48000 * 3 = 144000 bytes
    // until the next update or finish().
    EXPECT_EQ(le32(b, 64), 144000u);
    EXPECT_EQ(le32(b, 4), 144060u);
    const SoundFile f = read_sound_file(p);
    ASSERT_TRUE(f.opened);
    EXPECT_EQ(f.info.frames, 48000);
    ASSERT_TRUE(w.finish().has_value());
    // finish() must bring in the remaining 24000 samples, both as data and in the header.
    EXPECT_EQ(read_sound_file(p).info.frames, 72000);
}

TEST(WavFile, NeverReplacesAnExistingFile) {
    TempDir dir;
    const fs::path p = dir.path / "Take 01 - raw.wav";
    { std::ofstream(p) << "precious"; }
    auto sink = open_file_sink(p);
    ASSERT_FALSE(sink.has_value());
    // The error text is the plain system message, with no path or prefix added.
    EXPECT_EQ(sink.error().describe(), std::strerror(EEXIST));
    auto b = file_bytes(p);
    EXPECT_EQ(std::string(b.begin(), b.end()), "precious");
}

TEST(WavFile, FailedWriteKeepsAValidFileOfWhatWasWritten) {
    std::vector<unsigned char> bytes;
    // Room for the header and two whole buffers, not for the third.
    auto w = WavWriter::create(std::make_unique<MemorySink>(&bytes, 68 + 2 * 8190 + 100), RecFormat::Int24);
    ASSERT_TRUE(w.has_value());
    Status last;
    std::size_t failures = 0;
    // A buffer of 8190 bytes holds 2730 samples, so these 30000 bytes need more than three. The
    // third append would take the total to 68 + 3 * 8190 = 24638, over the budget of 16548.
    for (int i = 0; i < 10000; ++i) {
        auto s = w->write_sample(0.5f);
        if (!s) {
            ++failures;
            last = s;
        }
    }
    EXPECT_GT(failures, 0u);
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error().describe(), std::strerror(ENOSPC));
    auto f = w->finish();
    // finish() still reports failure after a lost write, yet the header must describe the 16380
    // data bytes that did arrive.
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(le32(bytes, 64), 2u * 8190u);
    EXPECT_EQ(le32(bytes, 4), 60u + 2u * 8190u);
    EXPECT_EQ(bytes.size(), 68u + 2u * 8190u);
}

TEST(WavFile, StopsAtTheSizeLimitWithAMessage) {
    TempDir dir;
    const fs::path p = dir.path / "limit.wav";
    // Ten samples take 30 bytes; an eleventh would need 33 and exceed 31. The message names 4 GiB
    // whatever limit was passed in.
    WavWriter w = new_writer(p, RecFormat::Int24, 31);  // room for 10 samples
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.write_sample(0.1f).has_value());
    auto s = w.write_sample(0.1f);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().describe(), "the take reached the 4 GiB size limit of a WAV file");
    // Unlike a failed write, reaching the limit is no error for finish(): the take closes normally
    // with its ten samples.
    ASSERT_TRUE(w.finish().has_value());
    EXPECT_EQ(read_sound_file(p).info.frames, 10);
    // The real limit keeps RIFF size = 60 + data within 32 bits.
    EXPECT_EQ(kWavMaxDataBytes + 60, 0xFFFFFFFFull);
}
