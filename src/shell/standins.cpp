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

SpeechSession create_speech_session() {
    auto [tx, rx] = channel_unbounded<SpeechEvent>();
    SpeechSession s;
    auto [feed, feed_rx] = speech_feed_new();
    s.feed = std::move(feed);
    s.feed_rx = std::move(feed_rx);
    s.events = std::move(rx);
    s.events_tx = std::move(tx);
    return s;
}

void write_script_vocabulary(SpeechSession& s, std::vector<std::string> words) { s.vocabulary = std::move(words); }

void start_recognizer(SpeechSession& s) { s.recognizer_started = true; }

std::vector<std::string> document_match_words(const reader::ReaderDocument& d) {
    std::vector<std::string> out;
    for (const auto& w : d.words)
        if (!w.norm.empty()) out.push_back(w.norm);
    return out;
}

SharedRvcClient start_rvc_client() { return std::make_shared<RvcClient>(); }
bool rvc_installed() { return false; }
std::filesystem::path voices_dir() { return paths::home_dir() / "ombrix_voices"; }
std::vector<VoiceModel> list_voice_models(const std::filesystem::path&) { return {}; }
void load_voice_model(const SharedRvcClient&, const VoiceModel&) {}

}  // namespace ombrix
