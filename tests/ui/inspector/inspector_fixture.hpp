#pragma once
// The whole application drawn frame by frame at 1080 × 660 in a headless Dear ImGui context,
// with the pointer and keys set as a back-end would and the inspector's control map read back,
// so a test works a page's controls where they are drawn.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "settings/patch_graph.hpp"
#include "shell/main_app.hpp"
#include "ui/inspector/headless_app.hpp"
#include "ui/inspector/inspector.hpp"

namespace ombrix::test {

struct InspectorFrames : ::testing::Test {
    enum Key { KEnter = 1, KEscape, KBackspace, KTab };

    std::shared_ptr<toolkit::UiContext> ui = std::make_shared<toolkit::UiContext>();
    std::unique_ptr<MainApp> app;
    ImGuiContext* imgui = nullptr;
    ui::ControlMap map;
    DeviceLists devices{{"Desk Mic", "USB Mic"}, {"CABLE Input", "Headphones"}, {"JACK"}};

    std::string home;

    void SetUp() override {
        ::unsetenv("OMBRIX_THEME");
        // A config and runtime folder of its own: WIN START writes the autostart entry there.
        std::string t = (std::filesystem::temp_directory_path() / "ombrix-inspector-XXXXXX").string();
        home = ::mkdtemp(t.data());
        std::filesystem::create_directories(home + "/config");
        std::filesystem::create_directories(home + "/run");
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        imgui = headless_context(false);
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = KEnter;
        io.KeyMap[ImGuiKey_Escape] = KEscape;
        io.KeyMap[ImGuiKey_Backspace] = KBackspace;
        io.KeyMap[ImGuiKey_Tab] = KTab;
        make();
    }
    void TearDown() override {
        ui::set_control_map(nullptr);
        if (app) app_stop_engine(*app);
        app.reset();
        ImGui::DestroyContext(imgui);
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    // An application over fake devices whose engine start fails; settings as the test wants.
    void make(const std::function<void(Settings&)>& tweak = {}) {
        if (app) app_stop_engine(*app);
        EngineServices s;
        s.now = [] { return std::chrono::steady_clock::now(); };
        s.start_pipeline = [](EngineConfig, SharedParams) -> Result<std::unique_ptr<PipelineRun>> {
            return fail("no pipeline in inspector tests");
        };
        s.list_devices = [lists = devices] { return lists; };
        app = main_app_new(AppCreation{ui, nullptr, {"ombrix"}, true, std::move(s)});
        Settings& st = app->settings();
        st.start_on_launch = false;
        st.auto_check_updates = false;
        if (tweak) tweak(st);
    }

    // Selects the default graph's node of this kind.
    void select(BlueprintKind k) {
        for (const auto& n : app->settings().graph_nodes)
            if (n.kind == k) {
                app->patch.selected_node = n.id;
                app->patch.selected_nodes = {n.id};
                return;
            }
        FAIL() << "no node of kind " << static_cast<int>(k);
    }

    void frame() {
        app_frame(*app, *ui, map, body);
        ImGuiIO& io = ImGui::GetIO();
        io.MouseWheel = 0;
        for (bool& k : io.KeysDown) k = false;
    }
    // When set, frames draw this in a plain window instead of the application's frame.
    std::function<void()> body;

    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }

    // The control's rectangle in the last frame; an empty one when it was not drawn.
    ui::Rect control(const std::string& name) const {
        for (const auto& [n, r] : map)
            if (n == name) return r;
        return {};
    }
    bool shown(const std::string& name) const { return control(name).w() > 0; }

    void move(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
    void press(int b, bool down) { ImGui::GetIO().MouseDown[b] = down; }
    // A click, with idle frames after it so the next one is no double-click.
    void click_at(float x, float y, int b = 0) {
        move(x, y);
        frame();
        press(b, true);
        frame();
        press(b, false);
        frame();
        frames(30);
    }
    void click(const std::string& name, int b = 0) {
        const ui::Rect r = control(name);
        ASSERT_GT(r.w(), 0) << name << " is not shown";
        click_at(r.cx(), r.cy(), b);
    }
    // Right-click opens the typed entry; the text replaces the field's and Enter stores it.
    void type_into(const std::string& name, const std::string& typed) {
        click(name, 1);
        ImGui::GetIO().AddInputCharactersUTF8(typed.c_str());
        frame();
        ImGui::GetIO().KeysDown[KEnter] = true;
        frames(3);
    }
    void drag(const std::string& name, float from_fraction, float dx) {
        const ui::Rect r = control(name);
        ASSERT_GT(r.w(), 0) << name << " is not shown";
        const float x0 = r.l + from_fraction * r.w();
        move(x0, r.cy());
        frame();
        press(0, true);
        frame();
        for (int i = 1; i <= 8; ++i) {
            move(x0 + dx * float(i) / 8, r.cy());
            frame();
        }
        press(0, false);
        frames(30);
    }
};

}  // namespace ombrix::test
