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
#include "support/xvfb.hpp"
#include "ui/inspector/inspector_mirror.hpp"
#include "ui/patch/geometry.hpp"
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

// One xwd dump of a window: 32-bit pixels.
struct Shot {
    int w = 0, h = 0, bpl = 0;
    bool lsb_first = true;
    std::string px;
    static std::optional<Shot> parse(const std::string& d) {
        if (d.size() < 100) return std::nullopt;
        auto be = [&](std::size_t i) {
            const auto* b = reinterpret_cast<const unsigned char*>(d.data() + 4 * i);
            return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
        };
        Shot s;
        const std::size_t header = be(0), ncolors = be(19);
        s.w = int(be(4));
        s.h = int(be(5));
        s.lsb_first = be(7) == 0;
        s.bpl = int(be(12));
        if (be(11) != 32) return std::nullopt;
        const std::size_t at = header + 12 * ncolors;
        if (d.size() < at + std::size_t(s.bpl) * s.h) return std::nullopt;
        s.px = d.substr(at);
        return s;
    }
    std::array<int, 3> at(int x, int y) const {
        const auto* p = reinterpret_cast<const unsigned char*>(px.data() + std::size_t(y) * bpl + 4 * std::size_t(x));
        return lsb_first ? std::array<int, 3>{p[2], p[1], p[0]} : std::array<int, 3>{p[1], p[2], p[3]};
    }
};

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
        return e;
    }

    // The devices of the sandbox, engine not started at launch.
    void start_program(Theme theme = Theme::Dark, const std::string& monitor = "",
                       const std::function<void(Settings&)>& tweak = {}) {
        Settings s = settings_default();
        s.theme = theme;
        s.input_device = "Monitor of Ombrix Test Mic";
        s.input_mode = InputMode::Standard;
        s.output_device = "CABLE Input";
        s.monitor_device = monitor;
        s.cable_exclusive = false;
        s.ns_mode = 0;
        s.start_on_launch = false;
        s.auto_check_updates = false;
        if (tweak) tweak(s);
        settings_ = s;
        auto text = settings_to_text(s);
        ASSERT_TRUE(text);
        { std::ofstream(root_ / "config/ombrix/ombrix-settings") << *text; }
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

    // Where the recording stood at the click; the first silent 10 ms block after it tells the
    // delay (parec's own 10 ms of buffering counts against us, so this errs on the safe side).
    const Rect mute = bar().control(TopControl::Mute);
    xdo({"mousemove", "--window", window_, std::to_string(int(mute.x0 + 30)), std::to_string(int(mute.y0 + 12))});
    const std::size_t at_click = samples(heard).size();
    xdo({"click", "1"});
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
    // Inside the body: the ZEN view fills it with `well`, the STUDIO view's reader column is a
    // `panel`, the PATCH canvas shows the window background. A selected tab is filled with `ink`.
    auto body_is = [&](std::array<int, 3> c) { return within(5s, [&] { return pixel_is(14, 300, c); }); };
    auto tab_selected = [&](int i) {
        const Rect& t = l.tabs[std::size_t(i)];
        return within(5s, [&] { return pixel_is(int(t.x0 + 4), int(t.y0 + 4), kDarkInk); });
    };
    EXPECT_TRUE(body_is(kDarkBg));
    click(l.tabs[2]);
    EXPECT_TRUE(body_is(kDarkWell));
    EXPECT_TRUE(tab_selected(2));
    click(l.tabs[1]);
    EXPECT_TRUE(body_is(kDarkPanel));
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

// The canvas's top-left corner at (10, y): its 1.5-point border fills the column x = 11 and
// the row y + 1 (whatever lines show under the top bar).
std::optional<ui::Pt> canvas_origin(const Shot& s, std::array<int, 3> rule) {
    for (int y = 38; y < 200; ++y)
        if (s.at(300, y) == rule && s.at(11, y + 30) == rule) return ui::Pt{10, float(y - 1)};
    return std::nullopt;
}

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
    EXPECT_EQ(r.size(), p.size());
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
    EXPECT_EQ(delay[0], 0);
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
