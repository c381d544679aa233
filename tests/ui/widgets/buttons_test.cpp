#include <gtest/gtest.h>

#include <filesystem>

#include "support/poll.hpp"
#include "support/standin.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/gui.hpp"

using namespace ombrix;
using namespace ombrix::ui;
using ombrix::test::Gui;
namespace fs = std::filesystem;

namespace {
const Palette kDark = palette_for(true);
const Palette kLight = palette_for(false);
}  // namespace

TEST(ButtonColors, PillStates) {
    for (const Palette& p : {kDark, kLight}) {
        struct Case {
            bool selected, enabled, hovered, held;
            ControlColors expect;
        };
        // Disabled overrides the other three flags, so the last two rows expect the same colours.
        // Among enabled pills selected comes next and hides hovering; held alone changes only the
        // second colour, while hovering also changes the first.
        const Case cases[] = {
            {true, true, false, false, {p.accent, p.accent, kWhite}},
            {true, true, true, false, {p.accent, p.accent, kWhite}},
            {false, true, false, false, {p.well, p.rule, p.ink}},
            {false, true, true, false, {p.panel, p.accent, p.ink}},
            {false, true, false, true, {p.well, p.accent, p.ink}},
            {true, false, true, true, {p.well, faded_on(p.rule, 0.5f, p.well), p.dim}},
            {false, false, false, false, {p.well, faded_on(p.rule, 0.5f, p.well), p.dim}},
        };
        for (const auto& c : cases)
            EXPECT_EQ(pill_colors(p, c.selected, c.enabled, c.hovered, c.held), c.expect)
                << c.selected << c.enabled << c.hovered << c.held;
    }
}

TEST(ButtonColors, IconKinds) {
    const Palette& p = kDark;
    EXPECT_EQ(icon_colors(p, 4, true, false), (ControlColors{p.accent, p.accent, kWhite}));
    EXPECT_EQ(icon_colors(p, 4, false, false), (ControlColors{p.well, p.rule, p.ink}));
    // Kinds 0 to 3 keep the panel colour when only the third argument is set and need the fourth
    // to fill with accent. Kind 4 fills with accent on the third alone.
    for (std::uint8_t k = 0; k < 4; ++k) {
        EXPECT_EQ(icon_colors(p, k, true, false), (ControlColors{p.panel, p.accent, p.ink}));
        EXPECT_EQ(icon_colors(p, k, false, true), (ControlColors{p.accent, p.accent, kWhite}));
    }
    EXPECT_EQ(toggle_colors(p, true, false, false), (ControlColors{p.accent, p.rule, kWhite}));
    EXPECT_EQ(toggle_colors(p, false, true, false), (ControlColors{p.well, p.accent, p.dim}));
}

TEST(ButtonColors, PictogramsByExactLabel) {
    EXPECT_EQ(pictogram_for("HEAR"), Pictogram::Headphones);
    EXPECT_EQ(pictogram_for("MONITOR"), Pictogram::Headphones);
    EXPECT_EQ(pictogram_for("MUTED"), Pictogram::Microphone);
    EXPECT_EQ(pictogram_for("MUTE"), Pictogram::Microphone);
    EXPECT_EQ(pictogram_for("Mute"), Pictogram::Dot);
    EXPECT_EQ(pictogram_for("GRID"), Pictogram::Grid);
    EXPECT_EQ(pictogram_for("BYPASS"), Pictogram::Bypass);
    EXPECT_EQ(pictogram_for("FOLLOW"), Pictogram::Follow);
    EXPECT_EQ(pictogram_for("ACTIVE"), Pictogram::Dot);
    // Widths follow the character count at 7.4 px each plus 20: seven characters give 71.8 and ten
    // give 94. OK would come to 34.8 and is raised to the minimum of 56.
    EXPECT_FLOAT_EQ(pill_width("REFRESH"), 71.8f);
    EXPECT_FLOAT_EQ(pill_width("ASIO PANEL"), 94.0f);
    EXPECT_FLOAT_EQ(pill_width("OK"), 56.0f);
}

TEST(Buttons, PillClicksOnlyWhileEnabled) {
    Gui g;
    bool enabled = true;
    int clicks = 0;
    auto body = [&] { clicks += pill_button(kDark, "REFRESH", false, enabled, 71.8f, 26) ? 1 : 0; };
    g.click(30, 13, body);
    EXPECT_EQ(clicks, 1);
    g.drag(30, 13, 30, 3, body);  // pressed and dragged off: no click
    EXPECT_EQ(clicks, 1);
    enabled = false;
    g.click(30, 13, body);
    EXPECT_EQ(clicks, 1);
}

// The widget flips the caller's variable itself and returns true just for that frame. The third
// click lands outside the 80 by 24 pill, so the count stays at 2.
TEST(Buttons, ToggleFlipsOnClick) {
    Gui g;
    bool value = false;
    int changes = 0;
    auto body = [&] { changes += toggle_pill(kDark, "MUTE", value, 80, 24) ? 1 : 0; };
    g.click(30, 12, body);
    EXPECT_TRUE(value);
    g.click(30, 12, body);
    EXPECT_FALSE(value);
    g.click(300, 300, body);
    EXPECT_EQ(changes, 2);
}

TEST(Buttons, IconButtonReportsItsClick) {
    Gui g;
    int clicks = 0;
    auto body = [&] { clicks += icon_button(kDark, 4, false) ? 1 : 0; };
    g.click(13, 12, body);
    g.click(40, 12, body);
    EXPECT_EQ(clicks, 1);
}

// The handle returns the movement of the current frame, not a position, so the caller has to add
// up the results. The pieces of the drag sum to 45, and the last frame gives 0 again.
TEST(Buttons, SplitHandleGivesTheDragAndNothingWhileHovered) {
    Gui g;
    float last = 0, total = 0;
    auto body = [&] {
        last = split_handle(kDark.rule, kDark.accent, 200);
        total += last;
    };
    g.move(3, 100);
    g.frame(body);
    g.move(4, 101);
    g.frame(body);
    EXPECT_EQ(last, 0);
    g.drag(3, 100, 45, 5, body);
    EXPECT_FLOAT_EQ(total, 45);
    EXPECT_EQ(last, 0);
}

TEST(FolderOpener, OddFolderNameReachesTheBrowserAsOneAbsolutePath) {
    test::StandIn browser("xdg-open");
    test::TempDir base;
    // The name mixes a leading dash, spaces, both kinds of quotes and two bytes that are not valid
    // UTF-8. It must pass through unsplit and unchanged, as the single argument after the first
    // entry.
    const fs::path folder = base.path / "-take \"one\" 'two' \xff\xfe" / "Recordings";
    open_folder_in_explorer(folder.string());
    // The opener runs as a separate process, so its record appears some time after the call
    // returns.
    ASSERT_TRUE(test::poll_until([&] { return fs::exists(browser.record); }));
    const auto args = browser.args();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], folder.string());
    EXPECT_TRUE(fs::is_directory(folder)) << "created before the browser opens it";
}
