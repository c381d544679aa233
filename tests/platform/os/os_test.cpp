/*
 * Checks the small operating-system services against real files, locks, pipes and signals: the
 * key-value store, the folder lookup, the single-instance guard and the quit handlers. Tests that
 * need files work in a temporary folder, and where a service takes its location from the
 * environment they set the variable before calling it. Results that arrive from another thread are
 * polled for with a time limit. The signal tests raise real SIGTERMs, one of them in a child
 * process because the signal is meant to end it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/instance.hpp"
#include "platform/os/kv_store.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/signals.hpp"

using namespace ombrix;
namespace fs = std::filesystem;

namespace {
// A fresh folder per test, removed with its contents when the test's scope ends.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "ombrix-os-test-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Polls f every 5 ms for up to 10 seconds. It returns as soon as f holds, so the long limit costs
// time only when the test is failing.
template <class F>
bool eventually(F f) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return f();
}
}  // namespace

TEST(KvStore, WritesAtomicallyAndReadsBack) {
    TempDir dir;
    KvStore store(dir.path / "ombrix");
    EXPECT_FALSE(store.get("ombrix-settings"));
    ASSERT_TRUE(store.set("ombrix-settings", "(a:1)"));
    // The explicit length 7 (five characters, the zero byte and the x) keeps the bytes after the
    // zero; without it the string would stop at "(b:2)". It also overwrites the first value, so
    // the read below proves replacement.
    ASSERT_TRUE(store.set("ombrix-settings", std::string("(b:2)\0x", 7)));
    EXPECT_EQ(store.get("ombrix-settings"), std::string("(b:2)\0x", 7));
    // Nothing but the value's own file is left behind.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir.path / "ombrix")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(KvStore, RefusesKeysThatLeaveTheFolderAndReportsWriteErrors) {
    TempDir dir;
    KvStore store(dir.path);
    // The empty name, the dot names, a name with a slash and a name with a leading dot are all
    // refused, for reading as well as for writing.
    for (const char* bad : {"", ".", "..", "../x", "a/b", ".hidden"}) {
        EXPECT_FALSE(store.set(bad, "v")) << bad;
        EXPECT_FALSE(store.get(bad)) << bad;
    }
    // A folder that is really a file: the error names what failed.
    std::FILE* f = std::fopen((dir.path / "plain").c_str(), "w");
    std::fclose(f);
    // "plain" is a regular file, so no folder can be created beneath it, whatever rights the test
    // runs with.
    KvStore broken(dir.path / "plain" / "ombrix");
    auto r = broken.set("k", "v");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().describe().find("creating"), std::string::npos);
}

// read() has three outcomes: an error, success with an empty optional for a missing key, and
// success with the value. get() returns nothing for the first two alike.
TEST(KvStore, ReadTellsAMissingKeyFromOneThatCannotBeRead) {
    TempDir dir;
    KvStore store(dir.path);
    auto absent = store.read("ombrix-settings");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    ASSERT_TRUE(store.set("ombrix-settings", "(a:1)"));
    // value_or turns an error into an empty optional, so one comparison fails for both an error
    // and a missing value.
    EXPECT_EQ(store.read("ombrix-settings").value_or(std::nullopt), std::string("(a:1)"));
    // Tests run as root, where file modes stop nothing: a folder in the key's place is a value
    // that is there and cannot be read.
    fs::create_directories(dir.path / "imgui");
    auto unreadable = store.read("imgui");
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().describe().find("reading"), std::string::npos);
    EXPECT_FALSE(store.get("imgui"));
}

TEST(KvStore, AFifoOrADeviceAtAKeyIsAnErrorWithoutWaiting) {
    TempDir dir;
    KvStore store(dir.path);
    fs::create_directories(dir.path);
    ASSERT_EQ(::mkfifo((dir.path / "ombrix-settings").c_str(), 0600), 0);
    // /dev/zero never reaches an end, so reading it like a file would not finish. The link also
    // shows that the target's type is what counts.
    fs::create_symlink("/dev/zero", dir.path / "imgui");
    for (const char* key : {"ombrix-settings", "imgui"}) {
        SCOPED_TRACE(key);
        auto r = store.read(key);  // a blocking open would hang here, with no writer
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().describe().find("not a regular file"), std::string::npos) << r.error().describe();
    }
    // A symbolic link to a regular file is still read.
    { std::ofstream(dir.path / "real") << "(a:1)"; }
    fs::create_symlink(dir.path / "real", dir.path / "linked");
    EXPECT_EQ(store.get("linked"), std::string("(a:1)"));
    ASSERT_TRUE(store.remove("linked"));
    EXPECT_FALSE(store.get("linked"));
    // Removing a key that does not exist is a success, so callers need not check first.
    EXPECT_TRUE(store.remove("never-there"));
}

TEST(Paths, EnvironmentOverrides) {
    TempDir dir;
    ::setenv("HOME", dir.path.c_str(), 1);
    ::unsetenv("XDG_MUSIC_DIR");
    ::setenv("XDG_CONFIG_HOME", (dir.path / "cfg").c_str(), 1);
    // There is no user-dirs.dirs yet and XDG_MUSIC_DIR is unset, so the answer is the Music folder
    // under HOME.
    EXPECT_EQ(paths::music_dir(), dir.path / "Music");
    fs::create_directories(dir.path / "cfg");
    std::FILE* f = std::fopen((dir.path / "cfg" / "user-dirs.dirs").c_str(), "w");
    std::fputs("# comment\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n", f);
    std::fclose(f);
    // The same call now gives another answer, so the result must not be cached from the first
    // call. $HOME inside the quoted value is expanded.
    EXPECT_EQ(paths::music_dir(), dir.path / "Musik");
    ::setenv("TMPDIR", dir.path.c_str(), 1);
    auto priv = paths::private_temp_dir();
    ASSERT_TRUE(priv);
    struct stat st {};
    ASSERT_EQ(::stat(priv->c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits; what remains must give access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, SecondStartShowsTheFirstUnlessMinimized) {
    TempDir dir;
    ::chmod(dir.path.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    EXPECT_EQ(instance_lock_path(), dir.path / "OmbrixSingleInstanceMutex.lock");

    auto first = single_instance_guard(true);
    ASSERT_TRUE(first.first);
    // The returned lock is what marks the first instance, so it has to stay alive in this variable
    // while the later starts are tried.
    ASSERT_TRUE(first.lock);

    std::atomic<int> shows{0};
    InstanceListener listener;
    // The comparison yields 0 or 1, so other messages leave the count alone.
    ASSERT_TRUE(listener.start([&](unsigned char m) { shows += m == kShowWindowMessage; }));

    auto quiet = single_instance_guard(false);  // as with --minimized
    EXPECT_FALSE(quiet.first);
    auto loud = single_instance_guard(true);
    EXPECT_FALSE(loud.first);
    EXPECT_TRUE(eventually([&] { return shows.load() == 1; }));
    // The count was already 1; the pause gives a wrongly sent second message, such as one from the
    // quiet start, time to arrive before the final check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shows.load(), 1);
    listener.stop();

    first.lock.reset();  // the lock goes with the first instance
    EXPECT_TRUE(single_instance_guard(true).first);
}

// The body runs in a child process. Its _Exit(0) is reached only if the signal did not end the
// process, and that makes the test fail.
TEST(Signals, BeforeThePipeIsTakenAQuitSignalEndsTheProcess) {
    // A start that hangs (a settings file that never answers, say) must still end on SIGTERM.
    EXPECT_EXIT(
        {
            signals::install_quit_handlers();
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(Signals, AQuitSignalLeavesErrnoAsItWas) {
    ASSERT_TRUE(signals::install_quit_handlers());
    signals::take_quits_through_pipe();
    // Fill the self-pipe, so the handler's own write fails and would leave EAGAIN behind.
    const int capacity = ::fcntl(signals::quit_fd(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // Raises one signal more than the pipe's size in bytes, so even one-byte writes cannot all
    // fit.
    for (int i = 0; i <= capacity; ++i) std::raise(SIGTERM);
    // EDOM is a marker that a failed pipe write would not produce, so any change to errno shows.
    errno = EDOM;
    std::raise(SIGTERM);
    EXPECT_EQ(errno, EDOM);
    EXPECT_TRUE(signals::quit_requested());
    char buf[4096];
    // Empties the pipe again. The loop ends when read returns no data, so it depends on quit_fd()
    // being non-blocking.
    while (::read(signals::quit_fd(), buf, sizeof buf) > 0) {
    }
}
