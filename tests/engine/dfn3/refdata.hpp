#pragma once
// Reference vectors and the built-in model, shared by the DeepFilterNet tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/ns/dfn3/runtime.hpp"

namespace ombrix::dfn3::test {

inline std::vector<float> read_f32(const std::string& name) {
    std::ifstream in(std::string(OMBRIX_TESTDATA_DIR) + "/ns/" + name, std::ios::binary);
    std::vector<float> v;
    if (!in) return v;
    in.seekg(0, std::ios::end);
    auto n = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    v.resize(n / 4);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
}

// The model of an archive; a build without the model data fails here rather than skipping.
inline std::shared_ptr<const Model> load_or_fail(std::span<const std::uint8_t> archive) {
    EXPECT_FALSE(archive.empty()) << "built without the model data (OMBRIX_MODEL_DIR)";
    if (archive.empty()) return nullptr;
    auto m = load_model_archive(archive);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().describe());
    return m ? *m : nullptr;
}

inline std::shared_ptr<const Model> best_model() {
    static std::shared_ptr<const Model> m = load_or_fail(best_model_archive());
    return m;
}

// Scale-invariant SNR in dB of an estimate against a reference.
inline double si_snr_db(const float* est, const float* ref, std::size_t n) {
    double dot = 0, rr = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += double(est[i]) * ref[i];
        rr += double(ref[i]) * ref[i];
    }
    double a = dot / rr, num = 0, den = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double t = a * ref[i], e = est[i] - t;
        num += t * t;
        den += e * e;
    }
    return 10.0 * std::log10(num / den);
}

inline float max_abs_diff(const float* a, const float* b, std::size_t n) {
    float m = 0;
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// The clean speech plus white noise from a fixed integer hash, at the given SNR.
inline std::vector<float> white_noise_mix(const std::vector<float>& clean, double snr_db) {
    std::vector<float> n(clean.size());
    std::uint32_t s = 12345;
    double en = 0, ec = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        n[i] = float(s >> 8) / float(1u << 24) - 0.5f;
        en += double(n[i]) * n[i];
        ec += double(clean[i]) * clean[i];
    }
    const float g = float(std::sqrt(ec / en / std::pow(10.0, snr_db / 10.0)));
    std::vector<float> x(clean.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = clean[i] + g * n[i];
    return x;
}

}  // namespace ombrix::dfn3::test
