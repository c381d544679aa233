#pragma once
// A document import on a thread of its own, so the window keeps drawing while a large file is
// read (a PDF of a few megabytes takes seconds). The answer arrives once on a one-slot channel
// that the caller polls each frame; dropping the receiver abandons the import.
#include <filesystem>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "studio/document/import.hpp"

namespace ombrix::reader {

inline constexpr const char* kImportThreadName = "ombrix-import";

[[nodiscard]] Result<Receiver<Result<ImportedText>>> spawn_import(std::filesystem::path path);

}  // namespace ombrix::reader
