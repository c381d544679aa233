#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/open_folder.hpp"
#include "platform/os/process.hpp"
#include "support/poll.hpp"
#include "support/standin.hpp"

using ombrix::test::StandIn;
using ombrix::test::TempDir;
using ombrix::test::slurp;

using namespace ombrix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs a script through /bin/sh and hands the child to the caller, whose variable then owns it:
// when that goes, a child still running is killed.
process::Child sh(const std::string& script, process::Options o) {
    auto c = process::spawn({"/bin/sh", "-c", script}, o);
    EXPECT_TRUE(c) << c.error().describe();
    return std::move(*c);
}

// Options with just the output piped, for tests that read what the child prints.
process::Options piped_out() {
    process::Options o;
    o.out = process::Stdio::Pipe;
    return o;
}

}  // namespace

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    StandIn launcher("ombrix-standin");
    // Spaces, quotes, a leading dash, shell syntax, bytes that are not UTF-8 and an empty string:
    // each would be changed or lost if a shell or a text conversion came between.
    const std::vector<std::string> args = {"ombrix-standin", "two words", "it's \"quoted\"", "-leading",
                                           "$(touch pwned) ; `x` | *", std::string("\xff\xfe bytes"), ""};
    auto c = process::spawn(args);
    ASSERT_TRUE(c) << c.error().describe();
    auto st = c->wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success()) << st->describe();
    auto got = launcher.args();
    ASSERT_EQ(got.size(), args.size());
    EXPECT_EQ(fs::path(got[0]).filename(), "ombrix-standin");
    for (size_t i = 1; i < args.size(); ++i) EXPECT_EQ(got[i], args[i]) << i;
    // The file would appear in the current folder if a shell had run the substitution.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Process, RefusesWhatCannotBeStarted) {
    EXPECT_FALSE(process::spawn({}));
    EXPECT_FALSE(process::spawn({"ombrix-no-such-program-anywhere"}));
    // A C argument string ends at its first zero byte, so the program would receive just "a".
    // Starting it is refused instead of cutting the argument short.
    EXPECT_FALSE(process::spawn({"/bin/echo", std::string("a\0b", 3)}));
}

TEST(Process, ExitCodeAndKillAreReported) {
    auto ends = sh("exit 3", {});
    auto st = ends.wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 3);

    // exec replaces the shell with sleep, so the signal reaches the sleeping process itself and no
    // grandchild is left behind.
    auto hangs = sh("exec sleep 100", {});
    auto none = hangs.try_wait();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(hangs.signal(SIGKILL));
    auto killed = hangs.wait();
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->exited);
    EXPECT_EQ(killed->signal, SIGKILL);
    // Reaped: signalling again is a no-op, never a stray signal to a reused pid.
    EXPECT_TRUE(hangs.signal(SIGKILL));

    // It says when its trap is set, so a slow start cannot take the TERM before it.
    auto stubborn = sh("trap '' TERM; echo ready; while :; do sleep 0.05; done", piped_out());
    auto ready = stubborn.out().read_line(64, 10s);
    ASSERT_TRUE(ready && *ready && **ready == "ready");
    // The script ignores TERM, so after the 200 ms of grace terminate() has to fall back to KILL,
    // and the status names that signal.
    auto t = stubborn.terminate(200ms);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->signal, SIGKILL);
}

// A line longer than the cap is cut and its rest dropped up to the newline: with cap 4,
// "abcdefghij" gives "abcd" and the next read gives "ok". A line of exactly the cap is whole and
// leaves no empty line behind it.
TEST(Process, CappedLineReads) {
    struct Case {
        const char* script;
        size_t cap;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"printf 'one\\ntwo\\r\\nthree'", 64, {"one", "two", "three"}},
        {"printf 'abcdefghij\\nok\\n'", 4, {"abcd", "ok"}},
        {"printf 'abcd\\nxyz\\n'", 4, {"abcd", "xyz"}},
        {"head -c 100000 /dev/zero | tr '\\0' x; printf '\\nafter\\n'", 10, {"xxxxxxxxxx", "after"}},
        {"printf ''", 8, {}},
        {"printf '\\n\\n'", 8, {"", ""}},
    };
    for (const auto& c : cases) {
        auto child = sh(c.script, piped_out());
        std::vector<std::string> got;
        for (;;) {
            auto l = child.out().read_line(c.cap);
            ASSERT_TRUE(l) << l.error().describe();
            // The empty optional means the end of the stream. An empty line is a value holding an
            // empty string, so the two blank lines of the last case are both counted.
            if (!*l) break;
            got.push_back(**l);
        }
        EXPECT_EQ(got, c.lines) << c.script;
        EXPECT_TRUE(child.wait());
    }
}

// The child answers each line on both pipes, so one exchange is a write followed by a read from
// each.
TEST(Process, LineProtocolOverBothPipesAndTimeout) {
    process::Options o;
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    auto c = sh("while read l; do echo \"got $l\"; echo \"log $l\" >&2; done", o);
    for (const char* word : {"alpha", "beta"}) {
        ASSERT_TRUE(c.in().write_all(std::string(word) + "\n"));
        auto l = c.out().read_line(256, 5s);
        ASSERT_TRUE(l && *l);
        EXPECT_EQ(**l, std::string("got ") + word);
        auto e = c.err().read_line(256, 5s);
        ASSERT_TRUE(e && *e);
        EXPECT_EQ(**e, std::string("log ") + word);
    }
    // The shell is waiting for input and prints nothing, so the read runs into its limit. That is
    // an error of its own kind, unlike the end of the stream.
    auto silent = c.out().read_line(256, 50ms);
    ASSERT_FALSE(silent);
    EXPECT_TRUE(process::is_timeout(silent.error()));
    // Closing the input ends the shell's read loop, so the shell exits and its end of the output
    // closes. Without this the next read would time out and the wait would not return.
    c.in().close();
    auto eof = c.out().read_line(256, 5s);
    ASSERT_TRUE(eof);
    EXPECT_FALSE(*eof);
    auto st = c.wait();
    ASSERT_TRUE(st && st->success());
}

TEST(Process, ReadToEndIsCappedAndErrorsMerge) {
    auto small = sh("printf 12345", piped_out());
    auto all = small.out().read_to_end(5);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, "12345");

    auto big = sh("printf 123456", piped_out());
    // Six bytes against a cap of five is an error and not a shortened result, unlike a capped
    // line.
    EXPECT_FALSE(big.out().read_to_end(5));

    auto o = piped_out();
    // Both streams share one pipe, so the text arrives in the order in which the script wrote it.
    o.err_to_out = true;
    auto both = sh("echo out; echo err >&2", o);
    auto text = both.out().read_to_end(100);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "out\nerr\n");
}

TEST(Process, WritingToAGoneChildIsAnErrorNotTheEndOfTheProgram) {
    process::Options o;
    o.in = process::Stdio::Pipe;
    auto c = sh("exit 0", o);
    // Waiting first makes sure the child is gone, and with it the reader of the pipe, so the write
    // cannot succeed by landing in the pipe's buffer.
    ASSERT_TRUE(c.wait());
    const std::string block(1 << 16, 'x');
    auto w = c.in().write_all(block);
    EXPECT_FALSE(w);
}

TEST(Process, ChildSeesOnlyItsStandardStreams) {
    const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    // Numbers 0 to 2 are the standard streams, which the child has anyway, so the check means
    // something from 3 upwards.
    ASSERT_GE(leaky, 3);
    // The script exits with 1 when the descriptor's number exists in the child, so success means
    // it was not inherited.
    auto c = sh(fmt::format("test -e /proc/self/fd/{} && exit 1; exit 0", leaky), {});
    auto st = c.wait();
    ::close(leaky);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success()) << "descriptor leaked into the child";
}

TEST(Process, ExactReadsAndPassedDescriptors) {
    auto c = sh("printf 'abcdefg'", piped_out());
    char four[4], more[4];
    auto r = c.out().read_exact(four);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(std::string(four, 4), "abcd");
    // Seven bytes were printed and four are taken, so "efg" cannot fill the buffer. Ending part
    // way is an error, while ending before the first byte is an ordinary end of stream, as the
    // next child shows.
    EXPECT_FALSE(c.out().read_exact(more)) << "three bytes, then the end";
    auto none = sh("exit 0", piped_out());
    auto eof = none.out().read_exact(four);
    ASSERT_TRUE(eof);
    EXPECT_FALSE(*eof);

    // A program started from a descriptor, the way a checked installer is.
    TempDir dir;
    const fs::path prog = dir.path / "prog";
    std::ofstream(prog) << "#!/bin/sh\necho started from fd\n";
    fs::permissions(prog, fs::perms::owner_all);
    const int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    process::Options o = piped_out();
    o.pass_fds = {fd};
    // The first passed descriptor becomes number 3 in the child, whatever its number is here. It
    // must stay open across the exec, because the shell named in the script's first line opens the
    // script again through this path.
    auto f = process::spawn({"/proc/self/fd/3"}, o);
    ::close(fd);
    ASSERT_TRUE(f) << f.error().describe();
    auto line = f->out().read_line(100, 5s);
    ASSERT_TRUE(line && *line) << (line ? "eof" : line.error().describe());
    EXPECT_EQ(**line, "started from fd");
    EXPECT_TRUE(f->wait());

    // An open file as the child's standard input, read from where the descriptor stands.
    const int in = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ::lseek(in, 10, SEEK_SET);
    // Starting from fresh options also drops pass_fds, whose descriptor has been closed by now.
    o = piped_out();
    o.in = process::Stdio::Pipe;  // in_fd takes its place
    o.in_fd = in;
    auto cat = process::spawn({"cat"}, o);
    ::close(in);
    ASSERT_TRUE(cat) << cat.error().describe();
    EXPECT_FALSE(cat->in().is_open()) << "no pipe is made for a handed-over input";
    auto rest = cat->out().read_to_end(100);
    ASSERT_TRUE(rest);
    // The line "#!/bin/sh" and its newline take 10 bytes, so from offset 10 cat sees just the
    // second line.
    EXPECT_EQ(*rest, "echo started from fd\n");
    EXPECT_TRUE(cat->wait());
}

// An ignored signal stays ignored across exec, so a child would inherit the setting unless it is
// put back on the way. grep reads its own status, which shows what a started program really gets.
TEST(Process, IgnoredSigpipeIsNotPassedOn) {
    process::ignore_sigpipe();
    auto c = process::spawn({"grep", "^SigIgn:", "/proc/self/status"}, piped_out());
    ASSERT_TRUE(c);
    auto line = c->out().read_line(256);
    ASSERT_TRUE(line && *line);
    // "SigIgn:" is seven characters long; stoull skips the tab after it and reads the mask as
    // hexadecimal.
    const unsigned long long mask = std::stoull((**line).substr(7), nullptr, 16);
    // Signal n is bit n-1 of the mask, so SIGPIPE, number 13, is bit 12, or 0x1000.
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << **line;
    EXPECT_TRUE(c->wait());
}

TEST(Process, DetachedLaunchIsReaped) {
    StandIn launcher("ombrix-detached");
    auto pid = process::launch_detached({"ombrix-detached", "/some folder"});
    ASSERT_TRUE(pid) << pid.error().describe();
    // Nothing waits on a detached child, so the record file is the sign that it has run.
    ASSERT_TRUE(test::poll_until([&] { return fs::exists(launcher.record); }));
    EXPECT_EQ(launcher.args().at(1), "/some folder");
    // Once reaped the pid has no /proc entry (a zombie would keep one).
    EXPECT_TRUE(test::poll_until([&] { return !fs::exists(fmt::format("/proc/{}", *pid)); }));
}

TEST(Process, ConsoleRunsThroughTheTerminalEmulator) {
    StandIn terminal("x-terminal-emulator");
    auto pid = process::open_console({"/path/setup.sh", "with space"});
    ASSERT_TRUE(pid) << pid.error().describe();
    ASSERT_TRUE(test::poll_until([&] { return fs::exists(terminal.record); }));
    auto got = terminal.args();
    // Four entries: the terminal's own name, -e, and then the command with its argument, still
    // separate and not joined into one string.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], "-e");
    EXPECT_EQ(got[2], "/path/setup.sh");
    EXPECT_EQ(got[3], "with space");
}

TEST(Process, DestroyingOrReplacingARunningChildKillsAndReapsIt) {
    pid_t pid, replaced;
    {
        auto c = sh("exec sleep 100", {});
        pid = c.pid();
        replaced = pid;
        auto other = sh("exec sleep 100", {});
        replaced = other.pid();
        // Assigning over a running child must kill and reap it before the call returns; the check
        // below does not poll.
        other = sh("exit 0", {});
        EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", replaced)));
    }
    // The scope's end has destroyed the first child, which must be gone by the same rule.
    EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid)));
}

TEST(OpenFolder, AWeirdNameReachesTheBrowserAsOneAbsolutePathAndIsCreated) {
    StandIn browser("xdg-open");
    TempDir base;
    const std::string name = std::string("-my \"odd\" 'folder' \xff\xfe");
    const fs::path old_cwd = fs::current_path();
    // The path given to show() is relative, so the current folder decides where it lands. It is
    // put back before the first assertion, so a failure cannot leave later tests in a folder that
    // is about to be removed.
    fs::current_path(base.path);
    auto s = open_folder::show(fs::path(name) / "sub dir");
    fs::current_path(old_cwd);
    ASSERT_TRUE(s) << s.error().describe();
    ASSERT_TRUE(test::poll_until([&] { return fs::exists(browser.record); }));
    auto got = browser.args();
    ASSERT_EQ(got.size(), 2u);
    const fs::path expect = base.path / name / "sub dir";
    EXPECT_EQ(got[1], expect.string());
    // The leading slash matters because the name begins with a dash, which the browser could
    // otherwise take for an option.
    EXPECT_EQ(got[1].front(), '/');
    EXPECT_TRUE(fs::is_directory(expect));
}

TEST(OpenFolder, AMissingBrowserIsAnErrorNotACrash) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string old = ::getenv("PATH");
    TempDir empty;
    ::setenv("PATH", empty.path.c_str(), 1);
    // PATH now names an empty folder, so no xdg-open can be found. PATH is restored before the
    // check.
    auto s = open_folder::show(empty.path / "x");
    ::setenv("PATH", old.c_str(), 1);
    EXPECT_FALSE(s);
}
