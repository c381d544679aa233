#pragma once
// Device names as the user stores them and as the devices report them. A stored name may hold
// several alternatives joined by "|", tried in order; each is matched against the names in
// their order: the first equal to it when both are lower-cased, else the first that contains
// it or lies within it. A name that could not be read (empty) matches nothing.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// Full Unicode lower case (invalid UTF-8 reads as replacement characters).
[[nodiscard]] std::string lower_text(std::string_view s);
[[nodiscard]] std::string_view trim_blanks(std::string_view s);

// The alternatives of a stored name: split at "|", trimmed, empty ones left out.
[[nodiscard]] std::vector<std::string_view> name_alternatives(std::string_view stored);

// Which of `lowered_names` (already lower-cased) one lower-cased alternative names.
[[nodiscard]] std::optional<std::size_t> match_name_part(std::span<const std::string> lowered_names,
                                                         std::string_view lowered_part);

// Which of `names` a stored name names, trying its alternatives in order.
[[nodiscard]] std::optional<std::size_t> match_device_name(std::span<const std::string> names, std::string_view stored);

}  // namespace ombrix
