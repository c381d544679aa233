#pragma once
// The capture back-end row of the INPUT page: the mode choice, REFRESH and, in ASIO mode, the
// driver's control panel.
#include <array>
#include <cstdint>

#include "shell/main_app.hpp"
#include "ui/widgets/choice.hpp"

namespace ombrix::ui {

// In the order shown; the values are InputMode's.
inline constexpr std::array<OptionEntryU8, 4> kBackendEntries{{
    {3, "ASIO"},
    {1, "LOW LAT"},
    {2, "EXCL"},
    {0, "STD"},
}};

// What the row's two buttons do; the program's are the engine's own.
struct BackendActions {
    std::function<void(EngineHost&)> refresh;               // lists the devices and repairs the choice
    std::function<void(std::string_view)> open_asio_panel;  // the driver's control panel
};
BackendActions default_backend_actions();

// The row over the application's Settings. REFRESH runs at once on this thread.
void input_backend_row(const Palette& p, MainApp& app, const BackendActions& actions = default_backend_actions());

}  // namespace ombrix::ui
