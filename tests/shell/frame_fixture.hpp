#pragma once
// A MainApp driven frame by frame in a headless Dear ImGui context; the UiContext records the
// window commands the frames send.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_app.hpp"

namespace ombrix::test {

struct FrameFixture : ::testing::Test {
    std::shared_ptr<toolkit::UiContext> ui = std::make_shared<toolkit::UiContext>();
    std::unique_ptr<MainApp> app;
    ImGuiContext* imgui = nullptr;
    std::size_t seen = 0;

    void SetUp() override {
        ::unsetenv("OMBRIX_THEME");
        imgui = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1080, 660);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    void TearDown() override {
        app.reset();
        ImGui::DestroyContext(imgui);
    }

    // What the fake device layer lists (nothing, so nothing starts at launch unless a test
    // lists devices); the fake pipeline start always fails.
    DeviceLists devices;
    static constexpr const char* kNoPipeline = "no pipeline in the shell tests";

    EngineServices fake_services() const {
        EngineServices s;
        s.now = [] { return std::chrono::steady_clock::now(); };
        s.start_pipeline = [](EngineConfig, SharedParams) -> Result<std::unique_ptr<PipelineRun>> {
            return fail("{}", kNoPipeline);
        };
        s.list_devices = [lists = devices] { return lists; };
        return s;
    }

    void make(bool tray_available = true, std::vector<std::string> args = {"ombrix"}, KvStore* store = nullptr) {
        app.reset();
        app = main_app_new(AppCreation{ui, store, std::move(args), tray_available, fake_services()});
    }

    void frame(toolkit::WindowInfo info = {}) {
        if (!info.minimized) info.minimized = false;
        ui->set_info(std::move(info));
        (void)ui->take_repaint_deadline();
        ImGui::NewFrame();
        main_app_update(*app, *ui);
        ImGui::Render();
        frame_done = std::chrono::steady_clock::now();
    }

    // The commands sent since the last call, as text.
    std::vector<std::string> sent() {
        auto log = ui->command_log();
        std::vector<std::string> out;
        for (std::size_t i = seen; i < log.size(); ++i) out.push_back(toolkit::describe(log[i]));
        seen = log.size();
        return out;
    }

    // Milliseconds from the end of the last frame until the requested repaint (0 when it was due
    // by then), or -1 when none was asked for. Counted from the frame, not from the call, so a
    // slow machine between the two does not move it.
    long repaint_in_ms() const {
        auto d = ui->repaint_deadline();
        if (!d) return -1;
        return std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*d - frame_done).count());
    }
    std::chrono::steady_clock::time_point frame_done = std::chrono::steady_clock::now();

    void tray_send(TrayCommand c) { ASSERT_TRUE(app->tray.link->commands.try_send(c)); }

    // Puts the engine into Running with the given devices, as a successful start would.
    void run_engine(const DeviceSnapshot& running_on, RecorderControl recorder = {}) {
        const DeviceSnapshot& devices = running_on;
        auto [tx, rx] = channel_bounded<std::monostate>(1);
        stop_rx = std::move(rx);
        status = std::make_shared<EngineStatus>();
        EngineInfo info;
        info.in_name = "mic";
        info.out_name = "cable";
        app->host.engine_state = engine_state::Running{std::move(recorder), std::move(tx), info, devices, status};
        app->host.heartbeat_at = std::chrono::steady_clock::now();
    }
    // Frames until the engine leaves Starting (the owner thread answers), at most 10 s.
    void frames_until_started() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::holds_alternative<engine_state::Starting>(app->host.engine_state) &&
               std::chrono::steady_clock::now() < until) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    Receiver<std::monostate> stop_rx;
    std::shared_ptr<EngineStatus> status;
};

}  // namespace ombrix::test
