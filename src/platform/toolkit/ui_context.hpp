#pragma once
// What the application sees of the window toolkit: window commands (queued from any thread
// and applied on the main thread, and kept in a log that tests read), the window's reported
// state for the current frame, and requests for the next frame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::toolkit {

enum class CommandKind { Close, CancelClose, Visible, Focus, Minimized, Maximized, Fullscreen, BeginResizeSE, StartDrag };

struct WindowCommand {
    CommandKind kind;
    bool value = true;  // for Visible, Minimized, Maximized, Fullscreen
    bool operator==(const WindowCommand&) const = default;
};

// "Visible(false)", "Close", ...
std::string describe(const WindowCommand& c);

// The keys the program's shortcuts use; every other key is left to the widgets.
enum class Key : std::uint8_t {
    Num1, Num2, Num3, A, B, C, D, H, M, R, V, X, Y, Z, Space, Left, Right, PageUp, PageDown, Escape, F11
};

// One press delivered by the window system (auto-repeats included), with the modifiers held.
struct KeyPress {
    Key key;
    bool ctrl = false, shift = false, alt = false, command = false;
    bool operator==(const KeyPress&) const = default;
};

struct WindowInfo {
    std::optional<bool> minimized;
    std::optional<bool> maximized;
    std::optional<bool> fullscreen;
    bool focused = false;
    bool close_requested = false;
    std::vector<std::string> dropped_files;  // this frame's drops, in order
    std::vector<KeyPress> key_presses;       // this frame's presses, in order
};

enum class SystemTheme { Unknown, Light, Dark };

// Straight-alpha colour, each channel 0..1.
struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
    bool operator==(const Rgba&) const = default;
};

// The toolkit's own look for its standard widgets (text fields, menus, scroll bars, tooltips),
// installed for both its dark and light preference so its own theme following cannot change it.
struct Look {
    bool dark = true;  // start from the toolkit's standard dark look, else its light one
    Rgba panel_bg, window_bg;
    float window_stroke_width = 1.0f;
    Rgba window_stroke;
    float window_rounding = 0, menu_rounding = 0;
    bool window_shadow = false, popup_shadow = false;
    Rgba faint_bg;    // alternating rows
    Rgba extreme_bg;  // inside text fields
    float inactive_stroke_width = 1.0f;
    Rgba inactive_stroke;
    float inactive_text_width = 1.0f;
    Rgba inactive_text;
    Rgba inactive_fill;
    float hovered_stroke_width = 1.0f;
    Rgba hovered_stroke;
    Rgba selection_fill;
    float selection_stroke_width = 1.0f;
    Rgba selection_stroke;
    bool operator==(const Look&) const = default;
};

class UiContext {
public:
    using Clock = std::chrono::steady_clock;

    // Any thread. Applied before the next frame.
    void send(WindowCommand c);
    // Any thread: paint again at once / within d.
    void request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }
    void request_repaint_after(std::chrono::milliseconds d);

    // The window as reported for the current frame.
    [[nodiscard]] WindowInfo info() const;
    [[nodiscard]] SystemTheme system_theme() const;
    // Every command ever sent, in order.
    [[nodiscard]] std::vector<WindowCommand> command_log() const;
    // Whether any widget had keyboard focus in the previous frame.
    [[nodiscard]] bool wants_keyboard() const;
    // Main thread: installs the look at once (the widgets drawn after it use it).
    void set_look(const Look& look);
    [[nodiscard]] std::optional<Look> look() const;
    // How many times a look was installed.
    [[nodiscard]] int look_changes() const;

    // Back-end side (the native loop, or a test standing in for it).
    void set_info(WindowInfo w);
    void set_system_theme(SystemTheme t);
    void set_wants_keyboard(bool on);
    std::vector<WindowCommand> take_pending();
    // The earliest requested repaint time, cleared by taking it.
    std::optional<Clock::time_point> take_repaint_deadline();
    [[nodiscard]] std::optional<Clock::time_point> repaint_deadline() const;
    void set_waker(std::function<void()> wake);
    // Called by set_look on the main thread; the native loop maps the look onto its widgets.
    void set_look_applier(std::function<void(const Look&)> apply);

private:
    mutable std::mutex mu_;
    std::vector<WindowCommand> pending_;
    std::vector<WindowCommand> log_;
    std::optional<Clock::time_point> repaint_at_;
    WindowInfo info_;
    SystemTheme theme_ = SystemTheme::Unknown;
    bool wants_keyboard_ = false;
    std::function<void()> wake_;
    std::optional<Look> look_;
    int look_changes_ = 0;
    std::function<void(const Look&)> apply_look_;
};

}  // namespace ombrix::toolkit
