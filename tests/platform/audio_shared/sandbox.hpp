#pragma once
// Starts scripts/audio-sandbox for one test fixture in a folder of its own and points this
// process at it (PULSE_SERVER and friends); stops it by PID when dropped.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

extern char** environ;

namespace ombrix::test {

class AudioSandbox {
public:
    static Result<std::unique_ptr<AudioSandbox>> start(const std::string& jack_name = "") {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-sandbox-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) return fail("cannot make a sandbox folder");
        auto sb = std::unique_ptr<AudioSandbox>(new AudioSandbox(buf.data()));
        std::string cmd = "'" + script() + "' start '" + sb->dir_ + "'";
        if (!jack_name.empty()) cmd += " --jack '" + jack_name + "'";
        cmd += " 2>&1";
        FILE* f = popen(cmd.c_str(), "r");
        if (!f) return fail("cannot run the sandbox script");
        std::string out;
        std::array<char, 512> line{};
        while (fgets(line.data(), line.size(), f)) out += line.data();
        const int rc = pclose(f);
        if (rc != 0) return fail("audio-sandbox failed: {}", out);
        std::size_t pos = 0;
        while (pos < out.size()) {
            std::size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            std::string l = out.substr(pos, end - pos);
            pos = end + 1;
            auto eq = l.find('=');
            if (eq == std::string::npos) continue;
            setenv(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(), 1);
        }
        return sb;
    }

    ~AudioSandbox() {
        std::string cmd = "'" + script() + "' stop '" + dir_ + "' >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    [[nodiscard]] const std::string& dir() const { return dir_; }

    // Runs pactl against the sandbox's server; returns its output.
    [[nodiscard]] std::string pactl(const std::string& args) const {
        std::string cmd = "pactl " + args + " 2>&1";
        FILE* f = popen(cmd.c_str(), "r");
        if (!f) return {};
        std::string out;
        std::array<char, 512> line{};
        while (fgets(line.data(), line.size(), f)) out += line.data();
        pclose(f);
        return out;
    }

    // Kills the sound server as a crash would, and starts it again (same sinks, same environment).
    bool kill_pulse() const { return run_script("kill-pulse") == 0; }
    bool restart_pulse() const { return run_script("start") == 0; }

    // Loads a null sink at 48000 Hz with a description; true when the server took it.
    bool add_null_sink(const std::string& sink_name, const std::string& description) const {
        return pactl_args({"load-module", "module-null-sink", "sink_name=" + sink_name, "rate=48000", "channels=2",
                           "format=float32le", "sink_properties=\"device.description='" + description + "'\""}) == 0;
    }

    // pactl with an argument vector (no shell, so quotes reach the server as written); its exit code.
    int pactl_args(std::vector<std::string> args) const {
        args.insert(args.begin(), "pactl");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "pactl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Unloads the null sink whose server name is given, so its device goes away.
    bool remove_sink(const std::string& sink_name) const {
        std::string mods = pactl("list short modules");
        std::size_t pos = 0;
        while (pos < mods.size()) {
            std::size_t end = mods.find('\n', pos);
            if (end == std::string::npos) end = mods.size();
            std::string l = mods.substr(pos, end - pos);
            pos = end + 1;
            if (l.find("sink_name=" + sink_name + " ") != std::string::npos) {
                std::string idx = l.substr(0, l.find_first_of(" \t"));
                (void)pactl("unload-module " + idx);
                return true;
            }
        }
        return false;
    }

private:
    int run_script(const std::string& verb) const {
        std::string cmd = "'" + script() + "' " + verb + " '" + dir_ + "' >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }
    explicit AudioSandbox(std::string dir) : dir_(std::move(dir)) {}
    static std::string script() { return std::string(OMBRIX_SOURCE_DIR) + "/scripts/audio-sandbox"; }
    std::string dir_;
};

}  // namespace ombrix::test
