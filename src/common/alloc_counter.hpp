#pragma once
// Test hook proving "nothing allocated": linking ombrix_alloc_counter replaces the global
// operator new, which then counts the allocations made on threads that asked to be watched.
#include <cstdint>

namespace ombrix::alloc_counter {

// Start or stop counting allocations made by the calling thread.
void watch_this_thread(bool on);
// Allocations counted on all watched threads since the last reset.
std::uint64_t count();
void reset();

// Counts the calling thread's allocations for its lifetime.
class Scope {
public:
    Scope() : before_(count()) { watch_this_thread(true); }
    ~Scope() { watch_this_thread(false); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    [[nodiscard]] std::uint64_t allocations() const { return count() - before_; }

private:
    std::uint64_t before_;
};

}  // namespace ombrix::alloc_counter
