/*
 * Defines the settings record and the field tables through which it is stored and read. Each
 * for_each_field overload pairs a stored name with a member, and generic code passes in a callable
 * that handles whatever member type it is given. A new field therefore needs three matching edits:
 * the member, its table row at the same place, and the count constant that sizes the reader's
 * bookkeeping. The member initialisers are only a starting point, as settings_default builds the
 * record that a new user gets.
 */
#pragma once
// The persisted user configuration: one live record, edited in place by the panels, copied
// into the engine's parameter block every visible frame and stored as text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/params.hpp"
#include "settings/config.hpp"

namespace ombrix {

// Opening title that settings_from_params puts beside the sample passage.
inline constexpr std::string_view kSampleTitle = "The Clockmaker's Ledger \u2014 Chapter 1";
// Declared extern because a const at namespace scope would otherwise be private to each source
// file; the one definition sits in settings.cpp.
extern const std::string_view kSamplePassage;

// Fields in declared order, which is also the order of the stored text.
struct Settings {
    // The conversion from a parameter block gives Auto instead, and settings_default sets Dark
    // again.
    Theme theme = Theme::Dark;
    std::string input_device;
    // The conversion from a parameter block turns 0 into 1, so a record made that way does not
    // hold 0.
    std::uint64_t input_channel = 1;
    InputMode input_mode = InputMode::LowLatency;
    std::string output_device;
    bool cable_exclusive = true;
    std::string monitor_device;
    std::string asio_device;
    std::uint32_t asio_buffer = 0;
    std::string rec_dir;
    RecFormat rec_format = RecFormat::Int24;
    bool rec_raw = true;
    bool rec_processed = true;
    bool start_on_launch = true;
    // Empty for no selection, a bare built-in id such as "natural", or kCustomPresetPrefix
    // followed by a saved name, as in "custom:NATURAL". Deleting or renaming a saved preset must
    // update it.
    std::string preset;
    bool bypass = false;
    bool muted = false;
    float input_gain_db = 0;
    bool lowcut_on = true;
    float lowcut_hz = 80;
    // A stored text without this field loads as false and one without highcut_hz loads as 0, not
    // as the 16000 given below.
    bool highcut_on = false;
    float highcut_hz = 16000;
    // The conversion from a parameter block accepts 0 to 6 and replaces higher values with 0.
    std::uint32_t ns_mode = 2;
    float ns_strength_db = 100;
    float ns_post_filter = 0.02f;
    float ns_keyboard_guard = 0.6f;
    float ns_rtx_intensity = 0.9f;
    bool gate_on = true;
    float gate_threshold_db = -50;
    float gate_range_db = -60;
    float gate_hold_ms = 80;
    float gate_release_ms = 150;
    bool eq_on = true;
    // Exactly five gains, which the reader insists on. Bands can be derived from them with
    // default_eq_bands.
    std::array<float, 5> eq_gain_db{};
    // Kept separately from the five gains: changing one does not change the other, so code that
    // replaces the gains must rebuild this list when the two should agree.
    std::vector<EqBandCfg> eq_bands;
    bool deesser_on = false;
    float deesser_threshold_db = -24;
    float deesser_amount_db = -6;
    bool comp_on = true;
    float comp_threshold_db = -22;
    float comp_ratio = 2.5f;
    float comp_attack_ms = 5;
    float comp_release_ms = 120;
    float comp_makeup_db = 4;
    float limiter_ceiling_db = -1;
    float output_gain_db = 0;
    bool monitor_on = false;
    float monitor_gain_db = 0;
    bool monitor_processed = true;
    // Saving and renaming refuse or replace names that differ only in ASCII case, while loading
    // and deleting compare names exactly.
    std::vector<CustomPreset> custom_presets;
    // Once true, seed_builtin_presets does nothing, even if the seeded entries have since been
    // deleted.
    bool presets_seeded = false;
    std::vector<BlueprintNode> graph_nodes;
    std::vector<BlueprintWire> graph_wires;
    std::string reader_path;
    std::string reader_title;
    std::string reader_text;
    std::uint64_t reader_word_idx = 0;
    float reader_wpm = 155;
    float reader_font_size = 18.5f;
    bool reader_follow_voice = true;
    float patch_inspector_h = 286;
    float patch_presets_w = 250;
    float studio_split_ratio = 0.64f;
    bool fx_on = false;
    std::uint32_t fx_preset = 0;
    float fx_pitch_st = 0;
    float fx_formant = 0;
    float fx_rasp = 0;
    float fx_robot_hz = 0;
    float fx_radio = 0;
    float fx_reverb = 0;
    float fx_mix = 1;
    bool ai_on = false;
    std::string ai_model;
    float ai_pitch_st = 0;
    float ai_index_rate = 0.5f;
    float ai_chunk_ms = 140;
    float ai_mix = 1;
    float ai_protect = 0.33f;
    bool auto_check_updates = true;

    // Compares member by member, lists included. A NaN in a float member makes a record unequal
    // even to its own copy, and the reader does accept NaN.
    bool operator==(const Settings&) const = default;
};

// These must equal the number of rows in the matching tables, because the reader sizes its array
// of seen fields by them. With 81 rows and the count still 80, the last field would get index 80,
// count as unknown and be skipped on loading. With the count too high, an unknown name would pass
// for a known one and its value would not be consumed.
inline constexpr std::size_t kSettingsFieldCount = 80;
inline constexpr std::size_t kCustomPresetFieldCount = 24;
inline constexpr std::size_t kEqBandCfgFieldCount = 5;

// The whole default record: the parameter block's initial values with "natural" applied.
Settings settings_default();

// A whole record whose chain values come from the block; the rest takes fixed values.
Settings settings_from_params(const EngineParams& p);

// Calls f(name, field) for every field in declared order. One table drives the writer, the
// reader and the tests, so the order cannot drift between them.
template <class S, class F>
void for_each_field(S& s, F&& f)
    requires std::is_same_v<std::remove_const_t<S>, Settings>
{
    // The strings are the names in stored texts. After renaming one, an older text's value is
    // skipped as unknown and the member takes its default.
    f("theme", s.theme);
    f("input_device", s.input_device);
    f("input_channel", s.input_channel);
    f("input_mode", s.input_mode);
    f("output_device", s.output_device);
    f("cable_exclusive", s.cable_exclusive);
    f("monitor_device", s.monitor_device);
    f("asio_device", s.asio_device);
    f("asio_buffer", s.asio_buffer);
    f("rec_dir", s.rec_dir);
    f("rec_format", s.rec_format);
    f("rec_raw", s.rec_raw);
    f("rec_processed", s.rec_processed);
    f("start_on_launch", s.start_on_launch);
    f("preset", s.preset);
    f("bypass", s.bypass);
    f("muted", s.muted);
    f("input_gain_db", s.input_gain_db);
    f("lowcut_on", s.lowcut_on);
    f("lowcut_hz", s.lowcut_hz);
    f("highcut_on", s.highcut_on);
    f("highcut_hz", s.highcut_hz);
    f("ns_mode", s.ns_mode);
    f("ns_strength_db", s.ns_strength_db);
    f("ns_post_filter", s.ns_post_filter);
    f("ns_keyboard_guard", s.ns_keyboard_guard);
    f("ns_rtx_intensity", s.ns_rtx_intensity);
    f("gate_on", s.gate_on);
    f("gate_threshold_db", s.gate_threshold_db);
    f("gate_range_db", s.gate_range_db);
    f("gate_hold_ms", s.gate_hold_ms);
    f("gate_release_ms", s.gate_release_ms);
    f("eq_on", s.eq_on);
    f("eq_gain_db", s.eq_gain_db);
    f("eq_bands", s.eq_bands);
    f("deesser_on", s.deesser_on);
    f("deesser_threshold_db", s.deesser_threshold_db);
    f("deesser_amount_db", s.deesser_amount_db);
    f("comp_on", s.comp_on);
    f("comp_threshold_db", s.comp_threshold_db);
    f("comp_ratio", s.comp_ratio);
    f("comp_attack_ms", s.comp_attack_ms);
    f("comp_release_ms", s.comp_release_ms);
    f("comp_makeup_db", s.comp_makeup_db);
    f("limiter_ceiling_db", s.limiter_ceiling_db);
    f("output_gain_db", s.output_gain_db);
    f("monitor_on", s.monitor_on);
    f("monitor_gain_db", s.monitor_gain_db);
    f("monitor_processed", s.monitor_processed);
    f("custom_presets", s.custom_presets);
    f("presets_seeded", s.presets_seeded);
    f("graph_nodes", s.graph_nodes);
    f("graph_wires", s.graph_wires);
    f("reader_path", s.reader_path);
    f("reader_title", s.reader_title);
    f("reader_text", s.reader_text);
    f("reader_word_idx", s.reader_word_idx);
    f("reader_wpm", s.reader_wpm);
    f("reader_font_size", s.reader_font_size);
    f("reader_follow_voice", s.reader_follow_voice);
    f("patch_inspector_h", s.patch_inspector_h);
    f("patch_presets_w", s.patch_presets_w);
    f("studio_split_ratio", s.studio_split_ratio);
    f("fx_on", s.fx_on);
    f("fx_preset", s.fx_preset);
    f("fx_pitch_st", s.fx_pitch_st);
    f("fx_formant", s.fx_formant);
    f("fx_rasp", s.fx_rasp);
    f("fx_robot_hz", s.fx_robot_hz);
    f("fx_radio", s.fx_radio);
    f("fx_reverb", s.fx_reverb);
    f("fx_mix", s.fx_mix);
    f("ai_on", s.ai_on);
    f("ai_model", s.ai_model);
    f("ai_pitch_st", s.ai_pitch_st);
    f("ai_index_rate", s.ai_index_rate);
    f("ai_chunk_ms", s.ai_chunk_ms);
    f("ai_mix", s.ai_mix);
    f("ai_protect", s.ai_protect);
    f("auto_check_updates", s.auto_check_updates);
}

// The overloads look alike, so the requires clause picks the one for the record type. Stripping
// const lets one table serve both a reader that fills the members and a writer that only looks at
// them.
template <class S, class F>
void for_each_field(S& p, F&& f)
    requires std::is_same_v<std::remove_const_t<S>, CustomPreset>
{
    // A stored preset may lack any of these; the reader then keeps the value from
    // custom_preset_default.
    f("name", p.name);
    f("lowcut_on", p.lowcut_on);
    f("lowcut_hz", p.lowcut_hz);
    f("highcut_on", p.highcut_on);
    f("highcut_hz", p.highcut_hz);
    f("gate_on", p.gate_on);
    f("gate_threshold_db", p.gate_threshold_db);
    f("gate_range_db", p.gate_range_db);
    f("gate_hold_ms", p.gate_hold_ms);
    f("gate_release_ms", p.gate_release_ms);
    f("eq_on", p.eq_on);
    f("eq_gain_db", p.eq_gain_db);
    f("deesser_on", p.deesser_on);
    f("deesser_threshold_db", p.deesser_threshold_db);
    f("deesser_amount_db", p.deesser_amount_db);
    f("comp_on", p.comp_on);
    f("comp_threshold_db", p.comp_threshold_db);
    f("comp_ratio", p.comp_ratio);
    f("comp_attack_ms", p.comp_attack_ms);
    f("comp_release_ms", p.comp_release_ms);
    f("comp_makeup_db", p.comp_makeup_db);
    f("limiter_ceiling_db", p.limiter_ceiling_db);
    f("output_gain_db", p.output_gain_db);
    f("eq_bands", p.eq_bands);
}

template <class S, class F>
void for_each_field(S& b, F&& f)
    requires std::is_same_v<std::remove_const_t<S>, EqBandCfg>
{
    // Bands have no defaults on reading: a stored band that lacks one of these fields fails the
    // whole load, so adding a row makes older texts with bands unreadable.
    f("freq", b.freq);
    f("gain_db", b.gain_db);
    f("q", b.q);
    f("shape", b.shape);
    f("enabled", b.enabled);
}

template <class S, class F>
void for_each_field(S& n, F&& f)
    requires std::is_same_v<std::remove_const_t<S>, BlueprintNode>
{
    // The reader's field_count holds the number of these rows as a plain 4, which must change
    // along with them. A stored node must have all four.
    f("id", n.id);
    f("kind", n.kind);
    f("x", n.x);
    f("y", n.y);
}

template <class S, class F>
void for_each_field(S& w, F&& f)
    requires std::is_same_v<std::remove_const_t<S>, BlueprintWire>
{
    // Likewise counted as a plain 2 in the reader, and both are required in a stored wire.
    f("from", w.from);
    f("to", w.to);
}

}  // namespace ombrix
