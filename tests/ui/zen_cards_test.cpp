// The ZEN cards in a headless toolkit context over an application with fake devices: each
// control edits the Settings fields of the page it mirrors and nothing else.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "settings/eq_flat.hpp"
#include "settings/presets.hpp"
#include "ui/inspector/decide.hpp"
#include "ui/views/zen_cards.hpp"
#include "ui/widgets/app_fixture.hpp"
#include "ui/widgets/gui.hpp"
#include "ui/widgets/locate.hpp"

using namespace ombrix;
using ombrix::test::Gui;
using Fields = std::set<std::string>;

namespace {

const Palette kDark = palette_for(true);

// The names of the fields in which two records differ.
Fields changed(const Settings& a, const Settings& b) {
    // Starts empty, so two equal records give an empty set, which is what a control without effect
    // is expected to produce.
    Fields out;
    for_each_field(a, [&](const char* name, const auto& fa) {
        using T = std::remove_cvref_t<decltype(fa)>;
        // The visitor hands out fields of `a` only. The byte offset within `a` finds the same
        // field in `b`, which holds because both are the same type.
        const auto off = reinterpret_cast<const char*>(&fa) - reinterpret_cast<const char*>(&a);
        const T& fb = *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&b) + off);
        if (!(fa == fb)) out.insert(name);
    });
    return out;
}

// One zen card with its application and toolkit context. `body` captures this, so a Card must stay
// where it was built, and it reads `kind` and `cw` anew on each frame.
struct Card {
    // Two inputs, then two outputs. Tests pick them by row, so the order matters.
    test::AppFixture f{DeviceLists({"Built-in Mic", "USB Mic"}, {"CABLE Input", "Headphones"})};
    Gui g;
    std::uint8_t kind = 0;
    float cw = 430;
    std::function<void()> body = [this] { zen_card(cw, kind, *f.app, kDark); };
    Settings& s() { return f.app->settings(); }

    // The id of a control inside the card; `scopes` pushes what lies between the card and it.
    ImGuiID id(const std::function<ImGuiID()>& inner) {
        return test::id_in(g, [&] {
            // ImGui hashes an id from the whole stack of scopes, so these two pushes must match
            // those of the card itself, including the kind pushed as an integer. A mismatch gives
            // an id that is never hovered, and where() finds nothing.
            ImGui::PushID("##zen-card-body");
            ImGui::PushID(kind);
            const ImGuiID i = inner();
            ImGui::PopID();
            ImGui::PopID();
            return i;
        });
    }
    ImGuiID id(const char* label) {
        return id([&] { return ImGui::GetID(label); });
    }
    // Draws 74 by 87 points, about 6400 frames, per search. It only hovers, so it presses nothing,
    // and it leaves the pointer outside the window.
    std::optional<ImVec2> where(ImGuiID i) { return test::locate(g, body, i, 440, 260); }
    // `dx` shifts the click from the centre, so that a bar lands on another value than the middle
    // one. A failed ASSERT leaves this function only; the calling test goes on.
    void click(ImGuiID i, float dx = 0) {
        const auto at = where(i);
        ASSERT_TRUE(at) << "control not found";
        g.click(at->x + dx, at->y, body);
    }
    // A row of the open device list.
    void pick(int row) {
        // The name ImGui gives the popup of a combo that is not nested. The list must have been
        // opened by an earlier click.
        ImGuiWindow* w = ImGui::FindWindowByName("##Combo_00");
        ASSERT_NE(w, nullptr);
        // Rows are one font height each without a gap, so row 1 is hit one and a half heights
        // below the start of the content.
        g.click(w->Pos.x + 20, w->DC.CursorStartPos.y + (row + 0.5f) * ImGui::GetFontSize(), body);
    }
};

// The option row uses its whole table string as a scope, then the option's index. The copy into
// std::string supplies the terminating zero that a string_view may lack.
ImGuiID option(Card& c, std::string_view table, int i) {
    return c.id([&] {
        ImGui::PushID(std::string(table).c_str());
        ImGui::PushID(i);
        const ImGuiID id = ImGui::GetID("##opt");
        ImGui::PopID();
        ImGui::PopID();
        return id;
    });
}

}  // namespace

TEST(ZenCards, ControlWidthAndDenoiseValues) {
    EXPECT_FLOAT_EQ(zen_control_width(430), 414);
    // The margin is 16 px in total: 430 - 16 = 414, while 68 - 16 = 52 is raised to 100.
    EXPECT_FLOAT_EQ(zen_control_width(68), 100) << "never narrower than 100, even past the card";
    EXPECT_EQ(zen_denoise_mode(5), 5u);
    // An unknown mode falls back to 0.
    EXPECT_EQ(zen_denoise_mode(9), 0u);
    // The bar works up to 60, while the stored 100 stands for no limit. The two functions convert
    // at that end only; 49.2 passes through unchanged.
    EXPECT_FLOAT_EQ(ui::strength_working(100), 60);
    EXPECT_FLOAT_EQ(ui::strength_stored(60), 100);
    EXPECT_FLOAT_EQ(ui::strength_stored(49.2f), 49.2f);
    EXPECT_EQ(ui::max_removal_text(60), "FULL");
    EXPECT_EQ(ui::max_removal_text(49.2f), "49 dB");
    EXPECT_EQ(ui::post_filter_text(0.0019f), "OFF");
    EXPECT_EQ(ui::post_filter_text(0.02f), "40%");
}

// Every control of every card, the fields it wrote, and the fields the page it mirrors edits
// with the same control.
TEST(ZenCards, EachControlEditsThePagesFields) {
    // `before` prepares the settings and may be empty, `act` operates one control, and `fields` is
    // the exact set that may change. An empty set means the control must do nothing.
    struct Case {
        const char* what;
        ZenCard card;
        std::function<void(Settings&)> before;
        std::function<void(Card&)> act;
        Fields fields;
    };
    const std::string modes = "##options|OFF|LIGHT|FAST|BEST";
    const Case cases[] = {
        {"CH 2", ZenCard::Channel, {},
         [](Card& c) {
             // Channel buttons are scoped by their number counted from 1, so 2 is the second
             // button.
             c.click(c.id([] {
                 ImGui::PushID("##channels");
                 ImGui::PushID(2);
                 const ImGuiID i = ImGui::GetID("##btn");
                 ImGui::PopID();
                 ImGui::PopID();
                 return i;
             }));
         },
         {"input_channel"}},
        {"INPUT GAIN", ZenCard::Channel, {}, [](Card& c) { c.click(c.id("INPUT GAIN"), 100); }, {"input_gain_db"}},
        {"OUT VOLUME", ZenCard::Channel, {}, [](Card& c) { c.click(c.id("OUT VOLUME"), 100); }, {"output_gain_db"}},
        {"mode LIGHT", ZenCard::Denoise, [](Settings& s) { s.ns_mode = 5; },
         [&](Card& c) { c.click(option(c, modes, 1)); }, {"ns_mode"}},
        {"STRENGTH", ZenCard::Denoise, [](Settings& s) { s.ns_mode = 2; }, [](Card& c) { c.click(c.id("STRENGTH"), -80); },
         {"ns_strength_db"}},
        {"POST-FILTER", ZenCard::Denoise, [](Settings& s) { s.ns_mode = 3; },
         [](Card& c) { c.click(c.id("POST-FILTER"), 100); }, {"ns_post_filter"}},
        {"EQ ACTIVE", ZenCard::Eq, {}, [](Card& c) { c.click(c.id("ACTIVE")); }, {"eq_on"}},
        {"EQ FLAT", ZenCard::Eq,
         [](Settings& s) {
             // Both the plain gains and the bands start away from flat, since a field already at
             // its flat value would not show up as changed.
             s.eq_gain_db = {3, -2, 0, 4, 1};
             s.eq_bands = default_eq_bands(s.eq_gain_db);
             s.eq_bands[2].gain_db = 6;
         },
         [](Card& c) { c.click(c.id("FLAT")); }, {"eq_bands", "eq_gain_db"}},
        {"COMP", ZenCard::Dynamics, {}, [](Card& c) { c.click(c.id("COMP")); }, {"comp_on"}},
        {"DE-ESS", ZenCard::Dynamics, {}, [](Card& c) { c.click(c.id("DE-ESS")); }, {"deesser_on"}},
        {"COMP RATIO", ZenCard::Dynamics, [](Settings& s) { s.comp_on = true; },
         [](Card& c) { c.click(c.id("COMP RATIO"), 100); }, {"comp_ratio"}},
        {"COMP THRESH", ZenCard::Dynamics, [](Settings& s) { s.comp_on = true; },
         [](Card& c) { c.click(c.id("COMP THRESH"), 100); }, {"comp_threshold_db"}},
        {"COMP RATIO while the compressor is off", ZenCard::Dynamics, [](Settings& s) { s.comp_on = false; },
         [](Card& c) { c.click(c.id("COMP RATIO"), 100); }, {}},
        {"preset MUTE", ZenCard::Presets, {},
         [](Card& c) { c.click(c.id([] { ImGui::PushID("##preset-bar"); const ImGuiID i = ImGui::GetID("MUTE"); ImGui::PopID(); return i; })); },
         {"muted"}},
        {"preset DEFAULTS", ZenCard::Presets, [](Settings& s) { delete_custom_preset(s, "NOISY"); },
         [](Card& c) { c.click(c.id([] { ImGui::PushID("##preset-bar"); const ImGuiID i = ImGui::GetID("DEFAULTS"); ImGui::PopID(); return i; })); },
         {"custom_presets"}},
        {"MIC", ZenCard::Routing, [](Settings& s) { s.input_mode = InputMode::Standard; },
         [](Card& c) {
             // The first click opens the list and the second chooses; row 1 is "USB Mic", which
             // differs from the device set before the action.
             c.click(c.id("##z_in"));
             c.pick(1);
         },
         {"input_device"}},
        {"SEND TO", ZenCard::Routing, {},
         [](Card& c) {
             c.click(c.id("##z_out"));
             c.pick(1);
         },
         {"output_device"}},
        {"PHONES None", ZenCard::Routing, [](Settings& s) { s.monitor_device = "Headphones"; },
         [](Card& c) {
             // Row 0 is the entry for no device, ahead of the real ones.
             c.click(c.id("##z_mon"));
             c.pick(0);
         },
         {"monitor_device"}},
    };
    // A new Card for each row keeps settings, open lists and focus from carrying over.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Card c;
        c.kind = static_cast<std::uint8_t>(k.card);
        c.s().input_device = "Built-in Mic";
        c.s().output_device = "CABLE Input";
        c.s().monitor_device = "";
        if (k.before) k.before(c.s());
        c.g.frames(3, c.body);  // the cards' own first-frame rewrites (band seeding, FULL) settle
        // This must be a copy, since s() returns a reference to the settings that the action is
        // about to change.
        const Settings was = c.s();
        k.act(c);
        // Comparing whole sets catches a stray write as well as a missing one.
        EXPECT_EQ(changed(was, c.s()), k.fields);
    }
}

TEST(ZenCards, FlatSilencesTheBandsThePageWouldSilence) {
    Card c;
    c.kind = static_cast<std::uint8_t>(ZenCard::Eq);
    c.s().eq_bands = default_eq_bands({4, 0, -3, 2, 0});
    // A sixth band, index 5, beyond the five defaults. FLAT removes it, so the selection pointing
    // at it has to return to 0.
    c.s().eq_bands.push_back({2500, 5, 2, EqShape::Bell, true});
    c.f.app->selected_band = 5;
    c.f.app->solo_band = 2;
    c.s().lowcut_on = true;
    c.g.frames(2, c.body);
    // Taken before the click, so the page's own function and the card's button start from equal
    // settings.
    Settings page = c.s();
    eq_flat(page);
    c.click(c.id("FLAT"));
    EXPECT_EQ(c.s(), page) << "the card's FLAT is the page's";
    EXPECT_EQ(c.s().eq_bands, default_eq_bands({0, 0, 0, 0, 0}));
    EXPECT_TRUE(c.s().lowcut_on);
    EXPECT_EQ(c.f.app->selected_band, 0u);
    EXPECT_FALSE(c.f.app->solo_band);
}

TEST(ZenCards, DenoiseStrengthAndTheLockedModeRow) {
    Card c;
    c.kind = static_cast<std::uint8_t>(ZenCard::Denoise);
    c.s().ns_mode = 2;
    c.s().ns_strength_db = 80;
    c.g.frame(c.body);
    EXPECT_FLOAT_EQ(c.s().ns_strength_db, 100) << "60 and above store no limit";
    // A fifth of the bar to the left of FULL.
    const auto at = c.where(c.id("STRENGTH"));
    ASSERT_TRUE(at);
    // The start lies 150 px right of the centre and leaves room for 82.8 px to the left. The bar
    // spans 6 to 60, so a fifth is 10.8, and 60 - 10.8 = 49.2.
    c.g.drag(at->x + 150, at->y, -414.0f / 5, 6, c.body);
    EXPECT_NEAR(c.s().ns_strength_db, 49.2f, 0.05f);

    // Mode 5 (an NVIDIA mode): no model controls; LIGHT stores 1.
    c.s().ns_mode = 5;
    c.g.frame(c.body);
    // The bar is not drawn at all in this mode, so the search hovers nothing with its id.
    EXPECT_FALSE(c.where(c.id("STRENGTH")));
    c.click(option(c, "##options|OFF|LIGHT|FAST|BEST", 1));
    EXPECT_EQ(c.s().ns_mode, 1u);

    // While a take records, the mode row ignores clicks; the strength stays usable.
    c.s().ns_mode = 2;
    auto [tx, rx] = channel_bounded<std::monostate>(1);
    RecorderControl rec;
    // This shared flag is what marks a take as running; the engine state alone would not lock the
    // row.
    rec.take_running = std::make_shared<std::atomic<bool>>(true);
    c.f.app->host.engine_state = engine_state::Running{rec, std::move(tx), EngineInfo{}, DeviceSnapshot{}, std::make_shared<EngineStatus>()};
    c.g.frame(c.body);
    const auto light = c.where(option(c, "##options|OFF|LIGHT|FAST|BEST", 1));
    // The locked option still reacts to hovering, so it can be found; only its click has no
    // effect.
    ASSERT_TRUE(light);
    c.g.click(light->x, light->y, c.body);
    EXPECT_EQ(c.s().ns_mode, 2u);
    const float before = c.s().ns_strength_db;
    c.click(c.id("STRENGTH"), -100);
    EXPECT_NE(c.s().ns_strength_db, before);
    // Back to idle before the fixture is torn down, as there is no real engine behind the running
    // state.
    c.f.app->host.engine_state = engine_state::Idle{};
}
