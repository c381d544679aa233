/*
 * Counts the calls to toggle_recording in one atomic counter and leaves the app untouched.
 */
#include "ui/views/studio_standins.hpp"

#include <atomic>

namespace ombrix {
namespace {
std::atomic<std::uint64_t> g_toggle_calls{0};
}  // namespace

void toggle_recording(MainApp&) { g_toggle_calls.fetch_add(1); }
std::uint64_t toggle_recording_calls() { return g_toggle_calls.load(); }

}  // namespace ombrix
