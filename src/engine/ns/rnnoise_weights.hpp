#pragma once
// The RNNoise weights the build embedded: the 15 int8 arrays back to back, or nothing when
// the build found no model data.
#include <cstdint>
#include <span>

namespace ombrix::rnnoise::detail {

std::span<const std::int8_t> weight_blob();

}  // namespace ombrix::rnnoise::detail
