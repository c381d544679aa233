// The curve editor's gestures as pointer scripts on a headless toolkit context, each with the
// band list and selection it must leave; the plot geometry, hit test and readout.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ui/eq/curve.hpp"
#include "widgets/gui.hpp"

using namespace ombrix;
using namespace ombrix::ui;
using ombrix::test::Gui;

namespace ombrix {
// Drives the curve editor with simulated pointer input and compares the bands, selection, solo and
// drag it leaves with expected values; further tests check the geometry, hit test and readout
// directly. Editor owns the state that eq_curve changes, and each frame draws from it again. A
// gesture case prepares an Editor, draws one frame, works out the expected bands from the starting
// positions, and only then runs its script. Expected values pass through the same geometry and
// whole-pixel rounding as the pointer.
void PrintTo(const EqBandCfg& b, std::ostream* os) {
    *os << "{" << b.freq << " Hz, " << b.gain_db << " dB, q " << b.q << ", shape " << int(b.shape) << ", "
        << (b.enabled ? "on" : "off") << "}";
}
}  // namespace ombrix

namespace {

const Palette kDark = palette_for(true);
constexpr float kHeight = 300;  // the curve fills the 800-px test window's width from (0, 0)

std::vector<EqBandCfg> five() {
    return {{100, 3, 0.7f, EqShape::LowShelf, true},
            {300, 0, 1, EqShape::Bell, true},
            {1000, 6, 1, EqShape::Bell, true},
            {3500, -6, 1, EqShape::Bell, true},
            {9000, 0, 0.7f, EqShape::HighShelf, true}};
}

// Holds what the editor keeps between frames. draw builds new arguments each time, but they refer
// back to these members, which is how a gesture's effect reaches the test. g must describe the
// same rectangle and gain range that draw uses, or the scripts would aim at the wrong pixels.
struct Editor {
    Settings s = settings_default();
    std::size_t selected = 0;
    std::optional<std::size_t> solo, drag;
    bool wide = false;
    Bands in{}, out{};
    std::vector<SpectrumRow> history;
    CurveGeometry g = curve_geometry(Rect{0, 0, 800, kHeight}, false);

    void draw() {
        EqCurveArgs a{s, {selected, solo, drag}, wide, true, in, out, history, 0};
        eq_curve(a, kDark, kHeight);
    }
    // Computed from the current bands, so the answer moves once a drag has changed the band.
    ImVec2 handle(std::size_t i) const { return {g.x_of(s.eq_bands[i].freq), g.handle_y(s.eq_bands[i])}; }
};

using Body = std::function<void()>;

// Press at a, move to b in steps, release.
void drag_to(Gui& gui, ImVec2 a, ImVec2 b, const Body& body, bool shift = false) {
    gui.modifiers(false, shift);
    gui.move(a.x, a.y);
    // Draws once with the pointer at the start before pressing, so the toolkit has the new
    // position when the button goes down.
    gui.frame(body);
    gui.button(0, true);
    gui.frame(body);
    // The sixth step lands on b, so the release happens there without a further move.
    for (int i = 1; i <= 6; ++i) {
        gui.move(a.x + (b.x - a.x) * float(i) / 6, a.y + (b.y - a.y) * float(i) / 6);
        gui.frame(body);
    }
    gui.button(0, false);
    gui.frame(body);
    gui.modifiers(false, false);
    gui.settle(body);
}

// Nearest half, with ties away from zero: 4.3 gives 4.5 and -7.3 gives -7.5.
float round_half(float v) { return std::round(v * 2) / 2; }
// The toolkit takes the pointer at whole pixels.
float px(float v) { return std::floor(v); }

}  // namespace

TEST(CurveGestures, PointerScriptsLeaveTheirBands) {
    struct Case {
        const char* name;
        std::function<void(Editor&)> setup;
        std::function<void(Gui&, Editor&, const Body&)> script;
        std::function<void(std::vector<EqBandCfg>&, Editor&)> expect;  // edits the start bands into the result
        std::size_t selected;
        std::optional<std::size_t> solo;
    };
    const Case cases[] = {
        {"click near a handle selects it", {},
         [](Gui& g, Editor& e, const Body& b) { g.click(e.handle(2).x + 6, e.handle(2).y + 6, b); }, {}, 2, {}},
        {"click far from every handle keeps the selection", [](Editor& e) { e.selected = 4; },
         [](Gui& g, Editor& e, const Body& b) { g.click(e.g.x_of(1000), 20, b); }, {}, 4, {}},
        {"drag moves a bell in frequency and half-dB gain",
         {},
         [](Gui& g, Editor& e, const Body& b) { drag_to(g, e.handle(2), {e.g.x_of(2000) + 0.3f, e.g.y_of(4.3f)}, b); },
         [](auto& bands, Editor& e) {
             bands[2].freq = std::round(e.g.f_of(px(e.g.x_of(2000) + 0.3f)));
             // 12 dB spans 0.336 × 300 = 100.8 px, so one pixel is about 0.12 dB. Flooring y can
             // raise 4.3 to at most about 4.42, which still rounds to 4.5.
             bands[2].gain_db = round_half(e.g.g_of(px(e.g.y_of(4.3f))));
         },
         2, {}},
        {"dragging to the top edge gives +12 dB, not more", {},
         [](Gui& g, Editor& e, const Body& b) { drag_to(g, e.handle(1), {e.handle(1).x, 1}, b); },
         [](auto& bands, Editor& e) {
             bands[1].gain_db = 12;
             // A vertical drag changes the frequency too, because the handle's x is floored to a
             // whole pixel and read back. The start value of 300 Hz cannot simply be expected
             // here.
             bands[1].freq = std::round(e.g.f_of(px(e.handle(1).x)));
         },
         1, {}},
        {"with the wide range the top edge gives +18 dB",
         [](Editor& e) {
             // Both must change together: wide sets the range the editor draws with, g the one the
             // script and the expected values use.
             e.wide = true;
             e.g = curve_geometry(Rect{0, 0, 800, kHeight}, true);
         },
         [](Gui& g, Editor& e, const Body& b) { drag_to(g, e.handle(1), {e.handle(1).x, 1}, b); },
         [](auto& bands, Editor& e) {
             bands[1].gain_db = 18;
             bands[1].freq = std::round(e.g.f_of(px(e.handle(1).x)));
         },
         1, {}},
        {"Shift keeps the frequency's fraction and moves in 0.1 dB", {},
         [](Gui& g, Editor& e, const Body& b) { drag_to(g, e.handle(2), {e.g.x_of(1234) + 0.37f, e.g.y_of(2.23f)}, b, true); },
         [](auto& bands, Editor& e) {
             bands[2].freq = e.g.f_of(px(e.g.x_of(1234) + 0.37f));
             // A pixel is wider than the 0.1 dB step here, so flooring can change the rounded
             // gain. The expectation has to go through px as well.
             bands[2].gain_db = std::round(e.g.g_of(px(e.g.y_of(2.23f))) * 10) / 10;
         },
         2, {}},
        {"a low-cut band moves only in frequency, and never below 40 Hz",
         [](Editor& e) { e.s.eq_bands[0] = {200, 5, 0.7f, EqShape::LowCut, true}; },
         [](Gui& g, Editor& e, const Body& b) { drag_to(g, e.handle(0), {-30, 40}, b); },
         [](auto& bands, Editor&) { bands[0] = {40, 5, 0.7f, EqShape::LowCut, true}; }, 0, {}},
        {"wheel up near a handle multiplies its Q by 1.12", {},
         [](Gui& g, Editor& e, const Body& b) { g.wheel(e.handle(3).x, e.handle(3).y + 10, 1, b); },
         [](auto& bands, Editor&) { bands[3].q = 1.12f; }, 3, {}},
        {"wheel down away from the handles reshapes the selected band", [](Editor& e) { e.selected = 4; },
         [](Gui& g, Editor& e, const Body& b) { g.wheel(e.g.x_of(1000), 20, -1, b); },
         [](auto& bands, Editor&) { bands[4].q = 0.7f * 0.8928571f; }, 4, {}},
        {"Q stops at 12", [](Editor& e) { e.s.eq_bands[2].q = 11.5f; },
         [](Gui& g, Editor& e, const Body& b) { g.wheel(e.handle(2).x, e.handle(2).y, 1, b); },
         [](auto& bands, Editor&) { bands[2].q = 12; }, 2, {}},
        {"double-click away from the handles adds a bell there", {},
         [](Gui& g, Editor& e, const Body& b) { g.double_click(e.g.x_of(5000), e.g.y_of(-7.3f), b); },
         [](auto& bands, Editor& e) {
             // The new band goes to the end of the list, at index 5, and becomes the selection.
             bands.push_back({std::round(e.g.f_of(px(e.g.x_of(5000)))), round_half(e.g.g_of(px(e.g.y_of(-7.3f)))),
                              1.4f, EqShape::Bell, true});
         },
         5, {}},
        {"double-click on a bell sets its gain to 0 and keeps its frequency", {},
         [](Gui& g, Editor& e, const Body& b) { g.double_click(e.handle(2).x, e.handle(2).y, b); },
         [](auto& bands, Editor&) { bands[2].gain_db = 0; }, 2, {}},
        {"double-click on a low-cut switches it off, a second one on again",
         [](Editor& e) { e.s.eq_bands[0].shape = EqShape::LowCut; },
         [](Gui& g, Editor& e, const Body& b) {
             g.double_click(e.handle(0).x, e.handle(0).y, b);
             // Two toggles leave the same bands as none, so only this check in between shows that
             // the first one worked. A failure returns from the lambda alone; the comparisons
             // after the script still run.
             ASSERT_FALSE(e.s.eq_bands[0].enabled);
             g.double_click(e.handle(0).x, e.handle(0).y, b);
         },
         [](auto& bands, Editor&) { bands[0].shape = EqShape::LowCut; }, 0, {}},
        {"double-click away with 12 bands adds nothing",
         [](Editor& e) { e.s.eq_bands.resize(12, EqBandCfg{1000, 6, 1, EqShape::Bell, true}); },
         [](Gui& g, Editor& e, const Body& b) { g.double_click(e.g.x_of(100), e.g.y_of(-9), b); },
         [](auto& bands, Editor&) { bands.resize(12, EqBandCfg{1000, 6, 1, EqShape::Bell, true}); }, 0, {}},
        {"right-click removes a band; the solo above it moves with its band",
         [](Editor& e) {
             // Removing index 1 shifts the later bands down by one, so solo goes from 4 to 3 and
             // the selection from 3 to 2.
             e.solo = 4;
             e.selected = 3;
         },
         [](Gui& g, Editor& e, const Body& b) { g.click(e.handle(1).x, e.handle(1).y, b, 1); },
         [](auto& bands, Editor&) { bands.erase(bands.begin() + 1); }, 2, 3},
        {"right-click on the soloed band clears the solo; the selection takes its place",
         [](Editor& e) {
             e.solo = 4;
             // After the removal index 4 no longer exists, so the selection falls back to 3, the
             // new last band.
             e.selected = 4;
         },
         [](Gui& g, Editor& e, const Body& b) { g.click(e.handle(4).x, e.handle(4).y, b, 1); },
         [](auto& bands, Editor&) { bands.pop_back(); }, 3, {}},
        {"right-click on the only band leaves it", [](Editor& e) { e.s.eq_bands.resize(1); },
         [](Gui& g, Editor& e, const Body& b) { g.click(e.handle(0).x, e.handle(0).y, b, 1); },
         [](auto& bands, Editor&) { bands.resize(1); }, 0, {}},
        {"an empty list is replaced by the five defaults", [](Editor& e) { e.s.eq_bands.clear(); },
         [](Gui& g, Editor&, const Body& b) { g.frame(b); },
         [](auto& bands, Editor&) { bands = default_eq_bands({0, 0, 0, 0, 0}); }, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gui gui;
        Editor e;
        e.s.eq_bands = five();
        if (c.setup) c.setup(e);
        const Body body = [&] { e.draw(); };
        gui.frame(body);
        auto want = five();
        // Must run before the script: several expectations read handle positions, and those move
        // with the bands once the gesture has run.
        if (c.expect) c.expect(want, e);
        c.script(gui, e, body);
        EXPECT_EQ(e.s.eq_bands, want);
        EXPECT_EQ(e.selected, c.selected);
        EXPECT_EQ(e.solo, c.solo);
        EXPECT_FALSE(e.drag) << "the drag ends with the drag";
    }
}

TEST(CurveGestures, TheDraggedBandIsMarkedOnlyWhileTheDragLasts) {
    Gui gui;
    Editor e;
    e.s.eq_bands = five();
    const Body body = [&] { e.draw(); };
    gui.frame(body);
    // Taken once before the press, since handle(3) would follow the band during the drag.
    const ImVec2 h = e.handle(3);
    gui.move(h.x + 20, h.y);  // within 36 px: a drag may start this far off
    gui.frame(body);
    gui.button(0, true);
    gui.frame(body);
    for (int i = 1; i <= 4; ++i) {
        gui.move(h.x + 20 + 10.0f * float(i), h.y);
        gui.frame(body);
    }
    EXPECT_EQ(e.drag, 3u);
    EXPECT_EQ(e.selected, 3u);
    gui.button(0, false);
    gui.frame(body);
    EXPECT_FALSE(e.drag);
}

TEST(CurveGeometry, AxisGainScaleAndHandles) {
    const CurveGeometry g = curve_geometry(Rect{10, 20, 410, 220}, false);
    EXPECT_FLOAT_EQ(g.left, 42);
    // The 400 px width loses 44 px to margins, 32 of them on the left.
    EXPECT_FLOAT_EQ(g.pw, 356);
    EXPECT_FLOAT_EQ(g.x_of(30), g.left) << "30 and 40 Hz share the left edge";
    EXPECT_FLOAT_EQ(g.x_of(20000), g.left + g.pw);
    EXPECT_NEAR(g.f_of(g.x_of(1000)), 1000, 0.05);
    EXPECT_NEAR(g.cy - g.y_of(12), 0.336f * 200, 1e-3) << "+R at 0.336 of the height";
    EXPECT_NEAR(curve_geometry(Rect{10, 20, 410, 220}, true).cy - curve_geometry(Rect{10, 20, 410, 220}, true).y_of(18),
                0.336f * 200, 1e-3);
    EXPECT_FLOAT_EQ(g.handle_y({500, 9, 1, EqShape::LowCut, true}), g.cy) << "cuts sit on the centre line";
    EXPECT_FLOAT_EQ(curve_geometry(Rect{0, 0, 100, 50}, false).pw, 56);
    // 60 - 44 would leave 16 px, so the minimum width applies.
    EXPECT_FLOAT_EQ(curve_geometry(Rect{0, 0, 60, 50}, false).pw, 40) << "the plot keeps 40 px";
}

TEST(CurveGeometry, AShortRectangleStillHasAPlotRange) {
    // 19 px is the least that leaves min.y + 3 .. max.y - 16 a range; below it the top holds.
    for (float h : {0.0f, 5.0f, 18.0f, 19.0f}) {
        const CurveGeometry g = curve_geometry(Rect{0, 100, 300, 100 + h}, false);
        for (float y : {-1e6f, 50.0f, 100.0f, 1e6f}) {
            const float c = g.clamp_plot_y(y);
            EXPECT_GE(c, 103.0f);
            // For these heights the upper bound is 103 as well: 19 gives 119 - 16 = 103, and
            // smaller heights give less. Together the two checks pin the result to exactly 103,
            // even where the plain limits cross.
            EXPECT_LE(c, std::max(100 + h - 16, 103.0f));
        }
    }
    Gui gui;
    Editor e;
    e.s.eq_bands = five();
    // Nothing is compared here; the test is that an 8 px curve draws for two frames without
    // failing.
    gui.frames(2, [&] {
        EqCurveArgs a{e.s, {e.selected, e.solo, e.drag}, false, true, e.in, e.out, e.history, 0};
        eq_curve(a, kDark, 8);
    });
}

TEST(HitTest, NearestHandleLowerIndexOnTies) {
    const std::vector<EqBandCfg> none;
    EXPECT_FALSE(eq_hit_test(none, 0, 0, 200, 32, 356, 15, 10, 10));
    std::vector<EqBandCfg> b = {{1000, 3, 1, EqShape::Bell, true}, {1000, 3, 1, EqShape::Bell, true},
                                {30, 0, 1, EqShape::Bell, true}, {20000, 0, 1, EqShape::Bell, true}};
    // Both 1000 Hz handles lie about 23 px right of and 17 px above the pointer, so the tie is at
    // a real distance of about 29 px and not at zero.
    const auto tie = eq_hit_test(b, 0, 0, 200, 32, 356, 15, 200, 100);
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->index, 0u);
    const auto left = eq_hit_test(b, 0, 0, 200, 32, 356, 15, 32, 100);
    // 30 Hz is held at the left edge, x = 32, and 0 dB lies on the centre line, y = 100, so the
    // pointer is exactly on the handle.
    EXPECT_EQ(left->index, 2u);
    EXPECT_FLOAT_EQ(left->distance, 0);
    EXPECT_EQ(eq_hit_test(b, 0, 0, 200, 32, 356, 15, 388, 100)->index, 3u);
    // A bell at +12 with S = 15 sits 0.336 × h above the centre; its gain is ignored as a notch.
    b = {{1000, 12, 1, EqShape::Bell, true}};
    const float x = 32 + std::log(1000.0f / 40) / std::log(400.0f) * 356;
    // 12 of 15 dB is 0.8 of the scale. At 0.336 × 200 = 67.2 px, the full scale therefore covers
    // 84 px, or 0.42 of the height.
    EXPECT_NEAR(eq_hit_test(b, 0, 0, 200, 32, 356, 15, x, 100 - 0.336f * 200)->distance, 0, 1e-3);
    b[0].shape = EqShape::Notch;
    EXPECT_NEAR(eq_hit_test(b, 0, 0, 200, 32, 356, 15, x, 100)->distance, 0, 1e-3);
}

TEST(Readout, FrequencyFilterAndVoiceTexts) {
    EXPECT_EQ(curve_readout(999.4f, -3.04f, -20.6f),
              "999Hz \u00B7 FILTER -3.0dB \u00B7 VOICE -21dB \u00B7 DBL-CLK ADD \u00B7 R-CLK DEL");
    // From 1000 Hz the text changes to kHz with two decimals. The eighth character is the space,
    // which shows that the unit ends there.
    EXPECT_EQ(curve_readout(1000, 0, 0).substr(0, 8), "1.00kHz ");
    EXPECT_NE(curve_readout(1000, 0, 0).find("FILTER +0.0dB \u00B7 VOICE +0dB"), std::string::npos);
    EXPECT_NE(curve_readout(12345, 2.26f, 3.4f).find("12.35kHz \u00B7 FILTER +2.3dB \u00B7 VOICE +3dB"),
              std::string::npos);
}
