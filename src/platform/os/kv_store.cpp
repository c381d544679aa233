/*
 * Stores and fetches values as files in one folder. A write goes to a dot-prefixed temporary file
 * in that folder, is flushed, and is then renamed over the target, after which the folder is
 * flushed too. Methods that touch a file first check the key with valid_key, since it becomes the
 * file name.
 */
#include "platform/os/kv_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/paths.hpp"

namespace ombrix {
namespace fs = std::filesystem;
namespace {

// Takes its text from errno, so callers build the error before close or unlink can overwrite it.
std::unexpected<Error> sys_error(const std::string& what) {
    return std::unexpected(Error(std::strerror(errno)).with_context(what));
}

}  // namespace

KvStore KvStore::open_default() { return KvStore(paths::config_home() / "ombrix"); }

bool KvStore::valid_key(std::string_view key) {
    // The 200-byte cap leaves room for the temporary name: 1 + 200 + 5 + a 7-digit process id is
    // 213, within the usual 255-byte limit on file names.
    if (key.empty() || key == "." || key == ".." || key.size() > 200) return false;
    for (char c : key)
        if (c == '/' || c == '\0') return false;
    // Refusing a leading dot also keeps keys apart from the temporary files, whose names start
    // with one.
    return key.front() != '.';
}

std::optional<std::string> KvStore::get(std::string_view key) const {
    auto r = read(key);
    return r ? std::move(*r) : std::nullopt;
}

Result<std::optional<std::string>> KvStore::read(std::string_view key) const {
    // An invalid key reads as absent here, whereas set and remove report it as an error.
    if (!valid_key(key)) return std::optional<std::string>{};
    const fs::path path = folder_ / std::string(key);
    // Never blocks: a FIFO or a device at the path would hold the start before any window.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return sys_error(fmt::format("reading {}", path.string()));
    }
    struct stat st {};
    // Checking the open descriptor rather than the path ties the type test to the very file read
    // below.
    if (::fstat(fd, &st) != 0) {
        auto err = sys_error(fmt::format("reading {}", path.string()));
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(Error("not a regular file").with_context(fmt::format("reading {}", path.string())));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = sys_error(fmt::format("reading {}", path.string()));
            ::close(fd);
            return err;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

Status KvStore::remove(std::string_view key) const {
    if (!valid_key(key)) return fail("invalid key \"{}\"", key);
    const fs::path target = folder_ / std::string(key);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return sys_error(fmt::format("removing {}", target.string()));
    return {};
}

Status KvStore::set(std::string_view key, std::string_view value) const {
    if (!valid_key(key)) return fail("invalid key \"{}\"", key);
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return std::unexpected(Error(ec.message()).with_context(fmt::format("creating {}", folder_.string())));

    const fs::path target = folder_ / std::string(key);
    const std::string tmp = (folder_ / ("." + std::string(key) + ".tmp-" + std::to_string(::getpid()))).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return sys_error(fmt::format("creating {}", tmp));
    const char* p = value.data();
    std::size_t left = value.size();
    // write may take fewer bytes than asked, so p and left advance by its result. An empty value
    // skips the loop and leaves an empty file, which read returns as an empty string, not none.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = sys_error(fmt::format("writing {}", tmp));
            ::close(fd);
            ::unlink(tmp.c_str());
            return err;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    // close may change errno, so the fsync failure is kept and put back before the message is
    // built.
    const int sync_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        if (!synced) errno = sync_errno;
        auto err = sys_error(fmt::format("writing {}", tmp));
        ::unlink(tmp.c_str());
        return err;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto err = sys_error(fmt::format("replacing {}", target.string()));
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename itself must reach the disk too.
    int dfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or flush the folder is not reported, as the new value is already in place.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace ombrix
