#pragma once
// One instance per user session: an flock'd lock file, and a local socket through which a
// second start asks the running one to show its window.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/thread.hpp"

namespace ombrix {

// The message a second instance sends: show the window.
inline constexpr unsigned char kShowWindowMessage = 2;

class InstanceLock {
public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    int fd_;
};

struct InstanceCheck {
    bool first = true;
    std::optional<InstanceLock> lock;  // absent when the lock could not be made at all
};

// $XDG_RUNTIME_DIR/OmbrixSingleInstanceMutex.lock, else a private folder under /tmp.
std::filesystem::path instance_lock_path();
// The abstract socket's name for this user (and this runtime folder).
std::string instance_socket_name();

// When another instance holds the lock and show_existing is set, asks it to show its window.
InstanceCheck single_instance_guard(bool show_existing);

// Sends one byte to the running instance; false when nobody listens.
bool send_to_running_instance(unsigned char message);

// Owned by the running instance: takes one-byte messages from peers of the same user only.
class InstanceListener {
public:
    InstanceListener() = default;
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;
    ~InstanceListener() { stop(); }

    // on_message runs on the listener's thread.
    Status start(std::function<void(unsigned char)> on_message);
    void stop();

private:
    int sock_ = -1;
    int wake_[2] = {-1, -1};
    NamedThread thread_;
};

}  // namespace ombrix
