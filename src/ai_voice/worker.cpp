/*
 * Starts the Python worker and reads what it sends back. spawn_rvc_worker gives the caller the
 * child with its packet pipes, and moves the error pipe to a detached thread that passes each line
 * to rvc_log_line. Packets are read through RvcPipeSource, which waits in short slices so that it
 * notices the stop flag. Start-up and the log thread report through one shared status cell.
 */
#include "ai_voice/worker.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ai_voice/folders.hpp"
#include "common/thread.hpp"
#include "studio/document/text.hpp"

namespace fs = std::filesystem;

namespace ombrix {
namespace {

constexpr std::string_view kErrPrefix = "[RVC] ERR ";
constexpr std::size_t kLogLineCap = 8192;
constexpr int kPollSliceMs = 20;

// With the error_code overload, a path that cannot be examined counts as no file instead of
// throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A write may take only part of the text, so the loop goes on with the rest. An interrupted call
// is retried; after another failure the remainder is dropped.
void write_stderr(std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<RvcWorker> spawn_rvc_worker(const SharedRvcStatus& status, const fs::path& ai_voice) {
    const fs::path python = rvc_interpreter(ai_voice);
    const fs::path script = ai_voice / kRvcWorkerScript;
    if (!is_file(python) || !is_file(script)) {
        status->set(RvcNotInstalled{});
        return std::nullopt;
    }
    process::Options opts;
    opts.in = process::Stdio::Pipe;
    opts.out = process::Stdio::Pipe;
    opts.err = process::Stdio::Pipe;
    opts.working_dir = ai_voice;
    // "-u" stops Python from buffering its output, which could hold replies back. The script path
    // is made absolute because the child runs in another folder.
    auto child = process::spawn({python.native(), "-u", fs::absolute(script).native()}, opts);
    if (!child) {
        status->set(RvcError{"Failed to start RVC worker: " + child.error().describe()});
        return std::nullopt;
    }
    RvcWorker w{std::move(*child)};
    process::Pipe err = std::move(w.child.err());
    // The lambda holds its own reference to the status cell, so the cell lives as long as the
    // detached thread needs it.
    auto log = NamedThread::spawn("ombrix-rvc-log", [p = std::make_shared<process::Pipe>(std::move(err)), status]() mutable {
        rvc_log_thread(std::move(*p), status);
    });
    if (log) log->detach();  // when it cannot start, its share of the pipe closes with the lambda
    return w;
}

void rvc_log_line(std::string_view line, RvcStatusCell& status) {
    std::string copy(line);
    copy += '\n';
    write_stderr(copy);
    // "[RVC] ERR no model" sets the error text "no model"; a line without the prefix leaves the
    // status as it was.
    if (line.size() >= kErrPrefix.size() && line.substr(0, kErrPrefix.size()) == kErrPrefix)
        status.set(RvcError{std::string(line.substr(kErrPrefix.size()))});
}

void rvc_log_thread(process::Pipe err, SharedRvcStatus status) {
    for (;;) {
        auto line = err.read_line(kLogLineCap);
        // The first test catches a read error, the second the end of the stream.
        if (!line || !*line) return;
        // A line that is not text is passed over; the stream is still drained, so a worker that
        // goes on writing never blocks on a full pipe or meets a closed one.
        if (!reader::is_valid_utf8(**line)) continue;
        rvc_log_line(**line, *status);
    }
}

Result<bool> RvcPipeSource::read_exact(std::span<char> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        // Checked on every round, so with a silent worker the flag is seen after about 20 ms. An
        // empty buffer never enters the loop and succeeds at once.
        if (stop_.load(std::memory_order_acquire)) return fail("{}", kRvcShuttingDown);
        if (!pipe_.is_open()) return fail("pipe is closed");
        pollfd pfd{pipe_.fd(), POLLIN, 0};
        const int r = ::poll(&pfd, 1, kPollSliceMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail("poll: {}", std::strerror(errno));
        if (r == 0) continue;
        // May return fewer bytes than asked for, so each read continues behind those already held.
        // A hang-up also wakes poll and then shows as a read of 0.
        auto n = pipe_.read_some(buf.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            // An end at 0 of 16 bytes is a clean close; at 7 of 16 it is an error.
            if (got == 0) return false;
            return fail("worker's output ended after {} of {} bytes", got, buf.size());
        }
        got += *n;
    }
    return true;
}

}  // namespace ombrix
