#pragma once
// Finds where a control sits in a headless frame by hovering a grid of points until the toolkit
// reports the control's id as hovered; the centre of the points found.
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>

#include "ui/widgets/gui.hpp"

namespace ombrix::test {

inline std::optional<ImVec2> locate(Gui& g, const std::function<void()>& body, ImGuiID id, float w = 440,
                                    float h = 320) {
    float sx = 0, sy = 0;
    int n = 0;
    for (float y = 1; y < h; y += 3)
        for (float x = 1; x < w; x += 6) {
            g.move(x, y);
            g.frame(body);
            if (GImGui->HoveredId == id) {
                sx += x;
                sy += y;
                ++n;
            }
        }
    g.move(-FLT_MAX, -FLT_MAX);
    g.frame(body);
    if (n == 0) return std::nullopt;
    return ImVec2(sx / float(n), sy / float(n));
}

// An id as the test window computes it: `scoped` pushes the control's scopes, takes the id and
// pops them again.
inline ImGuiID id_in(Gui& g, const std::function<ImGuiID()>& scoped) {
    ImGuiID id = 0;
    g.frame([&] { id = scoped(); });
    return id;
}

}  // namespace ombrix::test
