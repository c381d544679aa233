#pragma once
// Model archives: a gzip stream holding a tar archive. Reading works from memory and never
// trusts a size field; writing is used by the build (the built-in archives) and by tests.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ombrix::dfn3 {

struct ArchiveMember {
    std::string path;                 // as stored, e.g. "tmp/export/enc.onnx"
    std::vector<std::uint8_t> data;
};

// Inflates a whole gzip stream (one member). A stream that ends early, fails its check or
// grows past max_out bytes is an error.
Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> gz, std::size_t max_out = 512u << 20);

// Regular files of a tar archive (ustar, GNU long names and pax path records understood);
// directories and other entries are skipped. Header checksums are checked.
Result<std::vector<ArchiveMember>> read_tar(std::span<const std::uint8_t> tar);

// A ustar archive padded to whole 10240-byte records, as GNU tar writes by default.
Result<std::vector<std::uint8_t>> write_tar(std::span<const ArchiveMember> members);

// gzip stream with the given name in its header (FNAME), mtime 0, best compression.
Result<std::vector<std::uint8_t>> gzip(std::span<const std::uint8_t> data, std::string_view stored_name);

// The file name stored in a gzip header, empty when there is none.
Result<std::string> gzip_stored_name(std::span<const std::uint8_t> gz);

// The last path component: members are picked by file name, whatever folder holds them.
std::string_view file_name_of(std::string_view path);

}  // namespace ombrix::dfn3
