/*
 * Builds a ready-to-run model from a packed archive. load_model_archive unpacks it, finds three
 * network graphs and config.ini by file name, and passes them through parse_config, parse_onnx and
 * build_model. The encoder is read first, because the decoders are checked against the channel
 * counts and widths it yields. Shapes that do not fit together are refused while loading, so the
 * kernels can run without checking them. At the end build_compact_weights packs 8-bit and 4-bit
 * copies of the weights into one buffer, which the layers refer to by offset.
 */
#include "engine/ns/dfn3/model.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <map>

#include "engine/ns/dfn3/archive.hpp"

namespace ombrix::dfn3 {
namespace {

// Evaluates expr once; on failure the enclosing function returns the error, otherwise var names
// the value inside var_r. It expands to several statements with declarations, so it cannot be the
// unbraced body of an if, and each var can be used once per scope.
#define TRY(var, expr)                                             \
    auto var##_r = (expr);                                         \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto& var = *var##_r

// For results without a value. The do-while makes it a single statement, and _s stays local to it.
#define TRY_S(expr)                                                \
    do {                                                           \
        auto _s = (expr);                                          \
        if (!_s) return std::unexpected(std::move(_s.error()));    \
    } while (0)

// Carriage returns count as blanks, so lines with Windows endings parse the same.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

using Ini = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Collects "key = value" lines by section. Only whole lines can be comments, so a '#' after a
// value stays part of it. Keys before the first header go to the section with the empty name, and
// lines without '=' are ignored.
Ini parse_ini(std::string_view text) {
    Ini ini;
    std::string section;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // The last line may lack its newline; the rest then becomes empty and the loop ends.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = std::string(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Split at the first '=', so a value may contain more of them. A repeated key takes its
        // last value.
        ini[section][std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    return ini;
}

// The pointer leads into ini and is valid as long as ini is neither changed nor destroyed.
const std::string* ini_get(const Ini& ini, std::string_view sec, std::string_view key) {
    auto s = ini.find(sec);
    if (s == ini.end()) return nullptr;
    // The inner map has no transparent comparison, so the key must be a std::string.
    auto k = s->second.find(std::string(key));
    return k == s->second.end() ? nullptr : &k->second;
}

// Reads one number, trying fallback_sec when the first section lacks the key. A missing optional
// key leaves out untouched, so whatever the caller put there before is the default. A value that
// is present but malformed is an error even when the key is optional.
template <class T>
Status read_num(const Ini& ini, std::string_view sec, std::string_view key, T& out, bool required,
                std::string_view fallback_sec = {}) {
    const std::string* v = ini_get(ini, sec, key);
    if (!v && !fallback_sec.empty()) v = ini_get(ini, fallback_sec, key);
    if (!v) {
        if (required) return fail("config.ini has no [{}] {}", sec, key);
        return {};
    }
    T parsed{};
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), parsed);
    // The whole text must be used up: "0.5" read as an int stops at the point and is refused
    // instead of becoming 0.
    if (ec != std::errc() || p != v->data() + v->size())
        return fail("config.ini [{}] {} is not a number: '{}'", sec, key, *v);
    out = parsed;
    return {};
}

// --- reading layers out of a graph ---

std::vector<const OnnxNode*> find_nodes(const OnnxGraph& g, std::string_view prefix, std::string_view op) {
    // Results keep the order of the graph, which read_grus and read_block depend on, and point
    // into g.nodes. The '/' after the prefix is required, so "/conv1" does not pick up nodes of
    // "/conv10".
    std::vector<const OnnxNode*> out;
    for (const auto& n : g.nodes)
        if (n.op_type == op && n.name.size() > prefix.size() && n.name.starts_with(prefix) &&
            n.name[prefix.size()] == '/')
            out.push_back(&n);
    return out;
}

// Finds the stored tensor behind an input. A name that is not in g.tensors, such as the output of
// another node, is an error here. The returned pointer leads into g.
Result<const OnnxTensor*> input_tensor(const OnnxGraph& g, const OnnxNode& n, std::size_t slot) {
    if (slot >= n.inputs.size() || n.inputs[slot].empty())
        return fail("node {} has no input {}", n.name, slot);
    auto it = g.tensors.find(n.inputs[slot]);
    if (it == g.tensors.end()) return fail("unknown tensor '{}' (input {} of {})", n.inputs[slot], slot, n.name);
    if (it->second.data_type != static_cast<int>(OnnxType::Float))
        return fail("tensor '{}' of {} is not float", n.inputs[slot], n.name);
    return &it->second;
}

bool has_input(const OnnxNode& n, std::size_t slot) { return slot < n.inputs.size() && !n.inputs[slot].empty(); }

std::string dims_text(const std::vector<std::int64_t>& d) {
    std::string s = "[";
    for (std::size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
    return s + "]";
}

// The defaults passed by the callers are those that ONNX gives an absent attribute.
std::vector<std::int64_t> ints_attr(const OnnxNode& n, std::string_view name, std::vector<std::int64_t> def) {
    const OnnxAttribute* a = n.attr(name);
    return a ? a->ints : def;
}

// Input 1 is the weight, shaped [output channels, input channels per group, time, frequency], and
// input 2 the optional bias. Strides and dilations are listed as time, frequency; pads as time
// begin, frequency begin, time end, frequency end.
Result<ConvLayer> read_conv(const OnnxGraph& g, const OnnxNode& n) {
    TRY(w, input_tensor(g, n, 1));
    if (w->dims.size() != 4) return fail("{}: weight shape {} is not 4-D", n.name, dims_text(w->dims));
    ConvLayer c;
    const OnnxAttribute* ga = n.attr("group");
    c.groups = ga ? static_cast<int>(ga->i) : 1;
    c.c_out = static_cast<int>(w->dims[0]);
    c.kt = static_cast<int>(w->dims[2]);
    c.kf = static_cast<int>(w->dims[3]);
    if (c.groups < 1 || c.c_out < 1 || c.kt < 1 || c.kf < 1 || w->dims[1] < 1 || c.c_out % c.groups != 0 ||
        w->dims[1] > 4096 || c.c_out > 4096 || c.kt > 64 || c.kf > 64)
        return fail("{}: unusable weight shape {} with {} groups", n.name, dims_text(w->dims), c.groups);
    // The shape counts input channels per group: 1 with 64 groups means 64 input channels.
    c.c_in = static_cast<int>(w->dims[1]) * c.groups;
    auto strides = ints_attr(n, "strides", {1, 1});
    auto pads = ints_attr(n, "pads", {0, 0, 0, 0});
    auto dil = ints_attr(n, "dilations", {1, 1});
    // No stride, padding or dilation in time is accepted, because conv_frame makes one output
    // frame from exactly kt input frames and the caller supplies the past ones. In frequency,
    // padding must be narrower than the kernel, so no output lies wholly in the padding.
    if (strides.size() != 2 || pads.size() != 4 || dil.size() != 2 || dil[0] != 1 || dil[1] != 1 ||
        strides[0] != 1 || strides[1] < 1 || strides[1] > 8 || pads[0] != 0 || pads[2] != 0 || pads[1] < 0 ||
        pads[3] < 0 || pads[1] >= c.kf || pads[3] >= c.kf)
        return fail("{}: unsupported strides, pads or dilations", n.name);
    c.stride_f = static_cast<int>(strides[1]);
    c.pad_begin = static_cast<int>(pads[1]);
    c.pad_end = static_cast<int>(pads[3]);
    c.w = w->floats;
    // Without a bias input c.b keeps its initial state.
    if (has_input(n, 2)) {
        TRY(b, input_tensor(g, n, 2));
        if (b->dims.size() != 1 || b->dims[0] != c.c_out)
            return fail("{}: bias shape {} does not fit {} channels", n.name, dims_text(b->dims), c.c_out);
        c.b = b->floats;
    }
    return c;
}

Result<ConvTLayer> read_convt(const OnnxGraph& g, const OnnxNode& n) {
    TRY(w, input_tensor(g, n, 1));
    const OnnxAttribute* ga = n.attr("group");
    int groups = ga ? static_cast<int>(ga->i) : 1;
    // Depthwise only: the ONNX weight is [input channels, output channels per group, time,
    // frequency], so a first dimension equal to groups and a second of 1 mean one filter per
    // channel. The time size must be 1, as convt_frame sees a single frame.
    if (w->dims.size() != 4 || w->dims[0] != groups || w->dims[1] != 1 || w->dims[2] != 1 || w->dims[3] < 1 ||
        w->dims[3] > 64 || groups < 1 || groups > 4096)
        return fail("{}: unsupported transposed convolution shape {} with {} groups", n.name,
                    dims_text(w->dims), groups);
    ConvTLayer c;
    c.ch = groups;
    c.kf = static_cast<int>(w->dims[3]);
    auto strides = ints_attr(n, "strides", {1, 1});
    auto pads = ints_attr(n, "pads", {0, 0, 0, 0});
    auto opad = ints_attr(n, "output_padding", {0, 0});
    auto dil = ints_attr(n, "dilations", {1, 1});
    // The output padding must stay below the stride, as in ONNX; it selects between output widths
    // that the same input width could come from.
    if (strides.size() != 2 || pads.size() != 4 || opad.size() != 2 || dil.size() != 2 || dil[0] != 1 ||
        dil[1] != 1 || strides[0] != 1 || strides[1] < 1 || strides[1] > 8 || pads[0] != 0 || pads[2] != 0 ||
        opad[0] != 0 || pads[1] < 0 || pads[3] < 0 || pads[1] >= c.kf || pads[3] >= c.kf || opad[1] < 0 ||
        opad[1] >= strides[1])
        return fail("{}: unsupported strides, pads or output padding", n.name);
    c.stride_f = static_cast<int>(strides[1]);
    c.pad_begin = static_cast<int>(pads[1]);
    c.pad_end = static_cast<int>(pads[3]);
    c.out_pad = static_cast<int>(opad[1]);
    c.w = w->floats;
    if (has_input(n, 2)) {
        TRY(b, input_tensor(g, n, 2));
        if (b->dims.size() != 1 || b->dims[0] != c.ch) return fail("{}: bias shape does not fit", n.name);
        c.b = b->floats;
    }
    return c;
}

// Each prefix must hold exactly one Einsum node; none or several would leave it unclear which
// weight belongs to the layer.
Result<GroupedLinear> read_linear(const OnnxGraph& g, std::string_view prefix) {
    auto nodes = find_nodes(g, prefix, "Einsum");
    if (nodes.size() != 1) return fail("expected one Einsum node under {}, found {}", prefix, nodes.size());
    const OnnxNode& n = *nodes[0];
    const OnnxAttribute* eq = n.attr("equation");
    // Compared as text. The equation says that each group g maps its own i inputs to h outputs
    // with its own matrix, which is the layout grouped_linear reads. The same product written with
    // other letters is refused.
    if (!eq || eq->s != "btgi,gih->btgh") return fail("{}: unsupported equation", n.name);
    TRY(w, input_tensor(g, n, 1));
    if (w->dims.size() != 3 || w->dims[0] < 1 || w->dims[1] < 1 || w->dims[2] < 1 || w->dims[0] > 4096 ||
        w->dims[1] > 65536 || w->dims[2] > 65536)
        return fail("{}: weight shape {} is not [groups, in, out]", n.name, dims_text(w->dims));
    GroupedLinear l;
    l.groups = static_cast<int>(w->dims[0]);
    l.in = static_cast<int>(w->dims[1]);
    l.out = static_cast<int>(w->dims[2]);
    l.w = w->floats;
    return l;
}

// Reads the GRU layers under prefix as a stack: the first takes in values, and each later one as
// many as the layer before has units. The nodes have to appear in the graph in that order,
// otherwise the shape checks fail or, with equal sizes, the layers are swapped.
Result<std::vector<GruLayer>> read_grus(const OnnxGraph& g, std::string_view prefix, int in) {
    std::vector<GruLayer> layers;
    for (const OnnxNode* n : find_nodes(g, prefix, "GRU")) {
        const OnnxAttribute* hs = n->attr("hidden_size");
        const OnnxAttribute* lbr = n->attr("linear_before_reset");
        const OnnxAttribute* dir = n->attr("direction");
        if (!hs || hs->i < 1 || hs->i > 4096) return fail("{}: no usable hidden_size", n->name);
        // The kernels multiply the reset gate onto the finished recurrent product. With the other
        // setting the gate would act on h before the product and give different results.
        if (!lbr || lbr->i != 1) return fail("{}: only linear_before_reset = 1 is supported", n->name);
        if ((dir && dir->s != "forward") || n->attr("activations"))
            return fail("{}: only a forward GRU with default activations is supported", n->name);
        int H = static_cast<int>(hs->i);
        TRY(w, input_tensor(g, *n, 1));
        TRY(r, input_tensor(g, *n, 2));
        // One direction, then three runs of H rows for the update gate, the reset gate and the
        // candidate. gru_gates relies on this order.
        if (w->dims != std::vector<std::int64_t>{1, 3 * H, in})
            return fail("{}: input weights {} do not fit {} inputs and {} units", n->name, dims_text(w->dims), in, H);
        if (r->dims != std::vector<std::int64_t>{1, 3 * H, H})
            return fail("{}: recurrent weights {} do not fit {} units", n->name, dims_text(r->dims), H);
        GruLayer l;
        l.in = in;
        l.hidden = H;
        // Repacked into the 64-wide blocks that gemv_blocked reads and from which the compact form
        // is made later.
        l.wb_blocks = pack_blocked(w->floats.data(), 3 * H, in);
        l.rb_blocks = pack_blocked(r->floats.data(), 3 * H, H);
        // Zeros stand in for a missing bias, so gru_step can copy 3 * H values in either case.
        l.wb.assign(3 * H, 0.0f);
        l.rb.assign(3 * H, 0.0f);
        if (has_input(*n, 3)) {
            TRY(b, input_tensor(g, *n, 3));
            if (b->dims != std::vector<std::int64_t>{1, 6 * H})
                return fail("{}: bias shape {} does not fit {} units", n->name, dims_text(b->dims), H);
            // The first half belongs to the input product, the second to the recurrent one: with
            // 256 units, 768 of the 1536 values each.
            std::copy(b->floats.begin(), b->floats.begin() + 3 * H, l.wb.begin());
            std::copy(b->floats.begin() + 3 * H, b->floats.end(), l.rb.begin());
        }
        layers.push_back(std::move(l));
        in = H;
    }
    // Callers use back() on the result without a check, so an empty stack must not be returned.
    if (layers.empty()) return fail("no GRU under {}", prefix);
    return layers;
}

// Spatial conv (+ pointwise conv) under a module path, taking c_in channels of width f_in.
Result<ConvBlock> read_block(const OnnxGraph& g, std::string_view prefix, int c_in, int f_in) {
    // In graph order, the spatial convolution comes first and the pointwise one second.
    auto convs = find_nodes(g, prefix, "Conv");
    if (convs.empty() || convs.size() > 2)
        return fail("expected one or two Conv nodes under {}, found {}", prefix, convs.size());
    ConvBlock b;
    TRY(c, read_conv(g, *convs[0]));
    b.conv = std::move(c);
    if (b.conv.c_in != c_in)
        return fail("{} takes {} channels where {} arrive", convs[0]->name, b.conv.c_in, c_in);
    // The kernel is wider than the padded input.
    if (b.conv.out_width(f_in) < 1) return fail("{}: input too narrow", convs[0]->name);
    if (convs.size() == 2) {
        TRY(pw, read_conv(g, *convs[1]));
        b.pw = std::move(pw);
        b.has_pw = true;
        // A pointwise convolution leaves the width alone, so callers can take the width of the
        // block from conv.out_width.
        if (b.pw.kt != 1 || b.pw.kf != 1 || b.pw.stride_f != 1 || b.pw.pad_begin || b.pw.pad_end)
            return fail("{} is not a pointwise convolution", convs[1]->name);
        if (b.pw.c_in != b.conv.c_out)
            return fail("{} takes {} channels where {} arrive", convs[1]->name, b.pw.c_in, b.conv.c_out);
    }
    return b;
}

// When there is a pointwise convolution, it sets the channel count of the block.
int block_out_ch(const ConvBlock& b) { return b.has_pw ? b.pw.c_out : b.conv.c_out; }

Result<ConvLayer> read_single_conv(const OnnxGraph& g, std::string_view prefix) {
    auto convs = find_nodes(g, prefix, "Conv");
    if (convs.size() != 1) return fail("expected one Conv node under {}, found {}", prefix, convs.size());
    return read_conv(g, *convs[0]);
}

// Affine skip path: per-channel conv keeping channels and width.
Status check_skip_conv(const ConvLayer& c, std::string_view what, int ch) {
    if (c.kt != 1 || c.kf != 1 || c.stride_f != 1 || c.pad_begin || c.pad_end || c.c_in != ch || c.c_out != ch)
        return fail("{} does not map {} channels onto themselves", what, ch);
    return {};
}

// Follows two paths, the ERB bands through four blocks and the complex bins through two, and
// passes each block's channels and width on to the next. Both meet in an embedding of e.emb values
// that goes through the GRU. The widths are kept because the ERB decoder must return through the
// same shapes in reverse.
Result<EncoderWeights> read_encoder(const ModelConfig& cfg, const OnnxGraph& g) {
    EncoderWeights e;
    TRY(b0, read_block(g, "/erb_conv0", 1, cfg.nb_erb));
    e.erb_conv0 = std::move(b0);
    e.w_e0 = e.erb_conv0.conv.out_width(cfg.nb_erb);
    TRY(b1, read_block(g, "/erb_conv1", block_out_ch(e.erb_conv0), e.w_e0));
    e.erb_conv1 = std::move(b1);
    e.w_e1 = e.erb_conv1.conv.out_width(e.w_e0);
    TRY(b2, read_block(g, "/erb_conv2", block_out_ch(e.erb_conv1), e.w_e1));
    e.erb_conv2 = std::move(b2);
    e.w_e2 = e.erb_conv2.conv.out_width(e.w_e1);
    TRY(b3, read_block(g, "/erb_conv3", block_out_ch(e.erb_conv2), e.w_e2));
    e.erb_conv3 = std::move(b3);
    e.w_e3 = e.erb_conv3.conv.out_width(e.w_e2);
    // Two input channels, real and imaginary, as FeatureState::compute writes them.
    TRY(d0, read_block(g, "/df_conv0", 2, cfg.nb_df));
    e.df_conv0 = std::move(d0);
    e.w_c0 = e.df_conv0.conv.out_width(cfg.nb_df);
    TRY(d1, read_block(g, "/df_conv1", block_out_ch(e.df_conv0), e.w_c0));
    e.df_conv1 = std::move(d1);
    e.w_c1 = e.df_conv1.conv.out_width(e.w_c0);
    // The last ERB block flattened: 64 channels of width 8 would give 512 values.
    e.emb = block_out_ch(e.erb_conv3) * e.w_e3;

    TRY(fc, read_linear(g, "/df_fc_emb"));
    e.df_fc_emb = std::move(fc);
    // The bins must arrive as the same number of values as the bands, since the GRU input layer
    // takes e.emb values and no more.
    if (e.df_fc_emb.in_size() != block_out_ch(e.df_conv1) * e.w_c1 || e.df_fc_emb.out_size() != e.emb)
        return fail("/df_fc_emb maps {} to {} where {} to {} is needed", e.df_fc_emb.in_size(),
                    e.df_fc_emb.out_size(), block_out_ch(e.df_conv1) * e.w_c1, e.emb);
    TRY(li, read_linear(g, "/emb_gru/linear_in"));
    e.gru_in = std::move(li);
    if (e.gru_in.in_size() != e.emb) return fail("/emb_gru/linear_in takes {} values where {} arrive", e.gru_in.in_size(), e.emb);
    // The linear layers share this prefix, but they are Einsum nodes and are not found here. The
    // first GRU takes what linear_in gives out.
    TRY(gru, read_grus(g, "/emb_gru", e.gru_in.out_size()));
    e.gru = std::move(gru);
    TRY(lo, read_linear(g, "/emb_gru/linear_out"));
    e.gru_out = std::move(lo);
    if (e.gru_out.in_size() != e.gru.back().hidden || e.gru_out.out_size() != e.emb)
        return fail("/emb_gru/linear_out maps {} to {} where {} to {} is needed", e.gru_out.in_size(),
                    e.gru_out.out_size(), e.gru.back().hidden, e.emb);

    auto mm = find_nodes(g, "/lsnr_fc", "MatMul");
    auto add = find_nodes(g, "/lsnr_fc", "Add");
    // Exactly one product and one addition, so that weight and bias are unambiguous.
    if (mm.size() != 1 || add.size() != 1) return fail("no local-SNR layer under /lsnr_fc");
    TRY(w, input_tensor(g, *mm[0], 1));
    if (w->dims != std::vector<std::int64_t>{e.emb, 1})
        return fail("{}: weight shape {} does not fit {} inputs", mm[0]->name, dims_text(w->dims), e.emb);
    e.lsnr_w = w->floats;
    const OnnxTensor* bias = nullptr;
    // An addition may list its operands in either order, so the bias is the first input that is a
    // stored tensor; the other is the output of the product.
    for (std::size_t s = 0; s < add[0]->inputs.size() && !bias; ++s) {
        auto it = g.tensors.find(add[0]->inputs[s]);
        if (it != g.tensors.end()) bias = &it->second;
    }
    if (!bias || bias->floats.size() != 1) return fail("{}: no one-value bias", add[0]->name);
    e.lsnr_b = bias->floats[0];
    return e;
}

// Climbs back from the narrowest encoder shape to the widest. At each level the skip convolution
// must keep the encoder's channels, and the step up must end in the shape of the next level, so
// that the two paths can be combined there.
Result<ErbDecoderWeights> read_erb_decoder(const EncoderWeights& e, const OnnxGraph& g) {
    ErbDecoderWeights d;
    int ch0 = block_out_ch(e.erb_conv0), ch1 = block_out_ch(e.erb_conv1), ch2 = block_out_ch(e.erb_conv2),
        ch3 = block_out_ch(e.erb_conv3);
    TRY(li, read_linear(g, "/emb_gru/linear_in"));
    d.gru_in = std::move(li);
    if (d.gru_in.in_size() != e.emb) return fail("/emb_gru/linear_in takes {} values where {} arrive", d.gru_in.in_size(), e.emb);
    TRY(gru, read_grus(g, "/emb_gru", d.gru_in.out_size()));
    d.gru = std::move(gru);
    TRY(lo, read_linear(g, "/emb_gru/linear_out"));
    d.gru_out = std::move(lo);
    // The output is split back into channels and width, so its size must be that of e3.
    if (d.gru_out.in_size() != d.gru.back().hidden || d.gru_out.out_size() != ch3 * e.w_e3)
        return fail("/emb_gru/linear_out maps {} to {} where {} to {} is needed", d.gru_out.in_size(),
                    d.gru_out.out_size(), d.gru.back().hidden, ch3 * e.w_e3);

    TRY(c3p, read_single_conv(g, "/conv3p"));
    d.conv3p = std::move(c3p);
    TRY_S(check_skip_conv(d.conv3p, "/conv3p", ch3));
    // Despite its name this module holds plain convolutions, so it is read as a block, unlike
    // /convt2 and /convt1.
    TRY(ct3, read_block(g, "/convt3", ch3, e.w_e3));
    d.convt3 = std::move(ct3);
    if (d.convt3.conv.out_width(e.w_e3) != e.w_e2 || block_out_ch(d.convt3) != ch2)
        return fail("/convt3 does not lead to the shape of e2");
    TRY(c2p, read_single_conv(g, "/conv2p"));
    d.conv2p = std::move(c2p);
    TRY_S(check_skip_conv(d.conv2p, "/conv2p", ch2));

    // Reads one step up: a transposed convolution that widens the frame from w_in to w_out, then a
    // pointwise one. It fills t and pw but leaves the output channels of pw to the caller, which
    // knows what the next level needs.
    auto up = [&](std::string_view prefix, int ch, int w_in, int w_out, ConvTLayer& t, ConvLayer& pw) -> Status {
        auto ts = find_nodes(g, prefix, "ConvTranspose");
        auto cs = find_nodes(g, prefix, "Conv");
        if (ts.size() != 1 || cs.size() != 1) return fail("expected a transposed and a pointwise convolution under {}", prefix);
        auto tr = read_convt(g, *ts[0]);
        if (!tr) return std::unexpected(tr.error());
        t = std::move(*tr);
        if (t.ch != ch || t.out_width(w_in) != w_out) return fail("{} does not lead to {} x {}", prefix, ch, w_out);
        auto pr = read_conv(g, *cs[0]);
        if (!pr) return std::unexpected(pr.error());
        pw = std::move(*pr);
        if (pw.kt != 1 || pw.kf != 1 || pw.stride_f != 1 || pw.pad_begin || pw.pad_end || pw.c_in != ch)
            return fail("{} is not a pointwise convolution on {} channels", cs[0]->name, ch);
        return {};
    };
    TRY_S(up("/convt2", ch2, e.w_e2, e.w_e1, d.convt2_t, d.convt2_pw));
    if (d.convt2_pw.c_out != ch1) return fail("/convt2 does not lead to the channels of e1");
    TRY(c1p, read_single_conv(g, "/conv1p"));
    d.conv1p = std::move(c1p);
    TRY_S(check_skip_conv(d.conv1p, "/conv1p", ch1));
    TRY_S(up("/convt1", ch1, e.w_e1, e.w_e0, d.convt1_t, d.convt1_pw));
    // Checked here because up() does not look at the output channels.
    if (d.convt1_pw.c_out != ch0) return fail("/convt1 does not lead to the channels of e0");
    TRY(c0p, read_single_conv(g, "/conv0p"));
    d.conv0p = std::move(c0p);
    TRY_S(check_skip_conv(d.conv0p, "/conv0p", ch0));
    TRY(out, read_single_conv(g, "/conv0_out"));
    d.conv0_out = std::move(out);
    // One channel of unchanged width gives one gain per band. That e0 is as wide as nb_erb is
    // checked later, in build_model.
    if (d.conv0_out.c_in != ch0 || d.conv0_out.c_out != 1 || d.conv0_out.out_width(e.w_e0) != e.w_e0)
        return fail("/conv0_out does not map e0's shape to one gain per band");
    return d;
}

Result<DfDecoderWeights> read_df_decoder(const ModelConfig& cfg, const EncoderWeights& e, const OnnxGraph& g) {
    DfDecoderWeights d;
    TRY(li, read_linear(g, "/df_gru/linear_in"));
    d.gru_in = std::move(li);
    if (d.gru_in.in_size() != e.emb) return fail("/df_gru/linear_in takes {} values where {} arrive", d.gru_in.in_size(), e.emb);
    TRY(gru, read_grus(g, "/df_gru", d.gru_in.out_size()));
    d.gru = std::move(gru);
    int hidden = d.gru.back().hidden;
    // The skip layer is optional; when absent, has_skip keeps its initial value and
    // build_compact_weights leaves the layer out.
    if (!find_nodes(g, "/df_skip", "Einsum").empty()) {
        TRY(sk, read_linear(g, "/df_skip"));
        d.skip = std::move(sk);
        d.has_skip = true;
        // It goes from the embedding straight to the size of the GRU output, past the GRU.
        if (d.skip.in_size() != e.emb || d.skip.out_size() != hidden)
            return fail("/df_skip maps {} to {} where {} to {} is needed", d.skip.in_size(), d.skip.out_size(), e.emb, hidden);
    }
    TRY(cp, read_block(g, "/df_convp", block_out_ch(e.df_conv0), e.w_c0));
    d.convp = std::move(cp);
    // A real and an imaginary part for each filter tap: order 5 gives 10 values per bin.
    int taps2 = 2 * cfg.df_order;
    if (block_out_ch(d.convp) != taps2 || d.convp.conv.out_width(e.w_c0) != cfg.nb_df)
        return fail("/df_convp gives {} x {} where {} x {} is needed", block_out_ch(d.convp),
                    d.convp.conv.out_width(e.w_c0), taps2, cfg.nb_df);
    TRY(out, read_linear(g, "/df_out"));
    d.out = std::move(out);
    // The same shape as /df_convp but flattened: 96 bins of 10 values need 960 outputs.
    if (d.out.in_size() != hidden || d.out.out_size() != cfg.nb_df * taps2)
        return fail("/df_out maps {} to {} where {} to {} is needed", d.out.in_size(), d.out.out_size(), hidden,
                    cfg.nb_df * taps2);
    return d;
}

}  // namespace

// Cuts the outputs into blocks of 64 and stores, for each input, the 64 weights of a block side by
// side, so a kernel adds one scaled row per input. With 70 outputs and 2 inputs there are two
// blocks; the weight of output 65 and input 1 moves from index 131 to (1 * 2 + 1) * 64 + 1 = 193.
// The unused outputs of the last block stay zero.
std::vector<float> pack_blocked(const float* w, int out, int in) {
    const int nb = (out + 63) / 64;
    std::vector<float> b(std::size_t(nb) * in * 64, 0.0f);
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i) b[(std::size_t(o / 64) * in + i) * 64 + o % 64] = w[std::size_t(o) * in + i];
    return b;
}

namespace {

// Symmetric: the largest magnitude of the column maps to the top level (127 in 8 bits, 7 in 4).
float q8_scale(float max_abs, float top = 127.0f) { return max_abs > 0.0f ? max_abs / top : 0.0f; }

// With a largest magnitude of 0.7 in 4 bits the scale is 0.1, and 0.33 becomes 3, read back as
// 0.3. The clamp matters for fitted scales, where the largest weights lie beyond the top level.
std::int8_t q8_of(float w, float scale, float top = 127.0f) {
    // A column of zeros has scale 0; this avoids dividing by it.
    if (!(scale > 0.0f)) return 0;
    return static_cast<std::int8_t>(std::clamp(std::nearbyint(w / scale), -top, top));
}

// Appends the compact form of one layer after another to a byte vector. Layers receive offsets
// rather than pointers, because the vector moves as it grows and its content is copied into a
// PageBuffer at the end. The layouts written here must match what the q8 and q4 kernels read, so
// change both together.
class CompactWriter {
public:
    explicit CompactWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    // Starts a layer on a cache line.
    Q8Ref begin() {
        // 100 bytes become 128. This aligns the offset only; the start of the PageBuffer provides
        // the alignment of the address.
        out_.resize((out_.size() + 63) / 64 * 64, 0);
        return {out_.size(), true};
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }

    // Blocked [nb][in][64] f32 to [nb][groups]{[pairs][64][2] int8, [64] scales}: each output's
    // weights for an input pair side by side, as a 16-bit multiply-add reads them (in padded to
    // even), a scale per output for every `group` inputs (0: one group of all of them). In 4
    // bits each pair row of 128 goes to 64 bytes, weight b and weight 64 + b in byte b.
    Q8Ref blocked(const std::vector<float>& wb, int in, int out, int bits, int group) {
        // Taken before anything is written, so r holds the offset of the first group.
        Q8Ref r = begin();
        r.bits = bits;
        const float top = bits == 4 ? 7.0f : 127.0f;
        // Grouped 4-bit scales are fitted: the scale of least squared error from the largest
        // magnitude down to half of it, clipping the few weights beyond.
        const bool fit = bits == 4 && group > 0;
        const int nb = (out + 63) / 64;
        const int pairs = (in + 1) / 2;
        // Inputs go in pairs, so a group of 64 is 32 pairs. With 256 inputs there are 128 pairs
        // and thus four groups per block.
        const int gp = group > 0 ? std::min(pairs, group / 2) : pairs;
        // A single group that covers all inputs is recorded as 0, the value the kernels take for
        // that case.
        r.group = gp == pairs ? 0 : 2 * gp;
        std::vector<std::int8_t> q(std::size_t(gp) * 128);
        std::vector<std::uint8_t> packed(q.size() / 2);
        for (int b = 0; b < nb; ++b) {
            const float* w = wb.data() + std::size_t(b) * in * 64;
            for (int k0 = 0; k0 < pairs; k0 += gp) {
                // The last group may be shorter, and with an odd input count its last pair has one
                // real input.
                const int np = std::min(gp, pairs - k0);
                const int i0 = 2 * k0, i1 = std::min(in, 2 * (k0 + np));
                float scale[64];
                // Each of the 64 outputs gets its own scale. Outputs that only pad the block are
                // zero throughout and get scale 0.
                for (int j = 0; j < 64; ++j) {
                    float m = 0.0f;
                    for (int i = i0; i < i1; ++i) m = std::max(m, std::abs(w[std::size_t(i) * 64 + j]));
                    scale[j] = q8_scale(m, top);
                    if (fit && scale[j] > 0.0f) {
                        float best = 1e30f, bs = scale[j];
                        // Tries 21 scales, from the full one in steps of 2.5 percent down to half.
                        for (int c = 0; c <= 20; ++c) {
                            const float sc = scale[j] * (1.0f - 0.025f * c);
                            float e = 0.0f;
                            for (int i = i0; i < i1; ++i) {
                                const float v = w[std::size_t(i) * 64 + j];
                                // The error is measured on the restored weight, so it includes
                                // both rounding and clipping.
                                const float d = float(q8_of(v, sc, top)) * sc - v;
                                e += d * d;
                            }
                            // A tie keeps the larger scale, which was tried first.
                            if (e < best) best = e, bs = sc;
                        }
                        scale[j] = bs;
                    }
                }
                // Clears what the previous group left; with an odd input count the missing partner
                // must read as zero.
                std::fill(q.begin(), q.end(), 0);
                // The two weights of a pair are neighbours: the sixth input of a group (offset 5)
                // and output 3 go to 2 * 128 + 2 * 3 + 1 = 263. i0 is even, so i % 2 is also the
                // place within the pair.
                for (int i = i0; i < i1; ++i)
                    for (int j = 0; j < 64; ++j)
                        q[std::size_t((i - i0) / 2) * 128 + 2 * j + i % 2] =
                            q8_of(w[std::size_t(i) * 64 + j], scale[j], top);
                if (bits == 4) {
                    // Each weight keeps its low four bits in two's complement: 5 in the low half
                    // and -3 in the high half give 0xD5. The reader has to extend the sign.
                    for (int k = 0; k < np; ++k)
                        for (int e = 0; e < 64; ++e)
                            packed[std::size_t(k) * 64 + e] = std::uint8_t(
                                (q[std::size_t(k) * 128 + e] & 0x0F) | ((q[std::size_t(k) * 128 + 64 + e] & 0x0F) << 4));
                    bytes(packed.data(), std::size_t(np) * 64);
                } else {
                    bytes(q.data(), std::size_t(np) * 128);
                }
                // The scales follow their group directly. They take 256 bytes and the weights a
                // multiple of 64, so the next group starts on a cache line again.
                bytes(scale, sizeof scale);
            }
        }
        return r;
    }

    // [groups][in][out] f32 to [groups]{[in][out8] int8, [out8] scales}; only up to 64 outputs.
    void linear(GroupedLinear& l) {
        // grouped_linear_q8 handles at most 64 outputs. A wider layer returns here with l.q8
        // untouched.
        if (l.out > 64 || l.groups < 1) return;
        Q8Ref r = begin();
        // Padded to whole vectors of eight: 20 outputs take 24 columns, the last four with zero
        // weights and scales.
        const int op = (l.out + 7) / 8 * 8;
        std::vector<std::int8_t> q(std::size_t(l.in) * op);
        std::vector<float> scale(op);
        for (int g = 0; g < l.groups; ++g) {
            const float* w = l.w.data() + std::size_t(g) * l.in * l.out;
            // Columns from l.out to op are not written below, so they must be zero.
            std::fill(q.begin(), q.end(), 0);
            std::fill(scale.begin(), scale.end(), 0.0f);
            for (int h = 0; h < l.out; ++h) {
                float m = 0.0f;
                for (int i = 0; i < l.in; ++i) m = std::max(m, std::abs(w[std::size_t(i) * l.out + h]));
                scale[h] = q8_scale(m);
                for (int i = 0; i < l.in; ++i) q[std::size_t(i) * op + h] = q8_of(w[std::size_t(i) * l.out + h], scale[h]);
            }
            bytes(q.data(), q.size());
            bytes(scale.data(), scale.size() * sizeof(float));
        }
        l.q8 = r;
    }

    // Bits and scale group of each layer's input and recurrent matrices.
    struct Form {
        int bits = 8, group = 0;
    };
    void grus(std::vector<GruLayer>& layers, Form w, Form r) {
        for (auto& g : layers) {
            // A layer beyond the limit is skipped as a whole, because gru_step_q8 needs the input
            // and the recurrent matrix in compact form.
            if (g.in > kMaxQ8Inputs || g.hidden > kMaxQ8Inputs) continue;
            // Three times as many outputs as units: the two gates and the candidate.
            g.wq = blocked(g.wb_blocks, g.in, 3 * g.hidden, w.bits, w.group);
            g.rq = blocked(g.rb_blocks, g.hidden, 3 * g.hidden, r.bits, r.group);
        }
    }

private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace

// Reads the finished f32 weights and sets the compact references of the layers, so it must run
// after all weights are in place and again if they change. The order of the calls is the order in
// memory.
void build_compact_weights(Model& m) {
    std::vector<std::uint8_t> bytes;
    CompactWriter w(bytes);
    // In the order of a hop: encoder, ERB decoder, deep-filter decoder.
    w.linear(m.enc.df_fc_emb);
    w.linear(m.enc.gru_in);
    // Bits where the output keeps its quality: the ERB decoder's GRUs lose nothing measurable
    // in 4 bits, the deep-filter decoder's recurrent matrices only with a scale per 64 inputs;
    // every other GRU matrix in 4 bits costs 0.1-0.4 dB of SI-SNR even so.
    w.grus(m.enc.gru, {8, 0}, {8, 0});
    w.linear(m.enc.gru_out);
    w.linear(m.erb.gru_in);
    w.grus(m.erb.gru, {4, 0}, {4, 0});
    w.linear(m.erb.gru_out);
    w.linear(m.df.gru_in);
    // Here the input matrices take 8 bits, and the recurrent ones 4 bits with a scale for every 64
    // inputs.
    w.grus(m.df.gru, {8, 0}, {4, 64});
    if (m.df.has_skip) w.linear(m.df.skip);
    w.linear(m.df.out);
    // The returned reference is not used; the call pads the end to a full 64 bytes.
    w.begin();
    // The references stay valid through this copy because they are offsets.
    m.compact.bytes = PageBuffer(bytes);
    if (m.compact.bytes.empty()) {
        // Without the buffer every layer stays on its f32 weights.
        for (GroupedLinear* l : {&m.enc.df_fc_emb, &m.enc.gru_in, &m.enc.gru_out, &m.erb.gru_in, &m.erb.gru_out,
                                 &m.df.gru_in, &m.df.skip, &m.df.out})
            l->q8.present = false;
        for (auto* gs : {&m.enc.gru, &m.erb.gru, &m.df.gru})
            for (auto& g : *gs) g.wq.present = g.rq.present = false;
    }
}

namespace {
// 2 MiB, the usual huge page on x86-64.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
}

// Copies content into memory aligned to huge pages. Empty content and a failed allocation both
// leave the buffer empty instead of throwing, which build_compact_weights checks.
PageBuffer::PageBuffer(std::span<const std::uint8_t> content) {
    if (content.empty()) return;
    // aligned_alloc wants a size that is a multiple of the alignment: 3 MiB becomes 4 MiB.
    const std::size_t n = (content.size() + kHugePage - 1) / kHugePage * kHugePage;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, n));
    if (!p) return;
    // Only a hint: without huge pages the buffer works the same on small ones.
    (void)madvise(p, n, MADV_HUGEPAGE);
    // Copied after the hint, so the pages are first touched when the kernel already knows it.
    std::memcpy(p, content.data(), content.size());
    std::memset(p + content.size(), 0, n - content.size());
    p_.reset(p);
    // The size of the content, without the zeroed tail.
    n_ = content.size();
}

// Memory from aligned_alloc has to go back through free, not delete.
void PageBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

// Reads the settings and checks their ranges, since later code sizes arrays and divides by them.
// Optional keys that are absent leave the value already in c, so those assigned just before a read
// get that value as their default.
Result<ModelConfig> parse_config(std::string_view text) {
    Ini ini = parse_ini(text);
    ModelConfig c;
    const std::string* model = ini_get(ini, "train", "model");
    // A file that names no model at all is accepted.
    if (model && *model != "deepfilternet3") return fail("config.ini names model '{}', not deepfilternet3", *model);
    TRY_S(read_num(ini, "df", "sr", c.sr, true));
    TRY_S(read_num(ini, "df", "fft_size", c.fft_size, true));
    TRY_S(read_num(ini, "df", "hop_size", c.hop_size, true));
    TRY_S(read_num(ini, "df", "nb_erb", c.nb_erb, true));
    TRY_S(read_num(ini, "df", "nb_df", c.nb_df, true));
    TRY_S(read_num(ini, "df", "min_nb_erb_freqs", c.min_nb_erb_freqs, false));
    // Looked up under [df] first and under [deepfilternet] if it is not there.
    TRY_S(read_num(ini, "df", "df_order", c.df_order, true, "deepfilternet"));
    c.df_lookahead = 0;
    TRY_S(read_num(ini, "df", "df_lookahead", c.df_lookahead, false, "deepfilternet"));
    TRY_S(read_num(ini, "df", "lsnr_max", c.lsnr_max, false));
    TRY_S(read_num(ini, "df", "lsnr_min", c.lsnr_min, false));
    c.conv_lookahead = 0;
    TRY_S(read_num(ini, "deepfilternet", "conv_lookahead", c.conv_lookahead, false));
    // Zero stands for "not stated"; build_model then skips the comparison with the networks.
    c.conv_ch = c.emb_hidden_dim = c.df_hidden_dim = c.emb_num_layers = c.df_num_layers = 0;
    TRY_S(read_num(ini, "deepfilternet", "conv_ch", c.conv_ch, false));
    TRY_S(read_num(ini, "deepfilternet", "emb_hidden_dim", c.emb_hidden_dim, false));
    TRY_S(read_num(ini, "deepfilternet", "df_hidden_dim", c.df_hidden_dim, false));
    TRY_S(read_num(ini, "deepfilternet", "emb_num_layers", c.emb_num_layers, false));
    TRY_S(read_num(ini, "deepfilternet", "df_num_layers", c.df_num_layers, false));
    float tau = 1.0f;
    TRY_S(read_num(ini, "df", "norm_tau", tau, false));

    if (c.sr < 8000 || c.sr > 192000) return fail("config.ini: unsupported sample rate {}", c.sr);
    // The hop must be exactly half the transform, the overlap at which the squares of
    // vorbis_window add up to one.
    if (c.hop_size < 16 || c.hop_size > 4096 || c.fft_size != 2 * c.hop_size)
        return fail("config.ini: fft_size {} and hop_size {} are not a half-overlap pair", c.fft_size, c.hop_size);
    int bins = c.fft_size / 2 + 1;
    if (c.nb_erb < 1 || c.nb_erb > bins || c.nb_df < 1 || c.nb_df > bins)
        return fail("config.ini: nb_erb {} or nb_df {} does not fit {} bins", c.nb_erb, c.nb_df, bins);
    if (c.df_order < 1 || c.df_order > 16 || c.df_lookahead < 0 || c.df_lookahead >= c.df_order ||
        c.conv_lookahead < 0 || c.conv_lookahead > 16 || c.df_lookahead > c.conv_lookahead)
        return fail("config.ini: unsupported df_order {}, df_lookahead {} or conv_lookahead {}", c.df_order,
                    c.df_lookahead, c.conv_lookahead);
    // Written as a negation so that NaN, which a float key can hold, is refused as well.
    if (!(c.lsnr_max > c.lsnr_min)) return fail("config.ini: lsnr_max is not above lsnr_min");
    // An explicit factor takes precedence over the one derived from norm_tau.
    if (ini_get(ini, "df", "norm_alpha")) {
        float alpha = 0;
        TRY_S(read_num(ini, "df", "norm_alpha", alpha, true));
        c.norm_alpha = alpha;
    } else {
        if (!(tau > 0)) return fail("config.ini: norm_tau must be positive");
        // The decay over one hop: 480 samples at 48000 Hz with tau = 1 give exp(-0.01) = 0.99005,
        // rounded below to 0.99.
        float alpha = std::exp(-(float(c.hop_size) / float(c.sr)) / tau);
        // Rounded to the fewest decimals (from three) that stay below one.
        float a = 1.0f;
        // With tau = 30 the factor is 0.999667. Three decimals would round it to 1, so the fourth
        // is used and gives 0.9997.
        for (int precision = 3; a >= 1.0f && precision < 10; ++precision) {
            float scale = std::pow(10.0f, float(precision));
            a = std::round(alpha * scale) / scale;
        }
        c.norm_alpha = a;
    }
    // Also catches a factor so near one that no rounding step brought it below.
    if (!(c.norm_alpha > 0 && c.norm_alpha < 1)) return fail("config.ini: normalisation factor out of range");
    return c;
}

// Splits the bins into bands of equal width on the ERB scale, which makes them narrow at low and
// wide at high frequencies. The result has nb_bands positive widths that add up to exactly
// fft_size / 2 + 1; FeatureState::compute walks the spectrum by them and relies on that sum.
Result<std::vector<int>> erb_band_widths(int sr, int fft_size, int nb_bands, int min_nb_freqs) {
    auto freq2erb = [](double f) { return 9.265 * std::log1p(f / (24.7 * 9.265)); };
    auto erb2freq = [](double e) { return 24.7 * 9.265 * (std::exp(e / 9.265) - 1.0); };
    int bins = fft_size / 2 + 1;
    double width = double(sr) / fft_size;
    double lo = freq2erb(0.0), hi = freq2erb(sr / 2);
    double step = (hi - lo) / nb_bands;
    std::vector<int> w(nb_bands);
    int prev = 0, over = 0;
    for (int i = 1; i <= nb_bands; ++i) {
        int fb = static_cast<int>(std::lround(erb2freq(lo + i * step) / width));
        // prev is the ideal border of the band before, and over counts the bins that earlier bands
        // took beyond it.
        int n = fb - prev - over;
        if (n < min_nb_freqs) {
            // With a minimum of 2 and ideal borders at 1, 2 and 7, the first two bands are widened
            // to 2 each and owe 2 bins; the third pays them back with 7 - 2 - 2 = 3, so the widths
            // still sum to 7.
            over = min_nb_freqs - n;
            n = min_nb_freqs;
        } else {
            over = 0;
        }
        w[i - 1] = n;
        prev = fb;
    }
    // The borders end at fft_size / 2, but there is one bin more because both 0 Hz and the top
    // frequency have one: 481 for a size of 960.
    w.back() += 1;
    int sum = 0;
    for (int n : w) sum += n;
    // Bins still owed after the last band are taken from it, which can leave it too small; the
    // check below finds that.
    if (sum > bins) w.back() -= sum - bins;
    sum = 0;
    for (int n : w) {
        if (n < 1) return fail("{} ERB bands do not fit {} bins", nb_bands, bins);
        sum += n;
    }
    if (sum != bins) return fail("{} ERB bands do not fit {} bins", nb_bands, bins);
    return w;
}

// Puts the model together and compares it with the configuration. Errors from the readers are
// given the name of the graph file, since prefixes such as "/emb_gru" occur in more than one of
// them.
Result<Model> build_model(const ModelConfig& cfg, const OnnxGraph& enc, const OnnxGraph& erb, const OnnxGraph& df) {
    Model m;
    m.cfg = cfg;
    TRY(widths, erb_band_widths(cfg.sr, cfg.fft_size, cfg.nb_erb, cfg.min_nb_erb_freqs));
    m.erb_widths = std::move(widths);
    {
        auto e = read_encoder(cfg, enc);
        if (!e) return std::unexpected(std::move(e.error()).with_context("enc.onnx"));
        m.enc = std::move(*e);
    }
    {
        auto d = read_erb_decoder(m.enc, erb);
        if (!d) return std::unexpected(std::move(d.error()).with_context("erb_dec.onnx"));
        m.erb = std::move(*d);
    }
    {
        auto d = read_df_decoder(cfg, m.enc, df);
        if (!d) return std::unexpected(std::move(d.error()).with_context("df_dec.onnx"));
        m.df = std::move(*d);
    }
    // The gains come out at the width of e0, so the first ERB block has to keep the number of
    // bands.
    if (m.enc.w_e0 != cfg.nb_erb) return fail("enc.onnx: e0 is {} bands wide, config.ini says {}", m.enc.w_e0, cfg.nb_erb);
    if (m.enc.w_c0 != cfg.nb_df) return fail("enc.onnx: c0 is {} bins wide, config.ini says {}", m.enc.w_c0, cfg.nb_df);
    auto check = [](int said, int has, std::string_view what) -> Status {
        // A stated value of 0 means that config.ini left it out.
        if (said != 0 && said != has) return fail("config.ini says {} {} but the networks have {}", what, said, has);
        return {};
    };
    TRY_S(check(cfg.conv_ch, block_out_ch(m.enc.erb_conv0), "conv_ch"));
    TRY_S(check(cfg.emb_hidden_dim, m.enc.gru.back().hidden, "emb_hidden_dim"));
    TRY_S(check(cfg.df_hidden_dim, m.df.gru.back().hidden, "df_hidden_dim"));
    TRY_S(check(cfg.df_num_layers, int(m.df.gru.size()), "df_num_layers"));
    // This setting counts the GRU layers of the encoder and the ERB decoder together.
    TRY_S(check(cfg.emb_num_layers, int(m.enc.gru.size() + m.erb.gru.size()), "emb_num_layers"));
    // Last, when all shapes have been accepted.
    build_compact_weights(m);
    return m;
}

Result<std::shared_ptr<const Model>> load_model_archive(std::span<const std::uint8_t> archive) {
    // Wrapped in a lambda so that each early return passes through the one context call at the
    // end.
    auto inner = [&]() -> Result<std::shared_ptr<const Model>> {
        if (archive.empty()) return fail("the program was built without this model");
        TRY(tar, gunzip(archive));
        TRY(members, read_tar(tar));
        const char* names[] = {"enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini"};
        const ArchiveMember* found[4] = {};
        // Members are matched by file name alone, whatever their folder. The pointers lead into
        // members, which must not change while they are in use.
        for (const auto& mem : members)
            for (int i = 0; i < 4; ++i)
                if (file_name_of(mem.path) == names[i]) found[i] = &mem;  // a later copy replaces an earlier one
        // All four are checked before any is parsed, so an incomplete archive is reported by the
        // missing name.
        for (int i = 0; i < 4; ++i)
            if (!found[i]) return fail("the archive has no member {}", names[i]);
        std::string_view ini(reinterpret_cast<const char*>(found[3]->data.data()), found[3]->data.size());
        TRY(cfg, parse_config(ini));
        OnnxGraph graphs[3];
        // The first three names are the graphs, in the order build_model takes them; config.ini is
        // the fourth and was read above.
        for (int i = 0; i < 3; ++i) {
            auto g = parse_onnx(found[i]->data);
            if (!g) return std::unexpected(std::move(g.error()).with_context(names[i]));
            graphs[i] = std::move(*g);
        }
        TRY(model, build_model(cfg, graphs[0], graphs[1], graphs[2]));
        // Shared as const, so several users can hold the same weights and none can change them
        // through this pointer.
        return std::make_shared<const Model>(std::move(model));
    };
    return context(inner(), "reading DeepFilterNet model");
}

}  // namespace ombrix::dfn3
