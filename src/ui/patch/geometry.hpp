#pragma once
// What the patch canvas decides, as pure functions: where cards, pins and wires lie, which
// wire is under the pointer, the path from Input to Output, the texts and colours of a card,
// and the layout of the view (canvas, splitter, inspector strip, floating toolbar and hint).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "settings/config.hpp"
#include "settings/settings.hpp"
#include "shell/palette.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix::ui {

struct Pt {
    float x = 0, y = 0;
    bool operator==(const Pt&) const = default;
};

// A wire's drawn shape; never more than 33 points, so it lives on the stack.
struct Polyline {
    std::array<Pt, 33> p{};
    std::size_t n = 0;
    [[nodiscard]] std::span<const Pt> points() const { return {p.data(), n}; }
};

// The cubic from an out pin to an in pin: 33 points forward, 31 round the back when the target
// lies left of the source.
[[nodiscard]] Polyline wire_bezier_points(Pt from, Pt to);

struct PointDir {
    Pt point, dir{1, 0};
};
// The point at fraction t of the polyline's length, with the unit direction there.
[[nodiscard]] PointDir polyline_point_at(std::span<const Pt> line, float t);

// How the graph sits on the screen this frame.
struct Placement {
    float ox = 0, oy = 0;  // canvas top-left
    float pan_x = 0, pan_y = 0;
    float zoom = 1;
    [[nodiscard]] float card_w() const;
    [[nodiscard]] float card_h() const;
    [[nodiscard]] Rect card(const BlueprintNode& n) const;
    [[nodiscard]] Pt in_pin(const BlueprintNode& n) const;
    [[nodiscard]] Pt out_pin(const BlueprintNode& n) const;
    // The graph position that centres a new card on the screen point.
    [[nodiscard]] Pt graph_at(Pt screen) const;
};

[[nodiscard]] const BlueprintNode* find_node(std::span<const BlueprintNode> nodes, std::uint32_t id);
[[nodiscard]] Polyline wire_polyline(const Placement& pl, const BlueprintNode& from, const BlueprintNode& to);

// Index in the wire list of the first wire drawn within 11 points of the pointer.
[[nodiscard]] std::optional<std::size_t> wire_hit_test(std::span<const BlueprintNode> nodes,
                                                       std::span<const BlueprintWire> wires, Pt pointer,
                                                       const Placement& pl);

// Node ids from Input to Output along the first wires out of each node (no backtracking).
struct PathIds {
    std::array<std::uint32_t, 33> ids{};
    std::size_t n = 0;
    [[nodiscard]] bool contains(std::uint32_t id) const;
    // Index on the path, or -1.
    [[nodiscard]] int index_of(std::uint32_t id) const;
};
[[nodiscard]] PathIds chain_path_ids(std::span<const BlueprintNode> nodes, std::span<const BlueprintWire> wires);

// ---- card contents
struct Label {
    std::array<char, 64> buf{};
    std::size_t n = 0;
    [[nodiscard]] std::string_view view() const { return {buf.data(), n}; }
};

struct CardLive {
    float in_level_db = -90, out_level_db = -90;
    bool gate_open = true;
    float deess_gr_db = 0, comp_gr_db = 0, limiter_gr_db = 0;
};

[[nodiscard]] std::string_view kind_title(BlueprintKind k);
[[nodiscard]] bool stage_active(BlueprintKind k, const Settings& s);
[[nodiscard]] Color header_colour(BlueprintKind k, const Palette& p);
// "#2 GATE" for a processor on the path, else the title.
[[nodiscard]] Label card_title(BlueprintKind k, int path_index);
// The body line, "BYPASSED" for a stage that is off.
[[nodiscard]] Label body_text(BlueprintKind k, const Settings& s, const CardLive& live);
// Fraction of the meter bar filled, and from which side; nothing for kinds without a bar.
struct MeterFill {
    float fraction = 0;
    bool from_right = false;
    Color colour;
};
[[nodiscard]] std::optional<MeterFill> meter_fill(BlueprintKind k, const Settings& s, const CardLive& live,
                                                  const Palette& p);
// The level of the enabled bands at f Hz, in dB.
[[nodiscard]] float eq_response_db(std::span<const EqBandCfg> bands, float f);

// ---- view layout
inline constexpr float kToolbarHeight = 22;
// The toolbar's controls: widths in order, with 4 points between them.
inline constexpr std::array<float, 11> kToolbarWidths = {72, 74, 22, 46, 22, 52, 52, 58, 88, 90, 60};
[[nodiscard]] float toolbar_width();
inline constexpr std::string_view kHintText =
    "SCROLL ZOOM \xC2\xB7 MID-DRAG PAN \xC2\xB7 DRAG BOX SELECT \xC2\xB7 CTRL+C/V/Z/Y \xC2\xB7 R-CLICK SPAWN";
inline constexpr float kHintSize = 9.5f;

struct PatchLayout {
    float strip_h = 0;  // S
    Rect canvas, splitter, strip, toolbar, hint;
};
// body: the view's rectangle; graph_bottom: the lowest card edge below the canvas top, in
// points at the current zoom and pan. The strip gives way to the graph down to its minimum.
[[nodiscard]] PatchLayout patch_layout(Rect body, float stored_strip_h, bool eq_selected, float graph_bottom,
                                       float hint_w);
[[nodiscard]] float graph_bottom(std::span<const BlueprintNode> nodes, float zoom, float pan_y);

struct StripColumns {
    float pmax = 0, presets = 0, inspector = 0;
};
[[nodiscard]] StripColumns strip_columns(float w, float presets_w);

// Where the context menu's frame goes for a menu opened at p on the canvas.
[[nodiscard]] Pt menu_origin(Pt p, const Rect& canvas);
inline constexpr float kMenuW = 184, kMenuH = 275;

// AUTO-ALIGN: path on two rows, Studio nodes bottom right, the rest parked below.
void auto_align(std::span<BlueprintNode> nodes, std::span<const BlueprintWire> wires);

}  // namespace ombrix::ui
