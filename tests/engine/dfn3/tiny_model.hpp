#pragma once
// A small DeepFilterNet-shaped model written by the tests: ONNX files from a protobuf writer of
// our own, packed with a config.ini into an archive like the built-in ones.
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::dfn3::test {

struct TinySpec {
    int conv_lookahead = 0;
    int df_lookahead = 0;
    int conv_kernel_t = 1;     // time kernel of the inner encoder convs, convt3 and conv0_out
    // Pass-through weights: gains of 1 and a deep filter that only keeps the frame it enhances,
    // so the output is the input delayed (everything else random).
    bool pass_through = true;
    enum class Fault { None, UnknownTensor, WrongGruShape, MissingLayer, BadConfig } fault = Fault::None;
};

// ONNX bytes of the three networks and the config text.
struct TinyFiles {
    std::vector<std::uint8_t> enc, erb_dec, df_dec;
    std::string config;
};

TinyFiles tiny_files(const TinySpec& spec);
// gzip'd tar with the members under tmp/export/.
std::vector<std::uint8_t> tiny_archive(const TinySpec& spec);
std::vector<std::uint8_t> pack(const TinyFiles& f, bool with_config = true);

}  // namespace ombrix::dfn3::test
