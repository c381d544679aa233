// The program as a new user meets it on a Linux desktop: the command line, a settings path that
// is not a file, and the virtual cable made from a terminal or with the pointer in the window.
// Each test gets its own config, runtime and home folders; the suite shares one sound server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "platform/audio_shared/sandbox.hpp"
#include "settings/text_form.hpp"
#include "shell/main_app.hpp"
#include "shell/program_support.hpp"

using namespace ombrix;
using namespace ombrix::test::program;

namespace {

class FirstRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto sb = test::AudioSandbox::start();
        ASSERT_TRUE(sb) << sb.error().describe();
        sandbox_ = std::move(*sb);
        pulse_env_ = pulse_env_lines();
        // A desktop: a real microphone beside the monitors, and no cable yet.
        ASSERT_EQ(sandbox_->pactl_args({"load-module", "module-remap-source", "source_name=ombrix_test_source",
                                        "master=ombrix_test_mic.monitor",
                                        "source_properties=\"device.description='Ombrix Test Source'\""}),
                  0);
        ASSERT_TRUE(sandbox_->remove_sink("ombrix_cable"));
    }
    static void TearDownTestSuite() { sandbox_.reset(); }

    void SetUp() override {
        root_ = make_program_root("ombrix-firstrun");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path config() const { return root_ / "config" / "ombrix"; }
    std::string out() const { return read_file(root_ / "stdout.txt"); }
    std::string err() const { return read_file(root_ / "stderr.txt"); }

    Proc start(std::vector<std::string> args, const std::string& display = "", std::vector<std::string> extra = {}) {
        fs::remove(root_ / "stdout.txt");
        fs::remove(root_ / "stderr.txt");
        std::vector<std::string> env = program_env(root_);
        env.push_back("JACK_DEFAULT_SERVER=ombrix-firstrun-none");
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        env.insert(env.end(), pulse_env_.begin(), pulse_env_.end());
        env.insert(env.end(), extra.begin(), extra.end());
        return spawn_program(OMBRIX_PROGRAM, std::move(args), std::move(env), root_);
    }

    // A sink input named `media` on the sink with this server name.
    bool stream_on_sink(const std::string& sink, const std::string& media) const {
        std::string index;
        std::istringstream in(sandbox_->pactl("list short sinks"));
        for (std::string line; std::getline(in, line);)
            if (line.find("\t" + sink + "\t") != std::string::npos) index = line.substr(0, line.find('\t'));
        if (index.empty()) return false;
        const std::string all = sandbox_->pactl("list sink-inputs");
        for (std::size_t at = all.find(media); at != std::string::npos; at = all.find(media, at + 1)) {
            const std::size_t from = all.rfind("Sink Input #", at);
            if (all.substr(from, at - from).find("Sink: " + index + "\n") != std::string::npos) return true;
        }
        return false;
    }

    bool cable_loaded() const { return sandbox_->pactl("list short sinks").find("ombrix_virtual_cable") != std::string::npos; }

    static inline std::unique_ptr<test::AudioSandbox> sandbox_;
    static inline std::vector<std::string> pulse_env_;
    fs::path root_;
};

TEST_F(FirstRun, CommandLineTable) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    struct Case {
        std::vector<std::string> args;
        bool display;
        int code;
        std::string out_has, err_starts;
    };
    const Case cases[] = {
        {{"--help"}, false, 0, "Usage: ombrix [--minimized]\n", ""},
        {{"--help"}, true, 0, "  cable create ", ""},
        {{"--minimized", "-h"}, true, 0, "Usage: ombrix", ""},
        {{"--version"}, false, 0, "ombrix 0.1.0\n", ""},
        {{"--version"}, true, 0, "ombrix 0.1.0\n", ""},
        {{"--bogus"}, true, 2, "", "ombrix: unknown option --bogus\n\nUsage: ombrix"},
        {{"--Minimized"}, true, 2, "", "ombrix: unknown option --Minimized\n"},
        {{"devcies"}, true, 2, "", "ombrix: unknown command devcies\n"},
        {{"devices", "now"}, false, 2, "", "ombrix: `ombrix devices` takes nothing more, found now\n"},
        {{"cable"}, false, 2, "", "ombrix: `ombrix cable` needs create, remove or status\n"},
        {{"cable", "explode"}, false, 2, "", "ombrix: unknown cable command explode"},
        {{}, false, 1, "",
         "Error: no display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set "
         "(`ombrix devices` and `ombrix cable` work without one)\n"},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what + (c.display ? "with a display" : "without one"));
        fs::remove(root_ / "commands.log");
        Proc p = start(c.args, c.display ? x.display : "");
        ASSERT_EQ(p.wait(10s), c.code) << err();
        if (!c.out_has.empty()) EXPECT_NE(out().find(c.out_has), std::string::npos) << out();
        EXPECT_EQ(err().rfind(c.err_starts, 0), 0u) << err();
        if (c.code == 1) EXPECT_EQ(err(), c.err_starts) << "one line, nothing of the window toolkit's own";
        EXPECT_FALSE(fs::exists(root_ / "commands.log")) << "no window was opened";
        EXPECT_EQ(sandbox_->pactl("list short source-outputs").find("ombrix"), std::string::npos);
    }
}

// A FIFO or a device at the settings path: the program starts with the defaults at once (it
// neither blocks nor reads for ever), says why, leaves the path alone, and quits on SIGTERM.
TEST_F(FirstRun, SettingsPathThatIsAFifoOrADevice) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    fs::create_directories(config());
    const fs::path path = config() / "ombrix-settings";
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "/dev/zero");
        fs::remove(path);
        if (fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else fs::create_symlink("/dev/zero", path);
        const fs::path shot = root_ / "shot.ppm";
        fs::remove(shot);
        Proc p = start({}, x.display, {"OMBRIX_SCREENSHOT=" + shot.string()});
        ASSERT_TRUE(eventually([&] { return fs::exists(shot); }, 20s)) << err();
        EXPECT_NE(err().find("not a regular file"), std::string::npos) << err();
        ::kill(p.pid, SIGTERM);
        EXPECT_EQ(p.wait(), 0) << err();
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << "the path was not replaced";
    }
}

// `ombrix cable create` from a terminal; the first run then takes the cable as its output and
// the real source as its microphone, and starts the engine on them.
TEST_F(FirstRun, CableFromTheCommandLine) {
    ASSERT_FALSE(cable_loaded());
    Proc status = start({"cable", "status"});
    EXPECT_EQ(status.wait(), 1);
    EXPECT_NE(out().find("No virtual cable is loaded"), std::string::npos) << out();
    Proc create = start({"cable", "create"});
    ASSERT_EQ(create.wait(), 0) << err();
    EXPECT_NE(out().find("\"Ombrix Cable Output\": choose it as the microphone"), std::string::npos) << out();
    EXPECT_TRUE(cable_loaded());
    EXPECT_TRUE(fs::exists(config() / "ombrix-cable")) << "remembered, so it is made again after a restart";
    Proc devices = start({"devices"});
    ASSERT_EQ(devices.wait(), 0);
    EXPECT_NE(out().find("  Ombrix Cable Input\n"), std::string::npos) << out();
    EXPECT_EQ(out().find("No virtual cable"), std::string::npos) << out();

    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    Proc program = start({}, x.display);
    EXPECT_TRUE(eventually([&] { return stream_on_sink("ombrix_virtual_cable", "media.name = \"Ombrix cable\""); }, 30s))
        << sandbox_->pactl("list sink-inputs") << err();
    EXPECT_TRUE(stream_on_sink("ombrix_headphones", "media.name = \"Ombrix monitor\"")) << sandbox_->pactl("list sink-inputs");
    ::kill(program.pid, SIGTERM);
    ASSERT_EQ(program.wait(), 0) << err();
    auto saved = deserialize_settings(read_file(config() / "ombrix-settings"));
    ASSERT_TRUE(saved) << saved.error().describe();
    EXPECT_EQ(saved->input_device, "Ombrix Test Source");
    EXPECT_EQ(saved->output_device, "Ombrix Cable Input");
    EXPECT_EQ(saved->monitor_device, "Headphones");

    Proc remove = start({"cable", "remove"});
    ASSERT_EQ(remove.wait(), 0) << err();
    EXPECT_FALSE(cable_loaded());
    EXPECT_FALSE(fs::exists(config() / "ombrix-cable"));
}

// No cable on a first run: the window offers one; a click makes it, and the engine starts on it.
TEST_F(FirstRun, CableFromTheWindowWithThePointer) {
    ASSERT_FALSE(cable_loaded());
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    const fs::path shot = root_ / "offer.ppm";
    Proc program = start({}, x.display, {"OMBRIX_SCREENSHOT=" + shot.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(shot); }, 20s)) << err();
    if (const char* keep = std::getenv("OMBRIX_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    auto img = Image::load(shot);
    ASSERT_TRUE(img);
    // The window sits at the screen's origin (there is no window manager); the offer's button
    // ends 8 px from the right edge, in the line under the top bar.
    const int bx = img->w - 8 - 30, by = static_cast<int>(ombrix::kStatusStripTop + ombrix::kStatusStripHeight / 2);
    ASSERT_NE(img->at(bx, by), img->at(bx, 20)) << "no button where the offer's button belongs";
    const std::string xdo = "DISPLAY=" + x.display + " xdotool mousemove --sync " + std::to_string(bx) + " " +
                            std::to_string(by) + " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1";
    ASSERT_EQ(std::system(xdo.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return cable_loaded(); }, 10s)) << err();
    // The server lists the modules before the program has written down that it made them.
    EXPECT_TRUE(eventually([&] { return fs::exists(config() / "ombrix-cable"); }, 5s));
    EXPECT_TRUE(eventually([&] { return stream_on_sink("ombrix_virtual_cable", "media.name = \"Ombrix cable\""); }, 30s))
        << sandbox_->pactl("list sink-inputs") << err();
    ::kill(program.pid, SIGTERM);
    ASSERT_EQ(program.wait(), 0) << err();
    auto saved = deserialize_settings(read_file(config() / "ombrix-settings"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->output_device, "Ombrix Cable Input");

    Proc remove = start({"cable", "remove"});
    ASSERT_EQ(remove.wait(), 0) << err();
    EXPECT_FALSE(cable_loaded());
}

}  // namespace
