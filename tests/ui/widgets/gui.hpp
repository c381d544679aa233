#pragma once
// A headless Dear ImGui context for the controls: one window over the whole display without
// padding, so the first control sits at (0, 0); the pointer and keys set the way a back-end would.
#include <imgui.h>

#include <functional>
#include <string>

namespace ombrix::test {

class Gui {
public:
    enum Key { KEnter = 1, KEscape, KBackspace, KTab, KA, KLeft, KRight };

    Gui() {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Enter] = KEnter;
        io.KeyMap[ImGuiKey_Escape] = KEscape;
        io.KeyMap[ImGuiKey_Backspace] = KBackspace;
        io.KeyMap[ImGuiKey_Tab] = KTab;
        io.KeyMap[ImGuiKey_A] = KA;
        io.KeyMap[ImGuiKey_LeftArrow] = KLeft;
        io.KeyMap[ImGuiKey_RightArrow] = KRight;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    ~Gui() { ImGui::DestroyContext(ctx_); }
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    // One frame drawing `body` in the full-display window.
    void frame(const std::function<void()>& body) {
        ImGui::NewFrame();
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##test", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        body();
        ImGui::End();
        ImGui::PopStyleVar(2);
        ImGui::Render();
        ImGuiIO& io = ImGui::GetIO();
        io.MouseWheel = 0;
        for (bool& k : io.KeysDown) k = false;
    }
    void frames(int n, const std::function<void()>& body) {
        for (int i = 0; i < n; ++i) frame(body);
    }

    void move(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
    void button(int b, bool down) { ImGui::GetIO().MouseDown[b] = down; }
    void key_once(int k) { ImGui::GetIO().KeysDown[k] = true; }  // down for the next frame only
    void type(const std::string& s) { ImGui::GetIO().AddInputCharactersUTF8(s.c_str()); }
    void modifiers(bool ctrl, bool shift) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
    }

    // Gestures, each followed by idle frames so no two read as a double-click.
    void click(float x, float y, const std::function<void()>& body, int b = 0) {
        move(x, y);
        frame(body);
        button(b, true);
        frame(body);
        button(b, false);
        frame(body);
        settle(body);
    }
    void double_click(float x, float y, const std::function<void()>& body) {
        move(x, y);
        frame(body);
        for (int i = 0; i < 2; ++i) {
            button(0, true);
            frame(body);
            button(0, false);
            frame(body);
        }
        settle(body);
    }
    // Press at x0, move by dx in `steps` frames, release.
    void drag(float x0, float y, float dx, int steps, const std::function<void()>& body) {
        move(x0, y);
        frame(body);
        button(0, true);
        frame(body);
        for (int i = 1; i <= steps; ++i) {
            move(x0 + dx * i / steps, y);
            frame(body);
        }
        button(0, false);
        frame(body);
        settle(body);
    }
    void wheel(float x, float y, float amount, const std::function<void()>& body) {
        move(x, y);
        frame(body);
        ImGui::GetIO().MouseWheel = amount;
        frame(body);
    }
    void settle(const std::function<void()>& body) { frames(30, body); }

private:
    ImGuiContext* ctx_ = nullptr;
};

}  // namespace ombrix::test
