/*
 * Starts a child process with pipes on its standard input and output, and later kills and reaps
 * it. spawn_child returns the process id and the caller's two pipe ends. The caller owns them
 * until it passes them to end_child.
 */
#include "studio/speech/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace ombrix::speech {
namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Result<ChildPipes> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // A write to a child that has gone must fail with EPIPE, not end the program.
    static std::once_flag sigpipe_once;
    std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

    // Both ends are close-on-exec; dup2 in the child clears that flag on the copies, so only
    // descriptors 0 and 1 carry over.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, as the close calls may change errno.
        const int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return fail("pipe: {}", std::strerror(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_s;
    argv_s.push_back(program.string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into argv_s, which must be complete before they are taken and must
    // outlive the spawn.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so rc is reported and not errno.
    const int rc = ::posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return fail("could not start {}: {}", program.string(), std::strerror(rc));
    }
    return ChildPipes{pid, in[1], out[0]};
}

void end_child(ChildPipes& c) {
    close_fd(c.stdin_fd);
    if (c.pid > 0) {
        ::kill(c.pid, SIGKILL);
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // With pid at -1, a second call signals nobody.
    c.pid = -1;
}

}  // namespace ombrix::speech
