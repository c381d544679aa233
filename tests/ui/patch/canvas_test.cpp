// The canvas gestures in a headless Dear ImGui context, one table per gesture: each row a
// pointer or key script on the default graph and what it must leave (graph, selection, zoom,
// pan); every graph edit is then undone and redone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>

#include "common/alloc_counter.hpp"
#include "settings/apply.hpp"
#include "settings/patch_graph.hpp"
#include "ui/patch/canvas.hpp"
#include "ui/widgets/gui.hpp"

using namespace ombrix;
using namespace ombrix::ui;
using ombrix::test::Gui;
using Wires = std::vector<BlueprintWire>;

namespace {

// Left, top, right and bottom, chosen to lie inside the 1080 × 660 display that the fixture sets.
const Rect kBody{10, 50, 1070, 650};

// Owns the state the canvas works on and turns node ids into screen points, so the scripts can
// name cards and pins. `body` captures `this`, so a Fixture must not be copied or moved.
struct Fixture {
    Gui gui;
    Settings s;
    PatchState ps;
    CanvasState cs;
    PatchLive live;
    Palette pal = palette_for(true);
    // Collects the view's result over all frames with |=, since a gesture runs through several
    // frames and a later false would otherwise hide the true.
    bool studio = false;
    std::function<void()> body = [this] { studio |= patch_view(s, ps, cs, live, pal, kBody); };

    Fixture() {
        ImGui::GetIO().DisplaySize = ImVec2(1080, 660);
        // Gives Dear ImGui's Delete key the index 20, which the tests then press with
        // key_once(20).
        ImGui::GetIO().KeyMap[ImGuiKey_Delete] = 20;
        PatchGraph g = default_blueprint();
        s.graph_nodes = g.nodes;
        s.graph_wires = g.wires;
        // Draws until the layout is at rest, so the first gesture meets a canvas that has already
        // been placed.
        gui.settle(body);
    }
    // Recomputes the view's layout from the current zoom and pan. It has to be given the same
    // inputs as the view itself, or every point derived from it would miss.
    Rect canvas() const {
        const float hint_w = text_size(kHintSize, kHintText).x;
        return patch_layout(kBody, s.patch_inspector_h, false, graph_bottom(s.graph_nodes, cs.zoom, cs.pan.y), hint_w)
            .canvas;
    }
    // Built anew on each call because a gesture may have changed the pan or the zoom since the
    // last one.
    Placement pl() const { return {canvas().l, canvas().t, cs.pan.x, cs.pan.y, cs.zoom}; }
    // Dereferences the lookup, so the id must be in the graph; after a deletion use find_node
    // directly.
    Rect card(std::uint32_t id) const { return pl().card(*find_node(s.graph_nodes, id)); }
    Pt centre(std::uint32_t id) const { return {card(id).cx(), card(id).cy() + 14}; }
    Pt out_pin(std::uint32_t id) const { return pl().out_pin(*find_node(s.graph_nodes, id)); }
    Pt in_pin(std::uint32_t id) const { return pl().in_pin(*find_node(s.graph_nodes, id)); }
    void click(Pt p, int b = 0) { gui.click(p.x, p.y, body, b); }
    // Press at a, move to b in steps, release.
    void drag(Pt a, Pt b, int button = 0, int steps = 6) {
        // The pointer is moved and a frame drawn before the button goes down, so the press meets
        // something already hovered.
        gui.move(a.x, a.y);
        gui.frame(body);
        gui.button(button, true);
        gui.frame(body);
        // Moves in equal parts, and the last step lands exactly on `b`. The frames between let the
        // canvas see a drag and not a jump.
        for (int i = 1; i <= steps; ++i) {
            gui.move(a.x + (b.x - a.x) * i / steps, a.y + (b.y - a.y) * i / steps);
            gui.frame(body);
        }
        gui.button(button, false);
        gui.frame(body);
        gui.settle(body);
    }
    // The keys stay held until the next call. Alt is written straight to the IO because the helper
    // takes just Ctrl and Shift.
    void mods(bool ctrl, bool shift, bool alt = false) {
        gui.modifiers(ctrl, shift);
        ImGui::GetIO().KeyAlt = alt;
    }
    // The graph edit of the last gesture undoes to the default graph and redoes to what it made.
    void expect_undo_redo(const PatchGraph& before) {
        // Copied before the undo, which overwrites the graph they are compared with after the
        // redo.
        const Wires after_w = s.graph_wires;
        const auto after_n = s.graph_nodes;
        ASSERT_FALSE(ps.patch_undo.empty());
        // A single undo has to reach `before`, so this also fails if the gesture was split into
        // several steps.
        undo_patch(s, ps);
        EXPECT_EQ(s.graph_wires, before.wires);
        EXPECT_EQ(s.graph_nodes, before.nodes);
        redo_patch(s, ps);
        EXPECT_EQ(s.graph_wires, after_w);
        EXPECT_EQ(s.graph_nodes, after_n);
    }
};

// Direction matters: {a, b} runs from a's output to b's input.
bool has_wire(const Settings& s, std::uint32_t a, std::uint32_t b) {
    return std::find(s.graph_wires.begin(), s.graph_wires.end(), BlueprintWire{a, b}) != s.graph_wires.end();
}

}  // namespace

TEST(CanvasSelect, ClicksOnCardsAndCanvas) {
    struct Row {
        const char* what;
        std::function<void(Fixture&)> script;
        std::uint32_t selected;
        std::vector<std::uint32_t> nodes;
        bool studio;
    };
    // `selected` and `nodes` can differ. Toggling the card off or clicking empty canvas clears the
    // set but leaves 4 as the selected node, and the Studio card reports through `studio` without
    // touching either.
    const Row rows[] = {
        {"plain click", [](Fixture& f) { f.click(f.centre(4)); }, 4, {4}, false},
        {"ctrl adds", [](Fixture& f) { f.click(f.centre(4)); f.mods(true, false); f.click(f.centre(5)); }, 5, {4, 5}, false},
        {"shift toggles off", [](Fixture& f) { f.click(f.centre(4)); f.mods(false, true); f.click(f.centre(4)); }, 4, {}, false},
        {"empty canvas clears", [](Fixture& f) { f.click(f.centre(4)); f.click({f.canvas().l + 30, f.canvas().t + 40}); }, 4, {}, false},
        {"studio card opens the view", [](Fixture& f) { f.click(f.centre(4)); f.click(f.centre(10)); }, 4, {4}, true},
    };
    for (const Row& r : rows) {
        Fixture f;
        r.script(f);
        EXPECT_EQ(f.ps.selected_node, r.selected) << r.what;
        EXPECT_EQ(f.ps.selected_nodes, r.nodes) << r.what;
        EXPECT_EQ(f.studio, r.studio) << r.what;
        EXPECT_TRUE(f.ps.patch_undo.empty()) << r.what << ": selection is no graph edit";
    }
}

// The inspector column shows the selected node's page; while a drop-down of that page is open,
// the click that closes it does not reach the cards under it.
TEST(CanvasSelect, AClickThatClosesADropDownSelectsNothing) {
    Fixture f;
    std::optional<Rect> column;
    std::uint32_t paged = 0;
    // Replaces the fixture's body with one that hands the view a page callback. The callback
    // records where its column was placed and which node was selected while it was drawn.
    f.body = [&] {
        f.studio |= patch_view(f.s, f.ps, f.cs, f.live, f.pal, kBody, [&](const Rect& c, float) {
            column = c;
            paged = f.ps.selected_node;
            ImGui::SetCursorScreenPos(ImVec2(c.l, c.t));
            ImGui::SetNextItemWidth(200);
            if (ImGui::BeginCombo("##page-combo", "pick")) {
                (void)ImGui::Selectable("one");
                ImGui::EndCombo();
            }
        });
    };
    f.click(f.centre(4));
    ASSERT_TRUE(column);
    EXPECT_EQ(paged, 4u);
    EXPECT_GT(column->t, f.canvas().b);
    // Lands inside the 200 wide combo that the callback draws at the column's top left corner.
    f.click({column->l + 100, column->t + 8});
    // The two flags ask whether a popup of whatever id and level is open, so the combo's own id is
    // not needed.
    ASSERT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
    f.click(f.centre(5));
    EXPECT_EQ(f.ps.selected_node, 4u);
    EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
    // The same point selects the card once the list is closed, so the earlier click was held back
    // and did not simply miss.
    f.click(f.centre(5));
    EXPECT_EQ(f.ps.selected_node, 5u);
    EXPECT_EQ(paged, 5u);
}

TEST(CanvasBoxSelect, DragOnEmptyCanvas) {
    struct Row {
        const char* what;
        bool shift;
        std::vector<std::uint32_t> nodes;
    };
    const Row rows[] = {{"replaces", false, {1, 3}}, {"adds with shift", true, {8, 1, 3}}};
    for (const Row& r : rows) {
        Fixture f;
        // Gives the box something to replace or to add to.
        f.click(f.centre(8));
        const Rect c = f.canvas();
        f.mods(false, r.shift);
        // From the empty top left corner over Input and Denoise.
        f.drag({c.l + 14, c.t + 40}, {f.card(3).l + 30, f.card(1).t + 10});
        // The order is part of the check: with Shift the earlier selection stays in front and the
        // boxed cards follow, and the first entry is also the selected node.
        EXPECT_EQ(f.ps.selected_nodes, r.nodes) << r.what;
        EXPECT_EQ(f.ps.selected_node, r.nodes.front()) << r.what;
        EXPECT_FALSE(f.cs.box_anchor);
    }
}

TEST(CanvasDrag, MovesTheSelectionInOneUndoStep) {
    struct Row {
        const char* what;
        std::function<void(Fixture&)> pre;
        bool grid, shift;
        std::vector<std::uint32_t> moved;
    };
    // In the last row the drag starts on an unselected card with Shift held, so 4 joins the 3 that
    // is selected at the start, and both move.
    const Row rows[] = {
        {"one card", [](Fixture&) {}, false, false, {4}},
        {"the whole selection", [](Fixture& f) { f.click(f.centre(4)); f.mods(true, false); f.click(f.centre(5)); f.mods(false, false); }, false, false, {4, 5}},
        {"grid snaps", [](Fixture&) {}, true, false, {4}},
        {"shift keeps off the grid and adds to the selection", [](Fixture&) {}, true, true, {3, 4}},
    };
    for (const Row& r : rows) {
        Fixture f;
        const PatchGraph before{f.s.graph_nodes, f.s.graph_wires};
        r.pre(f);
        f.cs.grid = r.grid;
        f.mods(false, r.shift);
        // The toolkit keeps the pointer on whole pixels: 54 across and 34 down.
        const Pt a{std::round(f.centre(4).x), std::round(f.centre(4).y)};
        f.drag(a, {a.x + 54, a.y + 34});
        // Node positions are fractions of the canvas, so the pixel distances are divided by the
        // span a card can travel: 54 / 1026 is about 0.053 and 34 / 336 about 0.101.
        const float mx = 54.0f / 1026, my = 34.0f / 336;
        for (const std::uint32_t id : {1u, 3u, 4u, 5u}) {
            const BlueprintNode* n = find_node(f.s.graph_nodes, id);
            const BlueprintNode* o = find_node(before.nodes, id);
            const bool moved = std::find(r.moved.begin(), r.moved.end(), id) != r.moved.end();
            if (!moved) {
                // Cards outside the selection are compared exactly, since even a tiny shift would
                // mean that they were touched.
                EXPECT_EQ(*n, *o) << r.what << " " << id;
                continue;
            }
            // The grid has steps of 1/50. A card at 0.5 would move to 0.5526, and 50 times that is
            // 27.6, so it snaps to 28 / 50 = 0.56.
            const bool snap = r.grid && !r.shift;
            EXPECT_NEAR(n->x, snap ? std::round(50 * (o->x + mx)) / 50 : o->x + mx, 1e-4f) << r.what << " " << id;
            EXPECT_NEAR(n->y, snap ? std::round(50 * (o->y + my)) / 50 : o->y + my, 1e-4f) << r.what << " " << id;
        }
        // The drag moves in six steps and may carry two cards, yet it has to leave one undo entry.
        EXPECT_EQ(f.ps.patch_undo.size(), 1u) << r.what;
        f.expect_undo_redo(before);
    }
}

TEST(CanvasWire, PinToPinWithTheCycleCheck) {
    struct Row {
        const char* what;
        std::function<void(Fixture&)> script;
        bool edited;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> present, absent;
    };
    // An input holds one wire, so a new one replaces the old. In the refused row 3 already feeds
    // 4, and a wire from 4 back to 3 would close a loop.
    const Row rows[] = {
        {"drag onto a card replaces its input",
         [](Fixture& f) { f.drag(f.out_pin(1), f.centre(5)); }, true, {{1, 5}}, {{4, 5}}},
        {"a cycle is refused", [](Fixture& f) { f.drag(f.out_pin(4), f.centre(3)); }, false, {{3, 4}}, {{4, 3}}},
        {"click then click", [](Fixture& f) { f.click(f.in_pin(5)); f.click(f.out_pin(3)); }, true, {{3, 5}}, {{4, 5}}},
        {"dropped on nothing", [](Fixture& f) { f.drag(f.out_pin(1), {f.canvas().l + 20, f.canvas().t + 40}); }, false, {{1, 3}}, {}},
        {"right click clears the input", [](Fixture& f) { f.click(f.in_pin(5), 1); }, true, {{5, 6}}, {{4, 5}}},
        {"alt click on a wire cuts it",
         [](Fixture& f) {
             // The point is taken from the same curve function and placement as the canvas, so the
             // click lands on the wire at half its length.
             const Polyline w = wire_polyline(f.pl(), *find_node(f.s.graph_nodes, 7), *find_node(f.s.graph_nodes, 8));
             f.mods(false, false, true);
             f.click(polyline_point_at(w.points(), 0.5f).point);
             EXPECT_EQ(f.ps.selected_nodes, std::vector<std::uint32_t>{3}) << "a click on a wire keeps the selection";
         },
         true, {{6, 7}}, {{7, 8}}},
        {"alt click clears the outputs", [](Fixture& f) { f.mods(false, false, true); f.click(f.out_pin(3)); }, true, {{1, 3}}, {{3, 4}}},
    };
    for (const Row& r : rows) {
        Fixture f;
        const PatchGraph before{f.s.graph_nodes, f.s.graph_wires};
        r.script(f);
        for (auto [a, b] : r.present) EXPECT_TRUE(has_wire(f.s, a, b)) << r.what << " " << a << "->" << b;
        for (auto [a, b] : r.absent) EXPECT_FALSE(has_wire(f.s, a, b)) << r.what << " " << a << "->" << b;
        // Holds for refused and dropped wires too: a drag left pending would attach itself to the
        // next click.
        EXPECT_FALSE(f.cs.pin_drag) << r.what;
        // Refused gestures must leave no entry, or the user's next undo would appear to do
        // nothing.
        EXPECT_EQ(f.ps.patch_undo.size(), r.edited ? 1u : 0u) << r.what;
        if (r.edited) f.expect_undo_redo(before);
        else EXPECT_EQ(f.s.graph_wires, before.wires) << r.what;
    }
}

TEST(CanvasDelete, EveryRoadSplicesInOneStep) {
    struct Row {
        const char* what;
        std::function<void(Fixture&)> script;
    };
    // Different ways to delete node 4, all judged by the same checks, so each must splice and
    // record in the same manner.
    const Row rows[] = {
        {"the card's x", [](Fixture& f) { const Rect r = f.card(4); f.click({r.r - 12, r.t + 10}); }},
        {"the Delete key", [](Fixture& f) { f.click(f.centre(4)); f.gui.key_once(20); f.gui.settle(f.body); }},
        {"Backspace", [](Fixture& f) { f.click(f.centre(4)); f.gui.key_once(Gui::KBackspace); f.gui.settle(f.body); }},
        {"shift held changes nothing", [](Fixture& f) { f.mods(false, true); const Rect r = f.card(4); f.click({r.r - 12, r.t + 10}); }},
    };
    for (const Row& r : rows) {
        Fixture f;
        const PatchGraph before{f.s.graph_nodes, f.s.graph_wires};
        r.script(f);
        EXPECT_EQ(find_node(f.s.graph_nodes, 4), nullptr) << r.what;
        EXPECT_TRUE(has_wire(f.s, 3, 5)) << r.what << ": Denoise joined to the EQ";
        // The walk along the chain still finds seven nodes, so the splice left no break.
        EXPECT_EQ(chain_path_ids(f.s.graph_nodes, f.s.graph_wires).n, 7u) << r.what;
        EXPECT_EQ(f.ps.patch_undo.size(), 1u) << r.what;
        f.expect_undo_redo(before);
    }
    Fixture f;
    f.click(f.centre(1));
    // Goes through the same key as the Delete row above, but the refusal must leave neither a
    // change nor an undo step.
    f.gui.key_once(20);
    f.gui.settle(f.body);
    EXPECT_NE(find_node(f.s.graph_nodes, 1), nullptr) << "Input cannot be removed";
    EXPECT_TRUE(f.ps.patch_undo.empty());
}

TEST(CanvasMenu, CutSpliceAndSpawn) {
    // Right click on a wire: CUT THIS WIRE is an undo step.
    Fixture f;
    const PatchGraph before{f.s.graph_nodes, f.s.graph_wires};
    const Polyline w = wire_polyline(f.pl(), *find_node(f.s.graph_nodes, 7), *find_node(f.s.graph_nodes, 8));
    // Also used for the second fixture below, which starts from the same default graph and
    // therefore has its wire in the same place.
    const Pt mid = polyline_point_at(w.points(), 0.5f).point;
    f.click(mid, 1);
    ASSERT_TRUE(f.ps.canvas_menu.open);
    const Rect m = f.cs.menu_rect;
    // Inside the menu's padding of 8, half way down the first row, which is 22 high.
    f.click({m.l + 8 + 80, m.t + 8 + 11});
    EXPECT_FALSE(f.ps.canvas_menu.open);
    EXPECT_FALSE(has_wire(f.s, 7, 8));
    f.expect_undo_redo(before);

    // Over a wire the add list splices the new node into it.
    Fixture g;
    g.click(mid, 1);
    const Rect m2 = g.cs.menu_rect;
    // CUT (22) + 4 + spacer + heading + add rows of 22 with 4 between: the second row is the gate.
    const float first_row = m2.t + 8 + 22 + 4 + 0 + 4 + text_size(10, "S").y + 4;
    g.click({m2.l + 90, first_row + 26 + 11});
    // A spawned node becomes the selected one, which is how the test learns its id.
    const std::uint32_t id = g.ps.selected_node;
    ASSERT_NE(find_node(g.s.graph_nodes, id), nullptr);
    EXPECT_EQ(find_node(g.s.graph_nodes, id)->kind, BlueprintKind::Gate);
    EXPECT_TRUE(has_wire(g.s, 7, id));
    EXPECT_TRUE(has_wire(g.s, id, 8));
    EXPECT_FALSE(g.ps.canvas_menu.open);
}

TEST(CanvasZoomPan, WheelAndMiddleDrag) {
    struct Row {
        const char* what;
        float wheel;
        int times;
        float zoom;
    };
    // Each notch multiplies the zoom by 1.06. Forty notches would give about 10.3, or 0.1 the
    // other way, so both limits are really reached.
    const Row rows[] = {{"one notch in", 1, 1, 1.06f}, {"stops at 1.85", 1, 40, 1.85f},
                        {"stops at 0.45", -1, 40, 0.45f}, {"tiny scroll ignored", 0.001f, 1, 1}};
    for (const Row& r : rows) {
        Fixture f;
        const Pt p{500, 200};
        const Placement pl0 = f.pl();
        // The graph point under the pointer: screen position less origin and pan, divided by the
        // zoom. Projected again with the new placement, it must come out at the same pixel.
        const float gx = (p.x - pl0.ox - pl0.pan_x) / pl0.zoom, gy = (p.y - pl0.oy - pl0.pan_y) / pl0.zoom;
        for (int i = 0; i < r.times; ++i) f.gui.wheel(p.x, p.y, r.wheel, f.body);
        EXPECT_NEAR(f.cs.zoom, r.zoom, 1e-4) << r.what;
        const Placement pl = f.pl();
        EXPECT_NEAR(pl.ox + pl.pan_x + gx * pl.zoom, p.x, 0.05f) << r.what << ": the point under the pointer stays";
        EXPECT_NEAR(pl.oy + pl.pan_y + gy * pl.zoom, p.y, 0.05f) << r.what;
    }
    Fixture f;
    // Button 2 is the middle one. The pan takes the pointer's movement unscaled: 60 across and 30
    // down.
    f.drag({400, 120}, {460, 150}, 2);
    EXPECT_NEAR(f.cs.pan.x, 60, 0.01f);
    EXPECT_NEAR(f.cs.pan.y, 30, 0.01f);
    EXPECT_FALSE(f.cs.box_anchor) << "a middle drag never box-selects";
    EXPECT_TRUE(f.ps.patch_undo.empty());
}

TEST(CanvasToolbar, ButtonsAndSteps) {
    Fixture f;
    const Rect t = f.cs.toolbar_rect;
    // The middle of button k: the widths before it with gaps of 4, plus half its own width, and 11
    // down in a row 22 high.
    auto x_of = [&](std::size_t k) {
        float x = t.l;
        for (std::size_t i = 0; i < k; ++i) x += kToolbarWidths[i] + 4;
        return Pt{x + kToolbarWidths[k] / 2, t.t + 11};
    };
    f.click(x_of(2));
    EXPECT_NEAR(f.cs.zoom, 1 / 1.06f, 1e-5);
    f.click(x_of(3));
    EXPECT_FLOAT_EQ(f.cs.zoom, 1);
    const PatchGraph before{f.s.graph_nodes, f.s.graph_wires};
    // Button 0 splices its node between 3 and 4 and selects it, so the id is read from the
    // selection afterwards.
    f.click(x_of(0));  // AI VOICE: added after Denoise, switch left alone
    const BlueprintNode* ai = find_node(f.s.graph_nodes, f.ps.selected_node);
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->kind, BlueprintKind::AiVoice);
    EXPECT_TRUE(has_wire(f.s, 3, ai->id));
    EXPECT_TRUE(has_wire(f.s, ai->id, 4));
    EXPECT_FALSE(f.s.ai_on);
    f.click(x_of(5));  // UNDO
    EXPECT_EQ(f.s.graph_wires, before.wires);
    f.click(x_of(6));  // REDO
    EXPECT_EQ(f.s.graph_nodes.size(), before.nodes.size() + 1);
    f.click(x_of(10));  // RESET, one undo step
    EXPECT_EQ(f.s.graph_nodes, before.nodes);
    // Undoing RESET brings back the graph that still had the AI voice node, hence one node more
    // than the default.
    undo_patch(f.s, f.ps);
    EXPECT_EQ(f.s.graph_nodes.size(), before.nodes.size() + 1);
    f.click(x_of(9));  // + ADD NODE opens the menu
    EXPECT_TRUE(f.ps.canvas_menu.open);
    f.click({f.canvas().l + 30, f.canvas().t + 40});
    EXPECT_FALSE(f.ps.canvas_menu.open);
}

namespace {
std::uint64_t toolkit_allocs = 0;
// Has the signature Dear ImGui asks of an allocator; the user pointer is not needed.
void* counting_alloc(std::size_t n, void*) {
    ++toolkit_allocs;
    return std::malloc(n);
}
// Plain free matches malloc, which Dear ImGui uses by default as well, so blocks from before the
// switch can be released through this function.
void plain_free(void* p, void*) { std::free(p); }
}  // namespace

TEST(CanvasFrame, DrawingAllocatesNothingAfterTheFirstFrames) {
    Fixture f;
    f.live.running = true;  // moving dots on the live wires
    f.live.card.out_level_db = -12;
    f.gui.move(300, 300);
    // Lets buffers grow to their working size before counting starts.
    f.gui.frames(5, f.body);
    // The toolkit's own buffers are counted as well as ours.
    ImGui::SetAllocatorFunctions(counting_alloc, plain_free);
    toolkit_allocs = 0;
    {
        alloc_counter::Scope scope;
        for (int i = 0; i < 20; ++i) {
            // Time moves on in each frame, so the dots are drawn at new places and the frames are
            // not all alike.
            f.live.anim_time += 0.016f;
            f.gui.frame(f.body);
        }
        EXPECT_EQ(scope.allocations(), 0u);
    }
    EXPECT_EQ(toolkit_allocs, 0u);
    // Ends the counting before the fixture is destroyed. The plus turns the lambda into the
    // function pointer this call takes.
    ImGui::SetAllocatorFunctions(+[](std::size_t n, void*) { return std::malloc(n); }, plain_free);
}

TEST(CanvasOrder, RewiringMovesTheEqBeforeTheGateInTheEngineOrder) {
    Fixture f;
    // The order of the three drags matters. This one replaces 4 -> 5, and only then can 5 -> 4 be
    // added without closing a loop; the last replaces 5 -> 6 and leaves 3, 5, 4, 6, 7, 8.
    f.drag(f.out_pin(3), f.centre(5));  // Denoise -> EQ
    f.drag(f.out_pin(5), f.centre(4));  // EQ -> Gate
    f.drag(f.out_pin(4), f.centre(6));  // Gate -> De-ess
    EXPECT_EQ(f.ps.patch_undo.size(), 3u);
    EngineParams p;
    apply_settings_to_params(f.s, p);
    using K = BlueprintKind;
    // The engine's order holds kind numbers, not node ids, and lists the processing stages without
    // Input and Output.
    const std::vector<std::uint32_t> want = {std::uint32_t(K::Denoise), std::uint32_t(K::Eq), std::uint32_t(K::Gate),
                                             std::uint32_t(K::DeEss),   std::uint32_t(K::Comp), std::uint32_t(K::Limiter)};
    ASSERT_TRUE(p.chain_valid.load());
    // Checked before the loop, which reads one entry for each expected stage.
    ASSERT_EQ(p.chain_len.load(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p.chain_order[i].load(), want[i]) << i;
    // One undo for each drag has to lead back to the default wiring.
    for (int i = 0; i < 3; ++i) undo_patch(f.s, f.ps);
    EXPECT_EQ(f.s.graph_wires, default_blueprint().wires);
}
