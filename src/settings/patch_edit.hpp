#pragma once
// Edits of the patch graph in the live Settings, with the selection, the clipboard and the
// undo history the application keeps beside it (none of which is stored).
#include <cstdint>
#include <optional>
#include <vector>

#include "settings/patch_graph.hpp"
#include "settings/settings.hpp"

namespace ombrix {

inline constexpr std::size_t kPatchUndoLimit = 60;

struct GraphSnapshot {
    std::vector<BlueprintNode> nodes;
    std::vector<BlueprintWire> wires;
    bool operator==(const GraphSnapshot&) const = default;
};

struct PatchClipboard {
    std::vector<BlueprintNode> nodes;
    std::vector<BlueprintWire> wires;
    bool operator==(const PatchClipboard&) const = default;
};

struct CanvasMenu {
    bool open = false;
    float x = 0.0f;
    float y = 0.0f;
};

// The patch fields of the application state.
struct PatchState {
    std::uint32_t selected_node = 3;  // the Denoise node of the default graph
    std::vector<std::uint32_t> selected_nodes{3};
    std::vector<GraphSnapshot> patch_undo;  // newest last
    std::vector<GraphSnapshot> patch_redo;  // newest last
    std::optional<PatchClipboard> patch_clipboard;
    CanvasMenu canvas_menu;
};

struct SpliceWire {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
};

void sanitize_patch(Settings& s, PatchState& ps);
void push_patch_undo(const Settings& s, PatchState& ps);
void undo_patch(Settings& s, PatchState& ps);
void redo_patch(Settings& s, PatchState& ps);
void add_patch_node(Settings& s, PatchState& ps, BlueprintKind kind, float x, float y,
                    std::optional<SpliceWire> splice = std::nullopt);
// Takes no undo snapshot; callers removing one node push one first.
void remove_patch_node(Settings& s, PatchState& ps, std::uint32_t id, bool splice);
void delete_selected_nodes(Settings& s, PatchState& ps, bool splice);
// Every road that removes one node: one undo snapshot, then the node goes with its neighbours
// spliced together. Input and Output nodes, and ids no node has, are left alone (no snapshot).
void delete_patch_node(Settings& s, PatchState& ps, std::uint32_t id);
void copy_patch_selection(const Settings& s, PatchState& ps);
void paste_patch_clipboard(Settings& s, PatchState& ps);

}  // namespace ombrix
