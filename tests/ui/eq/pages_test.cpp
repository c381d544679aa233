// The EQ page's header and band strip, the Voice FX page and the spectrum strip, driven with
// the pointer on a headless toolkit context; their texts and tables as pure functions.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "settings/eq_flat.hpp"
#include "ui/eq/eq_page.hpp"
#include "ui/eq/spectrum_strip.hpp"
#include "ui/eq/voice_fx_page.hpp"
#include "ui/widgets/paint.hpp"
#include "ui/widgets/scrub.hpp"
#include "widgets/app_fixture.hpp"
#include "widgets/gui.hpp"

using namespace ombrix;
using namespace ombrix::ui;
using ombrix::test::Gui;

namespace {

const Palette kDark = palette_for(true);

// Stands in for the application: it keeps what the page edits between frames and knows where the
// controls lie. Its constructor touches ImGui's IO, so a Gui has to exist before a Page is made.
struct Page {
    Settings s = settings_default();
    std::size_t selected = 0;
    std::optional<std::size_t> solo, drag;
    bool wide = false, waterfall = true;
    Bands in{}, out{};
    std::vector<SpectrumRow> history;
    static constexpr float kW = 1100, kH = 300;

    Page() { ImGui::GetIO().DisplaySize = ImVec2(1200, 700); }
    void draw() {
        EqPageArgs a{s, {selected, solo, drag}, wide, waterfall, in, out, history, 0};
        eq_page(a, kDark, Rect{0, 0, kW, kH});
    }
    // The header's items left to right: the heading, then the fixed widths, 4 px apart.
    float header_x(int item) const {
        // The heading includes the band count, so its width can change when a band is added or
        // removed. Positions are therefore worked out anew for each click, not kept.
        const std::string heading = fmt::format("EQ // PARAMETRIC ({}/12)", s.eq_bands.size());
        const float widths[] = {70, 52, 112, 52, 118, 82, 50, 58, 46};
        float x = std::ceil(text_size(11, heading).x) + 8;
        // Item 7 (AddBand) starts 536 px of earlier widths and 7 gaps of 4 px after the heading,
        // at 564, and its centre is 29 px further on, at 593.
        for (int i = 0; i < item; ++i) x += widths[i] + 4;
        return x + widths[item] / 2;
    }
    // The band strip: below the header (26), the curve (272) and two 4 px gaps.
    static constexpr float kStripY = 26 + 4 + 272 + 4 + 13;
    float strip_x(int item) const {
        // FREQ, GAIN and Q share the width that the page's own function gives for kW, so the
        // positions follow a change to that function, while the other widths here have to be kept
        // in step by hand.
        const float w = band_control_width(kW);
        const float widths[] = {30, 60, w, w, w, 48, 56, 38};
        float x = 0;
        for (int i = 0; i < item; ++i) x += widths[i] + 4;
        return x + widths[item] / 2;
    }
};
// Opens a control's typed entry with a right-click, types over its text and presses Enter.
void type_into(Gui& gui, float x, float y, const char* text, const std::function<void()>& body) {
    gui.click(x, y, body, 1);
    gui.key_once(Gui::KA);
    // The A key and the modifier are set before the same frame, so the field sees them together as
    // select-all. The modifier is released before typing, or the text would arrive as shortcuts.
    gui.modifiers(true, false);
    gui.frame(body);
    gui.modifiers(false, false);
    gui.type(text);
    gui.frame(body);
    gui.key_once(Gui::KEnter);
    gui.frames(2, body);
}

// The values index the widths in header_x, so their order must stay the order in which the header
// is drawn.
enum Header { Active, HpfOn, HpfHz, LpfOn, LpfHz, Waterfall, Range, AddBand, Flat };
// Indexes the widths in strip_x in the same way, from left to right.
enum Strip { BandButton, Shape, Freq, Gain, Q, On, Solo, Del };

}  // namespace

TEST(EqPage, HeaderAddsFlattensAndSwitches) {
    Gui gui;
    Page pg;
    const auto body = [&] { pg.draw(); };
    pg.s.eq_bands.clear();
    gui.frame(body);
    EXPECT_EQ(pg.s.eq_bands, default_eq_bands({0, 0, 0, 0, 0})) << "an empty list shows the five defaults";

    // One below the limit, so the first click on + BAND still adds a band and the second one finds
    // the list full.
    pg.s.eq_bands.resize(11, EqBandCfg{});
    gui.frame(body);
    gui.click(pg.header_x(AddBand), 13, body);
    ASSERT_EQ(pg.s.eq_bands.size(), 12u);
    // The new band goes to the end of the list and becomes the selected one, index 11.
    EXPECT_EQ(pg.s.eq_bands.back(), added_band());
    EXPECT_EQ(pg.selected, 11u);
    gui.click(pg.header_x(AddBand), 13, body);
    EXPECT_EQ(pg.s.eq_bands.size(), 12u) << "+ BAND is disabled at 12";

    // Every value that FLAT should clear is set away from its flat state first. The low cut at 95
    // Hz and the high cut switched on are there to show that FLAT leaves the cut-offs alone.
    pg.s.eq_bands = default_eq_bands({1, 2, 3, 4, 5});
    pg.s.eq_gain_db = {1, 2, 3, 4, 5};
    pg.s.lowcut_hz = 95;
    pg.s.highcut_on = true;
    pg.selected = 3;
    pg.solo = 1;
    gui.frame(body);
    gui.click(pg.header_x(Flat), 13, body);
    EXPECT_EQ(pg.s.eq_bands, default_eq_bands({0, 0, 0, 0, 0}));
    EXPECT_EQ(pg.s.eq_gain_db, (std::array<float, 5>{0, 0, 0, 0, 0}));
    EXPECT_EQ(pg.selected, 0u);
    EXPECT_FALSE(pg.solo);
    EXPECT_TRUE(pg.s.eq_on);
    EXPECT_FLOAT_EQ(pg.s.lowcut_hz, 95);
    EXPECT_TRUE(pg.s.highcut_on);

    // Both switches only flip: the range starts narrow and the waterfall starts on in a new Page.
    gui.click(pg.header_x(Range), 13, body);
    EXPECT_TRUE(pg.wide);
    gui.click(pg.header_x(Waterfall), 13, body);
    EXPECT_FALSE(pg.waterfall);

    // The HPF value ignores the pointer while its switch is off; a click on the switch enables it.
    pg.s.lowcut_on = false;
    // A double-click resets a value, which would give 80 Hz here; 95 staying put shows that the
    // disabled control took no input.
    gui.double_click(pg.header_x(HpfHz), 13, body);
    EXPECT_FLOAT_EQ(pg.s.lowcut_hz, 95);
    gui.click(pg.header_x(HpfOn), 13, body);
    gui.double_click(pg.header_x(HpfHz), 13, body);
    EXPECT_FLOAT_EQ(pg.s.lowcut_hz, 80);
}

TEST(EqPage, TypedCutOffsAreLimitedToTheirRanges) {
    struct Case {
        Header control;
        const char* typed;
        float want_lowcut, want_highcut;
    };
    // Each row also checks the cut-off that was not typed, which must keep its default of 80 or
    // 16000 Hz. "10" is raised to the low cut's minimum of 20 and "500" to the high cut's minimum
    // of 2000, while "150 Hz" and "12k" show that a unit or a k suffix is accepted.
    const Case cases[] = {
        {HpfHz, "10", 20, 16000}, {HpfHz, "150 Hz", 150, 16000}, {LpfHz, "12k", 80, 12000}, {LpfHz, "500", 80, 2000}};
    for (const Case& c : cases) {
        Gui gui;
        // A new page for each row, so a value typed in one case cannot pass for a default in the
        // next.
        Page pg;
        pg.s.highcut_on = true;
        const auto body = [&] { pg.draw(); };
        gui.frame(body);
        type_into(gui, pg.header_x(c.control), 13, c.typed, body);
        EXPECT_FLOAT_EQ(pg.s.lowcut_hz, c.want_lowcut) << c.typed;
        EXPECT_FLOAT_EQ(pg.s.highcut_hz, c.want_highcut) << c.typed;
    }
}

TEST(EqPage, BandStripEditsTheSelectedBand) {
    Gui gui;
    Page pg;
    const auto body = [&] { pg.draw(); };
    pg.s.eq_bands = default_eq_bands({0, 0, 0, 0, 0});
    pg.selected = 4;
    gui.frame(body);
    gui.click(pg.strip_x(BandButton), Page::kStripY, body);
    EXPECT_EQ(pg.selected, 0u) << "after the last band the first";

    // There are six shapes and band 0 starts as a low shelf, so the sixth click comes back to it,
    // passing the wrap from NOTCH to BELL on the way.
    for (int i = 0; i < 6; ++i) gui.click(pg.strip_x(Shape), Page::kStripY, body);
    EXPECT_EQ(pg.s.eq_bands[0].shape, EqShape::LowShelf) << "six clicks go round the shapes";
    EXPECT_EQ(next_shape(EqShape::Notch), EqShape::Bell);

    pg.selected = 2;
    pg.solo = 0;
    // The selection and the solo were written directly, so one frame is drawn to bring the strip
    // to band 2 before it is clicked.
    gui.frame(body);
    gui.click(pg.strip_x(Solo), Page::kStripY, body);
    // The solo is a single optional index, so at most one band can hold it; a second click on the
    // holder empties it.
    EXPECT_EQ(pg.solo, 2u) << "SOLO takes the solo from the other band";
    gui.click(pg.strip_x(Solo), Page::kStripY, body);
    EXPECT_FALSE(pg.solo);

    gui.click(pg.strip_x(On), Page::kStripY, body);
    EXPECT_FALSE(pg.s.eq_bands[2].enabled);
    gui.double_click(pg.strip_x(Freq), Page::kStripY, body);
    // Compared with a tolerance because the control works on the logarithm of the frequency, and
    // the way back to hertz can round.
    EXPECT_NEAR(pg.s.eq_bands[2].freq, 1000, 0.01) << "FREQ resets to 1 kHz";
    gui.double_click(pg.strip_x(Q), Page::kStripY, body);
    EXPECT_FLOAT_EQ(pg.s.eq_bands[2].q, 1);
}

TEST(EqPage, DeleteKeepsTheSoloOnItsBand) {
    struct Case {
        std::size_t selected;
        std::optional<std::size_t> solo;
        std::size_t want_selected;
        std::optional<std::size_t> want_solo;
    };
    // Removing band 2 (index 1): a solo above it moves down with its band, one on it clears.
    const Case cases[] = {{1, 3, 1, 2}, {1, 1, 1, {}}, {1, 0, 1, 0}, {4, 4, 3, {}}};
    for (const Case& c : cases) {
        Gui gui;
        Page pg;
        const auto body = [&] { pg.draw(); };
        pg.s.eq_bands = default_eq_bands({1, 2, 3, 4, 5});
        pg.selected = c.selected;
        pg.solo = c.solo;
        gui.frame(body);
        gui.click(pg.strip_x(Del), Page::kStripY, body);
        // The five gains differ, so comparing with a list that had the same index erased also
        // proves which band went, not only that one did.
        auto want = default_eq_bands({1, 2, 3, 4, 5});
        want.erase(want.begin() + static_cast<long>(c.selected));
        EXPECT_EQ(pg.s.eq_bands, want);
        EXPECT_EQ(pg.selected, c.want_selected);
        EXPECT_EQ(pg.solo, c.want_solo);
    }
    Gui gui;
    Page pg;
    const auto body = [&] { pg.draw(); };
    // Deleting the only band has to do nothing, since an empty list would be filled with the five
    // defaults on the next draw.
    pg.s.eq_bands.resize(1);
    gui.frame(body);
    gui.click(pg.strip_x(Del), Page::kStripY, body);
    EXPECT_EQ(pg.s.eq_bands.size(), 1u) << "the last band stays";
}

TEST(EqPage, FrequencyIsHeldInsideTheAudibleRangeOnceShown) {
    struct Case {
        float stored, shown;
    };
    // 15 and 25000 are pulled to the nearest limit. 300 and 1234.5 must come back bit for bit,
    // which is why the comparison is exact: merely showing a band must not send its frequency
    // through the logarithm and back, where it could drift.
    for (const Case c : {Case{15, 20}, Case{25000, 20000}, Case{300, 300}, Case{1234.5f, 1234.5f}}) {
        Gui gui;
        Page pg;
        // Band 0 is the selected one in a new Page, so it is the one whose frequency the strip
        // shows.
        pg.s.eq_bands = {{c.stored, 0, 1, EqShape::Bell, true}, {1000, 0, 1, EqShape::Bell, true}};
        gui.frames(2, [&] { pg.draw(); });
        EXPECT_EQ(pg.s.eq_bands[0].freq, c.shown) << c.stored;
    }
    // Typed entry works in Hz: 1k is 1000 Hz, 50000 is 20 kHz.
    for (const auto& [typed, want] : {std::pair{"1k", 1000.0f}, std::pair{"50000", 20000.0f}, std::pair{"5", 20.0f}}) {
        Gui gui;
        Page pg;
        const auto body = [&] { pg.draw(); };
        gui.frame(body);
        type_into(gui, pg.strip_x(Freq), Page::kStripY, typed, body);
        // The tolerance is relative, 0.2 Hz at 20000 and 0.0002 Hz at 20, because rounding in the
        // logarithm grows with the frequency.
        EXPECT_NEAR(pg.s.eq_bands[0].freq, want, want * 1e-5f) << typed;
    }
}

TEST(EqPage, TextsAndWidths) {
    EXPECT_EQ(band_control_width(600), 110);
    // Narrow pages stop at 100 px per control instead of shrinking further.
    EXPECT_EQ(band_control_width(300), 100);
    EXPECT_EQ(band_control_width(1000), 243);
    EXPECT_EQ(freq_text(std::log10(999.0f)), "999Hz");
    // The argument is the base-10 logarithm of the frequency, so 3 means 1000 Hz, the first value
    // written in k. khz_text below takes plain hertz.
    EXPECT_EQ(freq_text(3), "1.00k");
    EXPECT_EQ(freq_text(std::log10(3500.0f)), "3.50k");
    EXPECT_EQ(khz_text(2000), "2.0k");
    EXPECT_EQ(khz_text(16000), "16.0k");
    const char* labels[] = {"BELL", "L-SHLF", "H-SHLF", "L-CUT", "H-CUT", "NOTCH"};
    // Ties each label to the numeric value of its shape, so reordering the enum fails here.
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(shape_label(static_cast<EqShape>(i)), labels[i]);
    Settings s = settings_default();
    // An empty list is the edge case: flattening has to build the five default bands, not just
    // zero the gains of those present.
    s.eq_bands = {};
    s.eq_gain_db = {3, 3, 3, 3, 3};
    eq_flat(s);
    EXPECT_EQ(s.eq_bands, default_eq_bands({0, 0, 0, 0, 0}));
    EXPECT_EQ(s.eq_gain_db, (std::array<float, 5>{}));
}

TEST(VoiceFx, EachCharacterSetsItsValues) {
    struct Row {
        const char* label;
        float pitch, formant, rasp, robot, radio, reverb;
    };
    // The row number is the stored preset number, so a new character cannot be put in the middle
    // without changing what saved presets mean.
    const Row table[] = {
        {"OFF", 0, 0, 0, 0, 0, 0},          {"FEMALE", 4.5f, 0.75f, 0, 0, 0, 0},
        {"MALE", -4, -0.7f, 0, 0, 0, 0},     {"SPONGE", 6.5f, 0.95f, 0.15f, 16, 0, 0},
        {"CRAB", -2.5f, -0.65f, 0.72f, 0, 0.15f, 0}, {"TITAN", -7.5f, -1, 0.35f, 0, 0, 0.32f},
        {"CHIPMUNK", 10, 0.95f, 0, 0, 0, 0}, {"ROBOT", 0, 0.15f, 0.1f, 115, 0.25f, 0.15f},
        {"RADIO", 0, 0.3f, 0.25f, 0, 1, 0},  {"ALIEN", 3, 0.4f, 0, 28, 0, 0.42f},
        {"CAVE", -1.5f, -0.3f, 0, 0, 0, 0.75f},
    };
    for (std::uint32_t i = 0; i < 11; ++i) {
        const Row& r = table[i];
        Settings s = settings_default();
        s.fx_pitch_st = 7;
        s.fx_mix = 0.3f;
        // Starts as the opposite of what is expected, and pitch and mix start at values no row
        // asks for, so a field left untouched by the choice shows up as a failure.
        s.fx_on = i == 0;
        choose_voice_character(s, i);
        EXPECT_STREQ(kVoiceCharacters[i].label, r.label);
        EXPECT_EQ(s.fx_preset, i);
        EXPECT_EQ(s.fx_on, i != 0) << r.label;
        // Compared exactly, since the values are copied from a table and not calculated; the mix
        // is expected at 1 for every character, OFF included.
        EXPECT_EQ((std::array{s.fx_pitch_st, s.fx_formant, s.fx_rasp, s.fx_robot_hz, s.fx_radio, s.fx_reverb, s.fx_mix}),
                  (std::array{r.pitch, r.formant, r.rasp, r.robot, r.radio, r.reverb, 1.0f}))
            << r.label;
    }
    // The next test finds the pills by these rounded widths, so the two lists have to change
    // together.
    const float widths[] = {56, 64, 56, 64, 56, 57, 79, 57, 57, 57, 56};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(std::round(pill_width(kVoiceCharacters[i].label)), widths[i]);
}

TEST(VoiceFx, PillsSwitchAndTheControlsFollowTheSwitch) {
    Gui gui;
    Settings s = settings_default();
    const auto body = [&] { voice_fx_page(s, kDark, Rect{0, 0, 800, 200}); };
    // Pills from x = 0, 4 px apart, on the row at y 30..52; the first control row at y 57..83.
    auto pill_x = [](int i) {
        const float w[] = {56, 64, 56, 64, 56, 57, 79, 57, 57, 57, 56};
        float x = 0;
        // Pill 7 (ROBOT) starts after 432 px of pills and 7 gaps, at 460, and its centre is at
        // 488.5. Rounding adds at most half a pixel per pill, far less than half a pill's width.
        for (int k = 0; k < i; ++k) x += w[k] + 4;
        return x + w[i] / 2;
    };
    // The centres of the three rows: 30..52 gives 41, 57..83 gives 70, and the texture row starts
    // 4 px below the knobs, giving 100.
    constexpr float kPills = 41, kKnobs = 70, kTexture = 57 + 26 + 4 + 13;
    gui.frame(body);
    const float active_x = std::ceil(text_size(11, "VOICE FX // CHANGER & CHARACTERS").x) + 8 + 37;
    gui.frame(body);
    EXPECT_EQ(selected_voice_character(s), 0);
    gui.double_click(130, kKnobs, body);  // PITCH while off
    gui.drag(300, kKnobs, 80, 4, body);   // FORMANT while off
    EXPECT_EQ(s.fx_pitch_st, 0);
    EXPECT_EQ(s.fx_formant, 0);

    // Picking a pill other than OFF also turns the effect on, so the controls that ignored the
    // pointer above react from here.
    gui.click(pill_x(10), kPills, body);
    EXPECT_EQ(s.fx_preset, 10u);
    EXPECT_TRUE(s.fx_on);
    EXPECT_FLOAT_EQ(s.fx_reverb, 0.75f);
    EXPECT_EQ(selected_voice_character(s), 10);

    gui.click(pill_x(7), kPills, body);  // ROBOT
    gui.drag(530 + 100, kKnobs, -120, 6, body);  // MIX down
    EXPECT_LT(s.fx_mix, 1.0f);
    gui.click(pill_x(7), kPills, body);
    EXPECT_FLOAT_EQ(s.fx_mix, 1.0f) << "choosing the character again restores the full mix";

    gui.click(pill_x(9), kPills, body);  // ALIEN
    // Raises the pitch above ALIEN's own 3 semitones, so that switching off and on can be told
    // apart from choosing the character again.
    gui.drag(100, kKnobs, 60, 4, body);  // PITCH up
    const float pitch = s.fx_pitch_st;
    EXPECT_GT(pitch, 3.0f);
    gui.click(active_x, 13, body);  // ACTIVE off ...
    EXPECT_EQ(selected_voice_character(s), 0);
    gui.click(active_x, 13, body);  // ... and on
    // Switching off only hides the choice: the preset number and the edited pitch stay stored, and
    // nothing is reloaded from the table.
    EXPECT_EQ(selected_voice_character(s), 9);
    EXPECT_EQ(s.fx_pitch_st, pitch);

    gui.click(pill_x(0), kPills, body);  // OFF
    EXPECT_FALSE(s.fx_on);
    EXPECT_EQ(s.fx_pitch_st, 0);
    EXPECT_EQ(s.fx_mix, 1);
    // OFF stored preset 0, so ACTIVE now turns the effect on without a character. That differs
    // from off, where pill 0 is the selected one.
    gui.click(active_x, 13, body);
    EXPECT_EQ(selected_voice_character(s), -1) << "on with preset 0 selects no pill";

    // One past the last of the 11 characters, as settings could hold; it selects no pill while the
    // effect is on. With the effect off the number does not matter and the answer is pill 0.
    s.fx_preset = 11;
    EXPECT_EQ(selected_voice_character(s), -1);
    s.fx_on = false;
    EXPECT_EQ(selected_voice_character(s), 0);

    // Typed values: percent controls take percents, ROBOT takes hertz; both are clamped.
    s.fx_on = true;
    struct Typed {
        float x, y;
        const char* text;
        float* field;
        float want;
    };
    // Four equal columns 6 px apart: 778 / 4 rounds down to 194, so column 1 starts at 200 and has
    // its centre at 297, and column 3 has its centre at 697.
    const float w2 = std::floor((800 - 22) / 4.0f);
    // The same control is used twice where a limit is tested, first inside the range and then
    // beyond it: 300 Hz stops at 280 and -150 percent at -1. The stored values are fractions, so
    // 50 percent is 0.5.
    const Typed typed[] = {{130 + 261 + 6, kKnobs, "50", &s.fx_formant, 0.5f},
                           {130 + 261 + 6, kKnobs, "-150", &s.fx_formant, -1},
                           {w2 + 6 + w2 / 2, kTexture, "250", &s.fx_robot_hz, 250},
                           {w2 + 6 + w2 / 2, kTexture, "300", &s.fx_robot_hz, 280},
                           {3 * (w2 + 6) + w2 / 2, kTexture, "130", &s.fx_reverb, 1}};
    for (const Typed& t : typed) {
        type_into(gui, t.x, t.y, t.text, body);
        EXPECT_FLOAT_EQ(*t.field, t.want) << t.text;
    }
}

TEST(VoiceFx, ValueTexts) {
    EXPECT_EQ(signed_percent_text(0.75f), "+75%");
    EXPECT_EQ(signed_percent_text(-0.7f), "-70%");
    // Zero carries a plus sign, so the signed text always starts with a sign.
    EXPECT_EQ(signed_percent_text(0), "+0%");
    EXPECT_EQ(percent_text(1), "100%");
    EXPECT_EQ(percent_text(0), "0%");
}

TEST(SpectrumStrip, PeakLabelAndBars) {
    std::array<float, 48> db;
    // Below the -120 dB floor: the reported peak is held at the floor, falls on band 0 and gets no
    // label.
    db.fill(-130);
    EXPECT_EQ(strip_peak(db).band, 0u);
    EXPECT_FLOAT_EQ(strip_peak(db).level_db, -120);
    EXPECT_FALSE(strip_peak_shown(strip_peak(db)));
    db[7] = db[20] = -30;
    EXPECT_EQ(strip_peak(db).band, 7u) << "the lower band wins a tie";
    db.fill(-130);
    // The label's limit is strict: exactly -54 dB is still hidden, and -53.9 dB is shown.
    db[40] = -54;
    EXPECT_FALSE(strip_peak_shown(strip_peak(db)));
    db[40] = -53.9f;
    EXPECT_TRUE(strip_peak_shown(strip_peak(db)));
    EXPECT_EQ(strip_peak_label(40), "PEAK 6.8k");
    EXPECT_EQ(strip_peak_label(10), "PEAK 91Hz");
    // These two values lie on either side of the level at which a bar reaches one hundredth of the
    // height.
    EXPECT_LE(strip_bar_fraction(-63.45f), 0.01f) << "no bar below -63.44 dB";
    EXPECT_GT(strip_bar_fraction(-63.4f), 0.01f);
    EXPECT_LE(strip_bar(0, 180, 47).x1, 178);
    // With 2 px left free at each end, 480 px are shared by 48 bands, 10 px each, so band 1 starts
    // at 2 + 10 = 12.
    EXPECT_FLOAT_EQ(strip_bar(0, 484, 1).x0, 12);
    Gui gui;
    // Nothing is read back here; the drawing only has to run without failing.
    gui.frames(2, [&] { spectrum_strip(kDark, db); });
}

TEST(Pages, DrawnFromTheApplicationState) {
    test::AppFixture f({});
    MainApp& app = *f.app;
    app.settings().eq_bands.clear();
    // Far past the end, and the list is empty as well, so one draw has to fill in the five bands
    // and then bring the selection down to 4.
    app.selected_band = 9;
    Gui gui;
    ImGui::GetIO().DisplaySize = ImVec2(1200, 700);
    gui.frames(2, [&] { eq_page(app, kDark, Rect{0, 0, 1100, 300}); });
    EXPECT_EQ(app.settings().eq_bands.size(), 5u);
    EXPECT_EQ(app.selected_band, 4u) << "the selection is held below the band count";
    // SOLO on the selected band sets the application's solo.
    Page pg;
    gui.click(pg.strip_x(Solo), Page::kStripY, [&] { eq_page(app, kDark, Rect{0, 0, 1100, 300}); });
    EXPECT_EQ(app.solo_band, 4u);
    gui.frames(2, [&] { voice_fx_page(app, kDark, Rect{0, 320, 800, 500}); });
}
