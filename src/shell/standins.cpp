// Stand-ins; see the header.
#include "shell/standins.hpp"

#include "platform/os/paths.hpp"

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
    if (quit_flag->exchange(true)) return;  // the sequence runs once
    (void)commands.try_send(4);
    ui->send({toolkit::CommandKind::Close});
    ui->request_repaint();
    start_quit_watchdog(take_watch, timing);
}

TrayHandle spawn_tray(std::shared_ptr<toolkit::UiContext> ui, SharedParams params, SharedQuitFlag quit_flag,
                      std::shared_ptr<TakeWatch> take_watch, bool available) {
    auto [tx, rx] = channel_unbounded<TrayCommand>();
    auto link = std::make_shared<TrayLink>(
        TrayLink{std::move(tx), std::move(ui), std::move(params), std::move(quit_flag), std::move(take_watch)});
    return TrayHandle{std::move(rx), std::move(link), available};
}

bool autostart_enabled() { return false; }

void spawn_update_check(const std::shared_ptr<SharedUpdateState>&) {}

UpdateState update_state_snapshot(const std::shared_ptr<SharedUpdateState>& state) {
    if (!state) return update_state::Idle{};
    std::lock_guard lk(state->mu);
    return state->state;
}

SharedRvcClient start_rvc_client() { return std::make_shared<RvcClient>(); }
bool rvc_installed() { return false; }
std::filesystem::path voices_dir() { return paths::home_dir() / "ombrix_voices"; }
std::vector<VoiceModel> list_voice_models(const std::filesystem::path&) { return {}; }
void load_voice_model(const SharedRvcClient&, const VoiceModel&) {}

}  // namespace ombrix
