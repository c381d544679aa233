#pragma once
// FLAT: the EQ back to its five default bands at 0 dB, the older five-band gains with them.
// The stage switch, the cut filters and the view state are left alone.
#include "settings/settings.hpp"

namespace ombrix {

void eq_flat(Settings& s);

}  // namespace ombrix
