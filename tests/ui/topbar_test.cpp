// The top bar's decisions as pure functions: its layout at every width from the window's
// minimum up, the status box, the state colour, the update pill, the theme switch and the
// level meter's bars.
#include <gtest/gtest.h>

#include "ui/topbar/layout.hpp"
#include "ui/topbar/readouts.hpp"

using namespace ombrix;

namespace {

// The distinct widths that the UpdatePill table expects, from 56 for the idle pill to 92 for
// "UPDATE v0.3.0" and "UPDATE FAILED". A pill state with a new width needs an entry here too, or
// the layout sweep below won't try it.
constexpr float kPillWidths[] = {56, 76, 82, 84, 88, 92};

// Every piece the layout places, with a name for the failure message.
std::vector<std::pair<std::string, Rect>> pieces(const TopBarLayout& l) {
    // The logo, state square and update pill go in unconditionally, so the sweep expects them to
    // have a place at the narrowest width too.
    std::vector<std::pair<std::string, Rect>> out = {{"logo", l.logo}, {"square", l.state_square}, {"pill", l.update_pill}};
    if (l.title_shown) out.push_back({"title", l.title});
    for (int i = 0; i < 3; ++i) out.push_back({"tab" + std::to_string(i), l.tabs[std::size_t(i)]});
    // A control of zero width counts as hidden. Leaving it out keeps its leftover position from
    // failing the bounds and overlap checks.
    for (std::size_t i = 0; i < kTopControls; ++i)
        if (l.controls[i].width() > 0) out.push_back({"control" + std::to_string(i), l.controls[i]});
    if (l.drag_area_shown) out.push_back({"drag", l.drag_area});
    return out;
}

// The top panel's row for a window width: 8 points in from each side.
TopBarLayout for_window(float window_w, float pill_w) { return top_bar_layout(8, 6, window_w - 16, pill_w); }

}  // namespace

// Sweeps whole-point widths from 880 to 1920 for each pill width. Whole numbers of this size are
// exact in a float, so the steps don't drift and 1920 itself is tried. The ASSERT macros leave the
// test at the first bad width, which keeps one layout mistake from printing thousands of failures.
TEST(TopBarLayout, NothingOverlapsAndEverythingFitsFromTheMinimumWidthUp) {
    for (float pill : kPillWidths)
        for (float ww = 880; ww <= 1920; ww += 1) {
            const TopBarLayout l = for_window(ww, pill);
            const auto all = pieces(l);
            for (std::size_t i = 0; i < all.size(); ++i) {
                const Rect& a = all[i].second;
                ASSERT_GE(a.x0, l.row.x0) << all[i].first << " at " << ww;
                ASSERT_LE(a.x1, l.row.x1) << all[i].first << " at " << ww;
                // Starting at i + 1 compares each pair once and never a piece with itself, which
                // would count as an overlap.
                for (std::size_t j = i + 1; j < all.size(); ++j)
                    ASSERT_FALSE(a.overlaps(all[j].second))
                        << all[i].first << " and " << all[j].first << " at width " << ww << ", pill " << pill;
            }
            ASSERT_TRUE(l.drag_area_shown) << "a strip to move the window by stays at " << ww;
            ASSERT_GE(l.drag_area.width(), 32) << ww;
            // The left edge of the controls region may lie left of its first visible control but
            // not right of it. That first control is the meter, or the status box once the meter
            // is hidden.
            ASSERT_LE(l.controls_left, l.control(l.meter_shown ? TopControl::Meter : TopControl::Status).x0);
        }
}

TEST(TopBarLayout, WhatGivesWayAtTheMinimumDefaultAndWideWidths) {
    const TopBarLayout wide = for_window(1920, 56);
    EXPECT_EQ(wide.give_way, 0);
    EXPECT_EQ(wide.tabs[0].width(), 106);
    EXPECT_TRUE(wide.meter_shown);
    EXPECT_TRUE(wide.title_shown);
    // The row runs from 8 to 1912 in a 1920 window, so the region starts at 1304.
    EXPECT_EQ(wide.controls_left, wide.row.x1 - 608) << "the region keeps its widest size";
    EXPECT_EQ(wide.control(TopControl::Close).x1, wide.row.x1);
    EXPECT_EQ(wide.control(TopControl::Close).width(), 26);
    // Maximize ends 4 points before the 26-wide Close button, 30 points in from the row's right
    // edge.
    EXPECT_EQ(wide.control(TopControl::Maximize).x1, wide.control(TopControl::Close).x0 - 4);

    const TopBarLayout normal = for_window(1080, 56);
    EXPECT_EQ(normal.give_way, 1) << "at the default size only the tabs narrow";
    EXPECT_EQ(normal.tabs[0].width(), 84);
    EXPECT_TRUE(normal.meter_shown);
    EXPECT_TRUE(normal.title_shown);
    EXPECT_FALSE(normal.short_tab_labels);

    const TopBarLayout narrow = for_window(880, 56);
    // By step 4 the meter and title are gone and the tabs use their short labels, while the status
    // box still has 148 points.
    EXPECT_EQ(narrow.give_way, 4);
    EXPECT_FALSE(narrow.meter_shown);
    EXPECT_FALSE(narrow.title_shown);
    EXPECT_TRUE(narrow.short_tab_labels);
    EXPECT_EQ(narrow.control(TopControl::Status).width(), 148);

    // The same window with a pill 36 points wider: the extra width forces step 5, where the status
    // box drops from 148 to 116. The step therefore depends on the pill as well as on the window.
    const TopBarLayout narrow_wide_pill = for_window(880, 92);
    EXPECT_EQ(narrow_wide_pill.give_way, 5);
    EXPECT_EQ(narrow_wide_pill.control(TopControl::Status).width(), 116);

    // The steps come in order as the window narrows, and the thresholds stand where the report says.
    int last = 0;
    // Walks from wide to narrow, so give_way may stay or rise but not fall. Since last follows g
    // even after a failure, a single drop is reported once and not again at all the widths below
    // it.
    for (float ww = 1920; ww >= 880; ww -= 1) {
        const int g = for_window(ww, 56).give_way;
        EXPECT_GE(g, last) << ww;
        last = g;
    }
    // Each pair sits one point apart around a threshold. With the 56-wide pill, step 0 holds down
    // to 1137, step 1 covers 1136 to 1071, step 2 covers 1070 to 979, step 3 covers 978 to 926,
    // and step 4 starts at 925. Together with the loop above, this fixes the step for the whole
    // range of widths.
    EXPECT_EQ(for_window(1137, 56).give_way, 0);
    EXPECT_EQ(for_window(1136, 56).give_way, 1);
    EXPECT_EQ(for_window(1071, 56).give_way, 1);
    EXPECT_EQ(for_window(1070, 56).give_way, 2);
    EXPECT_EQ(for_window(979, 56).give_way, 2);
    EXPECT_EQ(for_window(978, 56).give_way, 3);
    EXPECT_EQ(for_window(926, 56).give_way, 3);
    EXPECT_EQ(for_window(925, 56).give_way, 4);
}

TEST(TopBarLayout, TabLabelsAndTextWidth) {
    EXPECT_EQ(tab_label(1, false), "02 // STUDIO");
    EXPECT_EQ(tab_label(1, true), "STUDIO");
    // Six characters at size 13 give 46.96, or about 0.602 of the font size per character.
    EXPECT_NEAR(mono_text_width("OMBRIX", 13), 46.96f, 0.01f);
    // The ellipsis is one character but three bytes in UTF-8. Both strings must measure as eight
    // characters; counting bytes would make the first one ten.
    EXPECT_FLOAT_EQ(mono_text_width("LOADING\u2026", 10), mono_text_width("LOADING.", 10));
    // The long label has 12 characters, about 75.9 points at size 10.5. It must fit the narrowed
    // 84-point tab with 6 points to spare, because step 1 narrows the tabs while keeping the long
    // labels.
    EXPECT_LT(mono_text_width(tab_label(1, false), 10.5f), 84 - 6);
}

namespace {

Palette pal = palette_for(true);

// Replaces whatever st held with a Running state and returns the same EngineStatus that the state
// points to. A test can then write through the returned pointer and have the view functions see
// the new values. The take flag is what take_recording and state_colour react to.
std::shared_ptr<EngineStatus> running_status(EngineState& st, bool take = false) {
    auto status = std::make_shared<EngineStatus>();
    auto [tx, rx] = channel_bounded<std::monostate>(1);
    RecorderControl rec;
    rec.take_running = std::make_shared<std::atomic<bool>>(take);
    st = engine_state::Running{rec, std::move(tx), EngineInfo{}, DeviceSnapshot{}, status};
    return status;
}

}  // namespace

TEST(StatusBox, TextsByEngineState) {
    EngineState st = engine_state::Idle{};
    auto v = status_box_view(st, 1, 2, pal);
    EXPECT_EQ(v.label, "STANDBY");
    EXPECT_EQ(v.text, pal.dim);
    EXPECT_EQ(v.border, pal.rule);
    EXPECT_FALSE(v.tooltip);
    EXPECT_EQ(v.click, StatusClick::None);

    auto [stop_tx, stop_rx] = channel_bounded<std::monostate>(1);
    auto [res_tx, res_rx] = channel_bounded<EngineStartResult>(1);
    // The state takes over the stop sender and the result receiver; the opposite ends stay in this
    // test until it returns.
    st = engine_state::Starting{std::move(stop_tx), std::move(res_rx)};
    v = status_box_view(st, 1, 2, pal);
    EXPECT_EQ(v.label, "LOADING\u2026");
    EXPECT_EQ(v.text, pal.amber);

    st = engine_state::Failed{"Microphone disconnected (Mic)"};
    v = status_box_view(st, 1, 2, pal);
    EXPECT_EQ(v.label, "ERR \u00B7 CLICK");
    EXPECT_EQ(v.tooltip, "Microphone disconnected (Mic)");
    EXPECT_EQ(v.border, pal.accent);
    EXPECT_EQ(v.click, StatusClick::Restart);

    // The state is still Running here, but an error set on its status takes precedence over the
    // latency readout and offers the same restart click as Failed.
    auto status = running_status(st);
    status->set_error("Stream lost");
    v = status_box_view(st, 1, 2, pal);
    EXPECT_EQ(v.label, "RECONNECT!");
    EXPECT_EQ(v.tooltip, "Stream lost");
    EXPECT_EQ(v.text, pal.accent);
    EXPECT_EQ(v.click, StatusClick::Restart);
}

TEST(StatusBox, RunningReadoutAndTooltip) {
    struct Case {
        std::uint64_t channel, in_frames, fill, out_frames, underruns;
        std::uint32_t ns_mode;
        std::string label, tooltip_first_line;
    };
    // Counts convert at 48 frames to the millisecond: 230 frames are 4.79 ms, shown as 4.8. The
    // label pads the total to two places, giving " 1ms", while the tooltip leaves it unpadded.
    // Mode 9 is outside the known range and adds no latency.
    const Case cases[] = {
        // 29.6 ms in all: IN 4.8 + NS 20 + BUF 2.8 + OUT 2.0
        {1, 230, 134, 96, 3, 2, "CH1 \u00B7 30ms \u00B7 3gl", "IN: 4.8ms + NS: 20ms + BUF: 2.8ms + OUT: 2.0ms = 30ms"},
        {2, 480, 0, 480, 0, 3, "CH2 \u00B7 60ms \u00B7 0gl", "IN: 10.0ms + NS: 40ms + BUF: 0.0ms + OUT: 10.0ms = 60ms"},
        {1, 48, 48, 48, 12, 4, "CH1 \u00B7 13ms \u00B7 12gl", "IN: 1.0ms + NS: 10ms + BUF: 1.0ms + OUT: 1.0ms = 13ms"},
        {4, 48, 0, 0, 0, 0, "CH4 \u00B7  1ms \u00B7 0gl", "IN: 1.0ms + NS: 0ms + BUF: 0.0ms + OUT: 0.0ms = 1ms"},
        {1, 0, 0, 0, 0, 9, "CH1 \u00B7  0ms \u00B7 0gl", "IN: 0.0ms + NS: 0ms + BUF: 0.0ms + OUT: 0.0ms = 0ms"},
    };
    for (const Case& c : cases) {
        EngineState st;
        auto status = running_status(st);
        status->in_frames = c.in_frames;
        status->cable_fill = c.fill;
        status->cable_frames = c.out_frames;
        status->cable_underruns = c.underruns;
        const auto v = status_box_view(st, c.channel, c.ns_mode, pal);
        EXPECT_EQ(v.label, c.label);
        // Must stop the test when the tooltip is missing, since the next check dereferences it.
        ASSERT_TRUE(v.tooltip);
        EXPECT_EQ(*v.tooltip, c.tooltip_first_line + "\nTip: Use DENOISE FAST (20ms) + ASIO 64-buf for lowest latency");
        // Underruns change the count in the label but not the colour: the row with 12 stays dim.
        EXPECT_EQ(v.text, pal.dim);
        EXPECT_EQ(v.click, StatusClick::None);
    }
    // Modes 0 and 7 add nothing. Only the first entry spells out std::pair; the list takes its
    // element type from it.
    for (auto [mode, ms] : {std::pair{0u, 0.f}, {1u, 20.f}, {2u, 20.f}, {3u, 40.f}, {4u, 10.f}, {5u, 10.f}, {6u, 10.f}, {7u, 0.f}})
        EXPECT_EQ(ns_latency_ms(mode), ms) << mode;
}

TEST(StateColour, ByEngineStateMuteAndTake) {
    EngineState st = engine_state::Idle{};
    EXPECT_EQ(state_colour(st, false, pal), pal.dim);
    EXPECT_FALSE(take_recording(st));
    st = engine_state::Failed{"x"};
    EXPECT_EQ(state_colour(st, false, pal), pal.accent);
    running_status(st);
    EXPECT_EQ(state_colour(st, false, pal), pal.live);
    EXPECT_EQ(state_colour(st, true, pal), pal.accent);
    // An unmuted engine with a take running shows the accent colour, the same as a muted one.
    running_status(st, true);
    EXPECT_TRUE(take_recording(st));
    EXPECT_EQ(state_colour(st, false, pal), pal.accent);
    auto [stop_tx, stop_rx] = channel_bounded<std::monostate>(1);
    auto [res_tx, res_rx] = channel_bounded<EngineStartResult>(1);
    st = engine_state::Starting{std::move(stop_tx), std::move(res_rx)};
    EXPECT_EQ(state_colour(st, false, pal), pal.amber);
}

TEST(UpdatePill, EveryStateAndAFailureThatSaysSo) {
    struct Case {
        UpdateState state;
        std::string label;
        bool selected, enabled, failed;
        float width;
        UpdateClick click;
    };
    UpdateManifest m;
    m.version = "0.3.0";
    // Idle and UpToDate carry no version of their own, so the "v0.2.16" in their labels comes from
    // outside the state, and both rows must change along with it. The Available label takes its
    // version from the manifest.
    const Case cases[] = {
        {update_state::Idle{}, "v0.2.16", false, true, false, 56, UpdateClick::Check},
        {update_state::Checking{}, "CHECKING...", false, false, false, 84, UpdateClick::None},
        {update_state::UpToDate{}, "v0.2.16 OK", false, true, false, 76, UpdateClick::Check},
        {update_state::Available{m}, "UPDATE v0.3.0", true, true, false, 92, UpdateClick::Install},
        {update_state::Installing{"0.3.0"}, "UPDATING...", true, false, false, 88, UpdateClick::None},
        {update_state::Launched{"/tmp/x"}, "RESTART...", true, false, false, 82, UpdateClick::None},
        {update_state::Failed{"Checksum mismatch"}, "UPDATE FAILED", false, true, true, 92, UpdateClick::Check},
    };
    for (const Case& c : cases) {
        const auto v = update_pill_view(c.state);
        EXPECT_EQ(v.label, c.label);
        EXPECT_EQ(v.selected, c.selected) << c.label;
        EXPECT_EQ(v.enabled, c.enabled) << c.label;
        EXPECT_EQ(v.failed, c.failed) << c.label;
        EXPECT_EQ(v.width, c.width) << c.label;
        EXPECT_EQ(v.click, c.click) << c.label;
        // Keeps 6 points free around the text. The tightest rows have 13 characters, about 82.2
        // points against the 86 allowed by a width of 92.
        EXPECT_LE(mono_text_width(v.label, 10.5f), v.width - 6) << c.label;
    }
    EXPECT_EQ(update_pill_view(update_state::Failed{"Checksum mismatch"}).tooltip, "Checksum mismatch");
}

TEST(TopBarControls, ThemeCycleStartRuleAndLevelBars) {
    EXPECT_EQ(next_theme(Theme::Auto), Theme::Dark);
    EXPECT_EQ(next_theme(Theme::Dark), Theme::Light);
    EXPECT_EQ(next_theme(Theme::Light), Theme::Auto);
    EXPECT_EQ(theme_label(Theme::Auto), "AUTO");
    EXPECT_EQ(theme_label(Theme::Dark), "NEG");
    EXPECT_EQ(theme_label(Theme::Light), "RISO");

    Settings s = settings_default();
    s.input_device = "mic";
    EXPECT_FALSE(start_allowed(s));
    s.output_device = "CABLE Input";
    EXPECT_TRUE(start_allowed(s));
    // The input and output devices are still set at this point, so the refusal shows that they
    // don't count in Asio mode.
    s.input_mode = InputMode::Asio;
    EXPECT_FALSE(start_allowed(s)) << "Asio mode looks at the driver";
    s.asio_device = "JACK";
    EXPECT_TRUE(start_allowed(s));

    // The arguments are the input level, the output level, two gain reductions that are added
    // together, and the mute flag. Here -30 fills half the input bar, and -0.2 with -0.1 makes the
    // 0.3 dB that stays hidden.
    auto b = level_bars(-30, -0.5f, -0.2f, -0.1f, true);
    EXPECT_FLOAT_EQ(b.input, 0.5f);
    EXPECT_EQ(b.output, 0.0f) << "empty while muted";
    EXPECT_TRUE(b.output_hot) << "its colour still follows the level";
    EXPECT_FALSE(b.reduction_shown) << "0.3 dB stays hidden";
    // A level of -90 gives an empty bar, not a negative one. The reductions of 10 and 8 dB add up
    // to 18, which fills the reduction bar.
    b = level_bars(-90, -90, -10, -8, false);
    EXPECT_EQ(b.input, 0.0f);
    EXPECT_FLOAT_EQ(b.reduction, 1.0f);
    EXPECT_TRUE(b.reduction_shown);
    // These two calls pin the point where the reduction bar appears, between 0.32 and 0.33 dB.
    EXPECT_FALSE(level_bars(0, 0, -0.32f, 0, false).reduction_shown);
    EXPECT_TRUE(level_bars(0, 0, -0.33f, 0, false).reduction_shown);
}
