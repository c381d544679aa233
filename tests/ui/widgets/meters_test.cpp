/*
 * Checks the level picture, the channel picker and the threshold scope on two levels: helpers that
 * return cells, colours, counts and dB values get plain numbers, while the drawn controls are
 * driven through Gui, whose gestures run whole frames. The body lambdas capture their variables by
 * reference, so a click writes into the very value that is asserted next. Pointer targets follow
 * from the layout: picker buttons are 42 px apart, and the scope maps 0 dB to its top edge and -80
 * dB to its bottom. One picker test also swaps the engine state between clicks.
 */
#include <gtest/gtest.h>

#include "ui/widgets/app_fixture.hpp"
#include "ui/widgets/gui.hpp"
#include "ui/widgets/meters.hpp"

using namespace ombrix;
using namespace ombrix::ui;
using ombrix::test::Gui;

namespace {
const Palette kDark = palette_for(true);
}

TEST(LevelPicture, CellsFollowTheRules) {
    const Rect r{0, 0, 200, 60};
    std::vector<std::array<float, 2>> none;
    EXPECT_TRUE(visualizer_cells(r, kDark, none, false, true, 1.0f, 0).empty()) << "silent lights nothing";
    // A rectangle only 3 px wide or high yields no cells, even for the idle wave that fills the
    // larger one below.
    EXPECT_TRUE(visualizer_cells(Rect{0, 0, 3, 60}, kDark, none, false, false, 1.0f, 0).empty());
    EXPECT_TRUE(visualizer_cells(Rect{0, 0, 200, 3}, kDark, none, false, false, 1.0f, 0).empty());
    EXPECT_FALSE(visualizer_cells(r, kDark, none, false, false, 0.5f, 1.0f).empty()) << "idle wave needs no history";
    EXPECT_TRUE(visualizer_cells(r, kDark, none, true, false, 0.5f, 1.0f).empty()) << "live, no history: 0";
    std::vector<std::array<float, 2>> loud(140, {1.0f, 1.0f});
    auto cells = visualizer_cells(r, kDark, loud, true, false, 1.0f, 0);
    bool accent_mid = false;
    // The rectangle is 60 px high, so the band from 24 to 32 surrounds its middle row at 30.
    // Full-scale history must light at least one cell there in the exact accent colour.
    for (const auto& c : cells)
        if (c.y >= 24 && c.y <= 32 && c.color == kDark.accent) accent_mid = true;
    EXPECT_TRUE(accent_mid);
    EXPECT_FLOAT_EQ(visualizer_column_value(0, 50, loud, true, false, 0, 0), 1.0f);
    // The column value itself stays at 0.03 when silent, although the cell list above is empty for
    // silence.
    EXPECT_FLOAT_EQ(visualizer_column_value(7, 50, loud, false, true, 0, 0), 0.03f);
}

TEST(ChannelPicker, CountLevelBarAndClicks) {
    // With no running device the count is 2 whatever the channel number; otherwise the device's
    // channels are clamped to 2..4.
    EXPECT_EQ(channel_button_count(false, 8), 2);
    EXPECT_EQ(channel_button_count(true, 1), 2);
    EXPECT_EQ(channel_button_count(true, 3), 3);
    EXPECT_EQ(channel_button_count(true, 8), 4);
    const Rect b{0, 0, 42, 26};
    EXPECT_FALSE(channel_level_bar(b, -90));
    EXPECT_FALSE(channel_level_bar(b, -59));  // f = 0.0167
    // The scale runs from -60 to 0 dB over the button width less 3 px each side: -30 dB is half of
    // 36 px, so the bar ends at 3 + 18 = 21. At -59 dB it would be 0.6 px, too short to draw.
    auto bar = channel_level_bar(b, -30);
    ASSERT_TRUE(bar);
    EXPECT_EQ(*bar, (Rect{3, 22, 21, 24}));

    Gui g;
    std::uint64_t ch = 7;  // above the count: nothing selected
    const std::array<float, 4> levels{-20, -90, -90, -90};
    auto body = [&] { input_channel_picker(kDark, ch, 2, levels); };
    g.frame(body);
    // The buttons start after the label, rounded up to whole pixels, plus a gap of 6; each click
    // below lands 20 px inside its 42 px slot.
    const float x0 = std::ceil(text_size(10.5f, "CH").x) + 6;
    g.click(x0 + 42 + 20, 13, body);
    EXPECT_EQ(ch, 2u);
    g.click(x0 + 84 + 20, 13, body);  // no third button
    EXPECT_EQ(ch, 2u);
    g.click(x0 + 20, 13, body);
    EXPECT_EQ(ch, 1u);
}

TEST(ThresholdScope, ScaleAndPointer) {
    const Rect r{0, 0, 400, 120};
    EXPECT_FLOAT_EQ(scope_y(0, r), 0);
    EXPECT_FLOAT_EQ(scope_y(-80, r), 120);
    EXPECT_FLOAT_EQ(scope_y(-200, r), 120);
    EXPECT_FLOAT_EQ(scope_threshold_at(0, r, -80), 0);
    EXPECT_FLOAT_EQ(scope_threshold_at(120, r, -80), -80);
    // The last argument is the lowest threshold allowed: the bottom edge reads -80 on the scale
    // but is held at -50.
    EXPECT_FLOAT_EQ(scope_threshold_at(120, r, -50), -50);
    EXPECT_FLOAT_EQ(scope_threshold_at(-30, r, -50), 0);
    EXPECT_FLOAT_EQ(scope_threshold_at(60, r, -80), -40);

    const Palette& p = kDark;
    EXPECT_EQ(scope_bar_color(p, GateEntry{-30, -30, true}, true, true, -50), p.live);
    EXPECT_EQ(scope_bar_color(p, GateEntry{-30, -30, false}, true, true, -50), faded_on(p.amber, 0.6f, p.well));
    // With the fourth argument false, colour depends on the first field of the entry against the
    // threshold, equality included: -30 at -30 is accent, while -31 is faded although the second
    // field is still -30.
    EXPECT_EQ(scope_bar_color(p, GateEntry{-30, -30, true}, true, false, -30), p.accent);
    EXPECT_EQ(scope_bar_color(p, GateEntry{-31, -30, true}, true, false, -30), faded_on(p.live, 0.8f, p.well));
    EXPECT_EQ(scope_bar_color(p, GateEntry{-30, -30, true}, false, false, -50), faded_on(p.dim, 0.35f, p.well));
}

TEST(ThresholdScope, ClickAndDragSetTheThresholdOnlyWhenEnabled) {
    Gui g;
    std::vector<GateEntry> hist(160, GateEntry{-40, -40, true});
    float th = -50;
    bool enabled = true;
    auto body = [&] { threshold_scope(kDark, hist, th, -18.4f, -80, enabled, 120, true); };
    // The toolkit floors pointer positions, and the window's top pixel row is its border.
    g.click(200, 1, body);
    // One pixel of 120 is worth 80 / 120 = 0.67 dB, so a click at y 1 gives about -0.67, just
    // inside the tolerance.
    EXPECT_NEAR(th, 0, 0.7f);
    g.click(200, 119, body);
    EXPECT_NEAR(th, -80, 0.7f);
    g.click(200, 90, body);
    EXPECT_NEAR(th, -60, 0.01f);
    // Gui::drag moves along x only and this threshold follows y, so the press, the moves and the
    // release are spelled out. The end at y 60 is half of 80 dB, hence -40.
    g.move(200, 90);
    g.frame(body);
    g.button(0, true);
    g.frame(body);
    for (float y : {80.0f, 70.0f, 60.0f}) {
        g.move(205, y);
        g.frame(body);
    }
    g.button(0, false);
    g.frame(body);
    EXPECT_NEAR(th, -40, 0.01f);
    enabled = false;
    g.click(200, 1, body);
    g.drag(200, 10, 0, 3, body);
    EXPECT_NEAR(th, -40, 0.01f);
}

TEST(ChannelPicker, FollowsTheRunningEngineAndWritesTheSetting) {
    test::AppFixture f({});
    MainApp& app = *f.app;
    app.settings().input_channel = 1;
    const std::array<float, 4> levels{-90, -90, -90, -90};
    Gui g;
    auto body = [&] { input_channel_picker(app, kDark, levels); };
    g.frame(body);
    const float x0 = std::ceil(text_size(10.5f, "CH").x) + 6;
    g.click(x0 + 84 + 20, 13, body);  // a stopped engine shows two buttons
    EXPECT_EQ(app.settings().input_channel, 1u);

    auto status = std::make_shared<EngineStatus>();
    status->in_channels = 3;
    auto [stop_tx, stop_rx] = channel_bounded<std::monostate>(1);
    // The picker takes its button count from the status held by the running state, so a third
    // button appears on the next frame.
    app.host.engine_state = engine_state::Running{{}, std::move(stop_tx), EngineInfo{}, engine_config_snapshot(app.host), status};
    g.click(x0 + 84 + 20, 13, body);
    EXPECT_EQ(app.settings().input_channel, 3u);
    g.click(x0 + 126 + 20, 13, body);  // no fourth button on a three-channel device
    EXPECT_EQ(app.settings().input_channel, 3u);
    app.host.engine_state = engine_state::Idle{};  // nothing real to stop
}
