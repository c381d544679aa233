// CPU of one window frame on the UI thread, without the GL driver: the application's update
// and the toolkit's vertex building, with a running engine whose meters move, per view.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>

#include "shell/main_app.hpp"

using namespace ombrix;

namespace {

// Holds an application and an ImGui context with no window. The context is made by its member
// initializer, so it exists before the constructor body asks for the IO settings.
struct Headless {
    std::shared_ptr<toolkit::UiContext> ui = std::make_shared<toolkit::UiContext>();
    std::unique_ptr<MainApp> app;
    std::shared_ptr<EngineStatus> status = std::make_shared<EngineStatus>();
    Receiver<std::monostate> stop_rx;
    ImGuiContext* ctx = ImGui::CreateContext();

    explicit Headless(ViewMode view) {
        ImGuiIO& io = ImGui::GetIO();
        // Keeps ImGui from loading or saving a layout file, which would make runs differ.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1080, 660);
        io.DeltaTime = 1.0f / 30;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        // No renderer backend is there to build the font atlas, and it has to be ready before the
        // first NewFrame.
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        EngineServices s;
        s.now = [] { return std::chrono::steady_clock::now(); };
        // Starting a pipeline fails on purpose: the running state is put in by hand below, so no
        // audio device is opened.
        s.start_pipeline = [](EngineConfig, SharedParams) -> Result<std::unique_ptr<PipelineRun>> { return fail("none"); };
        s.list_devices = [] { return DeviceLists{}; };
        app = main_app_new(AppCreation{ui, nullptr, {"ombrix"}, true, s});
        app->view = view;
        auto [tx, rx] = channel_bounded<std::monostate>(1);
        // The receiver is kept as a member so that it lives beyond the constructor while the
        // engine state holds the sender.
        stop_rx = std::move(rx);
        EngineInfo info;
        info.in_name = "mic";
        info.out_name = "cable";
        app->host.engine_state = engine_state::Running{RecorderControl{}, std::move(tx), info,
                                                       engine_config_snapshot(app->settings()), status};
    }
    ~Headless() {
        // The application goes first, while the ImGui context still exists.
        app.reset();
        ImGui::DestroyContext(ctx);
    }
    // The level swings between 0.1 and 0.5 over about 63 frames, so the meters have something new
    // to draw. Higher bands are weaker: at level 0.4, band 3 gets 0.1.
    void frame(int n) {
        // The audio side raises its maxima between frames.
        const float level = 0.3f + 0.2f * std::sin(0.1f * float(n));
        status->in_peak.store(level);
        status->out_peak.store(level);
        for (std::size_t b = 0; b < kSpectrumBands; ++b) status->out_spectrum[b].store(level / float(b + 1));
        // The heartbeat and the callback count move on with each frame, as they would with live
        // audio.
        app->host.heartbeat_at = std::chrono::steady_clock::now();
        status->in_callbacks.fetch_add(1);
        toolkit::WindowInfo info;
        info.minimized = false;
        ui->set_info(info);
        ImGui::NewFrame();
        main_app_update(*app, *ui);
        ImGui::Render();
    }
};

void frame_bench(benchmark::State& state, ViewMode view, std::uint8_t card = kNoCard) {
    Headless h(view);
    h.app->open_card = card;
    int n = 0;
    // Ten untimed frames let first-use work settle. The timed loop carries on with the same n, so
    // the meter movement has no jump.
    for (int i = 0; i < 10; ++i) h.frame(n++);
    for (auto _ : state) h.frame(n++);
}

}  // namespace

BENCHMARK_CAPTURE(frame_bench, patch_running, ViewMode::Patch)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frame_bench, studio_running, ViewMode::Studio)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frame_bench, zen_running, ViewMode::Zen)->Unit(benchmark::kMicrosecond);
// The last argument is the card to open; the captures above leave it at kNoCard.
BENCHMARK_CAPTURE(frame_bench, zen_eq_card, ViewMode::Zen, std::uint8_t{2})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frame_bench, zen_presets_card, ViewMode::Zen, std::uint8_t{4})->Unit(benchmark::kMicrosecond);
