/*
 * Keeps one running instance per lock path and lets later starts reach it. single_instance_guard
 * tries a non-blocking flock; if another process holds it, the guard can send one byte to an
 * abstract socket whose name is derived from the lock path. InstanceListener binds that same name
 * and hands bytes from the same user's peers to its callback on its own thread, until stop wakes
 * it through a pipe.
 */
#include "platform/os/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/os/paths.hpp"

namespace ombrix {
namespace fs = std::filesystem;
namespace {

sockaddr_un socket_address(socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = instance_socket_name();
    // Abstract namespace: leading NUL, not a file.
    std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    // The length counts only the bytes in use, since every byte within it belongs to an abstract
    // name. With uid 1000 the name has 28 bytes, so len is 2 + 1 + 28 = 31.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
}

fs::path private_lock_folder() {
    // /tmp/ombrix-<uid>, ours alone; refused when someone else made it.
    fs::path dir = fs::path("/tmp") / ("ombrix-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    // mkdir fails when the folder already exists, so this check decides. lstat refuses a symbolic
    // link, and the mask refuses group or other access: 0755 & 077 leaves 055.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
        return {};
    return dir;
}

}  // namespace

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the flock; a moved-from lock holds -1 and closes nothing.
    if (fd_ >= 0) ::close(fd_);
}

fs::path instance_lock_path() {
    fs::path dir = paths::runtime_dir();
    if (dir.empty()) dir = private_lock_folder();
    if (dir.empty()) return {};
    return dir / "OmbrixSingleInstanceMutex.lock";
}

std::string instance_socket_name() {
    // The runtime folder is part of the name so separate sessions (and tests) do not meet.
    const std::string where = instance_lock_path().string();
    return fmt::format("ombrix-{}-{:016x}", ::getuid(), std::hash<std::string>{}(where));
}

InstanceCheck single_instance_guard(bool show_existing) {
    InstanceCheck out;
    const fs::path path = instance_lock_path();
    if (path.empty()) return out;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return out;  // cannot make the lock: run as the first instance
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        out.lock.emplace(fd);
        return out;
    }
    const int err = errno;
    ::close(fd);
    // Only a lock held elsewhere makes this a second instance; any other failure leaves first true
    // with no lock, so the program still starts.
    if (err != EWOULDBLOCK) return out;
    out.first = false;
    if (show_existing) send_to_running_instance(kShowWindowMessage);
    return out;
}

bool send_to_running_instance(unsigned char message) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    socklen_t len = 0;
    sockaddr_un addr = socket_address(len);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::send(s, &message, 1, MSG_NOSIGNAL) == 1;
    ::close(s);
    return ok;
}

Status InstanceListener::start(std::function<void(unsigned char)> on_message) {
    stop();
    // Non-blocking, so accept4 returns if the connection vanished after poll; blocked there, the
    // thread would miss the wake pipe.
    sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock_ < 0) return fail("{}", std::strerror(errno));
    socklen_t len = 0;
    sockaddr_un addr = socket_address(len);
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(sock_, 4) != 0) {
        auto e = fail("{}", std::strerror(errno));
        ::close(sock_);
        sock_ = -1;
        return e;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        auto e = fail("{}", std::strerror(errno));
        ::close(sock_);
        sock_ = -1;
        return e;
    }
    const int sock = sock_, wake = wake_[0];
    auto t = NamedThread::spawn("ombrix-instance", [sock, wake, on_message = std::move(on_message)] {
        for (;;) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int c = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ucred cred{};
            socklen_t cl = sizeof cred;
            // Only the same user may ask us to do anything.
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cred.uid == ::getuid()) {
                pollfd pf{c, POLLIN, 0};
                unsigned char b = 0;
                // A peer that connects and stays silent holds up the loop, and a concurrent stop,
                // for about 1000 ms.
                if (::poll(&pf, 1, 1000) > 0 && ::recv(c, &b, 1, 0) == 1) on_message(b);
            }
            ::close(c);
        }
    });
    if (!t) {
        stop();
        return std::unexpected(t.error());
    }
    thread_ = std::move(*t);
    return {};
}

// The order is wake, join, close: closing first could let the kernel reuse a descriptor number the
// thread still polls. A repeated call finds -1 and closes nothing. on_message must not call this,
// as it would wait for its own thread.
void InstanceListener::stop() {
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    thread_.join();
    for (int* fd : {&sock_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

}  // namespace ombrix
