#include "settings/stored.hpp"

#include "settings/text_form.hpp"

namespace ombrix {

LoadedSettings load_stored_settings(std::optional<std::string_view> stored) {
    LoadedSettings out;
    if (!stored) {
        out.settings = settings_default();
        return out;
    }
    auto loaded = deserialize_settings(*stored);
    if (loaded) {
        out.settings = std::move(*loaded);
        return out;
    }
    out.settings = settings_default();
    out.detail = loaded.error().describe();
    // A blank text holds nothing to keep, and keeping it could replace an earlier copy.
    if (stored->find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
    out.aside = SettingsAside(std::string(*stored));
    // The reader's error names the field it stopped in, so the user can mend the kept text.
    out.status = fmt::format("Saved settings could not be read ({}); started with the defaults, the old text is kept as \"{}\"",
                             out.detail, kUnreadableSettingsKey);
    return out;
}

Result<std::string> settings_save_text(const Settings& s, const SettingsAside& aside) {
    if (aside.pending())
        return fail("the unreadable settings text has not been kept under \"{}\" yet", kUnreadableSettingsKey);
    return settings_to_text(s);
}

}  // namespace ombrix
