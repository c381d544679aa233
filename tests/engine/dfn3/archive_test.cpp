/*
 * Checks the path from a gzipped tar to a loaded DeepFilterNet model, first with sound archives
 * and then with damage at each layer. The sound cases round-trip tar and gzip, pin down the
 * contents of the built-in archives and load a tiny generated model. The failure cases spoil the
 * gzip stream, the tar headers, the networks or the config, and expect an error whose text names
 * the cause. Most of them go through one helper that loads the archive and searches the error
 * text, while the tar and protobuf readers are also called directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/ns/dfn3/archive.hpp"
#include "engine/ns/dfn3/model.hpp"
#include "engine/ns/dfn3/onnx.hpp"
#include "refdata.hpp"
#include "tiny_model.hpp"

namespace ombrix::dfn3 {
namespace {

using Fault = test::TinySpec::Fault;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Dfn3Archive, TarAndGzipRoundTrip) {
    // The members cover the awkward sizes: plain data, a header with no data, and 1000 bytes that
    // need padding to 1024. The last path has 134 characters, more than the 100-byte name field of
    // a tar header holds.
    std::vector<ArchiveMember> in = {{"tmp/export/a.bin", bytes("hello")},
                                     {"tmp/export/empty", {}},
                                     {std::string(120, 'd') + "/long_name.txt", std::vector<std::uint8_t>(1000, 7)}};
    auto tar = write_tar(in);
    ASSERT_TRUE(tar.has_value());
    // Tar output is filled up to whole records of 20 blocks of 512 bytes.
    EXPECT_EQ(tar->size() % 10240, 0u);
    auto gz = gzip(*tar, "x_onnx.tar");
    ASSERT_TRUE(gz.has_value());
    EXPECT_EQ(gzip_stored_name(*gz).value_or(""), "x_onnx.tar");
    auto back = gunzip(*gz);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *tar);
    auto members = read_tar(*back);
    ASSERT_TRUE(members.has_value()) << members.error().describe();
    ASSERT_EQ(members->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*members)[i].path, in[i].path);
        EXPECT_EQ((*members)[i].data, in[i].data);
    }
    EXPECT_EQ(file_name_of("tmp/export/enc.onnx"), "enc.onnx");
    EXPECT_EQ(file_name_of("config.ini"), "config.ini");
}

struct Builtin {
    const char* what;
    std::span<const std::uint8_t> (*archive)();
    const char* stored_name;
};

TEST(Dfn3Archive, BuiltInArchivesHoldTheFourMembers) {
    // The stored name comes from the gzip header, so it tells the two archives apart before
    // anything is unpacked.
    const Builtin all[] = {{"BEST", best_model_archive, "DeepFilterNet3_onnx.tar"},
                           {"FAST", fast_model_archive, "enh37_onnx.tar"}};
    for (const auto& b : all) {
        auto gz = b.archive();
        ASSERT_FALSE(gz.empty()) << b.what << ": built without the model data (OMBRIX_MODEL_DIR)";
        EXPECT_EQ(gzip_stored_name(gz).value_or("?"), b.stored_name);
        auto tar = gunzip(gz);
        ASSERT_TRUE(tar.has_value());
        // The size follows from the members below: their data takes 3817 + 6431 + 6526 + 5 blocks,
        // and four headers and two end blocks make 16785. Rounded up to records of 20 blocks that
        // is 16800 * 512 = 8601600.
        EXPECT_EQ(tar->size(), 8601600u) << b.what;
        auto members = read_tar(*tar);
        ASSERT_TRUE(members.has_value());
        std::vector<std::pair<std::string, std::size_t>> got;
        for (const auto& m : *members) got.emplace_back(m.path, m.data.size());
        // The vectors are compared element by element, so the order of the members counts as well
        // as their paths and sizes.
        std::vector<std::pair<std::string, std::size_t>> want = {{"tmp/export/enc.onnx", 1954042},
                                                                 {"tmp/export/erb_dec.onnx", 3292397},
                                                                 {"tmp/export/df_dec.onnx", 3340803},
                                                                 {"tmp/export/config.ini", 2067}};
        EXPECT_EQ(got, want) << b.what;
        auto model = load_model_archive(gz);
        ASSERT_TRUE(model.has_value()) << model.error().describe();
        EXPECT_EQ((*model)->cfg.conv_lookahead, 2);
        EXPECT_EQ((*model)->cfg.df_order, 5);
        EXPECT_FLOAT_EQ((*model)->cfg.norm_alpha, 0.99f);
    }
}

// Loads the archive, which must fail with the common prefix and the given fragment somewhere in
// the text. A failed ASSERT leaves only this helper, so the caller goes on to its next case; what
// tells the cases apart in the output.
void expect_load_error(std::span<const std::uint8_t> archive, std::string_view fragment, const char* what) {
    auto m = load_model_archive(archive);
    ASSERT_FALSE(m.has_value()) << what;
    std::string text = m.error().describe();
    EXPECT_TRUE(text.starts_with("reading DeepFilterNet model: ")) << what << ": " << text;
    EXPECT_NE(text.find(fragment), std::string::npos) << what << ": " << text;
}

// Members are picked by file name wherever they sit; others are ignored.
TEST(Dfn3Archive, MembersAreFoundByFileName) {
    auto f = test::tiny_files({});
    std::vector<ArchiveMember> m = {{"version.txt", bytes("tiny 1")},
                                    {"config.ini", {f.config.begin(), f.config.end()}},
                                    {"models/x/enc.onnx", f.enc},
                                    {"erb_dec.onnx", f.erb_dec},
                                    {"tmp/export/df_dec.onnx", f.df_dec}};
    auto gz = gzip(*write_tar(m), "other.tar");
    ASSERT_TRUE(gz.has_value());
    auto model = load_model_archive(*gz);
    ASSERT_TRUE(model.has_value()) << model.error().describe();
    EXPECT_EQ((*model)->cfg.nb_df, 16);
}

TEST(Dfn3Archive, DamagedBuiltInArchiveFailsCleanly) {
    auto good = best_model_archive();
    ASSERT_FALSE(good.empty()) << "built without the model data (OMBRIX_MODEL_DIR)";
    // The built-in data is read-only, so the damage is done to a copy.
    std::vector<std::uint8_t> a(good.begin(), good.end());
    struct Cut {
        std::size_t keep;
        const char* fragment;
    } cuts[] = {{5, "not a gzip stream"}, {100, "truncated"}, {a.size() / 2, "truncated"}, {a.size() - 6, ""}};
    // Five bytes are fewer than the fixed 10-byte gzip header, 100 bytes end inside the compressed
    // data, and dropping the last 6 cuts into the 8-byte trailer of CRC and length.
    for (const auto& c : cuts)
        expect_load_error(std::span(a).first(c.keep), c.fragment, ("kept " + std::to_string(c.keep)).c_str());

    // A flipped byte in the compressed data, and one in the CRC.
    for (std::size_t at : {a.size() / 3, a.size() - 7}) {
        auto bad = a;
        // XOR with a non-zero value is sure to change the byte. The trailer's first four bytes are
        // the CRC, so size - 7 hits its second byte.
        bad[at] ^= 0x5a;
        expect_load_error(bad, "corrupt", ("flipped byte " + std::to_string(at)).c_str());
    }
    // Empty input has its own message, apart from the one for data that isn't gzip.
    expect_load_error({}, "built without", "empty");
    expect_load_error(bytes("definitely not an archive at all"), "not a gzip stream", "text");
}

TEST(Dfn3Archive, DamagedMembersFailWithTheirCause) {
    auto files = test::tiny_files({});
    expect_load_error(test::pack(files, false), "no member config.ini", "no config");

    // Each case damages its own copy, so only one fault is present and the error must name that
    // member.
    auto cut = files;
    cut.enc.resize(cut.enc.size() / 2);
    expect_load_error(test::pack(cut), "enc.onnx", "truncated network");

    auto junk = files;
    // 0xff has the varint continuation bit set, so scattering it upsets protobuf tags and lengths
    // throughout the file.
    for (std::size_t i = 0; i < junk.df_dec.size(); i += 7) junk.df_dec[i] = 0xff;
    expect_load_error(test::pack(junk), "df_dec.onnx", "scrambled network");

    struct Case {
        Fault fault;
        // The text pins down the detail too: recurrent GRU weights are [1, 3 * units, units], so 8
        // units need [1,24,8] and the 9 is what doesn't fit.
        const char* fragment;
    } cases[] = {{Fault::UnknownTensor, "unknown tensor 'no_such_weight'"},
                 {Fault::WrongGruShape, "recurrent weights [1,24,9] do not fit 8 units"},
                 {Fault::MissingLayer, "/erb_conv3"},
                 {Fault::BadConfig, "config.ini"}};
    for (const auto& c : cases) {
        test::TinySpec spec;
        spec.fault = c.fault;
        expect_load_error(test::tiny_archive(spec), c.fragment, c.fragment);
    }

    // A config that disagrees with the tensors.
    auto wrong = files;
    // The count of 18 is the length of the text searched for. If the tiny config stopped
    // containing it, find would return npos and replace would throw.
    wrong.config.replace(wrong.config.find("emb_hidden_dim = 8"), 18, "emb_hidden_dim = 9");
    expect_load_error(test::pack(wrong), "emb_hidden_dim", "config against tensors");
    auto wide = files;
    // Here the tensors still fit 16 bins, and the conflict is reported against the encoder
    // network.
    wide.config.replace(wide.config.find("nb_df = 16"), 10, "nb_df = 24");
    expect_load_error(test::pack(wide), "enc.onnx", "config against tensors");
}

// Gives the bare message of a failed read, or a marker for a successful one, so a wrongly accepted
// tar fails the text search.
std::string tar_error(const std::vector<std::uint8_t>& tar) {
    auto r = read_tar(tar);
    return r ? std::string("(read)") : r.error().message;
}

TEST(Dfn3Archive, DamagedTarFailsCleanly) {
    auto files = test::tiny_files({});
    std::vector<ArchiveMember> m = {{"tmp/export/enc.onnx", files.enc}};
    auto tar = *write_tar(m);
    auto bad_sum = tar;
    // Byte 3 lies in the member name, which the header checksum covers.
    bad_sum[3] ^= 1;
    EXPECT_NE(tar_error(bad_sum).find("checksum"), std::string::npos);
    auto no_end = tar;
    // Keeps the 512-byte header whole and half the data, so the checksum passes and the length
    // check must catch it.
    no_end.resize(512 + files.enc.size() / 2);
    EXPECT_NE(tar_error(no_end).find("truncated"), std::string::npos);
    auto huge = tar;
    // The size field holds octal digits; eleven sevens mean 8 GiB less one byte.
    std::memcpy(huge.data() + 124, "77777777777", 11);  // size far past the end
    // The checksum is summed with its own eight bytes taken as spaces. It has to be renewed here,
    // or the reader would stop at the checksum and never reach the size.
    std::memset(huge.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += huge[i];
    // Writes six octal digits and a null, leaving the eighth byte a space; the largest possible
    // sum, 512 * 255, still fits six digits.
    std::snprintf(reinterpret_cast<char*>(huge.data() + 148), 8, "%06o", sum);
    EXPECT_NE(tar_error(huge).find("truncated"), std::string::npos);
}

TEST(Dfn3Onnx, ProtobufReaderRejectsMalformedInput) {
    // A tag byte is the field number times 8 plus the wire type: 0x3a is field 7 with type 2,
    // length-delimited, and 0x3b is the same field with type 3.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0x3a, 0x05, 0x01},              // graph field longer than the data
        {0x3a, 0xff, 0xff, 0xff, 0xff},  // unterminated length
        {0x3b},                          // group wire type
        {0x00, 0x01},                    // field number 0
    };
    for (const auto& b : bad) EXPECT_FALSE(parse_onnx(b).has_value());
    EXPECT_FALSE(parse_onnx({}).has_value());  // no graph
}

}  // namespace
}  // namespace ombrix::dfn3
