/*
 * Checks deserialize_settings, both on text that settings_to_text writes and on texts written by
 * hand. The helpers cut a written record into its top-level fields and join them again, so tests
 * can drop, reorder or space them, while every_field_changed gives the round trip a record with
 * nothing left at its default. The rest covers missing and unknown fields, number kinds, the
 * nesting limit and the position and field path that an error reports.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "settings/text_form.hpp"

namespace ombrix {
namespace {

// A text without highcut_hz reads it as 0, not as the 16000 of settings_default(). This is
// therefore the record to expect whenever that field is left out.
Settings default_without_highcut_hz() {
    Settings s = settings_default();
    s.highcut_hz = 0;
    return s;
}

std::string default_text() { return *settings_to_text(settings_default()); }

// The top-level "name:value" fields of a whole record text, in order.
std::vector<std::string> split_fields(const std::string& text) {
    std::vector<std::string> fields;
    int depth = 0;
    bool in_string = false;
    // The scan starts behind the opening parenthesis and stops before the closing one.
    // "(a:1,b:(2,3))" gives "a:1" and "b:(2,3)", because the second comma sits at depth 1.
    std::size_t start = 1;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        // From here to the closing quote, brackets and commas are plain text and change neither
        // the depth nor the fields.
        if (c == '"') in_string = true;
        else if (c == '(' || c == '[') ++depth;
        else if (c == ')' || c == ']') --depth;
        else if (c == ',' && depth == 0) {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // No comma follows the last field, so it is added here, without the closing parenthesis. The
    // text "()" gives one empty field.
    fields.push_back(text.substr(start, text.size() - 1 - start));
    return fields;
}

// The reverse of split_fields: unchanged fields give back the same text, with no comma after the
// last one.
std::string join_fields(const std::vector<std::string>& fields) {
    std::string out = "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += fields[i];
    }
    return out + ")";
}

// Changes every field away from its default, with awkward values for every form.
Settings every_field_changed() {
    Settings s = settings_default();
    // Counts the fields, so neighbours of one type get different values: integers count down from
    // their maximum, floats step through the list of forms and strings end in the number. Mixing
    // up two such neighbours then shows in the comparison.
    int n = 0;
    // Each field takes the branch for its type. A type without a branch would keep its default,
    // which the first half of EveryFieldChangedRoundTrip reports by name.
    for_each_field(s, [&](std::string_view, auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        ++n;
        if constexpr (std::is_same_v<T, bool>) v = !v;
        else if constexpr (std::is_same_v<T, std::uint32_t>) v = std::numeric_limits<std::uint32_t>::max() - n;
        else if constexpr (std::is_same_v<T, std::uint64_t>) v = std::numeric_limits<std::uint64_t>::max() - n;
        else if constexpr (std::is_same_v<T, float>) {
            // Chosen to reach the edges of printing and reading: the largest finite float, one
            // below the normal range, values with large and small exponents and some that need
            // many digits.
            const float forms[] = {7.25f, 1e-5f, 1e16f, 3.4028235e38f, 1e-45f, 0.33333334f, -123456.79f, 9999999e9f};
            v = forms[n % 8];
        } else if constexpr (std::is_same_v<T, std::string>)
            v = "a\\b\"c'd\te\nf\rg\u00ad\u00a0e\u0301\ue000\u0378\U0001f600\u2014\x01" + std::to_string(n);
        else if constexpr (std::is_enum_v<T>) v = static_cast<T>((static_cast<int>(v) + 1) % 2);
        else if constexpr (std::is_same_v<T, std::array<float, 5>>) v = {-1.5f, 2, 1e-6f, 17, -0.0f};
        else if constexpr (std::is_same_v<T, std::vector<EqBandCfg>>)
            v = {{33, -4.5f, 0.3f, EqShape::Notch, false}, {15000, 1, 9, EqShape::HighCut, true}};
        else if constexpr (std::is_same_v<T, std::vector<CustomPreset>>) {
            CustomPreset p = custom_preset_default();
            p.name = "Warm \u2014 \"night\"";
            p.eq_bands = default_eq_bands({1, 2, 3, 4, 5});
            // The second preset has an empty name and the type's own initial values, so a list of
            // unlike entries has to read back in order.
            CustomPreset q;
            q.name = "";
            v = {p, q};
        } else if constexpr (std::is_same_v<T, std::vector<BlueprintNode>>)
            v = {{7, BlueprintKind::Studio, 0.5f, 1e-5f}, {4294967295u, BlueprintKind::AiVoice, -1, 2}};
        else if constexpr (std::is_same_v<T, std::vector<BlueprintWire>>)
            v = {{7, 4294967295u}};
    });
    return s;
}

TEST(TextRead, DefaultRoundTrip) {
    const std::string text = default_text();
    auto s = deserialize_settings(text);
    ASSERT_TRUE(s) << s.error().describe();
    EXPECT_EQ(*s, settings_default());
    // Writing the record again must give the same text, so a load followed by a save does not
    // alter what is stored.
    EXPECT_EQ(*settings_to_text(*s), text);
}

TEST(TextRead, EveryFieldChangedRoundTrip) {
    const Settings changed = every_field_changed();
    const Settings def = settings_default();
    // Every field really differs from its default.
    std::size_t i = 0;
    // for_each_field walks one record at a time, so the second record is walked again for each
    // field of the first, and equal indices pick out the pair. The type check is there because the
    // comparison has to compile for every combination the two walks produce.
    for_each_field(changed, [&](std::string_view name, const auto& a) {
        std::size_t j = 0;
        for_each_field(def, [&](std::string_view, const auto& b) {
            if constexpr (std::is_same_v<decltype(a), decltype(b)>) {
                if (i == j) {
                    EXPECT_FALSE(a == b) << name;
                }
            }
            // Stands outside the type check, so that fields of other types are counted too and the
            // indices stay in step.
            ++j;
        });
        ++i;
    });
    const std::string text = *settings_to_text(changed);
    auto back = deserialize_settings(text);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, changed);
    // The text shows what == misses: the -0.0f in eq_gain_db equals 0.0f as a number, but its sign
    // is written out.
    EXPECT_EQ(*settings_to_text(*back), text);
}

TEST(TextRead, NaNAndInfinitiesReadBack) {
    Settings s = settings_default();
    s.fx_mix = std::numeric_limits<float>::quiet_NaN();
    s.ai_mix = std::copysign(std::numeric_limits<float>::quiet_NaN(), -1.0f);
    s.reader_wpm = -std::numeric_limits<float>::infinity();
    s.comp_ratio = std::numeric_limits<float>::infinity();
    s.output_gain_db = -0.0f;
    auto back = deserialize_settings(*settings_to_text(s));
    ASSERT_TRUE(back) << back.error().describe();
    // NaN is not equal to itself, so the records cannot be compared whole. The value and its sign
    // are checked separately.
    EXPECT_TRUE(std::isnan(back->fx_mix) && !std::signbit(back->fx_mix));
    EXPECT_TRUE(std::isnan(back->ai_mix) && std::signbit(back->ai_mix));
    EXPECT_EQ(back->reader_wpm, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(back->comp_ratio, std::numeric_limits<float>::infinity());
    // -0.0f compares equal to 0.0f; only the sign bit tells whether the minus came through.
    EXPECT_TRUE(back->output_gain_db == 0.0f && std::signbit(back->output_gain_db));
}

TEST(TextRead, MissingFieldsTakeDefaults) {
    // A record with no fields is valid, and so is one with its name in front and space inside the
    // parentheses.
    EXPECT_EQ(*deserialize_settings("()"), default_without_highcut_hz());
    EXPECT_EQ(*deserialize_settings("Settings ( )"), default_without_highcut_hz());
    Settings light = default_without_highcut_hz();
    light.theme = Theme::Light;
    EXPECT_EQ(*deserialize_settings("(theme:Light)"), light);

    // An older text with fewer fields: every field but highcut_hz.
    auto fields = split_fields(default_text());
    // Makes sure the splitter found every field, since the erasures below go by position.
    ASSERT_EQ(fields.size(), kSettingsFieldCount);
    auto without = fields;
    // Index 21 is highcut_hz in written order, and index 20, used below, is highcut_on. Both
    // numbers have to move when a field is added ahead of them.
    without.erase(without.begin() + 21);
    EXPECT_EQ(*deserialize_settings(join_fields(without)), default_without_highcut_hz());
    // highcut_hz given, highcut_on missing: false.
    Settings on = settings_default();
    // The record is written with the switch on and the switch is then cut from the text. The
    // frequency that remains must not turn it on by itself.
    on.highcut_on = true;
    auto on_fields = split_fields(*settings_to_text(on));
    on_fields.erase(on_fields.begin() + 20);
    EXPECT_FALSE(deserialize_settings(join_fields(on_fields))->highcut_on);
}

TEST(TextRead, FieldsInAnyOrderWithSpacing) {
    const Settings changed = every_field_changed();
    auto fields = split_fields(*settings_to_text(changed));
    // Fields are found by name, so the reversed text must give the same record.
    std::reverse(fields.begin(), fields.end());
    EXPECT_EQ(*deserialize_settings(join_fields(fields)), changed);
    // White space between tokens, a record name and a trailing comma are accepted.
    std::string spaced = "  Settings (\n";
    // The last field gets its comma as well, which puts a trailing comma before the closing
    // parenthesis.
    for (const auto& f : fields) spaced += "\t" + f + " ,\r\n";
    spaced += ")  \n";
    EXPECT_EQ(*deserialize_settings(spaced), changed);
    EXPECT_EQ(deserialize_settings("( lowcut_hz : 80 , asio_buffer : 256 , )")->asio_buffer, 256u);
}

TEST(TextRead, UnknownFieldsAreSkipped) {
    // A skipped value can have any shape: lists, named or nested records, a map with quoted keys,
    // or a signed infinity. The theme stands between such fields, so reading has to resume at the
    // right place after one and carry on past the next.
    auto s = deserialize_settings(
        "(mystery:[(1,2.5,\"x\"),Named(a:1,b:[]),(),{\"k\":-inf}],mystery:Some(NaN),other:-3,theme:Light,"
        "also:(x:(y:(z:\"\\u{2014}\"))))");
    ASSERT_TRUE(s) << s.error().describe();
    EXPECT_EQ(s->theme, Theme::Light);
    // Unknown fields inside nested records too.
    auto p = deserialize_settings("(custom_presets:[(name:\"A\",colour:red)],eq_bands:[(freq:1,gain_db:2,q:3,"
                                  "shape:Bell,enabled:true,extra:[1])])");
    ASSERT_TRUE(p) << p.error().describe();
    ASSERT_EQ(p->custom_presets.size(), 1u);
    EXPECT_EQ(p->eq_bands.size(), 1u);
}

TEST(TextRead, CustomPresetDefaults) {
    // Only the name is given, so the other values come from the preset defaults. These differ from
    // those of the main record: the high cut is 16000 here, where a missing one at the top level
    // reads as 0.
    auto bare = deserialize_settings("(custom_presets:[(name:\"Only\")])");
    auto named = deserialize_settings("(custom_presets:[CustomPreset(name:\"Only\")])");
    ASSERT_TRUE(bare && named);
    ASSERT_EQ(bare->custom_presets.size(), 1u);
    const CustomPreset& p = bare->custom_presets[0];
    EXPECT_EQ(p.name, "Only");
    EXPECT_EQ(p.comp_threshold_db, -24.0f);
    EXPECT_EQ(p.comp_ratio, 3.0f);
    EXPECT_EQ(p.comp_makeup_db, 6.0f);
    EXPECT_EQ(p.highcut_hz, 16000.0f);
    EXPECT_TRUE(p.eq_bands.empty());
    // Inside a list, too, the record name before the parenthesis may be left out.
    EXPECT_EQ(*bare, *named);
}

TEST(TextRead, NumberKinds) {
    // A float field accepts a whole number. The reverse does not hold: the error table refuses
    // 256.0 for an integer field.
    EXPECT_EQ(deserialize_settings("(lowcut_hz:80)")->lowcut_hz, 80.0f);
    EXPECT_EQ(deserialize_settings("(lowcut_hz:-1.5e2)")->lowcut_hz, -150.0f);
    EXPECT_EQ(deserialize_settings("(ns_mode:99)")->ns_mode, 99u);  // ranges are not checked here
    EXPECT_EQ(deserialize_settings("(ns_mode:4294967295)")->ns_mode, 4294967295u);
    // The largest 64-bit value must be read as an integer; a detour through a floating-point
    // number would round it.
    EXPECT_EQ(deserialize_settings("(reader_word_idx:18446744073709551615)")->reader_word_idx,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(deserialize_settings("(eq_gain_db:(1,2,3,4,5,))")->eq_gain_db, (std::array<float, 5>{1, 2, 3, 4, 5}));
    // An empty list in the text stays empty and does not bring back the default graph. The wire
    // names nodes that are not there, and the reader accepts it, since it does not check one field
    // against another.
    auto odd = deserialize_settings("(graph_nodes:[],graph_wires:[(from:5,to:6)])");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->graph_nodes.empty());
    EXPECT_EQ(odd->graph_wires.size(), 1u);
    // The emoji takes four bytes in UTF-8, then come x and a zero byte, six in all. The length is
    // passed because a string built from the bare literal would end at the zero.
    EXPECT_EQ(deserialize_settings("(reader_title:\"\\u{1F600}x\\u{0}\")")->reader_title, std::string("\U0001f600x\0", 6));
}

// Each text breaks one rule. Names of records and variants are case sensitive, a string does not
// stand in for a variant, and numbers that do not fit are refused instead of being cut. Bands,
// nodes and wires must have all their fields, whereas missing fields of Settings and CustomPreset
// fall back to defaults.
TEST(TextRead, Errors) {
    const struct {
        const char* text;
        const char* message;  // part of the description
    } cases[] = {
        {"", "expected `(` to open Settings, found end of text"},
        {"   ", "expected `(` to open Settings, found end of text"},
        {"settings()", "expected record Settings, found settings"},
        {"Config()", "expected record Settings, found Config"},
        {"()x", "trailing characters after the record"},
        {"(theme:Light theme:Dark)", "expected `,` or `)`"},
        {"(theme:Light,theme:Light)", "duplicate field `theme` in Settings"},
        {"(\"theme\":Light)", "expected a field name of Settings"},
        {"(theme Light)", "expected `:`"},
        {"(theme:light)", "unknown variant `light` of Theme, expected one of Auto, Light, Dark"},
        {"(theme:\"Light\")", "expected a variant name of Theme"},
        {"(input_mode:Wasapi)", "unknown variant `Wasapi` of InputMode"},
        {"(eq_bands:[(freq:1,gain_db:2,q:3,shape:Peak,enabled:true)])", "unknown variant `Peak` of EqShape"},
        {"(bypass:1)", "expected a boolean"},
        {"(asio_buffer:256.0)", "expected an unsigned integer, found 256.0"},
        {"(asio_buffer:-1)", "negative number -1"},
        {"(ns_mode:4294967296)", "does not fit in 32 bits"},
        {"(input_channel:18446744073709551616)", "does not fit in 64 bits"},
        {"(lowcut_hz:true)", "expected a number"},
        {"(lowcut_hz:1e39)", "does not fit in a 32-bit float"},
        {"(rec_dir:abc)", "expected a string"},
        {"(rec_dir:\"abc)", "unterminated string"},
        {"(rec_dir:\"\\q\")", "invalid string escape"},
        {"(rec_dir:\"\\u{110000}\")", "invalid unicode escape"},
        {"(rec_dir:\"\\u{d800}\")", "invalid unicode escape"},
        {"(rec_dir:\"\\u{1234567}\")", "invalid unicode escape"},
        {"(rec_dir:\"\\u41\")", "invalid unicode escape"},
        {"(eq_gain_db:(1,2,3,4))", "expected 5 numbers in eq_gain_db, found 4"},
        {"(eq_gain_db:(1,2,3,4,5,6))", "expected `)` after 5 numbers in eq_gain_db"},
        {"(eq_gain_db:[1,2,3,4,5])", "expected `(`"},
        {"(eq_bands:[(freq:1,gain_db:2,q:3,shape:Bell)])", "missing field `enabled` in EqBandCfg"},
        {"(custom_presets:[(name:\"x\",eq_bands:[(freq:1,gain_db:2,q:3,shape:Bell)])])",
         "missing field `enabled` in EqBandCfg"},
        {"(eq_bands:[(gain_db:2)])", "missing field `freq` in EqBandCfg"},
        {"(graph_nodes:[(id:1,kind:Input,x:0)])", "missing field `y` in BlueprintNode"},
        {"(graph_wires:[(from:1)])", "missing field `to` in BlueprintWire"},
        {"(graph_wires:[Wire(from:1,to:2)])", "expected record BlueprintWire, found Wire"},
        {"(graph_wires:[(from:1,to:2)(from:2,to:3)])", "expected `,` or `]`"},
        {"(graph_wires:(from:1,to:2))", "expected `[`"},
        {"(custom_presets:[(name:\"a\",name:\"b\")])", "duplicate field `name` in CustomPreset"},
        {"(mystery:[1,2)", "expected `,` or `]`"},
        {"(mystery:)", "expected a value"},
        {"(theme:Dark", "expected `,` or `)`, found `end of text`"},
        {"(theme:Dark,", "expected a field name of Settings, found end of text"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_settings(c.text);
        // Stops at the first text that loads, because there is then no error to read below.
        ASSERT_FALSE(r) << c.text;
        const std::string d = r.error().describe();
        EXPECT_NE(d.find(c.message), std::string::npos) << c.text << " gave: " << d;
        // rfind with position 0 can only match at the very start, so every description must begin
        // with its line.
        EXPECT_EQ(d.rfind("line ", 0), 0u) << d;
    }
}

TEST(TextRead, ErrorPositionIsLineAndColumn) {
    auto r = deserialize_settings("(\n  theme:Dark,\n  theme:Light)");
    ASSERT_FALSE(r);
    // Lines and columns count from 1 and point at the start of the repeated name, here behind two
    // spaces. The message names the field itself, so no field path comes before it.
    EXPECT_EQ(r.error().describe(), "line 3, column 3: duplicate field `theme` in Settings");
    // Columns count characters, not bytes.
    auto u = deserialize_settings("(rec_dir:\"\u2014\u2014\",bypass:2)");
    ASSERT_FALSE(u);
    // The two dashes fill columns 11 and 12, and the faulty 2 stands at 22. Each dash takes three
    // bytes, so counting bytes would give 26.
    EXPECT_EQ(u.error().describe(), "line 1, column 22, in field `bypass`: expected a boolean (true or false)");
}

TEST(TextRead, ErrorNamesTheFieldItStoppedIn) {
    // One long line, as the program writes it: the position alone does not say what broke.
    Settings s = settings_default();
    // Two presets, so that the index in the reported path has to be right: an error in the second
    // must say [1].
    s.custom_presets.resize(2);
    s.custom_presets[1].name = "Late";
    auto text = settings_to_text(s);
    ASSERT_TRUE(text);
    // Each case swaps one piece of the written text for a broken one: a word in place of a number,
    // a quote that opens a string, and a boolean as the first wire's source id. The path joins
    // nested names with a dot and puts list positions, counted from 0, in brackets.
    const struct {
        std::string from, to, field;
    } cases[] = {
        {"comp_ratio:", "comp_ratio:x", "custom_presets[1].comp_ratio"},
        {"input_gain_db:", "input_gain_db:\"", "input_gain_db"},
        {"graph_wires:[(", "graph_wires:[(from:true,", "graph_wires[0].from"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        std::string bad = *text;
        // The last occurrence, so the preset case lands in the second preset.
        const std::size_t at = c.from == "comp_ratio:" ? bad.rfind(c.from) : bad.find(c.from);
        ASSERT_NE(at, std::string::npos);
        bad.replace(at, c.from.size(), c.to);
        auto r = deserialize_settings(bad);
        ASSERT_FALSE(r);
        // The text around the name is part of the match, so the path must be complete:
        // "comp_ratio" without its preset would not pass.
        EXPECT_NE(r.error().describe().find(", in field `" + c.field + "`: "), std::string::npos) << r.error().describe();
    }
}

TEST(TextRead, UnknownNameRepeatsButKnownDoesNot) {
    // Repeats of an unknown name pass even when the values differ in kind, while a known field is
    // refused even when both values agree.
    EXPECT_TRUE(deserialize_settings("(extra:1,extra:\"two\")"));
    EXPECT_FALSE(deserialize_settings("(muted:false,muted:false)"));
}

TEST(TextRead, NestingLimit) {
    // The record itself is the first level: 127 brackets inside it load, 128 do not.
    auto nested = [](int depth) {
        // A depth of 2 gives "(mystery:[[]])". The name is unknown, so the limit is tested on
        // values that are skipped and not only on those that are kept.
        return "(mystery:" + std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') + ")";
    };
    // 127 brackets and the record's own parenthesis make exactly 128 levels, the most that is
    // accepted.
    auto ok = deserialize_settings(nested(127));
    EXPECT_TRUE(ok) << ok.error().describe();
    auto deep = deserialize_settings(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().describe().find("nesting limit of 128 levels exceeded"), std::string::npos);
    // Far too deep fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(deserialize_settings(nested(200000)));
}

}  // namespace
}  // namespace ombrix
