// A microphone that already carries sound when the engine opens it: a tone is playing into
// "Ombrix Test Mic" before the pipeline starts, and it must come out of "CABLE Input" within
// a few seconds at its own level.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/pipeline/pipeline.hpp"
#include "platform/audio/shared/shared_audio.hpp"
#include "tests/platform/audio_shared/sandbox.hpp"

extern char** environ;

namespace ombrix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr float kToneAmplitude = 0.316f;  // -10 dBFS

template <class F>
bool poll_until(F cond, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A program of the sound server's own tools, ended by its PID.
struct Tool {
    pid_t pid = -1;
    explicit Tool(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Tool() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;
};

// Channel 0 of what other programs record from the cable, with the time each callback came.
struct Recording {
    std::mutex mu;
    std::vector<float> samples;
    std::vector<std::pair<std::size_t, Clock::time_point>> marks;

    void take(audio::ConstSampleSpan s) {
        const auto now = Clock::now();
        std::lock_guard lk(mu);
        marks.emplace_back(samples.size(), now);
        auto v = s.as<float>();
        for (std::size_t i = 0; i + 1 < v.size(); i += 2) samples.push_back(v[i]);
    }
    // When the first sample above the threshold was heard: its callback's arrival less the
    // samples that followed it in that callback.
    std::optional<std::pair<std::size_t, Clock::time_point>> onset(float threshold) {
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (std::fabs(samples[i]) <= threshold) continue;
            std::size_t k = marks.size();
            while (k-- > 0 && marks[k].first > i) {}
            const std::size_t end = k + 1 < marks.size() ? marks[k + 1].first : samples.size();
            const auto rest = std::chrono::duration<double>(static_cast<double>(end - i) / 48000.0);
            return std::make_pair(i, marks[k].second - std::chrono::duration_cast<Clock::duration>(rest));
        }
        return std::nullopt;
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return samples.size();
    }
    // The median level of 25 ms blocks (eleven whole cycles of 440 Hz) from `from` on, in dB of
    // a full-scale sine, so a rare gap a loaded server leaves does not count.
    double level_db(std::size_t from, std::size_t count) {
        std::lock_guard lk(mu);
        std::vector<double> levels;
        for (std::size_t i = from; i + 1200 <= samples.size() && i + 1200 <= from + count; i += 1200) {
            double sum = 0;
            for (std::size_t k = i; k < i + 1200; ++k) sum += static_cast<double>(samples[k]) * samples[k];
            levels.push_back(10.0 * std::log10(2.0 * sum / 1200.0 + 1e-30));
        }
        if (levels.empty()) return -300.0;
        std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
        return levels[levels.size() / 2];
    }
};

class EarlyTone : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto sb = test::AudioSandbox::start();
        ASSERT_TRUE(sb) << sb.error().describe();
        sandbox_ = std::move(*sb);
        // 60 s of a 440 Hz tone, stereo float.
        tone_file_ = sandbox_->dir() + "/tone.raw";
        std::ofstream out(tone_file_, std::ios::binary);
        for (int i = 0; i < 48000 * 60; ++i) {
            const float v = kToneAmplitude * std::sin(2.0f * 3.14159265f * 440.0f * float(i % 48000) / 48000.0f);
            out.write(reinterpret_cast<const char*>(&v), 4);
            out.write(reinterpret_cast<const char*>(&v), 4);
        }
    }
    static void TearDownTestSuite() { sandbox_.reset(); }

    void SetUp() override { ASSERT_TRUE(sandbox_); }

    static inline std::unique_ptr<test::AudioSandbox> sandbox_;
    static inline std::string tone_file_;
};

bool mic_running(const test::AudioSandbox& sb) {
    const std::string sinks = sb.pactl("list short sinks");
    const auto at = sinks.find("ombrix_test_mic");
    if (at == std::string::npos) return false;
    const auto eol = sinks.find('\n', at);
    return sinks.substr(at, eol - at).find("RUNNING") != std::string::npos;
}

// What a start on an already sounding microphone gives at the cable.
struct Heard {
    double first_tone_s = -1;  // from the start's return to the first tone sample on the cable
    double capture_to_cable_ms = -1;  // from the first captured tone to the same sample on the cable
    double level_db = -300;
    std::uint64_t underruns = 0;
};

// Plays the tone with the player's options, waits until the test microphone runs, starts the
// pipeline on it and listens to the cable. `wake_mic` first records the microphone until the
// tone arrives, so the server runs its short blocks before the engine opens it.
Heard start_on_a_sounding_mic(const test::AudioSandbox& sb, const std::string& tone_file,
                              const std::vector<std::string>& player_options, bool wake_mic) {
    Heard h;
    std::vector<std::string> args = {"pacat", "--playback", "--device=ombrix_test_mic", "--raw",
                                     "--format=float32le", "--rate=48000", "--channels=2"};
    args.insert(args.end(), player_options.begin(), player_options.end());
    args.push_back(tone_file);
    Tool player(args);
    EXPECT_GT(player.pid, 0);
    EXPECT_TRUE(poll_until([&] { return mic_running(sb); }, 10s)) << "the player never started";

    auto host = audio::connect_sound_server("ombrix-test-listener");
    EXPECT_TRUE(host) << host.error().describe();
    if (!host) return h;
    const audio::StreamConfig listen_cfg{2, 48000, audio::SampleFormat::F32, 480};
    if (wake_mic) {
        std::atomic<bool> tone{false};
        auto probe = (*host)->open_input("Monitor of Ombrix Test Mic", listen_cfg,
                                         [&](audio::ConstSampleSpan s) {
                                             for (float v : s.as<float>())
                                                 if (std::fabs(v) > 0.1f) tone = true;
                                         },
                                         {});
        EXPECT_TRUE(probe && (*probe)->start());
        EXPECT_TRUE(poll_until([&] { return tone.load(); }, 10s)) << "the tone never reached the microphone";
    }
    // Other programs already record the cable, and their recording runs.
    Recording at_cable;
    auto listener = (*host)->open_input("Monitor of CABLE Input", listen_cfg,
                                        [&](audio::ConstSampleSpan s) { at_cable.take(s); }, {});
    EXPECT_TRUE(listener && (*listener)->start());
    if (!listener) return h;
    EXPECT_TRUE(poll_until([&] { return at_cable.size() > 0; }, 10s));

    auto params = std::make_shared<EngineParams>();
    params->ns_mode.store(0);
    params->ns_keyboard_guard.store(0.0f);
    params->gate_on.store(false);
    params->comp_on.store(false);  // its make-up gain would change the level by design
    EngineConfig cfg;
    cfg.input_name = "Monitor of Ombrix Test Mic";
    cfg.output_name = "CABLE Input";
    cfg.models_enabled = false;
    cfg.input_mode = InputMode::Standard;
    auto engine = start_pipeline(std::move(cfg), params);
    const auto started = Clock::now();
    EXPECT_TRUE(engine) << engine.error().describe();
    if (!engine) return h;
    const EngineStatus& status = *(*engine)->status;

    // One second of steady tone after the first sample heard, or the deadline.
    std::optional<std::pair<std::size_t, Clock::time_point>> onset;
    std::optional<Clock::time_point> captured;
    const bool heard = poll_until(
        [&] {
            if (!captured && status.in_peak.load() > 0.1f) captured = Clock::now();
            onset = at_cable.onset(0.1f);
            return onset && at_cable.size() > onset->first + 4800 + 48000;
        },
        45s);
    h.underruns = status.cable_underruns.load();
    EXPECT_TRUE(heard) << "the cable stayed silent; status error: " << status.error_text().value_or("none")
                       << ", input callbacks " << status.in_callbacks.load() << ", cable fill "
                       << status.cable_fill.load();
    if (!onset) return h;
    const auto [first, at] = *onset;
    h.first_tone_s = std::chrono::duration<double>(at - started).count();
    if (captured) h.capture_to_cable_ms = std::chrono::duration<double, std::milli>(at - *captured).count();
    // The level is that of the latest second once the drift controller holds the fill at its
    // target; on a loaded machine the first second after the onset may still carry a gap, so
    // the steady level is polled for under a deadline.
    const double want_db = 20.0 * std::log10(kToneAmplitude);
    h.level_db = at_cable.level_db(first + 4800, 48000);
    (void)poll_until(
        [&] {
            const std::size_t n = at_cable.size();
            if (n >= first + 4800 + 48000) h.level_db = at_cable.level_db(n - 48000, 48000);
            return std::fabs(h.level_db - want_db) <= 0.5;
        },
        15s);
    h.underruns = status.cable_underruns.load();
    return h;
}

TEST_F(EarlyTone, ToneAlreadyPlayingReachesTheCableAtItsLevel) {
    struct Case {
        const char* player;
        std::vector<std::string> options;
        bool wake_mic;
        double limit_s;  // for the first tone on the cable after the start
    };
    // Most players leave the server's default buffer, and then the test microphone (a null
    // sink) renders two seconds at a time until a short-buffered stream asks for less: the
    // engine's own stream may wait that long for its first samples. A microphone already
    // running short blocks gives them at once.
    const Case cases[] = {
        {"default buffer", {}, false, 3.0},
        {"10 ms latency, microphone awake", {"--latency-msec=10"}, true, 0.5},
    };
    const double want_db = 20.0 * std::log10(kToneAmplitude);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.player);
        const Heard h = start_on_a_sounding_mic(*sandbox_, tone_file_, c.options, c.wake_mic);
        std::printf("[early tone] player with %s: first tone on the cable %.3f s after the start (%.1f ms after "
                    "the capture had it), level %.2f dBFS (expected %.2f), cable underruns %llu\n",
                    c.player, h.first_tone_s, h.capture_to_cable_ms, h.level_db, want_db,
                    static_cast<unsigned long long>(h.underruns));
        EXPECT_GE(h.first_tone_s, 0.0);
        EXPECT_LT(h.first_tone_s, c.limit_s);
        EXPECT_NEAR(h.level_db, want_db, 0.5);
    }
}

}  // namespace
}  // namespace ombrix
