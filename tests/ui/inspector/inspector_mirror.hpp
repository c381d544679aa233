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

#include "engine/host/device_lists.hpp"
#include "shell/main_app.hpp"
#include "ui/inspector/inspector.hpp"

namespace ombrix::test {

class InspectorMirror {
public:
    // `settings` as the program loads them; the device lists from the same sound server.
    InspectorMirror(const Settings& settings, std::function<DeviceLists()> list_devices) {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1080, 660);
        io.DeltaTime = 1.0f / 60.0f;
        // The program's two faces, so headings and labels take the same widths.
        static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2027, 0x00B7, 0x00B7,
                                         0x00D7, 0x00D7, 0x00B1, 0x00B1, 0x221E, 0x221E, 0x25C2, 0x25C2,
                                         0x25B8, 0x25B8, 0};
        for (const char* f : {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                              "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"})
            if (std::filesystem::exists(f)) io.Fonts->AddFontFromFileTTF(f, 13.0f, nullptr, ranges);
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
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
    void frame() {
        map_.clear();
        ui::set_control_map(&map_);
        toolkit::WindowInfo info;
        info.minimized = false;
        ui_->set_info(std::move(info));
        (void)ui_->take_repaint_deadline();
        ImGui::NewFrame();
        main_app_update(*app_, *ui_);
        ImGui::Render();
        ui::set_control_map(nullptr);
    }

    ImGuiContext* ctx_ = nullptr;
    std::shared_ptr<toolkit::UiContext> ui_ = std::make_shared<toolkit::UiContext>();
    std::unique_ptr<MainApp> app_;
    ui::ControlMap map_;
};

}  // namespace ombrix::test
