// The panel driven headlessly with pointer events: the pitch pills, the greyed controls, the
// model list and the set-up button's error.
#include "ai_voice/panel/panel.hpp"

#include <gtest/gtest.h>

#include "support/standin.hpp"
#include "ui/widgets/gui.hpp"

namespace ombrix {
namespace {

constexpr float kAvail = 760;
constexpr float kModelRowY = 31;   // header 26 + gap 5
constexpr float kKnobRowY = 58;    // + model row 22 + gap 5

// Owns all that the panel works on, so a test can change a field between two clicks and read back
// what an event did to it.
struct PanelFixture {
    test::Gui gui;
    Settings s;
    RvcStatus status = RvcIdle{};
    std::vector<VoiceModel> models{VoiceModel{"narrator", "/v/narrator.pth", std::filesystem::path("/v/n.index"), false}};
    SharedRvcClient client;
    ui::AiVoiceActions actions;
    const Palette p = palette_for(true);

    // The panel object is rebuilt for each frame from the fixture's fields, which is why new
    // actions or settings count from the next draw. The installed flag is fixed at true here.
    void body() {
        ui::AiVoicePanel panel{s, status, true, models, client, kAvail, actions};
        ui::ai_voice_panel(p, panel);
    }
    // The callable holds a pointer to the fixture, so it must not outlive it.
    std::function<void()> draw() {
        return [this] { body(); };
    }
    // Left edge of the first pitch pill: label, 6, the 260-px drop-down, 8.
    float pills_x() {
        // The label is measured inside a frame and rounded up, so the click positions follow the
        // font instead of a fixed number.
        float w = 0;
        gui.frame([&] { w = std::ceil(ui::text_size(11, "MODEL").x); });
        return w + 6 + 260 + 8;
    }
};

TEST(AiVoicePanelLogic, PitchPillSelection) {
    // A pill counts as selected when the pitch is close to its value: 0.15 away still selects it,
    // 0.25 away does not, and 6 lies between two pills.
    EXPECT_EQ(ui::pitch_pill_selected(0.15f), 0);
    EXPECT_EQ(ui::pitch_pill_selected(-11.85f), -12);
    EXPECT_EQ(ui::pitch_pill_selected(6.0f), std::nullopt);
    EXPECT_EQ(ui::pitch_pill_selected(12.25f), std::nullopt);
    // An empty name gives a hint that depends on whether there are models at all. A stored name is
    // shown even when the list lacks it.
    EXPECT_EQ(ui::voice_model_face("", {}), "No .pth / .onnx models in voices/");
    EXPECT_EQ(ui::voice_model_face("", {VoiceModel{}}), "Select a voice model...");
    EXPECT_EQ(ui::voice_model_face("gone", {}), "gone");
    EXPECT_FLOAT_EQ(ui::ai_knob_width(760), 184.5f);
    // Four knobs of 95 px need 380 px, more than the 300 on offer: in a narrow panel the knobs are
    // not squeezed to fit.
    EXPECT_FLOAT_EQ(ui::ai_knob_width(300), 95.0f);
}

TEST(AiVoicePanelLogic, PillsWorkWhileOffAndKnobsDoNot) {
    PanelFixture f;
    f.s.ai_on = false;
    f.s.ai_pitch_st = 3;
    const float x = f.pills_x();
    // The pills stand 60 px apart and 28 px reaches into one, so 2 * 60 + 28 hits the third. 11 is
    // half the row height of 22.
    f.gui.click(x + 2 * 60 + 28, kModelRowY + 11, f.draw());  // "+12"
    EXPECT_EQ(f.s.ai_pitch_st, 12.0f);
    f.gui.click(x + 28, kModelRowY + 11, f.draw());  // "-12"
    EXPECT_EQ(f.s.ai_pitch_st, -12.0f);
    f.gui.drag(40, kKnobRowY + 10, 120, 6, f.draw());  // PITCH, greyed
    EXPECT_EQ(f.s.ai_pitch_st, -12.0f);

    f.s.ai_on = true;
    // This is the drag that had no effect above. That it now moves the pitch shows that the
    // position was on the knob and that only ai_on made the difference.
    f.gui.drag(40, kKnobRowY + 10, 120, 6, f.draw());
    EXPECT_NE(f.s.ai_pitch_st, -12.0f);
    f.s.ai_mix = 0.3f;
    // MIX is the fourth knob, so its left edge lies at least three knob widths in, and the extra
    // 40 px carry the pointer past the gaps. A double click puts the value back to 1.
    f.gui.double_click(3 * ui::ai_knob_width(kAvail) + 40, kKnobRowY + 10, f.draw());  // MIX
    EXPECT_EQ(f.s.ai_mix, 1.0f);
}

TEST(AiVoicePanelLogic, ModelRowsAndChoosing) {
    test::Gui gui;
    const std::vector<VoiceModel> models{VoiceModel{"alto", "/v/alto.onnx", std::nullopt, true},
                                         VoiceModel{"narrator", "/v/narrator.pth", std::filesystem::path("/v/n.index")}};
    std::optional<VoiceModel> chosen;
    auto body = [&] { ui::voice_model_rows("narrator", models, chosen); };
    // The click lands in the first row while "narrator" is the current model, so the choice must
    // come from the click and not from the current name.
    gui.click(20, 4, body);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "alto");
    EXPECT_EQ(voice_model_label(models[0]), "alto [ONNX]");
    EXPECT_EQ(voice_model_label(models[1]), "narrator [PTH+IDX]");
}

TEST(AiVoicePanelLogic, SetupErrorIsShown) {
    PanelFixture f;
    test::TempDir t;
    // The error text is read back from the client's own status, so this test needs a started
    // client. The fixture's status field stays idle throughout.
    f.client = start_rvc_client_in(t.path / "ai_voice");
    f.actions.run_setup = [] { return std::optional<std::string>("Missing setup script: /x/setup_rvc.sh"); };
    f.gui.click(kAvail - 30, 13, f.draw());  // the set-up button, at the far right
    EXPECT_EQ(rvc_status_snapshot(f.client), RvcStatus{RvcError{"Missing setup script: /x/setup_rvc.sh"}});
    bool refreshed = false;
    // The returned list replaces the panel's models. An empty one makes that visible, as the
    // fixture starts with one model.
    f.actions.refresh = [&] {
        refreshed = true;
        return std::vector<VoiceModel>{};
    };
    // REFRESH sits left of the set-up button ("RE-RUN SETUP" here, as installed is true).
    f.gui.click(kAvail - ui::pill_width("RE-RUN SETUP") - 6 - 30, 13, f.draw());
    EXPECT_TRUE(refreshed);
    EXPECT_TRUE(f.models.empty());
}

}  // namespace
}  // namespace ombrix
