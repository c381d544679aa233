// Mode switches through the model loader while a tone and speech play: the loads take 300 ms
// on the loader thread, and the output must neither dip nor jump, the processing side must not
// allocate or lock, and the reported mode and delay move only when the new engine plays.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_counter.hpp"
#include "tests/engine/dfn3/refdata.hpp"
#include "engine/ns/ns.hpp"
#include "fake_sdk.hpp"
#include "walk.hpp"

// Counts the mutex locks taken by a watched thread.
namespace {
thread_local bool t_watch_locks = false;
std::atomic<int> g_locks{0};
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Fn = int (*)(pthread_mutex_t*);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (t_watch_locks) g_locks.fetch_add(1, std::memory_order_relaxed);
    return real(m);
}

namespace ombrix {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLib = NS_FAKE_NVAFX;
constexpr int kLoadMs = 300;

// A model that plays its input back after its own delay, at unit gain, as a real one would
// once warmed up; which one ran last tells the test what is playing.
std::atomic<char> g_last_hop{'?'};
std::atomic<int> g_live{0};

class DelayRuntime final : public dfn3::Runtime {
public:
    DelayRuntime(char which, int delay) : which_(which), line_(std::size_t(delay) + 480, 0.0f), delay_(delay) { ++g_live; }
    ~DelayRuntime() override { --g_live; }
    void set_atten_lim(float) override {}
    void set_post_filter_beta(float) override {}
    Result<float> process_hop(std::span<const float> in, std::span<float> out) override {
        std::copy(line_.begin() + 480, line_.end(), line_.begin());
        std::copy(in.begin(), in.end(), line_.end() - 480);
        std::copy(line_.begin(), line_.begin() + 480, out.begin());
        g_last_hop.store(which_);
        return 10.0f;
    }
    int hop_size() const override { return 480; }
    int delay_samples() const override { return delay_; }

private:
    char which_;
    std::vector<float> line_;
    int delay_;
};

const std::uint8_t kFast[] = {'F'};
const std::uint8_t kBest[] = {'B'};
std::atomic<char> g_loaded{'?'};

Result<std::shared_ptr<const dfn3::Model>> slow_load(std::span<const std::uint8_t> a) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kLoadMs));
    g_loaded.store(char(a[0]));
    return std::shared_ptr<const dfn3::Model>();
}

Result<std::unique_ptr<dfn3::Runtime>> delay_create(std::shared_ptr<const dfn3::Model>, const dfn3::RuntimeParams&) {
    const char c = g_loaded.load();
    return std::unique_ptr<dfn3::Runtime>(new DelayRuntime(c, c == 'B' ? 1440 : 480));
}

NsBackend slow_backend(std::vector<fs::path> folders) {
    NsBackend b;
    b.load_model = &slow_load;
    b.create_runtime = &delay_create;
    b.fast_archive = [] { return std::span<const std::uint8_t>(kFast); };
    b.best_archive = [] { return std::span<const std::uint8_t>(kBest); };
    b.nvafx_folders = std::move(folders);
    return b;
}

// A steady tone with speech over it, looped.
struct Source {
    std::vector<float> speech = dfn3::test::read_f32("clean.f32");
    std::size_t n = 0;
    void next(std::array<float, kNsBlock>& b) {
        for (float& v : b) {
            v = 0.25f * std::sin(2.0f * 3.14159265f * 440.0f * float(n % 48000) / 48000.0f) +
                0.4f * speech[n % speech.size()];
            ++n;
        }
    }
};

struct Take {
    std::vector<float> out;
    std::vector<NsMode> running;
    std::vector<std::uint32_t> delay;
    std::vector<char> hop;
};

double block_db(const Take& t, std::size_t b) {
    double e = 0.0;
    for (std::size_t i = 0; i < kNsBlock; ++i) e += double(t.out[b * kNsBlock + i]) * t.out[b * kNsBlock + i];
    return 10.0 * std::log10(e / double(kNsBlock) + 1e-20);
}

float block_max_step(const Take& t, std::size_t b) {
    float m = 0.0f;
    for (std::size_t i = std::max<std::size_t>(1, b * kNsBlock); i < (b + 1) * kNsBlock; ++i)
        m = std::max(m, std::fabs(t.out[i] - t.out[i - 1]));
    return m;
}

// Blocks where both modes play at least 35 dB under the program (a suppressed pause), and the
// step that counts as a click: twice the largest step the speech makes nearby.
constexpr double kSilentDb = -50.0;
constexpr float kClickStep = 2.0f;

// Walks every switch among `modes` while the source plays, then holds the take against each
// mode's steady output, allowing a dip of `max_dip_db`. `fake_models`: the models are the
// delay-line stand-ins above.
void switch_walk(const std::vector<NsMode>& modes, const NsBackend& backend, bool fake_models, double max_dip_db,
                 const std::vector<NsMode>& then = {}) {
    ASSERT_FALSE(Source{}.speech.empty()) << "reference speech missing";
    std::vector<NsMode> walk = test::all_pairs_walk(modes);
    ASSERT_EQ(walk.size(), modes.size() * (modes.size() - 1) + 1);
    walk.insert(walk.end(), then.begin(), then.end());

    NsState s = ns_state_new(true, walk[0], 100.0f, 0.0f, 1.0f, backend);
    ASSERT_TRUE(s.models_enabled) << "the models did not load";
    ASSERT_TRUE(ns_attach_loader(s));

    Source src;
    Take t;
    constexpr std::size_t kSettle = 30;  // blocks played before and after each switch
    // Some seconds of input first, so the switched-in engines hear less of it than the ones
    // that ran from the start.
    constexpr std::size_t kLeadIn = 700;
    constexpr std::size_t kMaxBlocks = 20000;
    t.out.reserve(kMaxBlocks * kNsBlock);
    t.running.reserve(kMaxBlocks);
    t.delay.reserve(kMaxBlocks);
    t.hop.reserve(kMaxBlocks);
    std::vector<std::size_t> asked, took;
    asked.reserve(walk.size());
    took.reserve(walk.size());
    std::array<float, kNsBlock> in{}, out{};

    auto play = [&](NsMode mode) {
        src.next(in);
        ns_process(s, mode, in, out, 100.0f, 0.0f, 0.0f, 1.0f);
        t.out.insert(t.out.end(), out.begin(), out.end());
        t.running.push_back(s.running);
        t.delay.push_back(ns_running_delay(s));
        t.hop.push_back(g_last_hop.load());
    };

    bool stuck = false;
    {
        alloc_counter::Scope no_alloc;
        g_locks.store(0);
        t_watch_locks = true;
        for (std::size_t b = 0; b < kSettle + kLeadIn; ++b) play(walk[0]);
        for (std::size_t k = 1; k < walk.size() && !stuck; ++k) {
            asked.push_back(t.running.size());
            std::size_t waited = 0;
            do {
                play(walk[k]);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the loader runs meanwhile
            } while (s.running != walk[k] && ++waited < 2000);
            stuck = s.running != walk[k];
            took.push_back(t.running.size() - 1);
            for (std::size_t b = 0; b < kSettle; ++b) play(walk[k]);
        }
        t_watch_locks = false;
        EXPECT_EQ(no_alloc.allocations(), 0u);
        EXPECT_EQ(g_locks.load(), 0);
    }
    ASSERT_FALSE(stuck) << "a switch never completed";

    // What each mode plays from the same source without any switch: a switch must not dip
    // below the quieter of the two modes it goes between (a suppressor's output rises and
    // falls with the speech by itself), each taken at the delay the take reports for it.
    std::vector<std::vector<float>> steady(modes.size() + 1);
    std::vector<std::uint32_t> steady_delay(modes.size() + 1, 0);
    for (NsMode m : modes) {
        NsState r = ns_state_new(true, m, 100.0f, 0.0f, 1.0f, backend);
        Source rs;
        auto& o = steady[std::size_t(m)];
        o.reserve(t.running.size() * kNsBlock);
        for (std::size_t b = 0; b < t.running.size(); ++b) {
            rs.next(in);
            ns_process(r, m, in, out, 100.0f, 0.0f, 0.0f, 1.0f);
            o.insert(o.end(), out.begin(), out.end());
        }
        steady_delay[std::size_t(m)] = ns_running_delay(r);
    }
    // Block b of a mode's steady output held back to `delay` samples behind the input.
    auto steady_db = [&](NsMode m, std::size_t b, std::uint32_t delay) {
        const auto& o = steady[std::size_t(m)];
        const std::size_t shift = delay - std::min(delay, steady_delay[std::size_t(m)]);
        double e = 0.0;
        for (std::size_t i = b * kNsBlock; i < (b + 1) * kNsBlock; ++i) {
            const double v = i >= shift ? o[i - shift] : 0.0;
            e += v * v;
        }
        return 10.0 * std::log10(e / double(kNsBlock) + 1e-20);
    };

    double worst_dip = -1e9, worst_step = 0.0;
    for (std::size_t k = 0; k + 1 < walk.size(); ++k) {
        const NsMode from = walk[k], to = walk[k + 1];
        const std::size_t a = asked[k], w = took[k];
        SCOPED_TRACE(testing::Message() << "switch " << int(from) << " -> " << int(to));
        // Until the new engine plays, the old mode and its delay are reported unchanged.
        for (std::size_t b = a; b < w; ++b) {
            EXPECT_EQ(t.running[b], from);
            EXPECT_EQ(t.delay[b], t.delay[a - 1]);
        }
        EXPECT_EQ(t.running[w], to);
        if (fake_models && to == NsMode::Fast) {
            EXPECT_EQ(t.hop[w], 'F');
        }
        if (fake_models && to == NsMode::Best) {
            EXPECT_EQ(t.hop[w], 'B');
        }

        // The 10 ms envelope against the two modes' own, and the sample steps against both sides.
        float step = 0.0f;  // speech steps vary block by block: the largest on either side
        for (std::size_t b = w - 20; b < w + 20; ++b)
            if (b + 4 <= w || b >= w + 4) step = std::max(step, block_max_step(t, b));
        for (std::size_t b = w - 3; b <= w + 3; ++b) {
            // Where both modes play next to nothing (a suppressed pause) a dip is inaudible; and
            // blocks before the swap are the old engine's own, untouched (RNNoise's output there
            // follows its history, which a steady run does not share).
            const double level = std::min(steady_db(from, b, t.delay[w - 1]), steady_db(to, b, t.delay[std::max(b, w)]));
            worst_step = std::max(worst_step, double(block_max_step(t, b) / step));
            if (level > kSilentDb && b >= w) {
                worst_dip = std::max(worst_dip, level - block_db(t, b));
                EXPECT_GE(block_db(t, b), level - max_dip_db) << "block " << int(b) - int(w) << " from the switch";
            }
            EXPECT_LE(block_max_step(t, b), kClickStep * step) << "block " << int(b) - int(w) << " from the switch";
        }
    }
    std::printf("%s, %zu switches: deepest envelope dip %.2f dB below the quieter mode, largest step %.2f x its surroundings\n",
                fake_models ? "300 ms stand-in models" : "real models", walk.size() - 1, worst_dip, worst_step);
}

TEST(NsModeSwitch, EveryPairSwitchesWithoutADipOrAJump) {
    test::FakeSdk sdk;
    const fs::path dir = sdk.folder("sdk", kLib, {"denoiser_48k.trtpkg", "dereverb_denoiser_48k.trtpkg", "dereverb_48k.trtpkg"});
    test::FakeLib lib{dir / kNvafxLibraryName};
    switch_walk({NsMode::Light, NsMode::Fast, NsMode::Best, NsMode::Rtx, NsMode::RtxEcho, NsMode::DeEcho},
                slow_backend({dir}), true, 3.0);
}

// The same with the built-in models and their real load times. A model switched in has run on
// the last seconds of input, not on all of it as the steady one has; quiet passages show any
// difference in their state first.
TEST(NsModeSwitch, EveryPairOfTheBuiltInModelsSwitchesWithoutADipOrAJump) {
    NsBackend real;
    real.nvafx_folders.clear();
    // Then back to a model that stayed loaded through LIGHT.
    switch_walk({NsMode::Light, NsMode::Fast, NsMode::Best}, real, false, 3.0,
                {NsMode::Fast, NsMode::Light, NsMode::Fast, NsMode::Best, NsMode::Light, NsMode::Best});
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

// LIGHT turned back on after a while without it plays as if it had never stopped: a state
// left from long ago would stay off for seconds on speech it should pass.
TEST(NsModeSwitch, LightBackAfterAPausePlaysLikeOneThatNeverStopped) {
    NsBackend none;
    none.nvafx_folders.clear();
    auto block_energy = [](const std::array<float, kNsBlock>& v) {
        double e = 0.0;
        for (float x : v) e += double(x) * x;
        return 10.0 * std::log10(e / double(kNsBlock) + 1e-20);
    };
    constexpr std::size_t kBlocks = 3000, kOn = 70, kOff = 30;
    std::vector<double> steady;
    {
        NsState r = ns_state_new(false, NsMode::Light, 100.0f, 0.0f, 1.0f, none);
        ASSERT_TRUE(ns_attach_loader(r));
        Source src;
        std::array<float, kNsBlock> in{}, out{};
        for (std::size_t b = 0; b < kBlocks; ++b) {
            src.next(in);
            ns_process(r, NsMode::Light, in, out, 100.0f, 0.0f, 0.0f, 1.0f);
            steady.push_back(block_energy(r.rnn_out));
        }
    }
    NsState s = ns_state_new(false, NsMode::Light, 100.0f, 0.0f, 1.0f, none);
    ASSERT_TRUE(ns_attach_loader(s));
    Source src;
    std::array<float, kNsBlock> in{}, out{};
    double worst = 0.0;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        const std::size_t phase = b % (kOn + kOff);
        const bool on = b < 500 || phase < kOn;
        src.next(in);
        ns_process(s, on ? NsMode::Light : NsMode::Off, in, out, 100.0f, 0.0f, 0.0f, 1.0f);
        // The first blocks back, where the program is not a near-silent pause.
        if (b >= 500 && phase < 4 && steady[b] > kSilentDb + 20.0 * std::log10(32768.0)) {
            const double dip = steady[b] - block_energy(s.rnn_out);
            worst = std::max(worst, dip);
            EXPECT_LT(dip, 1.0) << "block " << phase << " back, at block " << b;
        }
    }
    std::printf("LIGHT back after %zu blocks off: deepest dip %.2f dB\n", kOff, worst);
}

// A switch to OFF lines the input up with what played; the hold slips away in a near-silent
// block, and from then on the input plays as it comes.
TEST(NsModeSwitch, OffHoldsTheLineUpUntilANearSilentBlock) {
    NsBackend none;
    none.nvafx_folders.clear();
    NsState s = ns_state_new(false, NsMode::Light, 100.0f, 0.0f, 1.0f, none);
    ASSERT_TRUE(ns_attach_loader(s));
    std::array<float, kNsBlock> in{}, out{};
    std::size_t n = 0;
    auto tone = [&](float amp) {
        for (float& v : in) v = amp * std::sin(2.0f * 3.14159265f * 440.0f * float(n++ % 48000) / 48000.0f);
    };
    for (int b = 0; b < 50; ++b) {
        tone(0.25f);
        ns_process(s, NsMode::Light, in, out, 100.0f, 0.0f, 0.0f, 1.0f);
    }
    for (int b = 0; b < 20; ++b) {
        tone(0.25f);
        const NsResult r = ns_process(s, NsMode::Off, in, out, 100.0f, 0.0f, 0.6f, 1.0f);
        EXPECT_EQ(r.vad, 1.0f);
        EXPECT_EQ(r.shield_gain, 1.0f);
    }
    EXPECT_EQ(s.running, NsMode::Off);
    EXPECT_GT(ns_running_delay(s), 0u) << "a tone switched without lining up";
    EXPECT_FALSE(ns_passes_through(s));
    // The first quiet block still plays the held end of the tone; the second slips.
    tone(0.0005f);
    ns_process(s, NsMode::Off, in, out, 100.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_FALSE(ns_passes_through(s));
    tone(0.0005f);
    ns_process(s, NsMode::Off, in, out, 100.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_TRUE(ns_passes_through(s));
    EXPECT_EQ(ns_running_delay(s), 0u);
    tone(0.25f);
    ns_process(s, NsMode::Off, in, out, 100.0f, 0.0f, 0.0f, 1.0f);
    for (std::size_t i = 0; i < kNsBlock; ++i) ASSERT_EQ(out[i], in[i]) << i;
}

}  // namespace
}  // namespace ombrix
