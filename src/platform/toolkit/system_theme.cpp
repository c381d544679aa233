/*
 * Asks the desktop portal over D-Bus for the colour scheme and reduces the answer to Dark, Light
 * or Unknown. SystemThemeWatcher repeats that blocking read on its own thread and passes each
 * result to a callback there. A mutex-guarded flag and a condition variable let stop interrupt the
 * pause between reads.
 */
#include "platform/toolkit/system_theme.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace ombrix::toolkit {
namespace {

// Without an address or the per-user bus socket GLib would try to autolaunch a bus.
bool session_bus_known() {
    // An empty variable counts as unset.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return rt && *rt && std::filesystem::exists(std::filesystem::path(rt) / "bus", ec);
}

}  // namespace

SystemTheme read_portal_theme() {
    if (!session_bus_known()) return SystemTheme::Unknown;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return SystemTheme::Unknown;
    }
    // Waits at most 1000 ms for a reply, and the flag keeps the call from launching a portal that
    // is not running.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
        if (err) g_error_free(err);
        return SystemTheme::Unknown;
    }
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    g_variant_unref(reply);
    // The portal wraps the value once more on older versions.
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        // The inner value comes with its own reference, so the outer one can be dropped. A reply
        // holding a variant around uint32 1 takes one pass and ends as Dark.
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    SystemTheme out = SystemTheme::Unknown;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(v);  // 0 no preference, 1 dark, 2 light
        out = scheme == 1 ? SystemTheme::Dark : scheme == 2 ? SystemTheme::Light : SystemTheme::Unknown;
    }
    if (v) g_variant_unref(v);
    return out;
}

// Any earlier thread is stopped first, and the flag is lowered before the new thread can read it.
void SystemThemeWatcher::start(std::function<void(SystemTheme)> on_reading, std::chrono::milliseconds every) {
    stop();
    {
        std::lock_guard lk(mu_);
        stop_ = false;
    }
    auto t = NamedThread::spawn("ombrix-sys-theme", [this, on_reading = std::move(on_reading), every] {
        std::unique_lock lk(mu_);
        while (!stop_) {
            // Unlocked during the slow read and the callback, so stop can set the flag meanwhile.
            lk.unlock();
            on_reading(read_portal_theme());
            lk.lock();
            cv_.wait_for(lk, every, [this] { return stop_; });
        }
    });
    if (t) thread_ = std::move(*t);  // without it the theme stays unknown
}

// Joins the thread, so it may wait for a read in progress and must not be called from the
// callback. The flag is set under the lock so the wake-up cannot slip between the thread's check
// and its wait.
void SystemThemeWatcher::stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

}  // namespace ombrix::toolkit
