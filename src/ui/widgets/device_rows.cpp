/*
 * Lays out the capture mode choice and its buttons as one row that edits Settings directly,
 * leaving the device work to the callbacks it is given. The mode is stored before the ASIO test,
 * so choosing ASIO brings up the panel button in the same frame.
 */
#include "ui/widgets/device_rows.hpp"

#include <imgui.h>

#include "engine/asio_in/asio_in.hpp"
#include "app/device_lists.hpp"

namespace ombrix::ui {

BackendActions default_backend_actions() {
    return BackendActions{[](EngineHost& h) { refresh_devices(h); }, [](std::string_view n) { open_asio_panel(n); }};
}

void input_backend_row(const Palette& p, MainApp& app, const BackendActions& actions) {
    Settings& s = app.settings();
    const float row_h = std::max(26.0f, ImGui::GetFrameHeight());
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (row_h - 26.0f) * 0.5f));
    auto mode = static_cast<std::uint8_t>(s.input_mode);
    // The engine learns of a new mode through the application's per-frame comparison.
    if (option_row_u8(p, mode, kBackendEntries, true)) s.input_mode = static_cast<InputMode>(mode);
    ImGui::SameLine();
    // Calling an empty std::function throws, so a missing callback leaves the button without
    // effect.
    if (pill_button(p, "REFRESH", false, true, 71.8f, 26) && actions.refresh) actions.refresh(app.host);
    if (s.input_mode == InputMode::Asio) {
        ImGui::SameLine();
        const bool chosen = !s.asio_device.empty();
        // With no ASIO device named, the pill is drawn disabled and the callback is not reached.
        if (pill_button(p, "ASIO PANEL", false, chosen, 94.0f, 26) && chosen && actions.open_asio_panel)
            actions.open_asio_panel(s.asio_device);
    }
    ImGui::EndGroup();
}

}  // namespace ombrix::ui
