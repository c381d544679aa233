/*
 * Replaces the global allocation and deallocation operators so that requests made by watched
 * threads are added to one shared counter. Every replaced new ends in counted_alloc, which takes
 * its storage from malloc or posix_memalign, and every replaced delete hands it back to free.
 * Watching is switched per thread, while the count is common to all of them.
 */
#include "common/alloc_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace ombrix::alloc_counter {
namespace {
std::atomic<std::uint64_t> g_count{0};
thread_local bool t_watched = false;

// Counts the request before trying it, so a failed allocation is counted too; failure comes back
// as null for the operators to handle.
void* counted_alloc(std::size_t n, std::size_t align) {
    if (t_watched) g_count.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which the throwing forms would take for exhausted memory.
    if (n == 0) n = 1;
    void* p = nullptr;
    // The forms without an alignment pass 0 and so take the malloc branch.
    if (align > alignof(std::max_align_t)) {
        if (posix_memalign(&p, align, n) != 0) p = nullptr;
    } else {
        p = std::malloc(n);
    }
    return p;
}
}  // namespace

void watch_this_thread(bool on) { t_watched = on; }
std::uint64_t count() { return g_count.load(std::memory_order_relaxed); }
void reset() { g_count.store(0, std::memory_order_relaxed); }

}  // namespace ombrix::alloc_counter

using ombrix::alloc_counter::counted_alloc;

void* operator new(std::size_t n) {
    void* p = counted_alloc(n, 0);
    // Running out of memory ends the process here instead of throwing std::bad_alloc; the nothrow
    // forms return null.
    if (!p) std::abort();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    void* p = counted_alloc(n, static_cast<std::size_t>(a));
    if (!p) std::abort();
    return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
// free accepts storage from both malloc and posix_memalign, so size and alignment can be ignored
// below.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
