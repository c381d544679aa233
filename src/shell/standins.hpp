#pragma once
// Stand-ins, shaped on their owners' interfaces, for what later work builds: the tray, the
// autostart entry, the updater and the AI voice client. Each says below
// what it leaves out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "engine/params.hpp"
#include "engine/processing/rvc_client.hpp"
#include "engine/processing/speech_feed.hpp"
#include "platform/toolkit/ui_context.hpp"
#include "shell/quit.hpp"
#include "studio/document/reader_document.hpp"
#include "studio/speech/follow.hpp"
#include "studio/speech/speech_session.hpp"

namespace ombrix {

// ---- Tray (stand-in: no icon or menu; it reports itself unavailable, so closing the window
// ends the program). The link carries what the tray thread would do for others: show the
// window for a second instance, and the quit sequence for the quit signals.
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
};

struct TrayHandle {
    Receiver<TrayCommand> commands;
    std::shared_ptr<TrayLink> link;
    bool available = false;  // an icon is up, so a closed window can hide to it
};

TrayHandle spawn_tray(std::shared_ptr<toolkit::UiContext> ui, SharedParams params, SharedQuitFlag quit_flag,
                      std::shared_ptr<TakeWatch> take_watch, bool available = false);

// ---- Autostart (stand-in: the entry is not read or written yet).
[[nodiscard]] bool autostart_enabled();

// ---- Updater (stand-in: there is no update server yet, so a check leaves the state Idle).
struct UpdateManifest {
    std::string version, sha256, url, notes;
    std::uint64_t size = 0;
};
namespace update_state {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
    UpdateManifest manifest;
};
struct Installing {
    std::string version;
};
struct Launched {
    std::filesystem::path installer;
};
struct Failed {
    std::string text;
};
}  // namespace update_state
using UpdateState = std::variant<update_state::Idle, update_state::Checking, update_state::UpToDate,
                                 update_state::Available, update_state::Installing, update_state::Launched,
                                 update_state::Failed>;
struct SharedUpdateState {
    std::mutex mu;
    UpdateState state;
};
void spawn_update_check(const std::shared_ptr<SharedUpdateState>& state);
[[nodiscard]] UpdateState update_state_snapshot(const std::shared_ptr<SharedUpdateState>& state);

// ---- AI voice client (stand-in: the worker is never installed; the engine-side client record
// is the one the processing thread already takes).
struct VoiceModel {
    std::string name;
    std::filesystem::path path;
};
[[nodiscard]] SharedRvcClient start_rvc_client();
[[nodiscard]] bool rvc_installed();
[[nodiscard]] std::filesystem::path voices_dir();
[[nodiscard]] std::vector<VoiceModel> list_voice_models(const std::filesystem::path& folder);
void load_voice_model(const SharedRvcClient& client, const VoiceModel& model);

}  // namespace ombrix
