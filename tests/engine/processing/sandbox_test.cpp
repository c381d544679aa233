// The whole shared-mode road on a real, private PulseAudio: a tone played into "Ombrix Test Mic"
// is captured from its monitor, processed, and played into "CABLE Input", whose monitor is what
// other programs record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/capture/capture.hpp"
#include "engine/output/outputs.hpp"
#include "engine/processing/processing.hpp"
#include "studio/recorder/recorder.hpp"
#include "platform/audio/shared/shared_audio.hpp"
#include "tests/engine/processing/fixture.hpp"
#include "tests/platform/audio_shared/sandbox_suite.hpp"

namespace ombrix {
namespace {

using Clock = std::chrono::steady_clock;

template <class F>
bool poll_until(F cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Records channel 0 of a stream with the arrival time of each callback.
struct Recording {
    std::mutex mu;
    std::vector<float> samples;
    std::vector<std::pair<std::size_t, Clock::time_point>> marks;  // (first sample index, arrival)

    void take(audio::ConstSampleSpan s, std::size_t channels) {
        const auto now = Clock::now();
        std::lock_guard lk(mu);
        marks.emplace_back(samples.size(), now);
        auto v = s.as<float>();
        for (std::size_t i = 0; i + channels - 1 < v.size(); i += channels) samples.push_back(v[i]);
    }
    // First sample above the threshold and its estimated arrival time.
    std::optional<std::pair<std::size_t, Clock::time_point>> onset(float threshold) {
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (std::fabs(samples[i]) <= threshold) continue;
            for (std::size_t k = marks.size(); k-- > 0;)
                if (marks[k].first <= i) {
                    const std::size_t end = k + 1 < marks.size() ? marks[k + 1].first : samples.size();
                    // The callback hands over its samples at once; its last sample is "now".
                    const auto dt = std::chrono::duration<double>(static_cast<double>(end - i) / 48000.0);
                    return std::make_pair(i, marks[k].second - std::chrono::duration_cast<Clock::duration>(dt));
                }
        }
        return std::nullopt;
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return samples.size();
    }
};

class SharedModeRoad : public test::SandboxSuite<SharedModeRoad> {};

TEST_F(SharedModeRoad, ToneReachesTheCableAtTheOutputGain) {
    auto host_r = audio::connect_sound_server("ombrix-test");
    ASSERT_TRUE(host_r) << host_r.error().describe();
    audio::AudioHost& host = **host_r;

    test::ProcessingRig rig;
    EngineParams& p = *rig.params;
    p.ns_mode.store(0);                 // noise suppression off
    p.ns_keyboard_guard.store(0.0f);    // shield off
    p.gate_on.store(false);             // gate off
    p.comp_on.store(false);             // the compressor's make-up would change the level by design
    p.output_gain_db.store(-6.0f);
    p.input_channel.store(1);

    auto recorder = start_recorder();
    ASSERT_TRUE(recorder) << recorder.error().describe();

    ProcessingInputs in = rig.inputs(false);
    in.processed_tap = std::move(recorder->processed_tap);
    auto thread = spawn_processing_thread(std::move(in));
    ASSERT_TRUE(thread) << thread.error().describe();
    ASSERT_TRUE(rig.load_reply.recv_timeout(std::chrono::seconds(60)));

    // 20 ms of server buffer: a loaded machine must not starve the null sink.
    const audio::StreamConfig cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                  .latency_frames = 960};
    auto cable = build_cable_stream(host, "CABLE Input", cfg, cable_output_new(2, std::move(rig.cable), 288, rig.status));
    ASSERT_TRUE(cable) << cable.error().describe();
    CaptureState cs = capture_state_new(rig.params, rig.status, std::move(rig.input), std::move(recorder->raw_tap),
                                        rig.waker, RingProducer{});
    const audio::StreamConfig in_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                     .latency_frames = 480};
    auto mic = build_input_stream(host, "Monitor of Ombrix Test Mic", in_cfg, std::move(cs));
    ASSERT_TRUE(mic) << mic.error().describe();

    // The listeners: what other programs record from the cable, and the microphone itself.
    Recording at_cable, at_mic;
    const audio::StreamConfig rec_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                      .latency_frames = 480};
    auto cable_listener = host.open_input("Monitor of CABLE Input", rec_cfg,
                                          [&](audio::ConstSampleSpan s) { at_cable.take(s, 2); }, {});
    auto mic_listener = host.open_input("Monitor of Ombrix Test Mic", rec_cfg,
                                        [&](audio::ConstSampleSpan s) { at_mic.take(s, 2); }, {});
    ASSERT_TRUE(cable_listener && mic_listener);

    // The talker: half a second of silence, then a 440 Hz tone at -6 dBFS.
    std::atomic<std::uint64_t> talked{0};
    const audio::StreamConfig talk_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                       .latency_frames = 4800};
    auto talker = host.open_output(
        "Ombrix Test Mic", talk_cfg,
        [&](audio::SampleSpan s) {
            auto v = s.as<float>();
            for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
                const std::uint64_t n = talked++;
                const float x = n < 24000 ? 0.0f
                                          : static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(n) / 48000.0));
                v[i] = v[i + 1] = x;
            }
        },
        {});
    ASSERT_TRUE(talker) << talker.error().describe();

    ASSERT_TRUE((*cable)->start());
    ASSERT_TRUE((*mic)->start());
    ASSERT_TRUE((*cable_listener)->start());
    ASSERT_TRUE((*mic_listener)->start());
    ASSERT_TRUE((*talker)->start());

    std::optional<std::pair<std::size_t, Clock::time_point>> cable_onset;
    ASSERT_TRUE(poll_until([&] {
        cable_onset = at_cable.onset(0.05f);
        return cable_onset && at_cable.size() > cable_onset->first + 96000;
    })) << "the tone never reached the cable; cable has " << at_cable.size() << " samples, status error: "
        << rig.status->error_text().value_or("none");
    auto mic_onset = at_mic.onset(0.05f);
    ASSERT_TRUE(mic_onset);

    // Level of the steady tone: the median over blocks of eleven whole cycles, so a rare gap
    // that a loaded server may leave does not count.
    auto level_db = [](Recording& r, std::size_t from) {
        std::vector<double> levels;
        std::lock_guard lk(r.mu);
        for (std::size_t i = from; i + 1200 <= r.samples.size() && levels.size() < 80; i += 1200) {
            double sum = 0;
            for (std::size_t k = i; k < i + 1200; ++k) sum += static_cast<double>(r.samples[k]) * r.samples[k];
            levels.push_back(10.0 * std::log10(2.0 * sum / 1200.0));
        }
        if (levels.empty()) return -200.0;
        std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
        return levels[levels.size() / 2];
    };
    const double peak_db = level_db(at_cable, cable_onset->first + 4800);
    std::printf("[sandbox] microphone level %.2f dBFS\n", level_db(at_mic, mic_onset->first + 4800));
    const double want_db = 20.0 * std::log10(0.5) - 6.0;
    const double latency_ms = std::chrono::duration<double, std::milli>(cable_onset->second - mic_onset->second).count();
    std::printf("[sandbox] tone level at the cable %.2f dBFS (expected %.2f); microphone to cable latency %.1f ms; "
                "cable underruns %llu\n",
                peak_db, want_db, latency_ms, static_cast<unsigned long long>(rig.status->cable_underruns.load()));
    EXPECT_NEAR(peak_db, want_db, 0.5);
    EXPECT_GT(latency_ms, 0.0);
    EXPECT_GT(rig.status->in_callbacks.load(), 10u);
    EXPECT_FALSE(rig.status->has_error());

    // A lost cable device ends its stream with an error the supervision will see.
    ASSERT_TRUE(sandbox_->remove_sink("ombrix_cable"));
    ASSERT_TRUE(poll_until([&] { return rig.status->has_error(); }));
    const std::string err = rig.status->error_text().value_or("");
    EXPECT_EQ(err.rfind("cable stream error: ", 0), 0u) << err;

    talker->reset();
    cable_listener->reset();
    mic_listener->reset();
    mic->reset();
    cable->reset();
    rig.stop->store(true);
    rig.waker->unpark();
    thread->join();
}

}  // namespace
}  // namespace ombrix
