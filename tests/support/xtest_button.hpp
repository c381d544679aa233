#pragma once
// A pointer button pressed and released through the X server's XTEST extension from the test's
// own connection: the same events xdotool sends, without the tens of milliseconds a busy
// machine takes to start xdotool, so a test can time what follows a click from the click.
#include <memory>
#include <string>

namespace ombrix::test {

class XTestButton {
public:
    // Connects to `display` (":99"); false from ok() when it cannot.
    explicit XTestButton(const std::string& display);
    ~XTestButton();
    XTestButton(const XTestButton&) = delete;
    XTestButton& operator=(const XTestButton&) = delete;

    [[nodiscard]] bool ok() const;
    // Presses or releases `button` where the pointer is, and returns once the server has it.
    bool press(unsigned button = 1);
    bool release(unsigned button = 1);

private:
    struct Conn;
    std::unique_ptr<Conn> conn_;
};

}  // namespace ombrix::test
