// The canvas's pure parts: wire shapes, points along them, the wire under the pointer, the
// path, card texts, the view layout and AUTO-ALIGN.
#include <gtest/gtest.h>

#include "settings/patch_graph.hpp"
#include "ui/patch/geometry.hpp"

using namespace ombrix;
using namespace ombrix::ui;

// A target 20 px to the right still gets the 33-point curve, and at 19 px the 31-point detour
// takes over. The last index, 32 or 30, must land exactly on the end point.
TEST(WireShape, ForwardAndBackward) {
    Polyline f = wire_bezier_points({0, 0}, {20, 0});
    EXPECT_EQ(f.n, 33u);
    EXPECT_EQ(f.p[32], (Pt{20, 0}));
    Polyline b = wire_bezier_points({0, 0}, {19, 0});
    EXPECT_EQ(b.n, 31u) << "19 px right is a backward wire";
    EXPECT_FLOAT_EQ(b.p[14].y, 56) << "route below both cards";
    // With ends at heights 0 and 100 the detour crosses at (0 + 100) / 2 = 50. The wire before had
    // both ends at 0, where a midpoint would run straight through the cards, so it drops to 56.
    b = wire_bezier_points({200, 0}, {0, 100});
    EXPECT_FLOAT_EQ(b.p[14].y, 50) << "route through the midpoint height";
    EXPECT_EQ(b.p[30], (Pt{0, 100}));
}

// The line is 20 long, so 0.75 lies 15 along it: 5 past the corner, at (10, 5), heading down.
// Fractions outside 0 to 1 clamp to the ends, and an empty line yields the origin.
TEST(WireShape, PointAlong) {
    const Pt line[] = {{0, 0}, {10, 0}, {10, 10}};
    EXPECT_EQ(polyline_point_at(line, 0).point, (Pt{0, 0}));
    EXPECT_EQ(polyline_point_at(line, -1).point, (Pt{0, 0}));
    EXPECT_EQ(polyline_point_at(line, 2).point, (Pt{10, 10}));
    const PointDir m = polyline_point_at(line, 0.75f);
    EXPECT_EQ(m.point, (Pt{10, 5}));
    EXPECT_EQ(m.dir, (Pt{0, 1}));
    EXPECT_EQ(polyline_point_at({}, 0.5f).point, (Pt{0, 0}));
}

TEST(WireShape, HitTestAndPath) {
    PatchGraph g = default_blueprint();
    const Placement pl{0, 0, 0, 0, 1};
    const Polyline w = wire_polyline(pl, g.nodes[0], g.nodes[1]);
    const Pt mid = polyline_point_at(w.points(), 0.5f).point;
    // The result is an index into the wire list, so 0 is a real hit and a miss has to be nullopt.
    EXPECT_EQ(wire_hit_test(g.nodes, g.wires, mid, pl), 0u);
    EXPECT_EQ(wire_hit_test(g.nodes, g.wires, {mid.x, mid.y + 30}, pl), std::nullopt);
    g.nodes.erase(g.nodes.begin() + 1);  // Denoise gone: its wires report nothing
    EXPECT_EQ(wire_hit_test(g.nodes, g.wires, mid, pl), std::nullopt);

    g = default_blueprint();
    PathIds p = chain_path_ids(g.nodes, g.wires);
    EXPECT_EQ(p.n, 8u);
    EXPECT_EQ(p.index_of(3), 1);
    EXPECT_FALSE(p.contains(10)) << "Studio is never on the path";
    // A dead-end branch listed first: no backtracking.
    g.wires.insert(g.wires.begin(), BlueprintWire{1, 10});
    g.nodes.push_back({11, BlueprintKind::Gate, 0, 0});
    // Inserted ahead of the wire to 10, so this is the first one leaving node 1. Node 11 exists
    // but has no wire out; the full chain is still in the list, yet the result is empty, not
    // partial.
    g.wires.insert(g.wires.begin(), BlueprintWire{1, 11});
    EXPECT_EQ(chain_path_ids(g.nodes, g.wires).n, 0u);
}

TEST(CardText, TitlesBodiesAndBypass) {
    Settings s;
    s.eq_bands.resize(5);
    const CardLive live;
    struct Case {
        BlueprintKind k;
        int index;
        std::string title, body;
    };
    // Twenty letters, of which the card shows the first twelve, up to "l".
    s.ai_model = "abcdefghijklmnopqrst";
    s.ai_on = true;
    // An index of 0 or -1 leaves the number out of the title. The bytes C2 B7 are a middle dot in
    // UTF-8; the space after them also ends the hex escape, which would otherwise swallow a
    // following digit.
    const Case cases[] = {
        {BlueprintKind::Denoise, 1, "#1 DENOISE", "FAST \xC2\xB7 20ms"},
        {BlueprintKind::Gate, 2, "#2 GATE", "-50 dB \xC2\xB7 OPEN"},
        {BlueprintKind::Eq, -1, "EQ // PRO", "HPF 80Hz \xC2\xB7 5B"},
        {BlueprintKind::DeEss, 4, "#4 DE-ESS", "BYPASSED"},
        {BlueprintKind::Input, 0, "INPUT", "CH1 \xC2\xB7 +0.0 dB"},
        {BlueprintKind::AiVoice, 5, "#5 AI VOICE", "abcdefghijkl \xC2\xB7 +0st"},
        {BlueprintKind::Studio, -1, "STUDIO REC", "Book / Singing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(card_title(c.k, c.index).view(), c.title);
        EXPECT_EQ(body_text(c.k, s, live).view(), c.body);
    }
    // The Output card takes its BYPASSED text from the mute switch.
    s.muted = true;
    EXPECT_EQ(body_text(BlueprintKind::Output, s, live).view(), "BYPASSED");
    EXPECT_EQ(header_colour(BlueprintKind::Gate, palette_for(true)), (Color{56, 62, 74, 255}));
    EXPECT_EQ(header_colour(BlueprintKind::Gate, palette_for(false)), (Color{38, 42, 48, 255}));
}

TEST(ViewLayout, DefaultGraphFitsWithoutOverlaps) {
    // The body of a 1080 × 660 window (top bar above, 10 points in on every side).
    // The body's top as the window lays it out while no status line shows.
    for (const float top : {48.0f, 50.0f}) {
        const Rect body{10, top, 1070, 650};
        const PatchGraph g = default_blueprint();
        const float hint_w = 84 * 5.72f;
        const PatchLayout L = patch_layout(body, 286, false, graph_bottom(g.nodes, 1, 0), hint_w);
        // Placing the cards from the canvas corner puts them in the same coordinates as the
        // toolbar and hint rectangles.
        const Placement pl{L.canvas.l, L.canvas.t, 0, 0, 1};
        // The comparisons are strict, so rectangles that merely share an edge do not overlap.
        auto overlaps = [](const Rect& a, const Rect& b) { return a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b; };
        EXPECT_FALSE(overlaps(L.toolbar, L.hint));
        for (const auto& n : g.nodes) {
            const Rect r = pl.card(n);
            EXPECT_TRUE(r.l >= L.canvas.l && r.r <= L.canvas.r && r.t >= L.canvas.t && r.b <= L.canvas.b)
                << "card " << n.id << " at body top " << top;
            EXPECT_FALSE(overlaps(r, L.toolbar)) << n.id;
            EXPECT_FALSE(overlaps(r, L.hint)) << n.id;
            // Comparing only with higher ids tests each pair once and keeps a card from being
            // tested against itself.
            for (const auto& o : g.nodes)
                if (o.id > n.id) EXPECT_FALSE(overlaps(r, pl.card(o))) << "cards " << n.id << " and " << o.id;
        }
        // The strip may give up some of its stored 286 to make room for the cards, but not go
        // below 245.
        EXPECT_GE(L.strip_h, 245);
    }
    // A tall window keeps the stored strip height.
    EXPECT_FLOAT_EQ(patch_layout({0, 0, 1000, 900}, 286, false, 330, 480).strip_h, 286);
    // A stored height of 100 is too small here and is raised to 270.
    EXPECT_FLOAT_EQ(patch_layout({0, 0, 1000, 900}, 100, true, 330, 480).strip_h, 270);
    // In a body 300 tall, a strip of 286 would leave 14 for the canvas, which keeps 160 instead.
    EXPECT_FLOAT_EQ(patch_layout({0, 0, 1000, 300}, 286, false, 330, 480).canvas.h(), 160);
}

// The columns leave 14 between them: 1000 - 250 - 14 = 736. At 500 wide the inspector holds 290
// and the presets shrink from 250 to 196. A wish of 900 is cut to pmax, 450.
TEST(ViewLayout, StripColumns) {
    StripColumns c = strip_columns(1000, 250);
    EXPECT_FLOAT_EQ(c.pmax, 450);
    EXPECT_FLOAT_EQ(c.presets, 250);
    EXPECT_FLOAT_EQ(c.inspector, 736);
    c = strip_columns(500, 250);
    EXPECT_FLOAT_EQ(c.presets, 196);
    EXPECT_FLOAT_EQ(c.inspector, 290);
    EXPECT_FLOAT_EQ(strip_columns(1000, 900).presets, 450);
}

TEST(AutoAlign, TwoRowsAndParking) {
    PatchGraph g = default_blueprint();
    auto_align(g.nodes, g.wires);
    // Looks nodes up by id after each alignment, so their order in the list doesn't matter. The id
    // must exist, as the pointer is used unchecked.
    auto at = [&](std::uint32_t id) { return Pt{find_node(g.nodes, id)->x, find_node(g.nodes, id)->y}; };
    EXPECT_FLOAT_EQ(at(5).x, 0.665f);
    EXPECT_FLOAT_EQ(at(5).y, 0.12f);
    EXPECT_FLOAT_EQ(at(6).x, 0.08f);
    EXPECT_FLOAT_EQ(at(9).x, 0.725f);
    EXPECT_FLOAT_EQ(at(9).y, 0.62f);
    EXPECT_EQ(at(10), (Pt{0.9f, 0.86f}));
    // Without wires there is no path, so nodes that stood in the two rows are parked at 1.05 as
    // well.
    g.wires.clear();
    auto_align(g.nodes, g.wires);
    EXPECT_FLOAT_EQ(at(1).y, 1.05f);
    EXPECT_FLOAT_EQ(at(9).y, 1.05f);
}
