/*
 * Checks how values move between the Settings record and EngineParams, the parameter block whose
 * values are read with load(). settings_from_params builds a record from a block,
 * apply_settings_to_params corrects a record's values and writes them into a block, and
 * apply_builtin_preset writes a preset straight into a block. Some tests fill one block several
 * times on purpose, because entries that a later fill does not write keep their earlier values.
 */
#include <gtest/gtest.h>

#include "settings/apply.hpp"
#include "settings/builtin_presets.hpp"
#include "settings/patch_graph.hpp"
#include "settings/settings.hpp"

namespace ombrix {
namespace {

// Copies the first five gains into plain floats, so a single EXPECT_EQ can compare them as a
// whole.
std::array<float, 5> gains_of(const EngineParams& p) {
    return {p.eq_gain_db[0], p.eq_gain_db[1], p.eq_gain_db[2], p.eq_gain_db[3], p.eq_gain_db[4]};
}

TEST(SettingsRecord, DefaultIsTheBlockWithNatural) {
    const Settings s = settings_default();
    // A fresh block supplies many of the expected values, so these checks follow its initial
    // values without repeating them.
    const EngineParams p;
    EXPECT_EQ(s.theme, Theme::Dark);
    EXPECT_EQ(s.preset, "natural");
    EXPECT_EQ(s.input_channel, 1u);
    EXPECT_TRUE(s.start_on_launch);
    // "natural" differs from the block's initial values only in the compressor.
    EXPECT_EQ(s.comp_threshold_db, -22.0f);
    EXPECT_EQ(s.comp_ratio, 2.5f);
    EXPECT_EQ(s.comp_makeup_db, 4.0f);
    EXPECT_EQ(s.gate_threshold_db, p.gate_threshold_db.load());
    EXPECT_EQ(s.deesser_threshold_db, p.deesser_threshold_db.load());
    EXPECT_EQ(s.ns_post_filter, p.ns_post_filter.load());
    EXPECT_EQ(s.ai_protect, p.ai_protect.load());
    EXPECT_EQ(s.highcut_hz, 16000.0f);
    EXPECT_EQ(s.eq_bands, default_eq_bands({0, 0, 0, 0, 0}));
    EXPECT_EQ(s.eq_gain_db, (std::array<float, 5>{}));
    const auto g = default_blueprint();
    EXPECT_EQ(s.graph_nodes, g.nodes);
    EXPECT_EQ(s.graph_wires, g.wires);
    EXPECT_EQ(s.reader_title, "The Clockmaker's Ledger \u2014 Chapter 1");
    // The size counts bytes, and the last character is checked as well, so a text that was cut
    // short or altered in length is noticed.
    EXPECT_EQ(s.reader_text.size(), 1077u);
    EXPECT_EQ(s.reader_text.back(), '.');
    EXPECT_TRUE(s.custom_presets.empty());
    EXPECT_FALSE(s.presets_seeded);
}

TEST(SettingsRecord, FromParamsFixesChannelModeAndBands) {
    EngineParams p;
    // 7 lies just past 6, the highest mode kept at the end of this test, and falls back to 0.
    // Channels count from 1, so channel 0 becomes 1.
    p.ns_mode = 7u;
    p.input_channel = 0u;
    for (std::size_t i = 0; i < 5; ++i) p.eq_gain_db[i] = static_cast<float>(i + 1);
    // The block has two gain arrays. The record takes its five gains from eq_gain_db, while this
    // value in eq_gain must not reach the record's bands.
    p.eq_gain[0] = 9.0f;
    const Settings s = settings_from_params(p);
    EXPECT_EQ(s.ns_mode, 0u);
    EXPECT_EQ(s.input_channel, 1u);
    // A record built from a block has no theme or preset of its own to take over: it gets Auto and
    // an empty selection, where settings_default() gives Dark and "natural".
    EXPECT_EQ(s.theme, Theme::Auto);
    EXPECT_EQ(s.preset, "");
    EXPECT_EQ(s.eq_gain_db, (std::array<float, 5>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s.eq_bands, default_eq_bands({0, 0, 0, 0, 0}));  // the bands stay flat
    p.ns_mode = 6u;
    EXPECT_EQ(settings_from_params(p).ns_mode, 6u);
}

TEST(BuiltinPresets, IdsAndValues) {
    EngineParams broadcast;
    // Ids are matched without regard to case.
    ASSERT_TRUE(apply_builtin_preset(broadcast, "BROADCAST"));
    EXPECT_TRUE(broadcast.deesser_on.load());
    EXPECT_EQ(broadcast.deesser_threshold_db.load(), -24.0f);
    EXPECT_EQ(broadcast.comp_threshold_db.load(), -26.0f);
    EXPECT_EQ(broadcast.comp_ratio.load(), 4.0f);
    EXPECT_EQ(broadcast.comp_makeup_db.load(), 8.0f);
    EXPECT_EQ(gains_of(broadcast), (std::array<float, 5>{2, -3, 0, 3, 2.5f}));
    // The preset writes its gains to both arrays, so eq_gain has to agree with the five values
    // compared above.
    EXPECT_EQ(broadcast.eq_gain[1].load(), -3.0f);
    EXPECT_EQ(broadcast.gate_threshold_db.load(), -50.0f);

    EngineParams noisy, noisy_room;
    ASSERT_TRUE(apply_builtin_preset(noisy, "noisy"));
    ASSERT_TRUE(apply_builtin_preset(noisy_room, "Noisy-Room"));
    EXPECT_EQ(noisy.gate_threshold_db.load(), -45.0f);
    EXPECT_EQ(noisy.deesser_threshold_db.load(), -22.0f);
    // Turning both blocks into records lets one comparison cover every field the record carries.
    // "Noisy-Room" is a second id for the same preset.
    EXPECT_EQ(settings_from_params(noisy), settings_from_params(noisy_room));

    // An id must match as a whole: the space at the end of "natural " is not trimmed, and a
    // "custom:" prefix is not removed.
    for (const char* id : {"", "custom:NATURAL", "studio", "natural "}) {
        EngineParams p;
        // A marker value; a refused id must leave it in place.
        p.comp_ratio = 7.0f;
        EXPECT_FALSE(apply_builtin_preset(p, id)) << id;
        EXPECT_EQ(p.comp_ratio.load(), 7.0f);
    }
}

TEST(BuiltinPresets, NaturalKeepsDeesserLevelsAndBandsBeyondFive) {
    EngineParams p;
    p.deesser_on = true;
    p.deesser_threshold_db = -30.0f;
    // The preset cuts the band count from 8 to 5 but rewrites only entries 0 to 4. Entry 0 goes
    // from 55 back to 100, while entry 6 keeps 4321 although it is no longer counted.
    p.eq_band_count = 8u;
    p.eq_freq[6] = 4321.0f;
    p.eq_freq[0] = 55.0f;
    ASSERT_TRUE(apply_builtin_preset(p, "Natural"));
    EXPECT_FALSE(p.deesser_on.load());
    EXPECT_EQ(p.deesser_threshold_db.load(), -30.0f);
    EXPECT_EQ(p.eq_band_count.load(), 5u);
    EXPECT_EQ(p.eq_freq[0].load(), 100.0f);
    EXPECT_EQ(p.eq_freq[6].load(), 4321.0f);
}

TEST(ApplySettings, ClampsAndCopies) {
    Settings s = settings_default();
    s.highcut_hz = 500;
    s.ns_mode = 7;
    s.input_channel = 0;
    s.gate_hold_ms = 5;
    s.ai_chunk_ms = 50;
    s.lowcut_hz = 5;
    s.fx_robot_hz = 1000;
    s.ns_post_filter = 0.2f;
    s.comp_ratio = 40;  // copied unchecked
    EngineParams p;
    apply_settings_to_params(s, p);
    // Values outside their range move to the nearest bound: 500 rises to 2000, a hold of 5 to 10
    // and a chunk of 50 to 80, while 1000 falls to 280 and 0.2 to 0.05.
    EXPECT_EQ(p.highcut_hz.load(), 2000.0f);
    // An unknown mode is not pulled to the nearest valid one: 7 becomes 0, not 6.
    EXPECT_EQ(p.ns_mode.load(), 0u);
    EXPECT_EQ(p.input_channel.load(), 1u);
    EXPECT_EQ(p.gate_hold_ms.load(), 10.0f);
    EXPECT_EQ(p.ai_chunk_ms.load(), 80.0f);
    // The low cut takes 5 as given, in contrast to the high cut above.
    EXPECT_EQ(p.lowcut_hz.load(), 5.0f);
    EXPECT_EQ(p.fx_robot_hz.load(), 280.0f);
    EXPECT_EQ(p.ns_post_filter.load(), 0.05f);
    EXPECT_EQ(p.comp_ratio.load(), 40.0f);
    EXPECT_TRUE(p.chain_valid.load());
    EXPECT_EQ(p.chain_len.load(), 6u);

    // A channel beyond 32 bits saturates instead of wrapping to channel 0.
    s.input_channel = std::uint64_t{1} << 32;
    apply_settings_to_params(s, p);
    // 2^32 has all its low 32 bits clear, so a plain cast would give 0. The expected value is 2^32
    // - 1, the largest that fits.
    EXPECT_EQ(p.input_channel.load(), 0xFFFFFFFFu);
    s.input_channel = 3;
    apply_settings_to_params(s, p);
    EXPECT_EQ(p.input_channel.load(), 3u);
}

TEST(ApplySettings, EqBands) {
    Settings s = settings_default();
    EngineParams p;

    // With no bands listed, the fill uses the five default bands and takes their gains from
    // eq_gain_db.
    s.eq_bands.clear();
    s.eq_gain_db = {2, -3, 0, 3, 2.5f};
    apply_settings_to_params(s, p);
    EXPECT_EQ(p.eq_band_count.load(), 5u);
    EXPECT_EQ(gains_of(p), s.eq_gain_db);
    EXPECT_EQ(p.eq_shape[0].load(), 1u);
    EXPECT_EQ(p.eq_q[4].load(), 0.7f);

    // Three bands after five: entries 3 and 4 keep the old values.
    s.eq_bands = {{5, 30, 0.1f, EqShape::Notch, false}, {30000, -30, 20, EqShape::LowCut, true}, {1000, 1, 1, EqShape::Bell, true}};
    apply_settings_to_params(s, p);
    EXPECT_EQ(p.eq_band_count.load(), 3u);
    // The first band lies outside on each value: 5 becomes 20, 30 becomes 18 and 0.1 becomes 0.25.
    // The second tests the opposite bounds, 20000, -18 and 12.
    EXPECT_EQ(p.eq_freq[0].load(), 20.0f);
    EXPECT_EQ(p.eq_gain[0].load(), 18.0f);
    EXPECT_EQ(p.eq_q[0].load(), 0.25f);
    EXPECT_EQ(p.eq_shape[0].load(), 5u);
    // A band that is switched off is still written and still counted.
    EXPECT_FALSE(p.eq_enabled[0].load());
    EXPECT_EQ(p.eq_freq[1].load(), 20000.0f);
    EXPECT_EQ(p.eq_gain[1].load(), -18.0f);
    EXPECT_EQ(p.eq_q[1].load(), 12.0f);
    // The first three gains are the corrected ones from the new bands; 3 and 2.5 are left from the
    // five-band fill before.
    EXPECT_EQ(gains_of(p), (std::array<float, 5>{18, -18, 1, 3, 2.5f}));

    // Fourteen bands are cut to the first twelve, so index 12, changed on the next line, is
    // already past the end.
    s.eq_bands.assign(14, EqBandCfg{});
    s.eq_bands[12].freq = 777;
    apply_settings_to_params(s, p);
    EXPECT_EQ(p.eq_band_count.load(), 12u);
}

TEST(ApplySettings, ProcessingOrder) {
    Settings s = settings_default();
    EngineParams p;
    // No Output node: invalid, old entries untouched.
    std::erase_if(s.graph_nodes, [](const BlueprintNode& n) { return n.kind == BlueprintKind::Output; });
    // A marker: an invalid graph sets the flag and the length but must not write the entries.
    p.chain_order[0] = 9u;
    apply_settings_to_params(s, p);
    EXPECT_FALSE(p.chain_valid.load());
    EXPECT_EQ(p.chain_len.load(), 0u);
    EXPECT_EQ(p.chain_order[0].load(), 9u);

    // Input straight to Output: valid and empty.
    s.graph_nodes = {{1, BlueprintKind::Input, 0, 0}, {2, BlueprintKind::Output, 0, 0}};
    s.graph_wires = {{1, 2}};
    apply_settings_to_params(s, p);
    // Length 0 alone does not tell an empty chain from a graph without a path; chain_valid does.
    EXPECT_TRUE(p.chain_valid.load());
    EXPECT_EQ(p.chain_len.load(), 0u);

    // Fourteen processors: the first twelve kinds; entries from the length on keep old values.
    s.graph_nodes = {{1, BlueprintKind::Input, 0, 0}};
    s.graph_wires.clear();
    // Ids 2 to 15 are the fourteen processors, each wired from the id before it. The first is of
    // another kind, so entry 0 reads 8 and the rest 3.
    for (std::uint32_t id = 2; id <= 15; ++id) {
        s.graph_nodes.push_back({id, id == 2 ? BlueprintKind::VoiceFx : BlueprintKind::Gate, 0, 0});
        s.graph_wires.push_back({id - 1, id});
    }
    s.graph_nodes.push_back({16, BlueprintKind::Output, 0, 0});
    s.graph_wires.push_back({15, 16});
    apply_settings_to_params(s, p);
    // A chain that is too long is shortened and still counts as valid.
    EXPECT_TRUE(p.chain_valid.load());
    EXPECT_EQ(p.chain_len.load(), 12u);
    EXPECT_EQ(p.chain_order[0].load(), 8u);
    EXPECT_EQ(p.chain_order[11].load(), 3u);

    // The default graph has six processors, so only entries 0 to 5 are rewritten. Entries from
    // chain_len on carry no meaning.
    s = settings_default();
    apply_settings_to_params(s, p);
    EXPECT_EQ(p.chain_len.load(), 6u);
    EXPECT_EQ(p.chain_order[5].load(), 7u);
    EXPECT_EQ(p.chain_order[6].load(), 3u);  // left from the longer fill
}

}  // namespace
}  // namespace ombrix
