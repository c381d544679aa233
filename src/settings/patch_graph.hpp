#pragma once
// The patch graph: nodes and wires on the PATCH canvas. The engine never sees it; it only
// gets the processing order, the processor kinds met on the first wired path from the
// Input node to the Output node.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "settings/config.hpp"

namespace ombrix {

struct PatchGraph {
    std::vector<BlueprintNode> nodes;
    std::vector<BlueprintWire> wires;
    bool operator==(const PatchGraph&) const = default;
};

// The longest path the order search walks, both ends included.
inline constexpr std::size_t kMaxPathNodes = 32;
// The most processor kinds an order holds.
inline constexpr std::size_t kMaxOrderKinds = 12;

PatchGraph default_blueprint();

// Processor kinds (1..9, at most 12) along the first wired path from the first Input node to
// the first Output node; nothing when either is missing or no path exists.
std::optional<std::vector<std::uint32_t>> compute_chain_order(std::span<const BlueprintNode> nodes,
                                                              std::span<const BlueprintWire> wires);

// Depth-first step of the order search, in wire-list order. `path` and `order` are extended and
// shrunk in place; on success they hold the path found.
bool find_chain_path(std::span<const BlueprintNode> nodes, std::span<const BlueprintWire> wires,
                     std::uint32_t current, std::uint32_t target, std::vector<std::uint32_t>& path,
                     std::vector<std::uint32_t>& order);

// True when a == b or a can be reached from b along wires: a wire a -> b would close a cycle.
bool wires_reach(std::span<const BlueprintWire> wires, std::uint32_t a, std::uint32_t b);

// Keeps a graph usable: an empty graph becomes the default one, Hpf nodes are taken out with
// their neighbours joined, and `selected_node` is pointed at a node that exists.
void sanitize_patch(std::vector<BlueprintNode>& nodes, std::vector<BlueprintWire>& wires,
                    std::uint32_t& selected_node);

}  // namespace ombrix
