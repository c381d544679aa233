/*
 * Covers the controls that choose one value from several: rows of option pills, the device
 * drop-downs and the audio backend row. Pure functions for widths, colours and list rows are
 * checked directly, while the drawn rows get clicks at fixed positions and the stored setting is
 * read back. The device tests follow a choice from the drop-down into the settings, and one goes
 * on to the host, which compares the settings with the configuration its engine started with.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <memory>

#include "app/device_lists.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/device_rows.hpp"
#include "ui/widgets/app_fixture.hpp"
#include "ui/widgets/gui.hpp"

using namespace ombrix;
using namespace ombrix::ui;
using ombrix::test::Gui;

namespace {
const Palette kDark = palette_for(true);

constexpr std::array<OptionEntryU32, 5> kAsioBuffer{{{0, "AUTO"}, {32, "32"}, {64, "64"}, {128, "128"}, {256, "256"}}};

// The centre of row i of the open drop-down list.
ImVec2 popup_row(int i) {
    ImGuiWindow* w = ImGui::FindWindowByName("##Combo_00");
    EXPECT_NE(w, nullptr);
    if (!w) return ImVec2(-1, -1);
    return ImVec2(w->Pos.x + 20, w->DC.CursorStartPos.y + (i + 0.5f) * ImGui::GetFontSize());
}
}  // namespace

TEST(OptionRow, PillWidthsAndColours) {
    // Width depends on the number of characters, not on their shapes: both nine-character labels
    // give 85. Short labels share a minimum of 52, which is why AUTO and 32 are equally wide in
    // the row below.
    EXPECT_EQ(option_pill_width("24B"), 52);
    EXPECT_EQ(option_pill_width("PROCESSED"), 85);
    EXPECT_EQ(option_pill_width("AUDIOBOOK ACX"), 114);
    EXPECT_EQ(option_pill_width("RTX (N/A)"), 85);
    const Palette& p = kDark;
    EXPECT_EQ(option_colors(p, true, true, false), (ControlColors{p.ink, p.rule, p.bg}));
    // A disabled pill ignores hovering, but the selected one still stands out by its filled
    // background.
    EXPECT_EQ(option_colors(p, true, false, true), (ControlColors{p.rule, p.rule, p.bg}));
    EXPECT_EQ(option_colors(p, false, true, true), (ControlColors{p.well, p.accent, p.ink}));
    EXPECT_EQ(option_colors(p, false, false, true), (ControlColors{p.well, p.rule, p.dim}));
}

TEST(OptionRow, ClicksStoreTheEntryValue) {
    // Pills touch: AUTO 0..52, 32 52..104, 64 104..156, 128 156..208, 256 208..260.
    struct Case {
        std::uint32_t start;
        float x;
        bool enabled;
        std::uint32_t expect;
        bool changed;
    };
    // Clicking the value already stored reports no change, as in the second case. A stored 512
    // matches no entry; it is left alone until a click replaces it. The last click, at 300, is
    // past the end of the row at 260.
    const Case cases[] = {
        {0, 130, true, 64, true},   {64, 130, true, 64, false}, {512, 230, true, 256, true},
        {512, 10, true, 0, true},   {0, 130, false, 0, false},  {0, 300, true, 0, false},
    };
    for (const auto& c : cases) {
        Gui g;
        std::uint32_t v = c.start;
        int changed = 0;
        auto body = [&] { changed += option_row_u32(kDark, v, kAsioBuffer, c.enabled) ? 1 : 0; };
        g.click(c.x, 13, body);
        EXPECT_EQ(v, c.expect) << c.start << " at " << c.x;
        EXPECT_EQ(changed, c.changed ? 1 : 0) << c.start << " at " << c.x;
    }
}

// An empty setting stands for None, which gets a row only when it is offered. A stored device that
// is no longer listed selects no row and is not added to the list, but the closed drop-down still
// shows its name.
TEST(DeviceCombo, RowsAreExactlyTheNamesWithNoneFirstWhenOffered) {
    const std::vector<std::string> names{"Mic A", "mic a", "USB Mic"};
    auto rows = device_combo_rows(true, "", names);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (DeviceRow{"None", true, true}));
    EXPECT_EQ(rows[1], (DeviceRow{"Mic A", false, false}));
    EXPECT_EQ(rows[2], (DeviceRow{"mic a", false, false}));
    rows = device_combo_rows(false, "mic a", names);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].selected) << "names compare case-sensitively";
    EXPECT_TRUE(rows[1].selected);
    rows = device_combo_rows(false, "Gone Mic", names);
    for (const auto& r : rows) EXPECT_FALSE(r.selected);
    EXPECT_EQ(device_combo_face("Gone Mic"), "Gone Mic");
    EXPECT_EQ(device_combo_face(""), "None");
    rows = device_combo_rows(true, "", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].selected);
}

TEST(DeviceCombo, ChoosingANameWritesTheSettingTheEngineRestartWatches) {
    DeviceLists lists;
    lists.input_list = {"Built-in Mic", "USB Mic"};
    lists.output_list = {"CABLE Input", "Headphones"};
    test::AppFixture f(lists);
    MainApp& app = *f.app;
    ASSERT_EQ(app.host.device_lists.input_list, lists.input_list);
    app.settings().input_device = "Built-in Mic";
    app.settings().output_device = "CABLE Input";
    // As if the engine ran on the current choice.
    auto [stop_tx, stop_rx] = channel_bounded<std::monostate>(1);
    // The snapshot must be taken after both devices are set, because the later restart check
    // compares the settings with it. The receiving end stays in a local variable so that the stop
    // channel remains connected.
    app.host.engine_state =
        engine_state::Running{{}, std::move(stop_tx), EngineInfo{}, engine_config_snapshot(app.host), std::make_shared<EngineStatus>()};
    app.host.heartbeat_at = std::chrono::steady_clock::now();

    Gui g;
    auto body = [&] {
        device_picker_row("p_in", "MICROPHONE", app.settings().input_device, app.host.device_lists.input_list, false);
    };
    // The label takes the first 82 px of the row, so this lands 100 px into the face.
    g.click(82 + 100, 9, body);  // the drop-down's face
    ASSERT_NE(ImGui::FindWindowByName("##Combo_00"), nullptr);
    // None is not offered here, so row 0 is the built-in microphone and row 1 the USB one.
    const ImVec2 row = popup_row(1);
    g.click(row.x, row.y, body);
    EXPECT_EQ(app.settings().input_device, "USB Mic");

    restart_on_device_change(app.host);
    // The fixture's pipeline cannot start, so the restart cannot bring the state back to Running
    // and the check does not depend on timing.
    EXPECT_FALSE(std::holds_alternative<engine_state::Running>(app.host.engine_state))
        << "a changed microphone restarts the engine";
}

TEST(DeviceCombo, NoneEmptiesThePhonesDevice) {
    Gui g;
    std::string phones = "Headphones";
    const std::vector<std::string> outs{"CABLE Input", "Headphones"};
    auto body = [&] { device_picker_row("p_mon", "PHONES", phones, outs, true); };
    g.click(182, 9, body);
    // With None offered it takes row 0 and moves the devices down by one. Choosing it stores an
    // empty string, not the word shown.
    const ImVec2 row = popup_row(0);
    g.click(row.x, row.y, body);
    EXPECT_EQ(phones, "");
}

namespace {
struct BackendRow {
    int refreshes = 0;
    std::vector<std::string> panels;
    // Both callbacks capture this object by pointer, so it must outlive the returned actions and
    // stay where it is.
    BackendActions actions() {
        return BackendActions{[this](EngineHost&) { ++refreshes; },
                              [this](std::string_view n) { panels.emplace_back(n); }};
    }
};
}  // namespace

TEST(BackendRow, ModesRefreshAndTheAsioPanel) {
    test::AppFixture f({});
    MainApp& app = *f.app;
    Settings& s = app.settings();
    BackendRow row;
    const BackendActions acts = row.actions();
    Gui g;
    auto body = [&] { input_backend_row(kDark, app, acts); };
    // ASIO 0..52, LOW LAT 52..122, EXCL 122..174, STD 174..226, REFRESH 226..298, ASIO PANEL 298..392.
    s.input_mode = InputMode::LowLatency;
    // The spot where ASIO PANEL is drawn in ASIO mode; in LowLatency it must do nothing.
    g.click(340, 13, body);
    EXPECT_TRUE(row.panels.empty()) << "no ASIO PANEL outside ASIO mode";
    g.click(150, 13, body);
    EXPECT_EQ(s.input_mode, InputMode::Exclusive);
    // A second click on the active mode keeps it, so the pills select and do not toggle.
    g.click(150, 13, body);
    EXPECT_EQ(s.input_mode, InputMode::Exclusive);
    g.click(260, 13, body);
    EXPECT_EQ(row.refreshes, 1);
    g.click(20, 13, body);
    EXPECT_EQ(s.input_mode, InputMode::Asio);
    s.asio_device.clear();
    // The mode is ASIO now, but with no driver named there is no panel to open. Once a driver is
    // set, the same click passes its name to the callback.
    g.click(340, 13, body);
    EXPECT_TRUE(row.panels.empty()) << "greyed without a driver";
    s.asio_device = "JACK";
    g.click(340, 13, body);
    ASSERT_EQ(row.panels.size(), 1u);
    EXPECT_EQ(row.panels[0], "JACK");
}
