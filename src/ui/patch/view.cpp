// Painting the PATCH view: grid, wires, cards, the floating toolbar, hint and context menu, the
// splitter and the inspector strip.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "ui/patch/canvas.hpp"
#include "ui/widgets/buttons.hpp"

namespace ombrix::ui {
namespace {

ImVec2 v(Pt p) { return {p.x, p.y}; }
ImVec2 v(float x, float y) { return {x, y}; }

// Linear RGB times f with the alpha kept.
Color brightness(Color c, float f) {
    // The colour goes in opaque and c.a is put back afterwards, so the fade cannot touch the
    // caller's alpha.
    const Color k = fade_linear(Color{c.r, c.g, c.b, 255}, f);
    return Color{k.r, k.g, k.b, c.a};
}
Color shadow(const Palette& p) { return p.dark ? Color{0, 0, 0, 185} : Color{0, 0, 0, 60}; }

// The tip lies fwd ahead of the point and the base back behind it, side to either hand, so dir
// must have unit length. At (100, 50) heading {1, 0} with 2.275, 9.425, 4.68 the tip is (102.275,
// 50) and the base x is 90.575.
void arrow(ImDrawList* dl, const PointDir& pd, float fwd, float back, float side, Color c) {
    const Pt P = pd.point, d = pd.dir, n{-d.y, d.x};
    dl->AddTriangleFilled(v(P.x + fwd * d.x, P.y + fwd * d.y),
                          v(P.x - back * d.x + side * n.x, P.y - back * d.y + side * n.y),
                          v(P.x - back * d.x - side * n.x, P.y - back * d.y - side * n.y), im(c));
}

bool is_end(BlueprintKind k) { return k == BlueprintKind::Input || k == BlueprintKind::Output; }

// What one patch_view call shares with its painters, worked out once so that cards, wires and pins
// agree. It holds references and must not outlive that call; patch_view fills it by position, so a
// change in member order has to be made there too.
struct Frame {
    const Settings& s;
    const PatchState& ps;
    const CanvasState& cs;
    const PatchLive& live;
    const Palette& pal;
    Rect canvas;
    Placement pl;
    PathIds path;
    CanvasHover hover;
    ImDrawList* dl;
    Pt pointer;
    bool pointer_known;
};

// The single selected node and the members of the multiple selection look alike on the cards;
// draw_wires highlights wires of the single one only.
bool selected(const PatchState& ps, std::uint32_t id) {
    return id == ps.selected_node || std::find(ps.selected_nodes.begin(), ps.selected_nodes.end(), id) != ps.selected_nodes.end();
}

struct DropState {
    bool target = false, cycle = false;
};
// Whether the card under the pointer can take the pending wire, and whether it would close a cycle.
DropState drop_state(const Frame& f, const BlueprintNode& n) {
    if (!f.cs.pin_drag || !f.pointer_known) return {};
    const Rect r = f.pl.card(n);
    // The catch area is the card plus 10 pixels all round, at any zoom, so a wire can be dropped
    // slightly beside a card.
    if (!(f.pointer.x >= r.l - 10 && f.pointer.x < r.r + 10 && f.pointer.y >= r.t - 10 && f.pointer.y < r.b + 10)) return {};
    // Returns the ends in signal order whichever pin the drag began at; an empty result means this
    // card cannot take the wire.
    const auto w = pending_wire(f.s.graph_nodes, *f.cs.pin_drag, n.id);
    if (!w) return {};
    return {true, wires_reach(f.s.graph_wires, w->from, w->to)};
}

void draw_grid(const Frame& f) {
    // The dots keep an 18 pixel pitch from the canvas corner and ignore pan and zoom. Rounding the
    // start puts them on whole pixels: a canvas top of 40.4 gives rows at 50, 68, 86.
    const Color c = fade_linear(f.pal.ink, 0.14f);
    for (float y = std::round(f.canvas.t + 10); y < f.canvas.b - 6; y += 18)
        for (float x = std::round(f.canvas.l + 10); x < f.canvas.r - 6; x += 18)
            f.dl->AddCircleFilled(v(x, y), 0.9f, im_premul(c), 4);
}

// Paints each wire as shadow, line, two arrowheads and then moving dots, so a later wire in the
// list lies over an earlier one.
void draw_wires(const Frame& f) {
    const auto& nodes = f.s.graph_nodes;
    for (std::size_t i = 0; i < f.s.graph_wires.size(); ++i) {
        const BlueprintWire& w = f.s.graph_wires[i];
        const BlueprintNode* a = find_node(nodes, w.from);
        const BlueprintNode* b = find_node(nodes, w.to);
        // A wire with a missing end is skipped; the code below dereferences both nodes.
        if (!a || !b) continue;
        const Polyline line = wire_polyline(f.pl, *a, *b);
        // A Studio node is a side branch with no output, so a wire into it counts as live when its
        // source is on the path. With Input, Gate, Output in a chain, a wire from Gate to Studio
        // is live too.
        const bool live = (f.path.contains(a->id) && f.path.contains(b->id)) ||
                          (f.path.contains(a->id) && b->kind == BlueprintKind::Studio);
        const bool hovered = f.hover.wire == i;
        const bool touches = w.from == f.ps.selected_node || w.to == f.ps.selected_node;
        Color c = f.pal.rule;
        float width = 1.8f;
        // Hover wins over selection, and selection over the live path. A wire into the selected
        // node takes the live colour and one out of it the accent, which tells the two directions
        // apart; muting removes only the path emphasis.
        if (hovered || touches) {
            c = (w.to == f.ps.selected_node && !hovered) ? f.pal.live : f.pal.accent;
            width = hovered ? 3.4f : 3.0f;
        } else if (live && !f.s.muted) {
            c = brightness(f.pal.ink, 0.9f);
            width = 2.4f;
        }
        const Color sh = shadow(f.pal);
        // The whole shadow goes down before the coloured line; drawn segment by segment, each
        // shadow would cover the end of the segment before it. It shows 1.3 pixels on either side.
        for (std::size_t k = 1; k < line.n; ++k)
            f.dl->AddLine(v(line.p[k - 1]), v(line.p[k]), im(sh), width + 2.6f);
        const bool solid = hovered || live || touches;
        // Other wires are dashed by leaving out every second segment: of the 32 segments in a 33
        // point line, 16 are drawn.
        for (std::size_t k = 1; k < line.n; ++k)
            if (solid || (k - 1) % 2 == 0) f.dl->AddLine(v(line.p[k - 1]), v(line.p[k]), im(c), width);
        arrow(f.dl, polyline_point_at(line.points(), 0.52f), 2.275f, 9.425f, 4.68f, c);
        arrow(f.dl, polyline_point_at(line.points(), 0.96f), 1.75f, 7.25f, 3.6f, c);
        if (live && f.live.running && !f.s.muted) {
            // The dot radius follows the output level: 3 at -60 dB or less, 4.25 at -30 dB, 5.5 at
            // 0 dB or more.
            const float r = 3 + 2.5f * std::clamp((f.live.card.out_level_db + 60) / 60, 0.0f, 1.0f);
            for (int k = 0; k < 3; ++k) {
                // Three dots a third of the wire apart move 0.42 of its length per unit of
                // anim_time, and fmod sends them back to the start. The 0.17 per index keeps wires
                // out of step: k = 2, i = 1 at time 1 gives 1.256, drawn at 0.256.
                const float t = std::fmod(k * 0.333f + f.live.anim_time * 0.42f + static_cast<float>(i) * 0.17f, 1.0f);
                const Pt d = polyline_point_at(line.points(), t).point;
                f.dl->AddCircleFilled(v(d), r, im(f.pal.accent), 10);
            }
        }
    }
}

void draw_pending(const Frame& f) {
    if (!f.cs.pin_drag || !f.pointer_known) return;
    const BlueprintNode* n = find_node(f.s.graph_nodes, f.cs.pin_drag->node);
    if (!n) return;
    const bool from_out = f.cs.pin_drag->side == PinSide::FromOutput;
    const Pt pin = from_out ? f.pl.out_pin(*n) : f.pl.in_pin(*n);
    // a is the output end and b the input end whichever pin the drag began at, so the curve leaves
    // to the right and arrives from the left in both cases.
    const Pt a = from_out ? pin : f.pointer, b = from_out ? f.pointer : pin;
    const float dx = b.x - a.x, dy = b.y - a.y;
    // Length of the horizontal handles. Forward it grows with the distance, so dx = 200 gives 110;
    // backward it also grows with the height, so dx = -100 and dy = 200 give 90 + 35 = 125, which
    // makes room for the loop.
    const float hl = dx >= 0 ? std::clamp(0.55f * dx, 48.0f, 180.0f)
                             : std::clamp(0.45f * std::fabs(dy) - 0.35f * dx, 90.0f, 220.0f);
    // Cubic Bezier in Bernstein form; the inner control points share the y of their ends, which
    // makes the curve level at both pins.
    auto at = [&](float t) {
        const float u = 1 - t;
        const float w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
        return Pt{w0 * a.x + w1 * (a.x + hl) + w2 * (b.x - hl) + w3 * b.x, w0 * a.y + w1 * a.y + w2 * b.y + w3 * b.y};
    };
    for (int i = 1; i <= 28; ++i) f.dl->AddLine(v(at((i - 1) / 28.0f)), v(at(i / 28.0f)), im(shadow(f.pal)), 5);
    for (int i = 1; i <= 28; ++i) f.dl->AddLine(v(at((i - 1) / 28.0f)), v(at(i / 28.0f)), im(f.pal.accent), 2.5f);
    // The arrow's direction is the chord between two samples around 0.55; the floor on its length
    // keeps the division defined if they coincide.
    const Pt p0 = at(0.54f), p1 = at(0.56f);
    const float l = std::max(std::hypot(p1.x - p0.x, p1.y - p0.y), 1e-6f);
    arrow(f.dl, {at(0.55f), {(p1.x - p0.x) / l, (p1.y - p0.y) / l}}, 2.275f, 9.425f, 4.68f, f.pal.accent);
}

// Hovering or a possible drop decides the colour first, then being the pin the drag started from,
// then path or connection. draw_card passes a filled drop only to the side that can receive the
// wire.
void pin(const Frame& f, const BlueprintNode& n, Pt c, bool input, bool connected, const DropState& drop) {
    const float z = f.cs.zoom;
    const bool hovered = f.hover.target == (input ? Target::InPin : Target::OutPin) && f.hover.node == n.id;
    // The last comparison holds when the drag side and this pin are both input or both output.
    const bool own = f.cs.pin_drag && f.cs.pin_drag->node == n.id &&
                     (f.cs.pin_drag->side == PinSide::FromInput) == input;
    Color col = (f.path.contains(n.id) || connected) ? f.pal.accent : f.pal.ink;
    if (hovered || drop.target) col = drop.cycle ? f.pal.accent : f.pal.live;
    else if (own) col = f.pal.live;
    paint_pin_glyph(f.dl, c, (hovered || drop.target) ? 8 * z : 6.5f * z, connected, col, f.pal.bg);
}

void eq_thumbnail(const Frame& f, const Rect& R) {
    const Rect box{R.l + 8, R.b - 16, R.r - 8, R.b - 4};
    fill_rect(box, f.pal.well);
    const Color c = f.s.eq_on ? f.pal.accent : f.pal.dim;
    Pt prev;
    for (int k = 0; k < 16; ++k) {
        const float t = k / 15.0f;
        // Sixteen samples at equal ratios, from 40 Hz at t = 0 to 40 * 400 = 16000 Hz at t = 1, so
        // octaves get equal width.
        const float fr = std::clamp(40 * std::pow(400.0f, t), 10.0f, 23040.0f);
        const float L = f.s.eq_on ? eq_response_db(f.s.eq_bands, fr) : 0.0f;
        // Gain goes upward, hence the minus. In the 12 pixel box 7 dB lies 2.7 pixels above the
        // middle; 14 dB would be 5.4 and is held at 5, one pixel inside the edge.
        const Pt p{box.l + t * box.w(), std::clamp(box.cy() - (L / 14) * 0.45f * box.h(), box.t + 1, box.b - 1)};
        if (k > 0) f.dl->AddLine(v(prev), v(p), im(c), 1.2f);
        prev = p;
    }
}

// Paints one card from back to front: fill, border, header, texts, then curve or meter, delete
// cross and pins last, so the pins cover the border. It only reads state; clicks are handled in
// canvas_interact.
void draw_card(const Frame& f, const BlueprintNode& n) {
    const Palette& p = f.pal;
    const float z = f.cs.zoom;
    const Rect R = f.pl.card(n);
    const bool sel = selected(f.ps, n.id);
    const bool on_path = f.path.contains(n.id);
    const DropState drop = drop_state(f, n);
    fill_rect(R, sel ? p.panel : p.bg);
    Color border = p.rule;
    // The first match wins: a pending drop, then selection or Studio, then the path, so drop
    // feedback shows even on a selected card.
    if (drop.target) border = drop.cycle ? p.accent : p.live;
    else if (sel || n.kind == BlueprintKind::Studio) border = p.accent;
    else if (on_path) border = p.ink;
    stroke_inside(R, border, sel ? 2.0f : 1.5f);
    const bool active = stage_active(n.kind, f.s);
    const Rect header{R.l, R.t, R.r, R.t + std::round(19 * z)};
    fill_rect(header, active ? header_colour(n.kind, p) : p.rule);
    // Text follows the zoom only within limits: the 9.5 size would be 4.75 at zoom 0.5 and is held
    // at 7 to stay readable.
    const float big = std::clamp(9.5f * z, 7.0f, 14.0f), small = std::clamp(8.5f * z, 6.5f, 12.0f);
    text(R.l + 7 * z, header.cy(), Anchor::LeftCenter, big, kWhite, card_title(n.kind, f.path.index_of(n.id)).view());
    if (n.kind != BlueprintKind::Input) text(R.l + 10 * z, R.cy(), Anchor::LeftCenter, small, p.dim, "IN");
    // The same kinds are left out where the pins are painted below; keep the two tests alike, or a
    // label would stand without its pin.
    if (n.kind != BlueprintKind::Output && n.kind != BlueprintKind::Studio)
        text(R.r - 10 * z, R.cy(), Anchor::RightCenter, small, p.dim, "OUT");
    text(R.cx(), R.cy() + 1, Anchor::Center, big, active ? p.ink : p.dim, body_text(n.kind, f.s, f.live.card).view());
    if (n.kind == BlueprintKind::Eq) {
        eq_thumbnail(f, R);
    } else if (const auto m = meter_fill(n.kind, f.s, f.live.card, p)) {
        const Rect bar{R.l + 8 * z, R.b - 11 * z, R.r - 8 * z, R.b - 5 * z};
        fill_rect(bar, p.well);
        if (m->fraction > 0) {
            const float w = bar.w() * m->fraction;
            // Gain reduction style bars can grow leftward: for a bar 100 wide, a fraction of 0.25
            // with from_right fills the last 25 pixels.
            fill_rect(m->from_right ? Rect{bar.r - w, bar.t, bar.r, bar.b} : Rect{bar.l, bar.t, bar.l + w, bar.b},
                      m->colour);
        }
    }
    // Input and Output carry no delete cross.
    if (!is_end(n.kind)) {
        const Rect x{R.r - 21 * z, R.t + 2 * z, R.r - 3 * z, R.t + 18 * z};
        if (f.hover.target == Target::Delete && f.hover.node == n.id) fill_rect(x, p.accent);
        text(x.cx(), x.cy(), Anchor::Center, std::clamp(11.5f * z, 8.0f, 15.0f), kWhite, "\xC3\x97");
    }
    const auto& wires = f.s.graph_wires;
    if (n.kind != BlueprintKind::Input) {
        const bool fed = std::any_of(wires.begin(), wires.end(), [&](const BlueprintWire& w) { return w.to == n.id; });
        // A wire drawn from an output can end only at an input, so the drop highlight goes to the
        // input pin here and to the output pin for the opposite drag.
        pin(f, n, f.pl.in_pin(n), true, fed, f.cs.pin_drag && f.cs.pin_drag->side == PinSide::FromOutput ? drop : DropState{});
    }
    if (n.kind != BlueprintKind::Output && n.kind != BlueprintKind::Studio) {
        const bool feeds = std::any_of(wires.begin(), wires.end(), [&](const BlueprintWire& w) { return w.from == n.id; });
        pin(f, n, f.pl.out_pin(n), false, feeds, f.cs.pin_drag && f.cs.pin_drag->side == PinSide::FromInput ? drop : DropState{});
    }
}

// A floating frame without the toolkit's decorations, at a fixed place.
bool begin_layer(const char* id, Pt at, const Palette& pal, bool framed) {
    // Position and style must be set before Begin to apply to this window. The two colours and
    // four style variables stay pushed until end_layer, which has to run even when this returns
    // false, as ImGui pairs each Begin with an End.
    ImGui::SetNextWindowPos(v(at));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(im(pal.panel)));
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(im(pal.rule)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, framed ? v(8, 8) : v(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, framed ? 1.5f : 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(4, 4));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    if (!framed) flags |= ImGuiWindowFlags_NoBackground;
    return ImGui::Begin(id, nullptr, flags);
}
// Closes what begin_layer opened and returns the window's screen rectangle. Position and size are
// read before End, while the layer is still the current window; the pop counts must match the
// pushes there.
Rect end_layer() {
    const ImVec2 a = ImGui::GetWindowPos(), sz = ImGui::GetWindowSize();
    ImGui::End();
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
    return {a.x, a.y, a.x + sz.x, a.y + sz.y};
}

// Runs inside the toolbar layer. Widths are taken from kToolbarWidths in order with gaps of 4, the
// figures the layout is based on, so a new control needs its entry at the same place in that
// array.
void toolbar(Settings& s, PatchState& ps, CanvasState& cs, const Palette& pal, const Rect& canvas) {
    constexpr auto& W = kToolbarWidths;
    auto same = [] { ImGui::SameLine(0, 4); };
    if (pill_button(pal, "AI VOICE", s.ai_on, true, W[0], kToolbarHeight)) select_or_add(s, ps, BlueprintKind::AiVoice);
    same();
    if (pill_button(pal, "VOICE FX", s.fx_on, true, W[1], kToolbarHeight)) select_or_add(s, ps, BlueprintKind::VoiceFx);
    same();
    if (pill_button(pal, "-", false, cs.zoom > 0.46f, W[2], kToolbarHeight)) zoom_step(cs, false);
    same();
    std::array<char, 16> pct{};
    // The size returned is the full length even if the text was cut, so the view below relies on
    // it fitting 15 characters; zoom 1.25 gives "125%".
    const auto r = fmt::format_to_n(pct.data(), pct.size() - 1, "{:.0f}%", cs.zoom * 100);
    ImGui::PushID("zoom");
    if (pill_button(pal, std::string_view(pct.data(), r.size), false, true, W[3], kToolbarHeight)) {
        cs.zoom = 1;
        cs.pan = {};
    }
    ImGui::PopID();
    same();
    if (pill_button(pal, "+", false, cs.zoom < 1.84f, W[4], kToolbarHeight)) zoom_step(cs, true);
    same();
    if (pill_button(pal, "UNDO", false, !ps.patch_undo.empty(), W[5], kToolbarHeight)) undo_patch(s, ps);
    same();
    if (pill_button(pal, "REDO", false, !ps.patch_redo.empty(), W[6], kToolbarHeight)) redo_patch(s, ps);
    same();
    toggle_pill(pal, "GRID", cs.grid, W[7], kToolbarHeight);
    same();
    if (pill_button(pal, "AUTO-ALIGN", false, true, W[8], kToolbarHeight)) align_graph(s, ps);
    same();
    if (pill_button(pal, "+ ADD NODE", true, true, W[9], kToolbarHeight)) open_add_menu(s, ps, canvas);
    same();
    if (pill_button(pal, "RESET", false, true, W[10], kToolbarHeight)) reset_graph(s, ps, cs);
}

struct AddItem {
    const char* label;
    BlueprintKind kind;
};
// Menu rows in display order. Input and Output are left out, so this menu offers no second one of
// either.
constexpr std::array<AddItem, 9> kAddList = {{{"Denoise (DFN3)", BlueprintKind::Denoise},
                                              {"Noise Gate", BlueprintKind::Gate},
                                              {"5-Band EQ", BlueprintKind::Eq},
                                              {"De-Esser", BlueprintKind::DeEss},
                                              {"Compressor", BlueprintKind::Comp},
                                              {"Voice Changer (FX)", BlueprintKind::VoiceFx},
                                              {"AI Voice (RVC)", BlueprintKind::AiVoice},
                                              {"Limiter", BlueprintKind::Limiter},
                                              {"Studio Rec", BlueprintKind::Studio}}};

void heading(const Palette& pal, Color c, std::string_view s) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 sz = text_size(10, s);
    text(at.x, at.y + sz.y / 2, Anchor::LeftCenter, 10, c, s);
    // The text is painted at a fixed spot, so an empty item of the same height reserves the row
    // and moves the next pill below it.
    ImGui::Dummy(v(168, sz.y));
    (void)pal;
}

// Offers a cut and a splice when a wire lies under the opening point, else a plain spawn. Each
// action returns at once, because it may change the wire list that hit indexes.
void context_menu(Settings& s, PatchState& ps, const Palette& pal, const Placement& pl, Pt at) {
    // Sets the content width: 168 plus 8 of padding on both sides makes kMenuW, 184.
    ImGui::Dummy(v(168, 0));
    // Tested again in each frame at the point where the menu was opened, not at the present
    // pointer, which is by now over the menu's rows.
    const auto hit = wire_hit_test(s.graph_nodes, s.graph_wires, at, pl);
    if (hit) {
        // A copy, so cut_wire does not receive a reference into the list it edits.
        const BlueprintWire w = s.graph_wires[*hit];
        if (pill_button(pal, "CUT THIS WIRE", true, true, 166, 22)) {
            cut_wire(s, ps, w);
            ps.canvas_menu.open = false;
            return;
        }
        ImGui::Dummy(v(0, 0));
        heading(pal, pal.live, "SPLICE INTO WIRE");
    } else {
        heading(pal, pal.accent, "SPAWN NODE HERE");
    }
    const Pt g = pl.graph_at(at);
    for (const AddItem& item : kAddList)
        if (pill_button(pal, item.label, false, true, 166, 22)) {
            std::optional<SpliceWire> splice;
            // The splice names the wire by its end nodes rather than by index; with no wire hit it
            // stays empty.
            if (hit) splice = SpliceWire{s.graph_wires[*hit].from, s.graph_wires[*hit].to};
            add_patch_node(s, ps, item.kind, g.x, g.y, splice);
            return;
        }
}

void splitter(Settings& s, const PatchLayout& L, float H, const Palette& pal) {
    const Rect r = L.splitter;
    ImGui::SetCursorScreenPos(v(r.l, r.t));
    // ImGui asserts on an invisible button of zero size, hence the floor of 1.
    ImGui::InvisibleButton("##patch-splitter", v(std::max(r.w(), 1.0f), std::max(r.h(), 1.0f)));
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    if (hot) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    const float dy = ImGui::IsItemActive() ? ImGui::GetIO().MouseDelta.y : 0.0f;
    // Dragging up gives a negative dy and a taller strip, starting from the height shown rather
    // than the stored one. With H = 700 and a strip of 300, dy = -10 stores 310, limit 530; for H
    // below 460 the upper limit stays 290, above the minimum of 245.
    if (std::fabs(dy) > 0.01f) s.patch_inspector_h = std::min(std::max(H - 170, 290.0f), std::max(245.0f, L.strip_h - dy));
    const Color c = hot ? pal.accent : brightness(pal.rule, 0.8f);
    const float cy = r.cy();
    line(r.l, cy, r.r, cy, c, 1);
    for (int k = -2; k <= 2; ++k) circle_filled(r.cx() + 8.0f * k, cy, 1.4f, c);
}

// The node inspector on the left, the split handle, and on the right the preset column.
void inspector_strip(Settings& s, const PatchState& ps, const PatchLive& live, const Palette& pal, const Rect& strip,
                     const InspectorDraw& inspector) {
    fill_rect(strip, pal.panel);
    stroke_inside(strip, pal.rule, 1.5f);
    const Rect in{strip.l + 8, strip.t + 8, strip.r - 8, strip.b - 8};
    const StripColumns c = strip_columns(in.w(), s.patch_presets_w);
    // Without an inspector callback only the title of the selected node is shown, or NO NODE if
    // none is found.
    if (inspector) {
        inspector(Rect{in.l, in.t, in.l + c.inspector, in.t + std::max(strip.h() - 20, 1.0f)}, strip.h());
    } else {
        const BlueprintNode* n = find_node(s.graph_nodes, ps.selected_node);
        text(in.l + 4, in.t + 10, Anchor::LeftCenter, 12, pal.ink, n ? kind_title(n->kind) : std::string_view("NO NODE"));
    }
    const float hx = in.l + c.inspector + 4;
    ImGui::SetCursorScreenPos(v(hx, in.t));
    const float dx = split_handle(pal.rule, pal.accent, std::max(strip.h() - 22, 1.0f), "##inspector-split");
    // The presets lie right of the handle, so moving it right narrows them: 260 with dx = 10
    // becomes 250. std::clamp needs pmax to be at least 196.
    if (std::fabs(dx) > 0.01f) s.patch_presets_w = std::clamp(c.presets - dx, 196.0f, c.pmax);
    // Skips the handle's 6 pixels and a gap of 4, the same gap as on its left.
    const float px = hx + 6 + 4;
    if (live.presets_column) {
        ImGui::SetCursorScreenPos(v(px, in.t));
        // The child window gives the column its own clipping and layout; EndChild must follow
        // whatever BeginChild returns.
        ImGui::BeginChild("##presets-column", v(c.presets, std::max(strip.h() - 20, 1.0f)), false,
                          ImGuiWindowFlags_NoBackground);
        live.presets_column();
        ImGui::EndChild();
    }
}

}  // namespace

void paint_pin_glyph(ImDrawList* dl, Pt c, float s, bool filled, Color colour, Color fill) {
    const ImVec2 pts[5] = {v(c.x - 0.75f * s, c.y - 0.72f * s), v(c.x + 0.15f * s, c.y - 0.72f * s), v(c.x + 0.95f * s, c.y),
                           v(c.x + 0.15f * s, c.y + 0.72f * s), v(c.x - 0.75f * s, c.y + 0.72f * s)};
    dl->AddConvexPolyFilled(pts, 5, im(filled ? colour : fill));
    if (colour.a > 0) dl->AddPolyline(pts, 5, im(colour), ImDrawFlags_Closed, 1.6f);
}

// Runs one frame of the view: repair state, lay out, take input, paint the canvas, then the
// toolbar, menu, splitter and strip. The controls drawn after the canvas change settings directly,
// so their effect on the graph or layout shows in the next frame. Returns whether the canvas asked
// to open the Studio.
bool patch_view(Settings& s, PatchState& ps, CanvasState& cs, const PatchLive& live, const Palette& pal,
                const Rect& body, const InspectorDraw& inspector) {
    sanitize_patch(s, ps);
    // Points into graph_nodes and is used only for the layout; canvas_interact may change that
    // list, so do not use it further down.
    const BlueprintNode* sel = find_node(s.graph_nodes, ps.selected_node);
    const float hint_w = text_size(kHintSize, kHintText).x;
    const PatchLayout L = patch_layout(body, s.patch_inspector_h, sel && sel->kind == BlueprintKind::Eq,
                                       graph_bottom(s.graph_nodes, cs.zoom, cs.pan.y), hint_w);
    const CanvasInput in = canvas_input_from_toolkit();
    // Comes after the layout, which gives it the canvas, and before the Frame, so the painting
    // uses this frame's pan, zoom and wires. cs still holds the toolbar and menu rectangles of the
    // previous frame here.
    const CanvasHover hover = canvas_interact(s, ps, cs, in, L.canvas);
    if (hover.hand_cursor) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    Frame f{s, ps, cs, live, pal, L.canvas, {L.canvas.l, L.canvas.t, cs.pan.x, cs.pan.y, cs.zoom},
            chain_path_ids(s.graph_nodes, s.graph_wires), hover, dl, in.pointer, in.pointer_known};
    dl->PushClipRect(v(L.canvas.l, L.canvas.t), v(L.canvas.r, L.canvas.b), true);
    draw_grid(f);
    // Under the cards: in a short window they cover it rather than the other way round.
    text(L.hint.l, L.hint.cy(), Anchor::LeftCenter, kHintSize, pal.dim, kHintText);
    draw_wires(f);
    draw_pending(f);
    // Cards cover the wires, and a later node in the list covers an earlier one.
    for (const auto& n : s.graph_nodes) draw_card(f, n);
    if (cs.box_anchor && in.pointer_known) {
        const Pt a = *cs.box_anchor, b = in.pointer;
        // Sorting the corners gives a proper rectangle whichever way the box is dragged.
        const Rect box{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
        fill_rect_premul(box, fade_linear(pal.accent, 0.14f));
        dl->AddRect(v(box.l, box.t), v(box.r, box.b), im(pal.accent), 0, 0, 1.5f);
    }
    stroke_inside(L.canvas, pal.rule, 1.5f);
    dl->PopClipRect();

    if (begin_layer("##patch-toolbar", {L.toolbar.l, L.toolbar.t}, pal, false)) toolbar(s, ps, cs, pal, L.canvas);
    cs.toolbar_rect = end_layer();
    if (ps.canvas_menu.open) {
        const Pt at{ps.canvas_menu.x, ps.canvas_menu.y};
        // Requested in each frame while the menu is open, which keeps it in front of the toolbar
        // layer.
        ImGui::SetNextWindowFocus();
        if (begin_layer("##patch-menu", menu_origin(at, L.canvas), pal, true))
            context_menu(s, ps, pal, f.pl, at);
        cs.menu_rect = end_layer();
    } else {
        // Cleared so that no old menu area remains once it is closed.
        cs.menu_rect = {};
    }
    // Both layers are closed by now, so the splitter and strip are placed in the window that holds
    // the view.
    splitter(s, L, body.h(), pal);
    inspector_strip(s, ps, live, pal, L.strip, inspector);
    return hover.open_studio;
}

}  // namespace ombrix::ui
