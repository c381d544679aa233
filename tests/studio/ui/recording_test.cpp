// RECORD/STOP on a real recorder thread, and what the transport section shows.
#include "studio/ui/recording.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdlib.h>
#include <thread>

#include "../recorder/support.hpp"
#include "shell/main_app.hpp"

namespace ombrix {
namespace {
using namespace rectest;

TEST(RecordingFolder, BlanksAroundTheSettingAreDropped) {
    ::setenv("HOME", "/home/narrator", 1);
    ::setenv("XDG_MUSIC_DIR", "/home/narrator/Music", 1);
    EXPECT_EQ(recording_folder("  /srv/takes  "), fs::path("/srv/takes"));
    // An empty setting and one made of blanks both mean the default folder.
    EXPECT_EQ(recording_folder(""), default_recordings_dir());
    EXPECT_EQ(recording_folder(" \t "), default_recordings_dir());
    EXPECT_EQ(default_recordings_dir().filename(), "Ombrix Recordings");
}

TEST(TakeStart, FieldsFollowTheSettings) {
    Settings s;
    s.rec_dir = " /t ";
    s.ns_mode = 3;
    s.bypass = false;
    s.rec_format = RecFormat::Float32;
    s.rec_raw = false;
    auto f = take_start_fields(s);
    EXPECT_EQ(f.folder, fs::path("/t"));
    // With suppression mode 3 in use the take start carries a delay of 1440. Bypass and an unknown
    // mode such as 9 both bring it to 0, as the cases below show.
    EXPECT_EQ(f.ns_delay, 1440u);
    EXPECT_EQ(f.format, RecFormat::Float32);
    EXPECT_FALSE(f.raw);
    EXPECT_TRUE(f.processed);
    s.bypass = true;
    EXPECT_EQ(take_start_fields(s).ns_delay, 0u);
    s.bypass = false;
    s.ns_mode = 9;
    EXPECT_EQ(take_start_fields(s).ns_delay, 0u);
}

TEST(TransportReadout, FirstConditionThatHolds) {
    struct Case {
        TransportState t;
        const char* text;
        Ink ink;
    };
    // The first two rows set later conditions as well, to show the order: a stopped engine hides
    // everything, and a running take hides the mute. 3144000 samples at 48000 a second are 65.5
    // seconds, shown as 01:05.5. Levels are rounded to whole decibels, and a positive one gets its
    // sign.
    const Case cases[] = {
        {{false, true, 0, true, true, -10}, "STANDBY", Ink::Text},
        {{true, true, 3144000, true, true, -10}, "01:05.5", Ink::Accent},
        {{true, false, 0, true, false, -10}, "MUTED", Ink::Text},
        {{true, false, 0, false, true, -10}, "00:00.0", Ink::Text},
        {{true, false, 0, false, false, -23.2f}, "-23 dB", Ink::Text},
        {{true, false, 0, false, false, 2.4f}, "+2 dB", Ink::Text},
    };
    for (const auto& c : cases) {
        const Readout r = transport_readout(c.t);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.ink, c.ink) << c.text;
    }
    // Minutes run on past 59 because there is no hour field. The ull suffix makes the product
    // 64-bit, so long takes can't overflow it.
    EXPECT_EQ(elapsed_text(48000ull * 3600 * 2), "120:00.0");
}

TEST(StudioMeters, CellsAndColours) {
    // These values sit at or beyond the edges: an input of -65 already reads as minus infinity,
    // and a gain reduction of -0.5 is not yet highlighted. The changes below step just across, to
    // -64.2 and -0.6.
    MeterInputs m{true, -65.0f, -30.0f, false, true, true, -0.5f};
    auto c = studio_meter_cells(m);
    EXPECT_EQ(c[0].value.text, "-\u221E");
    EXPECT_EQ(c[1].value.text, "-30dB");
    EXPECT_EQ(c[2].value.text, "OPEN");
    EXPECT_EQ(c[2].value.ink, Ink::Teal);
    EXPECT_EQ(c[3].value.text, "-0.5");
    EXPECT_EQ(c[3].value.ink, Ink::Muted);
    m.input_display_db = -64.2f;
    m.gain_reduction_db = -0.6f;
    m.gate_open = false;
    c = studio_meter_cells(m);
    EXPECT_EQ(c[0].value.text, "-64dB");
    EXPECT_EQ(c[3].value.ink, Ink::Accent);
    EXPECT_EQ(c[2].value.text, "SHUT");
    EXPECT_EQ(c[2].value.ink, Ink::Amber);
    // The gate is still marked as shut here, so OFF has to take precedence over its position.
    m.gate_on = false;
    EXPECT_EQ(studio_meter_cells(m)[2].value.text, "OFF");
    // The levels are left as they were, which shows that a stopped engine blanks the meters
    // whatever values were last measured.
    m.engine_running = false;
    c = studio_meter_cells(m);
    EXPECT_EQ(c[0].value.text, "-\u221E");
    EXPECT_EQ(c[1].value.text, "-\u221E");
    EXPECT_EQ(meter_cell_width(300), 72.0f);
    // A narrow column doesn't shrink the cells below 58.
    EXPECT_EQ(meter_cell_width(100), 58.0f);
}

class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        auto h = start_recorder();
        ASSERT_TRUE(h) << h.error().describe();
        rec = std::move(*h);
        // The blanks run through the whole recording path here, and the take's folder is compared
        // with the clean path later.
        app.settings().rec_dir = "  " + dir.path.string() + "  ";
        app.settings().bypass = true;
        // Stands in for the application's own wiring, through which a landed take reaches the
        // list. It captures the fixture, which owns the app and so outlives the callback's use.
        app.host.services.add_take = [this](TakeOutcome o) { add_take(app, std::move(o)); };
    }
    // Dropped before the members are destroyed, so the recorder is let go while its folder still
    // exists.
    void TearDown() override { drop_recorder_handle(rec); }
    bool running() const { return rec.take_running->load(); }
    // Frames until the take stopped by hand has landed.
    bool landed() {
        // Each poll collects, as a frame of the interface would. With no stop pending it gives
        // true at once; on a timeout it gives false.
        return eventually([&] {
            collect_stopped_take(app.host);
            return !take_stopping(app.host);
        });
    }

    TempDir dir;
    RecorderHandle rec;
    MainApp app;
};

TEST_F(Recording, RecordThenStopAddsTheTakeAndSelectsIt) {
    // A leftover master result. It belongs to an older take, so both the start and the stop must
    // clear it, which is why it is set again before the stop.
    app.acx_result = AcxResult(fail("old"));
    const RecorderControl rc = rec.control();
    toggle_recording_with(app, &rc);
    ASSERT_TRUE(running());
    EXPECT_FALSE(app.acx_result);
    const auto tone = sine(440, -20, 1);
    // A full tap refuses the sample, so each push is repeated until taken. Raw and processed get
    // the same samples and stay in step.
    for (float x : tone) {
        while (!rec.raw_tap.push(x)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (!rec.processed_tap.push(x)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The stop has to wait until the recorder has counted every sample, or the file could end
    // short of the tone.
    ASSERT_TRUE(eventually([&] { return rc.recorded_samples->load() >= tone.size(); }));
    app.acx_result = AcxResult(fail("old"));
    toggle_recording_with(app, &rc);
    EXPECT_FALSE(app.acx_result);
    ASSERT_TRUE(landed());
    EXPECT_FALSE(running());
    ASSERT_EQ(app.takes.size(), 1u);
    EXPECT_EQ(app.selected_take, 0u);
    ASSERT_TRUE(app.last_take && app.last_take->has_value());
    EXPECT_EQ((*app.last_take)->name, "Take 01");
    EXPECT_EQ(app.takes[0].raw_path->parent_path(), dir.path) << "blanks around the folder are dropped";
    // The RMS of a sine lies 3.01 dB below its peak, so -20 gives -23.01.
    EXPECT_NEAR(app.takes[0].stats.rms_db, -23.01f, 0.05f);  // a -20 dB peak sine
    const auto raw = read_sound_file(*app.takes[0].raw_path);
    ASSERT_EQ(raw.samples.size(), tone.size());

    // A second take becomes the inspected one.
    toggle_recording_with(app, &rc);
    // Stopped straight after its start and fed no samples, the take still lands, gets the next
    // number and takes over the selection.
    toggle_recording_with(app, &rc);
    ASSERT_TRUE(landed());
    ASSERT_EQ(app.takes.size(), 2u);
    EXPECT_EQ(app.selected_take, 1u);
    EXPECT_EQ(app.takes[1].name, "Take 02");
}

TEST_F(Recording, NothingToRecordIsAnErrorInTheLastTakeOnly) {
    app.settings().rec_raw = false;
    app.settings().rec_processed = false;
    const RecorderControl rc = rec.control();
    // With both files switched off the start is refused. The reason goes to last_take, while the
    // list and the selection stay as they were.
    toggle_recording_with(app, &rc);
    EXPECT_FALSE(running());
    ASSERT_TRUE(app.last_take);
    ASSERT_FALSE(app.last_take->has_value());
    EXPECT_EQ(app.last_take->error(), "pick at least one of raw or processed");
    EXPECT_TRUE(app.takes.empty());
    EXPECT_FALSE(app.selected_take);
}

TEST_F(Recording, WithTheEngineStoppedNothingHappens) {
    // A null control stands for a stopped engine. toggle_recording looks the control up itself and
    // finds none, as this host has no engine running. Neither press leaves an error.
    toggle_recording_with(app, nullptr);
    toggle_recording(app);
    EXPECT_FALSE(running());
    EXPECT_FALSE(app.last_take);
}

// A recorder that takes its time over a Stop: it answers only when released, as `answer` says.
struct HeldRecorder {
    enum class Answer { Take, Error, Nothing };
    // take_running begins as true, so the first press on this control is a stop and no take has to
    // be started. The command channel is filled in by the constructor.
    RecorderControl control{{}, std::make_shared<std::atomic<std::uint64_t>>(96000),
                            std::make_shared<std::atomic<bool>>(true)};
    std::atomic<bool> release{false};
    std::atomic<int> stops{0};
    std::atomic<int> starts{0};
    Answer answer;
    std::thread thread;

    explicit HeldRecorder(Answer a) : answer(a) {
        auto [tx, rx] = channel_bounded<RecorderCommand>(kRecorderCommandCapacity);
        control.commands = tx;
        // Started in the constructor's body, when the members the thread reads are already
        // initialised. The lambda is mutable because receiving changes the receiver it owns.
        thread = std::thread([this, rx = std::move(rx)]() mutable {
            while (!release.load()) {
                // The short timeout lets the loop notice a release even when no command comes.
                auto c = rx.recv_timeout(std::chrono::milliseconds(2));
                if (!c) continue;
                auto* stop = std::get_if<RecorderCommand::Stop>(&c->kind);
                if (!stop) {
                    // Any command that isn't a stop lands here, so a take begun by mistake shows
                    // in the count.
                    starts += 1;
                    continue;
                }
                stops += 1;
                control.take_running->store(false);  // as the real one: cleared before the files are finished
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // With Nothing no reply is sent and the reply channel closes when the command is
                // destroyed, which the waiting side sees as a disconnect. After one answer the
                // outer loop ends, since release is set.
                if (answer == Answer::Take) {
                    TakeInfo info;
                    info.name = "Take 07";
                    (void)stop->reply.try_send(std::move(info));
                } else if (answer == Answer::Error) {
                    Error e = Error("disk full").with_context("writing the recording");
                    (void)stop->reply.try_send(std::unexpected(std::move(e)));
                }
            }
        });
    }
    ~HeldRecorder() {
        // Must come before the join: a test that failed early has not released the thread, and the
        // join would then wait forever.
        release = true;
        thread.join();
    }
};

class SlowStop : public Recording {};

TEST_F(SlowStop, StopReturnsAtOnceHoldsTheTransportAndLandsTheTakeOnce) {
    HeldRecorder held(HeldRecorder::Answer::Take);
    toggle_recording_with(app, &held.control);  // STOP, while the recorder holds its answer
    EXPECT_TRUE(take_stopping(app.host));
    EXPECT_EQ(app.host.takes_finishing->load(), 1u) << "the quit watchdog waits for it";
    // From here on the running flag is false while the finish is pending. A press that looked only
    // at that flag would start a new take, which is the case tried next.
    ASSERT_TRUE(eventually([&] { return held.stops.load() == 1 && !held.control.take_running->load(); }));
    // Presses meanwhile (the button, Space) neither stop twice nor start a take behind the finish.
    toggle_recording_with(app, &held.control);
    toggle_recording_with(app, &held.control);
    // Collecting with no answer there must return without waiting and leave the stop pending.
    collect_stopped_take(app.host);
    EXPECT_TRUE(take_stopping(app.host));
    EXPECT_TRUE(app.takes.empty());
    EXPECT_FALSE(app.last_take);

    held.release = true;
    ASSERT_TRUE(landed());
    // A second collection after the take has landed must not add it again.
    collect_stopped_take(app.host);
    ASSERT_EQ(app.takes.size(), 1u);
    EXPECT_EQ(app.takes[0].name, "Take 07");
    EXPECT_EQ(app.selected_take, 0u);
    EXPECT_EQ(app.host.takes_finishing->load(), 0u);
    EXPECT_EQ(held.stops.load(), 1);
    EXPECT_EQ(held.starts.load(), 0);
}

TEST_F(SlowStop, AFailedStopLandsAsTextOnly) {
    struct Case {
        HeldRecorder::Answer answer;
        const char* text;
    };
    const Case cases[] = {
        {HeldRecorder::Answer::Error, "writing the recording: disk full"},
        {HeldRecorder::Answer::Nothing, "recorder not responding: channel is empty and disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new recorder for each case, while the app is reused, so last_take is overwritten by
        // the second failure.
        HeldRecorder held(c.answer);
        toggle_recording_with(app, &held.control);
        // The stop must have been received before the release, because the recorder's loop ends on
        // release and would leave the command unread.
        ASSERT_TRUE(eventually([&] { return held.stops.load() == 1; }));
        held.release = true;
        ASSERT_TRUE(landed());
        ASSERT_TRUE(app.last_take);
        EXPECT_EQ(*app.last_take, std::unexpected(std::string(c.text)));
        EXPECT_TRUE(app.takes.empty());
        EXPECT_EQ(app.host.takes_finishing->load(), 0u);
    }
    // A recorder that is gone answers at once.
    RecorderControl gone{{}, std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<bool>>(true)};
    {
        // The receiver is destroyed at the end of this block, so the sender kept in gone has
        // nobody behind it and the send fails.
        auto [tx, rx] = channel_bounded<RecorderCommand>(1);
        gone.commands = tx;
    }
    toggle_recording_with(app, &gone);
    // With no stop under way there is nothing to collect later, and the error is in last_take as
    // soon as the press returns.
    EXPECT_FALSE(take_stopping(app.host));
    EXPECT_EQ(*app.last_take, std::unexpected(std::string("recorder stopped")));
}

}  // namespace
}  // namespace ombrix
