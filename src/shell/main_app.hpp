#pragma once
// The application state: one per window, on the main thread. The toolkit calls its per-frame
// update and its save; destroying it stops the engine first (a running take is finished).
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/kv_store.hpp"
#include "platform/toolkit/ui_context.hpp"
#include "settings/patch_edit.hpp"
#include "settings/stored.hpp"
#include "engine/host/engine_host.hpp"
#include "shell/palette.hpp"
#include "shell/quit.hpp"
#include "shell/standins.hpp"
#include "studio/document/reader_document.hpp"
#include "ui/views/meters.hpp"

namespace ombrix {

enum class ViewMode : std::uint8_t { Patch = 0, Studio = 1, Zen = 2 };
inline constexpr std::uint8_t kNoCard = 255;
inline constexpr std::string_view kOldSampleTitle = "Narration Check \u2014 Sample Passage";
inline constexpr std::string_view kMinimizedSwitch = "--minimized";

// The answer of a background job, polled each frame without blocking.
template <class T>
using JobReceiver = std::optional<Receiver<T>>;

// The outcome of an ACX master: the master file, or the error text.
using MasterOutcome = std::expected<std::filesystem::path, std::string>;

// A line under the top bar offering one action, with the button that takes it.
struct MainApp;
struct StatusOffer {
    std::string text;
    std::string button;
    std::function<void(MainApp&)> act;
};

struct MainApp {
    using Clock = std::chrono::steady_clock;

    // Owning fields, in the order they go.
    EngineHost host;  // settings, params, engine state, device lists, supervision clocks
    PatchState patch;
    MeterState meters;  // display levels, spectra and the three history rings
    JobReceiver<MasterOutcome> master_job;
    std::optional<MasterOutcome> master_result;
    std::string new_preset_name;
    std::optional<std::pair<std::string, std::string>> preset_rename;
    std::optional<std::pair<std::string, float>> preset_delete_armed;
    SharedQuitFlag quit_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TakeWatch> take_watch = std::make_shared<TakeWatch>();
    TrayHandle tray;
    SpeechSession speech_session;
    reader::ReaderDocument reader_document;
    ReaderFollow reader_follow;
    std::string reader_edit_text;
    std::optional<std::string> reader_message;
    bool reader_message_is_error = false;
    JobReceiver<std::optional<std::string>> picker_job;
    SharedRvcClient rvc_client;
    std::vector<VoiceModel> voice_models;
    std::shared_ptr<SharedUpdateState> update_state;

    // Settings text that could not be read, waiting to be kept aside before any save.
    SettingsAside settings_aside;
    // Stored settings that are there but could not be read: saves stay refused this run, so
    // they are not replaced with the defaults.
    bool settings_unread = false;
    std::string status_line;
    std::optional<StatusOffer> status_offer;  // shown under the top bar with its button

    // Plain values.
    ViewMode view = ViewMode::Patch;
    std::uint8_t open_card = kNoCard;
    std::optional<std::size_t> solo_band;
    std::size_t selected_band = 0;
    float anim_time = 0;
    Clock::time_point last_frame = Clock::now();
    bool start_hidden = false;
    bool hidden_to_tray = false;
    bool was_maximized = false, was_fullscreen = false;
    bool window_maximized = false, window_fullscreen = false;
    bool autostart_on = false;
    std::optional<Theme> theme_applied;
    std::uint8_t system_dark_seen = 2;  // 2: the look was never set
    bool reader_ready = true;
    bool setup_done = false, reader_editing = false, follow_locked = false;
    SpeechHold speech;
    Palette palette = palette_for(true);

    MainApp() = default;
    MainApp(const MainApp&) = delete;
    MainApp& operator=(const MainApp&) = delete;
    ~MainApp();

    Settings& settings() { return host.settings; }
    const Settings& settings() const { return host.settings; }
};

struct AppCreation {
    std::shared_ptr<toolkit::UiContext> ui;
    KvStore* store = nullptr;
    std::vector<std::string> args;  // the command line, program path included
    bool tray_available = false;    // test doubles of the tray pass true
    // The engine's clock, pipeline and device lists; tests put in their own. The speech feed
    // and the AI voice client are filled in by the construction.
    EngineServices engine_services = default_engine_services();
};

[[nodiscard]] bool has_minimized_switch(const std::vector<std::string>& args);

// Never fails: unreadable settings give the defaults (the old text is kept aside).
[[nodiscard]] std::unique_ptr<MainApp> main_app_new(AppCreation cc);
void main_app_save(MainApp& app, KvStore& store);
// One frame. Draws with Dear ImGui between the caller's NewFrame and Render.
void main_app_update(MainApp& app, toolkit::UiContext& ui);

// The stop every caller uses: holds the quit watchdog back while a take is finished.
void app_stop_engine(MainApp& app);
// The window's own close road, for the close button too: hides to the tray, or ends the
// program when there is no tray.
void app_close_window(MainApp& app, toolkit::UiContext& ui);
// Opens a document in the reader (the Studio's; a stand-in until the Studio view lands).
void open_reader_file(MainApp& app, const std::string& path);

}  // namespace ombrix
