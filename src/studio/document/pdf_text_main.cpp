// ombrix-pdf-text: prints the text layer of the PDF on standard input, page by page in
// reading order, as UTF-8. The importer runs it as a child because a hostile PDF can crash
// the PDF library or keep it busy; the limits it is given are set here, before the file is
// touched. Exit codes are read by pdf.cpp.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "studio/document/pdf_helper_protocol.hpp"

namespace {

using namespace ombrix::reader::pdf_helper;

bool parse_arg(std::string_view s, unsigned long& out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit r{soft, hard};
    ::setrlimit(resource, &r);
}

bool write_all(const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(1, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void quiet(const std::string&, void*) {}

// The PDF library aborts when malloc fails; malloc has left ENOMEM behind then, which tells a
// memory limit from a real crash.
void on_abort(int) {
    if (errno == ENOMEM) ::_exit(kExitOutOfMemory);
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long memory_mib = 0, cpu_seconds = 0;
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string_view name = argv[k];
        unsigned long* slot = name == kMemoryArg ? &memory_mib : name == kCpuArg ? &cpu_seconds : nullptr;
        if (!slot || !parse_arg(argv[k + 1], *slot)) return kExitUsage;
    }
    if (argc % 2 == 0) return kExitUsage;

    // Out of memory ends the process with its own code rather than an exception.
    std::set_new_handler([] { ::_exit(kExitOutOfMemory); });
    ::signal(SIGABRT, on_abort);
    set_limit(RLIMIT_CORE, 0, 0);
    if (cpu_seconds > 0) set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers reserve terabytes of address space up front, so only plain builds cap it.
    if (memory_mib > 0) set_limit(RLIMIT_AS, rlim_t{memory_mib} << 20, rlim_t{memory_mib} << 20);
#endif
    poppler::set_debug_error_function(quiet, nullptr);

    std::vector<char> file;
    char buf[1 << 16];
    while (true) {
        const ssize_t got = ::read(0, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return kExitDamaged;
        if (got == 0) break;
        file.insert(file.end(), buf, buf + got);
    }
    if (file.size() > static_cast<std::size_t>(INT32_MAX)) return kExitDamaged;

    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(file.data(), static_cast<int>(file.size())));
    if (!doc) return kExitDamaged;
    if (doc->is_locked()) return kExitLocked;

    const int pages = doc->pages();
    if (pages <= 0) return kExitDamaged;
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        poppler::byte_array text = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        text.push_back('\n');
        // A closed pipe means the reader has all it wants.
        if (!write_all(text.data(), text.size())) return kExitOk;
    }
    return kExitOk;
}
