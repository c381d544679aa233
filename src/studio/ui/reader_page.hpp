#pragma once
// The reader's page: words laid out one by one so each has a rectangle to highlight, click and
// scroll to. Layout and highlighting are pure; paint_reader_page draws them.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/palette.hpp"
#include "studio/document/reader_document.hpp"

namespace ombrix {

struct MainApp;

struct PageMetrics {
    float line_height, word_gap, para_gap;
};
[[nodiscard]] PageMetrics page_metrics(float font_size);

struct WordSlot {
    std::uint64_t index;  // in the document
    float x, y, width;
    bool para_end;
    std::uint64_t sentence;
};
struct PageLayout {
    std::vector<WordSlot> slots;
    float width = 0, height = 0;
};
// measure: the text's width at the font size, on one line.
[[nodiscard]] PageLayout layout_reader_page(std::span<const reader::ReaderWord> words, std::uint64_t page_start,
                                            float available_width, float visible_height, float font_size,
                                            const std::function<float(std::string_view)>& measure);

enum class WordLook : std::uint8_t { Current, Next, Sentence, Plain };
[[nodiscard]] WordLook word_look(std::uint64_t index, std::uint64_t sentence, std::uint64_t cursor,
                                 std::optional<std::uint64_t> cursor_sentence);
// Words before the cursor fade; the rest keep the full text colour.
[[nodiscard]] bool word_read(std::uint64_t index, std::uint64_t cursor) ;

// Draws the page of the document at app.reader_follow.page inside the current scroll area.
void paint_reader_page(MainApp& app, const Palette& pal, std::uint64_t page_index, float visible_height);

}  // namespace ombrix
