/*
 * Turns the drawn graph into a processing order and repairs graphs before use. compute_chain_order
 * finds the two ends and lets find_chain_path search between them, backtracking out of dead ends.
 * wires_reach answers the loop question for code that adds wires. Nodes are looked up by id with
 * linear scans, and the first match wins.
 */
#include "settings/patch_graph.hpp"

#include <algorithm>

namespace ombrix {

PatchGraph default_blueprint() {
    using K = BlueprintKind;
    // Limiter 8 feeds both Output and Studio. The search takes 8 to 9, so the order holds the
    // kinds Denoise, Gate, Eq, DeEss, Comp and Limiter.
    return {
        .nodes = {{1, K::Input, 0.02f, 0.30f},
                  {3, K::Denoise, 0.18f, 0.14f},
                  {4, K::Gate, 0.34f, 0.14f},
                  {5, K::Eq, 0.24f, 0.50f},
                  {6, K::DeEss, 0.40f, 0.50f},
                  {7, K::Comp, 0.56f, 0.50f},
                  {8, K::Limiter, 0.68f, 0.26f},
                  {9, K::Output, 0.84f, 0.26f},
                  {10, K::Studio, 0.84f, 0.64f}},
        .wires = {{1, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {8, 10}},
    };
}

namespace {

const BlueprintNode* find_node(std::span<const BlueprintNode> nodes, std::uint32_t id) {
    for (const auto& n : nodes)
        if (n.id == id) return &n;
    return nullptr;
}

const BlueprintNode* first_of_kind(std::span<const BlueprintNode> nodes, BlueprintKind kind) {
    for (const auto& n : nodes)
        if (n.kind == kind) return &n;
    return nullptr;
}

bool is_processor(BlueprintKind k) {
    auto v = static_cast<std::uint32_t>(k);
    return v >= 1 && v <= 9;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> compute_chain_order(std::span<const BlueprintNode> nodes,
                                                              std::span<const BlueprintWire> wires) {
    const auto* start = first_of_kind(nodes, BlueprintKind::Input);
    const auto* target = first_of_kind(nodes, BlueprintKind::Output);
    if (!start || !target) return std::nullopt;
    // The start is put on the path beforehand, because find_chain_path adds only the nodes it
    // steps to and would otherwise be able to loop back to it.
    std::vector<std::uint32_t> path{start->id};
    std::vector<std::uint32_t> order;
    path.reserve(kMaxPathNodes);
    order.reserve(kMaxOrderKinds);
    if (!find_chain_path(nodes, wires, start->id, target->id, path, order)) return std::nullopt;
    return order;
}

bool find_chain_path(std::span<const BlueprintNode> nodes, std::span<const BlueprintWire> wires,
                     std::uint32_t current, std::uint32_t target, std::vector<std::uint32_t>& path,
                     std::vector<std::uint32_t>& order) {
    // Tested before the length limit, so a path of exactly kMaxPathNodes that ends at the target
    // still counts.
    if (current == target) return true;
    if (path.size() >= kMaxPathNodes) return false;
    for (const auto& w : wires) {
        if (w.from != current) continue;
        const std::uint32_t next = w.to;
        // Skipping nodes already on the path keeps a loop in the wires from recursing forever.
        if (std::find(path.begin(), path.end(), next) != path.end()) continue;
        const auto* node = find_node(nodes, next);
        if (!node || node->kind == BlueprintKind::Studio) continue;
        path.push_back(next);
        // Output, and processors met once the order is full, join the path without an order entry.
        // Backtracking must then pop the path alone, or it would remove an earlier node's kind.
        bool recorded = false;
        if (is_processor(node->kind) && order.size() < kMaxOrderKinds) {
            order.push_back(static_cast<std::uint32_t>(node->kind));
            recorded = true;
        }
        if (find_chain_path(nodes, wires, next, target, path, order)) return true;
        if (recorded) order.pop_back();
        path.pop_back();
    }
    return false;
}

// Walks forward from b with an explicit stack. With wires 3 to 4 and 4 to 5, a = 5 and b = 3 gives
// true, while a = 3 and b = 5 gives false. The visited list ends the walk when the wires already
// contain a loop.
bool wires_reach(std::span<const BlueprintWire> wires, std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    std::vector<std::uint32_t> stack{b};
    std::vector<std::uint32_t> visited;
    while (!stack.empty()) {
        const std::uint32_t c = stack.back();
        stack.pop_back();
        if (c == a) return true;
        if (std::find(visited.begin(), visited.end(), c) != visited.end()) continue;
        visited.push_back(c);
        for (const auto& w : wires)
            if (w.from == c) stack.push_back(w.to);
    }
    return false;
}

void sanitize_patch(std::vector<BlueprintNode>& nodes, std::vector<BlueprintWire>& wires,
                    std::uint32_t& selected_node) {
    if (nodes.empty()) {
        auto g = default_blueprint();
        nodes = std::move(g.nodes);
        wires = std::move(g.wires);
    }
    // The ids are collected first because the loop below erases from nodes.
    std::vector<std::uint32_t> hpf;
    for (const auto& n : nodes)
        if (n.kind == BlueprintKind::Hpf) hpf.push_back(n.id);
    for (const std::uint32_t h : hpf) {
        // Neighbours are read afresh for each Hpf, so chained ones collapse: 1 to 2 to 11 to 3,
        // with 2 and 11 being Hpf, becomes 1 to 11 to 3 and then 1 to 3.
        std::vector<std::uint32_t> preds, succs;
        for (const auto& w : wires) {
            if (w.to == h) preds.push_back(w.from);
            if (w.from == h) succs.push_back(w.to);
        }
        std::erase_if(wires, [h](const BlueprintWire& w) { return w.from == h || w.to == h; });
        for (const auto p : preds)
            for (const auto s : succs) {
                const BlueprintWire joined{p, s};
                // Joins each predecessor to each successor, leaving out self-wires and wires that
                // already exist.
                if (p != s && std::find(wires.begin(), wires.end(), joined) == wires.end())
                    wires.push_back(joined);
            }
        std::erase_if(nodes, [h](const BlueprintNode& n) { return n.id == h; });
    }
    // A graph made only of Hpf nodes is empty by now, so there is no front node to select.
    if (nodes.empty())
        selected_node = 1;
    else if (!find_node(nodes, selected_node))
        selected_node = nodes.front().id;
}

}  // namespace ombrix
