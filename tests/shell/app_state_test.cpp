// MainApp construction and save through a real key-value store folder.
#include <fstream>
#include <iterator>
#include <filesystem>

#include "app/device_lists.hpp"
#include "frame_fixture.hpp"
#include "settings/text_form.hpp"

using namespace ombrix;
using namespace ombrix::test;
namespace fs = std::filesystem;

namespace {
// A temporary folder that lives as long as the object. The tests declare it before the KvStore, so
// it is removed only after the store is gone.
struct StoreDir {
    fs::path path;
    StoreDir() {
        std::string t = (fs::temp_directory_path() / "ombrix-shell-test-XXXXXX").string();
        // mkdtemp writes the unique ending over the X characters in the buffer itself and creates
        // the folder, which is why t cannot be const.
        path = ::mkdtemp(t.data());
    }
    ~StoreDir() { fs::remove_all(path); }
};

// A failed conversion is recorded as a test failure and gives an empty string, so the result is
// never dereferenced without a value.
std::string text_of(const Settings& s) {
    auto t = settings_to_text(s);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
}
}  // namespace

using ShellApp = FrameFixture;

TEST_F(ShellApp, SettingsSurviveASaveAndANewStart) {
    StoreDir dir;
    KvStore store(dir.path);
    make(true, {"ombrix"}, &store);
    // The default record names its preset "natural"; seeding has changed that to the stored copy.
    EXPECT_EQ(app->settings().preset, "custom:NATURAL") << "built-in presets seeded on the first start";
    app->settings().input_gain_db = 4.5f;
    app->settings().theme = Theme::Light;
    // Only the live cursor is moved. The save has to carry it into reader_word_idx, and the next
    // start has to bring it back from there.
    app->reader_follow.cursor = 7;
    main_app_save(*app, store);
    // The first app is gone before the second is made, so the values checked below can only have
    // come from the store.
    app.reset();

    make(true, {"ombrix"}, &store);
    EXPECT_EQ(app->settings().input_gain_db, 4.5f);
    EXPECT_EQ(app->settings().theme, Theme::Light);
    EXPECT_EQ(app->settings().reader_word_idx, 7u);
    EXPECT_EQ(app->reader_follow.cursor, 7u);
    EXPECT_EQ(app->host.params->input_gain_db.load(), 4.5f) << "the block is filled from Settings at construction";
    EXPECT_TRUE(app->status_line.empty());
    for (auto& e : fs::directory_iterator(dir.path)) EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary left";
}

TEST_F(ShellApp, UnreadableSettingsAreKeptAsideBeforeAnySave) {
    StoreDir dir;
    KvStore store(dir.path);
    // Each field is well formed by itself; giving theme twice is what makes the text unreadable.
    const std::string broken = "(theme:Dark,theme:Light)";
    ASSERT_TRUE(store.set(kSettingsKey, broken));
    make(true, {"ombrix"}, &store);
    EXPECT_EQ(app->settings().theme, settings_default().theme);
    EXPECT_FALSE(app->status_line.empty());
    // Checked before the save, because the save writes over the settings key and this copy is then
    // the only one left.
    EXPECT_EQ(store.get(kUnreadableSettingsKey), broken);
    main_app_save(*app, store);
    auto now = store.get(kSettingsKey);
    ASSERT_TRUE(now);
    EXPECT_TRUE(deserialize_settings(*now)) << "the save replaced the broken text with a readable one";
    // The status line is shown in the window.
    frame();
}

TEST_F(ShellApp, SettingsThatCannotBeReadAreNeverSavedOver) {
    StoreDir dir;
    KvStore store(dir.path);
    // Nothing can be read from the settings key in this test, so there is nothing new to keep
    // aside, and this earlier copy must come through both the start and the save unchanged.
    ASSERT_TRUE(store.set(kUnreadableSettingsKey, "(earlier:copy)"));
    // A folder stands in for a file that cannot be read (tests run as root).
    fs::create_directories(dir.path / kSettingsKey / "x");
    make(true, {"ombrix"}, &store);
    EXPECT_EQ(app->settings().theme, settings_default().theme);
    EXPECT_FALSE(app->status_line.empty());
    main_app_save(*app, store);
    EXPECT_TRUE(fs::is_directory(dir.path / kSettingsKey / "x"));
    EXPECT_EQ(store.get(kUnreadableSettingsKey), "(earlier:copy)");
    for (auto& e : fs::directory_iterator(dir.path)) EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary left";
}

TEST_F(ShellApp, ThemeFromTheEnvironmentMatchesExactly) {
    StoreDir dir;
    KvStore store(dir.path);
    // Auto is stored so that a value that is not accepted shows up as Auto, apart from the Dark
    // and Light that the variable can set.
    Settings s = settings_default();
    s.theme = Theme::Auto;
    ASSERT_TRUE(store.set(kSettingsKey, text_of(s)));
    struct Case {
        const char* value;
        Theme theme;
    };
    // Capitals or a trailing space make a value unknown, and the stored theme then stays.
    for (auto c : {Case{"dark", Theme::Dark}, Case{"light", Theme::Light}, Case{"auto", Theme::Auto},
                   Case{"Dark", Theme::Auto}, Case{"LIGHT", Theme::Auto}, Case{"dark ", Theme::Auto}}) {
        ::setenv("OMBRIX_THEME", c.value, 1);
        // The app is made anew for each value, after the variable is set, because the theme is
        // settled during construction.
        make(true, {"ombrix"}, &store);
        EXPECT_EQ(app->settings().theme, c.theme) << c.value;
    }
    ::unsetenv("OMBRIX_THEME");
}

TEST_F(ShellApp, ReaderFixUpsAndCursor) {
    StoreDir dir;
    KvStore store(dir.path);
    Settings s = settings_default();
    // The old title alone is enough to have title, text and position replaced, whatever the text
    // says. Word 5 would exist in the sample passage, so the 0 expected below is a reset and not a
    // clamp.
    s.reader_title = std::string(kOldSampleTitle);
    s.reader_text = "Not empty at all.";
    // A speed of 20 and a font size of 4 are too low and return as the defaults, 155 and 18.5, not
    // as the nearest permitted value.
    s.reader_wpm = 20;
    s.reader_font_size = 4;
    s.reader_word_idx = 5;
    ASSERT_TRUE(store.set(kSettingsKey, text_of(s)));
    make(true, {"ombrix"}, &store);
    EXPECT_EQ(app->settings().reader_title, kSampleTitle);
    EXPECT_EQ(app->settings().reader_text, kSamplePassage);
    EXPECT_EQ(app->settings().reader_word_idx, 0u);
    EXPECT_EQ(app->settings().reader_wpm, 155.0f);
    EXPECT_EQ(app->settings().reader_font_size, 18.5f);

    // With a title of the user's own the text is kept, and only the position has to be brought
    // into range.
    s.reader_title = "Mine";
    s.reader_text = "one two three";
    s.reader_word_idx = 99;
    ASSERT_TRUE(store.set(kSettingsKey, text_of(s)));
    make(true, {"ombrix"}, &store);
    // Three words have the indices 0 to 2, so 99 becomes 2.
    EXPECT_EQ(app->reader_follow.cursor, 2u) << "a stored position beyond the end starts on the last word";
    std::ifstream vocab(app->speech_session.vocab_path);
    const std::string lines((std::istreambuf_iterator<char>(vocab)), std::istreambuf_iterator<char>());
    // The vocabulary file holds each run of neighbouring words on its own line, shorter runs
    // first: three single words, two pairs and one triple, with no line break after the last.
    EXPECT_EQ(lines, "one\ntwo\nthree\none two\ntwo three\none two three");
}

TEST_F(ShellApp, FirstStartPicksTheDevicesAndStartsTheEngine) {
    // Headphones comes first in the output list, so taking the cable shows that the choice goes by
    // name and not by position.
    devices = {{"Ombrix Test Mic"}, {"Headphones", "CABLE Input"}, {}};
    make();
    EXPECT_EQ(app->settings().input_device, "Ombrix Test Mic");
    EXPECT_EQ(app->settings().output_device, "CABLE Input");
    EXPECT_EQ(app->host.device_lists.output_list, devices.output_list);
    EXPECT_TRUE(std::holds_alternative<engine_state::Starting>(app->host.engine_state));
    // Construction only begins the start; its result arrives while frames run, and in this test it
    // is a failure.
    frames_until_started();
    EXPECT_TRUE(std::holds_alternative<engine_state::Failed>(app->host.engine_state));
}

TEST_F(ShellApp, NoEngineStartWithoutAnOutputOrWithoutStartOnLaunch) {
    devices = {{"Ombrix Test Mic"}, {"Headphones"}, {}};  // no cable to pick
    make();
    EXPECT_TRUE(app->settings().output_device.empty());
    // Not started, and it says why: it waits for a cable, and starts once one appears.
    const auto* waiting = std::get_if<engine_state::Failed>(&app->host.engine_state);
    // Stops the test here, because the next line reads through the pointer.
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->message, "No output for the cable: create the virtual cable or choose an output — waiting...");
    EXPECT_TRUE(app->host.reconnect_armed);

    StoreDir dir;
    KvStore store(dir.path);
    Settings s = settings_default();
    s.start_on_launch = false;
    ASSERT_TRUE(store.set(kSettingsKey, text_of(s)));
    // Now there is a cable to pick, so the idle engine below is due to start_on_launch alone and
    // not to a missing output.
    devices.output_list = {"CABLE Input"};
    make(true, {"ombrix"}, &store);
    EXPECT_FALSE(app->settings().output_device.empty());
    EXPECT_TRUE(std::holds_alternative<engine_state::Idle>(app->host.engine_state));
}

TEST_F(ShellApp, HeadphonesNoneAndTheMadeCableAreKeptBesideTheSettings) {
    StoreDir dir;
    KvStore store(dir.path);
    devices = {{"Ombrix Test Mic"}, {"Headphones", "CABLE Input"}, {}};
    make(true, {"ombrix"}, &store);
    EXPECT_EQ(app->settings().monitor_device, "Headphones");
    EXPECT_FALSE(app->host.cable_made);
    // An empty name means None.
    choose_monitor_device(app->host, "");
    main_app_save(*app, store);
    // An empty monitor_device could also mean that nothing was chosen yet, and a start would then
    // fill in Headphones. This separate key records that None was a choice.
    EXPECT_TRUE(store.get(kNoMonitorKey));
    app.reset();

    // Plays the part of an earlier run that made the cable: the first start found no such key and
    // left cable_made false.
    ASSERT_TRUE(store.set(kCableMadeKey, "made by ombrix\n"));
    make(true, {"ombrix"}, &store);
    EXPECT_TRUE(app->host.monitor_none);
    EXPECT_EQ(app->settings().monitor_device, "") << "None is not filled in again at the next start";
    EXPECT_TRUE(app->host.cable_made);
    ASSERT_TRUE(app->host.services.remember_cable);
    // The key goes at once, without waiting for main_app_save, as the next check shows.
    app->host.services.remember_cable(false);
    EXPECT_FALSE(store.get(kCableMadeKey));
    choose_monitor_device(app->host, "Headphones");
    main_app_save(*app, store);
    // Choosing a real device withdraws the earlier None, and the save removes its key.
    EXPECT_FALSE(store.get(kNoMonitorKey));
}
