#pragma once
// A DeepFilterNet3 model as the runtime uses it: the settings of its config.ini and the weights of
// its three networks, laid out for the kernels (transposed where a layer is a matrix product).
#include <cstdint>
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

// y[g*H + h] = sum_i x[g*I + i] * w[g][i][h]
struct GroupedLinear {
    int groups = 0, in = 0, out = 0;  // per group
    std::vector<float> w;             // [groups][in][out]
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

struct Model {
    ModelConfig cfg;
    std::vector<int> erb_widths;  // bins per ERB band, summing to fft_size/2 + 1
    EncoderWeights enc;
    ErbDecoderWeights erb;
    DfDecoderWeights df;
};

// Builds a model from the three parsed graphs and the config (shapes checked against each other).
Result<Model> build_model(const ModelConfig& cfg, const OnnxGraph& enc, const OnnxGraph& erb, const OnnxGraph& df);

// Bins per ERB band.
Result<std::vector<int>> erb_band_widths(int sr, int fft_size, int nb_bands, int min_nb_freqs);

}  // namespace ombrix::dfn3
