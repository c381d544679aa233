#pragma once
// The answer of the NVIDIA effects search, kept for a short while: the search walks a few
// folders on disk, which is too much to do in every frame the Denoise page is drawn.
#include <chrono>
#include <functional>
#include <optional>

namespace ombrix::ui {

inline constexpr std::chrono::milliseconds kNvafxCacheFor{1500};

struct NvafxCache {
    std::optional<std::chrono::steady_clock::time_point> asked_at;
    bool available = false;
};

// The cached answer, asking `search` again once it is older than kNvafxCacheFor (or the clock
// went backwards).
inline bool nvafx_available_cached(NvafxCache& c, std::chrono::steady_clock::time_point now,
                                   const std::function<bool()>& search) {
    if (!c.asked_at || now < *c.asked_at || now - *c.asked_at >= kNvafxCacheFor) {
        c.available = search();
        c.asked_at = now;
    }
    return c.available;
}

}  // namespace ombrix::ui
