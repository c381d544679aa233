#pragma once
// Named threads: the full name is kept in-process; the OS gets the first 15 characters.
#include <pthread.h>

#include <functional>
#include <string>

#include "common/result.hpp"

namespace ombrix {

class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&& o) noexcept;
    NamedThread& operator=(NamedThread&& o) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();  // joins when still joinable

    // Starts fn on a new thread called name; fails with the system's error text.
    static Result<NamedThread> spawn(std::string name, std::function<void()> fn);

    [[nodiscard]] bool joinable() const { return started_; }
    void join();
    void detach();
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    pthread_t handle_{};
    bool started_ = false;
    std::string name_;
};

// Asks real-time (SCHED_FIFO) priority for the calling thread, above the processing thread's, as
// a thread that serves a device needs on a busy machine; a refusal leaves it as it is.
void request_device_thread_priority();

// The full name given to the calling thread by NamedThread::spawn, or "" for others.
const std::string& current_thread_name();

// The first 15 bytes of a name, which is all Linux keeps (cut at a UTF-8 character boundary).
std::string os_thread_name(const std::string& full);

}  // namespace ombrix
