// Starts the real program under a private Xvfb, with its own runtime, config and home folders
// and a private sound server, and checks what a user would see: the window, the single
// instance, the minimised start, settings across a restart and the two colour schemes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/audio_shared/sandbox.hpp"
#include "shell/program_support.hpp"
#include "settings/stored.hpp"
#include "settings/text_form.hpp"
#include "support/sandbox_settings.hpp"

using namespace ombrix;
using ombrix::test::Image;
using ombrix::test::Xvfb;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Each test launches the built program as a separate process and judges it from outside, by exit
// status, screenshot, command log, saved settings or the sound server's stream list. The sound
// sandbox is shared by the suite, while the X server and root folder belong to one test, so
// repeated starts inside a test see the same settings and log. Most tests poll for a sign that the
// program is up, send SIGTERM, wait for the exit and only then read what was left on disk, because
// the settings are saved on the way out.
extern char** environ;

namespace {

using namespace ombrix::test::program;

class ShellProgram : public ::testing::Test {
protected:
    // Runs once before the first test. The sandbox must be up before its environment lines are
    // read, and each later start passes those lines on.
    static void SetUpTestSuite() {
        auto sb = test::AudioSandbox::start();
        ASSERT_TRUE(sb) << sb.error().describe();
        sandbox_ = std::move(*sb);
        pulse_env_ = pulse_env_lines();
    }
    // Ends the sandbox here, after the last test, rather than at static destruction.
    static void TearDownTestSuite() { sandbox_.reset(); }

    void SetUp() override {
        // x_ is a member, so its server was launched when the fixture was constructed. A fatal
        // failure here makes GoogleTest skip the test body.
        ASSERT_GT(x_.pid, 0) << "Xvfb did not start";
        ASSERT_FALSE(x_.display.empty());
        root_ = make_program_root("ombrix-shell-prog");
    }
    void TearDown() override {
        // The error_code overload reports a failed removal without throwing, so cleanup can't fail
        // a test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path settings_file() const { return root_ / "config" / "ombrix" / "ombrix-settings"; }

    // With display false no DISPLAY entry is added here, which is how a test runs the program
    // without a window system.
    Proc start(std::vector<std::string> args, std::vector<std::string> extra_env = {}, bool display = true) {
        std::vector<std::string> env = program_env(root_);
        if (display) env.push_back("DISPLAY=" + x_.display);
        env.insert(env.end(), pulse_env_.begin(), pulse_env_.end());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return spawn_program(OMBRIX_PROGRAM, std::move(args), std::move(env), root_);
    }

    std::string commands() const { return read_file(root_ / "commands.log"); }
    // The search resumes one character after each hit, so overlapping matches count too: "aa" in
    // "aaa" gives 2.
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // Starts the program with a screenshot, waits for it, and ends it on the quit path.
    std::optional<Image> screenshot(std::vector<std::string> env) {
        const fs::path shot = root_ / "shot.ppm";
        // A test may call this several times with the same path. Without the removal, the wait
        // below would accept the previous run's picture.
        fs::remove(shot);
        env.push_back("OMBRIX_SCREENSHOT=" + shot.string());
        env.push_back("OMBRIX_SCREENSHOT_FRAME=3");
        Proc p = start({}, env);
        EXPECT_GT(p.pid, 0);
        EXPECT_TRUE(eventually([&] { return fs::exists(shot); })) << read_file(root_ / "stderr.txt");
        ::kill(p.pid, SIGTERM);
        // Existence only shows that the file was created, so it is loaded after the process has
        // ended. The exit also completes the settings save that the next start reads.
        EXPECT_EQ(p.wait(), 0);
        return Image::load(shot);
    }

    static inline std::unique_ptr<test::AudioSandbox> sandbox_;
    static inline std::vector<std::string> pulse_env_;
    Xvfb x_;
    fs::path root_;
};

// The colours are compared exactly, without tolerance, so each sampled spot must hold nothing but
// background.
void expect_background(const Image& img, std::array<int, 3> bg) {
    EXPECT_EQ(img.w, 1080);
    EXPECT_EQ(img.h, 660);
    // Empty spots of the PATCH canvas (between its grid dots, away from cards and wires) and
    // of the window's edge.
    for (auto [x, y] : {std::pair{14, 300}, {30, 100}, {600, 100}, {900, 120}, {5, 5}})
        EXPECT_EQ(img.at(x, y), bg) << "at " << x << "," << y;
}

}  // namespace

TEST_F(ShellProgram, WindowRendersInBothSchemesAndTheThemeSurvivesARestart) {
    auto dark = screenshot({"OMBRIX_THEME=dark"});
    ASSERT_TRUE(dark);
    expect_background(*dark, {0x0B, 0x0C, 0x0E});

    auto light = screenshot({"OMBRIX_THEME=light"});
    ASSERT_TRUE(light);
    expect_background(*light, {0xF3, 0xEF, 0xE6});

    // No override now: the light theme came back from the store, saved at the SIGTERM quit.
    auto again = screenshot({});
    ASSERT_TRUE(again);
    expect_background(*again, {0xF3, 0xEF, 0xE6});

    auto stored = deserialize_settings(read_file(settings_file()));
    ASSERT_TRUE(stored) << stored.error().describe();
    EXPECT_EQ(stored->theme, Theme::Light);
    for (auto& e : fs::directory_iterator(settings_file().parent_path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "a temporary file was left: " << e.path();
}

TEST_F(ShellProgram, ChangedSettingSurvivesSigterm) {
    Settings s = settings_default();
    // 7.5 has an exact binary form, so the check after the round trip can use plain equality.
    s.input_gain_db = 7.5f;
    s.start_on_launch = false;
    s.reader_title = "Kept";
    s.reader_text = "alpha beta gamma";
    // Index 2 stays within the three words of reader_text when counted from zero.
    s.reader_word_idx = 2;
    // An ofstream doesn't create missing folders, so the path must exist before the file is
    // written.
    fs::create_directories(settings_file().parent_path());
    auto text = settings_to_text(s);
    ASSERT_TRUE(text);
    { std::ofstream(settings_file()) << *text; }
    const fs::path shot = root_ / "running.ppm";
    Proc p = start({}, {"OMBRIX_THEME=light", "OMBRIX_SCREENSHOT=" + shot.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(shot); })) << read_file(root_ / "stderr.txt");
    ::kill(p.pid, SIGTERM);
    ASSERT_EQ(p.wait(), 0) << read_file(root_ / "stderr.txt");
    auto back = deserialize_settings(read_file(settings_file()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->input_gain_db, 7.5f);
    EXPECT_EQ(back->reader_title, "Kept");
    EXPECT_EQ(back->reader_word_idx, 2u);
    EXPECT_EQ(back->theme, Theme::Light) << "the override is stored at the save";
}

TEST_F(ShellProgram, SecondStartShowsTheFirstAndExitsZero) {
    Proc first = start({"--minimized"});
    // The first instance must be up before the next start, or that one could become the first
    // itself.
    ASSERT_TRUE(eventually([&] { return count(commands(), "Minimized(true)") == 1; })) << read_file(root_ / "stderr.txt");

    Proc quiet = start({"--minimized"});
    EXPECT_EQ(quiet.wait(), 0);
    Proc second = start({});
    EXPECT_EQ(second.wait(), 0);
    // Only one show is required here, as the second may be logged later. The exact count waits
    // until the first instance has ended and its log no longer grows.
    EXPECT_TRUE(eventually([&] { return count(commands(), "Visible(true)\nFocus\n") >= 1; })) << commands();

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    // One show: the silent second start changed nothing.
    EXPECT_EQ(count(commands(), "Visible(true)\nFocus\n"), 2) << "the listener's show and the frame's TrayCommand 0";
    EXPECT_NE(commands().find("Close"), std::string::npos);
}

TEST_F(ShellProgram, DevicesCommandAndMissingDisplay) {
    Proc devices = start({"devices"}, {}, false);
    EXPECT_EQ(devices.wait(), 0);
    const std::string listed = read_file(root_ / "stdout.txt");
    EXPECT_NE(listed.find("Monitor of Ombrix Test Mic"), std::string::npos) << listed;
    EXPECT_NE(listed.find("CABLE Input"), std::string::npos) << listed;

    Proc nowin = start({}, {}, false);
    EXPECT_EQ(nowin.wait(), 1);
    // rfind with position 0 can match only at the very start, so the message must be the first
    // thing on stderr.
    EXPECT_EQ(read_file(root_ / "stderr.txt").rfind("Error: ", 0), 0u) << read_file(root_ / "stderr.txt");
}

// Stored devices and start_on_launch: the engine starts with the window, opens the stored
// microphone and the cable on the sound server, and a tone played into the test microphone
// comes out of the cable.
TEST_F(ShellProgram, StartOnLaunchRunsTheEngineFromMicToCable) {
    Settings s = test::sandbox_settings(true);
    fs::create_directories(settings_file().parent_path());
    auto text = settings_to_text(s);
    ASSERT_TRUE(text);
    { std::ofstream(settings_file()) << *text; }

    // The server's index of a sink or source by its name.
    auto index_of = [&](const std::string& kind, const std::string& name) {
        // Fields in the short list are separated by tabs. Requiring a tab on both sides keeps
        // "ombrix_cable" from matching "ombrix_cable.monitor"; a line "3\tombrix_cable\t..."
        // yields "3". An absent name yields "?", which matches no index, so the later wait fails.
        std::istringstream in(sandbox_->pactl("list short " + kind));
        std::string line;
        while (std::getline(in, line))
            if (line.find("\t" + name + "\t") != std::string::npos) return line.substr(0, line.find('\t'));
        return std::string("?");
    };
    // A stream block of `pactl list` that names the device index and our stream.
    auto has_stream = [&](const std::string& kind, const std::string& device_key, const std::string& index,
                          const std::string& media) {
        // For each hit on the media name, the text back to the nearest stream header is searched
        // for the device line, which pactl prints before the properties. The newline after the
        // index keeps 1 from matching 12.
        const std::string all = sandbox_->pactl("list " + kind);
        std::size_t at = 0;
        while ((at = all.find(media, at)) != std::string::npos) {
            const std::size_t start = all.rfind(kind == "sink-inputs" ? "Sink Input #" : "Source Output #", at);
            const std::string block = all.substr(start, at - start);
            if (block.find(device_key + ": " + index + "\n") != std::string::npos) return true;
            ++at;
        }
        return false;
    };
    const std::string mic = index_of("sources", "ombrix_test_mic.monitor");
    const std::string cable = index_of("sinks", "ombrix_cable");

    Proc program = start({});
    ASSERT_GT(program.pid, 0);
    EXPECT_TRUE(eventually(
        [&] {
            return has_stream("source-outputs", "Source", mic, "media.name = \"Ombrix input\"") &&
                   has_stream("sink-inputs", "Sink", cable, "media.name = \"Ombrix cable\"");
        },
        30s))
        << sandbox_->pactl("list source-outputs") << sandbox_->pactl("list sink-inputs") << read_file(root_ / "stderr.txt");

    // 20 s of a 440 Hz tone at -10 dBFS, stereo float.
    const fs::path tone = root_ / "tone.raw";
    {
        // The inner scope closes and flushes the stream before pacat opens the file.
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 48000 * 20; ++i) {
            // The amplitude follows from the level: 10^(-10/20) is about 0.316.
            const float v = 0.316f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 48000.0f);
            // The same sample is written twice, for left and right, so a frame takes 8 bytes.
            out.write(reinterpret_cast<const char*>(&v), 4);
            out.write(reinterpret_cast<const char*>(&v), 4);
        }
    }
    const fs::path heard = root_ / "cable.raw";
    Proc play = spawn_tool({"pacat", "--playback", "--device=ombrix_test_mic", "--raw", "--format=float32le",
                            "--rate=48000", "--channels=2", tone.string()},
                           root_ / "pacat.out");
    Proc rec = spawn_tool({"parec", "--device=ombrix_cable.monitor", "--raw", "--format=float32le", "--rate=48000",
                           "--channels=1"},
                          heard);
    ASSERT_GT(play.pid, 0);
    ASSERT_GT(rec.pid, 0);
    // The peak of the latest 100 ms the cable gave.
    auto cable_peak = [&] {
        const std::string d = read_file(heard);
        // The recording is still growing, so the division drops a partly written last sample. At
        // 48000 mono samples a second, 4800 make 100 ms: 40003 bytes give n = 10000, and the scan
        // starts at 5200. With fewer than 4800 samples it starts at 0, and an empty file gives a
        // peak of 0.
        const std::size_t n = d.size() / 4, take = 4800;
        float peak = 0;
        for (std::size_t i = n > take ? n - take : 0; i < n; ++i) {
            float v;
            // Copying the bytes avoids reading a float through a char pointer, which would break
            // the aliasing rules.
            std::memcpy(&v, d.data() + i * 4, 4);
            peak = std::max(peak, std::fabs(v));
        }
        return peak;
    };
    // The threshold lies well below the tone's 0.316 peak, leaving room for level changes on the
    // way. The 15 s limit is shorter than the 20 s tone.
    EXPECT_TRUE(eventually([&] { return cable_peak() > 0.05f; }, 15s))
        << "cable peak " << cable_peak() << "\n" << read_file(root_ / "stderr.txt");
    // The recorder would run on until it is signalled, so both tools are stopped and reaped here;
    // their exit statuses don't matter.
    for (Proc* p : {&play, &rec}) {
        ::kill(p->pid, SIGTERM);
        p->wait();
    }
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(), 0) << read_file(root_ / "stderr.txt");
}
