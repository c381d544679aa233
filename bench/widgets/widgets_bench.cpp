// CPU cost of drawing the controls in a headless frame (no renderer): a page-sized set of value
// controls, pills, a choice row and a threshold scope, with the pointer resting on one of them.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <vector>

#include "ui/widgets/buttons.hpp"
#include "ui/widgets/choice.hpp"
#include "ui/widgets/meters.hpp"
#include "ui/widgets/scrub.hpp"

using namespace ombrix;
using namespace ombrix::ui;

namespace {

constexpr std::array<OptionEntryU8, 4> kModes{{{0, "OFF"}, {1, "LIGHT"}, {2, "FAST"}, {3, "BEST"}}};

void BM_PageOfControls(benchmark::State& state) {
    // The context is made once outside the loop, so control state carries over between frames and
    // only the frames are timed.
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1080, 660);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    // Builds the font atlas, which no renderer backend does here and which the first NewFrame
    // needs.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.MousePos = ImVec2(120, 40);
    const Palette p = palette_for(true);
    std::array<float, 12> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 7.0f;
    std::uint8_t mode = 2;
    bool on = true;
    float threshold = -50;
    // The history is the same in every frame, so each one draws the same 160 points.
    std::vector<GateEntry> history(160, GateEntry{-40, -40, true});
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::Begin("page");
        for (std::size_t i = 0; i < values.size(); ++i) {
            // All twelve controls share one label, and ImGui derives its IDs from labels. Pushing
            // the index keeps them apart.
            ImGui::PushID(static_cast<int>(i));
            ink_scrub(p, "THRESHOLD", values[i], -80, 0, -50, " dB", true, 160);
            ImGui::PopID();
            // Puts three controls on a row: indices 2, 5, 8 and 11 end theirs, which makes four
            // rows.
            if (i % 3 != 2) ImGui::SameLine();
        }
        (void)option_row_u8(p, mode, kModes, true);
        (void)toggle_pill(p, "ACTIVE", on, 80, 24);
        ImGui::SameLine();
        (void)pill_button(p, "REFRESH", false, true, 71.8f, 26);
        threshold_scope(p, history, threshold, -18.4f, -80, true, 110, true);
        ImGui::End();
        // Finishes the vertex lists without sending them anywhere, so their cost is part of the
        // measured frame.
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
    ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_PageOfControls)->Unit(benchmark::kMicrosecond);

}  // namespace
