// The program's entry: the command line (help, version, `ombrix devices`, `ombrix cable`), the
// single-instance guard, then the window.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "app/cable_command.hpp"
#include "app/devices_command.hpp"
#include "platform/os/instance.hpp"
#include "platform/os/kv_store.hpp"
#include "platform/os/signals.hpp"
#include "platform/toolkit/native.hpp"
#include "shell/command_line.hpp"
#include "shell/logo.hpp"
#include "shell/main_app.hpp"

namespace ombrix {
namespace {

// Takes the end of the session (SIGTERM, SIGINT, SIGHUP) on the tray's quit path.
class QuitSignalWatcher {
public:
    // Starts a thread that sleeps on two descriptors, the quit signals' and the read end of its
    // own stop pipe. If either is not to be had, no thread starts and the destructor still closes
    // what was opened.
    explicit QuitSignalWatcher(std::shared_ptr<TrayLink> link) {
        if (::pipe2(stop_, O_CLOEXEC) != 0 || signals::quit_fd() < 0) return;
        const int quit = signals::quit_fd(), stop = stop_[0];
        // The thread holds copies of the descriptors and its own share of the link, so it never
        // reaches back into this object.
        auto t = NamedThread::spawn("ombrix-signals", [quit, stop, link = std::move(link)] {
            for (;;) {
                pollfd fds[2] = {{quit, POLLIN, 0}, {stop, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) continue;
                // The stop pipe is looked at first, so a quit that arrives during the teardown is
                // not passed on.
                if (fds[1].revents) return;
                if (fds[0].revents) {
                    char buf[16];
                    // Empties the descriptor, or poll would return at once for the same signal.
                    // Several signals waiting together become one quit. This needs a non-blocking
                    // descriptor; a blocking one would hold the thread here once it is empty.
                    while (::read(quit, buf, sizeof buf) > 0) {
                    }
                    link->quit();
                }
            }
        });
        if (t) thread_ = std::move(*t);
    }
    // The order matters: wake the thread, wait for it, then close. Closing first would take the
    // descriptors away while poll still uses them.
    ~QuitSignalWatcher() {
        if (stop_[1] >= 0) {
            char b = 1;
            [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
        }
        thread_.join();
        for (int fd : stop_)
            if (fd >= 0) ::close(fd);
    }
    // The object owns raw descriptors, and a copy would close them twice.
    QuitSignalWatcher(const QuitSignalWatcher&) = delete;
    QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

private:
    int stop_[2] = {-1, -1};
    NamedThread thread_;
};

class ShellApp final : public toolkit::App {
public:
    // app_ is declared first and so is filled first. The watcher has to read the link through
    // app_, because the parameter is already empty by then.
    explicit ShellApp(std::unique_ptr<MainApp> app) : app_(std::move(app)), signals_(app_->tray.link) {
        // From here a quit signal takes the quit path, which saves.
        signals::take_quits_through_pipe();
        // The callback keeps its own copy of the link and needs nothing from this object.
        auto link = app_->tray.link;
        // A second start asks us to show the window, as the tray would.
        auto st = listener_.start([link](unsigned char m) {
            if (m == kShowWindowMessage) link->open();
        });
        // Not fatal: the window works without the listener.
        if (!st) diag("instance", "second starts cannot reach this one: {}", st.error().describe());
    }
    void update(toolkit::UiContext& ui) override { main_app_update(*app_, ui); }
    void save(KvStore& store) override { main_app_save(*app_, store); }
    std::chrono::seconds auto_save_interval() const override { return std::chrono::seconds(30); }
    std::array<float, 4> clear_color() const override { return {8 / 255.f, 8 / 255.f, 8 / 255.f, 180 / 255.f}; }

private:
    std::unique_ptr<MainApp> app_;
    // Declared after the app, so they end before it goes.
    QuitSignalWatcher signals_;
    InstanceListener listener_;
};

// Takes only a whole positive decimal number. "12" gives 12, while "12x", " 5", "0", "-3" and a
// number too large for int give the fallback.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    int out = fallback;
    const std::string_view s(v);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out > 0 ? out : fallback;
}

// An unset variable and an empty one both come back as empty text.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

Status run_gui(const std::vector<std::string>& args) {
    toolkit::NativeOptions opt;
    opt.title = "Ombrix";
    opt.width = 1080;
    opt.height = 660;
    opt.min_width = 880;
    opt.min_height = 540;
    opt.decorations = false;
    opt.icon_size = 64;
    opt.icon_rgba = render_logo(64);
    opt.persist_ui_memory = true;
    // Test hooks: the window commands as they are applied, and a screenshot after N frames.
    opt.command_log_path = env_text("OMBRIX_COMMAND_LOG");
    opt.screenshot_path = env_text("OMBRIX_SCREENSHOT");
    opt.screenshot_frame = env_int("OMBRIX_SCREENSHOT_FRAME", 3);

    // The store is local to this function, so it outlives the toolkit run that is given its
    // address.
    KvStore store = KvStore::open_default();
    return toolkit::run_native(opt, &store, [&](toolkit::CreationContext& cc) -> std::unique_ptr<toolkit::App> {
        AppCreation creation{cc.ui, cc.store, args, false};
        // main_app_new looks at this flag before tray_available, so the system tray is chosen.
        creation.system_tray = true;
        return std::make_unique<ShellApp>(main_app_new(std::move(creation)));
    });
}

}  // namespace
}  // namespace ombrix

// Help, version, devices and cable return before the display check and the instance guard, so they
// work in a plain terminal and beside an open window. The exit code is 2 for a bad command line,
// and 1 for a missing display or a failed window run.
int main(int argc, char** argv) {
    using namespace ombrix;
    signals::install_quit_handlers();
    std::vector<std::string> args(argv, argv + argc);
    const CommandLine cl = parse_command_line(args);
    switch (cl.action) {
        case CommandLine::Action::Help: std::fputs(usage_text().c_str(), stdout); return 0;
        case CommandLine::Action::Version: std::fputs(version_text().c_str(), stdout); return 0;
        case CommandLine::Action::Error:
            std::fprintf(stderr, "ombrix: %s\n\n%s", cl.error.c_str(), usage_text().c_str());
            return 2;
        case CommandLine::Action::Devices: return run_devices_command();
        case CommandLine::Action::Cable: {
            const KvStore store = KvStore::open_default();
            CableMemory memory;
            // Only the key's presence counts, not the text stored under it.
            memory.made = store.get(kCableMadeKey).has_value();
            // The callback holds its own copy of the store rather than a reference to this block's
            // local.
            memory.remember = [store](bool made) { remember_cable_made(store, made); };
            return run_cable_command(cl.cable_verb, memory);
        }
        case CommandLine::Action::Window: break;
    }
    if (const std::string no_display = missing_display_text(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
        !no_display.empty()) {
        std::fprintf(stderr, "%s\n", no_display.c_str());
        return 1;
    }

    // The result is kept in a local of main, so whatever it holds lasts until after the window
    // run.
    InstanceCheck guard = single_instance_guard(!cl.minimized);
    // Finding another instance is a normal outcome, so the exit code is 0.
    if (!guard.first) return 0;

    auto r = run_gui(args);
    if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
        return 1;
    }
    return 0;
}
