#pragma once
// DeepFilterNet3 streaming runtime: reads a model archive (gzip'd tar of the three ONNX
// networks and config.ini) from memory and enhances one hop per call, keeping all state
// between hops and allocating nothing per hop.
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"

namespace ombrix::dfn3 {

struct Model;  // parsed config and weights; immutable once read

// Reads the archive whole; errors carry the context "reading DeepFilterNet model".
Result<std::shared_ptr<const Model>> load_model_archive(std::span<const std::uint8_t> archive);

struct RuntimeParams {
    float atten_lim_db = 100.0f;      // 100 or more: no limit
    float post_filter_beta = 0.0f;    // 0: post-filter off
    float min_db_thresh = -15.0f;     // local-SNR thresholds
    float max_db_erb_thresh = 35.0f;
    float max_db_df_thresh = 35.0f;
    // The 8-bit compact weights (what the program runs: about a quarter of the bytes per hop)
    // instead of the exact f32 ones.
    bool compact_weights = false;
};

class Runtime {
public:
    virtual ~Runtime() = default;
    // One channel; errors carry the context "starting DeepFilterNet".
    static Result<std::unique_ptr<Runtime>> create(std::shared_ptr<const Model> model, const RuntimeParams& p);

    virtual void set_atten_lim(float db) = 0;
    virtual void set_post_filter_beta(float beta) = 0;
    // hop_size() samples in, hop_size() out; returns the hop's local SNR in dB.
    virtual Result<float> process_hop(std::span<const float> in, std::span<float> out) = 0;
    virtual int hop_size() const = 0;
    // Delay of the output behind the input: hop * (1 + conv_lookahead).
    virtual int delay_samples() const = 0;
};

// The built-in archives; empty when the program was built without the model data.
std::span<const std::uint8_t> best_model_archive();
std::span<const std::uint8_t> fast_model_archive();

}  // namespace ombrix::dfn3
