// CPU of one frame of the PATCH view with the default graph (after the first frames): the
// canvas step, its painting and the toolkit's vertex building, with the dots moving and the
// pointer resting over the canvas.
#include <benchmark/benchmark.h>

#include "settings/patch_graph.hpp"
#include "ui/patch/canvas.hpp"
#include "ui/widgets/gui.hpp"

using namespace ombrix;

namespace {

void patch_frame(benchmark::State& state, bool dark) {
    test::Gui gui;
    ImGui::GetIO().DisplaySize = ImVec2(1080, 660);
    gui.move(520, 220);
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
    const std::function<void()> body = [&] {
        live.anim_time += 1.0f / 60;
        ui::patch_view(s, ps, cs, live, pal, {10, 48, 1070, 650});
    };
    gui.frames(10, body);
    for (auto _ : state) gui.frame(body);
}

}  // namespace

BENCHMARK_CAPTURE(patch_frame, dark, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(patch_frame, light, false)->Unit(benchmark::kMicrosecond);
