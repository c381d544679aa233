#pragma once
// The part of ZIP that documents need: the central directory and single entries, stored or
// deflated, read from the archive in memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "studio/document/inflate.hpp"

namespace ombrix::reader {

struct ZipEntry {
    std::string name;  // UTF-8, invalid sequences replaced
    std::uint16_t method;
    std::uint32_t compressed_size;
    std::uint32_t local_header_offset;
};

[[nodiscard]] Result<std::vector<ZipEntry>> zip_read_directory(std::string_view archive);
[[nodiscard]] Result<std::string> zip_read_entry(std::string_view archive, const ZipEntry& entry, InflateBudget& budget);
[[nodiscard]] Result<std::string> zip_read_entry(std::string_view archive, const ZipEntry& entry);

// First entry whose name matches, ignoring ASCII case or exactly; null when none does.
[[nodiscard]] const ZipEntry* zip_find_nocase(const std::vector<ZipEntry>& entries, std::string_view name);
[[nodiscard]] const ZipEntry* zip_find_exact(const std::vector<ZipEntry>& entries, std::string_view name);

}  // namespace ombrix::reader
