#include "ui/inspector/inspector.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "ai_voice/folders.hpp"
#include "engine/ns/nvafx.hpp"
#include "platform/os/autostart.hpp"
#include "ui/eq/eq_page.hpp"
#include "ui/eq/voice_fx_page.hpp"
#include "ui/inspector/decide.hpp"
#include "ui/inspector/pages.hpp"

namespace ombrix::ui {

InspectorActions default_inspector_actions() {
    InspectorActions a;
    a.nvafx_search = [] { return find_nvafx_sdk(kNvafxModel).has_value(); };
    a.set_autostart = [](bool on) { return set_autostart(on); };
    return a;
}

namespace {

using inspector::PageFrame;

// The rest of the page from the cursor down: the pages that lay themselves out in a rectangle.
Rect page_rect(const PageFrame& f) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    return {at.x, at.y, at.x + f.avail, at.y + f.h};
}

void ai_voice_page(PageFrame& f) {
    MainApp& app = f.app;
    const RvcStatus status = rvc_status_snapshot(app.rvc_client);
    AiVoicePanel panel{app.settings(), status, rvc_installed(), app.voice_models, app.rvc_client, f.avail, f.actions.ai};
    ai_voice_panel(f.p, panel);
    inspector::gap(3);
    // The folder follows the program's own place, which a run does not change; finding it
    // creates it, which is not for every frame.
    static const std::string folder = voices_dir().string();
    inspector::label(fmt::format("Drop RVC v2 .pth (+ .index) or .onnx models into {} and click REFRESH. "
                                 "(+12 male->female, -12 female->male)",
                                 folder),
                     11, f.p.dim);
}

}  // namespace

void node_inspector(MainApp& app, const Palette& p, float h, const InspectorActions& actions) {
    PageFrame f{app, p, actions, ImGui::GetContentRegionAvail().x, h};
    const PageChoice c = inspector_page(app.settings().graph_nodes, app.patch.selected_node);
    ImGui::PushID(static_cast<int>(c.page));
    if (c.delete_row) inspector::delete_row(f, c.node);
    switch (c.page) {
        case BlueprintKind::Input: inspector::input_page(f); break;
        case BlueprintKind::Hpf: inspector::lowcut_page(f); break;
        case BlueprintKind::Denoise: inspector::denoise_page(f); break;
        case BlueprintKind::Gate: inspector::gate_page(f); break;
        case BlueprintKind::Eq:
            prepare_eq_bands(app.settings().eq_bands, app.selected_band);
            eq_page(app, p, page_rect(f));
            break;
        case BlueprintKind::DeEss: inspector::deess_page(f); break;
        case BlueprintKind::Comp: inspector::comp_page(f); break;
        case BlueprintKind::Limiter: inspector::limiter_page(f); break;
        case BlueprintKind::VoiceFx: voice_fx_page(app, p, page_rect(f)); break;
        case BlueprintKind::AiVoice: ai_voice_page(f); break;
        case BlueprintKind::Output:
        case BlueprintKind::Studio: inspector::output_page(f); break;
    }
    ImGui::PopID();
}

void inspector_column(MainApp& app, const Palette& p, const Rect& column, float strip_h, const InspectorActions& actions) {
    ImGui::SetCursorScreenPos(ImVec2(column.l, column.t));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 0));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    // A child region clips the page to the column, so nothing spills into the preset column. A
    // page taller than a low strip scrolls with the wheel (the value controls take the wheel
    // while the pointer is over them).
    if (ImGui::BeginChild("##inspector", ImVec2(column.w(), column.h()), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground))
        node_inspector(app, p, strip_h - 92, actions);
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
}

}  // namespace ombrix::ui
