/*
 * Starts pthreads under a full name and ties their lifetime to a movable owner. spawn hands the
 * name and function over in a heap pack; thread_main keeps the name in thread-local storage, gives
 * the OS a shortened copy and runs the function. started_ marks a handle that still has to be
 * joined or detached, and join, detach and moving away clear it.
 */
#include "common/thread.hpp"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ombrix {
namespace {

thread_local std::string t_name;

struct StartPack {
    std::string name;
    std::function<void()> fn;
};

void* thread_main(void* arg) {
    std::unique_ptr<StartPack> pack(static_cast<StartPack*>(arg));
    t_name = pack->name;
    pthread_setname_np(pthread_self(), os_thread_name(pack->name).c_str());
    auto fn = std::move(pack->fn);
    // Frees the pack before fn, which may run for the whole life of the thread.
    pack.reset();
    fn();
    return nullptr;
}

}  // namespace

std::string os_thread_name(const std::string& full) {
    if (full.size() <= 15) return full;
    // full[15] is the first byte dropped; while it is a UTF-8 continuation byte the cut steps
    // back. Fourteen ASCII letters and a two-byte character make 16 bytes, and the cut falls from
    // 15 to 14.
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) --cut;
    return full.substr(0, cut);
}

const std::string& current_thread_name() { return t_name; }

void request_device_thread_priority() {
    int policy = SCHED_OTHER;
    sched_param now{};
    // A thread the audio system already runs in real time (JACK's) keeps its own priority.
    if (pthread_getschedparam(pthread_self(), &policy, &now) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR)) return;
    sched_param sp{};
    sp.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 15);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

Result<NamedThread> NamedThread::spawn(std::string name, std::function<void()> fn) {
    auto* pack = new StartPack{name, std::move(fn)};
    NamedThread t;
    int rc = pthread_create(&t.handle_, nullptr, &thread_main, pack);
    if (rc != 0) {
        // No thread was created to take the pack, so it is still owned here.
        delete pack;
        return fail("{}", std::strerror(rc));
    }
    t.started_ = true;
    t.name_ = std::move(name);
    return t;
}

NamedThread::NamedThread(NamedThread&& o) noexcept
    : handle_(o.handle_), started_(o.started_), name_(std::move(o.name_)) {
    o.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
    if (this != &o) {
        if (started_) join();
        handle_ = o.handle_;
        started_ = o.started_;
        name_ = std::move(o.name_);
        o.started_ = false;
    }
    return *this;
}

NamedThread::~NamedThread() {
    if (started_) join();
}

void NamedThread::join() {
    if (!started_) return;
    pthread_join(handle_, nullptr);
    started_ = false;
}

void NamedThread::detach() {
    if (!started_) return;
    pthread_detach(handle_);
    started_ = false;
}

}  // namespace ombrix
