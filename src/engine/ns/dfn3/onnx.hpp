#pragma once
// The part of an ONNX model this runtime needs: the nodes with their attributes, and the float
// tensors (initializers and Constant node values) by name. Read with a protobuf reader of our own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace ombrix::dfn3 {

// Protobuf wire-format reader over a byte span; never reads past its end.
class ProtoReader {
public:
    struct Field {
        std::uint32_t number = 0;
        int wire = 0;              // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
        std::uint64_t value = 0;   // varint or fixed value
        std::span<const std::uint8_t> bytes;  // length-delimited payload
    };
    explicit ProtoReader(std::span<const std::uint8_t> data) : data_(data) {}
    // False at the end of the message; an error for malformed input.
    Result<bool> next(Field& f);

private:
    Result<std::uint64_t> varint();
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

enum class OnnxType : int { Float = 1, Int32 = 6, Int64 = 7 };

struct OnnxTensor {
    std::vector<std::int64_t> dims;
    int data_type = 0;
    std::vector<float> floats;  // filled for FLOAT tensors only
};

struct OnnxAttribute {
    std::string name;
    float f = 0;
    std::int64_t i = 0;
    std::string s;
    std::vector<std::int64_t> ints;
    std::vector<float> floats;
    bool has_tensor = false;
    OnnxTensor t;
};

struct OnnxNode {
    std::string name;
    std::string op_type;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<OnnxAttribute> attributes;

    const OnnxAttribute* attr(std::string_view n) const;
};

struct OnnxGraph {
    std::vector<OnnxNode> nodes;                           // in file (topological) order
    std::unordered_map<std::string, OnnxTensor> tensors;   // initializers and Constant outputs
};

Result<OnnxGraph> parse_onnx(std::span<const std::uint8_t> model);

}  // namespace ombrix::dfn3
