#pragma once
// The three built-in presets, as operations on a parameter block.
#include <string_view>

#include "common/ascii.hpp"
#include "engine/params.hpp"

namespace ombrix {

// "natural", "broadcast", "noisy" / "noisy-room", in any ASCII case. Returns false, leaving the
// block untouched, for any other id.
bool apply_builtin_preset(EngineParams& p, std::string_view id);

}  // namespace ombrix
