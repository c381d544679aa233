#pragma once
// Interim results with a steady front: the decoder's best path while an utterance is spoken can
// rewrite words far back, and every rewrite makes the reader's follow handle those words again
// from its cursor. So a word shown more than `open` words before the end stays as shown; only
// the tail may change. And a word is shown only once two successive best paths agree on it,
// which holds back most of the decoder's passing guesses at the word being spoken. The final
// result is the decoder's own.
#include <cstddef>
#include <string>
#include <vector>

namespace ombrix::stt {

inline constexpr std::size_t kOpenWords = 2;

// The hypothesis to show after `shown`, given the decoder's `now`; empty when `now` does not
// yet reach past the steady words.
[[nodiscard]] std::vector<std::string> steady_hypothesis(const std::vector<std::string>& shown,
                                                         const std::vector<std::string>& now,
                                                         std::size_t open = kOpenWords);

// The words at the start of both.
[[nodiscard]] std::vector<std::string> common_prefix(const std::vector<std::string>& a,
                                                     const std::vector<std::string>& b);

}  // namespace ombrix::stt
