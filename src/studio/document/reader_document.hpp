#pragma once
// The reader's model of a book or script: words with their matching forms, sentence
// numbers, paragraph ends and pages. Built whole from a title and a plain text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::reader {

struct ReaderWord {
    std::string text;        // as written between white space
    std::string norm;        // normalize_word(text); empty when it holds no ASCII letter or digit
    std::uint64_t sentence;  // sentence ends before this word
    std::uint64_t page;      // index of the page holding it
    bool para_end;           // last word of its line
};

struct PageRange {
    std::uint64_t start;
    std::uint64_t end;  // one past the last word
};

struct ReaderDocument {
    std::string title;
    std::string text;  // every line break a single "\n"
    std::vector<ReaderWord> words;
    std::vector<PageRange> pages;
};

inline constexpr std::size_t kPageMinWords = 95;       // a paragraph end from here ends the page
inline constexpr std::size_t kPageSentenceWords = 135;  // a sentence end from here ends the page
inline constexpr std::size_t kPageMaxWords = 165;

[[nodiscard]] ReaderDocument build_reader_document(std::string title, std::string text);
[[nodiscard]] bool ends_sentence(std::string_view word);
[[nodiscard]] std::string normalize_word(std::string_view word);

}  // namespace ombrix::reader
