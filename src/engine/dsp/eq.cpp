/*
 * Brings the EQ's filters in line with the parameters once per pass. Each band is clamped,
 * compared with its cache and redesigned only on a difference, then marked active or skipped. The
 * listen filter is refreshed last, because it takes its frequency and Q from the cache just
 * updated.
 */
#include "engine/dsp/eq.hpp"

#include <algorithm>
#include <cmath>

namespace ombrix {

BiquadKind eq_shape_kind(std::uint32_t shape) {
    switch (shape) {
        case 1: return BiquadKind::LowShelf;
        case 2: return BiquadKind::HighShelf;
        case 3: return BiquadKind::HighPass;
        case 4: return BiquadKind::LowPass;
        case 5: return BiquadKind::Notch;
        default: return BiquadKind::Peak;
    }
}

// Cuts and notches work without gain, so the gain threshold must not switch them off.
bool eq_shape_active_at_0db(std::uint32_t shape) { return shape >= 3 && shape <= 5; }

void update_eq(EqState& eq, const EngineParams& p) {
    EqBandsSnapshot bands;
    if (!read_eq_bands(p, bands)) return;
    update_eq(eq, p, bands);
}

void update_eq(EqState& eq, const EngineParams& p, const EqBandsSnapshot& bands) {
    eq.on = p.eq_on.load();
    const std::uint32_t band_count = bands.count;
    const std::size_t n = std::min<std::size_t>(band_count, kMaxEqBands);
    eq.count = n;

    for (std::size_t i = 0; i < n; ++i) {
        const EqBandValues& b = bands.bands[i];
        float gain = kEqGainRange.clamp(b.gain_db);
        // With exactly five bands a zero gain falls back to the five-band gain array.
        if (band_count == 5 && gain == 0.0f) {
            const float legacy = bands.legacy_gain_db[i];
            if (legacy != 0.0f) gain = kEqGainRange.clamp(legacy);
        }
        const float freq = kEqFreqRange.clamp(b.freq);
        const float q = kEqQRange.clamp(b.q);
        const bool enabled = b.enabled;
        std::uint32_t shape = b.shape;
        // Folded before the cache comparison, so the cache holds only valid codes.
        if (shape > kMaxEqShape) shape = 0;

        EqBandCache& c = eq.cache[i];
        // Written as negated equality because a NaN in the cache equals nothing and so forces a
        // design.
        if (!(c.shape == shape && c.freq == freq && c.gain_db == gain && c.q == q && c.enabled == enabled)) {
            c = EqBandCache{shape, freq, gain, q, enabled};
            design_biquad(eq.filters[i], eq_shape_kind(shape), eq.fs, freq, q, gain);
        }
        eq.active[i] = enabled && (std::fabs(gain) > 0.01f || eq_shape_active_at_0db(shape));
    }

    const std::int32_t idx = p.eq_listen_band.load();
    // The cast turns -1 into 4294967295, so one test rejects negative and too large indices, and
    // every index when there are no bands.
    if (static_cast<std::uint32_t>(idx) >= n) {
        eq.listen_band = -1;
        return;
    }
    eq.listen_band = idx;
    const float f = eq.cache[static_cast<std::size_t>(idx)].freq;
    // A very wide or very narrow band is auditioned with a moderate Q.
    const float q = std::clamp(eq.cache[static_cast<std::size_t>(idx)].q, 0.7f, 6.0f);
    if (f == eq.listen_freq && q == eq.listen_q) return;
    eq.listen_freq = f;
    eq.listen_q = q;
    design_biquad(eq.listen, BiquadKind::BandPass, eq.fs, f, q, 0.0f);
}

}  // namespace ombrix
