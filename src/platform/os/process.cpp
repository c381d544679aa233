/*
 * Starts children with posix_spawnp and owns what comes back: spawn makes the pipes, describes the
 * child's descriptors as file actions, and returns a Child whose State holds the pid and the
 * parent's pipe ends. Pipe keeps bytes read beyond a line in a buffer, which read_line, read_exact
 * and read_to_end use up before they read the descriptor. Reaping goes through State::reap_locked
 * under a mutex, which keeps signals away from a reused pid. launch_detached hands its Child to a
 * reaper thread, and open_console puts a terminal command in front of the arguments.
 */
#include "platform/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/thread.hpp"

extern char** environ;

namespace ombrix::process {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// A raw status that is neither an exit nor a death by signal leaves the defaults, which describe()
// reports as "ended".
ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.exited = true;
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

// Setting fd to -1 makes a second call harmless; closing the same number twice could hit a
// descriptor another thread has just been given.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Closes whatever is still open when a spawn fails half-way.
struct FdPair {
    // The destructor matters on success too: it closes the child's ends in the parent. If the
    // parent kept the write end of an output pipe, reading that pipe would never reach end of
    // stream.
    int r = -1, w = -1;
    ~FdPair() {
        close_fd(r);
        close_fd(w);
    }
};

}  // namespace

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string ExitStatus::describe() const {
    if (exited) return fmt::format("exited with code {}", code);
    if (signal != 0) return fmt::format("ended by signal {} ({})", signal, ::strsignal(signal));
    return "ended";
}

// ---- Pipe ----

Pipe::Pipe(Pipe&& o) noexcept
    : fd_(o.fd_), pending_(std::move(o.pending_)), skipping_(o.skipping_), eof_(o.eof_) {
    o.fd_ = -1;
}

Pipe& Pipe::operator=(Pipe&& o) noexcept {
    // Without this check, moving a Pipe onto itself would close its own descriptor.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
        pending_ = std::move(o.pending_);
        skipping_ = o.skipping_;
        eof_ = o.eof_;
    }
    return *this;
}

Pipe::~Pipe() { close(); }

void Pipe::close() { close_fd(fd_); }

// Goes straight to the descriptor and past pending_, so bytes that read_line has already buffered
// do not show up here. Only an interrupted read is repeated.
Result<std::size_t> Pipe::read_some(std::span<char> buf) {
    if (fd_ < 0) return fail("pipe is closed");
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail("read from child: {}", errno_text(errno));
    }
}

Result<std::optional<std::string>> Pipe::read_line(std::size_t cap,
                                                   std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    // Fixed once on entry, so a child that trickles out bytes without a newline cannot stretch the
    // wait.
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        // Each pass first tries to answer from pending_ and reads more only when that fails. With
        // cap 4, a buffered "abcdefgh\nxy\n" gives "abcd" on this call and "xy" on the next.
        const auto nl = pending_.find('\n');
        if (skipping_) {
            if (nl == std::string::npos) {
                pending_.clear();
            } else {
                pending_.erase(0, nl + 1);
                skipping_ = false;
                continue;
            }
        } else if (nl != std::string::npos) {
            std::string line = pending_.substr(0, std::min(nl, cap));
            pending_.erase(0, nl + 1);
            // Only a line that fitted within cap loses its "\r"; in a cut line the last character
            // is content, not part of the line ending.
            if (!line.empty() && line.back() == '\r' && nl <= cap) line.pop_back();
            return std::optional<std::string>(std::move(line));
        } else if (pending_.size() > cap) {
            // No newline yet, but already over cap: the head goes out now, and skipping_ makes
            // later calls drop input up to and including the next newline.
            std::string line = pending_.substr(0, cap);
            pending_.clear();
            skipping_ = true;
            return std::optional<std::string>(std::move(line));
        }
        if (eof_) {
            // A last line without a newline is still handed out below, but the tail of a cut line
            // is not.
            if (pending_.empty() || skipping_) return std::optional<std::string>();
            std::string line = std::move(pending_);
            pending_.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        if (fd_ < 0) return fail("pipe is closed");
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return fail("{}", kTimedOut);
            pollfd p{fd_, POLLIN, 0};
            // The bound of 1 << 30 keeps a large timeout within the int that poll takes.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail("poll on child pipe: {}", errno_text(errno));
            if (r == 0) return fail("{}", kTimedOut);
        }
        char buf[4096];
        auto n = read_some(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0)
            eof_ = true;
        else
            pending_.append(buf, *n);
    }
}

Result<bool> Pipe::read_exact(std::span<char> buf) {
    // Buffered bytes come first: with 3 in pending_ and a buffer of 10, the first read asks for
    // the remaining 7. An empty buffer gives true without reading.
    std::size_t got = std::min(pending_.size(), buf.size());
    std::copy_n(pending_.data(), got, buf.data());
    pending_.erase(0, got);
    while (got < buf.size()) {
        auto n = read_some(buf.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            eof_ = true;
            // got includes the bytes taken from pending_, so false means that nothing at all was
            // delivered.
            if (got == 0) return false;
            return fail("child's output ended after {} of {} bytes", got, buf.size());
        }
        got += *n;
    }
    return true;
}

Result<std::string> Pipe::read_to_end(std::size_t cap) {
    // The buffered bytes count towards the cap as well. The size is tested before each append, so
    // out never grows past cap; on an error, the bytes already taken are gone for later reads.
    std::string out = std::move(pending_);
    pending_.clear();
    if (out.size() > cap) return fail("child wrote more than {} bytes", cap);
    if (eof_) return out;
    char buf[4096];
    for (;;) {
        auto n = read_some(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (out.size() + *n > cap) return fail("child wrote more than {} bytes", cap);
        out.append(buf, *n);
    }
    eof_ = true;
    return out;
}

Status Pipe::write_all(std::string_view data) {
    if (fd_ < 0) return fail("pipe is closed");
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write to child: {}", errno_text(errno));
        }
        // write may accept only part of the data, so the view shrinks by that much and the loop
        // goes on. An error does not say how much had gone out before it.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// ---- Child ----

struct Child::State {
    pid_t pid = -1;
    std::mutex mu;  // guards reaped/status; the pid is signalled only while unreaped
    bool reaped = false;
    ExitStatus status;
    Pipe in, out, err;

    // Reaps when the child has ended; call with mu held.
    Result<bool> reap_locked(int flags) {
        // A pid can be reaped only once, so the first success is kept in status and later calls
        // answer from it.
        if (reaped) return true;
        int raw = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid, &raw, flags);
            if (r == pid) break;
            // Happens only with WNOHANG: the child is still running.
            if (r == 0) return false;
            if (errno == EINTR) continue;
            return fail("wait for child {}: {}", pid, errno_text(errno));
        }
        status = decode(raw);
        reaped = true;
        return true;
    }
};

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // Must come before the assignment: replacing state_ alone would drop the old pid while its
        // child runs on, with nobody left to reap it.
        end_child();
        state_ = std::move(o.state_);
    }
    return *this;
}

Child::~Child() { end_child(); }

// The pipes are closed first, then a child that still runs is killed and reaped. SIGKILL goes out
// under the same lock as the check that found it unreaped, so the pid is still this child's.
// wait() takes mu itself, so it is called only after that lock is released.
void Child::end_child() {
    if (!state_) return;
    state_->in.close();
    state_->out.close();
    state_->err.close();
    bool running = false;
    {
        std::lock_guard lk(state_->mu);
        auto r = state_->reap_locked(WNOHANG);
        running = r && !*r;
        if (running) ::kill(state_->pid, SIGKILL);
    }
    if (running) (void)wait();
    state_.reset();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }
// These three need a valid Child, as state_ is dereferenced without a check; pid() gives -1
// instead.
Pipe& Child::in() { return state_->in; }
Pipe& Child::out() { return state_->out; }
Pipe& Child::err() { return state_->err; }

Result<ExitStatus> Child::wait() {
    if (!state_) return fail("no child");
    {
        std::lock_guard lk(state_->mu);
        if (state_->reaped) return state_->status;
    }
    // Wait without reaping, so a concurrent signal() still meets the (zombie) child, not a reused pid.
    siginfo_t info{};
    // mu is not held while this blocks, so signal() and try_wait() from other threads are not held
    // up until the child ends.
    while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) break;  // reaped meanwhile by another waiter
        return fail("wait for child {}: {}", state_->pid, errno_text(errno));
    }
    std::lock_guard lk(state_->mu);
    // The child has ended by now, so waitpid has no long wait here. If another waiter was faster,
    // reaped is set and its stored status is returned.
    auto r = state_->reap_locked(0);
    if (!r) return std::unexpected(r.error());
    return state_->status;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (!state_) return fail("no child");
    std::lock_guard lk(state_->mu);
    auto r = state_->reap_locked(WNOHANG);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(state_->status);
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The limit is tested after the try, so a limit of zero still looks once. Between tries
        // the thread sleeps 2 ms.
        auto r = try_wait();
        if (!r || *r) return r;
        if (std::chrono::steady_clock::now() >= end) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Status Child::signal(int sig) {
    if (!state_) return fail("no child");
    std::lock_guard lk(state_->mu);
    // The child is gone and its pid may belong to another process, so this counts as success
    // without sending anything.
    if (state_->reaped) return {};
    if (::kill(state_->pid, sig) < 0) return fail("signal child {}: {}", state_->pid, errno_text(errno));
    return {};
}

Result<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
    // A child that has already ended takes the short way: signal() succeeds and the first try in
    // wait_for returns its status.
    if (auto s = signal(SIGTERM); !s) return std::unexpected(s.error());
    auto r = wait_for(grace);
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
    if (auto s = signal(SIGKILL); !s) return std::unexpected(s.error());
    // SIGKILL cannot be caught or ignored, so this wait has no limit.
    return wait();
}

// ---- spawn ----

Result<Child> spawn(const std::vector<std::string>& argv, const Options& opts) {
    if (argv.empty() || argv[0].empty()) return fail("no program to start");
    // Arguments are passed as C strings, so one with a NUL inside would reach the child cut short.
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) return fail("argument holds a NUL byte");
    ignore_sigpipe();

    FdPair pin, pout, perr;
    auto make_pipe = [](FdPair& p) -> Status {
        int fds[2];
        // O_CLOEXEC also keeps these ends out of children that other threads start at the same
        // moment. The flag is not copied by dup2, so the child's 0, 1 and 2 stay open.
        if (::pipe2(fds, O_CLOEXEC) < 0) return fail("pipe: {}", errno_text(errno));
        p.r = fds[0];
        p.w = fds[1];
        return {};
    };
    if (opts.in == Stdio::Pipe && opts.in_fd < 0)
        if (auto s = make_pipe(pin); !s) return std::unexpected(s.error());
    if (opts.out == Stdio::Pipe)
        if (auto s = make_pipe(pout); !s) return std::unexpected(s.error());
    if (opts.err == Stdio::Pipe && !opts.err_to_out)
        if (auto s = make_pipe(perr); !s) return std::unexpected(s.error());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    // Describes one standard stream; Inherit adds no action, so the child keeps the parent's
    // descriptor.
    auto wire = [&](Stdio mode, int target, int pipe_end, int null_flags) {
        if (mode == Stdio::Pipe)
            posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
        else if (mode == Stdio::Null)
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    };
    if (opts.in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, opts.in_fd, 0);
    else
        wire(opts.in, 0, pin.r, O_RDONLY);
    wire(opts.out, 1, pout.w, O_WRONLY);
    // File actions run in the order they were added, so descriptor 1 already has its final target
    // when 2 becomes a copy of it.
    if (opts.err_to_out)
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        wire(opts.err, 2, perr.w, O_WRONLY);
    if (opts.working_dir) posix_spawn_file_actions_addchdir_np(&fa, opts.working_dir->c_str());
    // Passed descriptors go through copies above the targets, so no target overwrites a source.
    std::vector<int> copies;
    struct CloseCopies {
        std::vector<int>& fds;
        ~CloseCopies() {
            for (int& fd : fds) close_fd(fd);
        }
    } close_copies{copies};
    // With two passed descriptors this is 5: the copies land at 5 or above, the targets are 3 and
    // 4, and the child closes everything from 5 up, the copies included.
    const int first_free = 3 + static_cast<int>(opts.pass_fds.size());
    for (std::size_t i = 0; i < opts.pass_fds.size(); ++i) {
        const int c = ::fcntl(opts.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
        if (c < 0) return fail("pass descriptor {}: {}", opts.pass_fds[i], errno_text(errno));
        copies.push_back(c);
    }
    // Comes after the standard streams: 3 and up may be the numbers of pipe ends, which have been
    // duplicated onto 0 to 2 by then.
    for (std::size_t i = 0; i < copies.size(); ++i)
        posix_spawn_file_actions_adddup2(&fa, copies[i], 3 + static_cast<int>(i));
    // Descriptors the program opened without close-on-exec must not leak into children either.
    posix_spawn_file_actions_addclosefrom_np(&fa, first_free);

    // Default dispositions and an empty mask: the child must not inherit the ignored SIGPIPE or
    // signals a thread of ours has blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
    // returns.
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
    // posix_spawnp returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) return fail("cannot start {}: {}", argv[0], errno_text(rc));

    Child c;
    c.state_ = std::make_unique<Child::State>();
    c.state_->pid = pid;
    if (opts.in == Stdio::Pipe && opts.in_fd < 0) {
        c.state_->in = Pipe(pin.w);
        // The Pipe owns the descriptor now; left in the pair, it would be closed a second time
        // when spawn returns.
        pin.w = -1;
    }
    if (opts.out == Stdio::Pipe) {
        c.state_->out = Pipe(pout.r);
        pout.r = -1;
    }
    if (opts.err == Stdio::Pipe && !opts.err_to_out) {
        c.state_->err = Pipe(perr.r);
        perr.r = -1;
    }
    return c;
}

Result<pid_t> launch_detached(const std::vector<std::string>& argv) {
    Options o;
    o.in = Stdio::Null;
    o.new_session = true;
    auto c = spawn(argv, o);
    if (!c) return std::unexpected(c.error());
    // Read before the move below, which leaves *c without its state.
    const pid_t pid = c->pid();
    // Shared between the thread's body and this function, so the Child is still at hand when the
    // thread cannot be started.
    auto held = std::make_shared<Child>(std::move(*c));
    auto t = NamedThread::spawn("child reaper", [held] { (void)held->wait(); });
    // If held kept the Child, its destructor would kill the program on return; moving it into an
    // object that is never deleted prevents that.
    if (!t) {
        // Without a reaper it stays a zombie once it ends, which beats killing what the user opened.
        new Child(std::move(*held));
        return pid;
    }
    t->detach();
    return pid;
}

Result<pid_t> open_console(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("no program for the console");
    // {"top", "-d", "5"} becomes x-terminal-emulator -e top -d 5. The pid returned is that of the
    // terminal command, not of the program inside it.
    std::vector<std::string> full{"x-terminal-emulator", "-e"};
    full.insert(full.end(), argv.begin(), argv.end());
    return context(launch_detached(full), "open a console");
}

}  // namespace ombrix::process
