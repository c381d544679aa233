#pragma once
// The recogniser's script side: the vocabulary file read into phrases, and a small back-off
// language model built from them, in ARPA text, for the decoder to weigh against general speech.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::stt {

inline constexpr std::size_t kMaxVocabularyLines = 600;
inline constexpr std::string_view kDefaultPhrase = "ombrix";

// The phrases of a vocabulary text: lines trimmed, empty ones skipped, at most 600.
[[nodiscard]] std::vector<std::string> vocabulary_phrases(std::string_view text);
// The file's phrases; the default phrase alone when it is missing or gives none.
[[nodiscard]] std::vector<std::string> read_vocabulary(const std::filesystem::path& file);

// Lower-case words of a phrase, split at blanks.
[[nodiscard]] std::vector<std::string> phrase_words(std::string_view phrase);

struct ScriptModel {
    std::string arpa;                    // empty when no phrase was kept
    std::vector<std::string> words;      // distinct words the model holds
    std::vector<std::string> left_out;   // words without a pronunciation, whose phrases were dropped
};

// A trigram model over the phrases whose every word `known` accepts: the single words give
// the unigrams, the phrases' adjacent pairs and triples the higher orders.
[[nodiscard]] ScriptModel build_script_model(const std::vector<std::string>& phrases,
                                             const std::function<bool(const std::string&)>& known);

}  // namespace ombrix::stt
