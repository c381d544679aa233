/*
 * Computes one frame of the encoder and its two decoders from the weights of a Model, which must
 * outlive the Network because layers are held by reference and pointer. encode leaves its maps and
 * embedding in member buffers, and the decoders take them back as arguments. A frame runs encode,
 * then push_c0, then decode_df, which reads what push_c0 stored. The three steps share scratch
 * buffers, so calls on one Network must not overlap.
 */
#include "engine/ns/dfn3/network.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/ns/dfn3/kernels.hpp"

namespace ombrix::dfn3 {

// Overwrites the oldest frame and moves head_ on, so the new frame becomes frame(n - 1). A caller
// that filled next_slot() itself passes that same pointer, and the copy is skipped.
void FrameRing::push(const float* frame) {
    float* slot = next_slot();
    if (frame != slot) std::memcpy(slot, frame, sizeof(float) * size_);
    advance();
}

void FrameRing::clear() {
    std::fill(buf_.begin(), buf_.end(), 0.0f);
    head_ = 0;
}

ConvStage::ConvStage(const ConvLayer& layer, int f_in) : layer_(&layer), f_in_(f_in), frames_(layer.kt) {
    if (layer.kt > 1) ring_ = FrameRing(layer.kt, layer.c_in * f_in);
}

void ConvStage::run(const float* in, float* out) {
    if (layer_->kt == 1) {
        frames_[0] = in;
    } else {
        ring_.push(in);
        // After the push frame(0) is the oldest and frame(kt - 1) the current one, which matches
        // the kernel's time order.
        for (int k = 0; k < layer_->kt; ++k) frames_[k] = ring_.frame(k);
    }
    kernels::conv_frame(*layer_, frames_.data(), f_in_, out);
}

namespace {

int ch_of(const ConvBlock& b) { return b.has_pw ? b.pw.c_out : b.conv.c_out; }

// Spatial conv, pointwise conv, ReLU.
void run_block(ConvStage& st, const ConvBlock& b, int f_in, const float* in, float* tmp, float* out) {
    int w = b.conv.out_width(f_in);
    if (b.has_pw) {
        st.run(in, tmp);
        const float* f[1] = {tmp};
        kernels::conv_frame(b.pw, f, w, out);
    } else {
        st.run(in, out);
    }
    kernels::relu(out, ch_of(b) * w);
}

// [c][f] to v[f*C + c]
void flatten_fmajor(const float* x, int ch, int w, float* v) {
    // With 64 channels and 8 bins, channel 3 of bin 2 moves from 3 * 8 + 2 = 26 to 2 * 64 + 3 =
    // 131.
    for (int c = 0; c < ch; ++c)
        for (int f = 0; f < w; ++f) v[std::size_t(f) * ch + c] = x[std::size_t(c) * w + f];
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

std::size_t max_hidden(const std::vector<GruLayer>& g) {
    std::size_t h = 0;
    for (const auto& l : g) h = std::max<std::size_t>(h, l.hidden);
    return h;
}

}  // namespace

void Network::linear(const GroupedLinear& l, const float* x, float* y) const {
    if (compact_ && l.q8.present)
        kernels::grouped_linear_q8(l, m_.compact.at(l.q8), x, y);
    else
        kernels::grouped_linear(l, x, y);
}

void Network::gru(const GruLayer& l, const float* x, float* h, float* scratch) const {
    // Both matrices must be present in compact form; with only one of them the whole layer runs on
    // f32.
    if (compact_ && l.wq.present && l.rq.present)
        kernels::gru_step_q8(l, m_.compact, x, h, scratch);
    else
        kernels::gru_step(l, x, h, scratch);
}

Network::Network(const Model& m, bool compact) : m_(m), compact_(compact) {
    const auto& e = m.enc;
    const auto& cfg = m.cfg;
    erb0_ = ConvStage(e.erb_conv0.conv, cfg.nb_erb);
    erb1_ = ConvStage(e.erb_conv1.conv, e.w_e0);
    erb2_ = ConvStage(e.erb_conv2.conv, e.w_e1);
    erb3_ = ConvStage(e.erb_conv3.conv, e.w_e2);
    df0_ = ConvStage(e.df_conv0.conv, cfg.nb_df);
    df1_ = ConvStage(e.df_conv1.conv, e.w_c0);
    e0_.resize(std::size_t(ch_of(e.erb_conv0)) * e.w_e0);
    e1_.resize(std::size_t(ch_of(e.erb_conv1)) * e.w_e1);
    e2_.resize(std::size_t(ch_of(e.erb_conv2)) * e.w_e2);
    e3_.resize(std::size_t(ch_of(e.erb_conv3)) * e.w_e3);
    const std::size_t c0_size = std::size_t(ch_of(e.df_conv0)) * e.w_c0;
    c1_.resize(std::size_t(ch_of(e.df_conv1)) * e.w_c1);
    // tmp_ holds one intermediate at a time, the output of a spatial or transposed convolution, so
    // it is sized for the largest.
    std::size_t tmp = 0;
    auto need = [&](const ConvLayer& c, int f_in) {
        tmp = std::max<std::size_t>(tmp, std::size_t(c.c_out) * c.out_width(f_in));
    };
    need(e.erb_conv0.conv, cfg.nb_erb);
    need(e.erb_conv1.conv, e.w_e0);
    need(e.erb_conv2.conv, e.w_e1);
    need(e.erb_conv3.conv, e.w_e2);
    need(e.df_conv0.conv, cfg.nb_df);
    need(e.df_conv1.conv, e.w_c0);
    need(m.erb.convt3.conv, e.w_e3);
    tmp = std::max<std::size_t>(tmp, std::size_t(m.erb.convt2_t.ch) * e.w_e1);
    tmp = std::max<std::size_t>(tmp, std::size_t(m.erb.convt1_t.ch) * e.w_e0);
    tmp_.resize(tmp);
    flat_.resize(std::max(c1_.size(), e3_.size()));
    cemb_.resize(e.emb);
    emb_.resize(e.emb);
    std::size_t gin = std::max({std::size_t(e.gru_in.out_size()), std::size_t(m.erb.gru_in.out_size()),
                                std::size_t(m.df.gru_in.out_size())});
    gin_.resize(gin);
    for (const auto& l : e.gru) enc_h_.emplace_back(l.hidden, 0.0f);
    std::size_t hmax = std::max({max_hidden(e.gru), max_hidden(m.erb.gru), max_hidden(m.df.gru)});
    scratch_.resize(6 * hmax);

    ct3_ = ConvStage(m.erb.convt3.conv, e.w_e3);
    out0_ = ConvStage(m.erb.conv0_out, e.w_e0);
    for (const auto& l : m.erb.gru) erb_h_.emplace_back(l.hidden, 0.0f);
    d3_.resize(e3_.size());
    d2_.resize(e2_.size());
    d1_.resize(e1_.size());
    d0_.resize(e0_.size());
    dskip_.resize(std::max({e0_.size(), e1_.size(), e2_.size(), e3_.size()}));
    gout_.resize(e.emb);

    const ConvLayer& cp = m.df.convp.conv;
    // Streaming needs a convolution that treats each bin alone and keeps the width, so that each
    // tap's output lines up bin for bin with the accumulators. With a time kernel of 1 there is no
    // past to save.
    df_stream_ = compact && cp.kt > 1 && cp.kf == 1 && cp.stride_f == 1 && cp.pad_begin == 0 && cp.pad_end == 0 &&
                 cp.c_out % cp.groups == 0 && cp.c_in % cp.groups == 0 && m.enc.w_c0 == cfg.nb_df;
    if (df_stream_) {
        const int opg = cp.c_out / cp.groups, ipg = cp.c_in / cp.groups;
        // Turns the kt taps into kt times as many output channels of a one-frame convolution. The
        // bias is dropped because it would otherwise be added once per tap; push_c0 sets it with
        // tap 0.
        df_taps_ = cp;
        df_taps_.c_out = cp.kt * cp.c_out;
        df_taps_.kt = 1;
        df_taps_.b.clear();
        df_taps_.w.assign(std::size_t(df_taps_.c_out) * ipg, 0.0f);
        // Group g's outputs lie tap after tap. With 2 groups, 5 taps and 5 outputs per group,
        // output 3 of group 1 at tap 2 becomes channel (1 * 5 + 2) * 5 + 3 = 38, taken from
        // original channel 8 at time index 2.
        for (int g = 0; g < cp.groups; ++g)
            for (int k = 0; k < cp.kt; ++k)
                for (int ol = 0; ol < opg; ++ol)
                    for (int i = 0; i < ipg; ++i)
                        df_taps_.w[(std::size_t(g * cp.kt + k) * opg + ol) * ipg + i] =
                            cp.w[(std::size_t(g * opg + ol) * ipg + i) * cp.kt + k];
        df_z_.resize(std::size_t(df_taps_.c_out) * cfg.nb_df);
        df_acc_.assign(std::size_t(cp.kt) * cp.c_out * cfg.nb_df, 0.0f);
    }
    // One slot is enough when streaming, as older frames have already been added to the
    // accumulators.
    c0_ring_ = FrameRing(df_stream_ ? 1 : cp.kt, int(c0_size));
    c0_cur_ = c0_ring_.next_slot();
    c0_frames_.resize(m.df.convp.conv.kt);
    for (const auto& l : m.df.gru) df_h_.emplace_back(l.hidden, 0.0f);
    p_.resize(std::size_t(m.df.convp.conv.c_out) * cfg.nb_df);
    pp_.resize(std::size_t(ch_of(m.df.convp)) * cfg.nb_df);
    dout_.resize(m.df.out.out_size());
    dgin_.resize(m.df.gru_in.out_size());
    skip_.resize(m.df.gru.back().hidden);
    skip_out_.resize(m.df.gru.back().hidden);
    reset();
}

// Zeroes the look-backs and GRU states. The encoder's output buffers keep their old values until
// the next encode overwrites them.
void Network::reset() {
    for (ConvStage* s : {&erb0_, &erb1_, &erb2_, &erb3_, &df0_, &df1_, &ct3_, &out0_}) s->clear();
    c0_ring_.clear();
    std::fill(df_acc_.begin(), df_acc_.end(), 0.0f);
    df_head_ = 0;
    // Before the first frame: the conv over an all-zero look-back.
    const ConvLayer& cp = m_.df.convp.conv;
    for (int o = 0; o < cp.c_out; ++o)
        std::fill_n(p_.data() + std::size_t(o) * m_.cfg.nb_df, m_.cfg.nb_df, cp.b.empty() ? 0.0f : cp.b[o]);
    df_cur_ = p_.data();
    for (auto* hs : {&enc_h_, &erb_h_, &df_h_})
        for (auto& h : *hs) std::fill(h.begin(), h.end(), 0.0f);
}

// Merges the two convolution branches into one embedding and steps the encoder's GRUs. Each call
// advances the encoder's state by a frame, so call it once per frame and in order.
float Network::encode(const float* feat_erb, const float* feat_spec) {
    const auto& e = m_.enc;
    const auto& cfg = m_.cfg;
    run_block(erb0_, e.erb_conv0, cfg.nb_erb, feat_erb, tmp_.data(), e0_.data());
    run_block(erb1_, e.erb_conv1, e.w_e0, e0_.data(), tmp_.data(), e1_.data());
    run_block(erb2_, e.erb_conv2, e.w_e1, e1_.data(), tmp_.data(), e2_.data());
    run_block(erb3_, e.erb_conv3, e.w_e2, e2_.data(), tmp_.data(), e3_.data());
    // c0 is written straight into the slot push_c0 fills next, and the head stays put until then.
    // A second encode without a push would overwrite this frame.
    c0_cur_ = c0_ring_.next_slot();
    run_block(df0_, e.df_conv0, cfg.nb_df, feat_spec, tmp_.data(), c0_cur_);
    run_block(df1_, e.df_conv1, e.w_c0, c0_cur_, tmp_.data(), c1_.data());

    flatten_fmajor(c1_.data(), ch_of(e.df_conv1), e.w_c1, flat_.data());
    linear(e.df_fc_emb, flat_.data(), cemb_.data());
    kernels::relu(cemb_.data(), e.emb);
    // The embedding is frequency-major, so e3 is reordered before the sum. flat_ is free again
    // because df_fc_emb has already consumed c1.
    flatten_fmajor(e3_.data(), ch_of(e.erb_conv3), e.w_e3, flat_.data());
    for (int i = 0; i < e.emb; ++i) cemb_[i] += flat_[i];

    linear(e.gru_in, cemb_.data(), gin_.data());
    kernels::relu(gin_.data(), e.gru_in.out_size());
    const float* x = gin_.data();
    for (std::size_t l = 0; l < e.gru.size(); ++l) {
        gru(e.gru[l], x, enc_h_[l].data(), scratch_.data());
        x = enc_h_[l].data();
    }
    linear(e.gru_out, x, emb_.data());
    kernels::relu(emb_.data(), e.emb);

    float acc = e.lsnr_b;
    for (int i = 0; i < e.emb; ++i) acc += emb_[i] * e.lsnr_w[i];
    // Maps the sigmoid onto the configured range: with lsnr_min = -15 and lsnr_max = 35, acc = 0
    // gives 0.5 * 50 - 15 = 10.
    return sigmoid(acc) * (cfg.lsnr_max - cfg.lsnr_min) + cfg.lsnr_min;
}

// Widens the embedding step by step back to w_e0, adding the matching encoder map at each stage,
// and writes w_e0 gains to m. Its GRU states advance only here, so a frame that is not decoded
// leaves no trace in them.
void Network::decode_erb(const float* emb, const float* e3, const float* e2, const float* e1, const float* e0,
                         float* m) {
    const auto& d = m_.erb;
    const auto& e = m_.enc;
    linear(d.gru_in, emb, gin_.data());
    kernels::relu(gin_.data(), d.gru_in.out_size());
    const float* x = gin_.data();
    for (std::size_t l = 0; l < d.gru.size(); ++l) {
        gru(d.gru[l], x, erb_h_[l].data(), scratch_.data());
        x = erb_h_[l].data();
    }
    linear(d.gru_out, x, gout_.data());
    kernels::relu(gout_.data(), d.gru_out.out_size());

    const int ch3 = ch_of(e.erb_conv3);
    // Unflatten frequency-major, add the e3 skip.
    {
        const float* f[1] = {e3};
        kernels::conv_frame(d.conv3p, f, e.w_e3, dskip_.data());
        kernels::relu(dskip_.data(), ch3 * e.w_e3);
        for (int c = 0; c < ch3; ++c)
            for (int f2 = 0; f2 < e.w_e3; ++f2)
                d3_[std::size_t(c) * e.w_e3 + f2] = gout_[std::size_t(f2) * ch3 + c] + dskip_[std::size_t(c) * e.w_e3 + f2];
    }
    // Adds only the positive part of the projected encoder map, a ReLU folded into the sum: with
    // io at 0.2, a skip of -0.3 leaves 0.2 and one of 0.3 gives 0.5.
    auto add_skip = [&](const ConvLayer& skip, const float* enc, int n_ch, int w, float* io) {
        const float* f[1] = {enc};
        kernels::conv_frame(skip, f, w, dskip_.data());
        for (int i = 0; i < n_ch * w; ++i) io[i] += dskip_[i] > 0.0f ? dskip_[i] : 0.0f;
    };
    // convt3 (same width), then + e2 path
    run_block(ct3_, d.convt3, e.w_e3, d3_.data(), tmp_.data(), d2_.data());
    add_skip(d.conv2p, e2, ch_of(e.erb_conv2), e.w_e2, d2_.data());
    // up to e1's width
    kernels::convt_frame(d.convt2_t, d2_.data(), e.w_e2, tmp_.data());
    {
        const float* f[1] = {tmp_.data()};
        kernels::conv_frame(d.convt2_pw, f, e.w_e1, d1_.data());
        kernels::relu(d1_.data(), int(d1_.size()));
    }
    add_skip(d.conv1p, e1, ch_of(e.erb_conv1), e.w_e1, d1_.data());
    kernels::convt_frame(d.convt1_t, d1_.data(), e.w_e1, tmp_.data());
    {
        const float* f[1] = {tmp_.data()};
        kernels::conv_frame(d.convt1_pw, f, e.w_e0, d0_.data());
        kernels::relu(d0_.data(), int(d0_.size()));
    }
    add_skip(d.conv0p, e0, ch_of(e.erb_conv0), e.w_e0, d0_.data());
    out0_.run(d0_.data(), m);
    for (int i = 0; i < e.w_e0; ++i) m[i] = sigmoid(m[i]);
}

// Stores the frame and, when streaming, spreads its contribution over the kt outputs it takes part
// in. df_cur_ then points to the slot that has just received its last tap. The next push restarts
// that slot, so decode_df must read it before then.
void Network::push_c0(const float* c0) {
    c0_ring_.push(c0);
    if (!df_stream_) return;
    const ConvLayer& cp = m_.df.convp.conv;
    const int nb_df = m_.cfg.nb_df, kt = cp.kt, opg = cp.c_out / cp.groups;
    const std::size_t plane = std::size_t(cp.c_out) * nb_df;
    const float* f[1] = {c0_ring_.frame(0)};
    kernels::conv_frame(df_taps_, f, m_.enc.w_c0, df_z_.data());
    // Tap k of this frame belongs to the output kt - 1 - k frames on; tap 0 starts a fresh one
    // from the bias.
    for (int k = 0; k < kt; ++k) {
        // With kt = 5 and df_head_ = 3, tap 0 goes to slot (3 + 4) % 5 = 2, the one read after the
        // previous push, and tap 4 goes to slot 3, which is read now.
        float* acc = df_acc_.data() + std::size_t((df_head_ + kt - 1 - k) % kt) * plane;
        if (k == 0)
            for (int o = 0; o < cp.c_out; ++o)
                std::fill_n(acc + std::size_t(o) * nb_df, nb_df, cp.b.empty() ? 0.0f : cp.b[o]);
        for (int g = 0; g < cp.groups; ++g)
            kernels::add(acc + std::size_t(g) * opg * nb_df, df_z_.data() + std::size_t(g * kt + k) * opg * nb_df,
                         opg * nb_df);
    }
    df_cur_ = df_acc_.data() + std::size_t(df_head_) * plane;
    df_head_ = (df_head_ + 1) % kt;
}

void Network::decode_df(const float* emb, float* coefs) {
    const auto& d = m_.df;
    const int nb_df = m_.cfg.nb_df;
    const int taps2 = 2 * m_.cfg.df_order;
    linear(d.gru_in, emb, dgin_.data());
    kernels::relu(dgin_.data(), d.gru_in.out_size());
    const float* x = dgin_.data();
    for (std::size_t l = 0; l < d.gru.size(); ++l) {
        gru(d.gru[l], x, df_h_[l].data(), scratch_.data());
        x = df_h_[l].data();
    }
    const int H = d.gru.back().hidden;
    // Copied because the skip is added in place; adding it to x would change the GRU state the
    // next frame starts from.
    std::memcpy(skip_.data(), x, sizeof(float) * H);
    if (d.has_skip) {
        linear(d.skip, emb, skip_out_.data());
        for (int i = 0; i < H; ++i) skip_[i] += skip_out_[i];
    }
    linear(d.out, skip_.data(), dout_.data());

    // The plain path convolves the whole look-back here, so a frame that is not decoded costs no
    // convolution.
    if (!df_stream_) {
        for (int k = 0; k < c0_ring_.frames(); ++k) c0_frames_[k] = c0_ring_.frame(k);
        kernels::conv_frame(d.convp.conv, c0_frames_.data(), m_.enc.w_c0, p_.data());
    }
    const float* p = df_stream_ ? df_cur_ : p_.data();
    if (d.convp.has_pw) {
        const float* f[1] = {p};
        kernels::conv_frame(d.convp.pw, f, nb_df, pp_.data());
        p = pp_.data();
    }
    for (int f = 0; f < nb_df; ++f)
        for (int j = 0; j < taps2; ++j) {
            // The convolution output is [tap][bin], while dout_ and coefs are [bin][tap]. With
            // nb_df = 96 and taps2 = 10, bin 2 and j = 3 (the imaginary part of tap 1) read p[290]
            // and dout_[23].
            float pv = p[std::size_t(j) * nb_df + f];
            coefs[std::size_t(f) * taps2 + j] = kernels::fast_tanh(dout_[std::size_t(f) * taps2 + j]) + (pv > 0.0f ? pv : 0.0f);
        }
}

}  // namespace ombrix::dfn3
