#pragma once
// A program's top-level window seen through Xlib, as a window manager would see it, and pointer
// buttons sent through XTEST as xdotool sends them. Kept out of the test sources, whose names
// Xlib's macros would clash with.
#include <memory>
#include <string>

namespace ombrix::test {

using XWindow = unsigned long;

class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    [[nodiscard]] bool ok() const;
    // A top-level window by its title, or 0.
    XWindow find(const std::string& title);
    bool viewable(XWindow w);
    // What a window manager's close button sends: WM_DELETE_WINDOW.
    void request_close(XWindow w);
    // Presses or releases `button` where the pointer is, and returns once the server has it:
    // from a connection opened beforehand, a test can time what follows from the event itself
    // (starting xdotool takes a busy machine tens of milliseconds).
    bool press(unsigned button = 1);
    bool release(unsigned button = 1);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::test
