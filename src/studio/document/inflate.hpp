#pragma once
// Whole-buffer inflating for ZIP entries and PDF streams, bounded so that a small hostile
// file cannot expand into gigabytes: each stream has its own cap, and one import shares a
// budget across all the streams it inflates.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ombrix::reader {

inline constexpr std::size_t kMaxInflatedEntry = std::size_t{64} << 20;   // per entry or stream
inline constexpr std::size_t kMaxInflatedTotal = std::size_t{256} << 20;  // per import

class InflateBudget {
public:
    explicit InflateBudget(std::size_t total = kMaxInflatedTotal, std::size_t per_stream = kMaxInflatedEntry)
        : remaining_(total), per_stream_(per_stream) {}
    [[nodiscard]] std::size_t remaining() const { return remaining_; }
    [[nodiscard]] std::size_t per_stream() const { return per_stream_; }
    void spend(std::size_t n) { remaining_ = n > remaining_ ? 0 : remaining_ - n; }

private:
    std::size_t remaining_;
    std::size_t per_stream_;
};

enum class DeflateWrapper { Raw, Zlib };

// Inflates the whole stream. Errors: "corrupt deflate stream", "incomplete deflate stream",
// or a size limit reached.
[[nodiscard]] Result<std::string> inflate_stream(std::string_view data, DeflateWrapper wrapper, InflateBudget& budget);

}  // namespace ombrix::reader
