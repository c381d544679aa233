/*
 * Builds the application state, runs it once per frame, saves it and takes it down. main_app_new
 * loads and repairs the settings before the engine, speech, tray and voice parts read them, and
 * starts the engine last. main_app_update takes tray commands and window state first, then
 * finished jobs and shortcuts, then the engine, and draws at the end; a hidden window leaves early
 * but stays supervised. Settings are the source for the engine's parameters and are copied over
 * each visible frame, so a change made only in the parameters does not last. The quit flag decides
 * whether a close ends the program or hides it.
 */
#include "shell/main_app.hpp"

#include "studio/document/import_job.hpp"

#include <imgui.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.hpp"
#include "app/device_lists.hpp"
#include "platform/os/kv_store.hpp"
#include "settings/apply.hpp"
#include "settings/presets.hpp"
#include "shell/quit.hpp"
#include "studio/document/import.hpp"
#include "studio/document/import_job.hpp"
#include "ui/topbar/top_bar.hpp"
#include "ui/views/app_meters.hpp"
#include "ui/views/central_panel.hpp"
#include "ui/views/draw.hpp"
#include "ui/views/shortcuts.hpp"
#include "ui/widgets/buttons.hpp"

namespace ombrix {
namespace {

using toolkit::CommandKind;
using toolkit::UiContext;

// About 30 frames a second while something moves or a job is awaited.
constexpr auto kBusyRepaint = std::chrono::milliseconds(33);
// Two passes a second are enough for a hidden window, which only handles commands and watches the
// engine.
constexpr auto kHiddenRepaint = std::chrono::milliseconds(500);

// Repairs values the reader cannot work with: a stored speed of 0 becomes 155, while 60 is kept.
void reader_fix_ups(Settings& s) {
    if (s.reader_wpm < 60) s.reader_wpm = 155;
    if (s.reader_font_size < 12) s.reader_font_size = 18.5f;
    // Blank text or the old sample's title brings in the current sample. The word index goes back
    // to 0 because it counted words of the replaced text.
    if (trim_unicode_space(s.reader_text).empty() || s.reader_title == kOldSampleTitle) {
        s.reader_title = std::string(kSampleTitle);
        s.reader_text = std::string(kSamplePassage);
        s.reader_word_idx = 0;
    }
}

// The variable overrides the stored theme, and any other value changes nothing. The override is
// written into the settings, so the next save stores it too.
void theme_from_environment(Settings& s) {
    const char* v = std::getenv("OMBRIX_THEME");
    if (!v) return;
    const std::string_view t(v);
    if (t == "dark") s.theme = Theme::Dark;
    else if (t == "light") s.theme = Theme::Light;
    else if (t == "auto") s.theme = Theme::Auto;
}

// Document and speech vocabulary are rebuilt together, so the recogniser's words match the text on
// the page.
void rebuild_reader(MainApp& app) {
    const Settings& s = app.settings();
    app.reader_document = reader::build_reader_document(s.reader_title, s.reader_text);
    write_script_vocabulary(app.speech_session, document_match_words(app.reader_document));
}

// Clamps to the last word: 900 in a text of 500 words becomes 499. The empty case is handled
// apart, since size() - 1 would wrap around there.
void place_cursor(MainApp& app, std::uint64_t word) {
    const auto& words = app.reader_document.words;
    app.reader_follow.cursor = words.empty() ? 0 : std::min<std::uint64_t>(word, words.size() - 1);
    app.reader_follow.page = words.empty() ? 0 : words[app.reader_follow.cursor].page;
}

// Keeps an unreadable settings text under its own key; until that worked, saves stay refused.
void keep_settings_aside(MainApp& app, KvStore& store) {
    // Called at the start and again before each save, so a failed attempt is repeated.
    if (!app.settings_aside.pending()) return;
    if (auto st = store.set(kUnreadableSettingsKey, app.settings_aside.text()); st) app.settings_aside.mark_kept();
    else diag("settings", "could not keep the unreadable settings text: {}", st.error().describe());
}

void show_from_tray(MainApp& app, UiContext& ui) {
    app.hidden_to_tray = false;
    ui.send({CommandKind::Visible, true});
    ui.send({CommandKind::Focus});
}

// Runs on the frame, not on the tray's side. For the two switches the new value is already in the
// parameters and only has to reach the settings.
void handle_tray_command(MainApp& app, UiContext& ui, TrayCommand c) {
    EngineParams& p = *app.host.params;
    switch (c) {
        case 0:
            show_from_tray(app, ui);
            // Fullscreen goes first, since a window can have been both. The flags date from the
            // moment it was hidden.
            if (app.was_fullscreen) ui.send({CommandKind::Fullscreen, true});
            else if (app.was_maximized) ui.send({CommandKind::Maximized, true});
            break;
        // Without this copy, the same frame would write the old setting back over the tray's
        // change.
        case 1: app.settings().muted = p.muted.load(); break;
        case 2: app.settings().monitor_on = p.monitor_on.load(); break;
        case 3:
            show_from_tray(app, ui);
            spawn_update_check(app.update_state);
            break;
        case 4:
            // The flag has to be set before the close is sent, or close_to_tray would turn the
            // close into a hide.
            app.quit_flag->store(true);
            app_stop_engine(app);
            ui.send({CommandKind::Close});
            break;
        default: break;
    }
}

// Remembers the window's shape for the way back, cancels any pending close and hides. The heap's
// free memory then goes back to the system, as nothing is drawn for a while.
void hide_to_tray(MainApp& app, UiContext& ui, bool maximized, bool fullscreen) {
    app.was_maximized = maximized;
    app.was_fullscreen = fullscreen;
    app.hidden_to_tray = true;
    ui.send({CommandKind::CancelClose});
    ui.send({CommandKind::Visible, false});
    ::malloc_trim(0);
}

void close_to_tray(MainApp& app, UiContext& ui, const toolkit::WindowInfo& info) {
    if (app.quit_flag->load() || !info.close_requested) return;
    if (!app.tray.available()) {
        // Without a tray there is nowhere to hide: the close ends the program.
        app.quit_flag->store(true);
        return;
    }
    // The window's own report is preferred. The stored values are from an earlier frame, because
    // this frame's are taken over only after this call.
    hide_to_tray(app, ui, info.maximized.value_or(app.window_maximized), info.fullscreen.value_or(app.window_fullscreen));
}

// Takes a job's answer when it arrived. A job whose thread ended without answering is dropped
// too, so it cannot keep the window repainting; `ended` tells the caller.
template <class T>
std::optional<T> poll_job(JobReceiver<T>& job, bool& ended) {
    ended = false;
    if (!job) return std::nullopt;
    auto got = job->try_recv();
    // The answer sits in a local, so the channel can be dropped before the value is handed out.
    if (got) {
        job.reset();
        return std::move(*got);
    }
    // An answer that is merely not there yet keeps the job for the next frame.
    if (got.error() == RecvError::Disconnected) {
        job.reset();
        ended = true;
    }
    return std::nullopt;
}

// system_dark_seen holds 0 for light, 1 for dark and 2 for a look still to be applied. With 1
// stored and a system that turns light, the look is rebuilt once and 0 is stored.
void apply_look_if_needed(MainApp& app, UiContext& ui) {
    const Theme theme = app.settings().theme;
    const bool system_light = ui.system_theme() == toolkit::SystemTheme::Light;
    const bool stale = app.system_dark_seen == 2 || (app.system_dark_seen == 1 && system_light) ||
                       (app.system_dark_seen == 0 && !system_light) || app.theme_applied != theme;
    if (!stale) return;
    ui.set_look(look_for(build_palette(theme, ui.system_theme())));
    app.theme_applied = theme;
    app.system_dark_seen = system_light ? 0 : 1;
}

// True while starting or running; the frame then keeps repainting.
bool engine_busy(const EngineState& s) {
    return !std::holds_alternative<engine_state::Idle>(s) && !std::holds_alternative<engine_state::Failed>(s);
}

// -1 means that no band is soloed. Leaving the patch view or selecting a node that is not an
// equaliser gives -1 in that frame, while the chosen band itself is kept.
std::int32_t listen_band(const MainApp& app) {
    if (app.view != ViewMode::Patch || !app.solo_band) return -1;
    const auto& nodes = app.settings().graph_nodes;
    auto it = std::find_if(nodes.begin(), nodes.end(),
                           [&](const BlueprintNode& n) { return n.id == app.patch.selected_node; });
    if (it == nodes.end() || it->kind != BlueprintKind::Eq) return -1;
    return static_cast<std::int32_t>(*app.solo_band);
}

// ImGui takes packed bytes for draw lists and floats from 0 to 1 for style colours, hence two
// converters.
ImU32 col(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 col4(Color c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

// The settings message, or an offer with its button, on a line under the top row.
static_assert(kStatusStripTop == 6 + kTopRowHeight + 4 + 2, "the status line sits 6 points under the top row");

// Shows one text at a time: an offer hides the status line, and the status line hides the device
// notes.
void status_strip(MainApp& app, const Palette& pal, const Rect& r) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    std::string notes;
    for (const std::string& note : app.device_notes) notes += (notes.empty() ? "" : " \u00b7 ") + note;
    // A reference into app or to notes, not a copy, so it must not be used after the button's
    // action has run.
    const std::string& text = app.status_offer ? app.status_offer->text
                              : !app.status_line.empty() ? app.status_line
                                                         : notes;
    draw::text(dl, ImVec2(r.x0 + 2, std::round(r.y0 + (r.height() - 10.5f) / 2) - 1), pal.amber, text, 10.5f);
    if (!app.status_offer || app.status_offer->button.empty()) return;
    const float w = std::round(draw::text_size(app.status_offer->button, 10.5f).x + 24);
    ImGui::SetCursorScreenPos(ImVec2(r.x1 - w, r.y0 + 1));
    if (ui::pill_button(pal, app.status_offer->button, true, true, w, 24) && app.status_offer->act) {
        // Runs a copy, because the action may replace or clear the offer and would otherwise
        // destroy the function being called.
        auto act = app.status_offer->act;
        act(app);
    }
}

// Lays out one borderless ImGui window over the whole display: top row, optional status strip,
// central panel, resize grip. The border goes on the foreground list, after the window has ended.
void draw_window(MainApp& app, UiContext& ui) {
    const Palette& pal = app.palette;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    // Three style variables and one colour are pushed here; the pops after End must match these
    // counts.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, col4(pal.bg));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoNav;
    ImGui::Begin("##ombrix-main", nullptr, flags);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float right = size.x, bottom = size.y;

    // Top panel: 8 points in from the sides, 2 from the top, 4 above and below the row.
    const Rect row{8, 6, right - 8, 6 + kTopRowHeight};
    top_panel(app, pal, ui, row);
    // Without a strip the body starts where the strip would be; with one it moves down by the
    // strip's height and 2 points.
    float body_top = kStatusStripTop;
    if (app.status_offer || !app.status_line.empty() || !app.device_notes.empty()) {
        status_strip(app, pal, Rect{8, body_top, right - 8, body_top + kStatusStripHeight});
        body_top += kStatusStripHeight + 2;
    }
    // Central panel: 10 points in on every side.
    central_panel(app, pal, Rect{10, body_top + 10, right - 10, bottom - 10});

    // Resize grip.
    if (!app.window_fullscreen && !app.window_maximized) {
        dl->AddLine(ImVec2(right - 11, bottom - 3), ImVec2(right - 3, bottom - 11), col(pal.dim), 1.0f);
        dl->AddLine(ImVec2(right - 6, bottom - 3), ImVec2(right - 3, bottom - 6), col(pal.dim), 1.0f);
        ImGui::SetCursorPos(ImVec2(right - 16, bottom - 16));
        ImGui::InvisibleButton("##resize-grip", ImVec2(16, 16));
        if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE);
        // Activated is true only in the frame of the press, so one drag asks for one resize.
        if (ImGui::IsItemActivated()) ui.send({CommandKind::BeginResizeSE});
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    // Border above everything.
    ImGui::GetForegroundDrawList()->AddRect(ImVec2(0.75f, 0.75f), ImVec2(right - 0.75f, bottom - 0.75f),
                                            col(pal.rule), 0.0f, 0, 1.5f);
}

}  // namespace

// The key's presence is the memory: making a cable sets it, removing one deletes it. Failure is
// only logged, since the cable itself is not affected.
void remember_cable_made(const KvStore& store, bool made) {
    auto st = made ? store.set(kCableMadeKey, "made by ombrix\n") : store.remove(kCableMadeKey);
    if (!st) diag("cable", "could not remember the virtual cable: {}", st.error().describe());
}

std::vector<std::string> device_notes(const MainApp& app) {
    std::vector<std::string> out;
    const std::vector<std::string> missing = missing_devices(app.host);
    if (!missing.empty()) {
        std::string names;
        // Two missing devices A and B read "A", "B", each quoted so that names with spaces stay
        // apart.
        for (const auto& m : missing) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", m);
        out.push_back("Not connected: " + names);
    }
    if (!noise_models_built_in())
        out.push_back("Noise-suppression models are missing from this build: noise suppression passes the audio through");
    return out;
}

bool cable_offered(const MainApp& app) { return cable_missing(app.host); }

// Runs every visible frame. The cable offer is recognised by its button text, withdrawn when a
// cable is there, and rebuilt while it is not, so a new error text shows at once.
void update_device_offer(MainApp& app) {
    app.device_notes = device_notes(app);
    const bool ours = app.status_offer && app.status_offer->button == kCableOfferButton;
    if (!cable_offered(app)) {
        if (ours) app.status_offer.reset();
        return;
    }
    if (app.status_offer && !ours) return;  // another offer is up; the cable's waits its turn
    std::string text = "NO VIRTUAL CABLE \u2014 other programs cannot hear Ombrix yet.";
    if (!app.host.cable_error.empty()) text += " " + app.host.cable_error;
    // The action captures nothing and gets the app at the click, so the offer holds no pointer.
    app.status_offer = StatusOffer{std::move(text), kCableOfferButton, [](MainApp& a) { create_cable_from_window(a); }};
}

void create_cable_from_window(MainApp& app) {
    if (auto st = create_cable(app.host); !st) diag("cable", "{}", st.error().describe());
}

// Compares whole arguments, so the switch as part of a longer one does not count.
bool has_minimized_switch(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), kMinimizedSwitch) != args.end();
}

void app_stop_engine(MainApp& app) {
    // A running take is finished on the engine owner thread; the watch follows that count.
    stop_engine(app.host);
    // The running engine's recorder is gone, so the watch must let go of its flag now rather than
    // at the next frame.
    app.take_watch->follow(nullptr);
}

// For a close that starts inside the program. Unlike close_to_tray it has no pending request to
// let through, so it sends the close itself.
void app_close_window(MainApp& app, UiContext& ui) {
    if (app.quit_flag->load()) return;
    if (!app.tray.available()) {
        app.quit_flag->store(true);
        ui.send({CommandKind::Close});
        return;
    }
    hide_to_tray(app, ui, app.window_maximized, app.window_fullscreen);
}

// On failure the open document and the view stay as they are, and only the message changes.
void take_imported_file(MainApp& app, const std::string& path, Result<reader::ImportedText> doc) {
    if (!doc) {
        app.reader_message = doc.error().describe();
        app.reader_message_is_error = true;
        return;
    }
    set_reader_document(app, std::move(doc->title), std::move(doc->text), path);
    app.view = ViewMode::Studio;
    app.studio_mode = kStudioAudiobook;
    app.reader_ready = true;
}

// The import runs on a thread of its own, so the window keeps drawing while a large PDF is read;
// the frame takes its answer (take_imported_file). A newer file replaces one still importing.
void open_reader_file(MainApp& app, const std::string& path) {
    // If the thread cannot start, an import already running goes on, because the job is replaced
    // only after success.
    auto job = reader::spawn_import(path);
    if (!job) {
        app.reader_message = job.error().describe();
        app.reader_message_is_error = true;
        return;
    }
    // Replacing the receiver discards the older import's answer. Job and path change together,
    // because the answer does not carry its path.
    app.import_job = std::move(*job);
    app.import_path = path;
}

std::unique_ptr<MainApp> main_app_new(AppCreation cc) {
    // The state lives on the heap from the start, so the address kept by the take callback stays
    // valid when the pointer is returned.
    auto app = std::make_unique<MainApp>();
    std::optional<std::string> stored;
    std::optional<Error> read_error;
    if (cc.store) {
        if (auto r = cc.store->read(kSettingsKey)) stored = std::move(*r);
        else read_error = std::move(r.error());
    }
    // The view points into stored, which stays alive through the call. A missing store, a missing
    // key and a failed read all arrive as no text.
    LoadedSettings loaded = load_stored_settings(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
    if (!loaded.detail.empty()) diag("settings", "stored settings not read: {}", loaded.detail);
    app->host = engine_host_new(std::move(loaded.settings), std::move(cc.engine_services));
    // A take that an engine stop finishes joins the Studio's list like one stopped by hand.
    if (!app->host.services.add_take)
        app->host.services.add_take = [a = app.get()](TakeOutcome outcome) { add_take(*a, std::move(outcome)); };
    app->take_watch->follow_finishing(app->host.takes_finishing);
    app->settings_aside = std::move(loaded.aside);
    app->status_line = std::move(loaded.status);
    if (read_error) {
        diag("settings", "stored settings not read: {}", read_error->describe());
        // Blocks every later save in this run, so the defaults cannot overwrite settings that may
        // be readable next time.
        app->settings_unread = true;
        app->status_line = fmt::format("Saved settings could not be read ({}); started with the defaults, which will not be saved",
                                       read_error->describe());
    }
    if (cc.store) keep_settings_aside(*app, *cc.store);

    Settings& s = app->settings();
    // Presets, repairs and the theme override come before the parameters and the reader are
    // filled, so both see the final values.
    seed_builtin_presets(s);
    reader_fix_ups(s);
    theme_from_environment(s);

    apply_settings_to_params(s, *app->host.params);

    // The order is fixed: the session takes the vocabulary that rebuild_reader writes, and the
    // cursor is clamped against the words it builds.
    app->speech_session = create_speech_session();
    rebuild_reader(*app);
    place_cursor(*app, s.reader_word_idx);

    app->tray = spawn_tray(cc.ui, app->host.params, app->quit_flag, app->take_watch,
                           cc.system_tray ? TrayKind::System : cc.tray_available ? TrayKind::Double : TrayKind::None);

    const auto now = MainApp::Clock::now();
    // One instant for all clocks, so no timer starts out already partly run down.
    app->last_frame = app->host.heartbeat_at = app->host.failed_at = app->host.device_poll_at = now;
    app->autostart_on = autostart_enabled();
    // Only noted here; the first main_app_update sends the command.
    app->start_hidden = has_minimized_switch(cc.args);

    app->rvc_client = start_rvc_client();
    // The services must be filled in before start_at_launch below.
    app->host.services.ai_client = app->rvc_client;
    app->host.services.speech_feed = app->speech_session.feed;
    app->voice_models = list_voice_models(voices_dir());
    app->update_state = std::make_shared<SharedUpdateState>();
    if (s.auto_check_updates) spawn_update_check(app->update_state);
    // A model is loaded only if the voice is on, a name is stored and the runtime is installed. A
    // name missing from the folder's list loads nothing and leaves the setting alone.
    if (s.ai_on && !s.ai_model.empty() && rvc_installed()) {
        auto it = std::find_if(app->voice_models.begin(), app->voice_models.end(),
                               [&](const VoiceModel& m) { return m.name == s.ai_model; });
        if (it != app->voice_models.end()) load_voice_model(app->rvc_client, *it);
    }

    if (cc.store) {
        // The callback keeps this copy, so it does not depend on the pointer in cc.
        const KvStore store = *cc.store;
        app->host.cable_made = store.get(kCableMadeKey).has_value();
        app->host.services.remember_cable = [store](bool made) { remember_cable_made(store, made); };
        // The second copy records what is on disk, so that a save writes the key only after a
        // change.
        app->host.monitor_none = app->monitor_none_stored = store.get(kNoMonitorKey).has_value();
    }
    refresh_devices(app->host);
    // Comes last, when settings, services and the device lists are in place.
    start_at_launch(app->host);
    return app;
}

void main_app_save(MainApp& app, KvStore& store) {
    // The live position is kept outside the settings and has to be copied in before they are
    // turned into text.
    app.settings().reader_word_idx = app.reader_follow.cursor;
    if (app.settings_unread) {
        diag("settings", "settings not saved: the stored settings could not be read");
        return;
    }
    keep_settings_aside(app, store);
    if (app.host.monitor_none != app.monitor_none_stored) {
        auto st = app.host.monitor_none ? store.set(kNoMonitorKey, "1") : store.remove(kNoMonitorKey);
        // Updated only after a successful write, so a failed one is tried again at the next save.
        if (st) app.monitor_none_stored = app.host.monitor_none;
        else diag("settings", "the headphones choice was not saved: {}", st.error().describe());
    }
    // When no text comes back, nothing is written and the stored settings stay as they were.
    auto text = settings_save_text(app.settings(), app.settings_aside);
    if (!text) {
        diag("settings", "settings not saved: {}", text.error().describe());
        return;
    }
    if (auto st = store.set(kSettingsKey, *text); !st) diag("settings", "settings not saved: {}", st.error().describe());
}

void main_app_update(MainApp& app, UiContext& ui) {
    EngineParams& p = *app.host.params;
    const RecorderControl* rec = running_recorder(app.host);
    // Done before the early return below, so a take is followed in a hidden window too.
    app.take_watch->follow(rec ? rec->take_running : nullptr);

    if (app.start_hidden) {
        app.start_hidden = false;
        ui.send({CommandKind::Minimized, true});
    }
    while (auto c = app.tray.commands.try_recv()) handle_tray_command(app, ui, *c);
    // The desktop's tray went away while we were hidden in it: come back rather than stay lost.
    if (app.hidden_to_tray && !app.tray.available()) show_from_tray(app, ui);

    const toolkit::WindowInfo info = ui.info();
    // Comes before visibility is worked out, so a close that hides the window already counts as
    // hidden in this frame.
    close_to_tray(app, ui, info);
    // An unknown minimised state counts as visible, so the window is drawn when in doubt.
    const bool visible = !info.minimized.value_or(false) && !app.hidden_to_tray;
    p.ui_visible.store(visible);
    if (!visible) {
        // Nothing on screen uses the speech feed now, but the engine still needs its check for
        // errors and lost devices.
        p.speech_feed_on.store(false);
        supervise_engine(app.host);
        ui.request_repaint_after(kHiddenRepaint);
        return;
    }

    p.speech_feed_on.store(app.view == ViewMode::Studio);
    if (app.view == ViewMode::Studio) start_recognizer(app.speech_session);
    app.window_maximized = info.maximized.value_or(false);
    app.window_fullscreen = info.fullscreen.value_or(false);

    if (std::holds_alternative<update_state::Launched>(update_state_snapshot(app.update_state))) {
        // Once the update has been launched the program must really end, so the flag goes up
        // before the close.
        app.quit_flag->store(true);
        ui.send({CommandKind::Close});
        return;
    }

    bool ended = false;
    // An answer can arrive without a path in it; then nothing is opened.
    if (auto answer = poll_job(app.picker_job, ended); answer && *answer) open_reader_file(app, **answer);
    // Only the first dropped file is taken. It comes after the picker's, so it wins if both arrive
    // in one frame.
    if (!info.dropped_files.empty()) open_reader_file(app, info.dropped_files.front());
    // poll_job resets ended, so below it speaks of the import and not of the picker.
    if (auto answer = poll_job(app.import_job, ended)) take_imported_file(app, app.import_path, std::move(*answer));
    else if (ended) take_imported_file(app, app.import_path, fail("The import ended without a result"));
    handle_shortcuts(app, ui, info.key_presses);

    apply_look_if_needed(app, ui);
    supervise_engine(app.host);
    update_device_offer(app);

    const auto now = MainApp::Clock::now();
    // last_frame stands still while the window is hidden. After ten minutes in the tray the raw
    // step would be 600 s, hence the clamp.
    const double dt = clamp_frame_time(std::chrono::duration<double>(now - app.last_frame).count());
    app.last_frame = now;
    // Asks for the next frame while something changes without input: the Zen view, a live engine,
    // a pending job or a take being finished.
    if (app.view == ViewMode::Zen || engine_busy(app.host.engine_state) || app.acx_job || app.picker_job ||
        app.import_job || app.host.takes_finishing->load() > 0)
        ui.request_repaint_after(kBusyRepaint);
    app.anim_time += static_cast<float>(dt);

    // Follows the tray commands and shortcuts, so their changes are already part of what is copied
    // to the engine.
    apply_settings_to_params(app.settings(), p);
    p.eq_listen_band.store(listen_band(app));
    app.palette = build_palette(app.settings().theme, ui.system_theme());

    if (app.acx_job)
        if (auto answer = app.acx_job->poll()) {
            app.acx_result = std::move(*answer);
            app.acx_job.reset();
        }

    update_meters(app, dt);
    // Checked after supervise_engine, so an engine that failed in this frame is not restarted from
    // here.
    if (engine_running(app.host)) restart_on_device_change(app.host);

    draw_window(app, ui);
    // A click on a live switch reaches the engine in the frame it happened, not the next one.
    p.muted.store(app.settings().muted);
    p.bypass.store(app.settings().bypass);
    p.monitor_on.store(app.settings().monitor_on);
}

// The order carries the shutdown: tell the voice worker to quit, stop the engine, wait for its
// teardown, then finish the worker. The tray goes last, ahead of the remaining members.
MainApp::~MainApp() {
    // The AI voice worker gets its Quit and grace while the engine winds down, so both fit in
    // the quit watchdog's grace and the worker never outlives the program.
    if (rvc_client) begin_rvc_shut_down(*rvc_client);
    app_stop_engine(*this);
    // The teardown finishes inside the watchdog's grace; past it the process ends anyway.
    if (!quit_engine(host, WatchdogTiming{}.grace)) diag("engine", "the engine's teardown did not end in time");
    if (rvc_client) shut_down_rvc_client(*rvc_client);
    tray = TrayHandle{};  // letting go of the tray closes it
}

}  // namespace ombrix
