#pragma once
// The runtime behind Runtime: STFT, features, the networks, the gains, the deep filter, the
// post-filter and the attenuation limit, one hop per call. Its insides are visible to tests.
#include <complex>
#include <memory>
#include <vector>

#include "engine/ns/dfn3/features.hpp"
#include "engine/ns/dfn3/model.hpp"
#include "engine/ns/dfn3/network.hpp"
#include "engine/ns/dfn3/runtime.hpp"

namespace ombrix::dfn3 {

// What the local SNR let run on a hop.
enum class Stage {
    Silence,   // below the minimum: the frame is zeroed
    Bypass,    // above the ERB maximum: the noisy frame passes
    ErbOnly,   // above the deep-filter maximum: gains only
    Full,      // gains and deep filter
};

Stage stage_for(float lsnr, const RuntimeParams& p);

// Post-filter on one enhanced frame against its noisy frame (the last bin is left as it is).
void post_filter(std::complex<float>* y, const std::complex<float>* x, int bins, float beta);

struct FftPlans;

class Streamer final : public Runtime {
public:
    Streamer(std::shared_ptr<const Model> model, const RuntimeParams& p);
    ~Streamer() override;
    Status init();

    void set_atten_lim(float db) override;
    void set_post_filter_beta(float beta) override;
    Result<float> process_hop(std::span<const float> in, std::span<float> out) override;
    int hop_size() const override { return model_->cfg.hop_size; }
    int delay_samples() const override { return model_->cfg.hop_size * (1 + model_->cfg.conv_lookahead); }

    void set_thresholds(float min_db, float max_erb_db, float max_df_db);
    void reset();

    const Model& model() const { return *model_; }
    const Network& network() const { return net_; }
    int bins() const { return bins_; }
    // Of the last hop:
    const std::complex<float>* noisy(int frames_ago) const;  // 0: this hop's spectrum
    const std::complex<float>* enhanced() const { return enh_.data(); }
    const float* feat_erb() const { return feat_erb_.data(); }
    const float* feat_spec() const { return feat_spec_.data(); }
    const float* gains() const { return gains_.data(); }
    const float* coefs() const { return coefs_.data(); }
    Stage stage() const { return stage_; }

private:
    std::shared_ptr<const Model> model_;
    RuntimeParams p_;
    int bins_ = 0;
    std::unique_ptr<FftPlans> fft_;
    std::vector<float> window_, in_mem_, out_mem_;
    FeatureState feats_;
    Network net_;
    std::vector<std::complex<float>> ring_;  // noisy spectra, ring of ring_frames_
    int ring_frames_ = 0, ring_head_ = 0;    // ring_head_: slot of the newest frame
    std::vector<std::complex<float>> enh_;
    std::vector<float> feat_erb_, feat_spec_, gains_, coefs_;
    Stage stage_ = Stage::Full;
};

}  // namespace ombrix::dfn3
