#pragma once
// FLAT: the EQ back to its five default bands at 0 dB, with the older five gains zeroed too.
#include "settings/settings.hpp"

namespace ombrix {

// Replaces the band list by the five default bands and sets the five gains to 0; the stage
// switch and the cut filters keep their values.
void eq_flat(Settings& s);

}  // namespace ombrix
