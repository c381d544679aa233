// The real program, copied into a temporary tree beside an ai_voice folder holding the fake
// worker and a voices folder with one model, in the audio sandbox under a private Xvfb. Choosing
// the model on the AI voice node's panel with the pointer makes the cable carry the worker's
// output (its gain is measured); quitting the program ends the worker, even a hung one.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "platform/audio_shared/sandbox.hpp"
#include "settings/patch_graph.hpp"
#include "settings/settings.hpp"
#include "settings/text_form.hpp"
#include "shell/palette.hpp"
#include "support/sandbox_settings.hpp"
#include "shell/program_support.hpp"
#include "support/xwd.hpp"
#include "ui/patch/geometry.hpp"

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

// The median of the block peaks over the last `n` samples: a block the worker was late with,
// which passes dry, does not move it.
float typical_peak(const fs::path& f, std::size_t n = 9600) {
    const std::string d = read_file(f);
    const std::size_t count = d.size() / 4;
    std::vector<float> peaks;
    for (std::size_t b = count > n ? count - n : 0; b + 480 <= count; b += 480) {
        float peak = 0;
        for (std::size_t i = b; i < b + 480; ++i) {
            float v;
            std::memcpy(&v, d.data() + 4 * i, 4);
            peak = std::max(peak, std::abs(v));
        }
        peaks.push_back(peak);
    }
    if (peaks.empty()) return 0;
    std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
    return peaks[peaks.size() / 2];
}

std::optional<pid_t> worker_pid(const fs::path& trace) {
    std::istringstream in(read_file(trace));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("PID ", 0) == 0) return static_cast<pid_t>(std::stol(l.substr(4)));
    return std::nullopt;
}

// The temporary tree: app/ombrix, app/ai_voice (the fake worker as its interpreter, told `config`),
// app/voices/alto.pth, and settings that start the engine with the AI voice node in the chain,
// and AI voice on with alto chosen when `chosen`.
struct Tree {
    fs::path root = make_program_root("ombrix-aivoice");
    fs::path app = root / "app", a = app / "ai_voice", trace = root / "trace.txt";
    fs::path heard = root / "cable.raw";

    Settings s = test::sandbox_settings(true);

    Tree(const std::string& config, bool chosen) {
        fs::create_directories(a / ".venv" / "bin");
        fs::create_directories(a / "models" / "contentvec");
        fs::create_directories(app / "voices");
        std::ofstream(a / "models" / "rmvpe.pt") << "x";
        std::ofstream(app / "voices" / "alto.pth") << "x";
        fs::copy_file(FAKE_RVC_WORKER, a / ".venv" / "bin" / "python");
        fs::copy_file(OMBRIX_PROGRAM, app / "ombrix");
        std::ofstream(a / "rvc_worker.py") << config << "\ntrace=" << trace.string() << "\n";

        s.ai_on = chosen;
        s.ai_model = chosen ? "alto" : "";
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

    // A tool run to its end; what it printed.
    std::string run(std::vector<std::string> args) {
        Proc p = spawn_tool(std::move(args), root / "tool.out");
        p.wait(10s);
        return read_file(root / "tool.out");
    }
    std::string window() {
        std::string w;
        eventually([&] { return !(w = run({"xdotool", "search", "--name", "^Ombrix$"})).empty(); }, 20s);
        return w.substr(0, w.find('\n'));
    }
    std::optional<test::Shot> shot(const std::string& win, const fs::path& keep = {}) {
        const std::string d = run({"xwd", "-silent", "-id", win});
        if (!keep.empty()) std::ofstream(keep, std::ios::binary) << d;
        return test::Shot::parse(d);
    }
    // The pointer moves there and rests a few frames (so the control under it is hovered when
    // the button goes down), then clicks; `pause` keeps the next click from reading as a double.
    void click(const std::string& win, ui::Pt at, bool pause = true) {
        run({"xdotool", "mousemove", "--window", win, std::to_string(int(at.x)), std::to_string(int(at.y))});
        std::this_thread::sleep_for(150ms);
        run({"xdotool", "click", "1"});
        if (pause) std::this_thread::sleep_for(400ms);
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
        ::setenv("DISPLAY", xvfb_->display.c_str(), 1);  // for xdotool and xwd
    }
    static void TearDownTestSuite() {
        xvfb_.reset();
        sandbox_.reset();
    }
    static inline std::unique_ptr<test::AudioSandbox> sandbox_;
    static inline std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace

TEST_F(AiVoiceSandbox, ModelChosenOnThePanelConvertsTheCableAndQuitEndsTheWorker) {
    ASSERT_FALSE(xvfb_->display.empty());
    Tree t("mode=echo\ngain=0.25\ntime_us=3000", false);
    Proc play = t.play_tone();
    Proc rec = t.record_cable();
    Proc program = t.start_program(*xvfb_);
    ASSERT_GT(program.pid, 0);
    const fs::path& heard = t.heard;
    const std::string win = t.window();
    ASSERT_FALSE(win.empty()) << read_file(t.root / "stderr.txt");

    // The dry tone reaches the cable; no worker runs yet.
    ASSERT_TRUE(eventually([&] { return recent_peak(heard) > 0.02f; }, 30s)) << read_file(t.root / "stderr.txt");
    std::this_thread::sleep_for(500ms);
    const float dry = typical_peak(heard);
    EXPECT_FALSE(fs::exists(t.trace));

    // Where the canvas, its toolbar and the inspector column lie in the window.
    const Palette p = palette_for(true);
    std::optional<test::Shot> s;
    std::optional<ui::Pt> m;
    ASSERT_TRUE(eventually([&] { return (s = t.shot(win)) && (m = test::canvas_origin(*s, {p.rule.r, p.rule.g, p.rule.b})); }, 10s));
    const ui::Rect body{m->x, m->y, float(s->w) - 10, float(s->h) - 10};
    const ui::PatchLayout L =
        ui::patch_layout(body, t.s.patch_inspector_h, false, ui::graph_bottom(t.s.graph_nodes, 1, 0), 0);
    const ui::Pt column{L.strip.l + 12, L.strip.t + 8};
    // Under the inspector's DELETE NODE row (20): the panel's header row, 26, and the gap, 5.
    const float model_row = column.y + 20 + 31;

    // AI VOICE on the toolbar selects the node; its panel takes the inspector column.
    t.click(win, {L.toolbar.l + ui::kToolbarWidths[0] / 2, L.toolbar.t + ui::kToolbarHeight / 2});
    // Open the model drop-down (right of the MODEL label) and pick its one row.
    t.click(win, {column.x + 150, model_row + 11});
    t.shot(win, fs::path(OMBRIX_BINARY_DIR) / "tests" / "ai_voice" / "program_panel_open.xwd");
    const auto t0 = std::chrono::steady_clock::now();
    t.click(win, {column.x + 150, model_row + 27}, false);

    // The worker's quarter gain reaches the cable within a second of the click.
    const bool reached = eventually([&] { return typical_peak(heard, 2400) < dry * 0.35f; }, 5s);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    t.shot(win, fs::path(OMBRIX_BINARY_DIR) / "tests" / "ai_voice" / "program_panel_ready.xwd");
    ASSERT_TRUE(reached) << "dry " << dry << ", now " << typical_peak(heard, 2400) << "\n" << read_file(t.trace)
                         << read_file(t.root / "stderr.txt");
    EXPECT_LT(ms, 1000.0);
    EXPECT_NE(read_file(t.trace).find("LOAD " + (t.app / "voices" / "alto.pth").string()), std::string::npos);
    std::this_thread::sleep_for(300ms);
    const float wet = typical_peak(heard);
    t.shot(win, fs::path(OMBRIX_BINARY_DIR) / "tests" / "ai_voice" / "program_panel_later.xwd");
    EXPECT_NEAR(wet / dry, 0.25f, 0.03f) << dry << " " << wet << "\n" << read_file(t.root / "stderr.txt");
    std::fprintf(stderr,
                 "cable block peak %.4f dry, %.4f through the worker at gain 0.25 (largest of the last 200 ms %.4f), "
                 "%.0f ms after the click\n",
                 dry, wet, recent_peak(heard, 9600), ms);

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
    Tree t("mode=hang", true);
    Proc play = t.play_tone();
    Proc program = t.start_program(*xvfb_);
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(t.worker_gets_audio()) << read_file(t.trace) << read_file(t.root / "stderr.txt");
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
