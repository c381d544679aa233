#include "studio/document/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ombrix::reader {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Milliseconds left before the deadline, for poll(); never negative.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

ChildOutcome::End ended_by(int status, int& code) {
    if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
        return ChildOutcome::End::Exited;
    }
    code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return ChildOutcome::End::Signalled;
}

}  // namespace

Result<ChildOutcome> run_child(const ChildRun& run) {
    if (run.argv.empty() || run.argv[0].empty() || run.argv[0][0] != '/')
        return fail("helper program path must be absolute");
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
    Fd out_r(pipe_fds[0]), out_w(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (run.input_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, run.input_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // The child starts with default signal handling and nothing blocked, whatever this
    // process has set up (an ignored SIGPIPE, a blocked SIGCHLD).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(run.argv.size() + 1);
    for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("could not start {}: {}", run.argv[0], std::strerror(rc));
    out_w.reset();

    const auto deadline = Clock::now() + run.wall;
    ChildOutcome outcome;
    bool killed = false;
    auto kill_child = [&](ChildOutcome::End why) {
        if (!killed) ::kill(pid, SIGKILL);
        killed = true;
        outcome.end = why;
    };

    // Read until end of file, the cap or the deadline.
    char buf[1 << 16];
    while (!killed) {
        pollfd p{out_r.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, ms_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            kill_child(ChildOutcome::End::TimedOut);
            break;
        }
        const std::size_t room = run.output_cap - outcome.output.size();
        const ssize_t got = ::read(out_r.get(), buf, std::min(sizeof buf, room == 0 ? std::size_t{1} : room));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (room == 0) {
            kill_child(ChildOutcome::End::OutputCapped);
            break;
        }
        outcome.output.append(buf, static_cast<std::size_t>(got));
    }
    out_r.reset();

    // The child closed its output; it should be ending. Wait for it under the same deadline.
    int status = 0;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    Fd pid_watch(pidfd);
    while (true) {
        const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (w == 0) {
            if (ms_left(deadline) == 0) {
                kill_child(ChildOutcome::End::TimedOut);
                continue;
            }
            if (pid_watch.get() >= 0) {
                pollfd p{pid_watch.get(), POLLIN, 0};
                ::poll(&p, 1, ms_left(deadline));
            } else {
                ::usleep(2000);
            }
        }
    }
    if (!killed) outcome.end = ended_by(status, outcome.code);
    else if (outcome.end == ChildOutcome::End::TimedOut || outcome.end == ChildOutcome::End::OutputCapped)
        outcome.code = SIGKILL;
    return outcome;
}

}  // namespace ombrix::reader
