#pragma once
// Spectral features of one frame with their running normalisation.
#include <complex>
#include <vector>

#include "engine/ns/dfn3/model.hpp"

namespace ombrix::dfn3 {

// Power-complementary at half overlap: w[i]^2 + w[i + n/2]^2 = 1.
std::vector<float> vorbis_window(int n);

class FeatureState {
public:
    explicit FeatureState(const Model& m);
    void reset();
    // spec: fft_size/2 + 1 bins; feat_erb: nb_erb values; feat_spec: [2][nb_df] (real, imaginary).
    void compute(const std::complex<float>* spec, float* feat_erb, float* feat_spec);

private:
    const Model& m_;
    std::vector<float> erb_state_, unit_state_;
};

}  // namespace ombrix::dfn3
