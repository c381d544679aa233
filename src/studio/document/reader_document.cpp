/*
 * Splits a text into words and gives them sentence numbers, paragraph ends and pages.
 * build_reader_document unifies the line breaks, then takes the text line by line, cutting words
 * at Unicode white space and numbering sentences once a line's words are known. A second pass
 * groups the words into pages and relies on the paragraph ends set by the first.
 */
#include "studio/document/reader_document.hpp"

#include <utility>

#include "studio/document/text.hpp"

namespace ombrix::reader {

bool ends_sentence(std::string_view w) {
    // Closing quotes and brackets after the mark do not hide it.
    while (!w.empty()) {
        if (w.ends_with('"') || w.ends_with('\'') || w.ends_with(')') || w.ends_with(']')) {
            w.remove_suffix(1);
        } else if (w.ends_with("\u201D") || w.ends_with("\u2019")) {
            // Both of these quotes take three bytes in UTF-8.
            w.remove_suffix(3);
        } else {
            break;
        }
    }
    if (w.empty()) return false;
    const char last = w.back();
    if (last == '.' || last == '!' || last == '?') return true;
    return w.ends_with("\u2026");
}

// Works byte by byte and keeps ASCII letters and digits only: "Don't" becomes "dont", and "café"
// becomes "caf".
std::string normalize_word(std::string_view w) {
    std::string out;
    out.reserve(w.size());
    for (const char c : w) {
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

namespace {

// Compacts in place, which works because w never overtakes r: "a\r\nb\rc" becomes "a\nb\nc".
std::string normalise_breaks(std::string text) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < text.size(); ++r) {
        if (text[r] == '\r') {
            text[w++] = '\n';
            if (r + 1 < text.size() && text[r + 1] == '\n') ++r;
        } else {
            text[w++] = text[r];
        }
    }
    text.resize(w);
    return text;
}

}  // namespace

ReaderDocument build_reader_document(std::string title, std::string text) {
    ReaderDocument doc;
    doc.title = std::move(title);
    doc.text = normalise_breaks(std::move(text));
    const std::string_view all = doc.text;

    std::uint64_t sentence = 0;
    std::size_t line_start = 0;
    // With <=, an empty text still passes once as an empty line; line_start then becomes size + 1
    // and ends the loop.
    while (line_start <= all.size()) {
        std::size_t line_end = all.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = all.size();
        const std::string_view line = all.substr(line_start, line_end - line_start);
        const std::size_t first_word = doc.words.size();
        std::size_t i = 0;
        while (i < line.size()) {
            std::size_t start = i;
            // Skip white space, then take the word up to the next white space.
            while (start < line.size()) {
                const auto ch = utf8_next(line, start);
                if (!(ch.valid && is_unicode_space(ch.cp))) break;
                start += ch.len;
            }
            std::size_t end = start;
            while (end < line.size()) {
                const auto ch = utf8_next(line, end);
                if (ch.valid && is_unicode_space(ch.cp)) break;
                end += ch.len;
            }
            if (end > start) {
                const std::string_view word = line.substr(start, end - start);
                doc.words.push_back(ReaderWord{std::string(word), normalize_word(word), 0, 0, false});
            }
            i = end;
        }
        for (std::size_t k = first_word; k < doc.words.size(); ++k) {
            auto& w = doc.words[k];
            w.para_end = k + 1 == doc.words.size();
            w.sentence = sentence;
            // Raised after the word has its number, so the closing word belongs to its own
            // sentence. A line end closes a sentence even without a mark: "Hi. Go now" gets 0, 1,
            // 1, and the next line starts at 2.
            if (w.para_end || ends_sentence(w.text)) ++sentence;
        }
        line_start = line_end + 1;
    }

    const std::size_t n = doc.words.size();
    std::size_t h = 0;
    while (h < n) {
        std::size_t j = 1;
        for (;; ++j) {
            const auto& w = doc.words[h + j - 1];
            // j counts the words on the page so far. A paragraph end at word 90 is passed over and
            // one at 120 ends the page; a long paragraph is cut at a sentence end from 135 on, or
            // at 165 regardless. The last page takes what is left.
            if ((j >= kPageMinWords && w.para_end) || j >= kPageMaxWords ||
                (j >= kPageSentenceWords && ends_sentence(w.text)) || h + j == n)
                break;
        }
        const std::uint64_t page = doc.pages.size();
        for (std::size_t k = h; k < h + j; ++k) doc.words[k].page = page;
        doc.pages.push_back(PageRange{h, h + j});
        h += j;
    }
    return doc;
}

}  // namespace ombrix::reader
