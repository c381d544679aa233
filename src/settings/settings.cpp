/*
 * Builds complete Settings records from an engine parameter block. The conversion copies the audio
 * values out of the block and gives the device, window, reader and graph fields fixed values. The
 * default record takes the same road: the "natural" preset is applied to a fresh block, the block
 * is converted, and a few fields are then set again. The preset code also relies on the conversion
 * to read a built-in preset's values.
 */
#include "settings/settings.hpp"

#include "settings/builtin_presets.hpp"
#include "settings/patch_graph.hpp"

namespace ombrix {

// Something for a new user to read aloud in the Studio: four paragraphs, no final line break.
const std::string_view kSamplePassage =
    "The shop on Wren Street had not opened for three days when Constable Margaret Amery "
    "finally forced the doors. Inside, every clock was still running, and every one of them "
    "showed a different hour. Dust lay thin across the counter, yet the brass winding keys "
    "displayed behind it gleamed.\n\n"
    "Old Tobias Hale, the clockmaker, had vanished. His coat hung by the stove, his spectacles "
    "rested on an open ledger, and a porcelain cup of tea stood cold beside an unfinished "
    "pocket watch. Amery turned the ledger towards the greyish light of the window and began to "
    "read the last page.\n\n"
    "The entries were meticulous and careful until the final week. Then the handwriting grew "
    "hurried, the ink blotted, and the names of his customers gave way to a single line written "
    "over and over: the seventh chime always comes before the sixth. Amery frowned. Not one "
    "timepiece had struck.\n\n"
    "Somewhere beneath the floorboards, slow and heavy, a great pendulum began to swing. The "
    "clocks fell silent one by one, until only the hidden one was left, counting down towards "
    "an hour that nobody in the town knew.";

// Reads the block without changing it. The result carries no devices, no saved presets and no
// selection, so a caller that already has a live record should copy single fields out of it, as
// load_builtin_preset does, and not assign it whole.
Settings settings_from_params(const EngineParams& p) {
    Settings s;
    // Loaded once into a local, so the value tested is the value stored. Channel 0 becomes 1;
    // other numbers pass through.
    const std::uint32_t ch = p.input_channel.load();
    s.input_channel = ch == 0 ? 1 : ch;
    // Modes 0 to 6 are kept and anything higher falls back to 0, so 7 gives 0.
    const std::uint32_t ns = p.ns_mode.load();
    s.ns_mode = ns <= 6 ? ns : 0;
    s.bypass = p.bypass;
    s.muted = p.muted;
    s.input_gain_db = p.input_gain_db;
    s.lowcut_on = p.lowcut_on;
    s.lowcut_hz = p.lowcut_hz;
    s.highcut_on = p.highcut_on;
    s.highcut_hz = p.highcut_hz;
    s.ns_strength_db = p.ns_strength_db;
    s.ns_post_filter = p.ns_post_filter;
    s.ns_keyboard_guard = p.ns_keyboard_guard;
    s.ns_rtx_intensity = p.ns_rtx_intensity;
    s.gate_on = p.gate_on;
    s.gate_threshold_db = p.gate_threshold_db;
    s.gate_range_db = p.gate_range_db;
    s.gate_hold_ms = p.gate_hold_ms;
    s.gate_release_ms = p.gate_release_ms;
    s.eq_on = p.eq_on;
    for (std::size_t i = 0; i < 5; ++i) s.eq_gain_db[i] = p.eq_gain_db[i];
    s.deesser_on = p.deesser_on;
    s.deesser_threshold_db = p.deesser_threshold_db;
    s.deesser_amount_db = p.deesser_amount_db;
    s.comp_on = p.comp_on;
    s.comp_threshold_db = p.comp_threshold_db;
    s.comp_ratio = p.comp_ratio;
    s.comp_attack_ms = p.comp_attack_ms;
    s.comp_release_ms = p.comp_release_ms;
    s.comp_makeup_db = p.comp_makeup_db;
    s.limiter_ceiling_db = p.limiter_ceiling_db;
    s.output_gain_db = p.output_gain_db;
    s.monitor_on = p.monitor_on;
    s.monitor_gain_db = p.monitor_gain_db;
    s.monitor_processed = p.monitor_processed;
    s.fx_on = p.fx_on;
    s.fx_pitch_st = p.fx_pitch_st;
    s.fx_formant = p.fx_formant;
    s.fx_rasp = p.fx_rasp;
    s.fx_robot_hz = p.fx_robot_hz;
    s.fx_radio = p.fx_radio;
    s.fx_reverb = p.fx_reverb;
    s.fx_mix = p.fx_mix;
    s.ai_on = p.ai_on;
    s.ai_pitch_st = p.ai_pitch_st;
    s.ai_index_rate = p.ai_index_rate;
    s.ai_chunk_ms = p.ai_chunk_ms;
    s.ai_mix = p.ai_mix;
    s.ai_protect = p.ai_protect;

    // From here on nothing is read from the block.
    s.theme = Theme::Auto;
    s.input_mode = InputMode::LowLatency;
    s.input_device.clear();
    s.output_device.clear();
    s.monitor_device.clear();
    s.asio_device.clear();
    s.asio_buffer = 0;
    s.rec_dir.clear();
    s.cable_exclusive = true;
    s.rec_format = RecFormat::Int24;
    s.rec_raw = true;
    s.rec_processed = true;
    s.start_on_launch = true;
    s.preset.clear();
    s.custom_presets.clear();
    // Left false so that seed_builtin_presets will still add its entries to this record.
    s.presets_seeded = false;
    // The graph is a local copy, so its lists can be moved out instead of copied.
    auto graph = default_blueprint();
    s.graph_nodes = std::move(graph.nodes);
    s.graph_wires = std::move(graph.wires);
    s.reader_path.clear();
    s.reader_title = kSampleTitle;
    s.reader_text = kSamplePassage;
    s.reader_word_idx = 0;
    s.reader_wpm = 155;
    s.reader_font_size = 18.5f;
    s.reader_follow_voice = true;
    s.patch_inspector_h = 286;
    s.patch_presets_w = 250;
    s.studio_split_ratio = 0.64f;
    s.fx_preset = 0;
    s.ai_model.clear();
    s.auto_check_updates = true;
    // The block's band arrays never reach the bands: they start flat.
    s.eq_bands = default_eq_bands({0, 0, 0, 0, 0});
    return s;
}

// Serves a first start, a stored text that cannot be read, and the fields that a readable text
// lacks. A change here therefore also changes what older stored texts load as.
Settings settings_default() {
    EngineParams p;
    apply_builtin_preset(p, "natural");
    Settings s = settings_from_params(p);
    // The overrides must follow the conversion, which sets the theme to Auto and clears the
    // selection.
    s.theme = Theme::Dark;
    s.input_device.clear();
    s.output_device.clear();
    s.monitor_device.clear();
    s.input_channel = 1;
    s.start_on_launch = true;
    // A bare built-in id; seed_builtin_presets later rewrites it to "custom:NATURAL".
    s.preset = "natural";
    return s;
}

}  // namespace ombrix
