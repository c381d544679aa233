/*
 * Checks how named presets are saved, loaded, renamed, deleted, seeded and reset inside one
 * Settings record. Each test starts from settings_default(), passes the record through the preset
 * functions and compares two pieces of shared state: the list custom_presets and the string
 * preset, which holds "custom:" plus a name for a custom preset and a bare id for a built-in one.
 * Steps inside a test build on the record the earlier steps left, so their order matters.
 */
#include <gtest/gtest.h>

#include "settings/presets.hpp"
#include "settings/text_form.hpp"

namespace ombrix {
namespace {

// Keeps the list order, so a comparison also checks where an entry sits, not just that it exists.
std::vector<std::string> names_of(const Settings& s) {
    std::vector<std::string> out;
    for (const auto& p : s.custom_presets) out.push_back(p.name);
    return out;
}

TEST(Presets, SaveTrimsAndOverwritesIgnoringCase) {
    Settings s = settings_default();
    // Moved off the default of 2.5, so the saved preset shows that it took the record's current
    // value.
    s.comp_ratio = 5;
    save_custom_preset(s, "  Warm  ");
    ASSERT_EQ(names_of(s), std::vector<std::string>{"Warm"});
    EXPECT_EQ(s.preset, "custom:Warm");
    EXPECT_EQ(s.custom_presets[0].comp_ratio, 5.0f);
    EXPECT_EQ(s.custom_presets[0].eq_bands, s.eq_bands);

    // Unicode white space counts as blanks.
    save_custom_preset(s, "\u00a0\u3000 \t");
    save_custom_preset(s, "");
    // A name that is empty after trimming saves nothing: the list does not grow and the selection
    // stays on the last good name.
    EXPECT_EQ(s.custom_presets.size(), 1u);
    EXPECT_EQ(s.preset, "custom:Warm");

    s.comp_ratio = 6;
    // "warm" matches the stored "Warm" without regard to case, so the entry is replaced and not
    // added. Both the new spelling and the new ratio win.
    save_custom_preset(s, "warm");
    EXPECT_EQ(names_of(s), std::vector<std::string>{"warm"});
    EXPECT_EQ(s.custom_presets[0].comp_ratio, 6.0f);
    EXPECT_EQ(trim_unicode_space("\u2003 Mine\u00a0"), "Mine");
}

TEST(Presets, LoadRestoresChainButNotHighcutOrGateTiming) {
    Settings s = settings_default();
    CustomPreset p = custom_preset_default();
    p.name = "Warm";
    // The high-cut and gate timing values differ from those in the record, so a load that copied
    // them would fail the comparisons with the snapshot below.
    p.highcut_on = true;
    p.highcut_hz = 8000;
    p.gate_range_db = -30;
    p.gate_hold_ms = 300;
    p.gate_threshold_db = -40;
    p.comp_ratio = 7;
    p.limiter_ceiling_db = -3;
    p.output_gain_db = 2;
    p.deesser_on = true;
    p.eq_gain_db = {1, 2, 3, 4, 5};
    s.custom_presets.push_back(p);

    // Loading compares names exactly, unlike saving: "warm" does not find "Warm", and the failed
    // call leaves the selection alone.
    EXPECT_FALSE(load_custom_preset(s, "warm"));
    EXPECT_EQ(s.preset, "natural");

    // Taken just before the load that succeeds; fields which a preset must not touch are compared
    // with it.
    const Settings before = s;
    ASSERT_TRUE(load_custom_preset(s, "Warm"));
    EXPECT_EQ(s.preset, "custom:Warm");
    EXPECT_EQ(s.highcut_on, before.highcut_on);
    EXPECT_EQ(s.highcut_hz, before.highcut_hz);
    EXPECT_EQ(s.gate_range_db, before.gate_range_db);
    EXPECT_EQ(s.gate_hold_ms, before.gate_hold_ms);
    EXPECT_EQ(s.gate_release_ms, before.gate_release_ms);
    EXPECT_EQ(s.gate_threshold_db, -40.0f);
    EXPECT_EQ(s.comp_ratio, 7.0f);
    EXPECT_EQ(s.limiter_ceiling_db, -3.0f);
    EXPECT_EQ(s.output_gain_db, 2.0f);
    EXPECT_TRUE(s.deesser_on);
    // An empty band list gives the five default bands with the preset's gains.
    EXPECT_EQ(s.eq_bands, default_eq_bands({1, 2, 3, 4, 5}));
    EXPECT_EQ(s.eq_gain_db, (std::array<float, 5>{1, 2, 3, 4, 5}));
}

TEST(Presets, DeleteAndRename) {
    Settings s = settings_default();
    save_custom_preset(s, "Warm");
    save_custom_preset(s, "Bright");
    ASSERT_EQ(s.preset, "custom:Bright");
    // Deleting an entry that is not selected keeps the selection. Deleting the selected one, a few
    // lines below, clears it to an empty string.
    delete_custom_preset(s, "Warm");
    EXPECT_EQ(s.preset, "custom:Bright");
    EXPECT_EQ(names_of(s), std::vector<std::string>{"Bright"});
    delete_custom_preset(s, "Bright");
    EXPECT_EQ(s.preset, "");
    s.preset = "custom:Ghost";
    delete_custom_preset(s, "Ghost");  // no such preset, but the selection is cleared
    EXPECT_EQ(s.preset, "");

    EXPECT_FALSE(rename_custom_preset(s, "Warm", "Other"));  // no presets at all
    save_custom_preset(s, "Warm");
    save_custom_preset(s, "Bright");
    s.preset = "custom:Warm";
    // The new name is trimmed first. An entry may take its own name in another case, and since it
    // is the selected one, the selection follows to "custom:WARM".
    EXPECT_TRUE(rename_custom_preset(s, "Warm", " WARM "));
    EXPECT_EQ(s.preset, "custom:WARM");
    // Another entry already holds "Bright", which equals "bright" when case is ignored, so the
    // rename is refused. A blank new name and an unknown old name are refused too.
    EXPECT_FALSE(rename_custom_preset(s, "WARM", "bright"));
    EXPECT_FALSE(rename_custom_preset(s, "WARM", "   "));
    EXPECT_FALSE(rename_custom_preset(s, "Nobody", "Fresh"));
    // Renaming an entry that is not selected changes neither its place in the list nor the
    // selection.
    EXPECT_TRUE(rename_custom_preset(s, "Bright", "Dim"));
    EXPECT_EQ(names_of(s), (std::vector<std::string>{"WARM", "Dim"}));
    EXPECT_EQ(s.preset, "custom:WARM");
}

TEST(Presets, SeedingOnceWithTheTableValues) {
    // The default selection is the bare id "natural"; seeding turns it into "custom:NATURAL", so
    // it then names the seeded entry.
    Settings s = settings_default();
    seed_builtin_presets(s);
    EXPECT_TRUE(s.presets_seeded);
    ASSERT_EQ(names_of(s), (std::vector<std::string>{"NATURAL", "BROADCAST", "NOISY"}));
    EXPECT_EQ(s.preset, "custom:NATURAL");
    const auto& natural = s.custom_presets[0];
    const auto& broadcast = s.custom_presets[1];
    const auto& noisy = s.custom_presets[2];
    EXPECT_FALSE(natural.deesser_on);
    EXPECT_EQ(natural.comp_threshold_db, -22.0f);
    EXPECT_EQ(natural.comp_ratio, 2.5f);
    EXPECT_EQ(broadcast.comp_makeup_db, 8.0f);
    EXPECT_EQ(broadcast.eq_gain_db, (std::array<float, 5>{2, -3, 0, 3, 2.5f}));
    EXPECT_EQ(broadcast.eq_bands, default_eq_bands({2, -3, 0, 3, 2.5f}));
    EXPECT_EQ(noisy.gate_threshold_db, -45.0f);
    EXPECT_EQ(noisy.deesser_threshold_db, -22.0f);
    EXPECT_EQ(noisy.highcut_hz, 16000.0f);
    EXPECT_EQ(noisy.gate_range_db, -60.0f);
    // Built from fresh blocks, not the user's values.
    Settings odd = settings_default();
    odd.comp_attack_ms = 50;
    seed_builtin_presets(odd);
    EXPECT_EQ(odd.custom_presets[0].comp_attack_ms, 5.0f);

    // With presets_seeded already set, a second call must leave the whole record equal, without a
    // second set of entries.
    const Settings once = s;
    seed_builtin_presets(s);
    EXPECT_EQ(s, once);
}

TEST(Presets, SeedingRespectsExistingNamesAndSelections) {
    Settings s = settings_default();
    // The user's "natural" takes the place of the seeded "NATURAL", because names are compared
    // without case. It is kept as it is, and the two missing presets go behind it.
    save_custom_preset(s, "natural");
    s.preset = "Broadcast";
    seed_builtin_presets(s);
    EXPECT_EQ(names_of(s), (std::vector<std::string>{"natural", "BROADCAST", "NOISY"}));
    EXPECT_EQ(s.preset, "custom:BROADCAST");

    Settings r = settings_default();
    // This id is accepted by apply_builtin_preset, but seeding does not convert it to a custom
    // selection.
    r.preset = "noisy-room";
    seed_builtin_presets(r);
    EXPECT_EQ(r.preset, "noisy-room");
}

TEST(Presets, ResetBuiltins) {
    Settings s = settings_default();
    // The flag is already set, so this also shows that a reset adds the presets again where plain
    // seeding would do nothing.
    s.presets_seeded = true;
    CustomPreset a = custom_preset_default(), b = a, c = a;
    a.name = "Natural";
    a.comp_ratio = 9;
    b.name = "Mine";
    c.name = "NOISY";
    s.custom_presets = {a, b, c};
    s.preset = "custom:Natural";
    // Entries whose names match a built-in one in any case are dropped, here "Natural" and
    // "NOISY". "Mine" stays and moves to the front, and the three fresh presets follow it, so the
    // edited ratio of 9 gives way to 2.5.
    reset_builtin_presets(s);
    EXPECT_EQ(names_of(s), (std::vector<std::string>{"Mine", "NATURAL", "BROADCAST", "NOISY"}));
    EXPECT_TRUE(s.presets_seeded);
    EXPECT_EQ(s.custom_presets[1].comp_ratio, 2.5f);
    EXPECT_FALSE(load_custom_preset(s, "Natural"));  // the old selection names nothing now
    EXPECT_TRUE(is_user_preset_name(""));
    EXPECT_TRUE(is_user_preset_name("Mine"));
    EXPECT_FALSE(is_user_preset_name("noisy"));
}

TEST(Presets, LoadBuiltinPreset) {
    Settings s = settings_default();
    // Eight bands of another shape, so leftovers would show: the load must replace the whole list
    // with the five default bands.
    s.eq_bands.assign(8, EqBandCfg{200, 5, 2, EqShape::Notch, true});
    // No built-in preset test expects the attack time to change; the value 33 must come through
    // the load.
    s.comp_attack_ms = 33;
    load_builtin_preset(s, "broadcast");
    EXPECT_EQ(s.eq_bands, default_eq_bands({2, -3, 0, 3, 2.5f}));
    EXPECT_EQ(s.eq_gain_db, (std::array<float, 5>{2, -3, 0, 3, 2.5f}));
    EXPECT_TRUE(s.deesser_on);
    EXPECT_EQ(s.deesser_threshold_db, -24.0f);
    EXPECT_EQ(s.deesser_amount_db, -6.0f);
    EXPECT_EQ(s.comp_threshold_db, -26.0f);
    EXPECT_EQ(s.comp_ratio, 4.0f);
    EXPECT_EQ(s.comp_makeup_db, 8.0f);
    EXPECT_EQ(s.comp_attack_ms, 33.0f);
    EXPECT_EQ(s.preset, "broadcast");

    // "Natural" switches the de-esser off without writing its levels, so -31 must still be there
    // afterwards.
    s.deesser_threshold_db = -31;
    s.gate_threshold_db = -95;
    load_builtin_preset(s, "Natural");
    EXPECT_FALSE(s.deesser_on);
    EXPECT_EQ(s.deesser_threshold_db, -31.0f);
    EXPECT_EQ(s.gate_threshold_db, -80.0f);  // through the fill's clamp
    // The selection keeps the caller's spelling and gets no "custom:" prefix.
    EXPECT_EQ(s.preset, "Natural");

    // "noisy" sets the gate threshold but neither the switch nor the hold time, so a gate that is
    // off stays off.
    s.gate_on = false;
    s.gate_hold_ms = 200;
    load_builtin_preset(s, "noisy");
    EXPECT_EQ(s.gate_threshold_db, -45.0f);
    EXPECT_FALSE(s.gate_on);
    EXPECT_EQ(s.gate_hold_ms, 200.0f);

    // An unknown id changes nothing at all, not even the selection string.
    const Settings before = s;
    load_builtin_preset(s, "studio");
    EXPECT_EQ(s, before);
}

}  // namespace
}  // namespace ombrix
