/*
 * Shows a tray icon with a menu from a detached thread that does the GTK work. SystemTray::start
 * launches the thread; afterwards the SystemTray object and the thread meet only in Shared, which
 * holds the availability flag, the loop pointer and the stop and end flags. TrayThread::run builds
 * the indicator and menu and then runs the main loop, where a timer polls cb.menu_state and clicks
 * go out through cb.chosen, so both callbacks run on the tray thread. The destructor asks the loop
 * to stop and waits a limited time for the thread to end.
 */
#include "platform/os/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/os/paths.hpp"

namespace ombrix::tray {
namespace fs = std::filesystem;

// The number and order of entries must not depend on the state, because sync_menu pairs new
// entries with existing widgets by index. With muted set, the second entry reads "Unmute Mic" and
// is checked.
std::vector<MenuEntry> menu_entries(MenuState s) {
    return {
        {MenuItem::Open, "Open Ombrix"},
        {MenuItem::Mute, s.muted ? "Unmute Mic" : "Mute Mic", true, s.muted},
        {MenuItem::Hear, s.monitor_on ? "Hear (Monitor): ON" : "Hear (Monitor): OFF", true, s.monitor_on},
        {MenuItem::CheckForUpdates, "Check for Updates", false, false, true},
        {MenuItem::Quit, "Quit Ombrix"},
    };
}

// Both the SystemTray and the thread hold this through a shared_ptr, so it stays valid for a
// thread that outlasts the destructor's wait.
struct SystemTray::Shared {
    std::atomic<bool> available{false};
    std::mutex mu;
    std::condition_variable ended_cv;
    bool ended = false;
    bool stop_asked = false;
    GMainLoop* loop = nullptr;  // set while the loop runs, under mu
};

namespace {

// A mute or monitor change made outside the menu shows up there after about this long at most.
constexpr guint kMenuPollMs = 250;

// The library's fallback is a status icon of the old tray protocol; without a watcher we
// have no tray at all instead.
GtkStatusIcon* no_fallback(AppIndicator*) { return nullptr; }
void no_unfallback(AppIndicator*, GtkStatusIcon*) {}

// One-shot idle callback: posted from another thread, run by the tray thread's own loop.
gboolean stop_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

struct TrayThread {
    std::shared_ptr<SystemTray::Shared> shared;
    Options opt;
    Callbacks cb;
    GMainLoop* loop = nullptr;
    AppIndicator* indicator = nullptr;
    // Widgets in the order of menu_entries, each with the entry it currently displays.
    std::vector<std::pair<MenuEntry, GtkWidget*>> items;
    MenuState shown;
    // Makes the next sync_menu write the widgets even if the state has not changed.
    bool first_sync = true;
    bool syncing = false;
    fs::path icon_dir, icon_file;

    void sync_menu() {
        const MenuState s = cb.menu_state ? cb.menu_state() : MenuState{};
        if (!first_sync && s.muted == shown.muted && s.monitor_on == shown.monitor_on) return;
        first_sync = false;
        shown = s;
        const auto want = menu_entries(s);
        // Setting a check mark activates the item in GTK; that is not the user's choice.
        syncing = true;
        for (std::size_t i = 0; i < items.size() && i < want.size(); ++i) {
            GtkWidget* w = items[i].second;
            if (want[i].label != items[i].first.label) gtk_menu_item_set_label(GTK_MENU_ITEM(w), want[i].label.c_str());
            if (want[i].checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), want[i].checked);
            items[i].first = want[i];
        }
        syncing = false;
    }

    void end_loop() {
        // Takes the icon away at once, before run() gets to its own cleanup.
        if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_main_loop_quit(loop);
    }

    static void on_activate(GtkMenuItem* w, gpointer self) {
        auto* t = static_cast<TrayThread*>(self);
        if (t->syncing) return;
        for (auto& [entry, widget] : t->items) {
            if (widget != GTK_WIDGET(w)) continue;
            const MenuItem item = entry.item;
            if (t->cb.chosen) t->cb.chosen(item);
            // GTK has already flipped the check mark on the click. Forcing a sync puts the widget
            // back to the real state even when the callback changed nothing.
            if (item == MenuItem::Quit) t->end_loop();
            else t->first_sync = true, t->sync_menu();
            return;
        }
    }

    static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
        auto* t = static_cast<TrayThread*>(self);
        // exchange gives the previous value, so a repeated signal with the same state logs
        // nothing.
        const bool was = t->shared->available.exchange(connected != FALSE);
        if (was != (connected != FALSE))
            diag("tray", "{}", connected ? "icon shown by the desktop's tray" : "the desktop's tray went away");
    }

    // One-shot check after start; on_connection still reports a tray that turns up later.
    static gboolean on_no_watcher_yet(gpointer self) {
        if (!static_cast<TrayThread*>(self)->shared->available.load())
            diag("tray", "no tray yet: nothing on the session bus shows tray icons, so closing the window ends the program");
        return G_SOURCE_REMOVE;
    }

    static gboolean on_poll(gpointer self) {
        static_cast<TrayThread*>(self)->sync_menu();
        return G_SOURCE_CONTINUE;
    }

    // The icon as a PNG in a private folder of its own (the runtime folder when there is one),
    // named so the item can give it as a theme icon; removed when the thread ends.
    std::string write_icon() {
        // Four bytes per pixel: a 64 by 64 icon must come as exactly 16384 bytes. Anything else
        // gives an empty name, and run() then uses a stock icon.
        if (opt.icon_size <= 0 || opt.icon_rgba.size() != std::size_t(opt.icon_size) * opt.icon_size * 4) return {};
        const fs::path root = paths::runtime_dir().empty() ? paths::temp_dir() : paths::runtime_dir();
        std::string templ = (root / "ombrix-tray-XXXXXX").string();
        if (!::mkdtemp(templ.data())) return {};
        icon_dir = templ;
        const std::string name = opt.id + "-tray";
        icon_file = icon_dir / (name + ".png");
        // The pixbuf uses the pixels in opt.icon_rgba without copying them, so opt must stay
        // unchanged until the unref below.
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(opt.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, opt.icon_size,
                                                 opt.icon_size, opt.icon_size * 4, nullptr, nullptr);
        const bool saved = pb && gdk_pixbuf_save(pb, icon_file.c_str(), "png", nullptr, nullptr);
        if (pb) g_object_unref(pb);
        return saved ? name : std::string();
    }

    void remove_icon() {
        std::error_code ec;
        // The file goes first, as fs::remove deletes a folder only when it is empty.
        if (!icon_file.empty()) fs::remove(icon_file, ec);
        if (!icon_dir.empty()) fs::remove(icon_dir, ec);
    }

    void run() {
        GError* err = nullptr;
        // Checked before GTK is initialised: with no session bus the thread simply ends, and
        // available stays false.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) {
            diag("tray", "no tray: no session bus ({})", err ? err->message : "unknown");
            if (err) g_error_free(err);
            return;
        }
        g_object_unref(bus);
        // The locale is the program's; GTK must not change it for every thread.
        gtk_disable_setlocale();
        if (!gtk_init_check(nullptr, nullptr)) {
            diag("tray", "no tray: no display");
            return;
        }
        // The reference loads the class, so both hooks can be replaced before the first indicator
        // exists.
        auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        klass->fallback = no_fallback;
        klass->unfallback = no_unfallback;

        const std::string icon = write_icon();
        indicator = icon.empty()
                        ? app_indicator_new(opt.id.c_str(), "audio-input-microphone",
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                        : app_indicator_new_with_path(opt.id.c_str(), icon.c_str(),
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
        app_indicator_set_title(indicator, opt.title.c_str());
        g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection), this);

        GtkWidget* menu = gtk_menu_new();
        // Built from a default MenuState; the sync_menu call below brings in the real one before
        // the menu is attached to the indicator.
        for (const auto& e : menu_entries({})) {
            if (e.separator_before) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            GtkWidget* w = e.checkable ? gtk_check_menu_item_new_with_label(e.label.c_str())
                                       : gtk_menu_item_new_with_label(e.label.c_str());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
            items.emplace_back(e, w);
        }
        // The handlers are connected before the first sync, so its check mark changes do reach
        // on_activate, where syncing filters them out.
        for (auto& [e, w] : items) {
            g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
            // A middle click on the icon opens the window, as the menu's first item does.
            if (e.item == MenuItem::Open) app_indicator_set_secondary_activate_target(indicator, w);
        }
        gtk_widget_show_all(menu);
        sync_menu();
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

        loop = g_main_loop_new(nullptr, FALSE);
        const guint poll = g_timeout_add(kMenuPollMs, on_poll, this);
        const guint no_watcher = g_timeout_add_seconds(3, on_no_watcher_yet, this);
        bool stop_now = false;
        {
            // Publishing the loop and reading stop_asked under one lock leaves no gap: the
            // destructor either finds the loop and posts to it, or has set stop_asked early enough
            // to be seen here.
            std::lock_guard lk(shared->mu);
            shared->loop = loop;
            stop_now = shared->stop_asked;
        }
        if (!stop_now) g_main_loop_run(loop);
        {
            // Once this is cleared the destructor posts nothing more to the loop, which is
            // released further down.
            std::lock_guard lk(shared->mu);
            shared->loop = nullptr;
        }
        shared->available.store(false);
        g_source_remove(poll);
        // This timer removes itself when it fires, so its id may be gone; g_source_remove would
        // log a warning for an unknown id.
        if (GSource* src = g_main_context_find_source_by_id(nullptr, no_watcher)) g_source_destroy(src);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator);
        indicator = nullptr;
        // Let the bus see the item go before the thread ends.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        g_main_loop_unref(loop);
        g_type_class_unref(klass);
        remove_icon();
    }
};

}  // namespace

std::unique_ptr<SystemTray> SystemTray::start(Options opt, Callbacks cb) {
    auto shared = std::make_shared<Shared>();
    auto body = [shared, opt = std::move(opt), cb = std::move(cb)]() mutable {
        {
            // The inner scope destroys TrayThread, with the callbacks moved into it, before ended
            // is announced.
            TrayThread t;
            t.shared = shared;
            t.opt = std::move(opt);
            t.cb = std::move(cb);
            t.run();
        }
        std::lock_guard lk(shared->mu);
        shared->ended = true;
        shared->ended_cv.notify_all();
    };
    auto t = NamedThread::spawn("ombrix-tray", std::move(body));
    if (!t) {
        diag("tray", "no tray: {}", t.error().describe());
        std::lock_guard lk(shared->mu);
        // No thread will ever set this, and without it the destructor would wait its full second.
        // The caller still gets an object, whose available() stays false.
        shared->ended = true;
    } else {
        t->detach();
    }
    return std::unique_ptr<SystemTray>(new SystemTray(shared));
}

bool SystemTray::available() const { return shared_->available.load(); }

SystemTray::~SystemTray() {
    std::unique_lock lk(shared_->mu);
    shared_->stop_asked = true;
    // The loop belongs to the tray thread; only a wake-up is posted to it.
    if (shared_->loop) g_idle_add(stop_loop, shared_->loop);
    // The wait releases mu, which the thread needs in order to clear loop and set ended. After one
    // second the destructor returns even if the thread is still busy, for example in a callback.
    shared_->ended_cv.wait_for(lk, std::chrono::seconds(1), [&] { return shared_->ended; });
}

}  // namespace ombrix::tray
