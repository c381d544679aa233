// The meters driven by a fake clock: frame times go in directly, the engine's status block is
// a plain one the test fills.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/alloc_counter.hpp"
#include "ui/views/meters.hpp"

using namespace ombrix;

namespace {

// How many ticks the frames of these lengths run, counted by the level history's pushes.
int ticks_for(MeterState& m, EngineStatus& s, double dt) {
    int n = 0;
    // Each tick pushes one gate entry: mark the newest and count the entries pushed after it.
    GateEntry marker{1234.0f, 0.0f, false};
    // The level of 1234 dB is far outside what a tick records, so the marker cannot be mistaken
    // for a real entry. Pushing it drops the oldest entry and leaves the meter clock alone.
    m.gate_history.push(marker);
    meters_running_frame(m, s, dt, 0.0f, false);
    // Walks from the newest entry to the oldest. The test comes before the decrement, so the
    // unsigned index reaches 0 without wrapping.
    for (std::size_t i = m.gate_history.size(); i-- > 0;) {
        if (m.gate_history[i] == marker) break;
        ++n;
    }
    return n;
}

}  // namespace

TEST(MeterClock, FrameTimesGiveWholeTicksAndAreClamped) {
    struct Case {
        double dt;
        int ticks;
    };
    // A 0.1 s frame holds three ticks (a single-precision clock loses the third); longer
    // frames count as 0.1 s; a clock that went backwards gives none.
    for (const Case c : {Case{0.1, 3}, Case{0.5, 3}, Case{10.0, 3}, Case{-1.0, 0}, Case{0.0, 0}, Case{1.0 / 30, 1}}) {
        // A new state per case, because time left over from one frame length would count towards
        // the ticks of the next.
        MeterState m;
        EngineStatus s;
        EXPECT_EQ(ticks_for(m, s, c.dt), c.ticks) << "dt " << c.dt;
    }
    EXPECT_EQ(clamp_frame_time(0.25), 0.1);
    EXPECT_EQ(clamp_frame_time(-0.25), 0.0);
}

// A tick is 1/30 s and the remainder carries over. Ticks fall near 40, 70 and 100 ms, which makes
// gaps of 4, 3 and 3 frames. Dropping the remainder would tick on every fourth frame and give 75
// ticks in place of 90.
TEST(MeterClock, TenMillisecondFramesTickEveryThirdOrFourthFrame) {
    MeterState m;
    EngineStatus s;
    int since = 0;
    std::vector<int> gaps;
    for (int f = 0; f < 300; ++f) {
        ++since;
        if (ticks_for(m, s, 0.010) > 0) {
            gaps.push_back(since);
            since = 0;
        }
    }
    // The loop below would pass on an empty list, so the number of gaps is checked first.
    ASSERT_GE(gaps.size(), 80u);
    for (int g : gaps) EXPECT_TRUE(g == 3 || g == 4) << g;
    EXPECT_EQ(gaps.size(), 90u) << "3 s of frames, 30 ticks a second";
}

// Separates what happens in each frame (taking the peaks, the gate state and the VAD values) from
// what waits for a tick (the levels, the hold and the smoothing).
TEST(Meters, TakesTheEngineMaximaAndAppliesTheBallistics) {
    MeterState m;
    EngineStatus s;
    s.in_peak.store(0.5f);  // -6.02 dB
    s.out_peak.store(std::numeric_limits<float>::quiet_NaN());
    s.in_ch_peak[1].store(1.0f);
    s.gate_gain.store(0.2f);
    s.ns_vad.store(0.7f);
    s.shield_gain.store(0.4f);
    meters_running_frame(m, s, 0.01, 0, false);  // no tick yet: the maxima are held
    EXPECT_EQ(s.in_peak.load(), 0.0f) << "taken by swapping with 0";
    EXPECT_FLOAT_EQ(m.in_peak_max, 0.5f);
    EXPECT_EQ(m.out_peak_max, 0.0f) << "a NaN is ignored";
    EXPECT_FALSE(m.gate_open);
    EXPECT_FLOAT_EQ(m.ns_vad_now, 0.7f);
    EXPECT_FLOAT_EQ(m.shield_gain_now, 0.4f);

    s.in_peak.store(0.25f);  // smaller: the held 0.5 stays
    // 0.01 + 0.03 s passes 1/30 s, so this frame runs exactly one tick with the larger of the two
    // peaks.
    meters_running_frame(m, s, 0.03, 0, false);
    EXPECT_NEAR(m.in_level_db, -6.02f, 0.01f) << "instant rise";
    // The tick uses up the held maximum; if it stayed, the level could not fall in the silence
    // that follows.
    EXPECT_EQ(m.in_peak_max, 0.0f);
    EXPECT_NEAR(m.ch_level_db[1], 0.0f, 1e-4f);
    EXPECT_NEAR(m.in_peak_hold_db, -6.02f, 0.01f);
    // The smoothed level covers 30 % of the gap in one tick: from -90 towards -6.02 gives about
    // -64.8 dB.
    EXPECT_NEAR(m.in_level_smooth_db, -90 + (-6.02f + 90) * 0.3f, 0.01f);

    // Silence afterwards: the input falls 1.5 dB per tick, the channel 1.8 dB.
    meters_running_frame(m, s, 1.0 / 30, 0, false);
    EXPECT_NEAR(m.in_level_db, -7.52f, 0.01f);
    EXPECT_NEAR(m.ch_level_db[1], -1.8f, 1e-3f);
    EXPECT_NEAR(m.in_peak_hold_db, -6.02f, 0.01f) << "the hold stays";
}

// Follows one bin up from the -72 dB floor, down again in running frames, and then down to the
// floor with the engine stopped.
TEST(Meters, SpectraRiseByAShareOfTheGapAndSinkWhenStopped) {
    MeterState m;
    EngineStatus s;
    s.out_spectrum[10].store(1.0f);   // 0 dB
    s.in_spectrum[3].store(100.0f);   // +40 dB, limited to +6
    meters_running_frame(m, s, 1.0 / 30, 0, false);
    // 65 % of the way from -72 to 0 is -25.2 dB. The other bin aims for +6, a gap of 78, and
    // reaches -21.3 dB.
    EXPECT_NEAR(m.out_spectrum_db[10], -72 + 0.65f * 72, 1e-3f);
    EXPECT_NEAR(m.in_spectrum_db[3], -72 + 0.65f * 78, 1e-3f);
    // The history keeps a height from 0 to 1 and not decibels: (-25.2 + 66) / 56 is about 0.73.
    EXPECT_FLOAT_EQ(m.spectrum_history.newest()[10], std::clamp((m.out_spectrum_db[10] + 66) / 56, 0.0f, 1.0f));
    // The bin is not filled again before this frame, so it falls instead of rising further.
    meters_running_frame(m, s, 1.0 / 30, 0, false);
    EXPECT_NEAR(m.out_spectrum_db[10], -72 + 0.65f * 72 - 2.2f, 1e-3f) << "falls 2.2 dB a tick";

    const float before = m.out_spectrum_db[10];
    // Set away from the floor so that the immediate drop can be seen.
    m.out_level_db = -3;
    meters_stopped_frame(m, 0.1);
    EXPECT_NEAR(m.out_spectrum_db[10], before - 7.5f, 1e-3f) << "2.5 dB per 1/30 s";
    EXPECT_EQ(m.out_level_db, -90.0f) << "the levels drop at once";
    EXPECT_TRUE(m.out_silent);
    // Thirty frames of 7.5 dB would fall 225 dB, far past the floor, so the values must stop at
    // -72.
    for (int i = 0; i < 30; ++i) meters_stopped_frame(m, 0.1);
    EXPECT_EQ(m.out_spectrum_db[10], -72.0f);
    EXPECT_EQ(m.in_spectrum_db[3], -72.0f);
}

TEST(Meters, ClipLightsForTwoSecondsAndOutputClipsOnlyWhileNotMuted) {
    struct Case {
        float in_peak, out_peak;
        bool muted, clips;
    };
    // Linear peaks for -0.4, -0.1 and -1 dB. On the input, -0.4 dB lights the clip lamp and -1 dB
    // does not.
    const float m04 = std::pow(10.0f, -0.4f / 20), m01 = std::pow(10.0f, -0.1f / 20), m1 = std::pow(10.0f, -1.0f / 20);
    for (const Case c : {Case{m04, 0, false, true}, Case{m1, 0, false, false}, Case{0, m01, false, true},
                         Case{0, m01, true, false}}) {
        MeterState m;
        EngineStatus s;
        s.in_peak.store(c.in_peak);
        s.out_peak.store(c.out_peak);
        meters_running_frame(m, s, 1.0 / 30, 5.0f, c.muted);
        // The frame runs at time 5, so a clip lights until 5 + 2 = 7; -10 is the starting value,
        // which lies in the past.
        EXPECT_EQ(m.clip_until, c.clips ? 7.0f : -10.0f) << c.in_peak << " " << c.out_peak << " " << c.muted;
    }
}

TEST(Meters, OutputSilenceHasHysteresisJudgedEveryFiveTicks) {
    MeterState m;
    EngineStatus s;
    // Stores the peak before each frame because the meters take it away; frames of 1/30 s run one
    // tick each.
    auto run_at = [&](float db, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            s.out_peak.store(std::pow(10.0f, db / 20));
            meters_running_frame(m, s, 1.0 / 30, 0, false);
        }
    };
    run_at(-20, 30);
    EXPECT_FALSE(m.out_silent);
    EXPECT_NEAR(m.out_level_shown_db, -20, 0.5f);
    // -59 dB is tried from both sides: here it leaves the output audible, and after the -65 dB run
    // it leaves it silent.
    run_at(-59, 60);  // between -61 and -57: no change
    EXPECT_FALSE(m.out_silent);
    run_at(-65, 60);
    EXPECT_TRUE(m.out_silent);
    run_at(-59, 60);
    EXPECT_TRUE(m.out_silent);
    run_at(-50, 60);
    EXPECT_FALSE(m.out_silent);
}

TEST(Meters, HistoryRingsStayFullAndTicksAllocateNothing) {
    MeterState m;
    EngineStatus s;
    EXPECT_EQ(m.level_history.size(), 140u);
    EXPECT_EQ(m.gate_history.size(), 160u);
    EXPECT_EQ(m.spectrum_history.size(), 36u);
    EXPECT_EQ(m.gate_history[0], (GateEntry{-90, -90, true}));
    {
        // The scope covers the frames alone, so building the state and the checks around it are
        // not counted.
        alloc_counter::Scope scope;
        // Each frame of 0.1 s runs three ticks, so 1500 entries go through rings of at most 160
        // and wrap them many times.
        for (int i = 0; i < 500; ++i) {
            s.in_peak.store(1.0f);
            s.out_peak.store(1.0f);
            meters_running_frame(m, s, 0.1, 0, i % 2 == 0);
        }
        EXPECT_EQ(scope.allocations(), 0u);
    }
    EXPECT_EQ(m.level_history.size(), 140u);
    // The peak reaches the first of a frame's three ticks, and the other two fall to -3 dB. This
    // agrees with a scale of 60 dB: (-3 + 60) / 60 = 0.95.
    EXPECT_FLOAT_EQ(m.level_history.newest()[0], 0.95f) << "0 dB, then two ticks of 1.5 dB fall";
    s.in_peak.store(1.0f);
    s.out_peak.store(1.0f);
    meters_running_frame(m, s, 1.0 / 30, 0, true);
    EXPECT_FLOAT_EQ(m.level_history.newest()[0], 1.0f);
    EXPECT_FLOAT_EQ(m.level_history.newest()[1], 0.0f) << "the output reads 0 while muted";
}

TEST(Meters, RingPushDropsTheOldest) {
    // The ring starts full of zeros, so the first three pushes drop those and the fourth drops the
    // 1.
    HistoryRing<int> r(3, 0);
    for (int i = 1; i <= 4; ++i) r.push(i);
    EXPECT_EQ(r[0], 2);
    EXPECT_EQ(r[1], 3);
    EXPECT_EQ(r[2], 4);
    EXPECT_EQ(r.newest(), 4);
    const auto all = r.entries();
    EXPECT_EQ(std::vector<int>(all.begin(), all.end()), (std::vector<int>{2, 3, 4})) << "oldest first, in one block";
}

// The hold counts down by the frame time: 0.22, 0.12, 0.02, then it would pass below zero and is
// set to 0, which ends the speech.
TEST(SpeechHold, HoldsForAFifthOfASecondAfterTheVoice) {
    SpeechHold h;
    update_speech_hold(h, -30, 0.1);
    EXPECT_TRUE(h.speaking);
    EXPECT_FLOAT_EQ(h.hold, 0.22f);
    update_speech_hold(h, -80, 0.1);
    EXPECT_TRUE(h.speaking);
    update_speech_hold(h, -80, 0.1);
    EXPECT_TRUE(h.speaking);
    update_speech_hold(h, -80, 0.1);
    EXPECT_FALSE(h.speaking);
    EXPECT_EQ(h.hold, 0.0f);
}
