/*
 * Turns one spectrum frame into the network inputs: a log power per ERB band and a scaled complex
 * value for each of the first nb_df bins. FeatureState carries running averages between frames, so
 * frames must come in order.
 */
#include "engine/ns/dfn3/features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ombrix::dfn3 {

std::vector<float> vorbis_window(int n) {
    std::vector<float> w(n);
    for (int i = 0; i < n; ++i) {
        double s = std::sin(std::numbers::pi * (i + 0.5) / n);
        w[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
    }
    return w;
}

// Keeps a reference, so the model must outlive this object.
FeatureState::FeatureState(const Model& m) : m_(m), erb_state_(m.cfg.nb_erb), unit_state_(m.cfg.nb_df) { reset(); }

void FeatureState::reset() {
    int ne = m_.cfg.nb_erb, nd = m_.cfg.nb_df;
    // Three bands would start at -60, -75 and -90 dB.
    for (int i = 0; i < ne; ++i) erb_state_[i] = ne > 1 ? -60.0f - 30.0f * float(i) / float(ne - 1) : -60.0f;
    for (int i = 0; i < nd; ++i) unit_state_[i] = nd > 1 ? 0.001f - 0.0009f * float(i) / float(nd - 1) : 0.001f;
}

void FeatureState::compute(const std::complex<float>* spec, float* feat_erb, float* feat_spec) {
    const float a = m_.cfg.norm_alpha;
    int bin = 0;
    for (int b = 0; b < m_.cfg.nb_erb; ++b) {
        int w = m_.erb_widths[b];
        float p = 0.0f;
        for (int k = 0; k < w; ++k, ++bin) p += std::norm(spec[bin]);
        // The small constant keeps silence at -100 dB instead of minus infinity.
        float l = 10.0f * std::log10(p / float(w) + 1e-10f);
        erb_state_[b] = l * (1.0f - a) + erb_state_[b] * a;
        // The average already includes this frame.
        feat_erb[b] = (l - erb_state_[b]) / 40.0f;
    }
    const int nd = m_.cfg.nb_df;
    for (int k = 0; k < nd; ++k) {
        // Kept above zero: a long stretch of digital silence would otherwise decay it to 0 and
        // turn the next 0/0 into NaN for good.
        float u = std::abs(spec[k]) * (1.0f - a) + unit_state_[k] * a;
        unit_state_[k] = std::max(u, 1e-30f);
        float s = std::sqrt(unit_state_[k]);
        // Divided by the root of the average magnitude, not by the magnitude.
        feat_spec[k] = spec[k].real() / s;
        feat_spec[nd + k] = spec[k].imag() / s;
    }
}

}  // namespace ombrix::dfn3
