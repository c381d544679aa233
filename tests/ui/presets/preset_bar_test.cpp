// The preset column driven by pointer and keys in a headless toolkit context: every road ends
// in Settings and in the settings text read back.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/presets.hpp"
#include "settings/text_form.hpp"
#include "ui/presets/preset_bar.hpp"
#include "ui/widgets/gui.hpp"
#include "ui/widgets/locate.hpp"

using namespace ombrix;
using namespace ombrix::ui;
using ombrix::test::Gui;

namespace {

const Palette kDark = palette_for(true);

// Keeps the stored order, so comparisons also catch a preset that moved.
std::vector<std::string> names(const Settings& s) {
    std::vector<std::string> out;
    for (const auto& c : s.custom_presets) out.push_back(c.name);
    return out;
}

// Matches the exact spelling and returns null when there is none. The pointer leads into the
// settings' own list, so it is good only until that list changes.
const CustomPreset* find(const Settings& s, std::string_view name) {
    for (const auto& c : s.custom_presets)
        if (c.name == name) return &c;
    return nullptr;
}

// Holds what the preset column needs between frames: the settings, the editing state and the
// clock. The helpers find a control by its id, send input through the toolkit context and draw
// frames so that the bar can react. The body captures this object's address, so a Column must stay
// where it was built.
struct Column {
    Settings s = [] {
        Settings d = settings_default();
        seed_builtin_presets(d);
        d.preset = "custom:NATURAL";
        return d;
    }();
    // The preset being renamed, then the text in the edit field, which starts out as the same
    // name.
    std::optional<std::pair<std::string, std::string>> rename;
    // The preset whose deletion awaits confirmation, and the time it was armed.
    std::optional<std::pair<std::string, float>> armed;
    std::string new_name;
    // Time moves only when a test changes it, so expiry doesn't depend on how fast the test runs.
    float t = 10;
    Gui g;
    std::function<void()> body = [this] {
        // Rebuilt each frame around the same members, so edits made by the bar last into the next
        // frame.
        PresetEditing e{rename, armed, new_name, t};
        ImGui::SetCursorScreenPos(ImVec2(0, 0));
        ImGui::BeginChild("##column", ImVec2(260, 400));
        preset_bar(kDark, s, e);
        ImGui::EndChild();
    };

    // Toolkit ids are hashed from the window and the stack of pushed ids. This must open the same
    // child and push the same ids as the bar does, with the chip's number added for chips, or the
    // result matches no control.
    ImGuiID id(const char* label, int chip = -1) {
        return test::id_in(g, [&] {
            ImGui::BeginChild("##column", ImVec2(260, 400));
            ImGui::PushID("##preset-bar");
            if (chip >= 0) ImGui::PushID(chip);
            const ImGuiID i = ImGui::GetID(label);
            if (chip >= 0) ImGui::PopID();
            ImGui::PopID();
            ImGui::EndChild();
            return i;
        });
    }
    // Draws the body to look for the control and gives nothing when it isn't there. Ask again
    // after anything that moves the layout, since an open rename row shifts the chips.
    std::optional<ImVec2> where(const char* label, int chip = -1) {
        return test::locate(g, body, id(label, chip), 262, 200);
    }
    bool shown(const char* label) { return where(label).has_value(); }
    // Finds the control afresh before each click. A failed assertion leaves only this helper, not
    // the calling test, so the road's later steps still run.
    void click(const char* label, int button = 0, int chip = -1) {
        const auto at = where(label, chip);
        ASSERT_TRUE(at) << label << " is not shown";
        g.click(at->x, at->y, body, button);
    }
    void chip(int i, int button = 0) { click("##chip", button, i); }
    // The key is sent first, then a frame is drawn so that the bar can see it.
    void key(int k) {
        g.key_once(k);
        g.frame(body);
        g.settle(body);
    }
    // Replaces a focused field's text.
    void retype(const std::string& text) {
        // Selects all with the modifier held, so the typed text replaces the old. The modifier is
        // released before typing, or the letters would count as shortcuts.
        g.modifiers(true, false);
        g.key_once(Gui::KA);
        g.frame(body);
        g.modifiers(false, false);
        g.type(text);
        g.frames(2, body);
    }
    // The settings text as stored, read back.
    Settings stored() const {
        // The fatal assertions can't be used in a function that returns a value, so failures are
        // recorded and empty text or default settings stand in to let the test go on.
        auto text = settings_to_text(s);
        EXPECT_TRUE(text);
        auto back = deserialize_settings(text ? *text : std::string());
        EXPECT_TRUE(back);
        return back ? *back : Settings{};
    }
};

}  // namespace

TEST(PresetColumn, SizesAndTheActivePreset) {
    // Widths are held between limits: 68 to 110 for the two switches, while a chip with thirty
    // letters stops at 150.
    EXPECT_FLOAT_EQ(mute_bypass_width(100), 68);
    EXPECT_FLOAT_EQ(mute_bypass_width(300), 110);
    EXPECT_FLOAT_EQ(preset_chip_width(std::string(30, 'x')), 150);
    EXPECT_FLOAT_EQ(preset_chip_width("ab"), 54);
    EXPECT_EQ(active_preset("custom:NATURAL"), "NATURAL");
    // The bare prefix counts as a custom preset with an empty name, which differs from no custom
    // preset at all.
    EXPECT_EQ(active_preset("custom:"), "");
    EXPECT_EQ(active_preset("natural"), std::nullopt);
    EXPECT_EQ(active_preset("Custom:X"), std::nullopt) << "exact and case-sensitive";
}

TEST(PresetColumn, ActionsOfferedByState) {
    struct Case {
        const char* what;
        std::string preset;
        std::size_t presets;
        std::optional<std::pair<std::string, float>> armed;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"a user preset", "custom:NATURAL", 3, {}, {"SAVE", "REN", "DEL", "DEFAULTS"}},
        {"armed for it", "custom:NATURAL", 3, std::pair{std::string("NATURAL"), 1.0f}, {"SAVE", "REN", "DEL?", "DEFAULTS"}},
        {"armed for another", "custom:NATURAL", 3, std::pair{std::string("NOISY"), 1.0f}, {"SAVE", "REN", "DEL", "DEFAULTS"}},
        {"the only one", "custom:NATURAL", 1, {}, {"SAVE", "REN", "DEFAULTS"}},
        {"a built-in id", "broadcast", 3, {}, {"DEFAULTS"}},
        {"nothing selected", "", 3, {}, {"DEFAULTS"}},
    };
    for (const Case& c : cases) {
        Settings s = settings_default();
        seed_builtin_presets(s);
        // Cutting the list to one leaves NATURAL, the first built-in, so the selected preset still
        // exists.
        s.custom_presets.resize(c.presets);
        s.preset = c.preset;
        std::optional<std::pair<std::string, std::string>> rename;
        // A copy, because the case is const and the editing state refers to values it can change.
        // The clock below reads 2, one second after the arming time of 1, so the arming is still
        // in force.
        auto armed = c.armed;
        std::string new_name;
        const PresetEditing e{rename, armed, new_name, 2};
        std::vector<std::string> got;
        for (const auto& b : preset_actions(s, e)) got.emplace_back(b.label);
        EXPECT_EQ(got, c.labels) << c.what;
    }
}

// Each road from a seeded record with NATURAL selected, then what Settings and the stored text hold.
TEST(PresetColumn, Roads) {
    // The check gets the settings read back from text first, then the live column for state that
    // isn't stored, such as an open rename or an armed delete.
    struct Road {
        const char* what;
        std::function<void(Column&)> act;
        std::function<void(const Settings&, Column&)> check;
    };
    const Road roads[] = {
        {"SAVE overwrites the active preset with the chain",
         [](Column& c) {
             // Changes only the live chain; the preset keeps its old ratio until SAVE copies 7.5
             // into it.
             c.s.comp_ratio = 7.5f;
             c.click("SAVE");
         },
         [](const Settings& st, Column&) {
             EXPECT_FLOAT_EQ(find(st, "NATURAL")->comp_ratio, 7.5f);
             EXPECT_EQ(st.preset, "custom:NATURAL");
         }},
        {"a chip loads its preset",
         [](Column& c) { c.chip(1); },
         [](const Settings& st, Column& c) {
             // Chips are numbered from 0 in list order, so chip 1 is BROADCAST. Loading it selects
             // the preset and copies its values into the live chain.
             EXPECT_EQ(st.preset, "custom:BROADCAST");
             EXPECT_FLOAT_EQ(c.s.comp_ratio, find(st, "BROADCAST")->comp_ratio);
             EXPECT_EQ(c.s.eq_bands, find(st, "BROADCAST")->eq_bands);
         }},
        {"+ ADD saves under the trimmed name and empties the field",
         [](Column& c) {
             // The click gives the field the focus, without which the typed text would go nowhere.
             // The two frames after typing let it reach the field before the button is pressed.
             c.click("##preset-new");
             c.g.type("  Voice  ");
             c.g.frames(2, c.body);
             c.click("+ ADD");
         },
         [](const Settings& st, Column& c) {
             EXPECT_EQ(names(st).back(), "Voice");
             EXPECT_EQ(st.preset, "custom:Voice");
             EXPECT_EQ(c.new_name, "");
         }},
        {"Enter in the add field saves",
         [](Column& c) {
             c.click("##preset-new");
             c.g.type("Late");
             c.g.frames(2, c.body);
             c.key(Gui::KEnter);
         },
         [](const Settings& st, Column& c) {
             EXPECT_EQ(names(st).back(), "Late");
             EXPECT_EQ(c.new_name, "");
         }},
        {"REN then OK renames, the field taking the keys at once",
         [](Column& c) {
             c.click("REN");
             EXPECT_EQ(c.rename, (std::pair<std::string, std::string>{"NATURAL", "NATURAL"}));
             // No click on the field comes first, so this works only if REN has already focused
             // it.
             c.retype("Warm");
             c.click("OK");
         },
         [](const Settings& st, Column& c) {
             // The renamed preset keeps its place in the list, and the selection follows it to the
             // new name.
             EXPECT_EQ(names(st), (std::vector<std::string>{"Warm", "BROADCAST", "NOISY"}));
             EXPECT_EQ(st.preset, "custom:Warm");
             EXPECT_FALSE(c.rename);
         }},
        {"Enter renames",
         [](Column& c) {
             c.click("REN");
             c.retype("Warm");
             c.key(Gui::KEnter);
         },
         [](const Settings& st, Column& c) {
             EXPECT_EQ(names(st)[0], "Warm");
             EXPECT_FALSE(c.rename);
         }},
        {"Escape closes without renaming",
         [](Column& c) {
             c.click("REN");
             c.retype("Warm");
             c.key(Gui::KEscape);
         },
         [](const Settings& st, Column& c) {
             EXPECT_EQ(names(st)[0], "NATURAL");
             EXPECT_FALSE(c.rename);
         }},
        {"x closes without renaming",
         [](Column& c) {
             c.click("REN");
             c.retype("Warm");
             // The label is the multiplication sign in UTF-8, not the letter x.
             c.click("\xC3\x97");
         },
         [](const Settings& st, Column& c) {
             EXPECT_EQ(names(st)[0], "NATURAL");
             EXPECT_FALSE(c.rename);
         }},
        {"a name another preset has in other letters is refused and the row closes",
         [](Column& c) {
             c.click("REN");
             // Differs from BROADCAST only in case, which is enough to count as the same name.
             c.retype("broadcast");
             c.click("OK");
         },
         [](const Settings& st, Column& c) {
             EXPECT_EQ(names(st), (std::vector<std::string>{"NATURAL", "BROADCAST", "NOISY"}));
             EXPECT_FALSE(c.rename);
         }},
        {"a right-click on a chip renames that preset",
         [](Column& c) {
             // Button 1 is the right one, and chip 2 is NOISY, which is not the selected preset.
             c.chip(2, 1);
             EXPECT_EQ(c.rename, (std::pair<std::string, std::string>{"NOISY", "NOISY"}));
             c.retype("Street");
             c.click("OK");
         },
         [](const Settings& st, Column&) {
             EXPECT_EQ(names(st)[2], "Street");
             EXPECT_EQ(st.preset, "custom:NATURAL") << "the selection stays";
         }},
        {"DEL arms, DEL? deletes the active preset",
         [](Column& c) {
             c.click("DEL");
             EXPECT_TRUE(c.armed);
             // Arming changes the label, so the second click has to look for a different control.
             c.click("DEL?");
         },
         [](const Settings& st, Column& c) {
             EXPECT_EQ(names(st), (std::vector<std::string>{"BROADCAST", "NOISY"}));
             // The selection is cleared and doesn't pass to a neighbour.
             EXPECT_EQ(st.preset, "");
             EXPECT_FALSE(c.armed);
         }},
        {"an armed delete expires after 3 s",
         [](Column& c) {
             c.click("DEL");
             // Armed at 10, the clock now reads 13.1, just past the limit. The frame that follows
             // lets the bar see the new time.
             c.t += 3.1f;
             c.g.frame(c.body);
             EXPECT_FALSE(c.shown("DEL?"));
             c.click("DEL");  // arms again
         },
         [](const Settings& st, Column& c) {
             // All three presets remain: after the expiry, the second DEL click armed again and
             // did not confirm.
             EXPECT_EQ(names(st).size(), 3u);
             EXPECT_TRUE(c.armed);
         }},
        {"a chip click disarms",
         [](Column& c) {
             c.click("DEL");
             // Chip 0 is the preset already selected, so even loading it again drops the arming.
             c.chip(0);
         },
         [](const Settings& st, Column& c) {
             EXPECT_EQ(names(st).size(), 3u);
             EXPECT_FALSE(c.armed);
         }},
        {"DEFAULTS rebuilds the built-ins and keeps the user's own",
         [](Column& c) {
             save_custom_preset(c.s, "Mine");
             // Set after "Mine" was saved, so the ratio of 9 goes only into the next preset saved.
             // That name differs from NATURAL just in case and makes no extra entry.
             c.s.comp_ratio = 9;
             save_custom_preset(c.s, "natural");
             delete_custom_preset(c.s, "NOISY");
             c.click("DEFAULTS");
         },
         [](const Settings& st, Column&) {
             Settings fresh = settings_default();
             seed_builtin_presets(fresh);
             // The user's preset comes first and the built-ins follow in their seeded order, with
             // the deleted NOISY back.
             EXPECT_EQ(names(st), (std::vector<std::string>{"Mine", "NATURAL", "BROADCAST", "NOISY"}));
             EXPECT_EQ(*find(st, "NATURAL"), fresh.custom_presets[0]);
         }},
        {"MUTE and BYPASS",
         [](Column& c) {
             c.click("MUTE");
             c.click("BYPASS");
         },
         [](const Settings& st, Column&) {
             EXPECT_TRUE(st.muted);
             EXPECT_TRUE(st.bypass);
         }},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.what);
        // A new column for each road, so no selection, open row or armed delete carries over to
        // the next.
        Column c;
        c.g.frames(2, c.body);
        r.act(c);
        const Settings st = c.stored();
        // Compares the text read back with the live settings before the road's own check, so a
        // value lost in storing shows up whatever the road looks at.
        EXPECT_EQ(st.custom_presets, c.s.custom_presets);
        EXPECT_EQ(st.preset, c.s.preset);
        r.check(st, c);
    }
}

TEST(PresetColumn, TheLastUserPresetCannotBeDeleted) {
    Column c;
    c.s.custom_presets.resize(1);
    c.g.frames(2, c.body);
    EXPECT_FALSE(c.shown("DEL"));
    EXPECT_TRUE(c.shown("DEFAULTS"));
    // Armed while there were two, confirmed after the other went.
    c.armed = std::pair{std::string("NATURAL"), c.t};
    // The button is hidden with one preset left, so the action is applied directly. The arming
    // time equals the clock and hasn't expired, so the deletion must be refused by the action
    // itself.
    PresetEditing e{c.rename, c.armed, c.new_name, c.t};
    apply_preset_action(PresetAction::ConfirmDelete, c.s, e);
    EXPECT_EQ(names(c.s), std::vector<std::string>{"NATURAL"});
}

TEST(PresetColumn, TheRenameRowSitsBetweenTheActionsAndTheList) {
    Column c;
    c.g.frames(2, c.body);
    const auto chip_before = c.where("##chip", 0);
    c.click("REN");
    const auto field = c.where("##preset-rename");
    const auto chip_open = c.where("##chip", 0);
    // All three positions are read below, so a missing one has to stop the test here.
    ASSERT_TRUE(chip_before && field && chip_open);
    // Heights grow downwards: the field lies above the first chip, and the chip sits lower than
    // before the row opened.
    EXPECT_LT(field->y, chip_open->y);
    EXPECT_GT(chip_open->y, chip_before->y);
    c.key(Gui::KEscape);
    EXPECT_FLOAT_EQ(c.where("##chip", 0)->y, chip_before->y) << "closing removes it at once";
}
