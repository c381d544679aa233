/*
 * Enhances audio one hop at a time: a windowed FFT of the previous and current hop enters a ring
 * of noisy spectra, and features of it feed the encoder. The encoder's local SNR decides which
 * decoders run, and the resulting spectrum is transformed back and overlap-added. Sample memories,
 * the ring, the feature state and the network state carry over between hops, so hops must arrive
 * in order. init() has to succeed before the first process_hop(), because the constructor makes no
 * FFT buffers or plans; Runtime::create does both.
 */
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/ns/dfn3/streamer.hpp"

namespace ombrix::dfn3 {

struct FftPlans {
    float* time = nullptr;           // fft_size
    fftwf_complex* freq = nullptr;   // fft_size/2 + 1
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    // The plan checks matter because init() can fail halfway; the buffers come from fftwf_malloc
    // and so need fftwf_free.
    ~FftPlans() {
        if (forward) fftwf_destroy_plan(forward);
        if (inverse) fftwf_destroy_plan(inverse);
        fftwf_free(time);
        fftwf_free(freq);
    }
};

// The order of the tests matters, and a value equal to a threshold does not cross it. With the
// defaults -15/35/35, -20 dB gives Silence, 35 gives Full and 40 gives Bypass; ErbOnly needs a
// lower deep-filter maximum, such as 20 with an SNR of 25.
Stage stage_for(float lsnr, const RuntimeParams& p) {
    if (lsnr < p.min_db_thresh) return Stage::Silence;
    if (lsnr > p.max_db_erb_thresh) return Stage::Bypass;
    if (lsnr > p.max_db_df_thresh) return Stage::ErbOnly;
    return Stage::Full;
}

// Attenuates bins further the more they were already reduced. With beta 0.02, a gain of 1 leaves
// the bin alone, 0.5 scales it by 1.02/1.04 = 0.98, and 0.1 by about 0.56.
void post_filter(std::complex<float>* y, const std::complex<float>* x, int bins, float beta) {
    constexpr float kPi = 3.14159265358979f;
    for (int k = 0; k + 1 < bins; ++k) {
        float g = std::abs(y[k]) / (std::abs(x[k]) + 1e-12f);
        g = std::clamp(g, 1e-12f, 1.0f);
        float s = std::sin(kPi * g / 2.0f);
        float s2 = std::max(s * s, 1e-30f);
        y[k] *= (1.0f + beta) / (1.0f + beta / s2);
    }
}

Streamer::Streamer(std::shared_ptr<const Model> model, const RuntimeParams& p)
    : model_(std::move(model)), p_(p), feats_(*model_), net_(*model_, p.compact_weights) {
    const auto& cfg = model_->cfg;
    bins_ = cfg.fft_size / 2 + 1;
    window_ = vorbis_window(cfg.fft_size);
    in_mem_.assign(cfg.hop_size, 0.0f);
    out_mem_.assign(cfg.hop_size, 0.0f);
    // Frames from the oldest deep-filter tap up to the newest input.
    ring_frames_ = cfg.conv_lookahead + cfg.df_order - cfg.df_lookahead;
    // With conv_lookahead 2, df_order 5 and df_lookahead 2 this is 5 slots, for frames 0 to 4 hops
    // back.
    ring_.assign(std::size_t(ring_frames_) * bins_, {});
    enh_.assign(bins_, {});
    feat_erb_.assign(cfg.nb_erb, 0.0f);
    feat_spec_.assign(2 * cfg.nb_df, 0.0f);
    gains_.assign(cfg.nb_erb, 0.0f);
    coefs_.assign(std::size_t(cfg.nb_df) * 2 * cfg.df_order, 0.0f);
    // p_ already holds the raw values; the setters apply their NaN and negative handling to them.
    set_post_filter_beta(p.post_filter_beta);
    set_atten_lim(p.atten_lim_db);
}

Streamer::~Streamer() = default;

Status Streamer::init() {
    static std::once_flag once;
    // FFTW's planner is not thread-safe by default, and streamers may be started on different
    // threads.
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
    const int n = model_->cfg.fft_size;
    fft_ = std::make_unique<FftPlans>();
    fft_->time = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    fft_->freq = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * bins_));
    if (!fft_->time || !fft_->freq) return fail("out of memory for the FFT buffers");
    // The plans are tied to these two buffers, so each hop must go through them. FFTW_ESTIMATE
    // plans without running trial transforms.
    fft_->forward = fftwf_plan_dft_r2c_1d(n, fft_->time, fft_->freq, FFTW_ESTIMATE);
    fft_->inverse = fftwf_plan_dft_c2r_1d(n, fft_->freq, fft_->time, FFTW_ESTIMATE);
    if (!fft_->forward || !fft_->inverse) return fail("cannot plan an FFT of {} points", n);
    return {};
}

void Streamer::set_atten_lim(float db) {
    // NaN means no limit rather than NaN audio.
    p_.atten_lim_db = std::isnan(db) ? 100.0f : db;
}

// The comparison is false for NaN too, so NaN turns the filter off.
void Streamer::set_post_filter_beta(float beta) { p_.post_filter_beta = beta > 0.0f ? beta : 0.0f; }

void Streamer::set_thresholds(float min_db, float max_erb_db, float max_df_db) {
    p_.min_db_thresh = min_db;
    p_.max_db_erb_thresh = max_erb_db;
    p_.max_db_df_thresh = max_df_db;
}

// Clears the signal history but keeps the settings and FFT plans.
void Streamer::reset() {
    std::fill(in_mem_.begin(), in_mem_.end(), 0.0f);
    std::fill(out_mem_.begin(), out_mem_.end(), 0.0f);
    std::fill(ring_.begin(), ring_.end(), std::complex<float>{});
    ring_head_ = 0;
    feats_.reset();
    net_.reset();
}

const std::complex<float>* Streamer::noisy(int frames_ago) const {
    // The second modulo is there because C++ remainders can be negative: head 1, 4 frames ago, 5
    // slots gives -3, then slot 2. frames_ago must stay below ring_frames_, or it wraps onto a
    // newer frame.
    int slot = ((ring_head_ - frames_ago) % ring_frames_ + ring_frames_) % ring_frames_;
    return ring_.data() + std::size_t(slot) * bins_;
}

Result<float> Streamer::process_hop(std::span<const float> in, std::span<float> out) {
    const auto& cfg = model_->cfg;
    const int hop = cfg.hop_size, n = cfg.fft_size;
    // Both input checks precede any store, so a rejected hop leaves the state unchanged.
    if (int(in.size()) != hop || int(out.size()) != hop) return fail("hop size {}", hop);
    for (float v : in)
        if (!std::isfinite(v)) return fail("bad input");  // keeps NaN out of every state

    // Analysis: the previous hop and this one, windowed.
    for (int i = 0; i < hop; ++i) {
        // The two halves fill the whole buffer only if fft_size is twice hop_size.
        fft_->time[i] = in_mem_[i] * window_[i];
        fft_->time[hop + i] = in[i] * window_[hop + i];
    }
    std::copy(in.begin(), in.end(), in_mem_.begin());
    fftwf_execute(fft_->forward);
    // The head moves before the write, so the oldest frame is overwritten and noisy(0) is this
    // hop.
    ring_head_ = (ring_head_ + 1) % ring_frames_;
    std::complex<float>* x = ring_.data() + std::size_t(ring_head_) * bins_;
    // For n = 960 and hop = 480 this is 1/960, which cancels the factor n that FFTW's unnormalised
    // forward and inverse pair adds.
    const float wnorm = 2.0f * float(hop) / (float(n) * float(n));
    for (int k = 0; k < bins_; ++k) x[k] = {fft_->freq[k][0] * wnorm, fft_->freq[k][1] * wnorm};

    feats_.compute(x, feat_erb_.data(), feat_spec_.data());
    const float lsnr = net_.encode(feat_erb_.data(), feat_spec_.data());
    net_.push_c0(net_.c0());

    // The outputs of this hop belong to the frame conv_lookahead hops back.
    const std::complex<float>* target = noisy(cfg.conv_lookahead);
    // A skipped decoder does not run, so its GRU states wait; the c0 look-back moves on regardless.
    stage_ = stage_for(lsnr, p_);
    switch (stage_) {
    case Stage::Silence:
        std::fill(enh_.begin(), enh_.end(), std::complex<float>{});
        break;
    case Stage::Bypass:
        std::copy(target, target + bins_, enh_.begin());
        break;
    case Stage::ErbOnly:
    case Stage::Full: {
        net_.decode_erb(net_.emb(), net_.e3(), net_.e2(), net_.e1(), net_.e0(), gains_.data());
        // bin runs on across the bands, so widths 2 and 3 give bins 0-1 the first gain and 2-4 the
        // second. The widths must add up to bins_, or enh_ is overrun or keeps old values.
        int bin = 0;
        for (int b = 0; b < cfg.nb_erb; ++b)
            for (int k = 0; k < model_->erb_widths[b]; ++k, ++bin) enh_[bin] = target[bin] * gains_[b];
        if (stage_ == Stage::Full) {
            net_.decode_df(net_.emb(), coefs_.data());
            const int order = cfg.df_order, taps2 = 2 * order;
            // Tap k multiplies the noisy frame (oldest tap first) on the unmasked spectrum.
            const int oldest = cfg.conv_lookahead + (order - 1 - cfg.df_lookahead);
            // Replaces the lowest nb_df bins; those above keep their band gains.
            for (int f = 0; f < cfg.nb_df; ++f) {
                float re = 0.0f, im = 0.0f;
                for (int k = 0; k < order; ++k) {
                    // With lookaheads of 2 and order 5, oldest is 4: tap 0 reads 4 frames back,
                    // tap 2 the target frame and tap 4 the newest.
                    std::complex<float> v = noisy(oldest - k)[f];
                    float cr = coefs_[std::size_t(f) * taps2 + 2 * k], ci = coefs_[std::size_t(f) * taps2 + 2 * k + 1];
                    re += v.real() * cr - v.imag() * ci;
                    im += v.real() * ci + v.imag() * cr;
                }
                enh_[f] = {re, im};
            }
        }
        if (p_.post_filter_beta > 0.0f) post_filter(enh_.data(), target, bins_, p_.post_filter_beta);
        break;
    }
    }
    // The sign is ignored: 12 and -12 both give lim = 0.25, mixing a quarter of the noisy frame
    // with three quarters of the enhanced one. This also applies to Silence, which then is not
    // fully silent.
    const float lim_db = std::abs(p_.atten_lim_db);
    if (lim_db < 100.0f) {
        const float lim = std::pow(10.0f, -lim_db / 20.0f);
        for (int k = 0; k < bins_; ++k) enh_[k] = enh_[k] * (1.0f - lim) + target[k] * lim;
    }

    // Synthesis: unnormalised inverse FFT, window, overlap-add.
    for (int k = 0; k < bins_; ++k) {
        fft_->freq[k][0] = enh_[k].real();
        fft_->freq[k][1] = enh_[k].imag();
    }
    // A real signal has no imaginary part at the first and last bins, but the deep filter's
    // complex taps can produce one.
    fft_->freq[0][1] = 0.0f;
    fft_->freq[bins_ - 1][1] = 0.0f;
    fftwf_execute(fft_->inverse);
    for (int i = 0; i < hop; ++i) {
        // Adds the tail saved last hop, then saves this frame's second half for the next. The
        // input was last read before this loop, so out may be the same buffer as in.
        out[i] = fft_->time[i] * window_[i] + out_mem_[i];
        out_mem_[i] = fft_->time[hop + i] * window_[hop + i];
    }
    return lsnr;
}

Result<std::unique_ptr<Runtime>> Runtime::create(std::shared_ptr<const Model> model, const RuntimeParams& p) {
    // Checked first because the Streamer constructor dereferences the model.
    if (!model) return std::unexpected(Error("no model").with_context("starting DeepFilterNet"));
    auto s = std::make_unique<Streamer>(std::move(model), p);
    if (auto st = s->init(); !st) return std::unexpected(std::move(st.error()).with_context("starting DeepFilterNet"));
    return std::unique_ptr<Runtime>(std::move(s));
}

}  // namespace ombrix::dfn3
