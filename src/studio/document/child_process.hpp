#pragma once
// Runs a helper program of ours on untrusted input and takes back what it prints, bounded in
// time and size. The one place where the importers start a process.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ombrix::reader {

struct ChildRun {
    std::vector<std::string> argv;       // argv[0] is the program's absolute path; no shell
    int input_fd = -1;                   // becomes the child's standard input; -1 for /dev/null
    std::chrono::milliseconds wall{0};   // the child is killed once this has passed
    std::size_t output_cap = 0;          // standard output read at most this far, then the child is killed
};

struct ChildOutcome {
    enum class End { Exited, Signalled, TimedOut, OutputCapped };
    End end = End::Exited;
    int code = 0;        // the exit code, or the signal that ended it
    std::string output;  // standard output, at most output_cap bytes
};

// Fails only when the child cannot be started. Standard error goes to /dev/null.
[[nodiscard]] Result<ChildOutcome> run_child(const ChildRun& run);

}  // namespace ombrix::reader
