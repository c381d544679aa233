/*
 * Zeroes the gains first, because the new bands are built from them.
 */
#include "settings/eq_flat.hpp"

namespace ombrix {

void eq_flat(Settings& s) {
    s.eq_gain_db.fill(0.0f);
    s.eq_bands = default_eq_bands(s.eq_gain_db);
}

}  // namespace ombrix
