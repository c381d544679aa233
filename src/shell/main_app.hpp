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
#include "app/engine_host.hpp"
#include "shell/palette.hpp"
#include "shell/quit.hpp"
#include "shell/standins.hpp"
#include "studio/document/import.hpp"
#include "studio/document/reader_document.hpp"
#include "studio/master/acx_master.hpp"
#include "studio/ui/reader_load.hpp"
#include "studio/ui/recording.hpp"
#include "ui/inspector/nvafx_cache.hpp"
#include "ui/patch/canvas.hpp"
#include "ui/views/meters.hpp"

namespace ombrix {

enum class ViewMode : std::uint8_t { Patch = 0, Studio = 1, Zen = 2 };
inline constexpr std::uint8_t kNoCard = 255;
inline constexpr std::uint64_t kNsRunningUnseen = ~std::uint64_t{0};
inline constexpr std::string_view kOldSampleTitle = "Narration Check \u2014 Sample Passage";
inline constexpr std::string_view kMinimizedSwitch = "--minimized";
// Kept in the key-value store beside the settings record: that the program made the virtual
// cable (so it makes it again when the sound server lost it), and that "None" was chosen for
// the headphones (so no refresh fills them in).
inline constexpr std::string_view kCableMadeKey = "ombrix-cable";
inline constexpr std::string_view kNoMonitorKey = "ombrix-no-monitor";

// The answer of a background job, polled each frame without blocking.
template <class T>
using JobReceiver = std::optional<Receiver<T>>;


// The Studio's modes.
inline constexpr std::uint8_t kStudioSinging = 0;
inline constexpr std::uint8_t kStudioAudiobook = 1;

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
    ui::CanvasState canvas;  // zoom, pan and the gestures of the PATCH canvas
    MeterState meters;  // display levels, spectra and the three history rings
    std::unique_ptr<AcxJob> acx_job;       // the master being made
    std::optional<AcxResult> acx_result;   // the last finished master
    std::vector<TakeInfo> takes;           // recorded since start-up, oldest first; never saved
    std::optional<std::size_t> selected_take;
    std::optional<TakeOutcome> last_take;  // the last Start or Stop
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
    JobReceiver<Result<reader::ImportedText>> import_job;
    std::string import_path;  // the file import_job reads
    SharedRvcClient rvc_client;
    std::vector<VoiceModel> voice_models;
    std::shared_ptr<SharedUpdateState> update_state;

    // Settings text that could not be read, waiting to be kept aside before any save.
    SettingsAside settings_aside;
    // Stored settings that are there but could not be read: saves stay refused this run, so
    // they are not replaced with the defaults.
    bool settings_unread = false;
    std::string status_line;
    bool monitor_none_stored = false;  // what the store holds under kNoMonitorKey
    std::optional<StatusOffer> status_offer;  // shown under the top bar with its button
    std::vector<std::string> device_notes;    // shown there when nothing else is

    // Plain values.
    ViewMode view = ViewMode::Patch;
    std::uint8_t studio_mode = kStudioAudiobook;  // not stored: every start is AUDIOBOOK ACX
    bool lyrics_on = false;                       // SINGING mode's LYRICS toggle
    std::uint8_t open_card = kNoCard;
    std::optional<std::size_t> solo_band;
    std::size_t selected_band = 0;
    std::optional<std::size_t> eq_drag_band;  // the band being dragged on the EQ curve
    bool eq_wide_range = false;               // the EQ editors' gain range: ±18 dB, else ±12 dB
    bool eq_waterfall = true;
    ui::NvafxCache nvafx_cache;  // the Denoise page's last look for the NVIDIA effects
    std::uint64_t ns_running_seen = kNsRunningUnseen;  // the engine's last reported noise-suppression mode and delay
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
    bool reader_scroll_request = false;  // bring the cursor word into view once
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
    bool system_tray = false;  // the desktop's tray (the program)
};

[[nodiscard]] bool has_minimized_switch(const std::vector<std::string>& args);

void remember_cable_made(const KvStore& store, bool made);

// The lines about the devices: the stored names that are not connected, and the models missing
// from this build; empty when there is nothing to say.
[[nodiscard]] std::vector<std::string> device_notes(const MainApp& app);
// The virtual cable offer: shown while no output matches the cable choice.
[[nodiscard]] bool cable_offered(const MainApp& app);
// Keeps the status line's offer and notes in step with the devices, once a frame.
void update_device_offer(MainApp& app);
// Where the line under the top bar sits; an offer's button ends 8 points from the right edge.
inline constexpr float kStatusStripTop = 38;  // below the top row (main_app.cpp checks it)
inline constexpr float kStatusStripHeight = 26;
inline constexpr const char* kCableOfferButton = "CREATE VIRTUAL CABLE";
// What the offer's button does.
void create_cable_from_window(MainApp& app);

// Never fails: unreadable settings give the defaults (the old text is kept aside).
[[nodiscard]] std::unique_ptr<MainApp> main_app_new(AppCreation cc);
void main_app_save(MainApp& app, KvStore& store);
// One frame. Draws with Dear ImGui between the caller's NewFrame and Render.
void main_app_update(MainApp& app, toolkit::UiContext& ui);

// The stop every caller uses; the quit watchdog waits for a take it leaves finishing.
void app_stop_engine(MainApp& app);
// The window's own close road, for the close button too: hides to the tray, or ends the
// program when there is no tray.
void app_close_window(MainApp& app, toolkit::UiContext& ui);
// Opens a document in the reader (the Studio's; a stand-in until the Studio view lands).
void open_reader_file(MainApp& app, const std::string& path);

}  // namespace ombrix
