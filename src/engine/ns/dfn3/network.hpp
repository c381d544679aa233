#pragma once
// The three networks run one frame at a time, with every look-back frame and GRU state kept
// here. All buffers are made by the constructor; a step allocates nothing.
#include <vector>

#include "engine/ns/dfn3/model.hpp"

namespace ombrix::dfn3 {

// The last n frames of one layer input, oldest first.
class FrameRing {
public:
    FrameRing() = default;
    FrameRing(int frames, int size) : n_(frames), size_(size), buf_(std::size_t(frames) * size, 0.0f) {}
    void push(const float* frame);
    // The slot the next push fills (the oldest frame's): a frame written there in place is pushed
    // by advance() without a copy.
    float* next_slot() { return buf_.data() + std::size_t(head_) * size_; }
    void advance() { head_ = (head_ + 1) % n_; }
    const float* frame(int k) const { return buf_.data() + std::size_t((head_ + k) % n_) * size_; }
    int frames() const { return n_; }
    void clear();

private:
    int n_ = 0, size_ = 0, head_ = 0;  // head_: slot of the oldest frame
    std::vector<float> buf_;
};

// A causal conv with its look-back ring (only when its time kernel reaches into the past).
class ConvStage {
public:
    ConvStage() = default;
    ConvStage(const ConvLayer& layer, int f_in);
    // in: [c_in][f_in] of the current frame; out: [c_out][out_width]
    void run(const float* in, float* out);
    int out_width() const { return layer_->out_width(f_in_); }
    void clear() { ring_.clear(); }

private:
    const ConvLayer* layer_ = nullptr;
    int f_in_ = 0;
    FrameRing ring_;
    std::vector<const float*> frames_;
};

class Network {
public:
    // compact: the matrix layers run on the model's 8-bit compact weights; otherwise on its f32
    // weights, which reproduce the reference outputs.
    explicit Network(const Model& m, bool compact = false);
    Network(const Network&) = delete;  // c0() points into the network's own look-back
    Network& operator=(const Network&) = delete;
    bool compact() const { return compact_; }
    void reset();

    // One frame of features (feat_spec: [2][nb_df], real plane then imaginary); returns the local SNR.
    float encode(const float* feat_erb, const float* feat_spec);
    const float* e0() const { return e0_.data(); }
    const float* e1() const { return e1_.data(); }
    const float* e2() const { return e2_.data(); }
    const float* e3() const { return e3_.data(); }
    const float* emb() const { return emb_.data(); }
    const float* c0() const { return c0_cur_; }  // until the next encode

    // Gains per ERB band from one frame of encoder outputs.
    void decode_erb(const float* emb, const float* e3, const float* e2, const float* e1, const float* e0, float* m);
    // The deep-filter path looks back over c0; every encoded frame is pushed, decoded or not.
    // Pushing c0() itself takes no copy: encode writes it into the look-back's next slot.
    void push_c0(const float* c0);
    // coefs: [nb_df][2 * df_order], tap k real at 2k, imaginary at 2k + 1.
    void decode_df(const float* emb, float* coefs);

private:
    void linear(const GroupedLinear& l, const float* x, float* y) const;
    void gru(const GruLayer& l, const float* x, float* h, float* scratch) const;

    const Model& m_;
    bool compact_ = false;
    // encoder
    ConvStage erb0_, erb1_, erb2_, erb3_, df0_, df1_;
    std::vector<float> e0_, e1_, e2_, e3_, c1_, tmp_, flat_, cemb_, gin_, emb_;
    std::vector<std::vector<float>> enc_h_;
    // ERB decoder
    ConvStage ct3_, out0_;
    std::vector<std::vector<float>> erb_h_;
    std::vector<float> d3_, d2_, d1_, d0_, dskip_, gout_;
    // DF decoder
    FrameRing c0_ring_;
    float* c0_cur_ = nullptr;
    std::vector<const float*> c0_frames_;
    std::vector<std::vector<float>> df_h_;
    std::vector<float> p_, pp_, dout_, dgin_, skip_, skip_out_;
    // Compact path: the deep-filter conv runs as frames arrive. Each pushed frame goes through
    // every tap at once (df_taps_: tap-major outputs per group) and each tap's share is added to
    // the output it belongs to, so no older frame is read again. df_acc_ holds kt partial
    // outputs; df_cur_ is the complete one of the last pushed frame.
    bool df_stream_ = false;
    ConvLayer df_taps_;
    std::vector<float> df_z_, df_acc_;
    int df_head_ = 0;
    const float* df_cur_ = nullptr;
    std::vector<float> scratch_;
};

}  // namespace ombrix::dfn3
