/*
 * Carries tray actions from the tray's thread to the main one. A menu choice changes the shared
 * atomics directly, then sends a command number and asks for a repaint so that the window side
 * catches up. Quitting also raises a shared flag, asks the window to close and starts the watchdog
 * that bounds the shutdown.
 */
#include "shell/tray.hpp"

#include "shell/logo.hpp"

namespace ombrix {

void TrayLink::show_main_window() const {
    ui->send({toolkit::CommandKind::Visible, true});
    ui->send({toolkit::CommandKind::Focus});
    ui->request_repaint();
}

void TrayLink::open() const {
    show_main_window();
    (void)commands.try_send(0);
}

void TrayLink::quit(WatchdogTiming timing) const {
    // The exchange sets the flag and reads its old value in one step, so of two threads quitting
    // at once just one goes on.
    if (quit_flag->exchange(true)) return;  // the sequence runs once
    (void)commands.try_send(4);
    ui->send({toolkit::CommandKind::Close});
    ui->request_repaint();
    start_quit_watchdog(take_watch, timing);
}

tray::MenuState TrayLink::menu_state() const { return {params->muted.load(), params->monitor_on.load()}; }

void TrayLink::menu_chosen(tray::MenuItem item) const {
    switch (item) {
        case tray::MenuItem::Open: open(); break;
        case tray::MenuItem::Mute:
            // Flipped here, so it acts while the window is hidden and draws nothing.
            params->muted.store(!params->muted.load());
            (void)commands.try_send(1);
            ui->request_repaint();
            break;
        case tray::MenuItem::Hear:
            params->monitor_on.store(!params->monitor_on.load());
            (void)commands.try_send(2);
            ui->request_repaint();
            break;
        case tray::MenuItem::CheckForUpdates:
            // The window comes up before the command is sent, so the result of the check has
            // somewhere to appear.
            show_main_window();
            (void)commands.try_send(3);
            break;
        case tray::MenuItem::Quit: quit(); break;
    }
}

TrayHandle spawn_tray(std::shared_ptr<toolkit::UiContext> ui, SharedParams params, SharedQuitFlag quit_flag,
                      std::shared_ptr<TakeWatch> take_watch, TrayKind kind) {
    auto [tx, rx] = channel_unbounded<TrayCommand>();
    // The link is made for every kind, because it works without an icon.
    auto link = std::make_shared<TrayLink>(
        TrayLink{std::move(tx), std::move(ui), std::move(params), std::move(quit_flag), std::move(take_watch)});
    TrayHandle h{std::move(rx), link, nullptr, kind == TrayKind::Double};
    if (kind == TrayKind::System) {
        tray::Options opt;
        opt.title = "Ombrix \u2014 Click to open";
        opt.icon_size = 32;
        opt.icon_rgba = render_logo(32);
        // Both callbacks hold the link by shared pointer, so it stays alive for as long as the
        // tray keeps them.
        h.system = tray::SystemTray::start(std::move(opt), tray::Callbacks{[link] { return link->menu_state(); },
                                                                           [link](tray::MenuItem i) { link->menu_chosen(i); }});
    }
    return h;
}

}  // namespace ombrix
