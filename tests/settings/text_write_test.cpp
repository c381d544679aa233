/*
 * Pins the text form of a Settings record byte for byte, so that a change in field order,
 * defaults, number format or escaping shows up as a failed comparison. One test compares the whole
 * default record with a stored text, and the others take smaller parts: float and string literals,
 * lists inside records, enum values without a name, the nesting budget and the field name tables.
 * Two small helpers run the low-level append functions on an empty string, so a case sees just
 * what they wrote. No test relies on another having run, since each builds its own record or text.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "settings/text_form.hpp"

namespace ombrix {
namespace {

// The whole text of settings_default.
const std::string kDefaultText =
    R"g((theme:Dark,input_device:"",input_channel:1,input_mode:LowLatency,output_device:"",)g"
    R"g(cable_exclusive:true,monitor_device:"",asio_device:"",asio_buffer:0,rec_dir:"",rec_format:Int24,)g"
    R"g(rec_raw:true,rec_processed:true,start_on_launch:true,preset:"natural",bypass:false,muted:false,)g"
    R"g(input_gain_db:0.0,lowcut_on:true,lowcut_hz:80.0,highcut_on:false,highcut_hz:16000.0,ns_mode:2,)g"
    R"g(ns_strength_db:100.0,ns_post_filter:0.02,ns_keyboard_guard:0.6,ns_rtx_intensity:0.9,)g"
    R"g(gate_on:true,gate_threshold_db:-50.0,gate_range_db:-60.0,gate_hold_ms:80.0,)g"
    R"g(gate_release_ms:150.0,eq_on:true,eq_gain_db:(0.0,0.0,0.0,0.0,0.0),eq_bands:[(freq:100.0,)g"
    R"g(gain_db:0.0,q:0.7,shape:LowShelf,enabled:true),(freq:300.0,gain_db:0.0,q:1.0,shape:Bell,)g"
    R"g(enabled:true),(freq:1000.0,gain_db:0.0,q:1.0,shape:Bell,enabled:true),(freq:3500.0,gain_db:0.0,)g"
    R"g(q:1.0,shape:Bell,enabled:true),(freq:9000.0,gain_db:0.0,q:0.7,shape:HighShelf,enabled:true)],)g"
    R"g(deesser_on:false,deesser_threshold_db:-24.0,deesser_amount_db:-6.0,comp_on:true,)g"
    R"g(comp_threshold_db:-22.0,comp_ratio:2.5,comp_attack_ms:5.0,comp_release_ms:120.0,)g"
    R"g(comp_makeup_db:4.0,limiter_ceiling_db:-1.0,output_gain_db:0.0,monitor_on:false,)g"
    R"g(monitor_gain_db:0.0,monitor_processed:true,custom_presets:[],presets_seeded:false,)g"
    R"g(graph_nodes:[(id:1,kind:Input,x:0.02,y:0.3),(id:3,kind:Denoise,x:0.18,y:0.14),(id:4,kind:Gate,)g"
    R"g(x:0.34,y:0.14),(id:5,kind:Eq,x:0.24,y:0.5),(id:6,kind:DeEss,x:0.4,y:0.5),(id:7,kind:Comp,)g"
    R"g(x:0.56,y:0.5),(id:8,kind:Limiter,x:0.68,y:0.26),(id:9,kind:Output,x:0.84,y:0.26),(id:10,)g"
    R"g(kind:Studio,x:0.84,y:0.64)],graph_wires:[(from:1,to:3),(from:3,to:4),(from:4,to:5),(from:5,)g"
    R"g(to:6),(from:6,to:7),(from:7,to:8),(from:8,to:9),(from:8,to:10)],reader_path:"",)g"
    R"g(reader_title:"The Clockmaker\'s Ledger — Chapter 1",)g"
    R"g(reader_text:"The shop on Wren Street had not opened for three days when Constable Margaret Amery)g"
    R"g( finally forced the doors. Inside, every clock was still running,)g"
    R"g( and every one of them showed a different hour. Dust lay thin across the counter,)g"
    R"g( yet the brass winding keys displayed behind it gleamed.\n\nOld Tobias Hale, the clockmaker,)g"
    R"g( had vanished. His coat hung by the stove, his spectacles rested on an open ledger,)g"
    R"g( and a porcelain cup of tea stood cold beside an unfinished pocket watch. Amery turned the ledge)g"
    R"g(r towards the greyish light of the window and began to read the last page.\n\nThe entries were m)g"
    R"g(eticulous and careful until the final week. Then the handwriting grew hurried, the ink blotted,)g"
    R"g( and the names of his customers gave way to a single line written over and over: the seventh chi)g"
    R"g(me always comes before the sixth. Amery frowned. Not one timepiece had struck.\n\nSomewhere bene)g"
    R"g(ath the floorboards, slow and heavy,)g"
    R"g( a great pendulum began to swing. The clocks fell silent one by one,)g"
    R"g( until only the hidden one was left,)g"
    R"g( counting down towards an hour that nobody in the town knew.",reader_word_idx:0,)g"
    R"g(reader_wpm:155.0,reader_font_size:18.5,reader_follow_voice:true,patch_inspector_h:286.0,)g"
    R"g(patch_presets_w:250.0,studio_split_ratio:0.64,fx_on:false,fx_preset:0,fx_pitch_st:0.0,)g"
    R"g(fx_formant:0.0,fx_rasp:0.0,fx_robot_hz:0.0,fx_radio:0.0,fx_reverb:0.0,fx_mix:1.0,ai_on:false,)g"
    R"g(ai_model:"",ai_pitch_st:0.0,ai_index_rate:0.5,ai_chunk_ms:140.0,ai_mix:1.0,ai_protect:0.33,)g"
    R"g(auto_check_updates:true))g";

// A new field, a moved field or a changed default all fail here, and kDefaultText has to be
// changed along with the code.
TEST(TextWrite, DefaultRecordGolden) {
    const auto text = settings_to_text(settings_default());
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(text) << text.error().describe();
    EXPECT_EQ(*text, kDefaultText);
    // A second call has to give the same text, so the output may not depend on anything left over
    // from the first.
    EXPECT_EQ(*settings_to_text(settings_default()), *text);
}

TEST(TextWrite, DefaultRecordShape) {
    const std::string text = *settings_to_text(settings_default());
    // A search with rfind from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind("(theme:Dark,", 0), 0u);
    EXPECT_EQ(text.back(), ')');
    EXPECT_NE(text.find(
                  "eq_on:true,eq_gain_db:(0.0,0.0,0.0,0.0,0.0),eq_bands:[(freq:100.0,gain_db:0.0,q:0.7,shape:LowShelf,"
                  "enabled:true),(freq:300.0,gain_db:0.0,q:1.0,shape:Bell,enabled:true),(freq:1000.0,gain_db:0.0,q:1.0,"
                  "shape:Bell,enabled:true),(freq:3500.0,gain_db:0.0,q:1.0,shape:Bell,enabled:true),(freq:9000.0,gain_db:"
                  "0.0,q:0.7,shape:HighShelf,enabled:true)],"),
              std::string::npos);
    EXPECT_NE(text.find("(id:1,kind:Input,x:0.02,y:0.3)"), std::string::npos);
    EXPECT_NE(text.find("(from:1,to:3)"), std::string::npos);
    EXPECT_NE(text.find(",custom_presets:[],"), std::string::npos);
    EXPECT_NE(text.find(",rec_dir:\"\","), std::string::npos);
    // The apostrophe is escaped even though the string stands in double quotes, while the long
    // dash stays as its own UTF-8 bytes.
    EXPECT_NE(text.find("reader_title:\"The Clockmaker\\'s Ledger \u2014 Chapter 1\""), std::string::npos);
    // No white space or line break outside strings, and no comma before a closing bracket.
    bool in_string = false;
    // Scans with one bit of state, inside or outside a string, because spaces and commas in the
    // reader's passage are content and must not be judged as layout.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Line breaks in a value are written as a backslash and an n, so a raw one is wrong
            // even inside a string.
            EXPECT_NE(c, '\n');
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        // An opening quote goes on to the checks below and passes them; a closing quote never gets
        // there, because of the continue above.
        if (c == '"') in_string = true;
        EXPECT_TRUE(c != ' ' && c != '\t' && c != '\n' && c != '\r') << "at " << i;
        if (c == ',') {
            // Looking one place ahead is defined even for a comma at the very end, since
            // std::string gives a null character at index size().
            EXPECT_TRUE(text[i + 1] != ')' && text[i + 1] != ']') << "at " << i;
        }
    }
}

// append_f32 adds to the end of the string it is given, so an empty start leaves the number's text
// alone.
std::string f32_text(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

// Plain decimals keep a fraction, so 80 is written 80.0. From 1e16 upwards, and below 1e-4 for
// values other than zero, the form changes to an exponent with no forced fraction. The digits are
// just enough to single out the float: a third becomes 0.33333334.
TEST(TextWrite, FloatForms) {
    // The sign of a NaN is part of the text, so the table uses this value once as it is and once
    // with the sign set by copysign.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The nextafter rows sit one float below each change of form: 1e16 is written 1e16, but its
    // lower neighbour 9999999000000000.0; 1e-4 is written 0.0001, but its lower neighbour
    // 9.999999e-5.
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {80.0f, "80.0"},
        {18.5f, "18.5"},
        {-50.0f, "-50.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.02f, "0.02"},
        {0.7f, "0.7"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {123456.79f, "123456.79"},
        {16777216.0f, "16777216.0"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e16"},
        {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
        {-1e16f, "-1e16"},
        {1e-4f, "0.0001"},
        {std::nextafter(1e-4f, 0.0f), "9.999999e-5"},
        {0.00001f, "1e-5"},
        {1.5e-7f, "1.5e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {nan, "NaN"},
        {std::copysign(nan, -1.0f), "-NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

// The result includes the surrounding quotes, so an empty value gives a text of two characters.
std::string string_text(std::string_view s) {
    std::string out;
    append_string_literal(out, s);
    return out;
}

TEST(TextWrite, StringEscapes) {
    const struct {
        // A view and not a plain pointer, because one value holds a null byte: built with an
        // explicit length of 3 it keeps all of a, null and b, where a pointer would end after the
        // a.
        std::string_view value;
        const char* text;
    } cases[] = {
        {"", R"("")"},
        {"C:\\Rec\\take", R"("C:\\Rec\\take")"},
        {std::string_view("a\0b", 3), R"("a\0b")"},
        {"\t\n\r", R"("\t\n\r")"},
        {"say \"hi\" it's", R"("say \"hi\" it\'s")"},
        {"\x01\x08\x0b\x1f\x7f", R"("\u{1}\u{8}\u{b}\u{1f}\u{7f}")"},
        {"\u0085\u009f", R"("\u{85}\u{9f}")"},
        {"soft\u00adhyphen", R"("soft\u{ad}hyphen")"},
        {"no\u00a0break", R"("no\u{a0}break")"},
        {"e\u0301", R"("e\u{301}")"},                       // combining acute
        {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", R"("\u{1680}\u{2000}\u{200a}\u{2028}\u{2029}\u{202f}\u{205f}\u{3000}")"},
        {"\ue000\U000f0000\U0010fffd", R"("\u{e000}\u{f0000}\u{10fffd}")"},  // private use
        {"\u0378\U0010ffff", R"("\u{378}\u{10ffff}")"},     // unassigned
        {"\u200b\u200d\u2060\ufeff\u034f\u115f\ufe0f", R"("\u{200b}\u{200d}\u{2060}\u{feff}\u{34f}\u{115f}\u{fe0f}")"},
        {"\U000e0001", R"("\u{e0001}")"},                    // format tag
        {"\uff9e\uff9f", "\"\uff9e\uff9f\""},              // grapheme extenders written as themselves
        {"\U0001f600 \u2014 caf\u00e9 \u0416\u4e2d", "\"\U0001f600 \u2014 caf\u00e9 \u0416\u4e2d\""},
        {"bad\xff byte", "\"bad\xff byte\""},              // not UTF-8: kept as it is
    };
    for (const auto& c : cases) EXPECT_EQ(string_text(c.value), c.text) << c.text;
}

TEST(TextWrite, IntegersListsAndGains) {
    Settings s = settings_default();
    // The largest 64-bit value has no exact double, so all twenty digits come out right only if
    // the number is written as an integer.
    s.reader_word_idx = std::numeric_limits<std::uint64_t>::max();
    s.asio_buffer = 0;
    // Replaces the default bands by thirteen equal ones at 50 Hz, a frequency no default band has,
    // so the count below finds these alone. The whole numbers given here still come out as floats,
    // such as freq:50.0.
    s.eq_bands.assign(13, EqBandCfg{50, 1, 2, EqShape::Notch, false});
    // An empty preset has zeros, false and empty lists, not the defaults of the main record:
    // lowcut_hz is 0.0 here and 80.0 there. The searches below use this to tell the two apart.
    s.custom_presets.push_back(CustomPreset{});
    s.custom_presets[0].name = "Warm \"x\"";
    const std::string text = *settings_to_text(s);
    EXPECT_NE(text.find(",reader_word_idx:18446744073709551615,"), std::string::npos);
    EXPECT_NE(text.find(",asio_buffer:0,"), std::string::npos);
    EXPECT_NE(text.find(",input_channel:1,"), std::string::npos);
    std::size_t bands = 0;
    // The first search wants the complete text of a band, the later ones only its beginning.
    // Starting again at p + 1 keeps a band from being counted twice.
    for (auto p = text.find("(freq:50.0,gain_db:1.0,q:2.0,shape:Notch,enabled:false)"); p != std::string::npos;
         p = text.find("(freq:50.0", p + 1))
        ++bands;
    EXPECT_EQ(bands, 13u);
    EXPECT_NE(text.find("custom_presets:[(name:\"Warm \\\"x\\\"\",lowcut_on:false,lowcut_hz:0.0,"), std::string::npos);
    // In a preset eq_gain_db is followed by deesser_on, in the main record by eq_bands, so this
    // text can only come from the preset.
    EXPECT_NE(text.find(",eq_gain_db:(0.0,0.0,0.0,0.0,0.0),deesser_on:false,"), std::string::npos);
    // The bands are a preset's last field, so the empty list is followed at once by the brackets
    // that close the preset and the list of presets.
    EXPECT_NE(text.find("output_gain_db:0.0,eq_bands:[])]"), std::string::npos);
}

// A value outside the enum has no name to write, and the whole conversion must then fail. It is
// tried once deep in a list and once in a top-level field.
TEST(TextWrite, FailsOnValueWithoutName) {
    Settings s = settings_default();
    s.graph_nodes[0].kind = static_cast<BlueprintKind>(40);
    EXPECT_FALSE(settings_to_text(s));
    // Starts from a fresh record, or the bad node kind would make the second check pass by itself.
    s = settings_default();
    s.theme = static_cast<Theme>(3);
    EXPECT_FALSE(settings_to_text(s));
}

TEST(TextWrite, NestingBudget) {
    // The deepest place of the record is five levels down; four levels are not enough.
    Settings s = settings_default();
    s.custom_presets.push_back(CustomPreset{});
    // The levels are the record, its preset list, the preset, its band list and a band. With no
    // bands in the preset the text would end at level four and the tight writer would not be put
    // to the test.
    s.custom_presets[0].eq_bands = default_eq_bands({0, 0, 0, 0, 0});
    std::string out;
    TextWriter tight(out, 4);
    EXPECT_FALSE(serialize_settings(s, tight));
    // Both writers share this string, so whatever the failed attempt wrote has to go first.
    out.clear();
    TextWriter enough(out, 5);
    EXPECT_TRUE(serialize_settings(s, enough));
    // The budget only limits depth: with enough of it the text equals that of settings_to_text.
    EXPECT_EQ(out, *settings_to_text(s));
}

// An index is the field's place in the written order, counted from 0. An unknown name gives the
// number of fields: 80 for the record, 24 for a preset, 5 for a band. The match is exact, so other
// case, an extra letter or a missing one all count as unknown.
TEST(TextWrite, FieldNameTables) {
    EXPECT_EQ(settings_field_index("theme"), 0u);
    EXPECT_EQ(settings_field_index("eq_bands"), 34u);
    EXPECT_EQ(settings_field_index("auto_check_updates"), 79u);
    EXPECT_EQ(settings_field_index("Theme"), 80u);
    EXPECT_EQ(settings_field_index("themes"), 80u);
    EXPECT_EQ(settings_field_index("them"), 80u);
    EXPECT_EQ(custom_preset_field_index("name"), 0u);
    EXPECT_EQ(custom_preset_field_index("eq_bands"), 23u);
    // graph_nodes is a field of the main record but not of a preset, so here it is unknown.
    EXPECT_EQ(custom_preset_field_index("graph_nodes"), 24u);
    EXPECT_EQ(eq_band_cfg_field_index("q"), 2u);
    EXPECT_EQ(eq_band_cfg_field_index("Q"), 5u);
    EXPECT_EQ(eq_band_cfg_field_index("enabled"), 4u);
}

}  // namespace
}  // namespace ombrix
