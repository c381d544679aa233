/*
 * Gets the text of a PDF by running a helper program on it and collecting what the helper prints.
 * pdf_extract_text copies the bytes into an in-memory file, gives that to the child as input with
 * the limits as arguments, and turns the outcome into text or a message. How the child ended is
 * examined before its code, because the code is a signal number after a signal and an exit code
 * after a normal exit.
 */
#include "studio/document/pdf.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "studio/document/child_process.hpp"
#include "studio/document/pdf_helper_protocol.hpp"
#include "studio/document/text.hpp"

namespace ombrix::reader {

namespace fs = std::filesystem;

fs::path pdf_helper_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = exe.parent_path() / pdf_helper::kProgramName;
        // An error here counts as not found and falls through to the path from the build.
        if (fs::is_regular_file(beside, ec)) return beside;
    }
    return OMBRIX_PDF_HELPER_BUILT;
}

namespace {

// The file's bytes in an anonymous in-memory file, handed to the helper as its input; no
// pipe to keep fed while it works.
Result<int> memory_file(std::string_view bytes) {
    const int fd = ::memfd_create("ombrix-pdf", MFD_CLOEXEC);
    if (fd < 0) return fail("memfd_create: {}", std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write stored nothing, so it is repeated from the same offset.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int err = errno;
            ::close(fd);
            return fail("writing the PDF for its reader: {}", std::strerror(err));
        }
        done += static_cast<std::size_t>(w);
    }
    ::lseek(fd, 0, SEEK_SET);
    // The writes left the offset at the end, where the helper would read nothing, hence the
    // rewind. The caller now owns fd and has to close it.
    return fd;
}

}  // namespace

Result<std::string> pdf_extract_text(std::string_view file, const PdfLimits& limits) {
    auto input = memory_file(file);
    if (!input) return fail_with(std::move(input.error()).with_context("PDF could not be handed to its reader"));
    ChildRun run;
    run.argv = {pdf_helper_path().string(),
                std::string(pdf_helper::kMemoryArg), std::to_string(limits.memory_mib),
                std::string(pdf_helper::kCpuArg), std::to_string(limits.cpu_seconds)};
    run.input_fd = *input;
    run.wall = limits.wall;
    run.output_cap = kMaxDocumentText;
    auto outcome = run_child(run);
    ::close(*input);
    if (!outcome) return fail_with(std::move(outcome.error()).with_context("PDF reader could not be started"));

    using End = ChildOutcome::End;
    // Milliseconds to seconds for the message: the default 90000 prints as "90 s", and 1500 as
    // "1.5 s".
    const double wall_s = static_cast<double>(limits.wall.count()) / 1000.0;
    switch (outcome->end) {
        case End::OutputCapped:
            // A text beyond what the reader holds: keep its readable part.
            cut_text(outcome->output);
            return std::move(outcome->output);
        case End::TimedOut:
            return fail("PDF reading was stopped after {:g} s; the file may be damaged or hostile.", wall_s);
        case End::Signalled:
            // SIGXCPU comes from the CPU limit that the helper sets on itself from the argument
            // above; other signals are reported as a crash.
            if (outcome->code == SIGXCPU)
                return fail("PDF reading was stopped after {} s of work; the file may be damaged or hostile.",
                            limits.cpu_seconds);
            return fail("PDF reader crashed on this file (signal {}); the file may be damaged or hostile.",
                        outcome->code);
        case End::Exited:
            break;
    }
    switch (outcome->code) {
        case pdf_helper::kExitOk:
            // Empty is not enough as a test: the helper writes a newline after each page's text,
            // so three scanned pages can arrive as three newlines.
            if (!has_visible_text(outcome->output)) return fail("{}", kPdfNoTextLayer);
            return std::move(outcome->output);
        case pdf_helper::kExitDamaged: return fail("{}", kPdfDamaged);
        case pdf_helper::kExitLocked: return fail("{}", kPdfLocked);
        case pdf_helper::kExitOutOfMemory:
            return fail("PDF reading was stopped at its memory limit of {} MiB; the file may be damaged or hostile.",
                        limits.memory_mib);
        default:
            return fail("PDF reader failed on this file (exit code {}).", outcome->code);
    }
}

}  // namespace ombrix::reader
