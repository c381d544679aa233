#pragma once
// What the importer and its PDF helper program agree on: the arguments and exit codes.
#include <string_view>

namespace ombrix::reader::pdf_helper {

inline constexpr std::string_view kProgramName = "ombrix-pdf-text";
inline constexpr std::string_view kMemoryArg = "--memory-mib";
inline constexpr std::string_view kCpuArg = "--cpu-seconds";

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDamaged = 3;
inline constexpr int kExitLocked = 4;
inline constexpr int kExitOutOfMemory = 5;

}  // namespace ombrix::reader::pdf_helper
