#pragma once
// The native window: GLFW + Dear ImGui + OpenGL 3. Runs the event loop, calls the
// application's frame and save, keeps the key-value store and the toolkit's own UI memory.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/os/kv_store.hpp"
#include "platform/toolkit/ui_context.hpp"

namespace ombrix::toolkit {

struct NativeOptions {
    std::string title = "Ombrix";
    int width = 1080;
    int height = 660;
    int min_width = 880;
    int min_height = 540;
    bool decorations = false;
    int icon_size = 0;                 // square icon, RGBA
    std::vector<std::uint8_t> icon_rgba;
    bool persist_ui_memory = true;     // the toolkit's own memory under kUiMemoryKey
    // Test hooks: append every applied window command to this file, one per line; write the
    // framebuffer as a binary PPM after the given number of frames.
    std::string command_log_path;
    std::string screenshot_path;
    int screenshot_frame = 3;
    bool follow_system_theme = true;   // read the desktop portal in the background
};

inline constexpr const char* kUiMemoryKey = "imgui";

class App {
public:
    virtual ~App() = default;
    virtual void update(UiContext& ui) = 0;
    virtual void save(KvStore& store) = 0;
    virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds(30); }
    // Premultiplied RGBA.
    virtual std::array<float, 4> clear_color() const { return {8 / 255.f, 8 / 255.f, 8 / 255.f, 180 / 255.f}; }
};

struct CreationContext {
    std::shared_ptr<UiContext> ui;
    KvStore* store = nullptr;  // absent when there is none
};

using AppCreator = std::function<std::unique_ptr<App>(CreationContext&)>;

// Returns when the window has closed and the app has been saved and destroyed; fails with
// the toolkit's error when no window or context can be made.
Status run_native(const NativeOptions& options, KvStore* store, const AppCreator& create);

}  // namespace ombrix::toolkit
