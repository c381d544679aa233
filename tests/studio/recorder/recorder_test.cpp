// The recorder thread through its requests, with synthetic audio pushed into its taps.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/alloc_counter.hpp"
#include "studio/recorder/recorder.hpp"
#include "support.hpp"

using namespace ombrix;
using namespace rectest;

// Handed to posix_spawn in the crash test, so that the child process runs with this process's
// environment.
extern char** environ;

namespace {

// Starts a recorder and moves its handle out of the result. EXPECT is used because an ASSERT
// cannot return from a function that yields a value.
RecorderHandle new_recorder(RecorderOptions o = {}) {
    auto h = start_recorder(std::move(o));
    EXPECT_TRUE(h.has_value());
    return std::move(*h);
}

// Builds a start request. By default there is no delay, the samples are 24-bit, and both the raw
// and the processed file are written.
TakeStartFields fields(const fs::path& folder, std::uint64_t delay = 0, RecFormat f = RecFormat::Int24,
                       bool raw = true, bool processed = true) {
    return {folder, delay, f, raw, processed};
}

// Pushes both streams (processed already delayed, as the engine delivers it). With `lag` set,
// pushes in chunks and waits after each until the recorder has measured all but `lag` of the
// pushed samples, so signals longer than a ring never overflow it; without, the streams must fit.
void feed(RecorderHandle& h, const std::vector<float>& raw, const std::vector<float>& processed,
          std::optional<std::uint64_t> lag = std::nullopt) {
    // The streams may differ in length or be empty. The loop runs to the longer one, and the
    // shorter simply stops feeding its tap.
    const std::size_t n = std::max(raw.size(), processed.size());
    const std::size_t chunk = lag ? 20000 : n;
    ASSERT_TRUE(lag || n <= kRecorderRingCapacity);
    // The wait below is relative to the count on entry, so the caller should first see the take
    // running.
    const std::uint64_t base = h.recorded_samples->load();
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::size_t end = std::min(n, at + chunk);
        for (std::size_t i = at; i < end && i < raw.size(); ++i) ASSERT_TRUE(h.raw_tap.push(raw[i]));
        for (std::size_t i = at; i < end && i < processed.size(); ++i) ASSERT_TRUE(h.processed_tap.push(processed[i]));
        if (!lag) continue;
        // The recorder leaves the first samples of a delayed processed stream out of its count, so
        // waiting for everything pushed would time out. With a lag of 480 the first chunk of 20000
        // waits for 19520. A chunk that ends within the lag waits for nothing, which also keeps
        // the unsigned difference from wrapping.
        const std::uint64_t want = base + (end > *lag ? end - *lag : 0);
        ASSERT_TRUE(eventually([&] { return h.recorded_samples->load() >= want; }));
    }
}

// Puts d zeros in front and cuts the result to the old length, as a delay line does within a fixed
// time: {1, 2, 3, 4} with d = 1 gives {0, 1, 2, 3}. The last d samples are lost.
std::vector<float> delayed(const std::vector<float>& v, std::size_t d) {
    std::vector<float> out(d, 0.0f);
    append(out, v);
    out.resize(v.size());
    return out;
}

// A sawtooth from about -0.978 to 0.978 with a period of 9000. Neighbours differ by 1/4600, some
// 1800 steps of a 24-bit sample, so a file shifted by even one sample cannot compare equal.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((static_cast<double>(i % 9000) - 4500.0) / 4600.0);
    return v;
}

// Members are destroyed in reverse order, so the recorder goes before the temporary folder it
// writes to. The takes folder is only named here, and creating it is left to the recorder.
struct RecorderTest : ::testing::Test {
    TempDir dir;
    RecorderHandle h = new_recorder();
    fs::path folder = dir.path / "takes";
};

}  // namespace

TEST(RecorderTap, CountsRefusedSamplesWithoutAllocating) {
    auto [p, c] = sample_ring_new(4);
    RecorderTap tap{std::move(p), std::make_shared<std::atomic<std::uint64_t>>(0)};
    // Counting starts after the ring and the counter have been allocated, so only the pushes are
    // covered. They run on the audio side, where an allocation could stall the sound.
    alloc_counter::Scope scope;
    int stored = 0;
    // Six pushes meet a ring of four: the first four return true and add to stored, and the last
    // two are refused and go to the dropped counter.
    for (int i = 0; i < 6; ++i) stored += tap.push(float(i));
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(stored, 4);
    EXPECT_EQ(tap.dropped->load(), 2u);
}

TEST(RecorderDelay, TableByMode) {
    // Indexed by mode. At 48 kHz, 480 samples are 10 ms and 1440 are 30 ms. The line after the
    // loop checks that a number far past the table gives 0 and is not used as an index.
    const std::uint16_t want[] = {0, 480, 480, 1440, 480, 480, 480, 0, 0};
    for (std::uint32_t m = 0; m < 9; ++m) EXPECT_EQ(ns_delay_samples(m), want[m]) << m;
    EXPECT_EQ(ns_delay_samples(0xFFFFFFFFu), 0);
}

TEST(TakeNaming, SmallestFreeNumber) {
    TempDir dir;
    EXPECT_EQ(next_take_name(dir.path), "Take 01");
    EXPECT_EQ(next_take_name(dir.path / "missing"), "Take 01");  // cannot be listed
    std::ofstream(dir.path / "Take 01 - raw.wav");
    std::ofstream(dir.path / "Take 03 - processed.wav");
    std::ofstream(dir.path / "Take 02.wav");         // no blank after the number
    std::ofstream(dir.path / "take 02 - raw.wav");   // letter case counts
    // Numbers 1 and 3 are taken and neither of the near misses counts, so the gap at 2 is the
    // smallest free number.
    EXPECT_EQ(next_take_name(dir.path), "Take 02");
    std::ofstream(dir.path / "Take 02 - raw.wav");
    EXPECT_EQ(next_take_name(dir.path), "Take 04");
    fs::create_directory(dir.path / "Take 04 extra");  // a folder blocks too
    EXPECT_EQ(next_take_name(dir.path), "Take 05");
    // The two digits are a minimum width, so after 99 the name simply grows to three digits.
    for (int n = 5; n <= 99; ++n) std::ofstream(dir.path / fmt::format("Take {:02} - raw.wav", n));
    EXPECT_EQ(next_take_name(dir.path), "Take 100");
    fs::remove(dir.path / "Take 03 - processed.wav");
    EXPECT_EQ(next_take_name(dir.path), "Take 03");  // a gap is filled again
}

TEST(RecordingsFolder, MusicFolderFromTheEnvironment) {
    const char* old = std::getenv("XDG_MUSIC_DIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned. The
    // environment belongs to the whole process, so it is put back for the tests that follow.
    std::string saved = old ? old : "";
    ::setenv("XDG_MUSIC_DIR", "/srv/music", 1);
    EXPECT_EQ(default_recordings_dir(), fs::path("/srv/music/Ombrix Recordings"));
    if (old) ::setenv("XDG_MUSIC_DIR", saved.c_str(), 1); else ::unsetenv("XDG_MUSIC_DIR");
}

TEST_F(RecorderTest, RefusesATakeWithNoFiles) {
    auto r = start_take_request(h, fields(folder, 0, RecFormat::Int24, false, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), "pick at least one of raw or processed");
    // The request is turned down before anything is touched on disk, so not even the folder
    // appears.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(h.take_running->load());
}

// A Start ends the running take before the new request is judged. A refused one therefore leaves
// the old take finished with all its frames and nothing recording, and the Stop that follows has
// nothing to end.
TEST_F(RecorderTest, FailedStartWhileRecordingEndsTheOldTakeAndShowsNothingRunning) {
    ASSERT_TRUE(start_take_request(h, fields(folder)).has_value());
    ASSERT_TRUE(eventually([&] { return h.take_running->load(); }));
    const auto tone = sine(997, -20, 0.5);
    feed(h, tone, tone, 0);  // all written: a Start does not drain the rings first
    auto r = start_take_request(h, fields(folder, 0, RecFormat::Int24, false, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(h.take_running->load());
    EXPECT_EQ(read_sound_file(folder / "Take 01 - raw.wav").info.frames, sf_count_t(tone.size()));
    EXPECT_EQ(stop_take_request(h).error().describe(), "not recording");
}

TEST_F(RecorderTest, StopWhileIdle) {
    auto r = stop_take_request(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), "not recording");
}

TEST_F(RecorderTest, TakesAreNumberedAndMeasured) {
    // The folder is two levels deep and neither level exists, so the recorder has to create both.
    auto name = start_take_request(h, fields(folder / "deeper"));
    ASSERT_TRUE(name.has_value()) << name.error().describe();
    EXPECT_EQ(*name, "Take 01");
    // Raised before the answer: an engine stop right after the start must find the take.
    ASSERT_TRUE(h.take_running->load());
    const auto tone = sine(997, -20, 1.5);
    // No lag is given, so the 72000 samples must fit in the ring. Stop has to write whatever is
    // still waiting there, or the counts below would fall short.
    feed(h, tone, tone);
    h.raw_tap.dropped->fetch_add(3);  // as if the audio side had met a full ring
    auto info = stop_take_request(h);
    ASSERT_TRUE(info.has_value()) << info.error().describe();
    EXPECT_FALSE(h.take_running->load());
    EXPECT_EQ(info->name, "Take 01");
    EXPECT_EQ(info->raw_path, folder / "deeper" / "Take 01 - raw.wav");
    EXPECT_EQ(info->processed_path, folder / "deeper" / "Take 01 - processed.wav");
    EXPECT_EQ(info->dropped_samples, 3u);
    EXPECT_EQ(h.recorded_samples->load(), tone.size());
    // Runs the same samples through a meter of the test's own, to show that the recorder measures
    // what was pushed and not the rounded file.
    LoudnessMeter m;
    for (float x : tone) loudness_push(m, x);
    const TakeStats want = take_stats(m);
    EXPECT_FLOAT_EQ(info->stats.duration_s, 1.5f);
    EXPECT_NEAR(info->stats.lufs, want.lufs, 1e-3);  // the file rounds nothing the meter sees
    EXPECT_EQ(info->stats.peak_db, want.peak_db);

    auto second = start_take_request(h, fields(folder / "deeper"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "Take 02");
    auto info2 = stop_take_request(h);
    ASSERT_TRUE(info2.has_value());
    EXPECT_EQ(info2->dropped_samples, 0u);  // counted from the take's own start
}

TEST_F(RecorderTest, ProcessedFileIsTheRawFileAlignedSampleForSample) {
    for (std::uint64_t delay : {0u, 480u, 1440u}) {
        SCOPED_TRACE(delay);
        // Each delay gets its own folder, so every round starts at Take 01 in an empty place.
        const fs::path f = folder / std::to_string(delay);
        ASSERT_TRUE(start_take_request(h, fields(f, delay)).has_value());
        ASSERT_TRUE(eventually([&] { return h.take_running->load(); }));
        const auto raw = ramp(150000);  // more than a ring: the chunks wrap it
        feed(h, raw, delayed(raw, delay), delay);
        auto info = stop_take_request(h);
        ASSERT_TRUE(info.has_value()) << info.error().describe();
        EXPECT_EQ(info->dropped_samples, 0u);
        const SoundFile r = read_sound_file(*info->raw_path);
        const SoundFile p = read_sound_file(*info->processed_path);
        ASSERT_EQ(r.ints.size(), raw.size());
        // The first samples of the processed stream are only the delay and are left out. The file
        // is thus shorter by that number, and its sample 0 matches sample 0 of the raw file.
        ASSERT_EQ(p.ints.size(), raw.size() - delay);
        EXPECT_TRUE(std::equal(p.ints.begin(), p.ints.end(), r.ints.begin()));
        EXPECT_FLOAT_EQ(info->stats.duration_s, float(raw.size() - delay) / 48000.0f);
    }
}

// The two streams differ by 20 dB, so the peak tells which was measured: -30 whenever a processed
// file is written, and -10 only when the raw file stands alone.
TEST_F(RecorderTest, MeasuresTheProcessedSignalElseTheRawOne) {
    const auto loud = sine(997, -10, 1.0);
    const auto quiet = sine(997, -30, 1.0);
    struct Case {
        bool raw, processed;
        float peak;
        std::size_t frames;
    } cases[] = {{true, true, -30, 48000}, {false, true, -30, 48000}, {true, false, -10, 48000}};
    for (const auto& c : cases) {
        ASSERT_TRUE(start_take_request(h, fields(folder, 0, RecFormat::Float32, c.raw, c.processed)).has_value());
        ASSERT_TRUE(eventually([&] { return h.take_running->load(); }));
        feed(h, loud, quiet);
        auto info = stop_take_request(h);
        ASSERT_TRUE(info.has_value());
        EXPECT_NEAR(info->stats.peak_db, c.peak, 0.01);
        EXPECT_EQ(info->raw_path.has_value(), c.raw);
        EXPECT_EQ(info->processed_path.has_value(), c.processed);
        const auto& measured_file = c.processed ? *info->processed_path : *info->raw_path;
        EXPECT_EQ(read_sound_file(measured_file).info.frames, sf_count_t(c.frames));
        EXPECT_FLOAT_EQ(info->stats.duration_s, 1.0f);
    }
}

// Stop follows Start with no sample in between. Both files must still carry a complete header that
// says zero frames, and the stats take their bottom values.
TEST_F(RecorderTest, EmptyTakeGivesValidFilesAndSilentStats) {
    ASSERT_TRUE(start_take_request(h, fields(folder)).has_value());
    auto info = stop_take_request(h);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->stats.duration_s, 0.0f);
    for (float v : {info->stats.lufs, info->stats.rms_db, info->stats.peak_db, info->stats.floor_db})
        EXPECT_EQ(v, -120.0f);
    for (const auto& p : {*info->raw_path, *info->processed_path}) {
        const SoundFile f = read_sound_file(p);
        ASSERT_TRUE(f.opened) << p;
        EXPECT_EQ(f.info.frames, 0);
        EXPECT_EQ(soxi("-s", p), "0");
    }
}

// A NaN let through to the sums would spoil every level after it. Measured as zero, one sample in
// 96000 leaves the tone at -20 - 3 = -23 dB.
TEST_F(RecorderTest, NanSampleIsWrittenAsZeroAndMeasuredAsZero) {
    ASSERT_TRUE(start_take_request(h, fields(folder, 0, RecFormat::Int24, false, true)).has_value());
    ASSERT_TRUE(eventually([&] { return h.take_running->load(); }));
    auto tone = sine(997, -20, 2);
    tone[1000] = std::numeric_limits<float>::quiet_NaN();
    feed(h, {}, tone);
    auto info = stop_take_request(h);
    ASSERT_TRUE(info.has_value());
    EXPECT_NEAR(info->stats.lufs, -23.0, 0.05);
    EXPECT_NEAR(info->stats.rms_db, -23.0, 0.05);
    EXPECT_EQ(read_sound_file(*info->processed_path).ints[1000], 0);
}

TEST_F(RecorderTest, EndingTheEngineFinishesTheTake) {
    ASSERT_TRUE(start_take_request(h, fields(folder)).has_value());
    ASSERT_TRUE(eventually([&] { return h.take_running->load(); }));
    const auto tone = sine(220, -12, 0.5);
    feed(h, tone, tone);
    // The control is taken before the handle goes, so requests can still be made once the recorder
    // has ended. They must then be answered with an error.
    RecorderControl control = h.control();
    // Nothing waited for the recorder to catch up, so dropping the handle has to write the rest of
    // both rings and close the files before it returns.
    drop_recorder_handle(h);
    for (const char* kind : {"raw", "processed"}) {
        const SoundFile f = read_sound_file(folder / fmt::format("Take 01 - {}.wav", kind));
        ASSERT_TRUE(f.opened);
        EXPECT_EQ(f.info.frames, sf_count_t(tone.size()));
    }
    auto r = start_take_request(control, fields(folder));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), "recorder stopped");
    EXPECT_EQ(stop_take_request(control).error().describe(), "recorder stopped");
}

TEST_F(RecorderTest, FolderThatCannotBeCreated) {
    // A plain file stands where a parent folder is needed, so creating the takes folder fails with
    // ENOTDIR.
    std::ofstream(dir.path / "plain-file") << "x";
    const fs::path bad = dir.path / "plain-file" / "takes";
    auto r = start_take_request(h, fields(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), fmt::format("creating {}: {}", bad.string(), std::strerror(ENOTDIR)));
    EXPECT_FALSE(h.take_running->load());
}

TEST(RecorderFailures, FileThatCannotBeCreatedLeavesTheRawFileEmpty) {
    TempDir dir;
    RecorderOptions o;
    // The recorder opens its files through this hook, and refusing by name makes only the second
    // file fail. The raw file has been created by then, and it must be left with a valid header
    // and no frames.
    o.open_sink = [](const fs::path& p) -> Result<std::unique_ptr<ByteSink>> {
        if (p.filename().string().find("processed") != std::string::npos) return fail("{}", std::strerror(EACCES));
        return open_file_sink(p);
    };
    RecorderHandle h = new_recorder(std::move(o));
    auto r = start_take_request(h, fields(dir.path));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(),
              fmt::format("creating {}: {}", (dir.path / "Take 01 - processed.wav").string(), std::strerror(EACCES)));
    EXPECT_FALSE(h.take_running->load());
    const SoundFile raw = read_sound_file(dir.path / "Take 01 - raw.wav");
    ASSERT_TRUE(raw.opened);
    EXPECT_EQ(raw.info.frames, 0);
}

TEST(RecorderFailures, DiskFullEndsTheTakeWithAValidFileAndTheWriteError) {
    TempDir dir;
    RecorderOptions o;
    // A file sink that runs out of room after about 0.6 s of 24-bit audio.
    struct FullAfter final : ByteSink {
        std::unique_ptr<ByteSink> inner;
        std::uint64_t left;
        Status append(const std::byte* d, std::size_t n) override {
            // A write that does not fit is refused whole and takes nothing from the room left, so
            // a later smaller one could still succeed.
            if (n > left) return fail("{}", std::strerror(ENOSPC));
            left -= n;
            return inner->append(d, n);
        }
        // Writes at a fixed offset do not use up the room. They go over bytes already in the file,
        // such as the sizes in the header, and these must still work on a full disk for the file
        // to end valid.
        Status write_at(std::uint64_t off, const std::byte* d, std::size_t n) override {
            return inner->write_at(off, d, n);
        }
        Status close() override { return inner->close(); }
    };
    o.open_sink = [](const fs::path& p) -> Result<std::unique_ptr<ByteSink>> {
        auto s = open_file_sink(p);
        if (!s) return s;
        auto f = std::make_unique<FullAfter>();
        f->inner = std::move(*s);
        // 68 bytes are the header. The 81900 after it hold 27300 samples of three bytes, about
        // 0.57 s, so the one-second tone runs into the limit. Each file gets its own sink and so
        // its own room.
        f->left = 68 + 10 * 8190;
        return std::unique_ptr<ByteSink>(std::move(f));
    };
    RecorderHandle h = new_recorder(std::move(o));
    ASSERT_TRUE(start_take_request(h, fields(dir.path)).has_value());
    ASSERT_TRUE(eventually([&] { return h.take_running->load(); }));
    const auto tone = sine(997, -20, 1.0);
    feed(h, tone, tone);
    // The pass that met the error closes the files, yet the take still shows as running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(h.take_running->load());
    // The error has to wait for this answer, because the user learns of the failed write when the
    // take is stopped.
    auto r = stop_take_request(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), fmt::format("writing the recording: {}", std::strerror(ENOSPC)));
    EXPECT_FALSE(h.take_running->load());
    // Either file may meet the full disk first and end the take; both stay valid.
    for (const char* kind : {"raw", "processed"}) {
        const fs::path p = dir.path / fmt::format("Take 01 - {}.wav", kind);
        const SoundFile f = read_sound_file(p);
        ASSERT_TRUE(f.opened);
        // The data size in the header, at byte 64, must agree with the frames libsndfile finds at
        // three bytes each.
        EXPECT_EQ(f.info.frames, le32(file_bytes(p), 64) / 3);
        EXPECT_LE(f.info.frames, 10 * 8190 / 3);
    }
    // The next take starts clean.
    ASSERT_TRUE(start_take_request(h, fields(dir.path)).has_value());
    EXPECT_TRUE(stop_take_request(h).has_value());
}

TEST(RecorderFailures, TakeEndsCleanlyAtTheSizeLimit) {
    TempDir dir;
    RecorderOptions o;
    o.max_data_bytes = 48000 * 3;  // one second of 24-bit audio
    RecorderHandle h = new_recorder(std::move(o));
    ASSERT_TRUE(start_take_request(h, fields(dir.path, 480)).has_value());
    ASSERT_TRUE(eventually([&] { return h.take_running->load(); }));
    const auto raw = sine(997, -20, 1.5);
    // The raw file meets the limit first, as it does in a real take where it leads.
    feed(h, raw, {});
    // The header shows the full size only after the limit was met, so waiting for it fixes the
    // order of events before the processed samples are pushed.
    ASSERT_TRUE(eventually([&] { return le32(file_bytes(dir.path / "Take 01 - raw.wav"), 64) == 48000 * 3; }));
    feed(h, {}, delayed(raw, 480));
    auto r = stop_take_request(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), "writing the recording: the take reached the 4 GiB size limit of a WAV file");
    const SoundFile f = read_sound_file(dir.path / "Take 01 - raw.wav");
    ASSERT_TRUE(f.opened);
    // The take is cut at exactly 144000 bytes, which is 48000 frames, although 72000 samples were
    // pushed.
    EXPECT_EQ(f.info.frames, 48000);
    EXPECT_EQ(soxi("-s", dir.path / "Take 01 - raw.wav"), "48000");
    EXPECT_TRUE(read_sound_file(dir.path / "Take 01 - processed.wav").opened);
}

TEST(RecorderFailures, RequestWithoutAnAnswer) {
    // A receiver nobody serves: the reply never comes, or its channel closes unanswered.
    auto [tx, rx] = channel_bounded<RecorderCommand>(4);
    RecorderControl rc{tx, std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<bool>>(false)};
    std::thread drop_it([&rx] {
        auto c = rx.recv();  // dropped at once: its reply channel closes without a reply
    });
    auto r = stop_take_request(rc);
    // The thread is joined before the first ASSERT, since leaving the test with a running thread
    // would end the whole program.
    drop_it.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), "recorder not responding: channel is empty and disconnected");
    // The timeout message is checked on the error function directly, which saves waiting for a
    // real timeout.
    EXPECT_EQ(err_recorder_not_responding(RecvError::Timeout).describe(),
              "recorder not responding: timed out waiting on receive operation");
}

TEST(RecorderFailures, AQueueNobodyReadsEndsAStartWithinItsWait) {
    auto [tx, rx] = channel_bounded<RecorderCommand>(1);
    RecorderControl rc{tx, std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<bool>>(false)};
    // The queue holds one command, so this Stop fills it. The receiver stays alive but is not
    // read, so the channel counts as full and not as disconnected.
    ASSERT_TRUE(tx.try_send(RecorderCommand{RecorderCommand::Stop{}}));  // fills it
    const auto r = start_take_request(rc, TakeStartFields{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), "recorder not responding: its command queue is full");
}

TEST(RecorderCrash, KilledRecordingLeavesValidFilesUpToTheirLastSecond) {
    TempDir dir;
    const fs::path raw = dir.path / "Take 01 - raw.wav";
    const fs::path processed = dir.path / "Take 01 - processed.wav";
    const std::string folder = dir.path.string();
    // The recording runs in a separate program, because killing it without warning must not take
    // the tests down. Its only argument is the folder to record into.
    char* argv[] = {const_cast<char*>(RECORDER_TAKE_CHILD), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, RECORDER_TAKE_CHILD, nullptr, nullptr, argv, environ), 0);
    // Reads the data size from the header on disk. A file with less than a full header counts as
    // zero, so polling can begin before the child has written anything.
    auto data_size = [&](const fs::path& p) -> std::uint32_t {
        const auto b = file_bytes(p);
        return b.size() >= 68 ? le32(b, 64) : 0;
    };
    // One second of 24-bit audio is 144000 bytes, so the child is killed once the raw header
    // vouches for two seconds.
    const bool recorded = eventually([&] { return data_size(raw) >= 2 * 144000; }, std::chrono::seconds(30));
    ::kill(pid, SIGKILL);
    // The child is killed and collected before the wait is judged, so a failed test leaves no
    // process behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(WIFSIGNALED(status));

    for (const auto& p : {raw, processed}) {
        SCOPED_TRACE(p.filename().string());
        const auto b = file_bytes(p);
        const std::uint32_t data = le32(b, 64);
        // The size at byte 4 counts the whole file except its first 8 bytes: 68 + data - 8 = 60 +
        // data.
        EXPECT_EQ(le32(b, 4), 60 + data);
        EXPECT_EQ(data % 3, 0u);
        EXPECT_GE(b.size(), 68u + data);  // the samples after the last header update are extra
        // The two headers need not be updated together, so the processed file is only asked for
        // one full second.
        EXPECT_GE(data, 144000u);
        const SoundFile f = read_sound_file(p);
        ASSERT_TRUE(f.opened);
        ASSERT_EQ(f.info.frames, sf_count_t(data / 3));
        // The child records 0.5 * sin(0.01 * i), so each sample can be worked out again from its
        // index. A lost, repeated or shifted block shows at the first index where it differs.
        for (std::size_t i = 0; i < f.ints.size(); ++i) {
            const float x = static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 0.5);
            ASSERT_EQ(f.ints[i] >> 8, int24_from_float(x)) << i;
        }
        EXPECT_EQ(soxi("-s", p), std::to_string(data / 3));
    }
}
