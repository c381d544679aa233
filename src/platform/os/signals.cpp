#include "platform/os/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ombrix::signals {
namespace {
int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_quit = 0;
volatile sig_atomic_t g_at_once = 1;  // until someone takes quits through the pipe
std::atomic<bool> g_installed{false};

void on_signal(int sig) {
    if (g_at_once) {
        // Nothing is open that a quit must save yet: end as the signal would.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    const int saved = errno;  // the interrupted code may be about to read it
    g_quit = 1;
    char b = 1;
    [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);  // async-signal-safe
    errno = saved;
}
}  // namespace

bool install_quit_handlers() {
    if (g_installed.exchange(true)) return g_pipe[0] >= 0;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = &on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

void take_quits_through_pipe() { g_at_once = 0; }

int quit_fd() { return g_pipe[0]; }
bool quit_requested() { return g_quit != 0; }

}  // namespace ombrix::signals
