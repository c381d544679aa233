/*
 * Starts a helper, gathers its standard output through a pipe and reports how it ended. One
 * deadline, set right after the start, covers both the reading and the wait for the exit. Passing
 * that deadline or the output cap brings SIGKILL, and the child is still waited for before its
 * outcome goes back.
 */
#include "studio/document/child_process.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>

#include "platform/os/process.hpp"

namespace ombrix::reader {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, for poll(); never negative.
std::chrono::milliseconds left(Clock::time_point deadline) {
    // The floor of zero matters because poll() takes a negative timeout as no limit at all.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
}

}  // namespace

Result<ChildOutcome> run_child(const ChildRun& run) {
    if (run.argv.empty() || run.argv[0].empty() || run.argv[0][0] != '/')
        return fail("helper program path must be absolute");
    process::Options opts;
    opts.in = process::Stdio::Null;
    opts.in_fd = run.input_fd;
    opts.out = process::Stdio::Pipe;
    opts.err = process::Stdio::Null;
    auto child = process::spawn(run.argv, opts);
    if (!child) return std::unexpected(std::move(child.error()));

    const auto deadline = Clock::now() + run.wall;
    ChildOutcome outcome;
    bool killed = false;
    auto kill_child = [&](ChildOutcome::End why) {
        if (!killed) (void)child->signal(SIGKILL);
        killed = true;
        outcome.end = why;
    };

    // Read until end of file, the cap or the deadline.
    std::array<char, 1 << 16> buf;
    process::Pipe& out = child->out();
    while (!killed) {
        pollfd p{out.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left(deadline).count(), 1 << 30)));
        // The next round works out the time left afresh, so interruptions do not extend the
        // deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            kill_child(ChildOutcome::End::TimedOut);
            break;
        }
        // No read asks for more than room, so the subtraction cannot wrap. With a cap of 100 and
        // 100 bytes held, room is 0 and one extra byte is requested: end of file means an exact
        // fit, a byte means OutputCapped.
        const std::size_t room = run.output_cap - outcome.output.size();
        auto got = out.read_some(std::span<char>(buf.data(), std::min(buf.size(), room == 0 ? std::size_t{1} : room)));
        if (!got || *got == 0) break;
        if (room == 0) {
            kill_child(ChildOutcome::End::OutputCapped);
            break;
        }
        outcome.output.append(buf.data(), *got);
    }
    out.close();

    // The child closed its output; it should be ending. Wait for it under the same deadline.
    if (!killed) {
        auto status = child->wait_for(left(deadline));
        if (status && !*status) kill_child(ChildOutcome::End::TimedOut);
    }
    auto status = child->wait();
    if (!status) return std::unexpected(std::move(status.error()));
    // The reason for the kill stands even if the child ended by itself just before the signal.
    if (killed) {
        outcome.code = SIGKILL;
        return outcome;
    }
    outcome.end = status->exited ? ChildOutcome::End::Exited : ChildOutcome::End::Signalled;
    outcome.code = status->exited ? status->code : status->signal;
    return outcome;
}

}  // namespace ombrix::reader
