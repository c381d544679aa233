#include <gtest/gtest.h>

#include "settings/patch_graph.hpp"

namespace ombrix {
namespace {

using K = BlueprintKind;
using Order = std::optional<std::vector<std::uint32_t>>;

// A chain 1 (Input) -> 2.. (the given kinds) -> last (Output), ids in order.
PatchGraph chain_of(const std::vector<K>& kinds) {
    PatchGraph g;
    g.nodes.push_back({1, K::Input, 0, 0});
    std::uint32_t id = 2;
    for (auto k : kinds) g.nodes.push_back({id++, k, 0, 0});
    g.nodes.push_back({id, K::Output, 0, 0});
    for (std::uint32_t i = 1; i < id; ++i) g.wires.push_back({i, i + 1});
    return g;
}

struct OrderCase {
    const char* name;
    PatchGraph graph;
    Order order;
};

std::vector<OrderCase> order_cases() {
    std::vector<OrderCase> cases;
    const auto def = default_blueprint();
    cases.push_back({"default", def, std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7}});

    auto rewired = def;  // compressor moved ahead of the gate
    rewired.wires = {{1, 3}, {3, 7}, {7, 4}, {4, 5}, {5, 6}, {6, 8}, {8, 9}, {8, 10}};
    cases.push_back({"rewired", rewired, std::vector<std::uint32_t>{2, 6, 3, 4, 5, 7}});

    auto cut = def;
    std::erase(cut.wires, BlueprintWire{5, 6});
    cases.push_back({"cut", cut, std::nullopt});

    // A loop back from the gate to the denoiser is skipped; the search goes on to the output.
    auto cycle = def;
    cycle.wires = {{1, 3}, {3, 4}, {4, 3}, {4, 9}};
    cases.push_back({"cycle passed by", cycle, std::vector<std::uint32_t>{2, 3}});
    auto closed = def;
    closed.wires = {{1, 3}, {3, 4}, {4, 3}};
    cases.push_back({"cycle without exit", closed, std::nullopt});

    // The Studio node is never entered, even when it leads on to the output.
    auto studio = def;
    studio.wires = {{1, 10}, {10, 9}};
    cases.push_back({"through studio only", studio, std::nullopt});
    auto studio_first = def;
    studio_first.wires = {{1, 10}, {10, 9}, {1, 5}, {5, 9}};
    cases.push_back({"studio branch first", studio_first, std::vector<std::uint32_t>{4}});

    cases.push_back({"empty", PatchGraph{}, std::nullopt});

    auto dead = def;  // 1->5->6 dead-ends; its kinds are taken back
    dead.wires = {{1, 5}, {5, 6}, {1, 3}, {3, 9}};
    cases.push_back({"dead branch", dead, std::vector<std::uint32_t>{2}});

    auto no_input = def;
    std::erase_if(no_input.nodes, [](const BlueprintNode& n) { return n.kind == K::Input; });
    cases.push_back({"no input", no_input, std::nullopt});
    auto no_output = def;
    std::erase_if(no_output.nodes, [](const BlueprintNode& n) { return n.kind == K::Output; });
    cases.push_back({"no output", no_output, std::nullopt});

    cases.push_back({"input straight to output", chain_of({}), std::vector<std::uint32_t>{}});

    std::vector<K> fourteen(14, K::Gate);
    fourteen[0] = K::AiVoice;
    fourteen[12] = K::Comp;
    std::vector<std::uint32_t> twelve(12, 3);
    twelve[0] = 9;
    cases.push_back({"fourteen processors", chain_of(fourteen), twelve});

    // 30 processors make a path of 32 nodes; 31 make 33.
    cases.push_back({"32-node path", chain_of(std::vector<K>(30, K::Eq)), std::vector<std::uint32_t>(12, 4)});
    cases.push_back({"33-node path", chain_of(std::vector<K>(31, K::Eq)), std::nullopt});

    auto two_outputs = chain_of({K::Gate, K::Output, K::Comp});  // ids 1..5: 3 is a second Output
    two_outputs.nodes[2].kind = K::Output;
    two_outputs.nodes[4].kind = K::Comp;
    two_outputs.nodes.push_back({6, K::Output, 0, 0});
    two_outputs.wires.push_back({5, 6});
    // The first Output in list order (id 3) is the target.
    cases.push_back({"two outputs, first is target", two_outputs, std::vector<std::uint32_t>{3}});
    auto pass_output = two_outputs;
    std::swap(pass_output.nodes[2], pass_output.nodes[5]);  // now id 6 is the first Output
    cases.push_back({"other output passed through", pass_output, std::vector<std::uint32_t>{3, 6, 6}});

    auto dangling = def;  // a wire to a node that does not exist is skipped
    dangling.wires.insert(dangling.wires.begin(), BlueprintWire{1, 77});
    cases.push_back({"wire to missing node", dangling, std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7}});
    return cases;
}

TEST(PatchGraph, ProcessingOrderTable) {
    for (const auto& c : order_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compute_chain_order(c.graph.nodes, c.graph.wires), c.order);
    }
}

TEST(PatchGraph, DefaultGraphShape) {
    const auto g = default_blueprint();
    ASSERT_EQ(g.nodes.size(), 9u);
    EXPECT_EQ(g.nodes[0], (BlueprintNode{1, K::Input, 0.02f, 0.30f}));
    EXPECT_EQ(g.nodes[8], (BlueprintNode{10, K::Studio, 0.84f, 0.64f}));
    EXPECT_EQ(g.wires.size(), 8u);
    EXPECT_EQ(g.wires.back(), (BlueprintWire{8, 10}));
    for (const auto& n : g.nodes) EXPECT_NE(n.id, 2u);
}

TEST(PatchGraph, WiresReach) {
    const auto g = default_blueprint();
    EXPECT_TRUE(wires_reach(g.wires, 5, 5));
    EXPECT_FALSE(wires_reach(g.wires, 1, 8));  // 1 -> 8 is allowed
    EXPECT_TRUE(wires_reach(g.wires, 8, 1));   // 8 -> 1 would close a cycle
    EXPECT_TRUE(wires_reach(g.wires, 10, 3));
    EXPECT_FALSE(wires_reach(g.wires, 3, 10));
    // A cycle already in the wires ends the walk.
    const std::vector<BlueprintWire> loop{{1, 2}, {2, 1}};
    EXPECT_FALSE(wires_reach(loop, 3, 1));
}

TEST(PatchGraph, SanitizeRemovesHpfAndJoinsNeighbours) {
    PatchGraph g{{{1, K::Input, 0, 0}, {2, K::Hpf, 0, 0}, {3, K::Gate, 0, 0}, {4, K::Eq, 0, 0}},
                 {{1, 2}, {2, 3}, {2, 4}}};
    std::uint32_t selected = 2;
    sanitize_patch(g.nodes, g.wires, selected);
    EXPECT_EQ(g.wires, (std::vector<BlueprintWire>{{1, 3}, {1, 4}}));
    ASSERT_EQ(g.nodes.size(), 3u);
    EXPECT_EQ(selected, 1u);  // the removed node's selection moves to the first node

    // A join that already exists is not doubled, and no node is joined to itself.
    PatchGraph h{{{1, K::Input, 0, 0}, {2, K::Hpf, 0, 0}, {3, K::Gate, 0, 0}}, {{1, 3}, {1, 2}, {2, 3}, {3, 2}, {2, 1}}};
    std::uint32_t sel = 3;
    sanitize_patch(h.nodes, h.wires, sel);
    EXPECT_EQ(h.wires, (std::vector<BlueprintWire>{{1, 3}, {3, 1}}));
    EXPECT_EQ(sel, 3u);
}

TEST(PatchGraph, SanitizeOnlyHpfThenEmpty) {
    PatchGraph g{{{4, K::Hpf, 0, 0}, {5, K::Hpf, 0, 0}}, {{4, 5}}};
    std::uint32_t selected = 4;
    sanitize_patch(g.nodes, g.wires, selected);
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_TRUE(g.wires.empty());
    EXPECT_EQ(selected, 1u);
    sanitize_patch(g.nodes, g.wires, selected);  // the next call installs the default graph
    EXPECT_EQ(g, default_blueprint());
    EXPECT_EQ(selected, 1u);
}

}  // namespace
}  // namespace ombrix
