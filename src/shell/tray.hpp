#pragma once
// The shell's side of the tray: the TrayCommand channel to MainApp, and the link through which
// the tray's menu, a second instance and the quit signals show the window or quit.
#include <cstdint>
#include <memory>

#include "common/channel.hpp"
#include "engine/params.hpp"
#include "platform/os/tray.hpp"
#include "platform/toolkit/ui_context.hpp"
#include "shell/quit.hpp"

namespace ombrix {

// 0 show the window, 1 mute flipped, 2 monitor flipped, 3 check for updates, 4 quit.
using TrayCommand = std::uint8_t;

struct TrayLink {
    mutable Sender<TrayCommand> commands;
    std::shared_ptr<toolkit::UiContext> ui;
    SharedParams params;
    SharedQuitFlag quit_flag;
    std::shared_ptr<TakeWatch> take_watch;

    // Visible, Focus and a repaint.
    void show_main_window() const;
    // Show, then TrayCommand 0.
    void open() const;
    // Quit flag, TrayCommand 4, Close and a repaint, then the watchdog (once).
    void quit(WatchdogTiming timing = {}) const;
    // What a menu item does; the tray thread calls it.
    void menu_chosen(tray::MenuItem item) const;
    [[nodiscard]] tray::MenuState menu_state() const;
};

enum class TrayKind : std::uint8_t {
    None,    // no tray: closing the window ends the program
    Double,  // tests: no icon, but a closed window hides as if there were one
    System,  // the desktop's tray, while a StatusNotifierWatcher is there
};

struct TrayHandle {
    Receiver<TrayCommand> commands;
    std::shared_ptr<TrayLink> link;
    std::unique_ptr<tray::SystemTray> system;  // letting go removes the icon
    bool double_available = false;

    // An icon is up, so a closed window can hide to it.
    [[nodiscard]] bool available() const { return double_available || (system && system->available()); }
};

TrayHandle spawn_tray(std::shared_ptr<toolkit::UiContext> ui, SharedParams params, SharedQuitFlag quit_flag,
                      std::shared_ptr<TakeWatch> take_watch, TrayKind kind = TrayKind::None);

}  // namespace ombrix
