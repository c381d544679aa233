#pragma once
// Figures of this process from /proc/self/status, and a reset of its peak resident size, for
// measuring how much memory a piece of work needs.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace ombrix::test {

// A field such as "VmRSS:" or "VmHWM:", in kB; 0 when it is missing.
inline std::uint64_t proc_status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

// From here VmHWM counts from the current resident size.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ombrix::test
