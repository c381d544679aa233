#include "ui/views/studio_standins.hpp"

#include <algorithm>
#include <atomic>

namespace ombrix {
namespace {
std::atomic<std::uint64_t> g_toggle_calls{0};

std::uint64_t sentence_start(const reader::ReaderDocument& d, std::uint64_t word) {
    const std::uint64_t sentence = d.words[word].sentence;
    while (word > 0 && d.words[word - 1].sentence == sentence) --word;
    return word;
}
}  // namespace

void toggle_recording(MainApp&) { g_toggle_calls.fetch_add(1); }
std::uint64_t toggle_recording_calls() { return g_toggle_calls.load(); }

void retake_sentence(ReaderFollow& f, const reader::ReaderDocument& d) {
    if (d.words.empty()) return;
    const std::uint64_t cursor = std::min<std::uint64_t>(f.cursor, d.words.size() - 1);
    std::uint64_t start = sentence_start(d, cursor);
    if (cursor - start <= 2 && start > 0) start = sentence_start(d, start - 1);
    f.cursor = start;
    f.page = d.words[start].page;
}

bool follow_speech(ReaderFollow&, const reader::ReaderDocument&, std::uint64_t, bool, std::string_view) {
    return false;
}

}  // namespace ombrix
