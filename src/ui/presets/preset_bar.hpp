#pragma once
// The preset column: MUTE and BYPASS, SAVE / REN / DEL / DEFAULTS, the rename field, one chip
// per user preset and the add row. Every change of the list goes through the preset operations
// on Settings; the editing state lives in the application (it is never stored).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/settings.hpp"
#include "shell/palette.hpp"

namespace ombrix {
struct MainApp;
}

namespace ombrix::ui {

inline constexpr float kDeleteArmSeconds = 3.0f;
inline constexpr const char* kChipHoverText = "Click to load \u00B7 Right-click to rename";

// What the column edits besides Settings.
struct PresetEditing {
    std::optional<std::pair<std::string, std::string>>& rename;  // (old name, edit text)
    std::optional<std::pair<std::string, float>>& delete_armed;  // (name, anim_time of the DEL click)
    std::string& new_name;
    float anim_time = 0;
};

// The selected user preset: Settings.preset after "custom:", else none (a built-in id or nothing).
[[nodiscard]] std::optional<std::string_view> active_preset(std::string_view preset);
// MUTE and BYPASS width for a column `avail` wide.
[[nodiscard]] float mute_bypass_width(float avail);
// A chip's width for a name of n bytes.
[[nodiscard]] float preset_chip_width(std::string_view name);
// Clears a pending delete armed more than 3 s ago.
void expire_delete(std::optional<std::pair<std::string, float>>& armed, float anim_time);

enum class PresetAction { Save, Rename, Delete, ConfirmDelete, Defaults };
struct PresetButton {
    PresetAction action;
    std::string_view label;
    bool selected = false;
    float width = 56;
};
// The action row's buttons, in order.
[[nodiscard]] std::vector<PresetButton> preset_actions(const Settings& s, const PresetEditing& e);
// What a click on one of them does.
void apply_preset_action(PresetAction a, Settings& s, PresetEditing& e);

// The column at the layout cursor, as wide as the available width.
void preset_bar(const Palette& p, Settings& s, PresetEditing& e);
void preset_bar(MainApp& app, const Palette& p);

}  // namespace ombrix::ui
