#pragma once
// A DeepFilterNet3 model as the runtime uses it: the settings of its config.ini and the weights of
// its three networks, laid out for the kernels (transposed where a layer is a matrix product).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "engine/ns/dfn3/onnx.hpp"
#include "engine/ns/dfn3/runtime.hpp"

namespace ombrix::dfn3 {

struct ModelConfig {
    int sr = 48000;
    int fft_size = 960;
    int hop_size = 480;
    int nb_erb = 32;
    int nb_df = 96;
    float norm_alpha = 0.99f;
    int min_nb_erb_freqs = 2;
    int df_order = 5;
    int df_lookahead = 2;
    int conv_lookahead = 2;
    int conv_ch = 64;
    int emb_hidden_dim = 256;
    int df_hidden_dim = 256;
    int emb_num_layers = 3;
    int df_num_layers = 2;
    float lsnr_max = 35.0f;
    float lsnr_min = -15.0f;
};

// Reads config.ini; keys the runtime does not use are ignored.
Result<ModelConfig> parse_config(std::string_view ini);

// 2-D convolution over [channels][time][frequency], causal in time (kernel time index 0 is the
// oldest frame), stride and zero padding in frequency.
struct ConvLayer {
    int c_in = 0, c_out = 0, groups = 1, kt = 1, kf = 1;
    int stride_f = 1, pad_begin = 0, pad_end = 0;
    std::vector<float> w;  // [c_out][c_in/groups][kt][kf]
    std::vector<float> b;  // c_out, or empty
    int out_width(int f_in) const { return (f_in + pad_begin + pad_end - kf) / stride_f + 1; }
};

// Depthwise transposed convolution in frequency (time kernel 1).
struct ConvTLayer {
    int ch = 0, kf = 1, stride_f = 1, pad_begin = 0, pad_end = 0, out_pad = 0;
    std::vector<float> w;  // [ch][kf]
    std::vector<float> b;  // ch, or empty
    int out_width(int f_in) const { return (f_in - 1) * stride_f + kf - pad_begin - pad_end + out_pad; }
};

// Where a layer's 8-bit weights sit in the model's compact weights (see CompactWeights).
struct Q8Ref {
    std::size_t offset = 0;
    bool present = false;
    int bits = 8;   // 4: a GRU matrix in 4 bits (see CompactWeights)
    int group = 0;  // a GRU matrix: inputs per scale (even), 0 one scale per output for all inputs
};

// y[g*H + h] = sum_i x[g*I + i] * w[g][i][h]
struct GroupedLinear {
    int groups = 0, in = 0, out = 0;  // per group
    std::vector<float> w;             // [groups][in][out]
    Q8Ref q8;                         // per group: [in][out padded to 8] int8, then those scales
    int in_size() const { return groups * in; }
    int out_size() const { return groups * out; }
};

// GRU layer (gates z, r, h; reset applied after the recurrent product).
struct GruLayer {
    int in = 0, hidden = 0;
    // Input and recurrent weights in column blocks: [3*hidden / 64 blocks][inputs][64].
    std::vector<float> wb_blocks;
    std::vector<float> rb_blocks;
    std::vector<float> wb;  // 3*hidden
    std::vector<float> rb;  // 3*hidden
    Q8Ref wq, rq;           // the two matrices in 8 bits, blocked as wb_blocks
};

// W[out][in] (row-major) as blocks of 64 outputs: [ceil(out/64)][in][64], padded with zeros.
std::vector<float> pack_blocked(const float* w, int out, int in);

// Separable block: a spatial convolution, then optionally a pointwise one (with the bias).
struct ConvBlock {
    ConvLayer conv;
    bool has_pw = false;
    ConvLayer pw;
};

struct EncoderWeights {
    ConvBlock erb_conv0, erb_conv1, erb_conv2, erb_conv3;
    ConvBlock df_conv0, df_conv1;
    GroupedLinear df_fc_emb;
    GroupedLinear gru_in;
    std::vector<GruLayer> gru;
    GroupedLinear gru_out;
    std::vector<float> lsnr_w;  // emb size
    float lsnr_b = 0;
    // Widths of e0..e3, c0 and c1 (frequency) and the embedding size.
    int w_e0 = 0, w_e1 = 0, w_e2 = 0, w_e3 = 0, w_c0 = 0, w_c1 = 0, emb = 0;
};

struct ErbDecoderWeights {
    GroupedLinear gru_in;
    std::vector<GruLayer> gru;
    GroupedLinear gru_out;
    ConvLayer conv3p, conv2p, conv1p, conv0p;
    ConvBlock convt3;
    ConvTLayer convt2_t, convt1_t;
    ConvLayer convt2_pw, convt1_pw;
    ConvLayer conv0_out;
};

struct DfDecoderWeights {
    GroupedLinear gru_in;
    std::vector<GruLayer> gru;
    bool has_skip = false;
    GroupedLinear skip;
    ConvBlock convp;
    GroupedLinear out;
};

}  // namespace ombrix::dfn3

namespace ombrix::dfn3 {

// Read-only bytes on pages of their own: 2 MB aligned and, where the system allows, backed by
// huge pages, so a hop that streams them through takes a couple of TLB misses rather than one
// per 4 KB page, and the prefetches run ahead across page ends. Empty when out of memory.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(std::span<const std::uint8_t> content);
    const std::uint8_t* data() const { return p_.get(); }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, Free> p_;
    std::size_t n_ = 0;
};

// The compact form of the matrix layers: 8-bit weights with one scale per output (the largest
// magnitude of its weights maps to 127), all in one buffer in the order a hop reads them, so a
// hop moves about a quarter of the bytes and the hardware can stream them. A GRU matrix is kept
// in blocks of 64 outputs, each [inputs / 2][64][2] int8 (the two weights of an input pair side
// by side) followed by its 64 scales; a grouped linear per group as [inputs][outputs padded to
// 8] int8 followed by its scales. The ERB decoder's GRU matrices, where 4 bits cost the output
// no measurable quality, take half that: each pair row of 128 weights (at most 7 in magnitude)
// in 64 bytes, weight b in the low half of byte b and weight 64 + b in its high half. The
// deep-filter decoder's recurrent matrices are in 4 bits with a scale per output for every 64
// inputs: a block holds its groups in turn, each its pair rows followed by its 64 scales.
inline constexpr int kMaxQ8Inputs = 2048;  // longer GRU inputs keep their f32 weights

struct CompactWeights {
    PageBuffer bytes;
    const std::uint8_t* at(const Q8Ref& r) const { return bytes.data() + r.offset; }
};

struct Model {
    ModelConfig cfg;
    std::vector<int> erb_widths;  // bins per ERB band, summing to fft_size/2 + 1
    EncoderWeights enc;
    ErbDecoderWeights erb;
    DfDecoderWeights df;
    CompactWeights compact;
};

// Fills m.compact from the f32 weights and points every matrix layer at its part.
void build_compact_weights(Model& m);

// Builds a model from the three parsed graphs and the config (shapes checked against each other).
Result<Model> build_model(const ModelConfig& cfg, const OnnxGraph& enc, const OnnxGraph& erb, const OnnxGraph& df);

// Bins per ERB band.
Result<std::vector<int>> erb_band_widths(int sr, int fft_size, int nb_bands, int min_nb_freqs);

}  // namespace ombrix::dfn3
