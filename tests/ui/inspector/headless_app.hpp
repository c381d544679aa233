#pragma once
// What the inspector tests and the program's headless twin share: a Dear ImGui context set up
// as the window's, and one application frame with the inspector's control map read back.
#include <imgui.h>

#include <filesystem>
#include <functional>

#include "shell/main_app.hpp"
#include "ui/inspector/inspector.hpp"

namespace ombrix::test {

// A context of the window's default size; with the program's fonts when asked, so texts take
// the widths they take in the program.
inline ImGuiContext* headless_context(bool program_fonts) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1080, 660);
    io.DeltaTime = 1.0f / 60.0f;
    if (program_fonts) {
        static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2027, 0x00B7, 0x00B7,
                                         0x00D7, 0x00D7, 0x00B1, 0x00B1, 0x221E, 0x221E, 0x25C2, 0x25C2,
                                         0x25B8, 0x25B8, 0};
        for (const char* f : {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                              "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"})
            if (std::filesystem::exists(f)) io.Fonts->AddFontFromFileTTF(f, 13.0f, nullptr, ranges);
    }
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    return ctx;
}

// One visible frame of the application (or of `body` in a plain window, when given), with the
// inspector's controls recorded in `map`.
inline void app_frame(MainApp& app, toolkit::UiContext& ui, ui::ControlMap& map, const std::function<void()>& body = {}) {
    map.clear();
    ui::set_control_map(&map);
    toolkit::WindowInfo info;
    info.minimized = false;
    ui.set_info(std::move(info));
    (void)ui.take_repaint_deadline();
    ImGui::NewFrame();
    if (body) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 300));
        ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        body();
        ImGui::End();
    } else {
        main_app_update(app, ui);
    }
    ImGui::Render();
    ui::set_control_map(nullptr);
}

}  // namespace ombrix::test
