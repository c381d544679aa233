/*
 * Covers the scrub bar from its text, parsing and geometry helpers up to real gestures and the
 * typed entry. The input tests wrap a Bar in a Gui: each frame redraws the control from the fields
 * of Bar, and the control writes its value back there, so assertions read the Bar after the
 * gesture. The typed entry lives outside the Bar and is reached through scrub_edit_state(), which
 * is empty while no entry is open. Its tests must open the entry, type, and run further frames
 * before they look at the value.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ui/widgets/gui.hpp"
#include "ui/widgets/scrub.hpp"

using namespace ombrix;
using namespace ombrix::ui;
using ombrix::test::Gui;

namespace {

const Palette kDark = palette_for(true);

// Holds the arguments of one control, so a test changes only the field it is about. Width 200 over
// a range of 100 makes one pixel worth 0.5.
struct Bar {
    float value = 50;
    float min = 0, max = 100, def = 30;
    std::string unit = " ms";
    bool enabled = true;
    float width = 200;
    const ValueText* custom = nullptr;
    void draw() { ink_scrub(kDark, "GAIN", value, min, max, def, unit, enabled, width, custom); }
    // The returned function captures this: the Bar must outlive it and stay in place, and a field
    // changed between frames takes effect at the next draw.
    std::function<void()> body() {
        return [this] { draw(); };
    }
};

}  // namespace

TEST(ScrubText, ValueTextRules) {
    struct Case {
        const char* unit;
        float min, max, value;
        const char* text;
    };
    // The plus sign needs the exact unit " dB" and a range on both sides of zero: -12..24 shows
    // "+3.0 dB", 0..24 shows "3.0 dB", and " db" gets none. The span sets the decimals: 36 still
    // shows one, 50 shows none, and an empty range such as 7..7 shows one. -3.25 is exactly
    // halfway and prints as -3.2.
    const Case cases[] = {
        {" dB", -12, 24, 3, "+3.0 dB"},    {" dB", -12, 24, 0, "+0.0 dB"},   {" dB", -12, 24, -3.25f, "-3.2 dB"},
        {" dB", -12, 12, -2.5f, "-2.5 dB"}, {" dB", -50, 0, -24, "-24 dB"},  {" dB", -12, 0, -1, "-1.0 dB"},
        {" dB", 0, 24, 3, "3.0 dB"},       {":1", 1, 10, 2.5f, "2.5:1"},     {":1", 1, 10, 3, "3.0:1"},
        {" ms", 0, 500, 80, "80 ms"},      {" Hz", 5, 40, 12.5f, "12.5 Hz"}, {" db", -12, 12, 1, "1.0 db"},
        {" ms", 7, 7, 7, "7.0 ms"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrub_value_text(c.unit, c.min, c.max, scrub_span(c.min, c.max), c.value), c.text)
            << c.unit << " " << c.value;
}

TEST(ScrubText, EntryTextAndPercentMode) {
    EXPECT_EQ(scrub_entry_text(3.5f, false), "3.5");
    EXPECT_EQ(scrub_entry_text(80.0f, false), "80");
    // A tiny negative value rounds to zero and must not open as "-0".
    EXPECT_EQ(scrub_entry_text(-0.001f, false), "0");
    EXPECT_EQ(scrub_entry_text(3.0f, false), "3");
    EXPECT_EQ(scrub_entry_text(0.6f, true), "60");
    // The third argument is the factor from stored value to shown percentage: 0.02 * 2000 = 40.
    // Without it the factor is 100.
    EXPECT_EQ(scrub_entry_text(0.02f, true, 2000.0f), "40");
    EXPECT_TRUE(scrub_percent_mode("60%", 0, 1));
    EXPECT_TRUE(scrub_percent_mode("+75%", -1, 1));
    EXPECT_FALSE(scrub_percent_mode("OFF", 0, 1));
    // On a range of 0..100 the stored number already is the percentage, so typed text must not be
    // divided again.
    EXPECT_FALSE(scrub_percent_mode("60%", 0, 100));
}

TEST(ScrubText, ParseTypedValue) {
    struct Case {
        const char* text;
        bool percent;
        bool ok;
        float value;
    };
    // Text after the number is dropped, except that k multiplies by 1000. A comma is refused
    // instead of being cut to 1, "0x10" instead of being read as 0, and "1e40" because it does not
    // fit a float. In percent mode 60 means 0.6 with or without the sign.
    const Case cases[] = {
        {"-3 dB", false, true, -3},  {"2.5k", false, true, 2500}, {"12 st", false, true, 12}, {"4:1", false, true, 4},
        {" 250 HZ ", false, true, 250}, {"60", true, true, 0.6f}, {"60 %", true, true, 0.6f}, {"+5", false, true, 5},
        {"1e2", false, true, 100},   {".5", false, true, 0.5f},   {"1,5", false, false, 0},   {"", false, false, 0},
        {"dB", false, false, 0},     {"abc", false, false, 0},    {"nan", false, false, 0},   {"inf", false, false, 0},
        {"-inf", false, false, 0},   {"1e40", false, false, 0},   {"+-3", false, false, 0},   {"0x10", false, false, 0},
    };
    for (const auto& c : cases) {
        const TypedValue t = parse_typed_value(c.text, c.percent);
        EXPECT_EQ(t.ok, c.ok) << c.text;
        // The value is compared only for accepted text; for a refused one only the flag counts.
        if (c.ok) {
            EXPECT_FLOAT_EQ(t.value, c.value) << c.text;
        }
    }
}

TEST(ScrubLogic, FillWidthAndWidth) {
    // Widths are cut to whole pixels and never fall below 100; a NaN also gives 100.
    EXPECT_EQ(scrub_width(60), 100);
    EXPECT_EQ(scrub_width(150.7f), 150);
    EXPECT_EQ(scrub_width(std::numeric_limits<float>::quiet_NaN()), 100);
    const Rect r{0, 0, 202, 26};
    // The fill has 200 px of the 202, so 50 out of 100 covers 100. Values past the end stop at
    // full width, and a NaN draws no fill.
    EXPECT_EQ(scrub_fill_width(r, 0, 0, 100), 0);
    EXPECT_EQ(scrub_fill_width(r, 50, 0, 100), 100);
    EXPECT_EQ(scrub_fill_width(r, 500, 0, 100), 200);
    EXPECT_EQ(scrub_fill_width(r, std::numeric_limits<float>::quiet_NaN(), 0, 100), 0);
    // min = max: empty at or below, full above.
    const float span = scrub_span(5, 5);
    EXPECT_EQ(scrub_fill_width(r, 5, 5, span), 0);
    EXPECT_EQ(scrub_fill_width(r, 5.1f, 5, span), 200);
}

TEST(ScrubLogic, Colors) {
    // The third argument is true in both calls, so the colour differences come from the enabled
    // flag alone.
    const auto on = scrub_colors(kDark, true, true);
    EXPECT_EQ(on.border, kDark.accent);
    EXPECT_EQ(on.edge, kDark.accent);
    EXPECT_EQ(on.text, kDark.ink);
    const auto off = scrub_colors(kDark, false, true);
    EXPECT_EQ(off.border, kDark.rule);
    EXPECT_EQ(off.edge, kDark.dim);
    EXPECT_EQ(off.text, kDark.dim);
    // The track reads as accent at 24 % in linear light over the well: brighter than a 24 % mix
    // in sRGB would be.
    EXPECT_GT(on.track.r, 120);
    EXPECT_LT(on.track.r, 150);
    // Full opacity must return the colour unchanged, without a rounding step from the trip through
    // linear light; zero opacity clears the colour channels too, not just alpha.
    EXPECT_EQ(fade_linear(kDark.accent, 1.0f), kDark.accent);
    EXPECT_EQ(fade_linear(kDark.accent, 0.0f), (Color{0, 0, 0, 0}));
}

// Each row: a gesture on a 200 px bar at (0, 0), range 0..100, default 30, from 50.
TEST(ScrubInput, GesturesLeaveTheValue) {
    struct Case {
        const char* name;
        std::function<void(Gui&, const std::function<void()>&)> act;
        bool shift;
        float expect;
    };
    // A drag adds its distance to the starting value: 40 px of 200 is 20, so 70, and Shift takes a
    // quarter of that, so 55. The wheel counts direction and not amount: one step is 2, or 0.5
    // with Shift, so -3 gives 49.5. A click sets the position itself, 20 / 200 of the range being
    // 10.
    const Case cases[] = {
        {"drag +40", [](Gui& g, auto b) { g.drag(100, 13, 40, 4, b); }, false, 70},
        {"drag +40 fine", [](Gui& g, auto b) { g.drag(100, 13, 40, 4, b); }, true, 55},
        {"drag -40 in one frame", [](Gui& g, auto b) { g.drag(100, 13, -40, 1, b); }, false, 30},
        {"drag far left clamps", [](Gui& g, auto b) { g.drag(100, 13, -400, 8, b); }, false, 0},
        {"wheel up", [](Gui& g, auto b) { g.wheel(100, 13, 1, b); }, false, 52},
        {"wheel down fine", [](Gui& g, auto b) { g.wheel(100, 13, -3, b); }, true, 49.5f},
        {"wheel below 0.1", [](Gui& g, auto b) { g.wheel(100, 13, 0.05f, b); }, false, 50},
        {"wheel outside", [](Gui& g, auto b) { g.wheel(100, 60, 1, b); }, false, 50},
        {"click at 20", [](Gui& g, auto b) { g.click(20, 13, b); }, false, 10},
        {"double-click resets", [](Gui& g, auto b) { g.double_click(150, 13, b); }, false, 30},
        {"right-click opens the entry only", [](Gui& g, auto b) { g.click(150, 13, b, 1); }, false, 50},
    };
    for (const auto& c : cases) {
        Gui g;
        Bar bar;
        // Gui::frame() clears the wheel and the keys but not the modifiers, so Shift set here
        // holds for the whole gesture.
        g.modifiers(false, c.shift);
        c.act(g, bar.body());
        EXPECT_FLOAT_EQ(bar.value, c.expect) << c.name;
    }
}

TEST(ScrubInput, ScrollSpreadOverFramesMovesOncePerFrame) {
    Gui g;
    Bar bar;
    g.move(100, 13);
    g.frame(bar.body());
    // Each delta of at least 0.1 is one step of 2 however small it is, and 0.08 is ignored: 50 + 3
    // * 2 = 56.
    for (float d : {0.4f, 0.3f, 0.2f, 0.08f}) {
        ImGui::GetIO().MouseWheel = d;
        g.frame(bar.body());
    }
    EXPECT_FLOAT_EQ(bar.value, 56);
}

TEST(ScrubInput, DisabledIgnoresEverything) {
    Gui g;
    Bar bar;
    bar.enabled = false;
    auto b = bar.body();
    g.drag(100, 13, 40, 4, b);
    g.wheel(100, 13, 1, b);
    g.click(20, 13, b);
    g.double_click(20, 13, b);
    // The right button would open the typed entry on an enabled control; here the state must stay
    // empty.
    g.click(20, 13, b, 1);
    EXPECT_EQ(bar.value, 50);
    EXPECT_FALSE(scrub_edit_state());
}

TEST(ScrubInput, HoverTextShowsAfterAMomentEvenWhenDisabled) {
    for (bool enabled : {true, false}) {
        Gui g;
        Bar bar;
        bar.enabled = enabled;
        g.move(100, 13);
        // At 60 frames a second, 5 frames are about 0.08 s and the 45 reached below are 0.75 s, so
        // the hover delay must lie between them.
        g.frames(5, bar.body());
        ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        // The toolkit keeps a window object after its last use, so being shown is judged by Active
        // and not by the pointer alone.
        EXPECT_TRUE(!tip || !tip->Active) << "not at once";
        g.frames(40, bar.body());
        tip = ImGui::FindWindowByName("##Tooltip_00");
        ASSERT_NE(tip, nullptr);
        EXPECT_TRUE(tip->Active);
    }
}

TEST(ScrubInput, NotANumberIsShownAndNotCarriedIntoEdits) {
    Gui g;
    Bar bar;
    bar.value = std::numeric_limits<float>::quiet_NaN();
    g.frame(bar.body());  // draws without trouble
    EXPECT_EQ(scrub_value_text(" ms", 0, 100, 100, bar.value), "nan ms");
    g.drag(100, 13, 40, 4, bar.body());
    // A NaN start counts as the minimum: 0 plus the 20 that 40 px are worth. It also shows that
    // the press does not jump to the pointer, since x 100 would have made it 70.
    EXPECT_FLOAT_EQ(bar.value, 20);
    bar.value = std::numeric_limits<float>::quiet_NaN();
    g.wheel(100, 13, 1, bar.body());
    EXPECT_FLOAT_EQ(bar.value, 2);
}

namespace {
// Opens the typed entry by right-click and waits until the field has focus.
void open_entry(Gui& g, const std::function<void()>& body, float x = 150) {
    // The 30 idle frames at the end of Gui::click give the field time to take focus; typing
    // earlier could miss it.
    g.click(x, 13, body, 1);
}
// Text goes in one frame before the key, so the field holds it when Enter or Escape arrives. The
// last frame runs with the key released and lets the entry finish closing. The typed text replaces
// the old, so 75 over an opened "50" gives 75 and not a mix.
void type_and(Gui& g, const std::function<void()>& body, const std::string& s, int key) {
    g.type(s);
    g.frame(body);
    g.key_once(key);
    g.frame(body);
    g.frame(body);
}
}  // namespace

TEST(ScrubEntry, TypedValuesAreClampedAndJunkKeepsTheValue) {
    struct Case {
        float min, max;
        std::string unit;
        const char* typed;
        int key;
        float expect;
    };
    const Case cases[] = {
        {0, 100, " ms", "75", Gui::KEnter, 75},   {0, 100, " ms", "150", Gui::KEnter, 100},
        {0, 100, " ms", "abc", Gui::KEnter, 50},  {0, 100, " ms", "nan", Gui::KEnter, 50},
        {0, 100, " ms", "inf", Gui::KEnter, 50},  {0, 100, " ms", "75", Gui::KEscape, 50},
        {0, 100, " ms", "-5 ms", Gui::KEnter, 0}, {-60, 0, " dB", "-12 dB", Gui::KEnter, -12},
    };
    for (const auto& c : cases) {
        Gui g;
        Bar bar;
        bar.min = c.min;
        bar.max = c.max;
        bar.unit = c.unit;
        // 50 lies outside -60..0, so the dB row starts from a value within its own range.
        bar.value = c.min < 0 ? -30 : 50;
        const float start = bar.value;
        auto b = bar.body();
        open_entry(g, b);
        ASSERT_TRUE(scrub_edit_state());
        EXPECT_EQ(scrub_edit_state()->text, scrub_entry_text(start, false));
        EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "the field has keyboard focus";
        type_and(g, b, c.typed, c.key);
        EXPECT_FALSE(scrub_edit_state()) << c.typed;
        EXPECT_FLOAT_EQ(bar.value, c.expect == 50 && c.min < 0 ? start : c.expect) << c.typed;
    }
}

TEST(ScrubEntry, DbRangeOpensWithThePlainNumber) {
    Gui g;
    Bar bar;
    bar.min = -12;
    bar.max = 24;
    bar.unit = " dB";
    bar.value = 3;
    open_entry(g, bar.body());
    ASSERT_TRUE(scrub_edit_state());
    // The bar itself shows "+3.0 dB" here; the entry drops the sign, the unit and the idle
    // decimal.
    EXPECT_EQ(scrub_edit_state()->text, "3");
}

TEST(ScrubEntry, CtrlClickOpensAndClickingElsewhereApplies) {
    Gui g;
    Bar bar;
    auto b = bar.body();
    g.modifiers(true, false);
    g.click(150, 13, b);
    // ImGui text fields ignore characters while Ctrl is held, so it must be released before
    // typing.
    g.modifiers(false, false);
    // A plain click at 150 would have set 75; with Ctrl the value stays.
    EXPECT_FLOAT_EQ(bar.value, 50);
    ASSERT_TRUE(scrub_edit_state());
    g.type("25");
    g.frame(b);
    g.click(400, 300, b);  // empty space: the field loses focus
    EXPECT_FALSE(scrub_edit_state());
    EXPECT_FLOAT_EQ(bar.value, 25);
}

TEST(ScrubEntry, PercentTextsTakeTheNumberTheyShow) {
    // A plain fraction: 0.6 shows 60 %.
    const ValueText fraction{[](float v) { return fmt::format("{:.0f}%", v * 100.0); }, 100.0f};
    // The percentage of a 0.05 maximum: 0.02 shows 40 %; "OFF" below 0.002.
    const ValueText of_max{[](float v) { return v < 0.002f ? std::string("OFF") : fmt::format("{:.0f}%", v / 0.05 * 100.0); },
                           2000.0f};
    struct Case {
        const ValueText* text;
        float max, start;
        const char* opens_with;
        const char* typed;
        float expect;
    };
    // Typed numbers are divided by the factor of the text that is shown: 45 / 100 = 0.45, and with
    // a factor of 2000, 40 gives 0.02 and 50 gives 0.025. The range is applied afterwards, so 150
    // % becomes 1.
    const Case cases[] = {
        {&fraction, 1, 0.6f, "60", "45", 0.45f},  {&fraction, 1, 0.6f, "60", "150", 1.0f},
        {&fraction, 1, 0.6f, "60", "40 %", 0.4f}, {&of_max, 0.05f, 0.02f, "40", "40", 0.02f},
        {&of_max, 0.05f, 0.02f, "40", "100", 0.05f}, {&of_max, 0.05f, 0.02f, "40", "50%", 0.025f},
        // "OFF" is no percentage: the stored number is typed.
        {&of_max, 0.05f, 0.001f, "0", "0.01", 0.01f},
    };
    for (const auto& c : cases) {
        Gui g;
        Bar bar;
        bar.min = 0;
        bar.max = c.max;
        bar.def = c.start;
        bar.value = c.start;
        bar.custom = c.text;
        auto b = bar.body();
        open_entry(g, b);
        ASSERT_TRUE(scrub_edit_state());
        EXPECT_EQ(scrub_edit_state()->text, c.opens_with);
        type_and(g, b, c.typed, Gui::KEnter);
        EXPECT_NEAR(bar.value, c.expect, 1e-6) << c.typed;
    }
}

TEST(ScrubEntry, OnlyOneControlTypesAtATime) {
    Gui g;
    float a = 10, bv = 20;
    auto body = [&] {
        ink_scrub(kDark, "A", a, 0, 100, 0, " ms", true, 200);
        ink_scrub(kDark, "B", bv, 0, 100, 0, " ms", true, 200);
    };
    // Item spacing is zero in the test window, so the second bar starts right where the 26 px of
    // the first end.
    open_entry(g, body, 150);  // A, at y 0..26
    ASSERT_TRUE(scrub_edit_state());
    // Copied out now, because opening the entry on B replaces the state that holds it.
    const ImGuiID a_id = scrub_edit_state()->control_id;
    g.type("99");
    g.frame(body);
    g.click(150, 39, body, 1);  // B, at y 26..52
    ASSERT_TRUE(scrub_edit_state());
    EXPECT_NE(scrub_edit_state()->control_id, a_id);
    g.type("77");
    g.frame(body);
    g.key_once(Gui::KEnter);
    g.frame(body);
    EXPECT_FLOAT_EQ(bv, 77);
    EXPECT_FLOAT_EQ(a, 10) << "the replaced entry's text is dropped";
}

TEST(ScrubEntry, DisabledControlNeverShowsTheEntry) {
    Gui g;
    Bar bar;
    auto b = bar.body();
    open_entry(g, b);
    ASSERT_TRUE(scrub_edit_state());
    bar.enabled = false;
    g.frames(3, b);
    EXPECT_FALSE(ImGui::GetIO().WantTextInput);
    g.key_once(Gui::KEnter);
    g.frame(b);
    // The entry was opened while the control was enabled. Disabling it takes the keyboard focus
    // away, and the Enter above therefore neither applies nor closes anything.
    EXPECT_TRUE(scrub_edit_state()) << "state stays, the control simply does not type";
}
