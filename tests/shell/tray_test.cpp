// The real program's tray on a private session bus, with a StatusNotifierWatcher of the test's
// own (sni_watcher.py), under a private Xvfb and with no sound server: the item registers, its
// menu is read and clicked over D-Bus as a desktop's tray would, closing the window hides it while the tray is there and
// ends the program when it is not, and a watcher that comes or goes later is followed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/os/process.hpp"
#include "settings/stored.hpp"
#include "settings/text_form.hpp"
#include "support/poll.hpp"
#include "support/x_client.hpp"

using namespace ombrix;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kWatcher = OMBRIX_SOURCE_DIR "/tests/shell/sni_watcher.py";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A helper program run to its end; its standard output.
std::string run(const std::vector<std::string>& argv) {
    process::Options opt;
    opt.out = process::Stdio::Pipe;
    auto c = process::spawn(argv, opt);
    if (!c) return "spawn failed: " + c.error().describe();
    auto text = c->out().read_to_end(1 << 20);
    (void)c->wait();
    return text ? *text : text.error().describe();
}

// A server that prints one line when it is ready; the line.
std::string first_line(process::Child& c) {
    auto line = c.out().read_line(4096, 20s);
    return line && *line ? **line : std::string();
}

class TrayProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "ombrix-tray-XXXXXX").string();
        root_ = ::mkdtemp(t.data());
        for (const char* d : {"run", "config", "home"}) fs::create_directories(root_ / d);
        ::chmod((root_ / "run").c_str(), 0700);

        const std::vector<std::pair<const char*, std::string>> env = {
            {"HOME", (root_ / "home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"OMBRIX_COMMAND_LOG", (root_ / "commands.log").string()},
            {"NO_AT_BRIDGE", "1"},
            // No sound server: the tray needs none, and none may be started for the program.
            {"PULSE_SERVER", "unix:" + (root_ / "no-sound-server").string()},
        };
        for (const auto& [k, v] : env) ::setenv(k, v.c_str(), 1);

        process::Options opt;
        opt.out = process::Stdio::Pipe;
        auto x = process::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, opt);
        ASSERT_TRUE(x) << x.error().describe();
        xvfb_.emplace(std::move(*x));
        display_ = ":" + first_line(*xvfb_);
        ASSERT_NE(display_, ":") << "Xvfb did not start";

        auto bus = process::spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                                   "--address=unix:path=" + (root_ / "bus").string(), "--print-address=1"},
                                  opt);
        ASSERT_TRUE(bus) << bus.error().describe();
        bus_.emplace(std::move(*bus));
        const std::string address = first_line(*bus_);
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        x_ = std::make_unique<test::XClient>(display_);
        ASSERT_TRUE(x_->ok());
    }
    void TearDown() override {
        x_.reset();  // before its server goes
        for (auto* c : {&program_, &watcher_, &bus_, &xvfb_})
            if (*c) (void)(*c)->terminate(2s);
        if (stderr_reader_.joinable()) stderr_reader_.join();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void start_watcher() {
        auto w = process::spawn({"/usr/bin/python3", kWatcher, "watch", (root_ / "watcher.log").string()});
        ASSERT_TRUE(w) << w.error().describe();
        watcher_.emplace(std::move(*w));
        ASSERT_TRUE(test::poll_until([&] { return read_file(root_ / "watcher.log").find("watching") != std::string::npos; }))
            << "the watcher did not start";
    }
    void start_program() {
        process::Options opt;
        opt.err = process::Stdio::Pipe;
        auto p = process::spawn({OMBRIX_PROGRAM}, opt);
        ASSERT_TRUE(p) << p.error().describe();
        program_.emplace(std::move(*p));
        // Its diagnostics, kept for the checks and shown when a check fails.
        if (stderr_reader_.joinable()) stderr_reader_.join();
        stderr_reader_ = std::thread([&pipe = program_->err(), this] {
            char buf[4096];
            for (;;) {
                auto n = pipe.read_some(buf);
                if (!n || *n == 0) return;
                std::lock_guard lk(stderr_mu_);
                stderr_.append(buf, *n);
            }
        });
        ASSERT_TRUE(test::poll_until([&] { return x_->viewable(x_->find("Ombrix")); })) << "no window";
        window_ = x_->find("Ombrix");
    }
    // "SENDER PATH" of the registered item, once it registered.
    std::pair<std::string, std::string> registered() {
        std::string line;
        test::poll_until([&] {
            std::istringstream in(read_file(root_ / "watcher.log"));
            for (std::string l; std::getline(in, l);)
                if (l.rfind("registered ", 0) == 0) line = l.substr(11);
            return !line.empty();
        });
        const auto sp = line.find(' ');
        if (sp == std::string::npos) return {};
        return {line.substr(0, sp), line.substr(sp + 1)};
    }
    std::string layout(const std::pair<std::string, std::string>& item) {
        return run({"/usr/bin/python3", kWatcher, "layout", item.first, item.second});
    }
    void click(const std::pair<std::string, std::string>& item, const std::string& label) {
        EXPECT_EQ(run({"/usr/bin/python3", kWatcher, "click", item.first, item.second, label}), "") << label;
    }
    std::optional<int> program_exit(std::chrono::milliseconds limit = 20s) {
        auto st = program_->wait_for(limit);
        if (!st || !*st) return std::nullopt;
        return (*st)->exited ? (*st)->code : 128 + (*st)->signal;
    }
    std::string commands() const { return read_file(root_ / "commands.log"); }
    std::string diagnostics() {
        std::lock_guard lk(stderr_mu_);
        return stderr_;
    }
    // The program itself saw the item taken up, so a close now hides the window.
    bool tray_shown(int times = 1) {
        return test::poll_until([&] {
            const std::string d = diagnostics();
            int n = 0;
            for (auto at = d.find("icon shown by the desktop's tray"); at != std::string::npos;
                 at = d.find("icon shown by the desktop's tray", at + 1))
                ++n;
            return n >= times;
        });
    }

    fs::path root_;
    std::string display_;
    // Optional: a default-made Child cannot be built outside the process layer.
    std::optional<process::Child> xvfb_, bus_, watcher_, program_;
    std::unique_ptr<test::XClient> x_;
    std::thread stderr_reader_;
    std::mutex stderr_mu_;
    std::string stderr_;
    test::XWindow window_ = 0;
};

}  // namespace

TEST_F(TrayProgram, MenuOverDBusMutesHidesShowsAndQuits) {
    // Stored muted: the menu starts from the program's state.
    Settings s = settings_default();
    s.muted = true;
    s.monitor_on = false;
    auto text = settings_to_text(s);
    ASSERT_TRUE(text);
    fs::create_directories(root_ / "config" / "ombrix");
    std::ofstream(root_ / "config" / "ombrix" / "ombrix-settings") << *text;

    start_watcher();
    start_program();
    const auto item = registered();
    ASSERT_FALSE(item.first.empty()) << read_file(root_ / "watcher.log");
    EXPECT_EQ(item.second, "/org/ayatana/NotificationItem/ombrix");
    ASSERT_TRUE(tray_shown()) << diagnostics();
    EXPECT_EQ(layout(item),
              "Open Ombrix|-1|standard\nUnmute Mic|1|standard\nHear (Monitor): OFF|0|standard\n|-1|separator\n"
              "Check for Updates|-1|standard\nQuit Ombrix|-1|standard\n");

    click(item, "Unmute Mic");
    EXPECT_TRUE(test::poll_until([&] { return layout(item).find("Mute Mic|0|") != std::string::npos; })) << layout(item);
    click(item, "Hear (Monitor): OFF");
    EXPECT_TRUE(test::poll_until([&] { return layout(item).find("Hear (Monitor): ON|1|") != std::string::npos; }));

    // With the tray there, closing the window hides it; Open brings it back.
    x_->request_close(window_);
    ASSERT_TRUE(test::poll_until([&] { return !x_->viewable(window_); })) << commands();
    EXPECT_FALSE(program_exit(300ms)) << "a close with the tray up hides the window";
    click(item, "Open Ombrix");
    EXPECT_TRUE(test::poll_until([&] { return x_->viewable(window_); })) << commands();
    x_->request_close(window_);
    ASSERT_TRUE(test::poll_until([&] { return !x_->viewable(window_); })) << commands();
    click(item, "Check for Updates");
    EXPECT_TRUE(test::poll_until([&] { return x_->viewable(window_); })) << "the window shows for the check";
    x_->request_close(window_);
    ASSERT_TRUE(test::poll_until([&] { return !x_->viewable(window_); })) << commands();
    EXPECT_EQ(run({"/usr/bin/python3", kWatcher, "middle", item.first, item.second}), "");
    EXPECT_TRUE(test::poll_until([&] { return x_->viewable(window_); })) << "a middle click opens the window";

    bool icon_written = false;
    for (auto& e : fs::directory_iterator(root_ / "run"))
        icon_written |= e.path().filename().string().rfind("ombrix-tray-", 0) == 0;
    EXPECT_TRUE(icon_written) << "the icon lives in the runtime folder";

    click(item, "Quit Ombrix");
    EXPECT_EQ(program_exit(), 0);
    for (auto& e : fs::directory_iterator(root_ / "run"))
        EXPECT_NE(e.path().filename().string().rfind("ombrix-tray-", 0), 0u) << "the icon's folder is removed";
    // What the tray flipped reached the settings before the quit saved them.
    auto stored = deserialize_settings(read_file(root_ / "config" / "ombrix" / "ombrix-settings"));
    ASSERT_TRUE(stored) << stored.error().describe();
    EXPECT_FALSE(stored->muted);
    EXPECT_TRUE(stored->monitor_on);
}

TEST_F(TrayProgram, WithoutAWatcherOrABusClosingTheWindowEndsTheProgram) {
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    for (const std::string& address : {bus, "unix:path=" + (root_ / "no-bus").string()}) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        start_program();
        x_->request_close(window_);
        const auto code = program_exit();
        EXPECT_EQ(code, 0) << address << "\n" << commands() << diagnostics();
        EXPECT_EQ(commands().find("Visible(false)"), std::string::npos) << commands();
        if (!code) (void)program_->terminate(2s);
        stderr_reader_.join();  // at its end of stream, now that the program ended
        program_.reset();
    }
}

TEST_F(TrayProgram, AWatcherThatComesLaterOrGoesIsFollowed) {
    start_program();
    start_watcher();
    ASSERT_FALSE(registered().first.empty()) << "the item registers with a watcher that came later";
    ASSERT_TRUE(tray_shown()) << diagnostics();
    // Hidden to the tray, then the tray goes: the window comes back rather than stay lost.
    x_->request_close(window_);
    ASSERT_TRUE(test::poll_until([&] { return !x_->viewable(window_); })) << commands();
    (void)watcher_->terminate(2s);
    EXPECT_TRUE(test::poll_until([&] { return x_->viewable(window_); })) << commands();

    // A tray that comes back gets the icon again (a restarted desktop shell).
    fs::remove(root_ / "watcher.log");
    start_watcher();
    ASSERT_FALSE(registered().first.empty()) << "registered again";
    ASSERT_TRUE(tray_shown(2)) << diagnostics();
    x_->request_close(window_);
    ASSERT_TRUE(test::poll_until([&] { return !x_->viewable(window_); })) << commands();
    EXPECT_FALSE(program_exit(300ms));
    (void)watcher_->terminate(2s);
    EXPECT_TRUE(test::poll_until([&] { return x_->viewable(window_); })) << commands();
    // No tray now: a close ends the program.
    x_->request_close(window_);
    EXPECT_EQ(program_exit(), 0) << commands();
}
