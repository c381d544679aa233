/*
 * Keeps a changing transcript steady: the caller passes the words two successive guesses share as
 * the new hypothesis, and their tail is joined to the front already shown.
 */
#include "hypothesis.hpp"

namespace ombrix::stt {

std::vector<std::string> steady_hypothesis(const std::vector<std::string>& shown, const std::vector<std::string>& now,
                                           std::size_t open) {
    // With 5 words shown and open at 2, the first 3 stay; with 2 or fewer, none do.
    const std::size_t steady = shown.size() > open ? shown.size() - open : 0;
    if (now.size() <= steady) return {};
    std::vector<std::string> out(shown.begin(), shown.begin() + static_cast<long>(steady));
    out.insert(out.end(), now.begin() + static_cast<long>(steady), now.end());
    return out;
}

std::vector<std::string> common_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return {a.begin(), a.begin() + static_cast<long>(n)};
}

}  // namespace ombrix::stt
