#pragma once
// The tray icon and its menu: a StatusNotifierItem, owned wholly by the thread "ombrix-tray"
// (GTK lives only there). Without a session bus, a display or a StatusNotifierWatcher the tray
// is unavailable; a watcher that appears or goes later is followed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombrix::tray {

enum class MenuItem : std::uint8_t { Open, Mute, Hear, CheckForUpdates, Quit };

struct MenuState {
    bool muted = false;
    bool monitor_on = false;
};

struct MenuEntry {
    MenuItem item;
    std::string label;
    bool checkable = false;
    bool checked = false;
    bool separator_before = false;
};

// The menu for a state, top to bottom.
std::vector<MenuEntry> menu_entries(MenuState s);

struct Callbacks {
    // Read on the tray thread a few times a second, so the menu follows changes made elsewhere.
    std::function<MenuState()> menu_state;
    // Called on the tray thread for a chosen item. After Quit the icon is removed and the
    // thread ends.
    std::function<void(MenuItem)> chosen;
};

struct Options {
    std::string id = "ombrix";
    std::string title;               // shown by hosts as the item's tooltip
    int icon_size = 0;               // square RGBA icon, row by row
    std::vector<std::uint8_t> icon_rgba;
};

class SystemTray {
public:
    // Starts the tray thread; never fails (a tray that cannot come up stays unavailable).
    static std::unique_ptr<SystemTray> start(Options opt, Callbacks cb);
    ~SystemTray();  // removes the icon and ends the thread, waiting for it at most a second
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;

    // True while the item is registered with a watcher.
    [[nodiscard]] bool available() const;

    struct Shared;

private:
    explicit SystemTray(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace ombrix::tray
