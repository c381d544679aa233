// Noise-suppression mode switches with the built-in models on a real, private PulseAudio: a tone
// with speech over it is played into "Ombrix Test Mic", processed, and what "CABLE Input"
// carries is recorded while the modes switch among every pair. The source repeats exactly every
// few seconds, so what a mode plays at a moment can be read one repeat earlier or later, where
// that mode plays undisturbed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/capture/capture.hpp"
#include "engine/ns/dfn3/runtime.hpp"
#include "engine/output/outputs.hpp"
#include "engine/processing/processing.hpp"
#include "platform/audio/shared/shared_audio.hpp"
#include "tests/engine/dfn3/refdata.hpp"
#include "tests/engine/processing/fixture.hpp"
#include "tests/platform/audio_shared/recording.hpp"
#include "tests/platform/audio_shared/sandbox_suite.hpp"
#include "walk.hpp"

namespace ombrix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 480;

using test::Recording;

double level_db(const std::vector<float>& x, std::size_t at) {
    double e = 0.0;
    for (std::size_t i = at; i < at + kBlock; ++i) e += double(x[i]) * x[i];
    return 10.0 * std::log10(e / double(kBlock) + 1e-20);
}

// The shift near `period` at which x[from, to) best matches itself (the cable's resampler may
// have moved the repeat by a few samples), or nothing when no shift matches well: the server
// dropped or repeated audio in between.
std::optional<std::size_t> repeat_at(const std::vector<float>& x, std::size_t from, std::size_t to, std::ptrdiff_t period) {
    double best = -1e30, e0 = 0.0, e1 = 0.0;
    std::ptrdiff_t best_d = 0;
    for (std::ptrdiff_t d = -480; d <= 480; ++d) {
        double dot = 0.0;
        for (std::size_t i = from; i < to; i += 2) dot += double(x[i]) * x[std::size_t(std::ptrdiff_t(i) + period + d)];
        if (dot > best) {
            best = dot;
            best_d = d;
        }
    }
    for (std::size_t i = from; i < to; i += 2) {
        const double v = x[std::size_t(std::ptrdiff_t(i) + period + best_d)];
        e0 += double(x[i]) * x[i];
        e1 += v * v;
    }
    if (std::abs(best_d) > 32 || best < 0.5 * std::sqrt(e0 * e1)) return std::nullopt;
    return std::size_t(std::abs(period + best_d));
}

float max_step(const std::vector<float>& x, std::size_t from, std::size_t to) {
    float m = 0.0f;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i) m = std::max(m, std::fabs(x[i] - x[i - 1]));
    return m;
}

class NsSwitchSandbox : public test::SandboxSuite<NsSwitchSandbox> {};

TEST_F(NsSwitchSandbox, EveryPairOfModesSwitchesOnTheCableWithoutADipOrAJump) {
    ASSERT_FALSE(dfn3::best_model_archive().empty()) << "built without the model data (OMBRIX_MODEL_DIR)";
    // The source: speech over a 440 Hz tone, repeating after the speech's length, which holds
    // a whole number of the tone's cycles.
    const std::vector<float> speech = dfn3::test::read_f32("clean.f32");
    ASSERT_EQ(speech.size(), 153600u) << "reference speech missing";
    const std::size_t period = speech.size();
    std::vector<float> source(period);
    for (std::size_t n = 0; n < period; ++n)
        source[n] = 0.25f * float(std::sin(2.0 * M_PI * 440.0 * double(n) / 48000.0)) + 0.4f * speech[n];

    auto host_r = audio::connect_sound_server("ombrix-test");
    ASSERT_TRUE(host_r) << host_r.error().describe();
    audio::AudioHost& host = **host_r;

    const std::vector<NsMode> walk = test::all_pairs_walk({NsMode::Off, NsMode::Light, NsMode::Fast, NsMode::Best});
    test::ProcessingRig rig;
    EngineParams& p = *rig.params;
    test::ProcessingRig::plain(p);
    p.ns_keyboard_guard.store(0.0f);
    p.input_channel.store(1);
    p.ns_mode.store(std::uint32_t(walk[0]));

    auto thread = spawn_processing_thread(rig.inputs(false, false, false, true));
    ASSERT_TRUE(thread) << thread.error().describe();
    struct StopOnExit {
        test::ProcessingRig& rig;
        ~StopOnExit() {
            rig.stop->store(true);
            rig.waker->unpark();
        }
    } stop_on_exit{rig};
    auto loaded = rig.load_reply.recv_timeout(std::chrono::seconds(60));
    ASSERT_TRUE(loaded && loaded->models_enabled);

    const audio::StreamConfig cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                  .latency_frames = 960};
    auto cable = build_cable_stream(host, "CABLE Input", cfg, cable_output_new(2, std::move(rig.cable), 288, rig.status));
    ASSERT_TRUE(cable) << cable.error().describe();
    auto [raw_p, raw_c] = sample_ring_new(kRecorderRingCapacity);
    CaptureState cs = capture_state_new(rig.params, rig.status, std::move(rig.input), {std::move(raw_p), rig.dropped},
                                        rig.waker, RingProducer{});
    const audio::StreamConfig in_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                     .latency_frames = 480};
    auto mic = build_input_stream(host, "Monitor of Ombrix Test Mic", in_cfg, std::move(cs));
    ASSERT_TRUE(mic) << mic.error().describe();

    Recording at_cable;
    auto listener = host.open_input("Monitor of CABLE Input", in_cfg, [&](audio::ConstSampleSpan s) { at_cable.take(s); }, {});
    ASSERT_TRUE(listener) << listener.error().describe();
    std::uint64_t talked = 0;
    const audio::StreamConfig talk_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                       .latency_frames = 4800};
    auto talker = host.open_output(
        "Ombrix Test Mic", talk_cfg,
        [&](audio::SampleSpan s) {
            auto v = s.as<float>();
            for (std::size_t i = 0; i + 1 < v.size(); i += 2) v[i] = v[i + 1] = source[talked++ % period];
        },
        {});
    ASSERT_TRUE(talker) << talker.error().describe();
    for (auto* st : {cable->get(), mic->get(), listener->get(), talker->get()}) ASSERT_TRUE(st->start());

    // Waits until the cable has carried `n` samples; false when it stalls.
    auto recorded = [&](std::size_t n) {
        const auto limit = Clock::now() + std::chrono::seconds(30) + std::chrono::milliseconds(n / 48);
        while (at_cable.size() < n) {
            if (Clock::now() > limit || rig.status->has_error()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    auto reported = [&] { return rig.status->ns_delay.load(); };
    auto mode_of = [](std::uint64_t v) { return NsMode(v >> 32); };
    auto delay_of = [](std::uint64_t v) { return std::uint32_t(v & 0xffffffffu); };

    // Long enough for the source to repeat once and the models' feature statistics to settle.
    ASSERT_TRUE(recorded(2 * period)) << "the cable carries nothing: " << rig.status->error_text().value_or("no error");
    const std::size_t settle = 24000;  // a switch and the cable's latency fit in half a second
    std::vector<std::size_t> seen_at;  // the recording's length when each new mode was reported
    for (std::size_t k = 1; k < walk.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "switch " << int(walk[k - 1]) << " -> " << int(walk[k]));
        const std::uint64_t before = reported();
        ASSERT_EQ(mode_of(before), walk[k - 1]);
        p.ns_mode.store(std::uint32_t(walk[k]));
        // The old mode and its delay stay reported until the new engine plays; then its delay.
        const auto limit = Clock::now() + std::chrono::seconds(30);
        std::uint64_t now = before;
        while ((now = reported()) == before && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen_at.push_back(at_cable.size());
        ASSERT_EQ(int(mode_of(now)), int(walk[k])) << "reported before the switch: " << delay_of(before) << ", then " << delay_of(now);
        const std::uint32_t base = walk[k] == NsMode::Off ? 0 : walk[k] == NsMode::Light ? 480 : 1440;
        EXPECT_GE(delay_of(now), base);
        EXPECT_LT(delay_of(now), base + 480);
        // Two repeats of the new mode: the later is the comparison for this switch, and the
        // next switch is compared with the first of the next two, where this mode has settled
        // (RNNoise's output takes seconds to settle on a new input).
        ASSERT_TRUE(recorded(seen_at.back() + 2 * period + 3 * settle));
        EXPECT_EQ(reported(), now) << "the reported delay moved while the mode held";
    }

    talker->reset();
    listener->reset();
    mic->reset();
    cable->reset();
    rig.stop->store(true);
    rig.waker->unpark();
    thread->join();

    // After each switch, every 10 ms block against the same moment one repeat earlier (the old
    // mode) and one later (the new mode): no dip more than 3 dB below the quieter of the two where
    // they play more than 35 dB under the program, and no sample step beyond twice the largest
    // those two make nearby.
    const std::vector<float>& x = at_cable.samples;
    double worst_dip = -1e9, worst_step = 0.0;
    std::size_t unmatched = 0;  // switches whose surroundings the server broke up
    for (std::size_t k = 0; k < seen_at.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "switch " << int(walk[k]) << " -> " << int(walk[k + 1]));
        // From the report on: what the cable carried before it is the old mode's own.
        const std::size_t from = seen_at[k], to = seen_at[k] + settle;
        ASSERT_GE(from, period + settle);
        ASSERT_LE(to + period + settle + 2 * kBlock, x.size());
        // Where the old mode played one repeat earlier and the new one a repeat later.
        const auto back_at = repeat_at(x, from - settle, from, -std::ptrdiff_t(period));
        const auto ahead_at = repeat_at(x, to, to + settle / 2, std::ptrdiff_t(period));
        if (!back_at || !ahead_at) {
            ++unmatched;
            continue;
        }
        const std::size_t back = *back_at, ahead = *ahead_at;
        const float ref_step = std::max(max_step(x, from - back - settle, to - back + settle),
                                        max_step(x, from + ahead - settle, to + ahead + settle));
        const double step = max_step(x, from, to) / ref_step;
        worst_step = std::max(worst_step, step);
        EXPECT_LE(step, 2.0);
        // The cable path (ring, server buffers) holds about 40 ms: until then the old mode plays
        // on, and RNNoise's own level wanders there by several dB from one repeat to the next.
        for (std::size_t at = from + 4 * kBlock; at < to; at += kBlock) {
            const double level = std::min(level_db(x, at - back), level_db(x, at + ahead));
            if (level < -50.0) continue;
            const double dip = level - level_db(x, at);
            worst_dip = std::max(worst_dip, dip);
            EXPECT_LE(dip, 3.0) << "at " << (double(at) - double(seen_at[k])) / 48.0 << " ms from the report; repeats "
                                << back << " before, " << ahead << " after";
        }
    }
    // A loaded machine may make the server drop audio now and then; most switches must be judged.
    EXPECT_LE(unmatched, 4u);
    std::printf("[sandbox] %zu switches among OFF, LIGHT, FAST, BEST (%zu not judged: audio dropped nearby): deepest "
                "envelope dip %.2f dB, largest step %.2f x its surroundings; cable underruns %llu\n",
                seen_at.size(), unmatched, worst_dip, worst_step,
                static_cast<unsigned long long>(rig.status->cable_underruns.load()));
}

}  // namespace
}  // namespace ombrix
