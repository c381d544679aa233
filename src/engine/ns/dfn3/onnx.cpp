/*
 * Decodes a serialized ONNX model into an OnnxGraph by walking its protobuf fields.
 * ProtoReader::next steps through one message and hands nested messages out as views into the
 * input; each parsing function runs its own reader over such a view, from model to graph to nodes,
 * attributes and tensors. Field numbers without a use here are skipped, while a malformed field
 * ends the whole parse with an error.
 */
#include "engine/ns/dfn3/onnx.hpp"

#include <cstring>
#include <limits>

namespace ombrix::dfn3 {

// Takes 7 bits per byte, lowest group first, until a byte has its top bit clear: 0x85 0x02 gives 5
// + (2 << 7) = 261. A tenth byte that still asks for more is an error.
Result<std::uint64_t> ProtoReader::varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos_ >= data_.size()) return fail("a protobuf varint runs past the end");
        std::uint8_t b = data_[pos_++];
        v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
    return fail("a protobuf varint is too long");
}

// Reads one field and leaves pos_ behind it; false means the message ended at a field boundary.
// The key holds the wire type in its low three bits: 0x4A is 74, so field 74 >> 3 = 9 with wire
// type 74 & 7 = 2.
Result<bool> ProtoReader::next(Field& f) {
    if (pos_ >= data_.size()) return false;
    auto key = varint();
    if (!key) return std::unexpected(key.error());
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.wire = static_cast<int>(*key & 7);
    // Callers reuse one Field, and some read value or bytes without looking at the wire type.
    // Clearing both gives them 0 or an empty span rather than the previous field's data.
    f.value = 0;
    f.bytes = {};
    if (f.number == 0) return fail("a protobuf field has number 0");
    switch (f.wire) {
    case 0: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        f.value = *v;
        return true;
    }
    case 1:
    case 5: {
        std::size_t n = f.wire == 1 ? 8 : 4;
        if (data_.size() - pos_ < n) return fail("a protobuf fixed field runs past the end");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(data_[pos_ + i]) << (8 * i);
        pos_ += n;
        f.value = v;
        return true;
    }
    case 2: {
        auto len = varint();
        if (!len) return std::unexpected(len.error());
        // Compared with what is left instead of adding to pos_, where a huge length could wrap
        // around.
        if (*len > data_.size() - pos_) return fail("a protobuf field runs past the end");
        f.bytes = data_.subspan(pos_, *len);
        pos_ += *len;
        return true;
    }
    default:
        return fail("unsupported protobuf wire type {}", f.wire);
    }
}

namespace {

std::string as_string(std::span<const std::uint8_t> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

float as_float(std::uint64_t bits) {
    std::uint32_t u = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Repeated int64: one varint per field, or packed.
Status add_ints(const ProtoReader::Field& f, std::vector<std::int64_t>& out) {
    if (f.wire == 0) {
        out.push_back(static_cast<std::int64_t>(f.value));
        return {};
    }
    if (f.wire != 2) return fail("an integer list has wire type {}", f.wire);
    std::size_t pos = 0;
    while (pos < f.bytes.size()) {
        std::uint64_t v = 0;
        int shift = 0;
        while (true) {
            // Same limits as varint(): a value may not run past the field or take more than ten
            // bytes. Negative numbers arrive as a full 64-bit pattern and regain their sign in the
            // cast below.
            if (pos >= f.bytes.size() || shift >= 64) return fail("a packed integer list is malformed");
            std::uint8_t b = f.bytes[pos++];
            v |= std::uint64_t(b & 0x7f) << shift;
            shift += 7;
            if (!(b & 0x80)) break;
        }
        out.push_back(static_cast<std::int64_t>(v));
    }
    return {};
}

Status add_floats(const ProtoReader::Field& f, std::vector<float>& out) {
    if (f.wire == 5) {
        out.push_back(as_float(f.value));
        return {};
    }
    if (f.wire != 2 || f.bytes.size() % 4 != 0) return fail("a float list is malformed");
    std::size_t n = f.bytes.size() / 4, at = out.size();
    out.resize(at + n);
    // An empty list may have null pointers on both sides, which memcpy must not be given.
    if (n) std::memcpy(out.data() + at, f.bytes.data(), f.bytes.size());
    return {};
}

#define TRY_STATUS(expr)                                   \
    do {                                                   \
        auto _s = (expr);                                  \
        if (!_s) return std::unexpected(std::move(_s.error())); \
    } while (0)

Result<OnnxTensor> parse_tensor(std::span<const std::uint8_t> bytes, std::string* name) {
    OnnxTensor t;
    std::vector<float> float_data;
    std::span<const std::uint8_t> raw;
    bool has_raw = false;
    ProtoReader r(bytes);
    ProtoReader::Field f;
    while (true) {
        auto more = r.next(f);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        switch (f.number) {
        case 1: TRY_STATUS(add_ints(f, t.dims)); break;
        case 2: t.data_type = static_cast<int>(f.value); break;
        case 4: TRY_STATUS(add_floats(f, float_data)); break;
        case 8: if (name) *name = as_string(f.bytes); break;
        // Only a view into the input; the copy waits until the shape is known, since the fields
        // may come in any order.
        case 9: raw = f.bytes; has_raw = true; break;
        case 13: return fail("tensor data stored outside the model file is not supported");
        case 14: if (f.value != 0) return fail("tensor data stored outside the model file is not supported"); break;
        default: break;
        }
    }
    // Other types keep just their dimensions and type; their values are neither stored nor checked
    // against the shape.
    if (t.data_type != static_cast<int>(OnnxType::Float)) return t;
    std::uint64_t count = 1;
    for (auto d : t.dims) {
        // Keeps the product below 2^32 before multiplying, so count * 4 cannot overflow: for 65536
        // x 65536 the second step finds 65536 > 65535 and fails. A dimension of 0 skips the
        // division and makes count 0; no dimensions at all leave 1, a scalar.
        if (d < 0 || (d > 0 && count > std::numeric_limits<std::uint32_t>::max() / std::uint64_t(d)))
            return fail("a tensor has an impossible shape");
        count *= std::uint64_t(d);
    }
    // Raw bytes take precedence over listed floats. The flag decides, not the size, so an empty
    // raw field passes only for a shape with no values.
    if (has_raw) {
        if (raw.size() != count * 4)
            return fail("a tensor holds {} bytes for {} values", raw.size(), count);
        t.floats.resize(count);
        if (count) std::memcpy(t.floats.data(), raw.data(), raw.size());
    } else {
        if (float_data.size() != count)
            return fail("a tensor holds {} values for a shape of {}", float_data.size(), count);
        t.floats = std::move(float_data);
    }
    return t;
}

Result<OnnxAttribute> parse_attribute(std::span<const std::uint8_t> bytes) {
    OnnxAttribute a;
    ProtoReader r(bytes);
    ProtoReader::Field f;
    while (true) {
        auto more = r.next(f);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        switch (f.number) {
        case 1: a.name = as_string(f.bytes); break;
        case 2: a.f = as_float(f.value); break;
        case 3: a.i = static_cast<std::int64_t>(f.value); break;
        case 4: a.s = as_string(f.bytes); break;
        case 5: {
            auto t = parse_tensor(f.bytes, nullptr);
            if (!t) return std::unexpected(t.error());
            a.t = std::move(*t);
            a.has_tensor = true;
            break;
        }
        case 7: TRY_STATUS(add_floats(f, a.floats)); break;
        case 8: TRY_STATUS(add_ints(f, a.ints)); break;
        default: break;
        }
    }
    return a;
}

Result<OnnxNode> parse_node(std::span<const std::uint8_t> bytes) {
    OnnxNode n;
    ProtoReader r(bytes);
    ProtoReader::Field f;
    while (true) {
        auto more = r.next(f);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        switch (f.number) {
        // Order is kept because inputs are told apart by position; an optional input left out in
        // ONNX is an empty name that still takes its place.
        case 1: n.inputs.push_back(as_string(f.bytes)); break;
        case 2: n.outputs.push_back(as_string(f.bytes)); break;
        case 3: n.name = as_string(f.bytes); break;
        case 4: n.op_type = as_string(f.bytes); break;
        case 5: {
            auto a = parse_attribute(f.bytes);
            if (!a) return std::unexpected(a.error());
            n.attributes.push_back(std::move(*a));
            break;
        }
        default: break;
        }
    }
    return n;
}

Status parse_graph(std::span<const std::uint8_t> bytes, OnnxGraph& g) {
    ProtoReader r(bytes);
    ProtoReader::Field f;
    while (true) {
        auto more = r.next(f);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (f.wire != 2) continue;
        if (f.number == 1) {
            auto n = parse_node(f.bytes);
            if (!n) return context(Result<void>(std::unexpected(n.error())), "reading a graph node");
            // A Constant's value is also filed under its output name, so a lookup in tensors finds
            // it like an initializer. It is copied because the node itself goes into the list
            // afterwards.
            if (n->op_type == "Constant" && n->outputs.size() == 1) {
                if (auto* v = n->attr("value"); v && v->has_tensor) g.tensors[n->outputs[0]] = v->t;
            }
            g.nodes.push_back(std::move(*n));
        } else if (f.number == 5) {
            std::string name;
            auto t = parse_tensor(f.bytes, &name);
            if (!t) return context(Result<void>(std::unexpected(t.error())), "reading an initializer");
            g.tensors[name] = std::move(*t);
        }
    }
    return {};
}

}  // namespace

// The first match wins. The pointer leads into attributes and is valid only until that list
// changes or goes away.
const OnnxAttribute* OnnxNode::attr(std::string_view n) const {
    for (const auto& a : attributes)
        if (a.name == n) return &a;
    return nullptr;
}

// An empty input is a valid message without fields, so it ends in the missing-graph error below.
// If the graph field is repeated, its parts add to the same graph.
Result<OnnxGraph> parse_onnx(std::span<const std::uint8_t> model) {
    OnnxGraph g;
    bool has_graph = false;
    ProtoReader r(model);
    ProtoReader::Field f;
    while (true) {
        auto more = r.next(f);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (f.number == 7 && f.wire == 2) {
            auto s = parse_graph(f.bytes, g);
            if (!s) return std::unexpected(s.error());
            has_graph = true;
        }
    }
    if (!has_graph) return fail("the model holds no graph");
    return g;
}

}  // namespace ombrix::dfn3
