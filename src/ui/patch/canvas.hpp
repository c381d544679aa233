#pragma once
// The PATCH view: the node canvas with its floating toolbar, hint and context menu, the
// splitter, and the inspector strip under it. The canvas edits the live Settings' graph through
// the patch edits, which keep the undo history; it keeps no copy of the graph.
#include <cstdint>
#include <functional>
#include <optional>

#include "settings/patch_edit.hpp"
#include "settings/settings.hpp"
#include "shell/palette.hpp"
#include "ui/patch/geometry.hpp"

namespace ombrix::ui {

enum class PinSide : std::uint8_t { FromOutput, FromInput };
struct PinDrag {
    PinSide side = PinSide::FromOutput;
    std::uint32_t node = 0;
    bool operator==(const PinDrag&) const = default;
};

// What the pointer went down on.
enum class Target : std::uint8_t { None, Canvas, Body, Delete, InPin, OutPin };

// The canvas fields of the application state (none of them stored).
struct CanvasState {
    float zoom = 1;
    Pt pan;
    bool panning = false;
    bool grid = false;
    std::optional<Pt> box_anchor;
    std::optional<PinDrag> pin_drag;
    bool pin_drag_click_mode = false;
    bool drag_undo_taken = false;
    // The press being followed until its release.
    struct Press {
        Target target = Target::None;
        std::uint32_t node = 0;
        int button = 0;
        Pt at;
        bool dragging = false;
    };
    std::optional<Press> press;
    // Floating panels of the last frame: the pointer over them is not on the canvas.
    Rect toolbar_rect, menu_rect;
};

// One frame's pointer and keys, as the canvas reads them.
struct CanvasInput {
    Pt pointer;
    bool pointer_known = false;
    Pt delta;
    bool down[3] = {false, false, false};
    bool pressed[3] = {false, false, false};
    bool released[3] = {false, false, false};
    bool double_clicked = false;  // primary
    float scroll = 0;             // points, positive away from the user
    bool shift = false, ctrl = false, alt = false, space = false;
    bool delete_pressed = false;
    bool keyboard_busy = false;  // a text field has the keys
};

// What the frame leaves for the drawing.
struct CanvasHover {
    std::optional<std::size_t> wire;  // index of the wire under the pointer
    Target target = Target::None;
    std::uint32_t node = 0;
    bool open_studio = false;
    bool hand_cursor = false;  // panning, or over a pin
};

// The pointer and keyboard step of one frame, on the canvas rectangle.
CanvasHover canvas_interact(Settings& s, PatchState& ps, CanvasState& cs, const CanvasInput& in, const Rect& canvas);

// A pending wire's end nodes for a drop on `node`: (from, to), or nothing when that node
// cannot take it.
[[nodiscard]] std::optional<BlueprintWire> pending_wire(const std::vector<BlueprintNode>& nodes, const PinDrag& d,
                                                        std::uint32_t node);
// Connects from → to unless it would close a cycle: one undo step, and `to` keeps one input.
bool connect(Settings& s, PatchState& ps, BlueprintWire w);

// Toolbar actions.
void zoom_step(CanvasState& cs, bool in);
void select_or_add(Settings& s, PatchState& ps, BlueprintKind kind);
void reset_graph(Settings& s, PatchState& ps, CanvasState& cs);
void align_graph(Settings& s, PatchState& ps);
// The context menu's "CUT THIS WIRE": an undo step like every other graph edit.
void cut_wire(Settings& s, PatchState& ps, BlueprintWire w);
// Opens the context menu where "+ ADD NODE" puts it.
void open_add_menu(const Settings& s, PatchState& ps, const Rect& canvas);

struct PatchLive {
    CardLive card;
    float anim_time = 0;
    bool running = false;
    std::function<void()> presets_column;  // draws the strip's right column at the cursor
};

// Draws the inspector into its column of the strip (screen rectangle) for a strip this high.
using InspectorDraw = std::function<void(const Rect& column, float strip_h)>;

// The whole view in the body rectangle; true when a click on a Studio card asks for the
// STUDIO view.
bool patch_view(Settings& s, PatchState& ps, CanvasState& cs, const PatchLive& live, const Palette& pal,
                const Rect& body, const InspectorDraw& inspector = {});

// The tag-shaped pin, pointing right; hollow pins are filled with `fill`.
void paint_pin_glyph(ImDrawList* dl, Pt centre, float size, bool filled, Color colour, Color fill);

// The input of this frame from the toolkit.
[[nodiscard]] CanvasInput canvas_input_from_toolkit();

}  // namespace ombrix::ui
