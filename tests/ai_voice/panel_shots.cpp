// The AI voice panel in each of its states (set-up needed, idle, loading, ready, error), one
// above the other, for screenshots: `--screenshot FILE` writes the window as a PPM and closes.
#include <imgui.h>

#include <cstdio>
#include <string>

#include "ai_voice/panel/panel.hpp"
#include "platform/toolkit/native.hpp"
#include "shell/main_app.hpp"

namespace ombrix {
namespace {

constexpr int kWidth = 760;
// The band of state i begins at y = 8 + 110 * i, so the five bands end at 558, which is the window
// height set in main. The screenshot test looks for its colours at the same spacing, so a change
// here must be made there too.
constexpr float kBand = 110;

// What one band shows: status and installed go to the panel as they are, while ai_on, model and
// pitch are copied into a Settings object first.
struct State {
    const char* caption;
    RvcStatus status;
    bool installed;
    bool ai_on;
    std::string model;
    float pitch;
};

class Shots final : public toolkit::App {
public:
    Shots(std::shared_ptr<toolkit::UiContext> ui, int close_after) : close_after_(close_after) {
        ui->set_look(look_for(palette_for(true)));
        models_ = {VoiceModel{"choir/alto", "/v/choir/alto.onnx", std::nullopt, true},
                   VoiceModel{"narrator", "/v/narrator.pth", std::filesystem::path("/v/narrator.index"), false}};
        states_ = {
            {"not installed", RvcNotInstalled{}, false, false, "", 0},
            {"idle", RvcIdle{}, true, false, "", 0},
            {"loading", RvcLoading{"narrator"}, true, true, "narrator", 0},
            {"ready", RvcReady{"", "narrator", 12.4f}, true, true, "narrator", 12},
            {"error", RvcError{"Worker stopped during audio: worker closed its output"}, true, true, "narrator", -3.5f},
        };
        // The panel works on a Settings object of its own for each state, so settings_ is filled
        // in the order of states_ and one index serves both.
        for (auto& st : states_) {
            Settings s;
            s.ai_on = st.ai_on;
            s.ai_model = st.model;
            s.ai_pitch_st = st.pitch;
            settings_.push_back(s);
        }
    }
    void update(toolkit::UiContext& ui) override {
        // With close_after_ at 0 the frame count stands still and the window stays open. With 8,
        // Close is sent from the ninth update on, after the screenshot frame.
        if (close_after_ > 0 && ++frame_ > close_after_) ui.send({toolkit::CommandKind::Close});
        const Palette p = palette_for(true);
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        // The padding and the background colour stay pushed until after End and need one pop each
        // there, or ImGui's style stacks no longer balance.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(ui::im(p.bg)));
        ImGui::Begin("##shots", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                             ImGuiWindowFlags_NoSavedSettings);
        for (std::size_t i = 0; i < states_.size(); ++i) {
            const float y = 8 + kBand * float(i);
            ui::text(12, y + 6, ui::Anchor::LeftCenter, 9, p.dim, states_[i].caption);
            ImGui::SetCursorScreenPos(ImVec2(12, y + 16));
            // The five panels share one window and repeat the same widgets. The index on the ID
            // stack keeps their ImGui IDs apart.
            ImGui::PushID(static_cast<int>(i));
            ui::AiVoicePanel panel{settings_[i], states_[i].status, states_[i].installed, models_, client_,
                                   float(kWidth) - 24};
            panel.actions.run_setup = [] { return std::optional<std::string>(); };
            panel.actions.open_voices = [] {};
            panel.actions.refresh = [this] { return models_; };
            ui::ai_voice_panel(p, panel);
            ImGui::PopID();
        }
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
    }
    void save(KvStore&) override {}

private:
    std::vector<State> states_;
    std::vector<Settings> settings_;
    std::vector<VoiceModel> models_;
    SharedRvcClient client_;
    int frame_ = 0;
    int close_after_ = 0;
};

}  // namespace
}  // namespace ombrix

int main(int argc, char** argv) {
    using namespace ombrix;
    toolkit::NativeOptions opt;
    opt.title = "AI voice panel";
    opt.width = kWidth;
    opt.height = static_cast<int>(8 + kBand * 5);
    opt.min_width = opt.width;
    opt.min_height = opt.height;
    opt.persist_ui_memory = false;
    opt.follow_system_theme = false;
    int close_after = 0;
    // The bound i + 1 < argc leaves out a trailing --screenshot with no file name after it. If the
    // option is repeated, the last file wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--screenshot") {
            opt.screenshot_path = argv[i + 1];
            // The frame to be taken has to come before the closing one: 6 against 8 leaves a
            // margin before the window goes.
            opt.screenshot_frame = 6;
            close_after = 8;
        }
    auto r = toolkit::run_native(opt, nullptr, [&](toolkit::CreationContext& cc) -> std::unique_ptr<toolkit::App> {
        return std::make_unique<Shots>(cc.ui, close_after);
    });
    // The exit code carries a failure to the screenshot test, which checks it before it loads the
    // picture.
    if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
        return 1;
    }
    return 0;
}
