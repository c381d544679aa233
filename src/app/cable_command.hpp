#pragma once
// `ombrix cable create|remove|status`: the program's virtual cable from a terminal.
#include <functional>
#include <string_view>

namespace ombrix {

struct CableMemory {
    bool made = false;                    // the program made the cable earlier
    std::function<void(bool)> remember;   // keeps the answer for the next runs
};

// Prints to standard output (errors to standard error); returns the process exit code: 0 done
// (status: the cable is complete), 1 the sound server failed or the cable is missing or partial,
// 2 an unknown verb.
int run_cable_command(std::string_view verb, const CableMemory& memory);

}  // namespace ombrix
