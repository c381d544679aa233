// The node inspector driven through the application's frames: each control of each page is
// worked with the pointer (or typed into) where it is drawn, and the next frame's copy carries
// the value into EngineParams.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "settings/apply.hpp"
#include "ui/inspector/inspector_fixture.hpp"
#include "ui/inspector/decide.hpp"
#include "ui/inspector/nvafx_cache.hpp"

using namespace ombrix;
using test::InspectorFrames;
using K = BlueprintKind;

namespace {

// The ways a case can work its control. Type goes through the text entry, Click hits the control
// where the fixture aims, and the other two compute their own point from the control's drawn
// rectangle.
enum class Gesture { Type, Click, ClickRightEnd, ScopeQuarter };

// One row of the table. `page` and `control` together find the widget, because labels such as
// ACTIVE, OUT VOL and CEILING occur on more than one page. `field` and `param` read the same value
// on the two sides of the copy, so a single `want` serves for both.
struct ControlCase {
    K page;
    const char* control;
    Gesture gesture;
    const char* typed;  // for Type
    // Runs inside make(), before the page is selected, to bring the settings into the state the
    // control needs, such as mode 4 for RTX INTENSITY.
    std::function<void(Settings&)> setup;
    // Both readers return double so that switches, channel numbers and decibel values go through
    // the same comparison; a switch reads as 0 or 1.
    std::function<double(const Settings&)> field;
    std::function<double(const EngineParams&)> param;  // none for switches the engine does not read
    // Must differ from the value that `setup` leaves behind, and the test asserts this before the
    // gesture.
    double want;
};

// A callable that does nothing. An empty std::function in its place would throw when called.
void no_setup(Settings&) {}

// Builds the table afresh on each call. Every row names the state it starts from, so rows can be
// added or reordered without affecting one another.
std::vector<ControlCase> control_cases() {
    auto deess_on = [](Settings& s) { s.deesser_on = true; };
    auto monitor_on = [](Settings& s) { s.monitor_on = true; };
    // Returns a setup for the given mode. The inner lambda keeps `m` by value because it runs long
    // after this call has returned.
    auto mode = [](std::uint32_t m) { return [m](Settings& s) { s.ns_mode = m; }; };
    return {
        {K::Input, "INPUT GAIN", Gesture::Type, "6", no_setup, [](const Settings& s) { return s.input_gain_db; },
         [](const EngineParams& p) { return p.input_gain_db.load(); }, 6},
        {K::Input, "CH", Gesture::ClickRightEnd, "", no_setup, [](const Settings& s) { return double(s.input_channel); },
         [](const EngineParams& p) { return double(p.input_channel.load()); }, 2},
        {K::Denoise, "MAX REMOVAL", Gesture::Type, "24", no_setup, [](const Settings& s) { return s.ns_strength_db; },
         [](const EngineParams& p) { return p.ns_strength_db.load(); }, 24},
        // The field takes the percentage the bar shows: 60 % of the 0.05 top.
        {K::Denoise, "POST-FILTER", Gesture::Type, "60", no_setup, [](const Settings& s) { return s.ns_post_filter; },
         [](const EngineParams& p) { return p.ns_post_filter.load(); }, 0.03},
        {K::Denoise, "KB SHIELD", Gesture::Type, "30", no_setup, [](const Settings& s) { return s.ns_keyboard_guard; },
         [](const EngineParams& p) { return p.ns_keyboard_guard.load(); }, 0.3},
        {K::Denoise, "KB / CLICK SHIELD", Gesture::Type, "40", mode(1),
         [](const Settings& s) { return s.ns_keyboard_guard; },
         [](const EngineParams& p) { return p.ns_keyboard_guard.load(); }, 0.4},
        {K::Denoise, "RTX INTENSITY", Gesture::Type, "50", mode(4), [](const Settings& s) { return s.ns_rtx_intensity; },
         [](const EngineParams& p) { return p.ns_rtx_intensity.load(); }, 0.5},
        {K::Gate, "ACTIVE", Gesture::Click, "", no_setup, [](const Settings& s) { return double(s.gate_on); },
         [](const EngineParams& p) { return double(p.gate_on.load()); }, 0},
        {K::Gate, "THRESHOLD", Gesture::Type, "-30", no_setup, [](const Settings& s) { return s.gate_threshold_db; },
         [](const EngineParams& p) { return p.gate_threshold_db.load(); }, -30},
        {K::Gate, "RANGE", Gesture::Type, "-40", no_setup, [](const Settings& s) { return s.gate_range_db; },
         [](const EngineParams& p) { return p.gate_range_db.load(); }, -40},
        {K::Gate, "HOLD", Gesture::Type, "200", no_setup, [](const Settings& s) { return s.gate_hold_ms; },
         [](const EngineParams& p) { return p.gate_hold_ms.load(); }, 200},
        {K::Gate, "RELEASE", Gesture::Type, "300", no_setup, [](const Settings& s) { return s.gate_release_ms; },
         [](const EngineParams& p) { return p.gate_release_ms.load(); }, 300},
        // A click a quarter down the scope: (1 - 0.25) × 80 - 80.
        {K::Gate, "SCOPE", Gesture::ScopeQuarter, "", no_setup, [](const Settings& s) { return s.gate_threshold_db; },
         [](const EngineParams& p) { return p.gate_threshold_db.load(); }, -20},
        {K::DeEss, "ACTIVE", Gesture::Click, "", no_setup, [](const Settings& s) { return double(s.deesser_on); },
         [](const EngineParams& p) { return double(p.deesser_on.load()); }, 1},
        {K::DeEss, "THRESHOLD", Gesture::Type, "-30", deess_on, [](const Settings& s) { return s.deesser_threshold_db; },
         [](const EngineParams& p) { return p.deesser_threshold_db.load(); }, -30},
        {K::DeEss, "MAX CUT", Gesture::Type, "-9", deess_on, [](const Settings& s) { return s.deesser_amount_db; },
         [](const EngineParams& p) { return p.deesser_amount_db.load(); }, -9},
        {K::Comp, "ACTIVE", Gesture::Click, "", no_setup, [](const Settings& s) { return double(s.comp_on); },
         [](const EngineParams& p) { return double(p.comp_on.load()); }, 0},
        {K::Comp, "THRESH", Gesture::Type, "-30", no_setup, [](const Settings& s) { return s.comp_threshold_db; },
         [](const EngineParams& p) { return p.comp_threshold_db.load(); }, -30},
        {K::Comp, "RATIO", Gesture::Type, "4", no_setup, [](const Settings& s) { return s.comp_ratio; },
         [](const EngineParams& p) { return p.comp_ratio.load(); }, 4},
        {K::Comp, "MAKEUP", Gesture::Type, "3", no_setup, [](const Settings& s) { return s.comp_makeup_db; },
         [](const EngineParams& p) { return p.comp_makeup_db.load(); }, 3},
        {K::Comp, "ATTACK", Gesture::Type, "10", no_setup, [](const Settings& s) { return s.comp_attack_ms; },
         [](const EngineParams& p) { return p.comp_attack_ms.load(); }, 10},
        {K::Comp, "RELEASE", Gesture::Type, "200", no_setup, [](const Settings& s) { return s.comp_release_ms; },
         [](const EngineParams& p) { return p.comp_release_ms.load(); }, 200},
        // The compressor's scope stops at its -50 dB floor.
        {K::Comp, "SCOPE", Gesture::ScopeQuarter, "", no_setup, [](const Settings& s) { return s.comp_threshold_db; },
         [](const EngineParams& p) { return p.comp_threshold_db.load(); }, -20},
        {K::Limiter, "CEILING", Gesture::Type, "-3", no_setup, [](const Settings& s) { return s.limiter_ceiling_db; },
         [](const EngineParams& p) { return p.limiter_ceiling_db.load(); }, -3},
        {K::Limiter, "OUT VOL", Gesture::Type, "2", no_setup, [](const Settings& s) { return s.output_gain_db; },
         [](const EngineParams& p) { return p.output_gain_db.load(); }, 2},
        {K::Output, "OUT VOL", Gesture::Type, "-4", no_setup, [](const Settings& s) { return s.output_gain_db; },
         [](const EngineParams& p) { return p.output_gain_db.load(); }, -4},
        {K::Output, "CEILING", Gesture::Type, "-2", no_setup, [](const Settings& s) { return s.limiter_ceiling_db; },
         [](const EngineParams& p) { return p.limiter_ceiling_db.load(); }, -2},
        {K::Output, "MON VOL", Gesture::Type, "-6", monitor_on, [](const Settings& s) { return s.monitor_gain_db; },
         [](const EngineParams& p) { return p.monitor_gain_db.load(); }, -6},
        {K::Output, "MONITOR", Gesture::Click, "", no_setup, [](const Settings& s) { return double(s.monitor_on); },
         [](const EngineParams& p) { return double(p.monitor_on.load()); }, 1},
        {K::Output, "MONITOR SOURCE", Gesture::ClickRightEnd, "", no_setup,
         [](const Settings& s) { return double(s.monitor_processed); },
         [](const EngineParams& p) { return double(p.monitor_processed.load()); }, 0},
        {K::Output, "AUTO-LIVE", Gesture::Click, "", no_setup, [](const Settings& s) { return double(s.start_on_launch); },
         nullptr, 1},
        {K::Output, "EXCL OUT", Gesture::Click, "", no_setup, [](const Settings& s) { return double(s.cable_exclusive); },
         nullptr, 0},
        {K::Output, "AUTO-UPD", Gesture::Click, "", no_setup,
         [](const Settings& s) { return double(s.auto_check_updates); }, nullptr, 1},
    };
}

}  // namespace

// Each case gets its own app from make(), so nothing carries over from the row before. The gesture
// is checked in two stages: first that Settings took the value, then that one further frame copies
// it into EngineParams.
TEST_F(InspectorFrames, EveryControlWritesItsFieldAndTheNextFrameCarriesItToTheEngine) {
    for (const ControlCase& c : control_cases()) {
        SCOPED_TRACE(testing::Message() << "page " << int(c.page) << ", " << c.control);
        make(c.setup);
        select(c.page);
        frames(2);
        // A copy, not a reference: it supplies the value before the gesture and is later written
        // back into the parameter block.
        const Settings untouched = app->settings();
        const double before = c.field(untouched);
        // If the starting value already equalled `want`, the case would pass with a gesture that
        // did nothing.
        ASSERT_NE(before, c.want) << "the case must change the value";
        const ui::Rect r = control(c.control);
        // A control with no width has no place to aim at, so the test ends here instead of
        // clicking at a meaningless point.
        ASSERT_GT(r.w(), 0) << "not drawn";
        switch (c.gesture) {
            case Gesture::Type: type_into(c.control, c.typed); break;
            case Gesture::Click: click(c.control); break;
            // 12 px in from the right edge at half height lands in the last segment of the row,
            // which stores channel 2 for CH and 0 for MONITOR SOURCE.
            case Gesture::ClickRightEnd: click_at(r.r - 12, r.cy()); break;
            // The height of the click picks the threshold. Screen y grows downwards, so a quarter
            // of the height from the top is three quarters of the way up the scale.
            case Gesture::ScopeQuarter: click_at(r.cx(), r.t + 0.25f * r.h()); break;
        }
        EXPECT_NEAR(c.field(app->settings()), c.want, 0.6);
        // A std::function made from nullptr is empty and tests false. Calling it would throw, so
        // these switches are done once their field has been checked.
        if (!c.param) continue;
        // The block back as it stood before the gesture: one frame carries the change.
        apply_settings_to_params(untouched, *app->host.params);
        // Shows that the block really holds the old value again. Without this, frames already run
        // by the gesture could have carried the change and the check after frame() would prove
        // nothing about that frame.
        ASSERT_NEAR(c.param(*app->host.params), before, 1e-6);
        frame();
        EXPECT_NEAR(c.param(*app->host.params), c.want, 0.6);
    }
}

// Works in three parts on one app: which page a selected node gets, what an unknown id gives, and
// what DELETE NODE does to the graph and the undo list.
TEST_F(InspectorFrames, PagesFollowTheSelectionAndDeleteNodeSplicesWithOneUndoStep) {
    struct Case {
        K kind;
        bool delete_row;
        const char* first_control;
    };
    // Input and Output are the rows that expect no DELETE NODE. Studio looks for OUT VOL just as
    // Output does, so here the delete row is what tells the two apart.
    for (const Case& c : {Case{K::Input, false, "INPUT GAIN"}, Case{K::Output, false, "OUT VOL"},
                          Case{K::Studio, true, "OUT VOL"}, Case{K::Gate, true, "THRESHOLD"},
                          Case{K::Comp, true, "RATIO"}, Case{K::Limiter, true, "CEILING"}, Case{K::DeEss, true, "MAX CUT"}}) {
        // The rows share one app, so each selection replaces the page of the row before; the two
        // frames let the new page be drawn before it is asked about.
        select(c.kind);
        frames(2);
        EXPECT_EQ(shown("DELETE NODE"), c.delete_row) << int(c.kind);
        EXPECT_TRUE(shown(c.first_control)) << int(c.kind);
    }
    // An id no node has (the canvas's clean-up mends it before the page is drawn): the Denoise
    // page, whose delete row finds nothing to delete.
    const ui::PageChoice missing = ui::inspector_page(app->settings().graph_nodes, 4242);
    // The lookup must give a usable page for an id that is not in the list, since it is called
    // with whatever id is selected.
    EXPECT_EQ(missing.page, K::Denoise);
    EXPECT_TRUE(missing.delete_row);
    // `auto` drops the reference and copies the list, so the comparison below is against the state
    // before the call and not against the same object.
    const auto nodes = app->settings().graph_nodes;
    delete_patch_node(app->settings(), app->patch, 4242);
    EXPECT_EQ(app->settings().graph_nodes, nodes);

    // DELETE NODE on the gate (3 -> 4 -> 5) wires its neighbours together in one undo step.
    select(K::Gate);
    frames(2);
    const Settings before = app->settings();
    // The size is compared as a difference, so the check does not depend on how many steps the
    // list already holds.
    const std::size_t undo = app->patch.patch_undo.size();
    click("DELETE NODE");
    const auto& w = app->settings().graph_wires;
    EXPECT_EQ(app->settings().graph_nodes.size(), before.graph_nodes.size() - 1);
    // The gate's incoming wire comes from 3 and its outgoing wire goes to 5. The splice has to
    // create {3, 5}, or the chain would be cut in two.
    EXPECT_NE(std::find(w.begin(), w.end(), BlueprintWire{3, 5}), w.end()) << "denoise feeds the EQ";
    EXPECT_EQ(app->patch.patch_undo.size(), undo + 1);
    undo_patch(app->settings(), app->patch);
    // Nodes and wires are both compared, because an undo that restored just one of them would
    // leave wires to a missing node or a node without its wires.
    EXPECT_EQ(app->settings().graph_nodes, before.graph_nodes);
    EXPECT_EQ(app->settings().graph_wires, before.graph_wires);
}

// Drives the row by pixel offsets and then looks at which controls are drawn, since the mode
// decides the contents of the page. The steps build on each other: the refused RTX click is judged
// against the LIGHT mode stored just before it.
TEST_F(InspectorFrames, DenoiseModeRowStoresModesAndFollowsTheStoredOne) {
    select(K::Denoise);
    frames(2);
    // OFF 52, LIGHT 55, FAST 52, BEST 52, "RTX (N/A)" 85 wide, touching.
    const ui::Rect row = control("MODE");
    // Clicks the middle of a segment given its left offset and width. The offsets are running sums
    // of the widths: LIGHT starts at 52, FAST at 107, BEST at 159 and RTX at 211, so BEST is
    // clicked at 159 + 26 = 185.
    auto pill = [&](float from, float w) { click_at(row.l + from + w / 2, row.cy()); };
    pill(107 + 52, 52);  // BEST
    EXPECT_EQ(app->settings().ns_mode, 3u);
    EXPECT_TRUE(shown("MAX REMOVAL"));
    pill(0, 52);  // OFF: no controls
    EXPECT_EQ(app->settings().ns_mode, 0u);
    EXPECT_FALSE(shown("MAX REMOVAL"));
    EXPECT_FALSE(shown("KB SHIELD"));
    pill(52, 55);  // LIGHT
    EXPECT_EQ(app->settings().ns_mode, 1u);
    EXPECT_TRUE(shown("KB / CLICK SHIELD"));
    // Without the NVIDIA effects "RTX (N/A)" stores nothing.
    pill(211, 85);
    // Still LIGHT from the click before: an unavailable pill must neither store its own mode nor
    // switch the current one off.
    EXPECT_EQ(app->settings().ns_mode, 1u);
    EXPECT_TRUE(shown("KB / CLICK SHIELD"));

    // MAX REMOVAL: a stored 80 reads FULL and is written back as 100; 59.5 stays.
    app->settings().ns_mode = 2;
    app->settings().ns_strength_db = 80;
    // A plain frame without input is enough, so drawing the page is itself what rewrites the
    // stored value.
    frame();
    EXPECT_FLOAT_EQ(app->settings().ns_strength_db, 100);
    type_into("MAX REMOVAL", "59.5");
    EXPECT_FLOAT_EQ(app->settings().ns_strength_db, 59.5f);
    // Ends as 100 and not as 2, so the suffix counts, and a number beyond the range becomes the
    // same value that FULL is stored as.
    type_into("MAX REMOVAL", "2k");
    EXPECT_FLOAT_EQ(app->settings().ns_strength_db, 100);
}

TEST_F(InspectorFrames, DevicePickersStoreTheChosenNamesAndNoneForThePhones) {
    // Opens a picker and clicks the middle of a row in its list. The ASSERT inside returns from
    // this lambda and not from the test, so the check after each call still runs and reports the
    // name that was not stored.
    auto choose = [&](const std::string& picker, int row) {
        click(picker);
        // The list needs a frame of its own before its window and content position can be looked
        // up.
        frame();
        // Dear ImGui names a combo's popup by its nesting depth, so each picker that is not inside
        // another popup opens under this same name.
        ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
        ASSERT_NE(popup, nullptr) << picker << " did not open";
        // Rows are taken as one font height each with no gap, so row 1 has its middle 1.5 lines
        // below the start of the content.
        const float line = ImGui::GetFontSize();
        click_at(popup->DC.CursorStartPos.x + 20, popup->DC.CursorStartPos.y + (float(row) + 0.5f) * line);
    };
    select(K::Input);
    frames(2);
    choose("p_in", 1);
    EXPECT_EQ(app->settings().input_device, "USB Mic");
    select(K::Output);
    frames(2);
    choose("p_out", 1);
    EXPECT_EQ(app->settings().output_device, "Headphones");
    choose("p_mon", 0);  // "None"
    EXPECT_EQ(app->settings().monitor_device, "");
    EXPECT_TRUE(app->host.monitor_none) << "a refresh leaves the phones unset";
}

// The input mode is set through make(), so the Input page is already in ASIO mode when it is first
// drawn. Both pickers are checked, one absent and one present, since showing the two together
// would be wrong as well.
TEST_F(InspectorFrames, AsioModeShowsTheDriverAndBufferInsteadOfTheMicrophone) {
    make([](Settings& s) { s.input_mode = InputMode::Asio; });
    select(K::Input);
    frames(2);
    EXPECT_FALSE(shown("p_in"));
    EXPECT_TRUE(shown("p_asio"));
    // AUTO 52, 32, 64, 128, 256: the last pill stores 256.
    click_at(control("ASIO BUFFER").r - 10, control("ASIO BUFFER").cy());
    EXPECT_EQ(app->settings().asio_buffer, 256u);
}

// Clicks the toggle on, off, and on once more with the folder blocked. The app's flag and
// autostart_enabled() are compared after each successful click, so the flag cannot change without
// the entry following it.
TEST_F(InspectorFrames, WinStartFollowsTheAutostartEntryAndStaysPutWhenWritingFails) {
    select(K::Output);
    frames(2);
    // The real entry lives under XDG_CONFIG_HOME, which the test points at its own folder.
    ASSERT_FALSE(app->autostart_on);
    click("WIN START");
    EXPECT_TRUE(app->autostart_on);
    EXPECT_TRUE(autostart_enabled());
    click("WIN START");
    EXPECT_FALSE(app->autostart_on);
    EXPECT_FALSE(autostart_enabled());
    // A file where the entry's folder belongs: the write fails and the toggle stays off.
    std::filesystem::remove_all(home + "/config/autostart");
    { std::ofstream(home + "/config/autostart") << "not a folder"; }
    // The stream above closes at the end of its own block, so the plain file is on disk before
    // this click tries to use the path as a folder.
    click("WIN START");
    EXPECT_FALSE(app->autostart_on);
}

TEST_F(InspectorFrames, LowCutPageEditsTheCutoffWhileTheFilterIsOn) {
    // The canvas folds low-cut nodes into the chain's fixed filter, so the page is drawn here
    // without it, for a low-cut node of its own.
    app->settings().graph_nodes.push_back({77, K::Hpf, 0.5f, 0.9f});
    app->patch.selected_node = 77;
    // Replaces what the fixture draws in each later frame. The lambda reaches the app through the
    // fixture, so it stays valid for the rest of the test.
    body = [&] { ui::node_inspector(*app, app->palette, 194); };
    frames(2);
    EXPECT_TRUE(shown("DELETE NODE"));
    type_into("CUTOFF FREQ", "120");
    EXPECT_FLOAT_EQ(app->settings().lowcut_hz, 120);
    // The first CUTOFF FREQ entry was accepted with the filter on; this click turns it off for the
    // second one.
    click("ACTIVE");
    EXPECT_FALSE(app->settings().lowcut_on);
    // 60 differs from the stored 120, so an entry that got through would show up.
    type_into("CUTOFF FREQ", "60");
    EXPECT_FLOAT_EQ(app->settings().lowcut_hz, 120) << "drawn disabled, it takes no input";
}

// ---- live rows

namespace {

// One row of the live-readout table: engine values and settings go in, and the text and colour of
// a status line come out.
struct LiveCase {
    const char* what;
    // Called once before the frames and again after each one, so it has to be repeatable and
    // should only store values.
    std::function<void(EngineStatus&)> status;  // the engine's readouts
    std::function<void(Settings&)> setup;
    std::function<ui::StatusText(const Palette&, const Settings&, const MeterState&)> row;
    std::string text;
    // A pointer to member, so the row names which palette entry is meant and the test reads it
    // from the palette it draws with.
    Color Palette::*colour;
};

}  // namespace

// Feeds engine readouts through the real meter code for a second and then asks the page's own text
// functions, so a change to the ballistics or to the wording can fail a row.
TEST(InspectorLiveRows, FollowTheEnginesStatus) {
    const Palette p = palette_for(true);
    // Peaks are linear: 0.1 is 20 × log10(0.1) = -20 dB. A gate gain of 1 counts as open.
    auto level = [](float lin) { return [lin](EngineStatus& s) { s.in_peak.store(lin); s.gate_gain.store(1); }; };
    // These three lambdas bring functions with different parameters to the one signature that
    // LiveCase::row has.
    auto gate = [](const Palette& p, const Settings& s, const MeterState& m) {
        return ui::gate_status(p, s.gate_on, m.in_level_db, m.gate_open);
    };
    auto comp = [](const Palette& p, const Settings&, const MeterState& m) {
        return ui::comp_status(p, m.in_level_db, m.comp_gr_db);
    };
    auto vad = [](const Palette& p, const Settings& s, const MeterState& m) {
        return ui::denoise_status(p, s.ns_mode, s.ns_keyboard_guard, m.ns_vad_now, m.shield_gain_now);
    };
    auto none = [](Settings&) {};
    // The shield rows differ in the gain alone: 0.9 still reads as voice, 0.5 as shielded. The
    // gate row without a stored peak shows the -90 dB floor.
    const LiveCase cases[] = {
        {"gate open at -20 dB", level(0.1f), none, gate, "IN -20 dB \u00B7 OPEN", &Palette::live},
        {"gate shut", [](EngineStatus& s) { s.in_peak.store(0.001f); s.gate_gain.store(0.001f); }, none, gate,
         "IN -60 dB \u00B7 SHUT", &Palette::amber},
        {"no signal reads -90", [](EngineStatus& s) { s.gate_gain.store(0); }, none, gate, "IN -90 dB \u00B7 SHUT",
         &Palette::amber},
        {"gate off", level(0.1f), [](Settings& s) { s.gate_on = false; }, gate, "BYPASSED", &Palette::dim},
        {"compressor working", [](EngineStatus& s) { s.comp_gr_db.store(-6); }, none, comp, "GR -6.0 dB", &Palette::accent},
        {"compressor idle", level(0.1f), none, comp, "IN -20 dB", &Palette::dim},
        {"voice through the shield", [](EngineStatus& s) { s.ns_vad.store(0.9f); s.shield_gain.store(0.9f); }, none, vad,
         "VAD: VOICE OPEN", &Palette::live},
        {"shield closed on a click", [](EngineStatus& s) { s.ns_vad.store(0.9f); s.shield_gain.store(0.5f); }, none, vad,
         "VAD: SHIELDED", &Palette::accent},
        {"no voice, no shield", [](EngineStatus& s) { s.ns_vad.store(0.1f); },
         [](Settings& s) { s.ns_keyboard_guard = 0.01f; }, vad, "VAD: ACTIVE", &Palette::live},
        {"mode above 6 reads off", [](EngineStatus& s) { s.ns_vad.store(0.9f); }, [](Settings& s) { s.ns_mode = 9; }, vad,
         "VAD: BYPASSED", &Palette::dim},
    };
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the defaults and a fresh MeterState, so its setup states just what
        // differs.
        Settings s = settings_default();
        c.setup(s);
        MeterState m;
        EngineStatus st;
        c.status(st);
        // A second of frames, so the level ballistics settle; the engine keeps its readouts up.
        for (int i = 0; i < 60; ++i) {
            meters_running_frame(m, st, 1.0 / 60, float(i) / 60, false);
            // The meters take peaks by swapping in 0. A peak stored once would count for a single
            // frame and the level would then fall, so it is stored again for the next one.
            c.status(st);
        }
        const ui::StatusText got = c.row(p, s, m);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.colour, p.*c.colour);
    }
}

TEST(InspectorLiveRows, AiVoiceHeaderFollowsTheWorkersStatus) {
    // The AI voice page shows the panel's status line of this frame's snapshot.
    const struct {
        RvcStatus status;
        const char* part;
    } cases[] = {
        {RvcStatus{RvcLoading{"Alto"}}, "Alto"},
        {RvcStatus{RvcError{"model file is damaged"}}, "model file is damaged"},
    };
    // Looks for the voice name or error text anywhere in the line, which leaves the words around
    // it free to change.
    for (const auto& c : cases) EXPECT_NE(rvc_status_line(c.status).text.find(c.part), std::string::npos) << c.part;
}

// Checks the small pure functions behind the page directly, mostly with a value on each side of a
// limit.
TEST(InspectorDecisions, MaxPillAndWidths) {
    // -78.96 rounds to -79.0 and is still shown as a number, while exactly -79.0 gives the dashes:
    // the limit is applied before rounding.
    EXPECT_EQ(ui::max_pill_text(-78.96f), "MAX -79.0 dB");
    EXPECT_EQ(ui::max_pill_text(-79.0f), "MAX --");
    // The results agree with sharing a row among n controls with 8 between them: (700 - 2 × 8) / 3
    // = 228. For 300 and 4 the share would be 69, so the minimum of 95 wins.
    EXPECT_FLOAT_EQ(ui::control_width(300, 4, 95), 95);
    EXPECT_FLOAT_EQ(ui::control_width(400, 3, 130), 130);
    EXPECT_FLOAT_EQ(ui::control_width(700, 3, 120), 228);
    EXPECT_FLOAT_EQ(ui::gate_scope_height(100), 112);
    EXPECT_FLOAT_EQ(ui::comp_scope_height(100), 88);
    EXPECT_EQ(ui::post_filter_text(0.0019f), "OFF");
    // A share of the 0.05 top: 0.02 / 0.05 = 40 %. The shield below has 1 as its top, so the same
    // 0.02 reads 2 %.
    EXPECT_EQ(ui::post_filter_text(0.02f), "40%");
    EXPECT_EQ(ui::shield_text(0.015f), "OFF");
    EXPECT_EQ(ui::shield_text(0.02f), "2%");
    EXPECT_EQ(ui::ns_mode_shown(9), 0) << "shown as OFF, kept until another pill is clicked";
    EXPECT_EQ(ui::ns_section(5), ui::NsSection::Rtx);
    EXPECT_NE(ui::ns_help(5).find("RTX + Echo"), std::string_view::npos);
    EXPECT_EQ(ui::ns_section(9), ui::NsSection::None);
    // The arguments are the current mode, the clicked one and whether RTX is available; without it
    // the click returns the current mode unchanged.
    EXPECT_EQ(ui::ns_mode_after_click(1, 4, false), 1u);
    EXPECT_EQ(ui::ns_mode_after_click(1, 4, true), 4u);
    EngineInfo info;
    info.in_name = "Mic";
    info.out_name = "CABLE Input";
    info.out_desc = "Exclusive, 24-bit";
    // The description starting with a capital "Exclusive" reads as SHARED; the lower-case form
    // further down reads as EXCL.
    EXPECT_EQ(ui::route_summary(info), "Mic -> CABLE Input [SHARED] (DFN3: OFF)");
    info.out_desc = "exclusive, 24-bit, 480 frames (10.00 ms)";
    info.models_enabled = true;
    EXPECT_EQ(ui::route_summary(info), "Mic -> CABLE Input [EXCL] (DFN3: ON)");
}

// An empty list is filled with five bands, and a selection of 9, which lies outside even the
// filled list, is pulled back to the last index, 4.
TEST(InspectorDecisions, EqBandsAreSeededWithTheSelectionInsideTheList) {
    std::vector<EqBandCfg> bands;
    std::size_t selected = 9;
    ui::prepare_eq_bands(bands, selected);
    ASSERT_EQ(bands.size(), 5u);
    EXPECT_EQ(bands[0].shape, EqShape::LowShelf);
    EXPECT_FLOAT_EQ(bands[4].freq, 9000);
    EXPECT_EQ(selected, 4u);
}

TEST(InspectorDecisions, NvafxSearchIsAskedAgainOnlyAfterTheCacheTime) {
    ui::NvafxCache cache;
    int asked = 0;
    bool found = false;
    // Counts its calls and returns `found` as it stands at that moment, so a stale answer can be
    // told from a fresh one.
    auto search = [&] {
        ++asked;
        return found;
    };
    // An hour past the clock's epoch, so that going back 5 s below still gives a time after it.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_FALSE(ui::nvafx_available_cached(cache, t0, search));
    found = true;
    // `found` is already true here, so the false answer can only have come from the cache.
    EXPECT_FALSE(ui::nvafx_available_cached(cache, t0 + std::chrono::milliseconds(1400), search));
    EXPECT_EQ(asked, 1) << "frames within the cache time touch no disk";
    // Exactly 1500 ms is already old enough. The calls add up to three searches: at t0, at +1500
    // ms and after the step back; the one at +1400 ms is answered from the cache.
    EXPECT_TRUE(ui::nvafx_available_cached(cache, t0 + std::chrono::milliseconds(1500), search));
    EXPECT_TRUE(ui::nvafx_available_cached(cache, t0 - std::chrono::seconds(5), search)) << "a clock step back asks again";
    EXPECT_EQ(asked, 3);
}
