// The real program, copied into a temporary tree beside an ai_voice folder holding the fake
// worker and a voices folder with one model, in the audio sandbox under a private Xvfb. With AI
// voice on and the model chosen in its settings, the program loads it at start-up: the cable
// then carries the worker's output (its gain is changed and measured), and quitting the program
// ends the worker.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <fstream>

#include "platform/audio_shared/sandbox.hpp"
#include "settings/patch_graph.hpp"
#include "settings/settings.hpp"
#include "settings/text_form.hpp"
#include "shell/program_support.hpp"

using namespace ombrix;
using namespace ombrix::test::program;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Peak of the last `n` samples of a file of mono float samples.
float recent_peak(const fs::path& f, std::size_t n = 4800) {
    const std::string d = read_file(f);
    const std::size_t count = d.size() / 4;
    float peak = 0;
    for (std::size_t i = count > n ? count - n : 0; i < count; ++i) {
        float v;
        std::memcpy(&v, d.data() + 4 * i, 4);
        peak = std::max(peak, std::abs(v));
    }
    return peak;
}

std::optional<pid_t> worker_pid(const fs::path& trace) {
    std::istringstream in(read_file(trace));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("PID ", 0) == 0) return static_cast<pid_t>(std::stol(l.substr(4)));
    return std::nullopt;
}

// The temporary tree: app/ombrix, app/ai_voice (the fake worker as its interpreter, told `config`),
// app/voices/alto.pth, and settings that start the engine with AI voice on and alto chosen.
struct Tree {
    fs::path root = make_program_root("ombrix-aivoice");
    fs::path app = root / "app", a = app / "ai_voice", trace = root / "trace.txt", gain = root / "gain.txt";
    fs::path heard = root / "cable.raw";

    explicit Tree(const std::string& config) {
        fs::create_directories(a / ".venv" / "bin");
        fs::create_directories(a / "models" / "contentvec");
        fs::create_directories(app / "voices");
        std::ofstream(a / "models" / "rmvpe.pt") << "x";
        std::ofstream(app / "voices" / "alto.pth") << "x";
        fs::copy_file(FAKE_RVC_WORKER, a / ".venv" / "bin" / "python");
        fs::copy_file(OMBRIX_PROGRAM, app / "ombrix");
        std::ofstream(a / "rvc_worker.py") << config << "\ngain_file=" << gain.string() << "\ntrace=" << trace.string()
                                           << "\n";
        std::ofstream(gain) << "1\n";

        Settings s = settings_default();
        s.input_device = "Monitor of Ombrix Test Mic";
        s.input_mode = InputMode::Standard;
        s.output_device = "CABLE Input";
        s.cable_exclusive = false;
        s.ns_mode = 0;
        s.start_on_launch = true;
        s.auto_check_updates = false;
        s.ai_on = true;
        s.ai_model = "alto";
        s.ai_mix = 1.0f;
        // AI voice between the limiter and the output.
        s.graph_nodes.push_back(BlueprintNode{11, BlueprintKind::AiVoice, 0.76f, 0.40f});
        std::erase(s.graph_wires, BlueprintWire{8, 9});
        s.graph_wires.push_back(BlueprintWire{8, 11});
        s.graph_wires.push_back(BlueprintWire{11, 9});
        auto text = settings_to_text(s);
        fs::create_directories(root / "config" / "ombrix");
        if (text) std::ofstream(root / "config" / "ombrix" / "ombrix-settings") << *text;
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A steady tone into the test microphone.
    Proc play_tone() {
        const fs::path tone = root / "tone.raw";
        {
            std::ofstream out(tone, std::ios::binary);
            for (int i = 0; i < 48000 * 60; ++i) {
                const float v = 0.316f * std::sin(2.0f * 3.14159265f * 440.0f * float(i % 48000) / 48000.0f);
                out.write(reinterpret_cast<const char*>(&v), 4);
                out.write(reinterpret_cast<const char*>(&v), 4);
            }
        }
        return spawn_tool({"pacat", "--playback", "--device=ombrix_test_mic", "--raw", "--format=float32le",
                            "--rate=48000", "--channels=2", tone.string()},
                           root / "pacat.out");
    }
    Proc record_cable() {
        return spawn_tool({"parec", "--device=ombrix_cable.monitor", "--raw", "--format=float32le", "--rate=48000",
                            "--channels=1", "--latency-msec=10"},
                           heard);
    }
    Proc start_program(const Xvfb& x) {
        auto env = program_env(root);
        env.push_back("DISPLAY=" + x.display);
        for (auto& l : pulse_env_lines()) env.push_back(l);
        return spawn_program((app / "ombrix").string(), {}, env, root);
    }
    bool worker_gets_audio() {
        return eventually([&] { return read_file(trace).find("AUDIO") != std::string::npos; }, 30s);
    }
};

class AiVoiceSandbox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto sb = test::AudioSandbox::start();
        ASSERT_TRUE(sb) << sb.error().describe();
        sandbox_ = std::move(*sb);
        xvfb_ = std::make_unique<Xvfb>();
    }
    static void TearDownTestSuite() {
        xvfb_.reset();
        sandbox_.reset();
    }
    static inline std::unique_ptr<test::AudioSandbox> sandbox_;
    static inline std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace

TEST_F(AiVoiceSandbox, ChosenModelConvertsTheCableAndQuitEndsTheWorker) {
    ASSERT_FALSE(xvfb_->display.empty());
    Tree t("mode=echo\ntime_us=3000");
    Proc play = t.play_tone();
    Proc rec = t.record_cable();
    Proc program = t.start_program(*xvfb_);
    ASSERT_GT(program.pid, 0);
    const fs::path& heard = t.heard;

    // The worker was started from the tree's ai_voice folder and gets audio.
    ASSERT_TRUE(t.worker_gets_audio()) << read_file(t.root / "stderr.txt");
    EXPECT_NE(read_file(t.trace).find("LOAD " + (t.app / "voices" / "alto.pth").string()), std::string::npos);
    ASSERT_TRUE(eventually([&] { return recent_peak(heard) > 0.02f; }, 10s)) << "cable peak " << recent_peak(heard);
    std::this_thread::sleep_for(500ms);
    const float full = recent_peak(heard);

    // A quarter of the gain in the worker is a quarter on the cable, within a second.
    std::ofstream(t.gain) << "0.25\n";
    const auto t0 = std::chrono::steady_clock::now();
    const bool reached = eventually([&] { return recent_peak(heard, 2400) < full * 0.3f; }, 5s);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(reached) << "full " << full << ", now " << recent_peak(heard, 2400);
    EXPECT_LT(ms, 1000.0);
    std::this_thread::sleep_for(300ms);
    const float quarter = recent_peak(heard);
    EXPECT_NEAR(quarter / full, 0.25f, 0.03f) << full << " " << quarter;
    std::fprintf(stderr, "cable peak %.4f at gain 1, %.4f at gain 0.25; the change reached the cable in %.0f ms\n",
                 full, quarter, ms);

    // Quitting the program ends the worker.
    const auto pid = worker_pid(t.trace);
    ASSERT_TRUE(pid);
    ::kill(program.pid, SIGTERM);
    ASSERT_TRUE(program.wait(10s)) << read_file(t.root / "stderr.txt");
    EXPECT_TRUE(eventually([&] { return ::kill(*pid, 0) != 0; }, 2s)) << "the worker outlived the program";
    ::kill(play.pid, SIGTERM);
    ::kill(rec.pid, SIGTERM);
}

// A worker that never answers and ignores SIGTERM does not hold up the program's exit.
TEST_F(AiVoiceSandbox, QuitWithAHungWorkerEndsWithinTwoSeconds) {
    ASSERT_FALSE(xvfb_->display.empty());
    Tree t("mode=hang");
    Proc play = t.play_tone();
    Proc program = t.start_program(*xvfb_);
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(t.worker_gets_audio()) << read_file(t.root / "stderr.txt");
    const auto pid = worker_pid(t.trace);
    ASSERT_TRUE(pid);
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(program.pid, SIGTERM);
    const auto code = program.wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 2000.0) << read_file(t.root / "stderr.txt");
    std::fprintf(stderr, "the program ended %.0f ms after SIGTERM with a hung worker\n", ms);
    EXPECT_TRUE(eventually([&] { return ::kill(*pid, 0) != 0; }, 2s)) << "the worker outlived the program\n" << read_file(t.trace) << read_file(t.root / "stderr.txt");
    ::kill(play.pid, SIGTERM);
}
