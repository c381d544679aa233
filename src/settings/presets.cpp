/*
 * Stores the live record's processing values under names, brings them back, and applies built-in
 * presets to the same record. The editing functions change the caller's Settings in place, and the
 * selection string in preset has to move together with the custom_presets list. Built-in values
 * take a detour: apply_builtin_preset fills an EngineParams block, settings_from_params turns that
 * into a temporary record, and chosen fields are copied out of it. Seeding is guarded by
 * presets_seeded, which a reset clears before seeding again.
 */
#include "settings/presets.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "settings/apply.hpp"
#include "settings/builtin_presets.hpp"

namespace ombrix {

// Works inwards from both ends, one code point at a time, and returns a view into the caller's
// text, so that text must outlive the result. An ill-formed byte sequence gives a negative code
// point and stops the scan there, which keeps those bytes. For "  Voice " begin stops at 2 and end
// at 7, leaving "Voice"; blank text gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t begin = 0;
    std::int32_t end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        std::int32_t i = begin;
        UChar32 c = 0;
        U8_NEXT(s, i, end, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c = 0;
        U8_PREV(s, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

std::string selection_of(std::string_view name) {
    std::string out(kCustomPresetPrefix);
    out.append(name);
    return out;
}

// The 22 chain values of a record, with its bands.
CustomPreset preset_from(const Settings& s, std::string name, std::vector<EqBandCfg> bands) {
    CustomPreset p;
    p.name = std::move(name);
    p.lowcut_on = s.lowcut_on;
    p.lowcut_hz = s.lowcut_hz;
    p.highcut_on = s.highcut_on;
    p.highcut_hz = s.highcut_hz;
    p.gate_on = s.gate_on;
    p.gate_threshold_db = s.gate_threshold_db;
    p.gate_range_db = s.gate_range_db;
    p.gate_hold_ms = s.gate_hold_ms;
    p.gate_release_ms = s.gate_release_ms;
    p.eq_on = s.eq_on;
    p.eq_gain_db = s.eq_gain_db;
    p.deesser_on = s.deesser_on;
    p.deesser_threshold_db = s.deesser_threshold_db;
    p.deesser_amount_db = s.deesser_amount_db;
    p.comp_on = s.comp_on;
    p.comp_threshold_db = s.comp_threshold_db;
    p.comp_ratio = s.comp_ratio;
    p.comp_attack_ms = s.comp_attack_ms;
    p.comp_release_ms = s.comp_release_ms;
    p.comp_makeup_db = s.comp_makeup_db;
    p.limiter_ceiling_db = s.limiter_ceiling_db;
    p.output_gain_db = s.output_gain_db;
    p.eq_bands = std::move(bands);
    return p;
}

}  // namespace

// Case alone does not make a second entry: with "Voice" stored, saving " VOICE " overwrites that
// entry in its place and takes the new spelling. A name that is blank after trimming changes
// nothing.
void save_custom_preset(Settings& s, std::string_view name) {
    const auto trimmed = trim_unicode_space(name);
    if (trimmed.empty()) return;
    CustomPreset p = preset_from(s, std::string(trimmed), s.eq_bands);
    auto it = std::find_if(s.custom_presets.begin(), s.custom_presets.end(),
                           [&](const CustomPreset& c) { return iequals_ascii(c.name, trimmed); });
    if (it != s.custom_presets.end())
        *it = std::move(p);
    else
        s.custom_presets.push_back(std::move(p));
    s.preset = selection_of(trimmed);
}

// Matches the name exactly, case included, and leaves the record untouched when no entry fits.
bool load_custom_preset(Settings& s, std::string_view name) {
    auto it = std::find_if(s.custom_presets.begin(), s.custom_presets.end(),
                           [&](const CustomPreset& c) { return c.name == name; });
    if (it == s.custom_presets.end()) return false;
    const CustomPreset& p = *it;
    s.lowcut_on = p.lowcut_on;
    s.lowcut_hz = p.lowcut_hz;
    s.gate_on = p.gate_on;
    s.gate_threshold_db = p.gate_threshold_db;
    s.eq_on = p.eq_on;
    s.eq_gain_db = p.eq_gain_db;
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
    // An empty band list is rebuilt from the preset's own five gains, so the previous live bands
    // do not linger.
    s.eq_bands = p.eq_bands.empty() ? default_eq_bands(p.eq_gain_db) : p.eq_bands;
    // The high-cut and the gate's range, hold and release stay as they are live.
    s.preset = selection_of(p.name);
    return true;
}

void delete_custom_preset(Settings& s, std::string_view name) {
    std::erase_if(s.custom_presets, [&](const CustomPreset& c) { return c.name == name; });
    // The selection holds the prefixed name, so it is compared in that form; without this it would
    // go on naming a deleted entry.
    if (s.preset == selection_of(name)) s.preset.clear();
}

bool rename_custom_preset(Settings& s, std::string_view old_name, std::string_view new_name) {
    const auto trimmed = trim_unicode_space(new_name);
    if (trimmed.empty()) return false;
    if (s.custom_presets.empty()) return false;
    // The entry being renamed is left out of the clash test, so "Voice" may become "VOICE", while
    // another entry with that name in any ASCII case refuses the rename.
    for (const auto& c : s.custom_presets)
        if (c.name != old_name && iequals_ascii(c.name, trimmed)) return false;
    auto it = std::find_if(s.custom_presets.begin(), s.custom_presets.end(),
                           [&](const CustomPreset& c) { return c.name == old_name; });
    if (it == s.custom_presets.end()) return false;
    // Taken before the name is overwritten, because old_name could be a view into that very
    // string.
    const bool was_selected = s.preset == selection_of(old_name);
    it->name = std::string(trimmed);
    if (was_selected) s.preset = selection_of(trimmed);
    return true;
}

void seed_builtin_presets(Settings& s) {
    // The flag lives in the record, so a seeded preset that the user deletes does not return on
    // the next call.
    if (s.presets_seeded) return;
    s.presets_seeded = true;
    constexpr std::pair<std::string_view, std::string_view> kSeeds[] = {
        {"natural", "NATURAL"}, {"broadcast", "BROADCAST"}, {"noisy", "NOISY"}};
    for (const auto& [id, name] : kSeeds) {
        const bool present = std::any_of(s.custom_presets.begin(), s.custom_presets.end(),
                                         [&](const CustomPreset& c) { return iequals_ascii(c.name, name); });
        if (present) continue;
        // A fresh block is the base here, not the live record, so a seeded preset picks up none of
        // the user's current values.
        EngineParams block;
        apply_builtin_preset(block, id);
        const Settings temp = settings_from_params(block);
        // settings_from_params leaves the bands flat, so they are derived from the gains here.
        s.custom_presets.push_back(preset_from(temp, std::string(name), default_eq_bands(temp.eq_gain_db)));
    }
    // A bare built-in id becomes a reference to the seeded entry: the "natural" of
    // settings_default turns into "custom:NATURAL". Other selections stay as they are.
    const std::string sel = ascii_lower(s.preset);
    if (sel == "natural") s.preset = "custom:NATURAL";
    else if (sel == "broadcast") s.preset = "custom:BROADCAST";
    else if (sel == "noisy") s.preset = "custom:NOISY";
}

void reset_builtin_presets(Settings& s) {
    // Clearing the flag and erasing must both come before the seeding: it returns at once when the
    // flag is set and skips names that are still present.
    s.presets_seeded = false;
    std::erase_if(s.custom_presets, [](const CustomPreset& c) { return !is_user_preset_name(c.name); });
    seed_builtin_presets(s);
}

// Keep these names in step with kSeeds, since the reset removes by this test what the seeding
// adds.
bool is_user_preset_name(std::string_view name) {
    const std::string up = ascii_upper(name);
    return !(up == "NATURAL" || up == "BROADCAST" || up == "NOISY");
}

// The block starts from the live record and only the fields below are copied back, so the gate, EQ
// and compressor switches and the compressor's attack and release stay the user's. When
// apply_builtin_preset returns false, the record is unchanged.
void load_builtin_preset(Settings& s, std::string_view id) {
    EngineParams block;
    apply_settings_to_params(s, block);
    if (!apply_builtin_preset(block, id)) return;
    const Settings temp = settings_from_params(block);
    s.eq_gain_db = temp.eq_gain_db;
    s.eq_bands = default_eq_bands(temp.eq_gain_db);
    s.deesser_on = temp.deesser_on;
    s.deesser_threshold_db = temp.deesser_threshold_db;
    s.deesser_amount_db = temp.deesser_amount_db;
    s.comp_threshold_db = temp.comp_threshold_db;
    s.comp_ratio = temp.comp_ratio;
    s.comp_makeup_db = temp.comp_makeup_db;
    s.gate_threshold_db = temp.gate_threshold_db;
    // Stored without the "custom:" prefix, which tells a built-in choice from a saved one.
    s.preset = std::string(id);
}

}  // namespace ombrix
