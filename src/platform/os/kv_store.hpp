#pragma once
// The toolkit's key-value store: a folder holding one file per key, named after the key,
// whose content is the value. Every write is atomic (temporary file, fsync, rename).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ombrix {

class KvStore {
public:
    explicit KvStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // $XDG_CONFIG_HOME/ombrix (default ~/.config/ombrix).
    static KvStore open_default();

    // The value, or none when the key is absent or cannot be read.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    // Like get, but a value that is there and cannot be read is an error rather than none, so a
    // caller can keep from saving over it. Only regular files are read, and nothing waits: a
    // FIFO or a device at a key's path is an error.
    [[nodiscard]] Result<std::optional<std::string>> read(std::string_view key) const;
    Status set(std::string_view key, std::string_view value) const;
    // Forgets the key; an absent key is no error.
    Status remove(std::string_view key) const;
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    // Keys are the program's own names; anything that could leave the folder is refused.
    static bool valid_key(std::string_view key);

private:
    std::filesystem::path folder_;
};

}  // namespace ombrix
