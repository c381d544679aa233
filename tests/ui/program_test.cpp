// The real program in the audio sandbox under a private Xvfb, driven as a person would: the
// pointer clicks the top bar's controls and keys are pressed with xdotool (XTEST events), the
// window is read back with xwd, and the cable is recorded with parec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/audio_shared/sandbox.hpp"
#include "settings/patch_graph.hpp"
#include "settings/stored.hpp"
#include "settings/text_form.hpp"
#include "support/sandbox_settings.hpp"
#include "support/x_client.hpp"
#include "support/xvfb.hpp"
#include "support/xwd.hpp"
#include "ui/eq/voice_fx_page.hpp"
#include "ui/inspector/inspector_mirror.hpp"
#include "ui/patch/geometry.hpp"
#include "ui/presets/preset_bar.hpp"
#include "ui/topbar/layout.hpp"

using namespace ombrix;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
extern char** environ;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <class F>
bool within(std::chrono::milliseconds limit, F f) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

// A child process, killed when dropped unless it has ended.
struct Child {
    pid_t pid = -1;
    std::optional<int> code;
    static Child spawn(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& out) {
        Child c;
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> e = env;
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0)
            c.pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return c;
    }
    std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
        within(limit, [&] {
            int st = 0;
            if (!code && ::waitpid(pid, &st, WNOHANG) == pid) code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return code.has_value();
        });
        return code;
    }
    void stop() {
        if (pid > 0 && !code) {
            ::kill(pid, SIGTERM);
            wait();
        }
    }
    Child() = default;
    Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), code(o.code) {}
    Child& operator=(Child&& o) noexcept {
        std::swap(pid, o.pid);
        std::swap(code, o.code);
        return *this;
    }
    ~Child() {
        if (pid > 0 && !code) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Runs a tool to its end and returns what it printed.
std::string run(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& scratch) {
    Child c = Child::spawn(std::move(args), env, scratch);
    c.wait(10s);
    return slurp(scratch);
}

using test::Shot;

constexpr std::array<int, 3> kDarkBg{0x0B, 0x0C, 0x0E}, kDarkWell{0x07, 0x08, 0x0A}, kDarkPanel{0x14, 0x16, 0x1A},
    kDarkInk{0xF0, 0xEC, 0xE3}, kLightBg{0xF3, 0xEF, 0xE6};

class UiProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto sb = test::AudioSandbox::start();
        ASSERT_TRUE(sb) << sb.error().describe();
        sandbox_ = std::move(*sb);
        xvfb_ = std::make_unique<test::Xvfb>();
        display_ = xvfb_->display;
    }
    static void TearDownTestSuite() {
        xvfb_.reset();
        sandbox_.reset();
    }

    void SetUp() override {
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        std::string t = (fs::temp_directory_path() / "ombrix-ui-prog-XXXXXX").string();
        root_ = ::mkdtemp(t.data());
        for (const char* d : {"run", "config/ombrix", "home"}) fs::create_directories(root_ / d);
        ::chmod((root_ / "run").c_str(), 0700);
    }
    void TearDown() override {
        program_.stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e = {
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + (root_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "DISPLAY=" + display_,
            "OMBRIX_COMMAND_LOG=" + (root_ / "commands.log").string(),
        };
        for (const char* k : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CLIENTCONFIG"})
            if (const char* v = std::getenv(k)) e.push_back(std::string(k) + "=" + v);
        e.insert(e.end(), extra_env_.begin(), extra_env_.end());
        return e;
    }

    // The devices of the sandbox, engine not started at launch.
    void start_program(Theme theme = Theme::Dark, const std::string& monitor = "",
                       const std::function<void(Settings&)>& tweak = {}) {
        Settings s = test::sandbox_settings(false);
        s.theme = theme;
        s.monitor_device = monitor;
        if (tweak) tweak(s);
        settings_ = s;
        auto text = settings_to_text(s);
        ASSERT_TRUE(text);
        { std::ofstream(root_ / "config/ombrix/ombrix-settings") << *text; }
        launch(theme);
    }
    // The program on the settings stored now.
    void launch(Theme theme = Theme::Dark) {
        program_ = Child::spawn({OMBRIX_PROGRAM}, env(), root_ / "program.out");
        ASSERT_GT(program_.pid, 0);
        ASSERT_TRUE(within(20s, [&] {
            window_ = run({"xdotool", "search", "--name", "^Ombrix$"}, env(), root_ / "search.out");
            return !window_.empty();
        })) << slurp(root_ / "program.out.err");
        window_ = window_.substr(0, window_.find('\n'));
        // Rest the pointer over the body, where nothing reacts, so keys go to the window; then
        // wait for the first frame drawn in the scheme (before it the window holds the clear
        // colour), on the PATCH canvas left of its cards.
        xdo({"mousemove", "--window", window_, "540", "400"});
        ASSERT_TRUE(within(20s, [&] { return pixel_is(14, 300, theme == Theme::Light ? kLightBg : kDarkBg); }))
            << slurp(root_ / "program.out.err");
    }

    void xdo(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        run(std::move(args), env(), root_ / "xdo.out");
    }
    // A click on the middle of a control; the pause after it keeps the next click from
    // reading as a double-click.
    void click(const Rect& r) {
        xdo({"mousemove", "--window", window_, std::to_string(int((r.x0 + r.x1) / 2)), std::to_string(int((r.y0 + r.y1) / 2)),
             "click", "1"});
        xdo({"mousemove", "--window", window_, "540", "400"});
        std::this_thread::sleep_for(400ms);
    }
    void key(const std::string& k) { xdo({"key", k}); }
    // The top bar as the window of the default size lays it out (the update pill is idle).
    static TopBarLayout bar() { return top_bar_layout(8, 6, 1080 - 16, 56); }

    std::optional<Shot> shot() {
        return Shot::parse(run({"xwd", "-silent", "-id", window_}, env(), root_ / "shot.xwd"));
    }
    bool pixel_is(int x, int y, std::array<int, 3> want) {
        auto s = shot();
        return s && x < s->w && y < s->h && s->at(x, y) == want;
    }

    // Streams of ours on the sandbox's server.
    bool cable_stream_open() {
        return sandbox_->pactl("list sink-inputs").find("media.name = \"Ombrix cable\"") != std::string::npos;
    }
    // Records a sink's monitor into a file of mono float samples.
    Child record(const std::string& sink, const fs::path& file) {
        return Child::spawn({"parec", "--device=" + sink + ".monitor", "--raw", "--format=float32le", "--rate=48000",
                             "--channels=1", "--latency-msec=10"},
                            {}, file);
    }
    Child play_tone(float amplitude = 0.316f) {
        const fs::path tone = root_ / "tone.raw";
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 48000 * 60; ++i) {
            const float v = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * float(i % 48000) / 48000.0f);
            out.write(reinterpret_cast<const char*>(&v), 4);
            out.write(reinterpret_cast<const char*>(&v), 4);
        }
        out.close();
        return Child::spawn({"pacat", "--playback", "--device=ombrix_test_mic", "--raw", "--format=float32le",
                             "--rate=48000", "--channels=2", tone.string()},
                            {}, root_ / "pacat.out");
    }
    // The tone playing into the microphone, the cable recorded, and the engine started by a
    // click on START until the tone reaches the cable.
    struct ToneRun {
        Child tone, rec;
        fs::path heard;
    };
    ToneRun tone_to_cable() {
        ToneRun r;
        r.tone = play_tone();
        r.heard = root_ / "cable.raw";
        r.rec = record("ombrix_cable", r.heard);
        click(bar().control(TopControl::StartStop));
        EXPECT_TRUE(within(30s, [&] { return recent_peak(r.heard) > 0.1f; })) << slurp(root_ / "program.out.err");
        return r;
    }
    static std::vector<float> samples(const fs::path& file) {
        const std::string d = slurp(file);
        std::vector<float> v(d.size() / 4);
        std::memcpy(v.data(), d.data(), v.size() * 4);
        return v;
    }
    // The peak of the latest 50 ms recorded.
    static float recent_peak(const fs::path& file) {
        const auto v = samples(file);
        float peak = 0;
        for (std::size_t i = v.size() > 2400 ? v.size() - 2400 : 0; i < v.size(); ++i) peak = std::max(peak, std::fabs(v[i]));
        return peak;
    }

    static inline std::unique_ptr<test::AudioSandbox> sandbox_;
    static inline std::unique_ptr<test::Xvfb> xvfb_;
    static inline std::string display_;
    fs::path root_;
    std::string window_;
    std::vector<std::string> extra_env_;  // added to the program's environment
    Child program_;
    Settings settings_;  // what the program was started with
};

}  // namespace

TEST_F(UiProgram, StartClickRunsTheToneToTheCableAndStopClickStopsIt) {
    start_program();
    Child tone = play_tone();
    const fs::path heard = root_ / "cable.raw";
    Child rec = record("ombrix_cable", heard);
    EXPECT_FALSE(cable_stream_open());
    click(bar().control(TopControl::StartStop));
    EXPECT_TRUE(within(30s, [&] { return recent_peak(heard) > 0.1f; }))
        << "cable peak " << recent_peak(heard) << "\n" << slurp(root_ / "program.out.err") << slurp(heard.string() + ".err")
        << "PACAT:" << slurp(root_ / "pacat.out.err") << "PAREC:" << slurp(heard.string() + ".err") << samples(heard).size();
    // The status box shows the running readout, not STANDBY: its pixels change, so just check
    // the state square turned live (#2EC4B6).
    const Rect sq = bar().state_square;
    EXPECT_TRUE(within(5s, [&] { return pixel_is(int(sq.x0 + 3), int(sq.y0 + 3), {0x2E, 0xC4, 0xB6}); }));

    click(bar().control(TopControl::StartStop));
    EXPECT_TRUE(within(10s, [&] { return !cable_stream_open(); })) << sandbox_->pactl("list sink-inputs");
    EXPECT_TRUE(within(5s, [&] { return pixel_is(int(sq.x0 + 3), int(sq.y0 + 3), {0x98, 0x95, 0x8E}); }))
        << "the square is dim again";
}

TEST_F(UiProgram, MuteClickSilencesTheCableWithinATenthOfASecondAndUnmuteBringsItBack) {
    start_program();
    const ToneRun playing = tone_to_cable();
    ASSERT_FALSE(HasFailure());
    const fs::path& heard = playing.heard;

    // Where the recording stood when the button came up (a button acts on its release, after a
    // person's press of a few tens of milliseconds); the first silent 10 ms block after it tells
    // the delay (the recorder's own buffering counts against us, so this errs on the safe side).
    // The button goes from a connection opened beforehand: starting xdotool for it would add a
    // busy machine's tens of milliseconds that are not the program's.
    const Rect mute = bar().control(TopControl::Mute);
    xdo({"mousemove", "--window", window_, std::to_string(int(mute.x0 + 30)), std::to_string(int(mute.y0 + 12))});
    test::XClient x(display_);
    ASSERT_TRUE(x.press()) << "no XTEST on " << display_;
    std::this_thread::sleep_for(80ms);
    const std::size_t at_click = samples(heard).size();
    ASSERT_TRUE(x.release());
    ASSERT_TRUE(within(5s, [&] { return recent_peak(heard) < 0.001f; })) << "still sounding: " << recent_peak(heard);
    std::this_thread::sleep_for(100ms);
    const auto v = samples(heard);
    std::size_t silent_from = v.size();
    for (std::size_t i = at_click; i + 480 <= v.size(); i += 48) {
        float peak = 0;
        for (std::size_t j = i; j < i + 480; ++j) peak = std::max(peak, std::fabs(v[j]));
        if (peak < 0.001f) {
            silent_from = i;
            break;
        }
    }
    const double delay_ms = double(silent_from - at_click) / 48.0;
    EXPECT_LE(delay_ms, 100.0) << "mute took " << delay_ms << " ms to reach the cable";
    std::fprintf(stderr, "mute reached the cable after %.1f ms\n", delay_ms);

    std::this_thread::sleep_for(400ms);
    xdo({"click", "1"});
    EXPECT_TRUE(within(5s, [&] { return recent_peak(heard) > 0.1f; })) << "unmuted, the tone comes back";
}

TEST_F(UiProgram, HearClickSwitchesTheHeadphoneMonitor) {
    start_program(Theme::Dark, "Headphones");
    Child tone = play_tone();
    const fs::path heard = root_ / "headphones.raw";
    Child rec = record("ombrix_headphones", heard);
    click(bar().control(TopControl::StartStop));
    ASSERT_TRUE(within(30s, [&] { return cable_stream_open(); })) << slurp(root_ / "program.out.err");
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(recent_peak(heard), 0.001f) << "the monitor is off";
    click(bar().control(TopControl::Hear));
    EXPECT_TRUE(within(10s, [&] { return recent_peak(heard) > 0.1f; })) << "peak " << recent_peak(heard);
    click(bar().control(TopControl::Hear));
    EXPECT_TRUE(within(5s, [&] { return recent_peak(heard) < 0.001f; })) << "peak " << recent_peak(heard);
}

TEST_F(UiProgram, TabsAndNumberKeysSwitchTheView) {
    start_program();
    const TopBarLayout l = bar();
    // Inside the body: the ZEN view fills it with `well`, the STUDIO view's reader sheet (left
    // of its words) is a `panel`, the PATCH canvas shows the window background. A selected tab
    // is filled with `ink`.
    auto body_is = [&](std::array<int, 3> c, int x = 14) { return within(5s, [&] { return pixel_is(x, 300, c); }); };
    auto tab_selected = [&](int i) {
        const Rect& t = l.tabs[std::size_t(i)];
        return within(5s, [&] { return pixel_is(int(t.x0 + 4), int(t.y0 + 4), kDarkInk); });
    };
    EXPECT_TRUE(body_is(kDarkBg));
    click(l.tabs[2]);
    EXPECT_TRUE(body_is(kDarkWell));
    EXPECT_TRUE(tab_selected(2));
    click(l.tabs[1]);
    EXPECT_TRUE(body_is(kDarkPanel, 30));
    EXPECT_TRUE(tab_selected(1));
    key("3");
    EXPECT_TRUE(body_is(kDarkWell));
    key("1");
    EXPECT_TRUE(body_is(kDarkBg));
    EXPECT_TRUE(tab_selected(0));
    key("ctrl+3");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(body_is(kDarkBg)) << "Ctrl+3 is no view key";
}

TEST_F(UiProgram, ThemePillSwitchesThePalette) {
    start_program(Theme::Dark);
    EXPECT_TRUE(within(5s, [&] { return pixel_is(14, 300, kDarkBg); }));
    click(bar().control(TopControl::Theme));  // NEG -> RISO
    EXPECT_TRUE(within(5s, [&] { return pixel_is(14, 300, kLightBg); }));
    click(bar().control(TopControl::Theme));  // RISO -> AUTO: Xvfb has no desktop theme, so dark
    EXPECT_TRUE(within(5s, [&] { return pixel_is(14, 300, kDarkBg); }));
}

TEST_F(UiProgram, CloseButtonWithoutATrayEndsTheProgram) {
    start_program();
    click(bar().control(TopControl::Close));
    EXPECT_EQ(program_.wait(), 0) << slurp(root_ / "program.out.err");
    EXPECT_NE(slurp(root_ / "commands.log").find("Close"), std::string::npos) << slurp(root_ / "commands.log");
}

// ---- the PATCH canvas

namespace {

using test::canvas_origin;

bool near(std::array<int, 3> a, Color b, int tol = 3) {
    return std::abs(a[0] - b.r) <= tol && std::abs(a[1] - b.g) <= tol && std::abs(a[2] - b.b) <= tol;
}

std::string rgb(std::array<int, 3> a) { return fmt::format("({}, {}, {})", a[0], a[1], a[2]); }

double rms_db(const std::vector<float>& v, std::size_t n) {
    double sum = 0;
    const std::size_t from = v.size() > n ? v.size() - n : 0;
    for (std::size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return 10 * std::log10(std::max(sum / double(std::max<std::size_t>(v.size() - from, 1)), 1e-12));
}

}  // namespace

TEST_F(UiProgram, PatchCanvasColoursInBothSchemes) {
    for (const Theme theme : {Theme::Dark, Theme::Light}) {
        start_program(theme);
        const Palette p = palette_for(theme == Theme::Dark);
        std::optional<Shot> s;
        std::optional<ui::Pt> m;
        ASSERT_TRUE(within(10s, [&] { return (s = shot()) && (m = canvas_origin(*s, {p.rule.r, p.rule.g, p.rule.b})); }));
        const ui::Placement pl{m->x, m->y, 0, 0, 1};
        const PatchGraph g = default_blueprint();
        const Color grey = p.dark ? Color{56, 62, 74, 255} : Color{38, 42, 48, 255};
        // Denoise is off (ns_mode 0) and so is the de-esser: their headers are `rule`.
        const std::pair<std::uint32_t, Color> headers[] = {{1, p.accent}, {3, p.rule}, {4, grey},     {5, p.live},
                                                           {6, p.rule},   {7, grey},   {8, grey},     {9, p.accent},
                                                           {10, p.accent}};
        for (auto [id, want] : headers) {
            const ui::Rect r = pl.card(*ui::find_node(g.nodes, id));
            const auto got = s->at(int(r.l + 100), int(r.t + 3));
            EXPECT_TRUE(near(got, want)) << "header of node " << id << ": " << rgb(got);
        }
        // The selected Denoise card's 2-point border.
        const ui::Rect d = pl.card(*ui::find_node(g.nodes, 3));
        EXPECT_TRUE(near(s->at(int(d.l) + 1, int(d.t + 30)), p.accent, 8)) << rgb(s->at(int(d.l) + 1, int(d.t + 30)));
        // The arrowheads on the main path: into the selection `live`, out of it `accent`, the
        // rest of the live path `ink` at 90 % brightness.
        const Color ink90 = [&] {
            const Color k = ui::fade_linear(p.ink, 0.9f);
            return Color{k.r, k.g, k.b, 255};
        }();
        const std::tuple<std::uint32_t, std::uint32_t, Color> wires[] = {
            {1, 3, p.live}, {3, 4, p.accent}, {4, 5, ink90}, {6, 7, ink90}, {8, 9, ink90}};
        for (auto [a, b, want] : wires) {
            const ui::Polyline line = ui::wire_polyline(pl, *ui::find_node(g.nodes, a), *ui::find_node(g.nodes, b));
            const ui::PointDir pd = ui::polyline_point_at(line.points(), 0.52f);
            const int x = int(std::lround(pd.point.x - 3 * pd.dir.x)), y = int(std::lround(pd.point.y - 3 * pd.dir.y));
            EXPECT_TRUE(near(s->at(x, y), want, 6)) << "wire " << a << "->" << b << ": " << rgb(s->at(x, y));
        }
        program_.stop();
    }
}

TEST_F(UiProgram, PatchEditsReachTheSound) {
    start_program();
    const ToneRun playing = tone_to_cable();
    ASSERT_FALSE(HasFailure());
    const fs::path& heard = playing.heard;
    std::optional<Shot> s;
    std::optional<ui::Pt> m;
    const Palette p = palette_for(true);
    ASSERT_TRUE(within(10s, [&] { return (s = shot()) && (m = canvas_origin(*s, {p.rule.r, p.rule.g, p.rule.b})); }));
    const ui::Placement pl{m->x, m->y, 0, 0, 1};
    const PatchGraph g = default_blueprint();
    std::this_thread::sleep_for(1s);
    const double with_comp = rms_db(samples(heard), 24000);

    // The compressor's × takes it out of the chain (its neighbours spliced): the level moves.
    const ui::Rect c = pl.card(*ui::find_node(g.nodes, 7));
    click(Rect{c.r - 14, c.t + 8, c.r - 10, c.t + 12});
    std::this_thread::sleep_for(1s);
    const double without = rms_db(samples(heard), 24000);
    EXPECT_GT(std::fabs(without - with_comp), 0.5) << with_comp << " dB with the compressor, " << without << " without";
    EXPECT_GT(recent_peak(heard), 0.1f) << "the path was spliced, not broken";

    // Ctrl+Z puts it back.
    key("ctrl+z");
    std::this_thread::sleep_for(1s);
    EXPECT_NEAR(rms_db(samples(heard), 24000), with_comp, 0.3);

    // A double click on the Output card mutes the cable.
    const ui::Rect o = pl.card(*ui::find_node(g.nodes, 9));
    xdo({"mousemove", "--window", window_, std::to_string(int(o.cx())), std::to_string(int(o.cy() + 14)), "click",
         "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(within(5s, [&] { return recent_peak(heard) < 0.001f; })) << "peak " << recent_peak(heard);
    std::fprintf(stderr, "cable level %.2f dB with the compressor, %.2f dB with it cut out\n", with_comp, without);
}

// Reads a take file back with libsndfile: its first channel.
std::vector<float> read_take(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> v(static_cast<std::size_t>(info.frames));
    sf_read_float(f, v.data(), info.frames);
    sf_close(f);
    return v;
}

// Where b best lines up with a (b[i] ~ a[i + lag]), searched over 0..max_lag, with the largest
// difference there.
std::pair<std::size_t, float> best_alignment(const std::vector<float>& a, const std::vector<float>& b, std::size_t max_lag) {
    std::pair<std::size_t, float> best{0, 1e9f};
    for (std::size_t lag = 0; lag <= max_lag && lag < a.size(); ++lag) {
        float worst = 0;
        const std::size_t n = std::min(b.size(), a.size() - lag);
        for (std::size_t i = 0; i < n && worst < best.second; ++i) worst = std::max(worst, std::fabs(a[i + lag] - b[i]));
        if (n > 48000 && worst < best.second) best = {lag, worst};
    }
    return best;
}

TEST_F(UiProgram, StudioRecordsSpeechIntoTakesWithTheButtonAndWithSpace) {
    const fs::path takes = root_ / "takes";
    start_program(Theme::Dark, "", [&](Settings& s) { s.rec_dir = "  " + takes.string() + "  "; });
    // Speech from espeak-ng, at 48 kHz stereo float, played into the test microphone in a loop.
    const fs::path speech_wav = root_ / "speech.wav", speech_raw = root_ / "speech.raw";
    run({"espeak-ng", "-w", speech_wav.string(),
         "The narrator reads the first chapter slowly and clearly, one sentence after another."},
        env(), root_ / "espeak.out");
    run({"sox", speech_wav.string(), "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", "-t", "raw",
         speech_raw.string(), "repeat", "30"},
        env(), root_ / "sox.out");
    ASSERT_GT(fs::file_size(speech_raw), 48000u * 8);
    Child speech = Child::spawn({"pacat", "--playback", "--device=ombrix_test_mic", "--raw", "--format=float32le",
                                 "--rate=48000", "--channels=2", speech_raw.string()},
                                {}, root_ / "pacat.out");
    click(bar().control(TopControl::StartStop));
    key("2");
    std::this_thread::sleep_for(2s);  // the engine starts and the speech reaches it

    // RECORD and STOP by pointer: at the default size the button sits at (890, 230).
    xdo({"mousemove", "--window", window_, "890", "230", "click", "1"});
    std::this_thread::sleep_for(3s);
    xdo({"mousemove", "--window", window_, "890", "230", "click", "1"});
    xdo({"mousemove", "--window", window_, "540", "400"});
    const fs::path raw = takes / "Take 01 - raw.wav", processed = takes / "Take 01 - processed.wav";
    ASSERT_TRUE(within(10s, [&] { return fs::exists(processed) && read_take(processed).size() > 48000; }))
        << slurp(root_ / "program.out.err");
    std::this_thread::sleep_for(500ms);
    const auto r = read_take(raw), p = read_take(processed);
    // Both start at the same moment; the processed file lacks what was still inside the
    // processing chain at the stop: a block or two on a busy machine, nothing on a quiet one.
    EXPECT_LE(p.size(), r.size());
    EXPECT_LE(r.size() - std::min(r.size(), p.size()), 2u * 480u);
    EXPECT_GT(r.size(), 48000u * 2);

    // The raw take holds the samples played: it lines up with the speech sample for sample.
    std::vector<float> played(fs::file_size(speech_raw) / 8);
    {
        std::ifstream in(speech_raw, std::ios::binary);
        std::vector<float> stereo(played.size() * 2);
        in.read(reinterpret_cast<char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 4));
        for (std::size_t i = 0; i < played.size(); ++i) played[i] = stereo[2 * i];
    }
    const std::vector<float> first(r.begin(), r.begin() + std::min<std::size_t>(r.size(), 48000 * 2));
    const auto [lag, diff] = best_alignment(played, first, played.size() / 30 + 48000 * 6);
    EXPECT_LT(diff, 1e-4f) << "raw take against the speech played, best at " << lag;

    // The processed take is aligned to the raw one: its best lag against it is 0 (the chain's
    // filters change the level, so compare the shapes through the sign of the waveform).
    std::size_t same0 = 0, same1 = 0;
    for (std::size_t i = 1; i + 1 < r.size(); ++i) {
        same0 += (r[i] > 0) == (p[i] > 0);
        same1 += (r[i] > 0) == (p[i + 1] > 0);
    }
    EXPECT_GT(same0, same1) << "processed lines up with raw at lag 0";

    // Space records the next take and Space stops it.
    key("space");
    std::this_thread::sleep_for(2s);
    key("space");
    EXPECT_TRUE(within(10s, [&] { return fs::exists(takes / "Take 02 - raw.wav") && read_take(takes / "Take 02 - raw.wav").size() > 48000; }));
    std::this_thread::sleep_for(1500ms);  // the stop is taken and the list redrawn

    // MAKE ACX MASTER on the new take (the inspected one) writes its master beside it.
    xdo({"mousemove", "--window", window_, "766", "388", "click", "1"});
    xdo({"mousemove", "--window", window_, "540", "400"});
    const fs::path master = takes / "Take 02 - ACX.wav";
    EXPECT_TRUE(within(20s, [&] { return fs::exists(master); })) << slurp(root_ / "program.out.err");
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(read_take(master).size(), 48000u);
    const fs::path shot_dir = fs::path(OMBRIX_SOURCE_DIR) / "build" / "studio-shots";
    fs::create_directories(shot_dir);
    run({"xwd", "-silent", "-id", window_, "-out", (shot_dir / "studio-takes.xwd").string()}, env(), root_ / "xwd.out");
}

// STOP on a take whose files take seconds to finish: the window keeps drawing, with STOP held
// and presses ignored, until the take lands in the list.
TEST_F(UiProgram, StudioStopReturnsAtOnceWhileTheTakeIsFinished) {
    const fs::path takes = root_ / "takes";
    extra_env_ = {std::string("LD_PRELOAD=") + OMBRIX_SLOW_SYNC};
    start_program(Theme::Dark, "", [&](Settings& s) { s.rec_dir = takes.string(); });
    Child tone = play_tone();
    click(bar().control(TopControl::StartStop));
    key("2");
    std::this_thread::sleep_for(2s);
    constexpr std::array<int, 3> kAccent{0xFF, 0x3B, 0x00};
    auto button_is = [&](std::array<int, 3> c) { return pixel_is(850, 222, c); };  // inside RECORD/STOP, off its text

    key("space");
    ASSERT_TRUE(within(5s, [&] { return fs::exists(takes / "Take 01 - raw.wav"); })) << slurp(root_ / "program.out.err");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(button_is(kAccent)) << "STOP while recording";
    key("space");
    // Drawn after the STOP: the window did not wait for the two files' 3 s of syncing.
    EXPECT_TRUE(within(1200ms, [&] { return button_is(kDarkWell); })) << "STOP held while the take is finished";
    key("space");  // neither a second stop nor a new take
    xdo({"mousemove", "--window", window_, "890", "230", "click", "1"});
    xdo({"mousemove", "--window", window_, "540", "400"});
    ASSERT_TRUE(within(15s, [&] { return button_is(kAccent); })) << "RECORD once the take has landed";
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(fs::exists(takes / "Take 02 - raw.wav"));
    EXPECT_GT(read_take(takes / "Take 01 - processed.wav").size(), 48000u);
    auto s = shot();
    ASSERT_TRUE(s);
    // The take list's newest entry is drawn in the accent colour.
    EXPECT_EQ(s->at(720, 525), kAccent);
}

namespace {

// The pitch of a tone in the latest n samples: the power-weighted mean frequency of a 1 Hz DFT
// scan from lo to hi Hz.
double tone_hz(const std::vector<float>& v, std::size_t n, double lo, double hi) {
    const std::size_t from = v.size() > n ? v.size() - n : 0;
    double sum = 0, weighted = 0;
    for (double f = lo; f <= hi; f += 1) {
        const double w = 2 * 3.14159265358979 * f / 48000;
        double re = 0, im = 0;
        for (std::size_t i = from; i < v.size(); ++i) {
            re += v[i] * std::cos(w * double(i - from));
            im += v[i] * std::sin(w * double(i - from));
        }
        sum += re * re + im * im;
        weighted += f * (re * re + im * im);
    }
    return sum > 0 ? weighted / sum : 0;
}

}  // namespace

// ---- the node inspector

namespace {

// Clicks at a point of the window.
std::vector<std::string> at(const std::string& window, float x, float y) {
    return {"mousemove", "--window", window, std::to_string(int(std::lround(x))), std::to_string(int(std::lround(y))),
            "click", "1"};
}

// The index of a name in a list, or -1.
int index_of(const std::vector<std::string>& list, const std::string& name) {
    const auto it = std::find(list.begin(), list.end(), name);
    return it == list.end() ? -1 : int(it - list.begin());
}

}  // namespace

// ---- the preset column and the ZEN cards

namespace {

// Where the preset column's controls sit at the default size, from the canvas's corner on
// screen: the strip under the canvas, its right column, and the column's rows (MUTE and BYPASS
// 24, 6, the heading, 3, the actions on two lines, 4, the chips wrapping at the column's width,
// 4, the add row).
struct PresetColumnAt {
    float l = 0, t = 0, w = 0;
    ui::Pt chip(const std::vector<std::string>& names, std::size_t i) const {
        float x = 0, y = t + 89;
        for (std::size_t k = 0;; ++k) {
            const float cw = ui::preset_chip_width(names[k]);
            if (x > 0 && x + cw > w) {
                x = 0;
                y += 28;
            }
            if (k == i) return {l + x + cw / 2, y + 12};
            x += cw + 4;
        }
    }
    float add_row_y(const std::vector<std::string>& names) const {
        return chip(names, names.size() - 1).y + 12 + 4 + 12;
    }
};

PresetColumnAt preset_column_at(ui::Pt canvas, const Settings& s) {
    const ui::PatchLayout L =
        ui::patch_layout({10, canvas.y, 1070, 650}, s.patch_inspector_h, false,
                         ui::graph_bottom(default_blueprint().nodes, 1, 0), 0);
    const ui::Rect in{L.strip.l + 8, L.strip.t + 8, L.strip.r - 8, L.strip.b - 8};
    const ui::StripColumns c = ui::strip_columns(in.w(), s.patch_presets_w);
    return {in.l + c.inspector + 14, in.t, c.presets};
}

Settings stored_settings(const fs::path& file) {
    auto s = deserialize_settings(slurp(file));
    EXPECT_TRUE(s) << slurp(file);
    return s ? *s : Settings{};
}

const CustomPreset* preset_named(const Settings& s, std::string_view name) {
    for (const auto& c : s.custom_presets)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

TEST_F(UiProgram, VoiceFxCharacterMovesThePitchOfTheCable) {
    // MALE chosen as the page chooses it, with a Voice FX node before the output.
    start_program(Theme::Dark, "", [](Settings& s) {
        ui::choose_voice_character(s, 2);
        s.graph_nodes.push_back({11, BlueprintKind::VoiceFx, 0.66f, 0.62f});
        std::erase_if(s.graph_wires, [](const BlueprintWire& w) { return w.from == 8 && w.to == 9; });
        s.graph_wires.push_back({8, 11});
        s.graph_wires.push_back({11, 9});
    });
    const ToneRun playing = tone_to_cable();
    ASSERT_FALSE(HasFailure());
    std::this_thread::sleep_for(1500ms);
    const double shifted = tone_hz(samples(playing.heard), 48000, 250, 450);
    // The shifter's cross-fades split the tone into lines about 10 Hz apart round the shifted
    // pitch: half a semitone holds them.
    const double want = 440 * std::pow(2.0, -4.0 / 12);
    EXPECT_NEAR(12 * std::log2(shifted / 440), -4, 0.5) << shifted << " Hz: the tone moves down four semitones";

    // The node's × takes the changer out of the chain: the tone comes back to 440 Hz.
    std::optional<Shot> s;
    std::optional<ui::Pt> m;
    const Palette p = palette_for(true);
    ASSERT_TRUE(within(10s, [&] { return (s = shot()) && (m = canvas_origin(*s, {p.rule.r, p.rule.g, p.rule.b})); }));
    const ui::Rect c = ui::Placement{m->x, m->y, 0, 0, 1}.card({11, BlueprintKind::VoiceFx, 0.66f, 0.62f});
    click(Rect{c.r - 14, c.t + 8, c.r - 10, c.t + 12});
    std::this_thread::sleep_for(1500ms);
    const double plain = tone_hz(samples(playing.heard), 24000, 340, 540);
    EXPECT_NEAR(plain, 440, 3);
    std::fprintf(stderr, "cable tone %.1f Hz through MALE (want %.1f), %.1f Hz without the changer\n", shifted, want,
                 plain);
}

TEST_F(UiProgram, APresetAddedInTheColumnSurvivesARestartAndLoadsBack) {
    start_program(Theme::Dark, "", [](Settings& s) {
        s.comp_ratio = 7.5f;
        s.comp_threshold_db = -31;
    });
    const Palette p = palette_for(true);
    std::optional<Shot> s;
    std::optional<ui::Pt> m;
    ASSERT_TRUE(within(10s, [&] { return (s = shot()) && (m = canvas_origin(*s, {p.rule.r, p.rule.g, p.rule.b})); }));
    const fs::path stored = root_ / "config/ombrix/ombrix-settings";
    const PresetColumnAt col = preset_column_at(*m, settings_default());
    std::vector<std::string> names{"NATURAL", "BROADCAST", "NOISY"};
    auto chip_is = [&](std::size_t i, std::array<int, 3> c) {
        const ui::Pt at = col.chip(names, i);
        const int x = int(at.x - ui::preset_chip_width(names[i]) / 2 + 3);
        return within(5s, [&] { return pixel_is(x, int(at.y - 8), c); });
    };
    // The seeded presets, NATURAL selected (the active chip is filled with ink).
    ASSERT_TRUE(chip_is(0, kDarkInk)) << "no active NATURAL chip at " << col.chip(names, 0).x << ", " << col.chip(names, 0).y;

    // The add field, a name typed, Enter.
    const float add_y = col.add_row_y(names);
    click(Rect{col.l + 20, add_y - 4, col.l + 100, add_y + 4});
    xdo({"type", "--delay", "30", "Podcast"});
    // Held as a finger holds it: a press and release within one poll never reach the field.
    xdo({"keydown", "Return", "sleep", "0.12", "keyup", "Return"});
    names.push_back("Podcast");
    EXPECT_TRUE(chip_is(3, kDarkInk)) << "the new preset is selected";
    EXPECT_TRUE(chip_is(0, {0x07, 0x08, 0x0A})) << "NATURAL no longer is";

    // SIGTERM: the settings are saved on the way out.
    program_.stop();
    EXPECT_EQ(program_.code, 0);
    Settings after = stored_settings(stored);
    ASSERT_NE(preset_named(after, "Podcast"), nullptr) << slurp(stored);
    EXPECT_EQ(after.preset, "custom:Podcast");
    EXPECT_FLOAT_EQ(preset_named(after, "Podcast")->comp_ratio, 7.5f);

    // Back again: NATURAL loads its own values...
    launch();
    ASSERT_TRUE(chip_is(3, kDarkInk));
    const ui::Pt natural = col.chip(names, 0);
    click(Rect{natural.x - 2, natural.y - 2, natural.x + 2, natural.y + 2});
    ASSERT_TRUE(chip_is(0, kDarkInk));
    program_.stop();
    after = stored_settings(stored);
    EXPECT_EQ(after.preset, "custom:NATURAL");
    EXPECT_FLOAT_EQ(after.comp_ratio, preset_named(after, "NATURAL")->comp_ratio);
    EXPECT_NE(after.comp_ratio, 7.5f);

    // ...and Podcast brings its values back.
    launch();
    const ui::Pt podcast = col.chip(names, 3);
    ASSERT_TRUE(chip_is(0, kDarkInk));
    click(Rect{podcast.x - 2, podcast.y - 2, podcast.x + 2, podcast.y + 2});
    ASSERT_TRUE(chip_is(3, kDarkInk));
    program_.stop();
    after = stored_settings(stored);
    EXPECT_EQ(after.preset, "custom:Podcast");
    EXPECT_FLOAT_EQ(after.comp_ratio, 7.5f);
    EXPECT_FLOAT_EQ(after.comp_threshold_db, -31);
}

TEST_F(UiProgram, OutVolumeOnTheChannelCardReachesTheCable) {
    start_program();
    const ToneRun playing = tone_to_cable();
    ASSERT_FALSE(HasFailure());
    key("3");
    std::this_thread::sleep_for(1s);
    const double before = rms_db(samples(playing.heard), 24000);
    // The quick menu's first pill opens the Channel card; its OUT VOLUME bar is the lowest
    // control, and a click at its left end sets the least volume.
    click(Rect{280, 621, 284, 625});
    std::this_thread::sleep_for(300ms);
    click(Rect{326, 567, 328, 571});
    std::this_thread::sleep_for(1s);
    const double after = rms_db(samples(playing.heard), 24000);
    EXPECT_LT(after, before - 8) << before << " dB before, " << after << " dB after";
    std::fprintf(stderr, "cable level %.2f dB, %.2f dB after OUT VOLUME went to its least\n", before, after);
}

// ---- the Studio reader

namespace {

// A book of three pages (pages end at the first paragraph end from the 95th word): twelve
// one-sentence paragraphs of eight words on each of the first two, four on the last. Each
// page opens with a word of its own length, so the cursor block tells the pages apart.
std::string reader_book() {
    std::string s;
    auto paragraphs = [&](const char* first, const char* rest, int n) {
        s += first;
        s += "\n\n";
        for (int i = 1; i < n; ++i) s += std::string(rest) + "\n\n";
    };
    paragraphs("Ox cat sat on the warm red mat.", "The cat sat on the warm red mat.", 12);
    paragraphs("Extraordinarily the cat sat on a red mat.", "The dog sat on the warm red rug.", 12);
    paragraphs("Kingfisher birds sat on the warm red log.", "The bird sat on the warm red log.", 4);
    return s;
}

// Where the reader's sheet sits in the window of the default size.
constexpr Rect kSheet{22, 160, 668, 566};

}  // namespace

TEST_F(UiProgram, ReaderOpensEveryFormatByPickerAndByDropTurnsPagesAndEdits) {
    // The book in every format the reader opens, made by independent converters.
    const fs::path docs = root_ / "docs";
    fs::create_directories(docs);
    const std::string book = reader_book();
    { std::ofstream(docs / "book.txt") << book; }
    { std::ofstream(docs / "book.md") << book; }
    {
        std::ofstream srt(docs / "book.srt"), vtt(docs / "book.vtt");
        vtt << "WEBVTT\n\n";
        std::istringstream in(book);
        std::string line;
        int cue = 0;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            ++cue;
            srt << cue << "\n00:00:" << fmt::format("{:02},000 --> 00:00:{:02},900", cue, cue) << "\n" << line << "\n\n";
            vtt << fmt::format("00:00:{:02}.000 --> 00:00:{:02}.900", cue, cue) << "\n" << line << "\n\n";
        }
    }
    const std::string md = (docs / "book.md").string();
    for (const auto& [out, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"book.html", {"-s", "--metadata", "pagetitle=Book"}},
             {"book.docx", {}},
             {"book.odt", {}},
             {"book.rtf", {"-s"}},
             {"book.epub", {"--metadata", "title=Ox"}},  // its title page opens with the same word
             {"book.ms", {"-s", "-t", "ms"}}}) {
        std::vector<std::string> args = {"pandoc", "-f", "markdown", md, "-o", (docs / out).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        run(args, env(), root_ / "pandoc.out");
        ASSERT_TRUE(fs::exists(docs / out)) << out << ": " << slurp(root_ / "pandoc.out.err");
    }
    run({"sh", "-c", "groff -ms -Tpdf \"$0\" > \"$1\"", (docs / "book.ms").string(), (docs / "book.pdf").string()}, env(),
        root_ / "groff.out");
    ASSERT_GT(fs::file_size(docs / "book.pdf"), 500u);

    start_program();
    key("2");
    const Palette pal = palette_for(true);
    // The cursor word's block: the pixels of the sheet filled with exactly `accent`.
    auto cursor_box = [&]() -> std::optional<Rect> {
        auto s = shot();
        if (!s) return std::nullopt;
        Rect b{1e9f, 1e9f, -1, -1};
        for (int y = int(kSheet.y0); y < int(kSheet.y1); ++y)
            for (int x = int(kSheet.x0); x < int(kSheet.x1); ++x)
                if (s->at(x, y) == std::array<int, 3>{pal.accent.r, pal.accent.g, pal.accent.b}) {
                    b.x0 = std::min(b.x0, float(x));
                    b.y0 = std::min(b.y0, float(y));
                    b.x1 = std::max(b.x1, float(x + 1));
                    b.y1 = std::max(b.y1, float(y + 1));
                }
        if (b.x1 < 0) return std::nullopt;
        return b;
    };
    auto same = [](const Rect& a, const Rect& b) {
        return std::fabs(a.x0 - b.x0) <= 1 && std::fabs(a.x1 - b.x1) <= 1 && std::fabs(a.y0 - b.y0) <= 1;
    };
    std::optional<Rect> box;
    ASSERT_TRUE(within(10s, [&] { return (box = cursor_box()).has_value(); })) << "the sheet shows a current word";
    const Rect sample_first = *box;

    auto pick = [&](const fs::path& file) {
        // OPEN…, clicked again if no dialog comes, as a person would: a busy machine can lose a
        // click, and while a dialog is on its way the button takes no second one.
        std::string dialog;
        bool shown = false;
        for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
            click(Rect{326, 62, 372, 80});
            shown = within(10s, [&] {
                dialog = run({"xdotool", "search", "--name", "^Open Book or Script for Studio Reader$"}, env(), root_ / "z.out");
                return !dialog.empty();
            });
        }
        ASSERT_TRUE(shown) << "no dialog";
        dialog = dialog.substr(0, dialog.find('\n'));
        std::this_thread::sleep_for(1s);  // the dialog takes its first keys once it is drawn
        const auto closed = [&] {
            return run({"xdotool", "search", "--name", "^Open Book or Script for Studio Reader$"}, env(), root_ / "z.out")
                .empty();
        };
        // A busy machine can drop a typed key; as a person would, type the path again if the
        // dialog is still open.
        bool gone = false;
        for (int attempt = 0; attempt < 2 && !gone; ++attempt) {
            xdo({"windowfocus", "--sync", dialog});
            xdo({"key", "ctrl+l"});  // the location field, as a person who knows the path types it
            std::this_thread::sleep_for(500ms);
            xdo({"key", "ctrl+a"});
            xdo({"type", "--delay", "20", file.string()});
            std::this_thread::sleep_for(500ms);
            xdo({"key", "Return"});
            gone = within(10s, closed);
        }
        EXPECT_TRUE(gone) << "the dialog did not take " << file;
        xdo({"windowfocus", "--sync", window_});
    };
    auto drop = [&](const fs::path& file) {
        const std::string out = run({OMBRIX_XDND_DROP, window_, "300", "300", file.string(), (docs / "book.txt").string()},
                                    env(), root_ / "drop.out");
        EXPECT_TRUE(slurp(root_ / "drop.out.err").empty()) << slurp(root_ / "drop.out.err");
    };

    // The first load: the block sits on the book's first word. From here the message line
    // ("Loaded ...") stands above the sheet, the page buttons at y = 598..616.
    pick(docs / "book.txt");
    ASSERT_TRUE(within(10s, [&] { return (box = cursor_box()) && !same(*box, sample_first); })) << "book.txt not shown";
    const Rect first = *box;
    EXPECT_LT(first.width(), sample_first.width()) << "\"Ox\" is shorter than \"The\"";
    const Rect prev_page{20, 598, 108, 616}, next_page{578, 598, 666, 616};

    // Pages turn with the keys and the buttons, and stop at both ends.
    auto after = [&](const std::function<void()>& act) {
        const std::optional<Rect> was = cursor_box();
        act();
        std::optional<Rect> now;
        within(3s, [&] { return (now = cursor_box()) && (!was || !same(*now, *was)); });
        return now.value_or(Rect{});
    };
    const Rect p1 = after([&] { key("Right"); });
    EXPECT_GT(p1.width(), first.width() + 40) << "page 2 opens with the long word";
    EXPECT_NEAR(p1.y0, first.y0, 1);
    const Rect p2 = after([&] { click(next_page); });
    EXPECT_GT(p2.width(), first.width() + 20);
    EXPECT_LT(p2.width(), p1.width() - 20);
    key("Next");  // Page Down on the last page changes nothing
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(same(*cursor_box(), p2));
    EXPECT_TRUE(same(after([&] { key("Prior"); }), p1));
    EXPECT_TRUE(same(after([&] { click(prev_page); }), first));
    key("Left");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(same(*cursor_box(), first));

    // A click on a word in the middle of the third line makes it the current word; R goes back
    // to the first word of its sentence (the line's first word).
    const float line3 = first.y0 + 2 * 40 + 10;
    const Rect clicked = after([&] { click(Rect{300, line3, 300, line3}); });
    EXPECT_TRUE(clicked.x0 <= 301 && clicked.x1 >= 299 && clicked.y0 <= line3 && clicked.y1 >= line3)
        << clicked.x0 << ".." << clicked.x1 << " at " << clicked.y0;
    EXPECT_GT(clicked.x0, first.x1);
    const Rect retaken = after([&] { key("r"); });
    EXPECT_NEAR(retaken.x0, first.x0, 1);
    EXPECT_NEAR(retaken.y0, clicked.y0, 1);

    // Every format, by the dialog and by a drop (of two files: the first one counts): each
    // time the reader leaves page 2 for the new book's first word.
    for (const char* name : {"book.md", "book.html", "book.docx", "book.odt", "book.epub", "book.rtf", "book.pdf",
                             "book.srt", "book.vtt", "book.txt"}) {
        for (const bool by_picker : {true, false}) {
            SCOPED_TRACE(std::string(name) + (by_picker ? " by the dialog" : " dropped"));
            key("Right");
            ASSERT_TRUE(within(3s, [&] { return (box = cursor_box()) && !same(*box, first); })) << "page 2";
            if (by_picker) pick(docs / name);
            else drop(docs / name);
            EXPECT_TRUE(within(10s, [&] { return (box = cursor_box()) && same(*box, first); }))
                << "not on the first word: " << (box ? box->x0 : -1) << "," << (box ? box->y0 : -1) << "\n"
                << slurp(root_ / "program.out.err");
        }
    }

    // EDIT swaps the sheet for the editor; DONE reads the typed text in.
    click(Rect{442, 62, 488, 80});
    EXPECT_TRUE(within(3s, [&] { return !cursor_box(); })) << "the sheet gives way to the editor";
    xdo({"mousemove", "--window", window_, "200", "300", "click", "1"});
    std::this_thread::sleep_for(500ms);  // the field is active from the frame after the click
    // Held as a hand holds it: the toolkit reads held keys once per frame.
    xdo({"keydown", "ctrl+a"});
    std::this_thread::sleep_for(150ms);
    xdo({"keyup", "ctrl+a"});
    std::this_thread::sleep_for(300ms);
    xdo({"type", "--delay", "20", "Ox marks the spot. Edited by hand."});
    click(Rect{442, 62, 488, 80});  // DONE
    EXPECT_TRUE(within(5s, [&] { return (box = cursor_box()) && same(*box, first); }));

    program_.stop();
    auto stored = deserialize_settings(slurp(root_ / "config/ombrix/ombrix-settings"));
    ASSERT_TRUE(stored) << stored.error().describe();
    EXPECT_EQ(stored->reader_text, "Ox marks the spot. Edited by hand.");
    EXPECT_EQ(stored->reader_path, (docs / "book.txt").string()) << "the editor keeps the opened file's path";
    EXPECT_EQ(stored->reader_word_idx, 0u);
}

class UiInspector : public UiProgram {
protected:
    // The canvas as the program draws it: cards are clicked where they lie.
    std::optional<ui::Placement> placement() {
        const Palette p = palette_for(settings_.theme != Theme::Light);
        std::optional<Shot> s;
        std::optional<ui::Pt> m;
        if (!within(10s, [&] { return (s = shot()) && (m = canvas_origin(*s, {p.rule.r, p.rule.g, p.rule.b})); }))
            return std::nullopt;
        return ui::Placement{m->x, m->y, 0, 0, 1};
    }
    // A click on a card's body selects its node, and the inspector shows its page.
    void select(const ui::Placement& pl, std::uint32_t node) {
        const ui::Rect r = pl.card(*ui::find_node(default_blueprint().nodes, node));
        xdo(at(window_, r.cx(), r.cy() + 8));
        std::this_thread::sleep_for(400ms);
    }
    void click_at(float x, float y) {
        xdo(at(window_, x, y));
        xdo({"mousemove", "--window", window_, "540", "400"});
        std::this_thread::sleep_for(400ms);
    }
    test::InspectorMirror mirror() { return test::InspectorMirror(settings_, default_engine_services().list_devices); }
    std::string log() { return slurp(root_ / "program.out.err"); }
};

TEST_F(UiInspector, ChoosingTheMicrophoneAndTheCableRestartsTheEngineOntoThem) {
    start_program(Theme::Dark, "", [](Settings& s) {
        s.input_device = "Monitor of Headphones";
        s.output_device = "Headphones";
    });
    Child tone = play_tone();
    const fs::path heard = root_ / "cable.raw";
    Child rec = record("ombrix_cable", heard);
    click(bar().control(TopControl::StartStop));
    ASSERT_TRUE(within(30s, [&] { return cable_stream_open(); })) << log();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(recent_peak(heard), 0.001f) << "the engine plays into the headphones, not the cable";

    const auto pl = placement();
    ASSERT_TRUE(pl);
    auto twin = mirror();
    const auto& lists = twin.app().host.device_lists;
    const int mic = index_of(lists.input_list, "Monitor of Ombrix Test Mic");
    const int cable = index_of(lists.output_list, "CABLE Input");
    ASSERT_GE(mic, 0);
    ASSERT_GE(cable, 0);
    const auto mic_row = twin.popup_row(1, "p_in", mic);
    const auto cable_row = twin.popup_row(9, "p_out", cable);
    ASSERT_TRUE(mic_row && cable_row);
    const ui::Rect p_in = twin.control(1, "p_in"), p_out = twin.control(9, "p_out");

    select(*pl, 1);
    click_at(p_in.cx(), p_in.cy());
    click_at(mic_row->x, mic_row->y);
    select(*pl, 9);
    click_at(p_out.cx(), p_out.cy());
    click_at(cable_row->x, cable_row->y);
    EXPECT_TRUE(within(30s, [&] { return recent_peak(heard) > 0.1f; }))
        << "the tone from the chosen microphone reaches the chosen cable\n" << log();
}

TEST_F(UiInspector, DenoiseModePillsChangeWhatTheProcessingThreadRuns) {
    start_program();
    const ToneRun playing = tone_to_cable();
    ASSERT_FALSE(HasFailure());
    // The Denoise node is selected at start: its page is up.
    auto twin = mirror();
    const ui::Rect row = twin.control(3, "MODE");
    ASSERT_GT(row.w(), 0);
    // OFF 52, LIGHT 55, FAST 52, BEST 52 wide, touching.
    const struct {
        float centre;
        int mode;
    } pills[] = {{52 + 27.5f, 1}, {107 + 26, 2}, {159 + 26, 3}, {26, 0}};
    std::map<int, long> delay;
    for (const auto& pill : pills) {
        click_at(row.l + pill.centre, row.cy());
        const std::string want = fmt::format("[ns] running mode {} with a delay of ", pill.mode);
        std::size_t seen = 0;
        ASSERT_TRUE(within(30s, [&] {
            const std::string l = log();
            const std::size_t p = l.rfind(want);
            if (p == std::string::npos || p < seen) return false;
            delay[pill.mode] = std::strtol(l.c_str() + p + want.size(), nullptr, 10);
            return true;
        })) << "mode " << pill.mode << "\n" << log();
        std::fprintf(stderr, "denoise mode %d runs with a delay of %ld samples\n", pill.mode, delay[pill.mode]);
        // The tone passes OFF and LIGHT; the DeepFilterNet modes take a steady tone for noise.
        if (pill.mode <= 1)
            EXPECT_TRUE(within(5s, [&] { return recent_peak(playing.heard) > 0.05f; })) << "mode " << pill.mode;
        else
            EXPECT_TRUE(within(5s, [&] { return recent_peak(playing.heard) < 0.01f; })) << "mode " << pill.mode;
    }
    // OFF after BEST stays lined up with what played (a hold under one block) while the tone
    // never falls silent.
    EXPECT_LT(delay[0], 480);
    EXPECT_GE(delay[1], 480);
    EXPECT_GE(delay[2], 480);
    EXPECT_GE(delay[3], 1440);
}

TEST_F(UiInspector, GateThresholdAboveAQuietToneShutsTheCable) {
    start_program();
    Child tone = play_tone(0.01f);  // -40 dBFS, above the gate's -50 dB
    const fs::path heard = root_ / "cable.raw";
    Child rec = record("ombrix_cable", heard);
    click(bar().control(TopControl::StartStop));
    ASSERT_TRUE(within(30s, [&] { return recent_peak(heard) > 0.003f; })) << "peak " << recent_peak(heard) << log();
    std::this_thread::sleep_for(500ms);
    const float open_peak = recent_peak(heard);
    const auto pl = placement();
    ASSERT_TRUE(pl);
    auto twin = mirror();
    const ui::Rect scope = twin.control(4, "SCOPE");
    ASSERT_GT(scope.w(), 0);
    select(*pl, 4);
    click_at(scope.cx(), scope.t + 0.1f * scope.h());  // about -8 dB
    EXPECT_TRUE(within(5s, [&] { return recent_peak(heard) < open_peak / 100; }))
        << "open " << open_peak << ", now " << recent_peak(heard);
    std::fprintf(stderr, "gate: cable peak %.5f open, %.7f shut\n", open_peak, recent_peak(heard));
}

// Shots of every page at the default size in both schemes, into build/inspector-shots, with
// the engine running on the tone so the live rows move.
TEST_F(UiInspector, PageScreenshots) {
    const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "inspector-shots";
    fs::create_directories(dir);
    for (const Theme theme : {Theme::Dark, Theme::Light}) {
        start_program(theme, "Headphones", [](Settings& s) { s.ns_mode = 2; });
        Child tone = play_tone(0.1f);
        click(bar().control(TopControl::StartStop));
        std::this_thread::sleep_for(3s);
        const auto pl = placement();
        ASSERT_TRUE(pl);
        const std::pair<std::uint32_t, const char*> pages[] = {{1, "input"}, {3, "denoise"}, {4, "gate"},  {5, "eq"},
                                                               {6, "deess"}, {7, "comp"},    {8, "limiter"}, {9, "output"}};
        for (const auto& [node, name] : pages) {
            select(*pl, node);
            xdo({"mousemove", "--window", window_, "540", "60"});
            std::this_thread::sleep_for(1s);
            const std::string file = fmt::format("{}-{}.xwd", name, theme == Theme::Dark ? "dark" : "light");
            run({"xwd", "-silent", "-id", window_, "-out", (dir / file).string()}, env(), root_ / "xwd.out");
            EXPECT_GT(fs::file_size(dir / file), 1000u);
        }
        program_.stop();
    }
}
