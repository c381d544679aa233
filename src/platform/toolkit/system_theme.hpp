#pragma once
// The desktop's colour-scheme preference, read through the desktop portal on a background
// thread every few seconds and cached, so a frame never waits for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/thread.hpp"
#include "platform/toolkit/ui_context.hpp"

namespace ombrix::toolkit {

// One synchronous read; Unknown without a session bus, a portal or a preference.
SystemTheme read_portal_theme();

class SystemThemeWatcher {
public:
    SystemThemeWatcher() = default;
    SystemThemeWatcher(const SystemThemeWatcher&) = delete;
    SystemThemeWatcher& operator=(const SystemThemeWatcher&) = delete;
    ~SystemThemeWatcher() { stop(); }

    // on_change runs on the watcher's thread with every reading.
    void start(std::function<void(SystemTheme)> on_reading, std::chrono::milliseconds every = std::chrono::seconds(3));
    void stop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    NamedThread thread_;
};

}  // namespace ombrix::toolkit
