#pragma once
// Child programs: started with posix_spawn from an argument vector (never through a shell), with
// optional pipes to its standard streams. The parent ignores SIGPIPE, so writing to a child that has
// gone away is an error, not the end of the program. Line reads are capped, so a runaway child
// cannot make the program hold an unbounded line.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ombrix::process {

// What a child's standard stream is connected to.
enum class Stdio {
    Inherit,  // the program's own
    Null,     // /dev/null
    Pipe,     // a pipe the parent reads or writes
};

struct Options {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    bool err_to_out = false;  // standard error goes wherever standard output goes
    std::optional<std::filesystem::path> working_dir;
    bool new_session = false;  // own session and process group, away from the program's terminal
    // Descriptors the child gets as 3, 4, ... in this order (everything else above 2 is closed),
    // e.g. to start a program from the descriptor it was checked through: "/proc/self/fd/3".
    std::vector<int> pass_fds;
    // An open descriptor that becomes the child's standard input in place of `in` (for example a
    // file handed over whole, with no pipe to keep fed); -1 for none.
    int in_fd = -1;
};

struct ExitStatus {
    bool exited = false;  // ended by itself, with `code`
    int code = -1;
    int signal = 0;  // the signal that ended it, when not `exited`

    [[nodiscard]] bool success() const { return exited && code == 0; }
    [[nodiscard]] std::string describe() const;
};

// The message of a line read that ran out of time (see is_timeout).
inline constexpr std::string_view kTimedOut = "timed out waiting for a line from the child";
[[nodiscard]] inline bool is_timeout(const Error& e) { return e.message == kTimedOut; }

// The parent's end of one pipe: capped line reads, raw reads, all-or-error writes.
class Pipe {
public:
    Pipe() = default;
    explicit Pipe(int fd) : fd_(fd) {}
    Pipe(Pipe&& o) noexcept;
    Pipe& operator=(Pipe&& o) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe();

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    void close();

    // Up to buf.size() bytes as they arrive; 0 at end of stream.
    Result<std::size_t> read_some(std::span<char> buf);
    // The next line without its "\n" (a trailing "\r" is dropped too); nullopt at end of stream.
    // A line longer than `cap` bytes comes back cut to `cap`, and the rest of it is skipped.
    // With a timeout, no whole line in time is an error for which is_timeout holds.
    Result<std::optional<std::string>> read_line(std::size_t cap,
                                                 std::optional<std::chrono::milliseconds> timeout = {});
    // Exactly buf.size() bytes: true when they came, false at a clean end of stream before the
    // first byte; an end of stream inside them is an error.
    Result<bool> read_exact(std::span<char> buf);
    // Everything up to end of stream; more than `cap` bytes is an error.
    Result<std::string> read_to_end(std::size_t cap);
    // All of `data`, or an error (a closed reader gives "broken pipe").
    Status write_all(std::string_view data);

private:
    int fd_ = -1;
    std::string pending_;  // read past the last line handed out
    bool skipping_ = false;  // inside the tail of an over-long line
    bool eof_ = false;
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running is killed and reaped, so nothing outlives its owner by accident.
    ~Child();

    [[nodiscard]] pid_t pid() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

    // The parent's ends of the pipes asked for (others are closed). Each may be used from its own
    // thread, e.g. a log thread on standard error while the owner talks over the other two.
    Pipe& in();
    Pipe& out();
    Pipe& err();

    // Blocks until the child ends, then reaps it. Safe alongside `signal` from another thread.
    Result<ExitStatus> wait();
    // The status once the child has ended, else nullopt; never blocks.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits at most `limit`; nullopt when it is still running.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // Sends a signal unless the child has already been reaped (so never to a reused pid).
    Status signal(int sig);
    // SIGTERM, up to `grace` to end, then SIGKILL; reaps it.
    Result<ExitStatus> terminate(std::chrono::milliseconds grace);

private:
    friend Result<Child> spawn(const std::vector<std::string>&, const Options&);
    void end_child();
    struct State;
    std::unique_ptr<State> state_;
};

// Starts argv[0], looked up on PATH when it has no "/".
Result<Child> spawn(const std::vector<std::string>& argv, const Options& opts = {});

// Starts a program the user sees on its own (a folder window, a terminal): standard input from
// /dev/null, its own session, and reaped in the background when it ends, so it leaves no zombie.
Result<pid_t> launch_detached(const std::vector<std::string>& argv);

// A console window of its own running argv: `x-terminal-emulator -e argv...`.
Result<pid_t> open_console(const std::vector<std::string>& argv);

// Sets SIGPIPE to ignored for the whole program (done by every spawn; idempotent).
void ignore_sigpipe();

}  // namespace ombrix::process
