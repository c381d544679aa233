/*
 * Passes state between the window loop, the app and other threads, with one mutex guarding the
 * fields used here. Commands and repaint requests are stored and the loop is woken to collect
 * them; window info, theme and keyboard state are set and read back as copies. Stored callbacks
 * are copied under the lock and called after it is released, so they may call back into the
 * context.
 */
#include "platform/toolkit/ui_context.hpp"

namespace ombrix::toolkit {

// The command log file gets this text, one line per command. The value is shown only for the kinds
// that use it.
std::string describe(const WindowCommand& c) {
    const char* on = c.value ? "true" : "false";
    switch (c.kind) {
        case CommandKind::Close: return "Close";
        case CommandKind::CancelClose: return "CancelClose";
        case CommandKind::Visible: return std::string("Visible(") + on + ")";
        case CommandKind::Focus: return "Focus";
        case CommandKind::Minimized: return std::string("Minimized(") + on + ")";
        case CommandKind::Maximized: return std::string("Maximized(") + on + ")";
        case CommandKind::Fullscreen: return std::string("Fullscreen(") + on + ")";
        case CommandKind::BeginResizeSE: return "BeginResize(SouthEast)";
        case CommandKind::StartDrag: return "StartDrag";
    }
    return "?";
}

// Queued twice: pending_ is emptied by take_pending, while log_ keeps the command for command_log.
void UiContext::send(WindowCommand c) {
    std::function<void()> wake;
    {
        std::lock_guard lk(mu_);
        pending_.push_back(c);
        log_.push_back(c);
        wake = wake_;
    }
    if (wake) wake();
}

void UiContext::request_repaint_after(std::chrono::milliseconds d) {
    std::function<void()> wake;
    {
        std::lock_guard lk(mu_);
        auto at = Clock::now() + d;
        // The earliest request wins. With one due in 500 ms, a request for 100 ms replaces it and
        // a later one for 300 ms changes nothing.
        if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
        wake = wake_;
    }
    // Only a zero delay wakes the loop; a later deadline is read when the loop next works out its
    // wait.
    if (wake && d.count() == 0) wake();
}

WindowInfo UiContext::info() const {
    std::lock_guard lk(mu_);
    return info_;
}
SystemTheme UiContext::system_theme() const {
    std::lock_guard lk(mu_);
    return theme_;
}
std::vector<WindowCommand> UiContext::command_log() const {
    std::lock_guard lk(mu_);
    return log_;
}
bool UiContext::wants_keyboard() const {
    std::lock_guard lk(mu_);
    return wants_keyboard_;
}
void UiContext::set_info(WindowInfo w) {
    std::lock_guard lk(mu_);
    info_ = std::move(w);
}
void UiContext::set_system_theme(SystemTheme t) {
    std::lock_guard lk(mu_);
    theme_ = t;
}
void UiContext::set_wants_keyboard(bool on) {
    std::lock_guard lk(mu_);
    wants_keyboard_ = on;
}
// The swap leaves the queue empty under the same lock, so each command is handed out once.
std::vector<WindowCommand> UiContext::take_pending() {
    std::lock_guard lk(mu_);
    std::vector<WindowCommand> out;
    out.swap(pending_);
    return out;
}
// Reads and clears in one step. The loop does this before the app's update, so a repaint requested
// during the frame stays for the next wait.
std::optional<UiContext::Clock::time_point> UiContext::take_repaint_deadline() {
    std::lock_guard lk(mu_);
    auto r = repaint_at_;
    repaint_at_.reset();
    return r;
}
std::optional<UiContext::Clock::time_point> UiContext::repaint_deadline() const {
    std::lock_guard lk(mu_);
    return repaint_at_;
}
void UiContext::set_waker(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
}

// The applier runs on the caller's thread. With none installed the look is only stored, and
// installing one later does not apply it.
void UiContext::set_look(const Look& look) {
    std::function<void(const Look&)> apply;
    {
        std::lock_guard lk(mu_);
        look_ = look;
        ++look_changes_;
        apply = apply_look_;
    }
    if (apply) apply(look);
}
std::optional<Look> UiContext::look() const {
    std::lock_guard lk(mu_);
    return look_;
}
// Counts calls to set_look, including those that repeat the same look.
int UiContext::look_changes() const {
    std::lock_guard lk(mu_);
    return look_changes_;
}
void UiContext::set_look_applier(std::function<void(const Look&)> apply) {
    std::lock_guard lk(mu_);
    apply_look_ = std::move(apply);
}

}  // namespace ombrix::toolkit
