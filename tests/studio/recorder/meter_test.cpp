// The loudness meter against independent meters: libebur128 for integrated loudness, sox's
// stats for peak and RMS; and its own edge rules.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "studio/recorder/loudness.hpp"
#include "support.hpp"

using namespace ombrix;
using namespace rectest;

namespace {

// Pushes the samples one at a time, as a stream would, and reads the stats only at the end.
TakeStats measure(const std::vector<float>& v) {
    LoudnessMeter m;
    for (float x : v) loudness_push(m, x);
    return take_stats(m);
}

// libebur128 sets the result to minus infinity when no block passes its gates, and the silence
// test relies on that.
double ebur128_integrated(const std::vector<float>& v) {
    ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_I);
    ebur128_add_frames_float(st, v.data(), v.size());
    double l = 0;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

// The samples are stored as floats, so no rounding to integers shifts the peak or RMS that sox
// reads back. The path is returned so that the call can be nested in sox_stats.
fs::path write_float_wav(const fs::path& p, const std::vector<float>& v) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sf = sf_open(p.c_str(), SFM_WRITE, &info);
    sf_write_float(sf, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(sf);
    return p;
}

struct SoxStats {
    double peak_db = NAN;
    double rms_db = NAN;
};

// Takes the last word on the line that holds the label: for "Pk lev dB     -3.01" that is "-3.01".
// The files measured here are mono, so there is a single column. A missing label gives NaN, which
// fails the comparison made with it.
double sox_field(const std::string& out, const std::string& label) {
    auto at = out.find(label);
    if (at == std::string::npos) return NAN;
    auto eol = out.find('\n', at);
    std::string line = out.substr(at + label.size(), eol - at - label.size());
    auto pos = line.find_last_of(' ');
    std::string tok = line.substr(pos + 1);
    if (tok == "-inf") return -std::numeric_limits<double>::infinity();
    return std::strtod(tok.c_str(), nullptr);
}

SoxStats sox_stats(const fs::path& wav) {
    auto out = run("sox " + quoted(wav) + " -n stats 2>&1");  // stats reports on stderr
    EXPECT_TRUE(out.has_value()) << "sox stats failed on " << wav;
    if (!out) return {};
    return {sox_field(*out, "Pk lev dB"), sox_field(*out, "RMS lev dB")};
}

std::vector<float> espeak_speech(const TempDir& dir) {
    const fs::path raw = dir.path / "speech-22k.wav";
    const fs::path at48 = dir.path / "speech-48k.wav";
    const char* text =
        "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
        "and the narrator reads chapter one of the book aloud, slowly and clearly.";
    EXPECT_TRUE(run("espeak-ng -w " + quoted(raw) + " \"" + text + "\"").has_value()) << "espeak-ng is missing";
    EXPECT_TRUE(run("sox " + quoted(raw) + " -r 48000 -e floating-point -b 32 " + quoted(at48)).has_value());
    auto f = read_sound_file(at48);
    EXPECT_TRUE(f.opened);
    EXPECT_EQ(f.info.samplerate, 48000);
    return f.samples;
}

// The name goes into the test's trace, so a failure tells which signal caused it.
struct OracleCase {
    const char* name;
    std::vector<float> signal;
};

std::vector<OracleCase> oracle_cases(const TempDir& dir) {
    std::vector<OracleCase> c;
    // 997 has no factor in common with 48000, so the samples of the tone fall on new phases
    // throughout a second and come very close to its true peak.
    c.push_back({"997 Hz at 0 dBFS", sine(997, 0, 5)});
    c.push_back({"997 Hz at -10 dBFS", sine(997, -10, 5)});
    c.push_back({"997 Hz at -23 dBFS", sine(997, -23, 5)});
    c.push_back({"997 Hz at -45 dBFS", sine(997, -45, 5)});
    // 100 Hz and 6 kHz lie where the loudness weighting differs from its gain near 1 kHz, so an
    // error in the filters shows here even when the 997 Hz cases agree.
    c.push_back({"100 Hz at -20 dBFS", sine(100, -20, 5)});
    c.push_back({"6 kHz at -20 dBFS", sine(6000, -20, 5)});
    c.push_back({"pink noise at -25 dBFS", pink_noise(-25, 10, 7)});
    c.push_back({"espeak-ng speech", espeak_speech(dir)});
    // Loud speech-like bursts between long quiet stretches: the absolute gate removes the silent
    // gaps, the relative gate the -62 dB noise and the -45 dB tone.
    std::vector<float> gaps = sine(440, -18, 2);
    append(gaps, std::vector<float>(48000 * 4, 0.0f));
    append(gaps, sine(1000, -24, 2));
    append(gaps, pink_noise(-62, 6, 3));
    // This tone is far above the absolute gate of -70 LUFS, so only the relative gate, 10 LU under
    // the mean of the blocks that passed the first, can leave it out.
    append(gaps, sine(2000, -45, 3));
    append(gaps, sine(300, -20, 2.5));
    append(gaps, std::vector<float>(48000 * 5, 0.0f));
    c.push_back({"tones with long quiet gaps", gaps});
    return c;
}

}  // namespace

TEST(LoudnessOracle, IntegratedLoudnessPeakAndRmsMatchIndependentMeters) {
    TempDir dir;
    for (const auto& c : oracle_cases(dir)) {
        SCOPED_TRACE(c.name);
        // A failed speech synthesis would leave an empty signal, and this stops the test before
        // that reaches the meters.
        ASSERT_FALSE(c.signal.empty());
        const TakeStats s = measure(c.signal);
        EXPECT_NEAR(s.lufs, ebur128_integrated(c.signal), 0.1);
        const SoxStats sox = sox_stats(write_float_wav(dir.path / "signal.wav", c.signal));
        EXPECT_NEAR(s.peak_db, sox.peak_db, 0.05);
        EXPECT_NEAR(s.rms_db, sox.rms_db, 0.05);
        EXPECT_NEAR(s.duration_s, c.signal.size() / 48000.0, 1e-4);
    }
}

TEST(LoudnessOracle, NothingToMeasureGivesMinus120WhereTheOracleGivesMinusInfinity) {
    TempDir dir;
    const std::vector<float> silence(48000 * 2, 0.0f);
    // 0.35 s is 16800 samples, short of the 19200 that one 400 ms loudness block needs. The tone
    // is loud, yet there is no block to measure.
    const std::vector<float> short_tone = sine(997, -10, 0.35);
    for (const auto* v : {&silence, &short_tone}) {
        const double oracle = ebur128_integrated(*v);
        EXPECT_TRUE(std::isinf(oracle) && oracle < 0) << oracle;
        // The comparison is exact, because -120 is a fixed bottom value and not a measured level
        // that happens to be near it.
        EXPECT_EQ(measure(*v).lufs, -120.0f);
    }
    const TakeStats s = measure(silence);
    EXPECT_EQ(s.rms_db, -120.0f);
    EXPECT_EQ(s.peak_db, -120.0f);
    EXPECT_EQ(s.floor_db, -120.0f);
    const SoxStats sox = sox_stats(write_float_wav(dir.path / "silence.wav", silence));
    EXPECT_TRUE(std::isinf(sox.peak_db) && std::isinf(sox.rms_db));
}

// 0.4 s is exactly one loudness block. A full-scale sine has a mean square of 1/2, and 10 *
// log10(0.5) is -3.01 dB. Near 1 kHz the weighting and the constant offset in the loudness formula
// cancel, so LUFS and RMS agree.
TEST(LoudnessMeter, FullScale997HzSineReadsMinus3Lufs) {
    const TakeStats s = measure(sine(997, 0, 0.4));
    EXPECT_NEAR(s.lufs, -3.01, 0.02);
    EXPECT_NEAR(s.rms_db, -3.01, 0.01);
    EXPECT_NEAR(s.peak_db, 0.0, 1e-4);
}

TEST(LoudnessMeter, ShortAndEmptyRecordings) {
    const TakeStats empty = take_stats(LoudnessMeter{});
    EXPECT_EQ(empty.duration_s, 0.0f);
    for (float v : {empty.lufs, empty.rms_db, empty.peak_db, empty.floor_db}) EXPECT_EQ(v, -120.0f);

    // No completed block: only duration, RMS and peak are measured.
    const TakeStats part = measure(sine(997, -6, 4799.0 / 48000.0));
    EXPECT_EQ(part.lufs, -120.0f);
    EXPECT_EQ(part.floor_db, -120.0f);
    EXPECT_NEAR(part.rms_db, -9.01, 0.02);
    EXPECT_NEAR(part.peak_db, -6.0, 0.01);

    // Three blocks: no loudness, the floor is the quietest block.
    std::vector<float> three = sine(997, -6, 0.1);
    append(three, sine(997, -40, 0.1));
    append(three, sine(997, -20, 0.1));
    const TakeStats t = measure(three);
    EXPECT_EQ(t.lufs, -120.0f);
    EXPECT_NEAR(t.floor_db, -43.01, 0.05);
}

TEST(LoudnessMeter, NoiseFloorWindows) {
    // Ten blocks: the quietest single block counts, even at the edges.
    std::vector<float> ten;
    // The quiet block is the last one, so leaving out the edges of a take this short would give
    // -23.01 instead of -53.01.
    for (int b = 0; b < 10; ++b) append(ten, sine(997, b == 9 ? -50 : -20, 0.1));
    EXPECT_NEAR(measure(ten).floor_db, -53.01, 0.05);

    // Eleven blocks: only the mean of blocks 3..7; the quiet edges are left out.
    std::vector<float> eleven;
    // The mean is over energy. If one -60 dB block slipped into the window of five, four loud
    // blocks out of five would read about 0.97 dB lower, near -33.98, well outside the tolerance.
    // Taking the quietest block would give -63.01.
    const double levels[11] = {-60, -60, -60, -30, -30, -30, -30, -30, -60, -60, -60};
    for (double l : levels) append(eleven, sine(997, l, 0.1));
    EXPECT_NEAR(measure(eleven).floor_db, -33.01, 0.05);
}

TEST(LoudnessMeter, NanSampleNeitherRaisesPeakNorSilencesTheTake) {
    std::vector<float> clean = sine(997, -20, 3);
    // The clean take gets a zero where the other gets its NaN, so the two must measure alike if a
    // NaN counts as silence for that one sample.
    clean[48000] = 0.0f;
    std::vector<float> with_nan = clean;
    with_nan[48000] = std::numeric_limits<float>::quiet_NaN();
    const TakeStats a = measure(clean);
    const TakeStats b = measure(with_nan);
    EXPECT_EQ(b.peak_db, a.peak_db);
    EXPECT_NEAR(b.lufs, a.lufs, 1e-4);
    EXPECT_NEAR(b.rms_db, a.rms_db, 1e-4);
    EXPECT_NEAR(b.floor_db, a.floor_db, 1e-4);
    // The comparisons above would also hold if both takes had collapsed to -120, so this checks
    // that a real level, about -23 LUFS, was measured.
    EXPECT_GT(b.lufs, -30.0f);
}
