// CPU of one frame of the PATCH view with the default graph (after the first frames): the
// canvas step, its painting and the toolkit's vertex building, with the dots moving and the
// pointer resting over the canvas.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "settings/patch_graph.hpp"
#include "ui/patch/canvas.hpp"

using namespace ombrix;

namespace {

void patch_frame(benchmark::State& state, bool dark) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1080, 660);
    io.DeltaTime = 1.0f / 60;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.MousePos = ImVec2(520, 220);
    Settings s;
    const PatchGraph g = default_blueprint();
    s.graph_nodes = g.nodes;
    s.graph_wires = g.wires;
    PatchState ps;
    ui::CanvasState cs;
    ui::PatchLive live;
    live.running = true;
    live.card.out_level_db = -14;
    const Palette pal = palette_for(dark);
    auto frame = [&] {
        live.anim_time += 1.0f / 60;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ui::patch_view(s, ps, cs, live, pal, {10, 48, 1070, 650});
        ImGui::End();
        ImGui::Render();
    };
    for (int i = 0; i < 10; ++i) frame();
    for (auto _ : state) frame();
    ImGui::DestroyContext(ctx);
}

}  // namespace

BENCHMARK_CAPTURE(patch_frame, dark, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(patch_frame, light, false)->Unit(benchmark::kMicrosecond);
