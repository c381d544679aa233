#pragma once
// What the program tests share: conditions polled under a deadline, files read whole, a child
// process that is killed if the test leaves it running, and (from support/xvfb.hpp) a private Xvfb
// and PPM screenshots.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.hpp"

extern char** environ;

namespace ombrix::test::program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
inline bool eventually(F f, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using ombrix::test::Xvfb;
using ombrix::test::Image;

struct Proc {
    pid_t pid = -1;
    std::optional<int> status;
    // The exit code once it ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
        eventually(
            [&] {
                if (status) return true;
                int st = 0;
                if (::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status.has_value();
            },
            limit);
        return status;
    }
    ~Proc() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The sound server variables of this process (a sandbox set them), for the program's environment.
inline std::vector<std::string> pulse_env_lines() {
    std::vector<std::string> out;
    for (const char* k : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CLIENTCONFIG"})
        if (const char* v = std::getenv(k)) out.push_back(std::string(k) + "=" + v);
    return out;
}

// A fresh folder with the program's runtime (mode 0700), config and home folders inside.
inline fs::path make_program_root(const std::string& prefix) {
    std::string t = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    fs::path root = ::mkdtemp(t.data());
    for (const char* d : {"run", "config", "home"}) fs::create_directories(root / d);
    ::chmod((root / "run").c_str(), 0700);
    return root;
}

// The environment a program test starts the program in: its own runtime, config and home
// folders under `root`, and the window command log.
inline std::vector<std::string> program_env(const fs::path& root) {
    return {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (root / "home").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "OMBRIX_COMMAND_LOG=" + (root / "commands.log").string(),
    };
}

// Starts `program` with `args` and exactly `env`; its standard output and error are appended to
// stdout.txt and stderr.txt under `root`.
inline Proc spawn_program(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                          const fs::path& root) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (root / "stdout.txt").string(), err = (root / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    Proc p;
    if (posix_spawn(&p.pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

// Starts a tool (looked up on PATH) with this process's environment, its standard output into
// `out_file`.
inline Proc spawn_tool(std::vector<std::string> args, const fs::path& out_file) {
    Proc p;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&p.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

}  // namespace ombrix::test::program
