#pragma once
// User presets (named snapshots of the chain values, stored with Settings) and the built-in
// presets applied to the live record.
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace ombrix {

inline constexpr std::string_view kCustomPresetPrefix = "custom:";

void save_custom_preset(Settings& s, std::string_view name);
bool load_custom_preset(Settings& s, std::string_view name);
void delete_custom_preset(Settings& s, std::string_view name);
bool rename_custom_preset(Settings& s, std::string_view old_name, std::string_view new_name);
// Adds NATURAL, BROADCAST and NOISY once per stored configuration.
void seed_builtin_presets(Settings& s);
// Replaces the three built-in user presets with fresh ones at the end of the list.
void reset_builtin_presets(Settings& s);
// False for NATURAL, BROADCAST and NOISY in any ASCII case.
bool is_user_preset_name(std::string_view name);
// Applies a built-in preset's EQ, de-esser, compressor and gate threshold to the record.
void load_builtin_preset(Settings& s, std::string_view id);

// Leading and trailing Unicode white space removed.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace ombrix
