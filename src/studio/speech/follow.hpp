#pragma once
// Speech follow: moves the reader's cursor along the document as the recogniser's results
// arrive, word by word just ahead of the cursor, with a phrase search near it as fall-back.
// Runs on the UI thread; pure over the follow state and the document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "studio/document/reader_document.hpp"

namespace ombrix {

struct ReaderFollow {
    std::string heard;                     // the last 9 tokens of the latest event, as written
    std::vector<std::string> heard_words;  // normalised words of the open utterance; empty after a final
    std::uint64_t cursor = 0;              // the application's reader word
    std::uint64_t page = 0;
    std::uint64_t utterance = 0;  // of the latest event that carried a word
    float lock_glow = 0;          // seconds of WORD LOCK left
    float listen_glow = 0;        // kept by the application from the input level
    bool listening = false;
};

inline constexpr float kLockGlowSeconds = 0.55f;

// True when the cursor moved.
bool follow_speech(ReaderFollow& f, const reader::ReaderDocument& doc, std::uint64_t utterance, bool is_final,
                   std::string_view text);
// Back to the start of the sentence, or of the one before when the cursor is near its start.
void retake_sentence(ReaderFollow& f, const reader::ReaderDocument& doc);

[[nodiscard]] bool words_match(std::string_view heard, std::string_view doc);
[[nodiscard]] std::string phonetic_key(std::string_view word);
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace ombrix
