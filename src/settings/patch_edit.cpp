/*
 * Edits the patch graph while keeping the selection, undo history and clipboard in step with it.
 * Adding, deleting and pasting first store the whole graph with push_patch_undo, then change nodes
 * and wires in place. Undo and redo share restore, which moves whole snapshots between the two
 * stacks. Nodes refer to each other by id only, so removing one also means removing its wires and
 * dropping its id from the selection.
 */
#include "settings/patch_edit.hpp"

#include <algorithm>
#include <map>

namespace ombrix {
namespace {

float clamp_to(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool is_end(BlueprintKind k) { return k == BlueprintKind::Input || k == BlueprintKind::Output; }

bool has_node(const std::vector<BlueprintNode>& nodes, std::uint32_t id) {
    return std::any_of(nodes.begin(), nodes.end(), [id](const BlueprintNode& n) { return n.id == id; });
}

// One above the highest id in use, so gaps are not refilled: the default graph, with ids 1 and 3
// to 10, gives 11.
std::uint32_t next_id(const std::vector<BlueprintNode>& nodes) {
    if (nodes.empty()) return 1;
    std::uint32_t top = 0;
    for (const auto& n : nodes) top = std::max(top, n.id);
    return top + 1;
}

// An empty list stands for the single selected_node. The result is a copy, so callers may change
// the selection while walking it.
std::vector<std::uint32_t> selection_ids(const PatchState& ps) {
    if (ps.selected_nodes.empty()) return {ps.selected_node};
    return ps.selected_nodes;
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Undo and redo differ only in which stack is passed as from. The present graph goes onto the
// other stack before it is replaced, which is what makes the step reversible.
void restore(Settings& s, PatchState& ps, std::vector<GraphSnapshot>& from, std::vector<GraphSnapshot>& to) {
    if (from.empty()) return;
    GraphSnapshot snap = std::move(from.back());
    from.pop_back();
    to.push_back({s.graph_nodes, s.graph_wires});
    s.graph_nodes = std::move(snap.nodes);
    s.graph_wires = std::move(snap.wires);
    // The restored graph may lack nodes that were selected a moment ago. sanitize_patch repairs
    // selected_node but does not touch this list.
    std::erase_if(ps.selected_nodes, [&](std::uint32_t id) { return !has_node(s.graph_nodes, id); });
    sanitize_patch(s, ps);
}

}  // namespace

void sanitize_patch(Settings& s, PatchState& ps) { sanitize_patch(s.graph_nodes, s.graph_wires, ps.selected_node); }

// Must run before the edit, since it stores the graph as it stands. At the limit the oldest
// snapshot is dropped, and redo is cleared because its snapshots no longer follow from the graph
// about to be made.
void push_patch_undo(const Settings& s, PatchState& ps) {
    if (ps.patch_undo.size() >= kPatchUndoLimit) ps.patch_undo.erase(ps.patch_undo.begin());
    ps.patch_undo.push_back({s.graph_nodes, s.graph_wires});
    ps.patch_redo.clear();
}

void undo_patch(Settings& s, PatchState& ps) { restore(s, ps, ps.patch_undo, ps.patch_redo); }
void redo_patch(Settings& s, PatchState& ps) { restore(s, ps, ps.patch_redo, ps.patch_undo); }

void add_patch_node(Settings& s, PatchState& ps, BlueprintKind kind, float x, float y,
                    std::optional<SpliceWire> splice) {
    push_patch_undo(s, ps);
    const std::uint32_t id = next_id(s.graph_nodes);
    s.graph_nodes.push_back({id, kind, clamp_to(x, 0.02f, 0.92f), clamp_to(y, 0.05f, 0.85f)});
    // Splicing node 11 into wire 3 to 4 leaves 3 to 11 and 11 to 4. A Studio node is added
    // unwired, because the order search does not pass through that kind and the chain would be cut
    // there.
    if (splice && kind != BlueprintKind::Studio) {
        const BlueprintWire cut{splice->from, splice->to};
        std::erase(s.graph_wires, cut);
        s.graph_wires.push_back({splice->from, id});
        s.graph_wires.push_back({id, splice->to});
    }
    ps.selected_node = id;
    ps.selected_nodes = {id};
    ps.canvas_menu.open = false;
}

void remove_patch_node(Settings& s, PatchState& ps, std::uint32_t id, bool splice) {
    auto node = std::find_if(s.graph_nodes.begin(), s.graph_nodes.end(),
                             [id](const BlueprintNode& n) { return n.id == id; });
    if (node == s.graph_nodes.end() || is_end(node->kind)) return;

    // Only the first incoming wire counts as the predecessor, while all outgoing ones are kept.
    // They are gathered here because the wires are erased next.
    std::optional<std::uint32_t> pred;
    std::vector<std::uint32_t> succs;
    for (const auto& w : s.graph_wires) {
        if (w.to == id && !pred) pred = w.from;
        if (w.from == id) succs.push_back(w.to);
    }
    std::erase_if(s.graph_nodes, [id](const BlueprintNode& n) { return n.id == id; });
    std::erase_if(s.graph_wires, [id](const BlueprintWire& w) { return w.from == id || w.to == id; });

    if (splice && pred) {
        for (const std::uint32_t succ : succs) {
            // Joining must neither close a loop nor give a successor a second input. Removing node
            // 8 of the default graph joins 7 to both 9 and 10, as neither has another feed.
            if (wires_reach(s.graph_wires, *pred, succ)) continue;
            const bool fed = std::any_of(s.graph_wires.begin(), s.graph_wires.end(),
                                         [succ](const BlueprintWire& w) { return w.to == succ; });
            if (fed) continue;
            s.graph_wires.push_back({*pred, succ});
        }
    }
    if (ps.selected_node == id) ps.selected_node = s.graph_nodes.empty() ? 1 : s.graph_nodes.front().id;
}

void delete_selected_nodes(Settings& s, PatchState& ps, bool splice) {
    const auto ids = selection_ids(ps);
    // Without this check, deleting a selection of only Input and Output nodes would push a
    // snapshot of an unchanged graph and lose the redo history.
    const bool any = std::any_of(s.graph_nodes.begin(), s.graph_nodes.end(), [&](const BlueprintNode& n) {
        return contains(ids, n.id) && !is_end(n.kind);
    });
    if (!any) return;
    push_patch_undo(s, ps);
    // One snapshot covers the group. With splicing, each removal sees the wires left by the one
    // before: deleting 4 then 5 from the default graph joins 3 to 5, then 3 to 6.
    for (const auto id : ids) remove_patch_node(s, ps, id, splice);
    std::erase_if(ps.selected_nodes, [&](std::uint32_t id) { return !has_node(s.graph_nodes, id); });
    if (ps.selected_nodes.empty()) ps.selected_nodes = {ps.selected_node};
}

void delete_patch_node(Settings& s, PatchState& ps, std::uint32_t id) {
    const auto n = std::find_if(s.graph_nodes.begin(), s.graph_nodes.end(), [id](const BlueprintNode& x) { return x.id == id; });
    if (n == s.graph_nodes.end() || is_end(n->kind)) return;
    push_patch_undo(s, ps);
    remove_patch_node(s, ps, id, true);
    // The list may end up empty here; selection_ids then falls back to selected_node.
    std::erase(ps.selected_nodes, id);
}

void copy_patch_selection(const Settings& s, PatchState& ps) {
    const auto ids = selection_ids(ps);
    PatchClipboard clip;
    for (const auto& n : s.graph_nodes)
        if (contains(ids, n.id) && !is_end(n.kind)) clip.nodes.push_back(n);
    // Nothing copyable leaves the earlier clipboard in place.
    if (clip.nodes.empty()) return;
    auto copied = [&](std::uint32_t id) { return has_node(clip.nodes, id); };
    // Wires are copied only when both ends are, so a pasted group has no link to the rest of the
    // graph.
    for (const auto& w : s.graph_wires)
        if (copied(w.from) && copied(w.to)) clip.wires.push_back(w);
    ps.patch_clipboard = std::move(clip);
}

void paste_patch_clipboard(Settings& s, PatchState& ps) {
    if (!ps.patch_clipboard || ps.patch_clipboard->nodes.empty()) return;
    push_patch_undo(s, ps);
    const PatchClipboard& clip = *ps.patch_clipboard;
    // Ids are counted up from one start value. Copying 4 and 5 with their wire and pasting into
    // the default graph gives nodes 11 and 12 and a wire 11 to 12.
    std::uint32_t id = next_id(s.graph_nodes);
    std::map<std::uint32_t, std::uint32_t> renamed;
    std::vector<std::uint32_t> fresh;
    for (const auto& n : clip.nodes) {
        s.graph_nodes.push_back({id, n.kind, clamp_to(n.x + 0.04f, 0.02f, 0.92f), clamp_to(n.y + 0.05f, 0.04f, 0.86f)});
        renamed[n.id] = id;  // a later node with the same old id wins
        fresh.push_back(id);
        ++id;
    }
    for (const auto& w : clip.wires) {
        auto a = renamed.find(w.from);
        auto b = renamed.find(w.to);
        if (a != renamed.end() && b != renamed.end()) s.graph_wires.push_back({a->second, b->second});
    }
    ps.selected_nodes = fresh;
    ps.selected_node = fresh.front();
}

}  // namespace ombrix
