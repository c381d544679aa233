/*
 * Exercises the edits of the patch graph: adding, removing, copying and pasting nodes, with undo
 * and redo. The edit functions change two things together, the nodes and wires in Settings and the
 * selection, clipboard and history in PatchState, so the tests look at both after an edit. Most
 * start from the default graph and name its nodes by id; a few put in a small graph of their own
 * where the wiring matters. Whole-graph snapshots taken before an edit show that undo restores it
 * or that a refused edit changed nothing.
 */
#include <gtest/gtest.h>

#include "settings/patch_edit.hpp"

namespace ombrix {
namespace {

using K = BlueprintKind;

// Each test gets a new fixture, so it starts with the default graph and an empty history.
struct PatchFixture : ::testing::Test {
    Settings s = settings_default();
    PatchState ps;
    // Returns copies, so a snapshot keeps its content while later edits change the settings.
    GraphSnapshot graph() const { return {s.graph_nodes, s.graph_wires}; }
    bool has_wire(std::uint32_t a, std::uint32_t b) const {
        return std::find(s.graph_wires.begin(), s.graph_wires.end(), BlueprintWire{a, b}) != s.graph_wires.end();
    }
};

TEST_F(PatchFixture, StartingState) {
    EXPECT_EQ(ps.selected_node, 3u);
    EXPECT_EQ(ps.selected_nodes, std::vector<std::uint32_t>{3});
    EXPECT_FALSE(ps.patch_clipboard);
}

TEST_F(PatchFixture, UndoKeepsSixtyNewest) {
    std::vector<GraphSnapshot> states;
    // One edit more than the history holds: each state is saved before its edit, so 61 are
    // recorded and the oldest, states[0], drops out.
    for (int i = 0; i < 61; ++i) {
        states.push_back(graph());
        add_patch_node(s, ps, K::Gate, 0.5f, 0.5f);
    }
    EXPECT_EQ(ps.patch_undo.size(), 60u);
    int undone = 0;
    while (!ps.patch_undo.empty()) {
        undo_patch(s, ps);
        ++undone;
    }
    EXPECT_EQ(undone, 60);
    EXPECT_EQ(graph(), states[1]);  // the state before the first edit is gone
    EXPECT_EQ(ps.patch_redo.size(), 60u);
    undo_patch(s, ps);  // empty stack: nothing
    EXPECT_EQ(graph(), states[1]);
}

TEST_F(PatchFixture, UndoRedoAndNewEditClearsRedo) {
    const auto before = graph();
    add_patch_node(s, ps, K::VoiceFx, 0.5f, 0.5f);
    const auto after = graph();
    EXPECT_EQ(ps.selected_nodes, std::vector<std::uint32_t>{11});
    undo_patch(s, ps);
    EXPECT_EQ(graph(), before);
    EXPECT_TRUE(ps.selected_nodes.empty());  // id 11 vanished with the undo
    EXPECT_EQ(ps.selected_node, 1u);         // repaired by the clean-up
    redo_patch(s, ps);
    EXPECT_EQ(graph(), after);
    EXPECT_TRUE(ps.selected_nodes.empty());  // and stays dropped
    redo_patch(s, ps);                      // empty: nothing
    EXPECT_EQ(graph(), after);

    // Undoing puts one step on the redo stack. The new edit must then clear it, since redoing
    // would bring back a graph that does not follow from the present one.
    undo_patch(s, ps);
    ASSERT_EQ(ps.patch_redo.size(), 1u);
    add_patch_node(s, ps, K::Gate, 0.1f, 0.1f);
    EXPECT_TRUE(ps.patch_redo.empty());
}

TEST_F(PatchFixture, AddNode) {
    ps.canvas_menu.open = true;
    add_patch_node(s, ps, K::VoiceFx, 1.5f, -1.0f, SpliceWire{7, 8});
    const auto& n = s.graph_nodes.back();
    // The position is held inside the canvas: x 1.5 becomes 0.92 and y -1.0 becomes 0.05.
    EXPECT_EQ(n, (BlueprintNode{11, K::VoiceFx, 0.92f, 0.05f}));
    EXPECT_FALSE(has_wire(7, 8));
    // The wire from 7 to 8 is replaced by two that lead through the new node 11.
    EXPECT_TRUE(has_wire(7, 11));
    EXPECT_TRUE(has_wire(11, 8));
    EXPECT_FALSE(ps.canvas_menu.open);
    EXPECT_EQ(ps.selected_node, 11u);

    // A splice wire that does not exist still adds both wires.
    const auto wires = s.graph_wires.size();
    add_patch_node(s, ps, K::Gate, 0.5f, 0.5f, SpliceWire{3, 9});
    EXPECT_EQ(s.graph_wires.size(), wires + 2);
    // A Studio node gets no wires.
    add_patch_node(s, ps, K::Studio, 0.5f, 0.5f, SpliceWire{7, 11});
    EXPECT_EQ(s.graph_wires.size(), wires + 2);
    // The wire named for splicing is still there, so a Studio node leaves the wiring alone
    // altogether.
    EXPECT_TRUE(has_wire(7, 11));

    Settings empty = settings_default();
    empty.graph_nodes.clear();
    empty.graph_wires.clear();
    add_patch_node(empty, ps, K::Eq, 0.5f, 0.5f);
    // In an empty graph the numbering starts at 1.
    EXPECT_EQ(empty.graph_nodes.back().id, 1u);
}

TEST_F(PatchFixture, RemoveNodeWithAndWithoutSplice) {
    // The two removals work on copies, so s is still the default graph for the refusals further
    // down.
    Settings spliced = s;
    remove_patch_node(spliced, ps, 4, true);
    // Node 4 sat between 3 and 5. Splicing joins its neighbours with a wire from 3 to 5 and leaves
    // the wire from 1 to 3 in front.
    EXPECT_EQ(spliced.graph_wires.front(), (BlueprintWire{1, 3}));
    EXPECT_NE(std::find(spliced.graph_wires.begin(), spliced.graph_wires.end(), BlueprintWire{3, 5}),
              spliced.graph_wires.end());
    Settings cut = s;
    remove_patch_node(cut, ps, 4, false);
    for (const auto& w : cut.graph_wires) EXPECT_FALSE(w.from == 3 && w.to == 5);
    EXPECT_EQ(cut.graph_nodes.size(), 8u);

    // Input and Output are never removed.
    const auto before = graph();
    remove_patch_node(s, ps, 1, true);
    remove_patch_node(s, ps, 9, true);
    // An id that is not in the graph is ignored.
    remove_patch_node(s, ps, 99, true);
    EXPECT_EQ(graph(), before);

    // Successors already fed by other wires get nothing.
    s.graph_nodes = {{1, K::Input, 0, 0}, {2, K::Gate, 0, 0}, {3, K::Eq, 0, 0}, {4, K::Comp, 0, 0}, {5, K::Output, 0, 0}};
    s.graph_wires = {{1, 2}, {2, 3}, {2, 4}, {1, 3}, {1, 4}, {3, 5}};
    remove_patch_node(s, ps, 2, true);
    // Node 1 already feeds 3 and 4 directly, so joining it to them again would only repeat wires.
    EXPECT_EQ(s.graph_wires, (std::vector<BlueprintWire>{{1, 3}, {1, 4}, {3, 5}}));

    // The selection moves to the first node when its node goes.
    ps.selected_node = 3;
    remove_patch_node(s, ps, 3, false);
    EXPECT_EQ(ps.selected_node, 1u);
}

TEST_F(PatchFixture, SpliceRefusesCycles) {
    // Removing 3 would join 2 to 4, but 4 already reaches 2.
    s.graph_nodes = {{1, K::Input, 0, 0}, {2, K::Gate, 0, 0}, {3, K::Eq, 0, 0}, {4, K::Comp, 0, 0}};
    s.graph_wires = {{4, 2}, {2, 3}, {3, 4}};
    remove_patch_node(s, ps, 3, true);
    // The two wires at node 3 go with it, and the wire from 2 to 4 is not added because it would
    // close a loop.
    EXPECT_EQ(s.graph_wires, (std::vector<BlueprintWire>{{4, 2}}));
}

TEST_F(PatchFixture, DeleteSelection) {
    ps.selected_nodes = {1, 9};
    delete_selected_nodes(s, ps, true);
    // The selection holds just the two ends, which cannot go, so there is no change and no undo
    // step either.
    EXPECT_TRUE(ps.patch_undo.empty());
    EXPECT_EQ(s.graph_nodes.size(), 9u);

    ps.selected_nodes = {4, 5, 1};
    ps.selected_node = 4;
    delete_selected_nodes(s, ps, true);
    // Two nodes went in one call but leave one step, so a single undo brings both back.
    EXPECT_EQ(ps.patch_undo.size(), 1u);
    EXPECT_EQ(s.graph_nodes.size(), 7u);
    // Splicing works through neighbours that are both deleted: the run 3, 4, 5, 6 closes up to a
    // wire from 3 to 6.
    EXPECT_TRUE(has_wire(3, 6));
    // Node 1 cannot be deleted, so it stays selected, and the single selection moves to it from
    // the deleted node 4.
    EXPECT_EQ(ps.selected_nodes, std::vector<std::uint32_t>{1});
    EXPECT_EQ(ps.selected_node, 1u);
    // These numbers are not node ids: 5 is in the list although node 5 has just been deleted.
    EXPECT_EQ(compute_chain_order(s.graph_nodes, s.graph_wires), (std::vector<std::uint32_t>{2, 5, 6, 7}));

    // With an empty multi-selection the single selection is used.
    ps.selected_nodes.clear();
    ps.selected_node = 6;
    delete_selected_nodes(s, ps, false);
    EXPECT_EQ(s.graph_nodes.size(), 6u);
    EXPECT_EQ(ps.selected_nodes, std::vector<std::uint32_t>{1});
}

TEST_F(PatchFixture, CopyAndPaste) {
    ps.selected_nodes = {1, 9};
    copy_patch_selection(s, ps);
    EXPECT_FALSE(ps.patch_clipboard);  // only the ends: nothing copied

    ps.selected_nodes = {7, 8, 5, 1};
    copy_patch_selection(s, ps);
    ASSERT_TRUE(ps.patch_clipboard);
    // Node 1 is an end and is left out, so three of the four selected nodes are copied.
    ASSERT_EQ(ps.patch_clipboard->nodes.size(), 3u);
    EXPECT_EQ(ps.patch_clipboard->nodes[0].id, 5u);  // graph order
    // A wire is copied only when both its ends are, so just the one between 7 and 8 comes along.
    EXPECT_EQ(ps.patch_clipboard->wires, (std::vector<BlueprintWire>{{7, 8}}));

    ps.selected_nodes = {1, 9};
    copy_patch_selection(s, ps);
    EXPECT_EQ(ps.patch_clipboard->nodes.size(), 3u);  // kept

    paste_patch_clipboard(s, ps);
    EXPECT_EQ(ps.selected_nodes, (std::vector<std::uint32_t>{11, 12, 13}));
    EXPECT_EQ(ps.selected_node, 11u);
    // Pasted nodes get new ids in clipboard order (5 becomes 11, 7 becomes 12, 8 becomes 13), and
    // the copied wire is renumbered to match.
    EXPECT_TRUE(has_wire(12, 13));
    // The three pasted nodes stand at the end of the list, so the first of them is third from
    // last.
    const auto first = s.graph_nodes[s.graph_nodes.size() - 3];
    EXPECT_EQ(first.kind, K::Eq);
    EXPECT_FLOAT_EQ(first.x, 0.24f + 0.04f);
    EXPECT_FLOAT_EQ(first.y, 0.50f + 0.05f);

    paste_patch_clipboard(s, ps);  // same offset from the clipboard, fresh ids
    EXPECT_EQ(ps.selected_nodes, (std::vector<std::uint32_t>{14, 15, 16}));
    EXPECT_EQ(s.graph_nodes[s.graph_nodes.size() - 3].x, first.x);
    // One step for each paste; copying does not add to the history.
    EXPECT_EQ(ps.patch_undo.size(), 2u);

    PatchState edge;
    edge.patch_clipboard = PatchClipboard{{{4, K::Gate, 0.9f, 0.85f}}, {}};
    paste_patch_clipboard(s, edge);
    // The offset would give 0.94 and 0.90, which are held at the limits 0.92 and 0.86.
    EXPECT_EQ(s.graph_nodes.back().x, 0.92f);
    EXPECT_EQ(s.graph_nodes.back().y, 0.86f);

    PatchState none;
    const auto before = graph();
    paste_patch_clipboard(s, none);
    // A clipboard with no nodes behaves like none at all: no change and no undo step.
    none.patch_clipboard = PatchClipboard{};
    paste_patch_clipboard(s, none);
    EXPECT_EQ(graph(), before);
    EXPECT_TRUE(none.patch_undo.empty());
}

}  // namespace
}  // namespace ombrix
