#pragma once
// Settings at start-up and at save, as the shell's key-value store holds them.
//
// A stored text that cannot be read must never be replaced silently by the defaults: the
// load hands back the unreadable text to be kept under a second key, and the save refuses to
// produce a text while that text has not been kept.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "settings/settings.hpp"

namespace ombrix {

inline constexpr std::string_view kSettingsKey = "ombrix-settings";
inline constexpr std::string_view kUnreadableSettingsKey = "ombrix-settings.unreadable";

// An unreadable stored text waiting to be written under kUnreadableSettingsKey.
class SettingsAside {
public:
    SettingsAside() = default;
    explicit SettingsAside(std::string text) : text_(std::move(text)) {}

    [[nodiscard]] bool pending() const { return text_.has_value(); }
    // The text to store under kUnreadableSettingsKey; empty view when nothing is pending.
    [[nodiscard]] std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view{}; }
    // Call only once the text has been stored under kUnreadableSettingsKey. When storing it
    // fails, leave it pending: saves stay refused and the stored text stays as it was.
    void mark_kept() { text_.reset(); }

private:
    std::optional<std::string> text_;
};

struct LoadedSettings {
    Settings settings;
    // Pending when the stored text could not be read (the record is then settings_default).
    SettingsAside aside;
    // One line for the status bar; empty when the text loaded or nothing was stored.
    std::string status;
    // The loader's error with its position, for the debug log; empty on success.
    std::string detail;
};

// `stored` is the text under kSettingsKey, or nothing when the store has none.
LoadedSettings load_stored_settings(std::optional<std::string_view> stored);

// The text to store under kSettingsKey. Fails, so nothing is stored, while an unreadable text
// is still waiting to be kept aside, or when the record cannot be written.
Result<std::string> settings_save_text(const Settings& s, const SettingsAside& aside);

}  // namespace ombrix
