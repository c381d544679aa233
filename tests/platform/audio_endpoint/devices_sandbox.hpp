#pragma once
// One private sound server (and, on request, a JACK dummy server under its own name) for one test
// program, started through scripts/audio-sandbox in a folder of its own; this process is pointed
// at it. Stopped by PID when dropped.
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace ombrix::test {

inline std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return out;
    std::array<char, 512> line{};
    while (fgets(line.data(), line.size(), f)) out += line.data();
    if (pclose(f) != 0) out = "FAILED: " + out;
    return out;
}

template <class Pred>
bool poll_until(Pred p, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p();
}

class DevicesSandbox {
public:
    // jack: a server name of this test's own, or empty; pulse: whether to start the sound server.
    static std::unique_ptr<DevicesSandbox> start(bool pulse, const std::string& jack, std::string* error) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-devices-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            *error = "cannot make a sandbox folder";
            return nullptr;
        }
        auto sb = std::unique_ptr<DevicesSandbox>(new DevicesSandbox(tmpl));
        std::string cmd = "'" + script() + "' start '" + sb->dir_ + "'";
        if (!pulse) cmd += " --no-pulse";
        if (!jack.empty()) cmd += " --jack '" + jack + "'";
        const std::string out = run_capture(cmd);
        if (out.rfind("FAILED: ", 0) == 0) {
            *error = out;
            return nullptr;
        }
        std::size_t pos = 0;
        while (pos < out.size()) {
            std::size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            const std::string l = out.substr(pos, end - pos);
            pos = end + 1;
            const auto eq = l.find('=');
            if (eq != std::string::npos) setenv(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(), 1);
        }
        return sb;
    }

    ~DevicesSandbox() { stop(); }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        run_capture("'" + script() + "' stop '" + dir_ + "'");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Ends only the JACK server, by its PID, and waits until it is gone: a second signal while it
    // shuts down would keep it from taking its name out of the shared server registry.
    void stop_jack() const {
        const std::string pid = run_capture("cat '" + dir_ + "/jack.pid'");
        const std::string id = pid.substr(0, pid.find('\n'));
        run_capture("kill -TERM " + id);
        poll_until([&] { return run_capture("kill -0 " + id).rfind("FAILED", 0) == 0; });
    }

    // Unloads the null sink with this server name, so its device (and its monitor) go away.
    bool remove_sink(const std::string& sink) const {
        const std::string mods = run_capture("pactl list short modules");
        std::size_t pos = 0;
        while (pos < mods.size()) {
            std::size_t end = mods.find('\n', pos);
            if (end == std::string::npos) end = mods.size();
            const std::string l = mods.substr(pos, end - pos);
            pos = end + 1;
            if (l.find("sink_name=" + sink + " ") != std::string::npos) {
                run_capture("pactl unload-module " + l.substr(0, l.find_first_of(" \t")));
                return true;
            }
        }
        return false;
    }

private:
    explicit DevicesSandbox(std::string dir) : dir_(std::move(dir)) {}
    static std::string script() { return std::string(OMBRIX_SOURCE_DIR) + "/scripts/audio-sandbox"; }
    std::string dir_;
    bool stopped_ = false;
};

}  // namespace ombrix::test
