#pragma once
// Pronunciations for words the decoder's dictionary lacks: espeak-ng's IPA phonemes for the
// word, mapped onto the dictionary's phone set.
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::stt {

// The IPA text in the dictionary's phones, blank-separated; nothing when a sound has no match.
[[nodiscard]] std::optional<std::string> ipa_to_phones(std::string_view ipa);

// espeak-ng's American English reading of a word, in the dictionary's phones.
class Pronouncer {
public:
    Pronouncer() = default;
    Pronouncer(const Pronouncer&) = delete;
    Pronouncer& operator=(const Pronouncer&) = delete;
    ~Pronouncer();
    [[nodiscard]] std::optional<std::string> phones(const std::string& word);

private:
    bool started_ = false, failed_ = false;
};

}  // namespace ombrix::stt
