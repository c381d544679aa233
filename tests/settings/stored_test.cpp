/*
 * Checks what loading a stored settings text returns and when a later save is allowed.
 * load_stored_settings gives a record, the unreadable text set aside, a status and a detail.
 * settings_save_text refuses while that text is pending, so mark_kept() has to come before the
 * next save.
 */
#include <gtest/gtest.h>

#include "settings/stored.hpp"
#include "settings/text_form.hpp"

namespace ombrix {
namespace {

TEST(StoredSettings, NothingStored) {
    const auto l = load_stored_settings(std::nullopt);
    EXPECT_EQ(l.settings, settings_default());
    EXPECT_FALSE(l.aside.pending());
    EXPECT_TRUE(l.status.empty());
    EXPECT_TRUE(settings_save_text(l.settings, l.aside));
}

TEST(StoredSettings, ReadableText) {
    Settings s = settings_default();
    // Theme and preset list differ from the defaults, so a load that fell back to defaults would
    // be noticed.
    s.theme = Theme::Light;
    s.custom_presets.push_back(custom_preset_default());
    const auto l = load_stored_settings(*settings_to_text(s));
    EXPECT_EQ(l.settings, s);
    EXPECT_FALSE(l.aside.pending());
    EXPECT_TRUE(l.status.empty());
    EXPECT_TRUE(l.detail.empty());
}

TEST(StoredSettings, UnreadableTextIsKeptAsideBeforeAnySave) {
    Settings mine = settings_default();
    mine.custom_presets.push_back(custom_preset_default());
    mine.custom_presets[0].name = "My voice";
    std::string stored = *settings_to_text(mine);
    // Both strings have ten characters, so only the variant name changes and the rest of the text
    // stays readable.
    stored.replace(stored.find("theme:Dark"), 10, "theme:Neon");  // one bad value spoils the load

    auto l = load_stored_settings(stored);
    // Nothing of the text survives in the record.
    EXPECT_EQ(l.settings, settings_default());
    ASSERT_TRUE(l.aside.pending());
    // The text is held back unchanged, including the preset that the record has lost.
    EXPECT_EQ(l.aside.text(), stored);
    EXPECT_EQ(kUnreadableSettingsKey, "ombrix-settings.unreadable");
    // One visible line that names where the old text went.
    EXPECT_FALSE(l.status.empty());
    EXPECT_EQ(l.status.find('\n'), std::string::npos);
    EXPECT_NE(l.status.find("ombrix-settings.unreadable"), std::string::npos);
    EXPECT_NE(l.status.find("in field `theme`"), std::string::npos) << l.status;
    EXPECT_NE(l.detail.find("unknown variant `Neon` of Theme"), std::string::npos);

    // Until the text is kept, a save produces nothing to store.
    auto refused = settings_save_text(l.settings, l.aside);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().describe().find("ombrix-settings.unreadable"), std::string::npos);

    l.aside.mark_kept();
    auto text = settings_save_text(l.settings, l.aside);
    ASSERT_TRUE(text);
    // The save writes the defaults; "My voice" exists only in the text set aside.
    EXPECT_EQ(*text, *settings_to_text(settings_default()));
}

TEST(StoredSettings, BlankStoredTextHasNothingToKeep) {
    // Blank text fails to load too, so the detail is filled, but there is nothing to lose: no
    // status is shown and saving is not held up.
    for (std::string_view blank : {"", " \n"}) {
        const auto l = load_stored_settings(blank);
        EXPECT_EQ(l.settings, settings_default());
        EXPECT_FALSE(l.aside.pending());
        EXPECT_TRUE(l.status.empty());
        EXPECT_FALSE(l.detail.empty());
    }
}

}  // namespace
}  // namespace ombrix
