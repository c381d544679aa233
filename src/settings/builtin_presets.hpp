#pragma once
// The three built-in presets, as operations on a parameter block.
#include <string_view>

#include "engine/params.hpp"

namespace ombrix {

// "natural", "broadcast", "noisy" / "noisy-room", in any ASCII case. Returns false, leaving the
// block untouched, for any other id.
bool apply_builtin_preset(EngineParams& p, std::string_view id);

// ASCII-only case mapping, as preset ids and names are compared.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace ombrix
