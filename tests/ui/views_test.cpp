// The window body and the frame-level behaviour of the top bar: the ZEN view's pure parts,
// the Studio columns, the keyboard shortcuts and pointer clicks on the top bar, in a headless
// Dear ImGui context.
#include "shell/frame_fixture.hpp"
#include "ui/topbar/layout.hpp"
#include "ui/topbar/readouts.hpp"
#include "ui/views/central_panel.hpp"

using namespace ombrix;
using namespace ombrix::test;
using toolkit::Key;
using toolkit::KeyPress;
using Strings = std::vector<std::string>;

namespace {
const Palette kDark = palette_for(true);
}

// The cases give the order in which states win: a stopped engine beats everything, then recording
// beats muted, and the level text shows when no earlier state applies. The clock counts samples at
// 48,000 a second, so 2,880,000 samples read 01:00.0 and 90,000 are 1.875 s, rounded to 00:01.9.
// Levels lose their decimals and keep an explicit sign, hence +0 dB for 0.2.
TEST(ZenView, PillTexts) {
    struct Case {
        ZenPillInput in;
        std::string text;
    };
    const Case cases[] = {
        {{false, true, true, false, 2'880'000, 0}, "STANDBY"},
        {{true, true, true, false, 2'880'000, 0}, "REC 01:00.0"},
        {{true, true, false, false, 90'000, 0}, "REC 00:01.9"},
        {{true, false, true, false, 0, 0}, "MUTED"},
        {{true, false, false, true, 0, -20}, "SILENT"},
        {{true, false, false, false, 0, -23.4f}, "-23 dB"},
        {{true, false, false, false, 0, 0.2f}, "+0 dB"},
    };
    for (const Case& c : cases) EXPECT_EQ(zen_pill_text(c.in), c.text);
}

TEST(ZenView, WaveAmplitudeAndDots) {
    // Muted gives one fixed amplitude whatever the level. Otherwise 0.45 is scaled by the
    // loudness, which cannot go below 0.07: at -80 dB that is 0.45 * 0.07 = 0.0315, so the wave
    // still moves a little in silence.
    EXPECT_FLOAT_EQ(zen_base_amplitude(true, 0), 0.018f);
    EXPECT_FLOAT_EQ(zen_base_amplitude(false, -80), 0.0315f) << "the 0.07 floor";
    EXPECT_FLOAT_EQ(zen_base_amplitude(false, 0), 0.45f);

    const Rect area{0, 0, 800, 500};
    Bands loud;
    // The same bands serve the muted and the loud half below, so the flat picture has to come from
    // the mute flag and its small amplitude, not from quiet input.
    loud.fill(0.0f);
    // Muted: flat rows of small dots, never live or accent.
    const float a0m = zen_base_amplitude(true, 0);
    for (int i = 0; i < 14; ++i)
        for (float x = 12; x < 788; x += 14) {
            const ZenDot d = zen_dot(i, x, area, 1.7f, true, a0m, loud, kDark);
            EXPECT_GE(d.radius, 1.2f);
            EXPECT_LE(d.radius, 1.32f);
            // The 14 rows rest evenly between 14% and 78% of the height, here from y 70 for row 0
            // to y 390 for row 13. The check allows each dot to leave its resting line by little
            // more than a pixel.
            const float yb = 0.14f * 500 + 0.64f * 500 * float(i) / 13;
            EXPECT_LE(std::fabs(d.y - yb), 1.281f);
            EXPECT_NE(d.colour, kDark.accent);
            EXPECT_NE(d.colour, kDark.live);
        }
    // Loud: the middle rows turn accent, the rows beside them live; the outer rows are faint.
    const float a0 = zen_base_amplitude(false, 0);
    // The centre of 14 rows lies at 6.5, so row 6 is half a row away and row 8 one and a half.
    // Time is 0 in these calls, which keeps the result fixed.
    EXPECT_EQ(zen_dot(6, 400, area, 0, false, a0, loud, kDark).colour, kDark.accent);
    EXPECT_EQ(zen_dot(8, 400, area, 0, false, a0, loud, kDark).colour, kDark.live);
    const ZenDot outer = zen_dot(0, 400, area, 0, false, a0, loud, kDark);
    EXPECT_LT(outer.colour.a, 255) << "faint: alpha scaled too";
    EXPECT_LT(outer.colour.r, kDark.ink.r);
}

// The split fraction applies to the body less the 14 px gap, and the minimums of 400 left and 270
// right come after it. At 800 and 0.2 the left share would be 157.2, so it is raised to 400 and
// the right column gets what remains, 800 - 400 - 14 = 386.
TEST(StudioView, ColumnWidths) {
    auto c = studio_columns(800, 0.2f);
    EXPECT_FLOAT_EQ(c.left, 400);
    EXPECT_FLOAT_EQ(c.right, 386);
    c = studio_columns(1060, 0.64f);
    EXPECT_FLOAT_EQ(c.left, (1060 - 14) * 0.64f);
    EXPECT_FLOAT_EQ(c.right, 1060 - c.left - 14);
    // Here the share is 437.4, but leaving 270 for the right column would allow only 216 on the
    // left. The left minimum wins over that limit, so the columns and gap need 684 px in a 500 px
    // body.
    c = studio_columns(500, 0.9f);
    EXPECT_FLOAT_EQ(c.left, 400);
    EXPECT_FLOAT_EQ(c.right, 270) << "both minimums: wider than the body";
}

// At most one card is open: choosing the open one closes it, and choosing another replaces it
// without a closed state in between.
TEST(ZenView, QuickMenuCardToggle) {
    EXPECT_EQ(toggle_card(kNoCard, 4), 4);
    EXPECT_EQ(toggle_card(4, 4), kNoCard);
    EXPECT_EQ(toggle_card(4, 2), 2);
}

// ---- frames

struct UiFrame : FrameFixture {
    void SetUp() override {
        FrameFixture::SetUp();
        make();
        frame();
        sent();
    }
    // Delivers all the presses in one frame, in the given order. The WindowInfo is new on every
    // call, so a state such as fullscreen does not carry over from an earlier frame; a test that
    // needs it must build its own WindowInfo.
    void keys(std::vector<KeyPress> presses) {
        toolkit::WindowInfo info;
        info.key_presses = std::move(presses);
        frame(std::move(info));
    }
    static KeyPress key(Key k, bool ctrl = false, bool shift = false, bool alt = false) {
        return KeyPress{k, ctrl, shift, alt, false};
    }
    // A primary click at a point: one frame pressed, one released, then enough idle frames
    // (the toolkit's clock runs 1/60 s a frame) that the next click is no double-click.
    void click(float x, float y) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        // This frame only moves the pointer, so the control is already hovered when the button
        // goes down.
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        // Dear ImGui reads this position as no mouse at all, so nothing stays hovered in later
        // frames.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        // Thirty frames make half a second, longer than Dear ImGui's default double-click time of
        // 0.3 s. They go straight to Dear ImGui and skip the application, so a test that expects
        // an effect on the application's next frame must still call frame() itself.
        for (int i = 0; i < 30; ++i) ImGui::NewFrame(), ImGui::Render();
    }
    void click(const Rect& r) { click((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2); }
    // Recomputes where the top bar puts its controls, from the 8 and 6 px margins and the 1080 px
    // window. These numbers and the update pill's width must match what the application draws, or
    // clicks land beside their targets. The result is a snapshot and goes stale if that width
    // changes.
    TopBarLayout layout() const {
        return top_bar_layout(8, 6, 1080 - 16, update_pill_view(update_state_snapshot(app->update_state)).width);
    }
};

TEST_F(UiFrame, GlobalKeysSwitchViewsAndLiveSwitchesButNotWithCtrlOrInATextField) {
    keys({key(Key::Num3)});
    EXPECT_EQ(app->view, ViewMode::Zen);
    keys({key(Key::Num1, true)});
    EXPECT_EQ(app->view, ViewMode::Zen) << "Ctrl+1 does not switch";
    keys({key(Key::Num2, false, true)});
    EXPECT_EQ(app->view, ViewMode::Studio) << "Shift+2 does";
    // Three presses share one frame, so each must be handled and not just the first.
    keys({key(Key::M), key(Key::B), key(Key::H)});
    EXPECT_TRUE(app->settings().muted);
    EXPECT_TRUE(app->settings().bypass);
    EXPECT_TRUE(app->settings().monitor_on);
    EXPECT_TRUE(app->host.params->muted.load()) << "reaches the engine block in the same frame";
    keys({key(Key::M, false, false, true)});
    EXPECT_TRUE(app->settings().muted) << "Alt+M does nothing";

    ui->set_wants_keyboard(true);  // typing "m" into a text field
    // Each of these keys had an effect or would have one: M would unmute, 1 would leave Studio,
    // and F11 would send a window command.
    keys({key(Key::M), key(Key::Num1), key(Key::F11)});
    EXPECT_TRUE(app->settings().muted);
    EXPECT_EQ(app->view, ViewMode::Studio);
    // Nothing has emptied the list since SetUp, so this also shows that none of the earlier view
    // and switch keys sent a window command.
    EXPECT_EQ(sent(), Strings{});
}

// One Escape undoes one layer, in a fixed order: fullscreen, the open card, the canvas menu, then
// the pending wire. Several layers are open at once here, so a press that fell through to the next
// layer would be caught.
TEST_F(UiFrame, WindowKeysFullscreenThenCardThenMenu) {
    keys({key(Key::F11)});
    EXPECT_EQ(sent(), Strings{"Fullscreen(true)"});
    app->open_card = 4;
    app->patch.canvas_menu.open = true;
    toolkit::WindowInfo info;
    info.fullscreen = true;
    info.key_presses = {key(Key::Escape)};
    frame(info);
    EXPECT_EQ(sent(), Strings{"Fullscreen(false)"});
    EXPECT_EQ(app->open_card, 4) << "the same press does not close the card";
    // The press comes through keys(), whose WindowInfo no longer reports fullscreen, so the card
    // is now the outermost layer.
    keys({key(Key::Escape)});
    EXPECT_EQ(app->open_card, kNoCard);
    EXPECT_TRUE(app->patch.canvas_menu.open);
    keys({key(Key::Escape)});
    EXPECT_FALSE(app->patch.canvas_menu.open);
    app->canvas.pin_drag = ui::PinDrag{ui::PinSide::FromOutput, 4};
    app->canvas.pin_drag_click_mode = true;
    keys({key(Key::Escape)});
    EXPECT_FALSE(app->canvas.pin_drag) << "then the pending wire";
    // With no layer left Escape does nothing; in particular it does not ask the window to close.
    keys({key(Key::Escape)});
    EXPECT_EQ(sent(), Strings{});
}

TEST_F(UiFrame, PatchEditingKeys) {
    // A copy, not a reference, because the later comparisons need the graph as it was before the
    // edits.
    const auto nodes = app->settings().graph_nodes;
    keys({key(Key::Z, true)});
    EXPECT_EQ(app->settings().graph_nodes, nodes) << "an empty undo stack changes nothing";

    // Select all takes in Input and Output as well, so the cut that follows has to leave those two
    // out itself.
    keys({key(Key::A, true)});
    ASSERT_EQ(app->patch.selected_nodes.size(), nodes.size());
    keys({key(Key::X, true)});
    ASSERT_EQ(app->settings().graph_nodes.size(), 2u) << "Input and Output stay";
    EXPECT_EQ(app->settings().graph_nodes[0].kind, BlueprintKind::Input);
    keys({key(Key::Z, true)});
    EXPECT_EQ(app->settings().graph_nodes, nodes) << "undone";
    keys({key(Key::Z, true, true)});
    EXPECT_EQ(app->settings().graph_nodes.size(), 2u) << "Ctrl+Shift+Z redoes";
    keys({key(Key::Z, true)});
    keys({key(Key::Y, true)});
    EXPECT_EQ(app->settings().graph_nodes.size(), 2u) << "Ctrl+Y redoes";
    // Goes back to the full graph, which the node counts below are measured from.
    keys({key(Key::Z, true)});

    app->patch.selected_nodes = {4};
    keys({key(Key::D, true)});
    EXPECT_EQ(app->settings().graph_nodes.size(), nodes.size() + 1) << "duplicated";
    // Copy and paste arrive in the same frame and run in order, so the paste already sees the new
    // clipboard. One node from the duplicate and one from the paste make two more than at the
    // start.
    keys({key(Key::C, true), key(Key::V, true)});
    EXPECT_EQ(app->settings().graph_nodes.size(), nodes.size() + 2);

    app->view = ViewMode::Studio;
    keys({key(Key::Z, true)});
    EXPECT_EQ(app->settings().graph_nodes.size(), nodes.size() + 2) << "only in the PATCH view";
}

// Removing a node from the middle of a chain joins its neighbours: 3 to 4 to 5 becomes 3 to 5. The
// cut and the new wire count as one undo step, so a single Ctrl+Z brings back the original wires.
TEST_F(UiFrame, CtrlXSplicesTheNeighboursLikeEveryOtherRemoval) {
    const auto wires = app->settings().graph_wires;
    app->patch.selected_node = 4;
    app->patch.selected_nodes = {4};  // the gate, between Denoise (3) and EQ (5)
    keys({key(Key::X, true)});
    const auto& w = app->settings().graph_wires;
    EXPECT_NE(std::find(w.begin(), w.end(), BlueprintWire{3, 5}), w.end()) << "spliced without Shift";
    ASSERT_EQ(app->patch.patch_undo.size(), 1u);
    ASSERT_TRUE(app->patch.patch_clipboard);
    keys({key(Key::Z, true)});
    EXPECT_EQ(app->settings().graph_wires, wires);
}

TEST_F(UiFrame, StudioKeysRecordRetakeAndTurnPages) {
    std::string text;
    // Every tenth word ends with a full stop, so the sentences are words 0 to 9, 10 to 19 and so
    // on. The retake checks below depend on that.
    for (int i = 0; i < 400; ++i) text += "word" + std::to_string(i) + (i % 10 == 9 ? ". " : " ");
    app->settings().reader_title = "T";
    app->settings().reader_text = text;
    app->reader_document = reader::build_reader_document("T", text);
    const auto& pages = app->reader_document.pages;
    ASSERT_GE(pages.size(), 3u);

    // This first Space is pressed before the switch to Studio, the second after it; neither may
    // leave a take behind.
    keys({key(Key::Space)});
    app->view = ViewMode::Studio;
    keys({key(Key::Space)});
    EXPECT_FALSE(app->last_take) << "with the engine stopped Space starts nothing";

    app->reader_follow.cursor = 5;
    app->reader_follow.page = 0;
    // There is no page before page 0, yet the key still acts: the page stays and the cursor
    // returns from word 5 to word 0.
    keys({key(Key::PageUp)});
    EXPECT_EQ(app->reader_follow.page, 0u);
    EXPECT_EQ(app->reader_follow.cursor, 0u) << "the first page's first word";
    // Both keys turn one page forward, and both count within the same frame, so page 0 becomes
    // page 2. The cursor moves along to the first word of the page reached.
    keys({key(Key::Right), key(Key::PageDown)});
    EXPECT_EQ(app->reader_follow.page, 2u);
    EXPECT_EQ(app->reader_follow.cursor, pages[2].start);
    for (int i = 0; i < 10; ++i) keys({key(Key::PageDown)});
    EXPECT_EQ(app->reader_follow.page, pages.size() - 1) << "limited to the last page";
    keys({key(Key::Left)});
    EXPECT_EQ(app->reader_follow.page, pages.size() - 2);

    // The cursor is set by hand while the page is still near the end of the text, so the retake
    // has to work from the cursor. From word 25 it goes to 20, the start of that sentence; from 20
    // it would stand still, so it steps back to 10.
    app->reader_follow.cursor = 25;  // sentence of words 20..29, five words in
    keys({key(Key::R)});
    EXPECT_EQ(app->reader_follow.cursor, 20u);
    keys({key(Key::R)});
    EXPECT_EQ(app->reader_follow.cursor, 10u) << "at a sentence start: the one before";
    EXPECT_NE(app->settings().reader_word_idx, 10u) << "the engine is stopped: the cursor is not copied back";

    // An empty document has no last page, and limiting to pages.size() - 1 would wrap round in
    // unsigned arithmetic. Page and cursor must both come out as 0.
    app->reader_document = reader::ReaderDocument{};
    app->reader_follow.cursor = 7;
    keys({key(Key::PageDown)});
    EXPECT_EQ(app->reader_follow.page, 0u);
    EXPECT_EQ(app->reader_follow.cursor, 0u);
}

// One layout serves all the clicks, since none of them changes the width of the update pill. The
// theme pill steps from Auto to Dark to Light.
TEST_F(UiFrame, TabsAndThemePillTakeClicks) {
    const TopBarLayout l = layout();
    click(l.tabs[2]);
    EXPECT_EQ(app->view, ViewMode::Zen);
    click(l.tabs[1]);
    EXPECT_EQ(app->view, ViewMode::Studio);
    app->settings().theme = Theme::Auto;
    click(l.control(TopControl::Theme));
    EXPECT_EQ(app->settings().theme, Theme::Dark);
    click(l.control(TopControl::Theme));
    EXPECT_EQ(app->settings().theme, Theme::Light);
    frame();
    EXPECT_FALSE(app->palette.dark) << "the palette follows";
    click(l.control(TopControl::Mute));
    EXPECT_TRUE(app->settings().muted);
    // A click changes the setting while the bar is being drawn, so the engine block gets it one
    // frame later. The M key reaches the block in its own frame.
    frame();
    EXPECT_TRUE(app->host.params->muted.load()) << "copied into the engine block on the next frame";
}

TEST_F(UiFrame, CloseButtonTakesTheWindowsOwnCloseRoad) {
    // With a tray: hidden to it, and the hidden frames draw nothing and feed nothing.
    click(layout().control(TopControl::Close));
    // The window's close is called off first and the window then hidden, so the application keeps
    // running behind the tray.
    EXPECT_EQ(sent(), (Strings{"CancelClose", "Visible(false)"}));
    EXPECT_TRUE(app->hidden_to_tray);
    frame();
    EXPECT_FALSE(app->host.params->ui_visible.load());
    EXPECT_GE(repaint_in_ms(), 400) << "the slow hidden pace";
    // Tray command 0 brings the window back, and it is focused as well as shown.
    tray_send(0);
    frame();
    EXPECT_EQ(sent(), (Strings{"Visible(true)", "Focus"}));

    // Without a tray there is nowhere to hide: the program ends.
    make(false);
    frame();
    sent();
    click(layout().control(TopControl::Close));
    EXPECT_EQ(sent(), Strings{"Close"});
    EXPECT_TRUE(app->quit_flag->load());
}

TEST_F(UiFrame, WindowButtonsAndTitleBar) {
    const TopBarLayout l = layout();
    click(l.control(TopControl::Maximize));
    EXPECT_EQ(sent(), Strings{"Maximized(true)"});
    click(l.control(TopControl::Minimize));
    EXPECT_EQ(sent(), Strings{"Minimized(true)"});
    click(l.control(TopControl::Fullscreen));
    EXPECT_EQ(sent(), Strings{"Fullscreen(true)"});
    // Without this check a hidden drag area would make the next click test nothing.
    ASSERT_TRUE(l.drag_area_shown);
    click(l.drag_area);
    // click() runs several application frames, but the drag is asked for just once.
    EXPECT_EQ(sent(), Strings{"StartDrag"});
}

TEST_F(UiFrame, StartNeedsDevicesAndTheStatusBoxShowsLoading) {
    const TopBarLayout l = layout();
    // With no devices the launch waits for them; START is disabled and changes nothing.
    const std::size_t before = app->host.engine_state.index();
    click(l.control(TopControl::StartStop));
    EXPECT_EQ(app->host.engine_state.index(), before) << "no devices: disabled";
    EXPECT_FALSE(std::holds_alternative<engine_state::Starting>(app->host.engine_state));
    // Naming both devices is what enables START; the names need not belong to real hardware.
    app->settings().input_device = "mic";
    app->settings().output_device = "cable";
    click(l.control(TopControl::StartStop));
    // The fake pipeline fails, so the start passes through Starting to Failed.
    frames_until_started();
    ASSERT_TRUE(std::holds_alternative<engine_state::Failed>(app->host.engine_state));
    EXPECT_EQ(status_box_view(app->host.engine_state, 1, 2, kDark).label, "ERR \u00B7 CLICK");
    click(l.control(TopControl::Status));
    EXPECT_FALSE(std::holds_alternative<engine_state::Failed>(app->host.engine_state)) << "a click restarts";
}

TEST_F(UiFrame, MetersFollowARunningEngineAndDropWhenItStops) {
    run_engine(engine_config_snapshot(app->settings()));
    // Peaks are linear, and 20 * log10(0.5) is -6.02 dB, the level expected below.
    status->in_peak.store(0.5f);
    status->out_peak.store(0.5f);
    // One meter tick in the next frame, however slowly this machine runs it (a second tick would
    // already let the level fall).
    app->meters.meter_clock = 0;
    // Pretends the last frame was 40 ms ago, so that the next one has enough elapsed time for a
    // meter tick.
    app->last_frame = MainApp::Clock::now() - std::chrono::milliseconds(40);
    frame();
    EXPECT_NEAR(app->meters.in_level_db, -6.02f, 0.05f);
    stop_engine(app->host);
    frame();
    // The level jumps straight to the -90 floor instead of falling tick by tick, so one frame is
    // enough.
    EXPECT_EQ(app->meters.in_level_db, -90.0f);
    EXPECT_TRUE(app->meters.out_silent);
}

TEST_F(UiFrame, StatusOfferShowsItsLineAndButton) {
    bool acted = false;
    app->status_offer = StatusOffer{"No virtual cable found.", "CREATE CABLE", [&](MainApp&) { acted = true; }};
    frame();
    // The button sits at the right end of the line under the top row.
    const float w = std::round(ImGui::GetFont()->CalcTextSizeA(10.5f, FLT_MAX, 0, "CREATE CABLE").x + 24);
    click(1080 - 8 - w / 2, 6 + 26 + 6 + 13);
    EXPECT_TRUE(acted);
}

TEST_F(UiFrame, SpeechEventsWhileStoppedAreDropped) {
    app->view = ViewMode::Studio;
    // The engine is never started here. The event still has to be taken out of the channel, so
    // that it does not stay queued.
    ASSERT_TRUE(app->speech_session.events_tx);
    ASSERT_TRUE(app->speech_session.events_tx->try_send(SpeechEvent{1, true, "word"}));
    frame();
    EXPECT_FALSE(app->speech_session.events.try_recv()) << "taken and dropped";
}
