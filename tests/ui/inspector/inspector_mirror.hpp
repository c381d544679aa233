#pragma once
// A headless twin of the program's window for pointer tests of the real program: the same
// settings, device lists, window size and fonts give the same layout, so the inspector's control
// map of the twin tells where to click in the real window. It never starts an engine.
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/device_lists.hpp"
#include "ui/inspector/headless_app.hpp"
#include "shell/main_app.hpp"
#include "ui/inspector/inspector.hpp"

namespace ombrix::test {

class InspectorMirror {
public:
    // `settings` as the program loads them; the device lists from the same sound server.
    InspectorMirror(const Settings& settings, std::function<DeviceLists()> list_devices) {
        ctx_ = headless_context(true);
        EngineServices s;
        s.now = [] { return std::chrono::steady_clock::now(); };
        s.start_pipeline = [](EngineConfig, SharedParams) -> Result<std::unique_ptr<PipelineRun>> {
            return fail("the twin starts no engine");
        };
        s.list_devices = std::move(list_devices);
        Settings st = settings;
        st.start_on_launch = false;
        app_ = main_app_new(AppCreation{ui_, nullptr, {"ombrix"}, false, std::move(s)});
        app_->settings() = st;
        refresh_devices(app_->host);
    }
    ~InspectorMirror() {
        ui::set_control_map(nullptr);
        app_.reset();
        ImGui::DestroyContext(ctx_);
    }
    InspectorMirror(const InspectorMirror&) = delete;
    InspectorMirror& operator=(const InspectorMirror&) = delete;

    MainApp& app() { return *app_; }

    // The page of this node, drawn a few frames; where `name` lies on it.
    ui::Rect control(std::uint32_t node, const std::string& name) {
        app_->patch.selected_node = node;
        app_->patch.selected_nodes = {node};
        for (int i = 0; i < 3; ++i) frame();
        for (const auto& [n, r] : map_)
            if (n == name) return r;
        return {};
    }
    // The centre of row `row` of the device list that opens under the picker `name`.
    std::optional<ui::Pt> popup_row(std::uint32_t node, const std::string& name, int row) {
        const ui::Rect r = control(node, name);
        if (r.w() <= 0) return std::nullopt;
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(r.cx(), r.cy());
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();
        ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
        std::optional<ui::Pt> at;
        if (popup && popup->Active)
            at = ui::Pt{popup->DC.CursorStartPos.x + 30, popup->DC.CursorStartPos.y + (float(row) + 0.5f) * ImGui::GetFontSize()};
        io.MousePos = ImVec2(5, 650);  // a click elsewhere closes it again
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        return at;
    }

private:
    void frame() { app_frame(*app_, *ui_, map_); }

    ImGuiContext* ctx_ = nullptr;
    std::shared_ptr<toolkit::UiContext> ui_ = std::make_shared<toolkit::UiContext>();
    std::unique_ptr<MainApp> app_;
    ui::ControlMap map_;
};

}  // namespace ombrix::test
