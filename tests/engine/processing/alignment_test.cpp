// Takes line up raw and processed audio by the delay the engine reports for the loaded model;
// here that delay is measured on the real networks by cross-correlation. Also what plays when
// noise suppression comes back after a gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "studio/recorder/recorder.hpp"
#include "tests/engine/processing/fixture.hpp"

namespace ombrix {
namespace {

std::vector<float> read_f32(const char* name) {
    std::vector<float> v;
    std::string path = std::string(OMBRIX_TESTDATA_DIR) + "/ns/" + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return v;
    float buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

// The lag (0..max_lag) at which out best matches in.
std::size_t best_lag(const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t len,
                     std::size_t max_lag) {
    std::size_t best = 0;
    double best_score = -1e300;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        double dot = 0, energy = 1e-20;
        for (std::size_t i = from; i < from + len; ++i) {
            dot += double(in[i]) * out[i + lag];
            energy += double(out[i + lag]) * out[i + lag];
        }
        const double score = dot / std::sqrt(energy);
        if (score > best_score) best_score = score, best = lag;
    }
    return best;
}

TEST(TakeAlignment, EngineReportsTheDelayOfTheModelItRuns) {
    const std::vector<float> noisy = read_f32("noisy.f32");
    ASSERT_EQ(noisy.size(), 153600u) << "reference signal missing";
    struct Case {
        std::uint32_t mode;
        std::uint64_t want;
    };
    // LIGHT is RNNoise (one frame); both model archives carry two hops of look-ahead.
    for (Case c : {Case{1, 480}, Case{2, 1440}, Case{3, 1440}}) {
        test::ProcessingRig rig;
        test::ProcessingRig::plain(*rig.params);
        rig.params->ns_keyboard_guard.store(0.0f);
        rig.params->ns_mode.store(c.mode);
        auto st = processing_start(rig.inputs(false, false, false, true));
        std::vector<float> out;
        for (std::size_t at = 0; at < noisy.size(); at += 480) {
            for (std::size_t i = 0; i < 480; ++i) rig.input.push(noisy[at + i]);
            processing_pass(*st);
            while (auto s = rig.cable.pop()) out.push_back(*s);
        }
        ASSERT_EQ(out.size(), noisy.size()) << c.mode;
        const std::uint64_t reported = ns_delay_samples(c.mode, *rig.status);
        EXPECT_EQ(reported, c.want) << "mode " << c.mode;
        // Speech sits in 12000..148181; measure over a second of it.
        EXPECT_EQ(best_lag(noisy, out, 24000, 48000, 3000), reported) << "mode " << c.mode;
    }
}

// Noise suppression bypassed for a while, then back: what plays after the gap is the input
// after it (here silence), never a replay of what the engine held from before it.
TEST(NsAfterAGap, NothingFromBeforeTheGapPlays) {
    using namespace std::chrono_literals;
    const std::vector<float> noisy = read_f32("noisy.f32");
    ASSERT_EQ(noisy.size(), 153600u) << "reference signal missing";
    struct Case {
        std::uint32_t first, then;  // a switch between them runs before the gap
    };
    for (Case c : {Case{1, 1}, Case{3, 3}, Case{1, 3}, Case{3, 2}}) {
        test::ProcessingRig rig;
        test::ProcessingRig::plain(*rig.params);
        rig.params->ns_keyboard_guard.store(0.0f);
        rig.params->ns_mode.store(c.first);
        auto st = processing_start(rig.inputs(false, false, false, true));
        std::size_t at = 24000;
        auto speech_block = [&] {
            for (std::size_t i = 0; i < 480; ++i) rig.input.push(noisy[at + i]);
            at = at + 480 < 148000 ? at + 480 : 24000;
            processing_pass(*st);
            (void)test::ProcessingRig::drain(rig.cable);
        };
        for (int b = 0; b < 50; ++b) speech_block();
        rig.params->ns_mode.store(c.then);
        // The switch lands once the loader has the engine and it has warmed up.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while ((rig.status->ns_delay.load() >> 32) != c.then &&
               std::chrono::steady_clock::now() < until) {
            speech_block();
            std::this_thread::sleep_for(1ms);
        }
        for (int b = 0; b < 30; ++b) speech_block();

        rig.params->bypass.store(true);
        for (int b = 0; b < 30; ++b) {
            rig.feed(480, 0.0f);
            processing_pass(*st);
        }
        (void)test::ProcessingRig::drain(rig.cable);
        rig.params->bypass.store(false);
        float peak = 0.0f;
        for (int b = 0; b < 10; ++b) {
            rig.feed(480, 0.0f);
            processing_pass(*st);
            for (float y : test::ProcessingRig::drain(rig.cable)) peak = std::max(peak, std::fabs(y));
        }
        EXPECT_LT(peak, 1e-3f) << "modes " << c.first << " then " << c.then;
    }
}

TEST(TakeAlignment, FallsBackToTheTableUntilTheEngineRanTheMode) {
    EngineStatus status;
    EXPECT_EQ(ns_delay_samples(3, status), 1440u);
    status.ns_delay.store(EngineStatus::pack_ns_delay(2, 1440));
    EXPECT_EQ(ns_delay_samples(2, status), 1440u);  // the loaded FAST model, not the table's 480
    EXPECT_EQ(ns_delay_samples(1, status), 480u);   // another mode: the table
    EXPECT_EQ(ns_delay_samples(0, status), 0u);
}

}  // namespace
}  // namespace ombrix
