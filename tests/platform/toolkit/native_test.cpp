// Opens the real window under a private Xvfb server and runs a few frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <imgui.h>

#include "platform/toolkit/native.hpp"

using namespace ombrix;
using namespace ombrix::toolkit;
namespace fs = std::filesystem;
// Handed to posix_spawnp so that Xvfb starts with the test's environment.
extern char** environ;

namespace {

// Starts a private X server and points DISPLAY at it, so it must exist before the window is
// opened. When starting fails, pid stays -1, which the test checks and the destructor respects.
struct Xvfb {
    pid_t pid = -1;
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // The pipe is made without close-on-exec, so the server inherits the write end under this
        // same number and can be told it as text.
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        ::close(fds[1]);
        char buf[16] = {};
        // Blocks until the server reports its display. The parent has closed its own write end, so
        // a server that dies early gives end of file here and not an endless wait.
        ssize_t n = pid > 0 ? ::read(fds[0], buf, sizeof buf - 1) : 0;  // the display number, once ready
        ::close(fds[0]);
        if (n > 0) {
            // The reply ends with a newline, so "99\n" becomes ":99".
            std::string disp = ":" + std::string(buf, std::strcspn(buf, "\n"));
            ::setenv("DISPLAY", disp.c_str(), 1);
        }
    }
    ~Xvfb() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Asks for another frame after the first and second update and closes the window on the third, so
// the run ends by itself.
struct CountingApp : App {
    int frames = 0;
    int saves = 0;
    void update(UiContext& ui) override {
        ImGui::Begin("probe");
        ImGui::Text("frame %d", frames);
        ImGui::End();
        if (++frames == 3) ui.send({CommandKind::Close});
        else ui.request_repaint();
    }
    // Stores the frame count at the time of saving, which lets the test see from the stored "3"
    // that saving came after the last frame.
    void save(KvStore& store) override {
        ++saves;
        (void)store.set("probe", std::to_string(frames));
    }
};

}  // namespace

TEST(NativeWindow, RunsFramesSavesAtExitAndKeepsUiMemory) {
    Xvfb x;
    ASSERT_GT(x.pid, 0) << "Xvfb did not start";
    std::string t = (fs::temp_directory_path() / "ombrix-toolkit-XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    KvStore store(dir);
    CountingApp* seen = nullptr;
    int frames = 0, saves = 0;
    // run_native owns the app and has destroyed it by the time it returns, so the destructor
    // copies the counts out to variables of the test.
    struct Probe : CountingApp {
        int* f;
        int* s;
        ~Probe() override { *f = frames, *s = saves; }
    };
    auto r = run_native(NativeOptions{}, &store, [&](CreationContext& cc) {
        EXPECT_TRUE(cc.ui);
        EXPECT_EQ(cc.store, &store);
        auto p = std::make_unique<Probe>();
        p->f = &frames;
        p->s = &saves;
        // Afterwards compared with null only, since the object it points to no longer exists then.
        seen = p.get();
        return p;
    });
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(store.get("probe"), "3");
    // The app does not write this key, so its presence shows that run_native stores the interface
    // state itself.
    EXPECT_TRUE(store.get(kUiMemoryKey));
    fs::remove_all(dir);
}
