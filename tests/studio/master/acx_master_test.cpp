// The ACX master measured by tools of its own: sox --stats for RMS and peak, libebur128 for
// loudness, libsndfile for the samples; the limiter against a whole-array form of itself.
#include "studio/master/acx_master.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "../recorder/support.hpp"
#include "studio/master/wav_reader.hpp"
#include "support/proc_status.hpp"

namespace ombrix {
namespace {
using namespace rectest;

// Writes interleaved samples as a WAV file in the given sample format. The ASSERT only leaves this
// helper, not the test that called it, so a failed open is reported here and the test goes on
// without the file.
void write_wav(const fs::path& p, const std::vector<float>& interleaved, int rate, int channels, int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* sf = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    // Without clipping, a sample beyond full scale could wrap to the opposite sign when libsndfile
    // converts floats to an integer format.
    sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // sf_write_float counts single values, not frames, so the full vector size is right for stereo
    // as well as mono.
    sf_write_float(sf, interleaved.data(), static_cast<sf_count_t>(interleaved.size()));
    sf_close(sf);
}
void write_take(const fs::path& p, const std::vector<float>& x) { write_wav(p, x, 48000, 1, SF_FORMAT_FLOAT); }

// Both fields start as NaN, and a comparison with NaN is false. A value that could not be read
// from sox therefore fails the check that uses it instead of passing by accident.
struct SoxStats {
    double rms_db = NAN;
    double peak_db = NAN;
};
// Reads the first number after each label in the text sox prints. The stats effect writes to
// stderr, hence the redirect. The patterns accept digits only, so a level of -inf stays NaN.
SoxStats sox_stats(const fs::path& p) {
    SoxStats s;
    auto out = run("sox " + quoted(p) + " -n stats 2>&1");
    if (!out) return s;
    std::smatch m;
    if (std::regex_search(*out, m, std::regex(R"(RMS lev dB\s+(-?[0-9.]+))"))) s.rms_db = std::stod(m[1]);
    if (std::regex_search(*out, m, std::regex(R"(Pk lev dB\s+(-?[0-9.]+))"))) s.peak_db = std::stod(m[1]);
    return s;
}

// Feeds the whole take to libebur128 as one mono 48 kHz block, where a frame is one sample, and
// returns its integrated loudness. The state must be destroyed after the query, since the query
// reads from it.
double ebur128_lufs(const std::vector<float>& x) {
    ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_I);
    ebur128_add_frames_float(st, x.data(), x.size());
    double l = NAN;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

// Synthesises speech, then has sox resample it to 48 kHz float and apply the gain. The text is put
// between double quotes in a command line, so it must not contain double quotes itself.
std::vector<float> espeak_at(const TempDir& dir, const std::string& text, double gain_db) {
    const fs::path raw = dir.path / "speech-22k.wav";
    const fs::path at48 = dir.path / "speech-48k.wav";
    EXPECT_TRUE(run("espeak-ng -w " + quoted(raw) + " \"" + text + "\"").has_value()) << "espeak-ng is missing";
    EXPECT_TRUE(run("sox " + quoted(raw) + " -r 48000 -e floating-point -b 32 " + quoted(at48) + " vol " +
                    std::to_string(gain_db) + "dB")
                    .has_value());
    return read_sound_file(at48).samples;
}

// Speech with a quiet room under it, so the noise floor is that of a booth.
std::vector<float> booth_take(const TempDir& dir, double gain_db, unsigned seed) {
    auto v = espeak_at(dir,
                       "Chapter one. The narrator reads slowly and clearly, pausing between "
                       "sentences, while the quiet room hums softly under the voice.",
                       gain_db);
    // Room tone alone before and after the reading, as a narrator leaves it.
    std::vector<float> take(48000 * 2, 0.0f);
    append(take, v);
    append(take, std::vector<float>(48000 * 2, 0.0f));
    // The noise is made one second longer than the take, so indexing it by the take's length stays
    // in range even when the duration is rounded to samples.
    auto room = pink_noise(-85, static_cast<double>(take.size()) / 48000.0 + 1.0, seed);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] += room[i];
    return take;
}

struct MasterCase {
    std::string name;
    std::vector<float> take;
};

// Each case runs through the same two paths, so from the second case on the master also has to
// replace the one before it.
TEST(AcxMaster, ReachesTheTargetUnderTheCeilingMeasuredIndependently) {
    TempDir dir;
    std::vector<MasterCase> cases;
    // The three readings share a seed and a room level and differ only in the voice. The softer
    // the voice, the more gain it takes to reach the target, and the more the room rises with it.
    for (double g : {-30.0, -12.0, 0.0}) cases.push_back({fmt::format("speech {} dB", g), booth_take(dir, g, 7)});
    // A high crest: quiet tone with sparse near-full-scale clicks the limiter has to hold.
    auto crest = sine(220, -40, 8);
    // A click falls every 9600 samples (0.2 s) with alternating sign: at 4800 the quotient is 0,
    // giving -0.99, and at 14400 it is 1, giving 0.99. Both the positive and the negative side of
    // the ceiling are reached.
    for (std::size_t i = 4800; i < crest.size(); i += 9600) crest[i] = (i / 9600) % 2 ? 0.99f : -0.99f;
    cases.push_back({"loud crest", crest});
    // -99 dB RMS: just above the silence threshold, amplified by about 79 dB.
    cases.push_back({"near silent", pink_noise(-99, 6, 5)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir.path / "Take 03 - processed.wav";
        const fs::path out = dir.path / "Take 03 - ACX.wav";
        write_take(src, c.take);
        auto r = make_acx_master(src, out);
        ASSERT_TRUE(r) << r.error().describe();

        const auto sox = sox_stats(out);
        EXPECT_NEAR(sox.rms_db, -20.0, 0.5);
        // sox prints two decimals, so the extra 0.01 dB keeps its rounding from failing a peak
        // that sits right on the ceiling.
        EXPECT_LE(sox.peak_db, -3.5 + 0.01);
        EXPECT_EQ(soxi("-r", out), "48000");
        EXPECT_EQ(soxi("-c", out), "1");
        EXPECT_EQ(soxi("-b", out), "24");
        const auto f = read_sound_file(out);
        // The limiter looks ahead, yet the master must hold exactly as many samples as the take:
        // no added delay at the start and no tail lost at the end.
        ASSERT_EQ(f.samples.size(), c.take.size());
        float peak = 0;
        for (float v : f.samples) peak = std::max(peak, std::abs(v));
        // Storing the samples as 24-bit integers may round a value at the ceiling up, so one step
        // of that format is allowed on top.
        EXPECT_LE(peak, kAcxCeiling + 1.0f / 8388607.0f);
        // The stats returned are those of the file as written.
        EXPECT_NEAR(r->rms_db, sox.rms_db, 0.05);
        const double lufs = ebur128_lufs(f.samples);
        EXPECT_TRUE(std::isfinite(lufs));
        EXPECT_NEAR(r->lufs, lufs, 0.2);
        std::printf("%-16s sox RMS %.2f dB, peak %.2f dB, libebur128 %.2f LUFS, floor %.1f dB\n", c.name.c_str(),
                    sox.rms_db, sox.peak_db, lufs, r->floor_db);
        const auto checks = acx_checks(*r);
        EXPECT_TRUE(checks.rms && checks.peak);
        // A quiet reading raises its room with it: the floor passes only when the take was loud enough.
        if (c.name == "speech -12 dB" || c.name == "speech 0 dB") {
            EXPECT_TRUE(checks.floor) << r->floor_db;
        }
    }
}

// An empty file and one second of zeros get the same refusal, and neither may leave an output
// file. A gain towards the target cannot be worked out from zero energy.
TEST(AcxMaster, SilentAndEmptyTakesAreRefused) {
    TempDir dir;
    const fs::path out = dir.path / "Take 01 - ACX.wav";
    for (const auto& take : {std::vector<float>{}, std::vector<float>(48000, 0.0f)}) {
        const fs::path src = dir.path / "Take 01 - raw.wav";
        write_take(src, take);
        auto r = make_acx_master(src, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().describe(), "the take is silent");
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(AcxMaster, ATakeAlreadyAtTargetComesOutUnchanged) {
    TempDir dir;
    // The level passed to sine is its peak, and a sine's RMS lies 10 * log10(2) = 3.01 dB below
    // that. Adding 3.01 to -20 gives a take whose gain to the target is about 1.
    auto take = sine(440, -20 + 10 * std::log10(2.0), 3);  // RMS -20 dB, peak -17 dB
    const fs::path src = dir.path / "t.wav", out = dir.path / "Take 01 - ACX.wav";
    write_take(src, take);
    ASSERT_TRUE(make_acx_master(src, out));
    const auto f = read_sound_file(out);
    ASSERT_EQ(f.samples.size(), take.size());
    // The integers hold the 24-bit value in their upper bits, so the shift by 8 brings them to the
    // scale of int24_from_float. One step of difference is allowed for rounding.
    for (std::size_t i = 0; i < take.size(); ++i)
        ASSERT_NEAR(f.ints[i] >> 8, int24_from_float(take[i]), 1) << i;
}

// The second channel is five times louder and at 3 kHz, so using it would show in the count of
// crossings: about 6000 in two seconds instead of 2000.
TEST(AcxMaster, A441kStereo16BitFileIsResampledAndItsFirstChannelUsed) {
    TempDir dir;
    // n counts frames, and the interleaved vector needs two values for each: 176400 frames make
    // 352800 values.
    const int n = 44100 * 4;
    std::vector<float> stereo(2 * n);
    for (int i = 0; i < n; ++i) {
        stereo[2 * i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 1000.0 * i / 44100.0));
        stereo[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 3000.0 * i / 44100.0));
    }
    const fs::path src = dir.path / "cd.wav", out = dir.path / "Take 01 - ACX.wav";
    write_wav(src, stereo, 44100, 2, SF_FORMAT_PCM_16);
    auto r = make_acx_master(src, out);
    ASSERT_TRUE(r) << r.error().describe();
    const auto f = read_sound_file(out);
    EXPECT_EQ(f.info.samplerate, 48000);
    EXPECT_EQ(f.info.channels, 1);
    // Same duration, and still 1 kHz: count rising zero crossings over the middle 2 s.
    EXPECT_NEAR(static_cast<double>(f.samples.size()), 48000.0 * 4, 48.0);
    int rising = 0;
    // A crossing counts when the sample before is below zero and this one is zero or above, so a
    // sample of exactly zero is not counted twice. 1000 Hz over 2 s gives 2000, and the tolerance
    // covers the phase at the window's ends.
    for (std::size_t i = 48000 + 1; i < 48000 * 3; ++i) rising += f.samples[i - 1] < 0 && f.samples[i] >= 0;
    EXPECT_NEAR(rising, 2000, 2);
    const auto sox = sox_stats(out);
    EXPECT_NEAR(sox.rms_db, -20.0, 0.5);
    EXPECT_LE(sox.peak_db, -3.5 + 0.01);
    std::printf("44.1 kHz stereo 16-bit: sox RMS %.2f dB, peak %.2f dB, %zu samples at 48 kHz\n", sox.rms_db, sox.peak_db,
                f.samples.size());
}

// The limiter as written out over whole arrays; the streaming form must match it exactly.
std::vector<float> reference_limit(const std::vector<float>& x, float a) {
    const std::size_t n = x.size();
    std::vector<float> y(n), r(n), e(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = x[i] * a;
        // r is the gain each sample needs on its own: a value at twice the ceiling needs 0.5, and
        // one at or under the ceiling needs 1.
        r[i] = std::abs(y[i]) > kAcxCeiling ? kAcxCeiling / std::abs(y[i]) : 1.0f;
    }
    // e starts with each sample's own need and is then only lowered, so where the ramps of several
    // peaks overlap the strictest one wins.
    e = r;
    // Each peak lays a straight ramp over the 240 samples (5 ms) before it. With r = 0.5 the
    // sample 120 earlier may have at most 0.75, and the one 240 earlier 1. Taking the minimum with
    // i ends the ramp at sample 0, where the unsigned index would otherwise wrap.
    for (std::size_t i = 1; i < n; ++i)
        if (r[i] < 1)
            for (std::size_t k = 1; k <= std::min<std::size_t>(i, 240); ++k)
                e[i - k] = std::min(e[i - k], r[i] + (1 - r[i]) * static_cast<float>(k) / 240.0f);
    float c = 1;
    for (std::size_t i = 0; i < n; ++i) {
        // The gain drops at once, because the ramp in e has already spread the fall over time. On
        // the way up it closes only part of the distance to e per sample, which makes the release
        // exponential.
        c = e[i] < c ? e[i] : e[i] + (c - e[i]) * kAcxRelease;
        // Rounding in y * c can land a hair above the ceiling, and the clamp makes the limit
        // exact.
        out[i] = std::clamp(y[i] * c, -kAcxCeiling, kAcxCeiling);
    }
    return out;
}

// finish has to follow the last push. A sample can leave the limiter only once the samples that
// may lower its gain are known, so the last ones are still held when the input ends.
std::vector<float> stream_limit(const std::vector<float>& x, float a) {
    std::vector<float> out;
    AcxLimiter lim(a);
    auto emit = [&](float v) { out.push_back(v); };
    for (float v : x) lim.push(v, emit);
    lim.finish(emit);
    return out;
}

// The vectors are compared for exact equality, not within a tolerance. A change to the order of
// the float operations in either form can therefore fail this test even if the sound is the same.
TEST(AcxLimiter, StreamingMatchesTheWholeArrayForm) {
    std::vector<std::pair<const char*, std::vector<float>>> cases;
    cases.push_back({"noise with bursts", pink_noise(-10, 2, 11)});
    // With the gain of 2 the background reaches only 0.2, so the single spike alone drives the
    // limiter. At index 100 its ramp has fewer than 240 samples to run and is cut at the start.
    cases.push_back({"spike at sample 100", std::vector<float>(5000, 0.1f)});
    cases.back().second[100] = 1.0f;
    // At 100 samples the input ends before one full look-ahead has gone in.
    cases.push_back({"shorter than the look-ahead", std::vector<float>(100, 0.9f)});
    cases.push_back({"empty", {}});
    for (const auto& [name, x] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(stream_limit(x, 2.0f), reference_limit(x, 2.0f));
    }
}

TEST(AcxLimiter, ASpikeRampsTheGainDownBeforeItAndReleasesAfter) {
    std::vector<float> x(48000, 0.5f);
    x[10000] = 2 * kAcxCeiling;  // needs a gain of 0.5 to meet the ceiling
    const auto out = stream_limit(x, 1.0f);
    // The limiter runs with a gain of 1 here, so output over input is the limiter's own gain at
    // that sample.
    auto gain = [&](std::size_t i) { return out[i] / x[i]; };
    // The ramp begins here: at 240 samples before the spike, 0.5 + 0.5 * 240 / 240 is still
    // exactly 1.
    EXPECT_FLOAT_EQ(gain(10000 - 240), 1.0f);
    EXPECT_NEAR(gain(10000 - 120), 0.75f, 1e-4);
    EXPECT_NEAR(gain(10000 - 1), 0.5f + 0.5f / 240.0f, 1e-4);
    EXPECT_NEAR(gain(10000), 0.5f, 1e-5);
    // One time constant (3840 samples) later the gain has recovered by 1 - 1/e of the way.
    EXPECT_NEAR(gain(10000 + 3840), 1.0f - 0.5f * std::exp(-1.0f), 1e-3);
    // At the very start the ramp is cut at sample 0.
    std::vector<float> early(1000, 0.5f);
    early[50] = 2 * kAcxCeiling;
    const auto o2 = stream_limit(early, 1.0f);
    // The spike is only 50 samples in, so the first sample already sits on the ramp at 0.5 + 0.5 *
    // 50 / 240, about 0.604, rather than at 1.
    EXPECT_NEAR(o2[0] / 0.5f, 0.5f + 0.5f * 50.0f / 240.0f, 1e-4);
}

TEST(AcxMaster, ReplacesTheEarlierMasterOnlyWhenTheNewOneIsComplete) {
    TempDir dir;
    const fs::path src = dir.path / "Take 03 - processed.wav", out = dir.path / "Take 03 - ACX.wav";
    // booth_take leaves its two speech files in the same folder, which is why they appear in the
    // listing at the end.
    write_take(src, booth_take(dir, -20, 3));
    ASSERT_TRUE(make_acx_master(src, out));
    const auto first = file_bytes(out);

    // Stopped half way (a quit): the earlier master stays, no temporary file is left.
    std::stop_source stop;
    // The stop is requested before the call begins, so the outcome does not depend on timing.
    stop.request_stop();
    auto r = make_acx_master(src, out, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(file_bytes(out), first);

    // A source that breaks (a later, empty take): the same.
    write_take(src, {});
    EXPECT_FALSE(make_acx_master(src, out));
    EXPECT_EQ(file_bytes(out), first);

    // A new good take replaces it.
    write_take(src, sine(300, -25, 2));
    ASSERT_TRUE(make_acx_master(src, out));
    EXPECT_NE(file_bytes(out), first);
    // A directory is listed in no fixed order, so the names are sorted before the comparison.
    // Comparing the whole list also catches a temporary file under a name the test does not know.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Take 03 - ACX.wav", "Take 03 - processed.wav", "speech-22k.wav",
                                               "speech-48k.wav"}));
}

TEST(AcxMaster, ErrorsNameTheFileAndTheCause) {
    TempDir dir;
    const fs::path missing = dir.path / "gone.wav";
    auto r = make_acx_master(missing, dir.path / "x.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "opening " + missing.string() + ": No such file or directory");

    const fs::path text = dir.path / "notes.wav";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the master opens it.
    std::ofstream(text) << "not a sound file at all";
    r = make_acx_master(text, dir.path / "x.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "opening " + text.string() + ": not a WAV file");

    const fs::path src = dir.path / "t.wav";
    write_take(src, sine(300, -25, 1));
    // The parent folder is absent, so creation has to fail. The error is expected to name the path
    // the caller asked for.
    const fs::path nowhere = dir.path / "no such folder" / "Take 01 - ACX.wav";
    r = make_acx_master(src, nowhere);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "creating " + nowhere.string() + ": No such file or directory");
}

TEST(AcxMaster, ALongTakeIsMasteredInSmallMemory) {
    TempDir dir;
    const fs::path src = dir.path / "long.wav", out = dir.path / "Take 01 - ACX.wav";
    {
        // 20 minutes of 24-bit take written in pieces (57.6 M samples; whole in memory that
        // would be 230 MB per buffer).
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* sf = sf_open(src.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr);
        // One minute of noise is written twenty times, so the test itself holds only 2.88 million
        // samples. They are released at the end of this block, before memory is measured.
        const auto minute = pink_noise(-30, 60, 9);
        for (int m = 0; m < 20; ++m) sf_write_float(sf, minute.data(), static_cast<sf_count_t>(minute.size()));
        sf_close(sf);
    }
    // The order matters: the peak is reset first, or it would still include the noise made above.
    // Then the current size is taken as the base, and after the run the new peak is read.
    test::reset_peak_resident();
    const std::uint64_t before = test::proc_status_kb("VmRSS:");
    auto r = make_acx_master(src, out);
    const std::uint64_t after = test::proc_status_kb("VmHWM:");
    ASSERT_TRUE(r) << r.error().describe();
    std::printf("peak resident growth while mastering 20 min: %llu kB\n",
                static_cast<unsigned long long>(after - before));
    // The values are in kB, so the limit is 32 MB, far below the 230 MB that one whole-take float
    // buffer would need.
    EXPECT_LT(after - before, 32u * 1024u);
    EXPECT_NEAR(r->duration_s, 1200.0, 0.01);
}

TEST(AcxJob, ReportsItsResultAndAQuitLeavesNoPartialFile) {
    TempDir dir;
    const fs::path src = dir.path / "Take 02 - raw.wav", out = dir.path / "Take 02 - ACX.wav";
    write_take(src, pink_noise(-35, 30, 4));
    auto job = AcxJob::start(src, out);
    std::optional<AcxResult> res;
    // poll gives an empty optional while the job runs. Once it holds a value, that value is itself
    // a result that may be an error, so the next line looks one level deeper.
    ASSERT_TRUE(eventually([&] { return (res = job->poll()).has_value(); }));
    ASSERT_TRUE(*res) << res->error().describe();
    EXPECT_EQ((*res)->path, out);
    EXPECT_NEAR((*res)->stats.rms_db, -20.0f, 0.5f);

    // The first master is removed so that the check below can speak only of the second job.
    fs::remove(out);
    job = AcxJob::start(src, out);
    job.reset();  // the window closes while the master runs
    EXPECT_FALSE(fs::exists(out));
    // Only the source may remain. Counting the regular files also finds a leftover temporary file,
    // whatever its name.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// The third, fourth and fifth values are RMS, peak and floor. The limits are inclusive: a peak of
// -3, a floor of -60 and an RMS of -23 pass, while a tenth of a dB beyond fails.
TEST(AcxChecks, LimitsAndNaN) {
    EXPECT_TRUE(acx_checks({0, -20, -20, -3, -60}).all());
    EXPECT_TRUE(acx_checks({0, -20, -23, -5, -70}).rms);
    EXPECT_FALSE(acx_checks({0, -20, -23.1f, -5, -70}).rms);
    EXPECT_FALSE(acx_checks({0, -20, -17.9f, -5, -70}).rms);
    EXPECT_FALSE(acx_checks({0, -20, -20, -2.9f, -70}).peak);
    EXPECT_FALSE(acx_checks({0, -20, -20, -5, -59.9f}).floor);
    // A comparison with NaN is false, so the checks have to ask whether a value is within its
    // limits. Asking whether it is outside them would let NaN pass.
    EXPECT_FALSE(acx_checks({0, -20, NAN, NAN, NAN}).rms);
    EXPECT_FALSE(acx_checks({0, -20, NAN, NAN, NAN}).peak);
    EXPECT_FALSE(acx_checks({0, -20, NAN, NAN, NAN}).floor);
}

// With no path there is no source. The processed file is preferred to the raw one once both exist,
// and the master goes into the folder of the chosen source under the take's name.
TEST(AcxFiles, SourceAndOutputPaths) {
    TakeInfo t;
    t.name = "Take 03";
    EXPECT_FALSE(acx_source_path(t));
    t.raw_path = "/r/Take 03 - raw.wav";
    EXPECT_EQ(acx_source_path(t), fs::path("/r/Take 03 - raw.wav"));
    t.processed_path = "/p/Take 03 - processed.wav";
    EXPECT_EQ(acx_source_path(t), fs::path("/p/Take 03 - processed.wav"));
    EXPECT_EQ(acx_output_path(t, *acx_source_path(t)), fs::path("/p/Take 03 - ACX.wav"));
}

}  // namespace
}  // namespace ombrix
