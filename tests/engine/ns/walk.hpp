/*
 * Finds the walk as an Euler circuit over mode indices with Hierholzer's stack method, then maps
 * the indices back to modes.
 */
#pragma once
// Every ordered pair of modes once: a closed walk over all the switches among them.
#include <algorithm>
#include <vector>

#include "engine/ns/ns.hpp"

namespace ombrix::test {

inline std::vector<NsMode> all_pairs_walk(const std::vector<NsMode>& modes) {
    const std::size_t n = modes.size();
    std::vector<std::vector<std::size_t>> next(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = n; j-- > 0;)
            if (j != i) next[i].push_back(j);
    std::vector<std::size_t> stack{0}, walk;
    while (!stack.empty()) {
        const std::size_t v = stack.back();
        // A mode is written out only once its switches are used up, so detours join without a gap.
        if (next[v].empty()) {
            walk.push_back(v);
            stack.pop_back();
        } else {
            stack.push_back(next[v].back());
            next[v].pop_back();
        }
    }
    // Modes come out last first; three modes give 0,1,0,2,1,2,0 after this.
    std::reverse(walk.begin(), walk.end());
    std::vector<NsMode> out;
    for (std::size_t v : walk) out.push_back(modes[v]);
    return out;
}

}  // namespace ombrix::test
