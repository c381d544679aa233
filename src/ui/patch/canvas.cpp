/*
 * Turns one frame of pointer and key input into changes to the view, the selection and the patch
 * graph. canvas_interact applies zoom and pan first, builds a Placement from the result, and
 * hit-tests against that. It then follows a single press from button down to release, deciding
 * whether it is a click or a drag. Wire connections, clears and card deletions found on the way
 * are held in locals and applied afterwards in a fixed order. The wire edits, node moves, reset
 * and align here call push_patch_undo before they change the graph, so the saved step holds the
 * earlier state.
 */
#include "ui/patch/canvas.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>


namespace ombrix::ui {
namespace {

// The two ends of the chain get no delete square in hit_at, so a click cannot remove them that
// way.
bool is_end(BlueprintKind k) { return k == BlueprintKind::Input || k == BlueprintKind::Output; }
bool has_in_pin(BlueprintKind k) { return k != BlueprintKind::Input; }
bool has_out_pin(BlueprintKind k) { return k != BlueprintKind::Output && k != BlueprintKind::Studio; }

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}
bool is_selected(const PatchState& ps, std::uint32_t id) { return id == ps.selected_node || contains(ps.selected_nodes, id); }

Rect grown(Rect r, float d) { return {r.l - d, r.t - d, r.r + d, r.b + d}; }
Rect delete_rect(const Rect& r, float z) { return {r.r - 21 * z, r.t + 2 * z, r.r - 3 * z, r.t + 18 * z}; }
// A square of 24 points at zoom 1, centred on the card's edge, so half of it lies outside the
// card.
Rect pin_rect(Pt c, float z) { return {c.x - 12 * z, c.y - 12 * z, c.x + 12 * z, c.y + 12 * z}; }
// Cut back 11 points at each side. A point in that margin but outside the pin squares counts as
// canvas, not as card.
Rect body_rect(const Rect& r, float z) { return {r.l + 11 * z, r.t, r.r - 11 * z, r.b}; }

Placement placement(const CanvasState& cs, const Rect& canvas) {
    return {canvas.l, canvas.t, cs.pan.x, cs.pan.y, cs.zoom};
}

struct HitAt {
    Target target = Target::None;
    std::uint32_t node = 0;
};

// Later cards lie over earlier ones, and a card's × comes first. Pins of neighbouring cards can
// share ground, so the nearest pin whose square holds the pointer wins; then the bodies.
HitAt hit_at(const std::vector<BlueprintNode>& nodes, const Placement& pl, Pt p, const Rect& canvas) {
    const float z = pl.zoom;
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (!is_end(it->kind) && delete_rect(pl.card(*it), z).contains(p.x, p.y)) return {Target::Delete, it->id};
    HitAt best;
    float best_d = 0;
    // The target check lets the first candidate in whatever best_d holds. After that the strict
    // comparison means a tie stays with the earlier node, and with the input pin before the output
    // pin.
    auto consider = [&](Pt c, Target t, std::uint32_t id) {
        if (!pin_rect(c, z).contains(p.x, p.y)) return;
        const float d = std::hypot(p.x - c.x, p.y - c.y);
        if (best.target == Target::None || d < best_d) best = {t, id}, best_d = d;
    };
    for (const auto& n : nodes) {
        if (has_in_pin(n.kind)) consider(pl.in_pin(n), Target::InPin, n.id);
        if (has_out_pin(n.kind)) consider(pl.out_pin(n), Target::OutPin, n.id);
    }
    if (best.target != Target::None) return best;
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (body_rect(pl.card(*it), z).contains(p.x, p.y)) return {Target::Body, it->id};
    if (canvas.contains(p.x, p.y)) return {Target::Canvas, 0};
    return {};
}

// The margin of 12 is in screen points and does not scale with zoom. Inside it canvas_interact
// reports no wire, so aiming at a card or a pin does not also pick the wire that ends there.
bool near_any_card(const std::vector<BlueprintNode>& nodes, const Placement& pl, Pt p) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const BlueprintNode& n) { return grown(pl.card(n), 12).contains(p.x, p.y); });
}

// Flips the setting directly without an undo step. For Output the flag is the inverse, muted, and
// kinds that are not listed are left alone.
void toggle_stage(Settings& s, BlueprintKind k) {
    switch (k) {
        case BlueprintKind::Gate: s.gate_on = !s.gate_on; break;
        case BlueprintKind::Eq: s.eq_on = !s.eq_on; break;
        case BlueprintKind::DeEss: s.deesser_on = !s.deesser_on; break;
        case BlueprintKind::Comp: s.comp_on = !s.comp_on; break;
        case BlueprintKind::VoiceFx: s.fx_on = !s.fx_on; break;
        case BlueprintKind::AiVoice: s.ai_on = !s.ai_on; break;
        case BlueprintKind::Output: s.muted = !s.muted; break;
        default: break;
    }
}

void select_only(PatchState& ps, std::uint32_t id) {
    ps.selected_node = id;
    ps.selected_nodes.assign(1, id);
}

template <class F>
void for_moving_set(Settings& s, const PatchState& ps, std::uint32_t node, F&& f) {
    // Grabbing a member of the selection moves the whole selection; grabbing any other node moves
    // just that one.
    const bool group = contains(ps.selected_nodes, node);
    for (auto& n : s.graph_nodes)
        if (group ? contains(ps.selected_nodes, n.id) : n.id == node) f(n);
}

void move_nodes(Settings& s, const PatchState& ps, std::uint32_t node, Pt d, float z) {
    // 1026 and 336 are the scales Placement::card uses, so cards keep pace with the pointer: 102.6
    // points sideways is 0.1 at zoom 1, and 51.3 points is 0.1 at zoom 0.5.
    const float gx = d.x / std::max(1026 * z, 1.0f), gy = d.y / std::max(336 * z, 1.0f);
    for_moving_set(s, ps, node, [&](BlueprintNode& n) {
        n.x = std::clamp(n.x + gx, -0.5f, 2.0f);
        n.y = std::clamp(n.y + gy, -0.5f, 2.0f);
    });
}

void clear_wires(Settings& s, PatchState& ps, std::uint32_t node, bool incoming) {
    push_patch_undo(s, ps);
    std::erase_if(s.graph_wires, [&](const BlueprintWire& w) { return (incoming ? w.to : w.from) == node; });
}

void box_select(const Settings& s, PatchState& ps, const Placement& pl, Pt a, Pt b, bool add) {
    // The corners are sorted so that a drag in any direction gives a proper rectangle. A card is
    // taken as soon as it touches the box; it need not lie inside.
    const Rect box{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
    if (!add) ps.selected_nodes.clear();
    for (const auto& n : s.graph_nodes) {
        const Rect r = pl.card(n);
        const bool hit = r.l <= box.r && box.l <= r.r && r.t <= box.b && box.t <= r.b;
        if (hit && !contains(ps.selected_nodes, n.id)) ps.selected_nodes.push_back(n.id);
    }
    // With add, the front is still the node that was selected earliest. A box that leaves the set
    // empty does not touch selected_node.
    if (!ps.selected_nodes.empty()) ps.selected_node = ps.selected_nodes.front();
}

}  // namespace

// The side the drag began on sets the direction: a drag from the output of 7 dropped on 3 gives
// {7, 3}, one from the input of 7 gives {3, 7}. Unknown nodes, the drag's own node and nodes
// lacking the needed pin are refused; cycles are left to connect.
std::optional<BlueprintWire> pending_wire(const std::vector<BlueprintNode>& nodes, const PinDrag& d, std::uint32_t node) {
    const BlueprintNode* n = find_node(nodes, node);
    if (!n || node == d.node) return std::nullopt;
    if (d.side == PinSide::FromOutput) {
        if (!has_in_pin(n->kind)) return std::nullopt;
        return BlueprintWire{d.node, node};
    }
    if (!has_out_pin(n->kind)) return std::nullopt;
    return BlueprintWire{node, d.node};
}

bool connect(Settings& s, PatchState& ps, BlueprintWire w) {
    // Refusal comes before the undo push, so a rejected wire leaves the history as it was.
    if (wires_reach(s.graph_wires, w.from, w.to)) return false;
    push_patch_undo(s, ps);
    // The old wire into the target goes first: with 1→2 present, connecting 3→2 leaves 3→2 alone.
    std::erase_if(s.graph_wires, [&](const BlueprintWire& x) { return x.to == w.to; });
    s.graph_wires.push_back(w);
    return true;
}

CanvasHover canvas_interact(Settings& s, PatchState& ps, CanvasState& cs, const CanvasInput& in, const Rect& canvas) {
    CanvasHover h;
    const Pt p = in.pointer;
    // menu_rect counts only while the menu is open, because the rectangle of an earlier frame may
    // still be stored after it closes.
    const bool over = in.pointer_known && canvas.contains(p.x, p.y) && !cs.toolbar_rect.contains(p.x, p.y) &&
                      !(ps.canvas_menu.open && cs.menu_rect.contains(p.x, p.y));
    const bool any_released = in.released[0] || in.released[1] || in.released[2];

    // Zoom about the pointer.
    if (!ps.canvas_menu.open && over && std::fabs(in.scroll) > 0.1f) {
        // A wheel notch of 50 points gives exp(0.09), about 1.094, which is capped at 1.06; a
        // finer scroll of 10 points passes through as about 1.018.
        const float f = std::clamp(std::exp(0.0018f * in.scroll), 0.94f, 1.06f);
        const float z = cs.zoom, z2 = std::clamp(z * f, 0.45f, 1.85f);
        // Keeps the graph point under the pointer in place. With pan 0 and the pointer 200 points
        // in, going from zoom 1 to 1.06 would push that point to 212, so pan becomes -12. The
        // ratio uses the clamped z2, so scrolling at a zoom limit does not shift the view.
        cs.pan.x -= (z2 / z - 1) * (p.x - canvas.l - cs.pan.x);
        cs.pan.y -= (z2 / z - 1) * (p.y - canvas.t - cs.pan.y);
        cs.zoom = z2;
    }
    // Pan with the middle button, or Space and a drag.
    const bool space_drag = in.space && cs.press && cs.press->target == Target::Canvas && in.down[cs.press->button];
    if (over && (in.down[2] || space_drag)) {
        cs.panning = true;
        cs.pan.x += in.delta.x;
        cs.pan.y += in.delta.y;
    } else if (over) {
        cs.panning = false;
    } else if (!(in.down[2] && !any_released)) {
        // Off the canvas the view stands still, but the panning flag lasts while the middle button
        // is held, so a middle-button drag can come back and go on.
        cs.panning = false;
    }

    // Must follow zoom and pan, or the hit tests below would use the previous frame's view.
    const Placement pl = placement(cs, canvas);
    const HitAt hit = over ? hit_at(s.graph_nodes, pl, p, canvas) : HitAt{};
    // The hover is taken before this frame's edits, so h.wire is an index into graph_wires as they
    // stood at this point.
    h.target = hit.target;
    h.node = hit.node;
    if (!cs.pin_drag && over && !near_any_card(s.graph_nodes, pl, p))
        h.wire = wire_hit_test(s.graph_nodes, s.graph_wires, p, pl);
    h.hand_cursor = cs.panning || hit.target == Target::InPin || hit.target == Target::OutPin;

    // One press is followed at a time: a second button going down while the first is held is
    // ignored, and the lowest button wins if two go down together.
    for (int b = 0; b < 3; ++b)
        if (in.pressed[b] && over && !cs.press) cs.press = CanvasState::Press{hit.target, hit.node, b, p, false};
    // Toggles on the second press, not on its release. That release still runs through the click
    // handling below.
    if (in.pressed[0] && in.double_clicked && over && hit.target == Target::Body && !cs.pin_drag)
        if (const BlueprintNode* n = find_node(s.graph_nodes, hit.node)) toggle_stage(s, n->kind);

    std::optional<PinDrag> started;
    bool started_click_mode = false, primary_click = false, connected = false;
    std::optional<BlueprintWire> request;
    std::optional<std::uint32_t> clear_in, clear_out, remove;
    const bool multi = in.shift || in.ctrl;

    // `own` is the side of the clicked pin. With no pending wire, or one begun on the same side,
    // the click starts a new pending wire, or with Alt clears the pin's wires. With one begun on
    // the opposite side it asks for a connection, unless both pins are on the same node.
    auto pin_click = [&](std::uint32_t node, PinSide own) {
        if (!cs.pin_drag || cs.pin_drag->side == own) {
            if (in.alt) (own == PinSide::FromInput ? clear_in : clear_out) = node;
            else started = PinDrag{own, node}, started_click_mode = true;
        } else if (node != cs.pin_drag->node) {
            request = pending_wire(s.graph_nodes, *cs.pin_drag, node);
        }
    };

    if (cs.press) {
        CanvasState::Press& pr = *cs.press;
        const bool held = in.down[pr.button];
        // Below 6 points of travel the press remains a click: an offset of (4, 4) is about 5.7 and
        // does not count, (5, 4) is about 6.4 and starts a drag. Once set, dragging stays set
        // until release.
        if (!pr.dragging && held && in.pointer_known && std::hypot(p.x - pr.at.x, p.y - pr.at.y) >= 6) {
            pr.dragging = true;
            if (pr.button == 0) {
                switch (pr.target) {
                    case Target::Body:
                        if (cs.pin_drag) break;
                        // An unselected card replaces the selection, or joins it with Shift or
                        // Ctrl. A card already selected leaves the set alone, so the group moves
                        // together.
                        if (!contains(ps.selected_nodes, pr.node)) {
                            if (!multi) ps.selected_nodes.clear();
                            ps.selected_nodes.push_back(pr.node);
                            ps.selected_node = pr.node;
                        }
                        // One undo step covers the whole drag, taken before the first move. The
                        // flag is cleared on release.
                        if (!cs.drag_undo_taken) {
                            push_patch_undo(s, ps);
                            cs.drag_undo_taken = true;
                        }
                        // The first move is measured from the press point, so the travel spent
                        // reaching the threshold is not lost. Later frames add in.delta.
                        move_nodes(s, ps, pr.node, {p.x - pr.at.x, p.y - pr.at.y}, cs.zoom);
                        break;
                    // A wire begun by dragging leaves started_click_mode false, so the next
                    // release ends it.
                    case Target::InPin: started = PinDrag{PinSide::FromInput, pr.node}; break;
                    case Target::OutPin: started = PinDrag{PinSide::FromOutput, pr.node}; break;
                    case Target::Canvas:
                        if (!cs.pin_drag && !in.down[2] && !cs.panning && !in.space) cs.box_anchor = pr.at;
                        break;
                    default: break;
                }
            }
        } else if (pr.dragging && held && pr.button == 0 && pr.target == Target::Body && !cs.pin_drag) {
            move_nodes(s, ps, pr.node, in.delta, cs.zoom);
        }

        if (in.released[pr.button]) {
            if (!pr.dragging && pr.button == 0) {
                primary_click = true;
                switch (pr.target) {
                    case Target::Canvas:
                        ps.canvas_menu.open = false;
                        // Alt cuts the wire under the pointer. A plain click on a wire keeps the
                        // selection; one on empty canvas clears the set but leaves selected_node.
                        if (h.wire && in.alt) {
                            cut_wire(s, ps, s.graph_wires[*h.wire]);
                        } else if (!h.wire && !multi) {
                            ps.selected_nodes.clear();
                        }
                        break;
                    case Target::Body:
                        if (!cs.pin_drag) {
                            const BlueprintNode* n = find_node(s.graph_nodes, pr.node);
                            if (multi) {
                                if (contains(ps.selected_nodes, pr.node)) std::erase(ps.selected_nodes, pr.node);
                                else ps.selected_nodes.push_back(pr.node);
                                // Set even when the click has just taken the node out of the set.
                                ps.selected_node = pr.node;
                            } else if (n && n->kind == BlueprintKind::Studio) {
                                h.open_studio = true;
                            } else {
                                select_only(ps, pr.node);
                            }
                        } else {
                            request = pending_wire(s.graph_nodes, *cs.pin_drag, pr.node);
                        }
                        break;
                    case Target::Delete: remove = pr.node; break;
                    case Target::InPin: pin_click(pr.node, PinSide::FromInput); break;
                    case Target::OutPin: pin_click(pr.node, PinSide::FromOutput); break;
                    default: break;
                }
            } else if (!pr.dragging && pr.button == 1) {
                // A secondary click on empty canvas opens the menu and drops any pending wire; on
                // a pin it clears that pin's wires, as Alt with a click does.
                if (pr.target == Target::Canvas && in.pointer_known && std::isfinite(p.x) && std::isfinite(p.y)) {
                    ps.canvas_menu = {true, p.x, p.y};
                    cs.pin_drag.reset();
                    cs.pin_drag_click_mode = false;
                } else if (pr.target == Target::InPin) {
                    clear_in = pr.node;
                } else if (pr.target == Target::OutPin) {
                    clear_out = pr.node;
                }
            } else if (pr.dragging && pr.button == 0) {
                if (pr.target == Target::Body && !cs.pin_drag) {
                    cs.drag_undo_taken = false;
                    // Snaps to steps of 0.02 in graph units: 0.437 becomes 22 / 50 = 0.44. Shift
                    // skips it. No further undo push is needed, since the drag's step predates all
                    // its moves.
                    if (cs.grid && !in.shift)
                        for_moving_set(s, ps, pr.node, [](BlueprintNode& n) {
                            n.x = std::round(50 * n.x) / 50;
                            n.y = std::round(50 * n.y) / 50;
                        });
                }
            }
            cs.press.reset();
        }
    }
    // A pending wire dropped on a card, in drag mode.
    if (any_released && cs.pin_drag && !cs.pin_drag_click_mode && in.pointer_known && !request)
        for (const auto& n : s.graph_nodes)
            if (grown(pl.card(n), 10).contains(p.x, p.y))
                if (auto w = pending_wire(s.graph_nodes, *cs.pin_drag, n.id)) request = w;

    if (request) connected = connect(s, ps, *request);
    // This branch comes first because the click that starts a pending wire also sets
    // primary_click, which would otherwise cancel the wire in the same frame.
    if (started) {
        cs.pin_drag = started;
        cs.pin_drag_click_mode = started_click_mode;
    } else if (cs.pin_drag) {
        const bool by_click = connected && cs.pin_drag_click_mode;
        const bool drop = any_released && !cs.pin_drag_click_mode;
        // A dragged wire ends on any release, connected or not. In click mode it survives other
        // buttons' releases and ends on a connection or on a primary click that made none.
        if (by_click || drop || (cs.pin_drag_click_mode && primary_click && !connected) || connected) {
            cs.pin_drag.reset();
            cs.pin_drag_click_mode = false;
        }
    }
    if (clear_in) clear_wires(s, ps, *clear_in, true);
    if (clear_out) clear_wires(s, ps, *clear_out, false);
    if (remove) delete_patch_node(s, ps, *remove);
    if (cs.box_anchor && any_released) {
        if (in.pointer_known) box_select(s, ps, pl, *cs.box_anchor, p, multi);
        cs.box_anchor.reset();
    }
    // While a text field has the keys, Backspace edits the text and must not delete cards.
    if (!in.keyboard_busy && in.delete_pressed) delete_selected_nodes(s, ps, true);
    // Runs every frame, after all the edits above.
    sanitize_patch(s, ps);
    return h;
}

// Pan is left alone, so the graph scales about its own origin and not about the pointer. The
// limits match the wheel's.
void zoom_step(CanvasState& cs, bool in) {
    cs.zoom = std::clamp(in ? cs.zoom * 1.06f : cs.zoom / 1.06f, 0.45f, 1.85f);
}

void select_or_add(Settings& s, PatchState& ps, BlueprintKind kind) {
    for (const auto& n : s.graph_nodes)
        if (n.kind == kind) {
            select_only(ps, n.id);
            return;
        }
    // AiVoice is offered for splicing into the first wire leaving Denoise, other kinds into the
    // first wire entering Output. If the anchor or such a wire is absent, splice stays empty.
    const bool ai = kind == BlueprintKind::AiVoice;
    const BlueprintKind anchor = ai ? BlueprintKind::Denoise : BlueprintKind::Output;
    std::optional<SpliceWire> splice;
    const auto a = std::find_if(s.graph_nodes.begin(), s.graph_nodes.end(),
                                [&](const BlueprintNode& n) { return n.kind == anchor; });
    if (a != s.graph_nodes.end())
        for (const auto& w : s.graph_wires)
            if ((ai ? w.from : w.to) == a->id) {
                splice = SpliceWire{w.from, w.to};
                break;
            }
    add_patch_node(s, ps, kind, ai ? 0.44f : 0.62f, 0.88f, splice);
}

void reset_graph(Settings& s, PatchState& ps, CanvasState& cs) {
    push_patch_undo(s, ps);
    PatchGraph g = default_blueprint();
    s.graph_nodes = std::move(g.nodes);
    s.graph_wires = std::move(g.wires);
    // Zoom and pan live in cs, which push_patch_undo does not receive, so the undo step does not
    // hold them.
    cs.zoom = 1;
    cs.pan = {};
    sanitize_patch(s, ps);
}

void align_graph(Settings& s, PatchState& ps) {
    push_patch_undo(s, ps);
    auto_align(s.graph_nodes, s.graph_wires);
}

// w is taken by value because canvas_interact passes an element of graph_wires; through a
// reference, std::erase would shift the very value it compares against.
void cut_wire(Settings& s, PatchState& ps, BlueprintWire w) {
    if (std::find(s.graph_wires.begin(), s.graph_wires.end(), w) == s.graph_wires.end()) return;
    push_patch_undo(s, ps);
    std::erase(s.graph_wires, w);
}

void open_add_menu(const Settings& s, PatchState& ps, const Rect& c) {
    const auto n = static_cast<float>(s.graph_nodes.size());
    // Moves the menu with the node count so that successive additions do not open in one spot: 7
    // nodes give fx = 0.24 + 0.22 = 0.46 and fy = 0.14 + 0.3 = 0.44. The pattern repeats after 15.
    const float fx = std::fmod(n, 5.0f) * 0.12f + 0.22f, fy = std::fmod(n, 3.0f) * 0.14f + 0.3f;
    ps.canvas_menu = {true, c.l + fx * c.w(), c.t + fy * c.h()};
}

CanvasInput canvas_input_from_toolkit() {
    const ImGuiIO& io = ImGui::GetIO();
    CanvasInput in;
    in.pointer_known = ImGui::IsMousePosValid();
    in.pointer = {io.MousePos.x, io.MousePos.y};
    // delta stays zero on the frame the pointer appears, so neither a pan nor a drag jumps.
    if (in.pointer_known && ImGui::IsMousePosValid(&io.MousePosPrev)) in.delta = {io.MouseDelta.x, io.MouseDelta.y};
    // A click while a drop-down is open belongs to it (picking a row, or closing it), not to the
    // cards under it.
    const bool popup = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    for (int b = 0; b < 3; ++b) {
        in.down[b] = io.MouseDown[b];
        in.pressed[b] = io.MouseClicked[b] && !popup;
        // Releases pass even under a popup, so that a press already being followed can end.
        in.released[b] = io.MouseReleased[b];
    }
    in.double_clicked = io.MouseDoubleClicked[0];
    // A wheel notch scrolls 50 points.
    in.scroll = io.MouseWheel * 50.0f;
    in.shift = io.KeyShift;
    in.ctrl = io.KeyCtrl || io.KeySuper;
    in.alt = io.KeyAlt;
    const int space = ImGui::GetKeyIndex(ImGuiKey_Space), del = ImGui::GetKeyIndex(ImGuiKey_Delete),
              back = ImGui::GetKeyIndex(ImGuiKey_Backspace);
    in.space = space >= 0 && ImGui::IsKeyDown(space);
    // Key repeat is off, so holding the key deletes once.
    in.delete_pressed = (del >= 0 && ImGui::IsKeyPressed(del, false)) || (back >= 0 && ImGui::IsKeyPressed(back, false));
    in.keyboard_busy = io.WantTextInput;
    return in;
}

}  // namespace ombrix::ui
