/*
 * Builds a small DeepFilterNet archive in memory, so that the loader and runtime can be tested
 * with other sizes, with known behaviour or with a chosen fault. Pb encodes protobuf fields, Graph
 * collects nodes and weights into an ONNX model, and tiny_files writes the encoder, the two
 * decoders and the config text, which pack turns into a gzipped tar. One random sequence runs
 * through all three graphs in order, so adding or dropping a random tensor changes the weights
 * after it. Layer shapes, the constants and the config text describe the same network and have to
 * change together.
 */
#include "tiny_model.hpp"

#include <cstring>
#include <string_view>

#include "engine/ns/dfn3/archive.hpp"

namespace ombrix::dfn3::test {
namespace {

// Protobuf writer.
struct Pb {
    std::vector<std::uint8_t> b;
    // Writes seven bits at a time, lowest first, with the top bit set while more bytes follow: 300
    // becomes 0xAC 0x02.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            b.push_back(std::uint8_t(v | 0x80));
            v >>= 7;
        }
        b.push_back(std::uint8_t(v));
    }
    // Field number and wire type share one varint: field 8 with type 2 gives 8 * 8 + 2 = 66.
    void key(int field, int wire) { varint((std::uint64_t(field) << 3) | wire); }
    // A negative value becomes a large unsigned one and takes ten bytes, as protobuf expects for
    // int64.
    void num(int field, std::int64_t v) {
        key(field, 0);
        varint(std::uint64_t(v));
    }
    void bytes(int field, const void* p, std::size_t n) {
        key(field, 2);
        varint(n);
        auto* c = static_cast<const std::uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    }
    void str(int field, std::string_view s) { bytes(field, s.data(), s.size()); }
    // The length goes in front and the bytes are copied, so the inner message must be finished
    // before it is added.
    void msg(int field, const Pb& m) { bytes(field, m.b.data(), m.b.size()); }
};

// The values are flat, with the last dimension running fastest. Nothing here checks that their
// number equals the product of dims.
struct Tensor {
    std::vector<std::int64_t> dims;
    std::vector<float> v;
};

Pb tensor_pb(const std::string& name, const Tensor& t) {
    Pb p;
    for (auto d : t.dims) p.num(1, d);
    // Type 1 is float in ONNX. The values go into raw_data as they lie in memory, which matches
    // the format on a little-endian machine.
    p.num(2, 1);
    if (!name.empty()) p.str(8, name);
    p.bytes(9, t.v.data(), t.v.size() * 4);
    return p;
}

// kind decides which of i, ints and s is written; the others are ignored.
struct Attr {
    std::string name;
    enum { Int, Ints, Str } kind;
    std::int64_t i = 0;
    std::vector<std::int64_t> ints;
    std::string s;
};

class Graph {
public:
    void node(const std::string& op, const std::string& name, std::vector<std::string> inputs,
              std::vector<Attr> attrs = {}) {
        Pb n;
        for (auto& in : inputs) n.str(1, in);
        // Each node has one output, named after the node, so that a later node can refer to it by
        // adding "_output_0".
        n.str(2, name + "_output_0");
        n.str(3, name);
        n.str(4, op);
        for (auto& a : attrs) {
            Pb ap;
            ap.str(1, a.name);
            if (a.kind == Attr::Int) {
                // Field 20 tells the reader which value field to look at: 2 for an integer, 7 for
                // a list of integers, 3 for a string.
                ap.num(20, 2);
                ap.num(3, a.i);
            } else if (a.kind == Attr::Ints) {
                ap.num(20, 7);
                Pb packed;
                for (auto v : a.ints) packed.varint(std::uint64_t(v));
                ap.bytes(8, packed.b.data(), packed.b.size());
            } else {
                ap.num(20, 3);
                ap.str(4, a.s);
            }
            n.msg(5, ap);
        }
        g_.msg(1, n);
    }
    // An initializer, or (as the exporter does for GRU weights) a Constant node's value.
    std::string init(const std::string& name, Tensor t) {
        g_.msg(5, tensor_pb(name, t));
        return name;
    }
    // Returns the name of the node's output, where init returns the tensor's own name. Callers
    // pass on whatever they get, so both forms fit as a node input.
    std::string constant(const std::string& name, Tensor t) {
        Pb n;
        n.str(2, name + "_output_0");
        n.str(3, name);
        n.str(4, "Constant");
        Pb ap;
        ap.str(1, "value");
        ap.num(20, 4);
        ap.msg(5, tensor_pb("", t));
        n.msg(5, ap);
        g_.msg(1, n);
        return name + "_output_0";
    }
    std::vector<std::uint8_t> model() const {
        Pb m;
        m.num(1, 7);
        Pb opset;
        opset.num(2, 12);
        // Protobuf readers accept fields in any order, so the opset may come before the graph.
        m.msg(8, opset);
        m.msg(7, g_);
        return m.b;
    }

private:
    Pb g_;
};

// A fixed start value makes the archive the same in each run. Values lie between -0.3 and 0.3.
struct Rng {
    std::uint32_t s = 12345;
    float next() {
        s = s * 1664525u + 1013904223u;
        return (float((s >> 8) & 0xffff) / 65535.0f - 0.5f) * 0.6f;
    }
};

Tensor rnd(Rng& r, std::vector<std::int64_t> dims) {
    Tensor t{dims, {}};
    std::size_t n = 1;
    for (auto d : dims) n *= std::size_t(d);
    t.v.resize(n);
    for (auto& x : t.v) x = r.next();
    return t;
}

Tensor zeros(std::vector<std::int64_t> dims) {
    Tensor t{dims, {}};
    std::size_t n = 1;
    for (auto d : dims) n *= std::size_t(d);
    t.v.assign(n, 0.0f);
    return t;
}

// The config text in tiny_files repeats these sizes as plain numbers, and some shapes below have
// them worked in, so a change here needs a change there.
constexpr int C = 4, E = 8, D = 16, H = 8, ORDER = 5;

Attr ints(std::string n, std::vector<std::int64_t> v) { return {std::move(n), Attr::Ints, 0, std::move(v), {}}; }
Attr one(std::string n, std::int64_t v) { return {std::move(n), Attr::Int, v, {}, {}}; }

// wdims holds output channels, input channels per group, kernel length in time and kernel width in
// frequency. A given override replaces the random tensor and draws nothing from the sequence.
// Padding is written for frequency alone, so the graph itself adds no frames in time.
void conv(Graph& g, Rng& r, const std::string& name, std::vector<std::int64_t> wdims, int groups, int stride_f,
          int pad_f, bool bias, Tensor* w_override = nullptr, Tensor* b_override = nullptr) {
    std::vector<std::string> in = {"x", g.init(name + ".weight", w_override ? *w_override : rnd(r, wdims))};
    if (bias) in.push_back(g.init(name + ".bias", b_override ? *b_override : rnd(r, {wdims[0]})));
    g.node("Conv", name, in,
           {one("group", groups), ints("kernel_shape", {wdims[2], wdims[3]}), ints("strides", {1, stride_f}),
            ints("pads", {0, pad_f, 0, pad_f}), ints("dilations", {1, 1})});
}

// A grouped linear layer: dims are groups, inputs per group and outputs per group, so {2, 16, 4}
// maps 32 values to 8.
void einsum(Graph& g, Rng& r, const std::string& name, std::vector<std::int64_t> dims, Tensor* w = nullptr) {
    std::string wn = g.init(name + ".weight", w ? *w : rnd(r, dims));
    g.node("Einsum", name, {"x", wn}, {{"equation", Attr::Str, 0, {}, "btgi,gih->btgh"}});
}

// ONNX stacks the weights of the three gates, hence 3 * hidden rows, and B holds two biases for
// each gate, hence 6 * hidden. With wrong set, R gets one column too many. The empty input name
// skips the optional sequence lengths.
void gru(Graph& g, Rng& r, const std::string& name, int in, int hidden, bool as_constants, bool wrong = false) {
    auto add = [&](const std::string& n, Tensor t) { return as_constants ? g.constant(n, t) : g.init(n, t); };
    std::string w = add(name + "_W", rnd(r, {1, 3 * hidden, in}));
    std::string rr = add(name + "_R", rnd(r, {1, 3 * hidden, wrong ? hidden + 1 : hidden}));
    std::string b = add(name + "_B", rnd(r, {1, 6 * hidden}));
    g.node("GRU", name, {"x", w, rr, b, "", "h0"}, {one("hidden_size", hidden), one("linear_before_reset", 1)});
}

}  // namespace

TinyFiles tiny_files(const TinySpec& spec) {
    Rng r;
    TinyFiles f;
    const int kt = spec.conv_kernel_t;
    using F = TinySpec::Fault;
    {
        Graph g;
        conv(g, r, "/erb_conv0/1/Conv", {C, 1, 3, 3}, 1, 1, 1, true);
        // One group per channel filters each channel by itself, and the 1x1 layer after it mixes
        // them. The stride halves the 8 bands to 4 here and to 2 in the next pair.
        conv(g, r, "/erb_conv1/1/Conv", {C, 1, kt, 3}, C, 2, 1, false);
        conv(g, r, "/erb_conv1/2/Conv", {C, C, 1, 1}, 1, 1, 0, true);
        conv(g, r, "/erb_conv2/1/Conv", {C, 1, kt, 3}, C, 2, 1, false);
        conv(g, r, "/erb_conv2/2/Conv", {C, C, 1, 1}, 1, 1, 0, true);
        if (spec.fault != F::MissingLayer) {
            conv(g, r, "/erb_conv3/1/Conv", {C, 1, kt, 3}, C, 1, 1, false);
            conv(g, r, "/erb_conv3/2/Conv", {C, C, 1, 1}, 1, 1, 0, true);
        }
        // Two groups keep the real and imaginary input channels apart.
        conv(g, r, "/df_conv0/1/Conv", {C, 1, 3, 3}, 2, 1, 1, false);
        conv(g, r, "/df_conv0/2/Conv", {C, C, 1, 1}, 1, 1, 0, true);
        conv(g, r, "/df_conv1/1/Conv", {C, 1, kt, 3}, C, 2, 1, false);
        conv(g, r, "/df_conv1/2/Conv", {C, C, 1, 1}, 1, 1, 0, true);
        // The stride of 2 leaves 8 of the 16 bins, and 4 channels of 8 make the 32 inputs of this
        // layer.
        einsum(g, r, "/df_fc_emb/0/Einsum", {2, 16, 4});
        einsum(g, r, "/emb_gru/linear_in/0/Einsum", {2, 4, 4});
        gru(g, r, "/emb_gru/GRU", 8, H, true);
        einsum(g, r, "/emb_gru/linear_out/0/Einsum", {2, 4, 4});
        std::string w = g.init("lsnr.w", rnd(r, {8, 1}));
        g.node("MatMul", "/lsnr_fc/0/MatMul", {"emb", w});
        std::string b = g.init("lsnr.b", rnd(r, {1}));
        // The bias is the first input of the Add and the product the second.
        g.node("Add", "/lsnr_fc/0/Add", {b, "/lsnr_fc/0/MatMul_output_0"});
        f.enc = g.model();
    }
    {
        Graph g;
        einsum(g, r, "/emb_gru/linear_in/Einsum", {2, 4, 4});
        gru(g, r, "/emb_gru/GRU", 8, H, true, spec.fault == F::WrongGruShape);
        einsum(g, r, "/emb_gru/linear_out/Einsum", {2, 4, 4});
        conv(g, r, "/conv3p/0/Conv", {C, 1, 1, 1}, C, 1, 0, true);
        conv(g, r, "/convt3/0/Conv", {C, 1, kt, 3}, C, 1, 1, false);
        conv(g, r, "/convt3/1/Conv", {C, C, 1, 1}, 1, 1, 0, true);
        conv(g, r, "/conv2p/Conv", {C, 1, 1, 1}, C, 1, 0, true);
        for (const char* up : {"/convt2", "/convt1"}) {
            std::string base = up;
            std::string w = g.init(base + ".t", rnd(r, {C, 1, 1, 3}));
            // A kernel of 3 with stride 2, padding 1 and output padding 1 doubles the width
            // exactly: (2 - 1) * 2 - 2 + 3 + 1 = 4, and then 8.
            g.node("ConvTranspose", base + "/0/ConvTranspose", {"x", w},
                   {one("group", C), ints("kernel_shape", {1, 3}), ints("strides", {1, 2}),
                    ints("pads", {0, 1, 0, 1}), ints("output_padding", {0, 1})});
            conv(g, r, base + "/1/Conv", {C, C, 1, 1}, 1, 1, 0, true);
            conv(g, r, base == "/convt2" ? "/conv1p/Conv" : "/conv0p/Conv", {C, 1, 1, 1}, C, 1, 0, true);
        }
        // For a pass-through all weights are zero and the bias of 30 alone sets the output, which
        // a sigmoid takes to 1, so the gains leave the frame as it is.
        Tensor w0 = spec.pass_through ? zeros({1, C, kt, 3}) : rnd(r, {1, C, kt, 3});
        Tensor b0{{1}, {spec.pass_through ? 30.0f : 0.1f}};
        if (spec.fault == F::UnknownTensor) {
            // The node names a weight that no initializer or Constant node provides.
            g.node("Conv", "/conv0_out/0/Conv", {"x", "no_such_weight"}, {ints("pads", {0, 1, 0, 1})});
        } else {
            conv(g, r, "/conv0_out/0/Conv", {1, C, kt, 3}, 1, 1, 1, true, &w0, &b0);
        }
        f.erb_dec = g.model();
    }
    {
        Graph g;
        einsum(g, r, "/df_gru/linear_in/linear_in.0/Einsum", {2, 4, 4});
        // These GRU weights are initializers, while the other two graphs use Constant nodes, so an
        // archive covers both forms.
        gru(g, r, "/df_gru/gru/GRU", 8, H, false);
        einsum(g, r, "/df_skip/Einsum", {2, 4, 4});
        Tensor wp = spec.pass_through ? zeros({2 * ORDER, C / 2, 5, 1}) : rnd(r, {2 * ORDER, C / 2, 5, 1});
        conv(g, r, "/df_convp/df_convp.1/Conv", {2 * ORDER, C / 2, 5, 1}, 2, 1, 0, false, &wp);
        Tensor wpw = spec.pass_through ? zeros({2 * ORDER, 2 * ORDER, 1, 1}) : rnd(r, {2 * ORDER, 2 * ORDER, 1, 1});
        Tensor bpw = zeros({2 * ORDER});
        // The tap that multiplies the frame being enhanced.
        int keep = ORDER - 1 - spec.df_lookahead;
        // Coefficients come in pairs of real and imaginary part, oldest tap first. With a
        // look-ahead of 2, keep is 5 - 1 - 2 = 2 and entry 4 becomes 1, so the filter returns the
        // current frame; without look-ahead it is entry 8.
        if (spec.pass_through) bpw.v[2 * keep] = 1.0f;
        else bpw = rnd(r, {2 * ORDER});
        conv(g, r, "/df_convp/df_convp.2/Conv", {2 * ORDER, 2 * ORDER, 1, 1}, 1, 1, 0, true, &wpw, &bpw);
        // Each of the two groups gives 16 * 10 / 2 = 80 values, together 10 for each of the 16
        // bins. Zero weights keep the GRU from adding to the fixed coefficients.
        Tensor wo = spec.pass_through ? zeros({2, 4, D * 2 * ORDER / 2}) : rnd(r, {2, 4, D * 2 * ORDER / 2});
        einsum(g, r, "/df_out/df_out.0/Einsum", {2, 4, D * 2 * ORDER / 2}, &wo);
        f.df_dec = g.model();
    }
    f.config = "[train]\nmodel = deepfilternet3\n\n[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\n"
               "nb_erb = 8\nnb_df = 16\nnorm_tau = 1\nlsnr_max = 35\nlsnr_min = -15\nmin_nb_erb_freqs = 2\n"
               "df_order = 5\ndf_lookahead = " + std::to_string(spec.df_lookahead) +
               "\n\n[deepfilternet]\nconv_lookahead = " + std::to_string(spec.conv_lookahead) +
               "\nconv_ch = 4\nemb_hidden_dim = 8\ndf_hidden_dim = 8\nemb_num_layers = 2\ndf_num_layers = 1\n";
    // Replaces the whole text with one whose fft_size is not a number.
    if (spec.fault == F::BadConfig) f.config = "[df]\nsr = 48000\nfft_size = nine hundred\n";
    return f;
}

std::vector<std::uint8_t> pack(const TinyFiles& f, bool with_config) {
    std::vector<ArchiveMember> m = {{"tmp/export/enc.onnx", f.enc},
                                    {"tmp/export/erb_dec.onnx", f.erb_dec},
                                    {"tmp/export/df_dec.onnx", f.df_dec}};
    // Without this member the archive holds just the three networks.
    if (with_config) m.push_back({"tmp/export/config.ini", {f.config.begin(), f.config.end()}});
    auto tar = write_tar(m);
    auto gz = gzip(*tar, "tiny_onnx.tar");
    return *gz;
}

std::vector<std::uint8_t> tiny_archive(const TinySpec& spec) { return pack(tiny_files(spec)); }

}  // namespace ombrix::dfn3::test
