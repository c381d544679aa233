#pragma once
// The recogniser child with a pipe to its standard input and one from its standard output.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ombrix::speech {

struct ChildPipes {
    pid_t pid = -1;
    int stdin_fd = -1;   // ours to write; close-on-exec
    int stdout_fd = -1;  // ours to read; close-on-exec
};

// Starts program with the argument vector (no shell); standard error goes to /dev/null.
[[nodiscard]] Result<ChildPipes> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args);
// Kills the child and reaps it; bounded, as the kill cannot be refused.
void end_child(ChildPipes& c);

}  // namespace ombrix::speech
