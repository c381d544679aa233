/*
 * Lays the words of one page out in rows and paints them with highlights that depend on the
 * reading cursor. The paint pass cuts the page's slice out of the document, turns it into slots
 * and uses those slots for highlight, hit test and text, so the three agree. It shares
 * app.reader_follow with the rest of the reader: the cursor is read once before drawing, and a
 * click moves cursor and page together afterwards. A pending scroll request is used up here.
 */
#include "studio/ui/reader_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "shell/main_app.hpp"
#include "ui/widgets/paint.hpp"

namespace ombrix {

// Whole pixels keep the rows evenly spaced: at size 20 a row is 32 high (from 32.4), the word gap
// 7 (from 6.8) and the extra paragraph gap 11.
PageMetrics page_metrics(float f) {
    return {std::round(1.62f * f), std::round(0.34f * f), std::round(0.55f * f)};
}

PageLayout layout_reader_page(std::span<const reader::ReaderWord> words, std::uint64_t page_start, float available_width,
                              float visible_height, float font_size, const std::function<float(std::string_view)>& measure) {
    const PageMetrics m = page_metrics(font_size);
    PageLayout out;
    out.width = std::max(available_width, 200.0f);
    const float right = out.width - 8;
    float x = 4, y = 6;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const float w = std::ceil(measure(words[i].text));
        // Without x > 4, a word wider than the row would leave an empty row above it. At width 200
        // and size 20 the limit is 192: words 100 and 80 wide end at 191 and stay, while a third
        // of 50 would start at 198, so it moves to x 4, y 38.
        if (x > 4 && x + w > right) {
            y += m.line_height;
            x = 4;
        }
        out.slots.push_back({page_start + i, x, y, w, words[i].para_end, words[i].sentence});
        if (words[i].para_end) {
            y += m.line_height + m.para_gap;
            x = 4;
        } else {
            x += w + m.word_gap;
        }
    }
    out.height = std::max(y + m.line_height + 16, visible_height);
    return out;
}

WordLook word_look(std::uint64_t index, std::uint64_t sentence, std::uint64_t cursor,
                   std::optional<std::uint64_t> cursor_sentence) {
    // The order matters: the cursor word belongs to its own sentence too, so it is tested first.
    // The next word keeps its look even when it starts another sentence. Without a cursor sentence
    // all words are plain.
    if (cursor_sentence && index == cursor) return WordLook::Current;
    if (cursor_sentence && index == cursor + 1) return WordLook::Next;
    if (cursor_sentence && sentence == *cursor_sentence) return WordLook::Sentence;
    return WordLook::Plain;
}

bool word_read(std::uint64_t index, std::uint64_t cursor) { return index < cursor; }

void paint_reader_page(MainApp& app, const Palette& pal, std::uint64_t page_index, float visible_height) {
    const reader::ReaderDocument& doc = app.reader_document;
    // The limit needs at least one page, as size() - 1 would wrap round at zero; with no pages the
    // span stays empty.
    if (page_index >= doc.pages.size() && !doc.pages.empty()) page_index = doc.pages.size() - 1;
    std::span<const reader::ReaderWord> words;
    std::uint64_t start = 0;
    if (!doc.pages.empty()) {
        start = doc.pages[page_index].start;
        words = std::span<const reader::ReaderWord>(doc.words).subspan(start, doc.pages[page_index].end - start);
    }
    const std::uint64_t cursor = app.reader_follow.cursor;
    std::optional<std::uint64_t> cursor_sentence;
    if (cursor < doc.words.size()) cursor_sentence = doc.words[cursor].sentence;

    const float size = app.settings().reader_font_size;
    ImFont* font = ImGui::GetFont();
    auto measure = [&](std::string_view t) { return font->CalcTextSizeA(size, FLT_MAX, 0, t.data(), t.data() + t.size()).x; };
    const PageLayout lay = layout_reader_page(words, start, ImGui::GetContentRegionAvail().x, visible_height, size, measure);
    const PageMetrics m = page_metrics(size);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Draw-list calls take no layout space; this item gives the scroll area its content height.
    ImGui::Dummy(ImVec2(lay.width, lay.height));
    ImDrawList* dl = ImGui::GetWindowDrawList();

    std::optional<ImRect> current_box;
    std::optional<std::uint64_t> clicked;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool window_hovered = ImGui::IsWindowHovered();
    for (std::size_t k = 0; k < lay.slots.size(); ++k) {
        const WordSlot& s = lay.slots[k];
        const float X = origin.x + s.x, Y = origin.y + s.y;
        const ImRect box(ImVec2(X - 3, Y), ImVec2(X + s.width + 3, Y + m.line_height - 4));
        const bool hovered = window_hovered && box.Contains(mouse);
        // At size 13 the word gap is 4 px and each box reaches 3 px past its word, so neighbours
        // overlap by 2 px; a click there goes to the later word, which overwrites the earlier.
        if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) clicked = s.index;
        const WordLook look = word_look(s.index, s.sentence, cursor, cursor_sentence);
        switch (look) {
            case WordLook::Current:
                dl->AddRectFilled(box.Min, box.Max, ui::im(pal.accent));
                current_box = box;
                break;
            case WordLook::Next:
                dl->AddRectFilled(box.Min, box.Max, ui::im_premul(ui::fade_linear(pal.accent, 0.16f)));
                dl->AddLine(ImVec2(box.Min.x, box.Max.y - 1), ImVec2(box.Max.x, box.Max.y - 1),
                            ui::im_premul(ui::fade_linear(pal.accent, 0.6f)), 1.5f);
                break;
            case WordLook::Sentence: dl->AddRectFilled(box.Min, box.Max, ui::im_premul(ui::fade_linear(pal.ink, 0.06f))); break;
            case WordLook::Plain:
                if (hovered) dl->AddRect(box.Min, box.Max, ui::im(pal.rule), 0, 0, 1.0f);
                break;
        }
        ImU32 ink = ui::im(pal.ink);
        if (look == WordLook::Current) ink = ui::im(ui::kWhite);
        else if (word_read(s.index, cursor)) ink = ui::im_premul(ui::fade_linear(pal.dim, 0.6f));
        const std::string& t = doc.words[s.index].text;
        dl->AddText(font, size, ImVec2(X, Y + 2), ink, t.data(), t.data() + t.size());
    }
    if (app.reader_scroll_request) {
        if (current_box) {
            ImRect r = *current_box;
            r.Expand(48);
            const float target = r.GetCenter().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
            ImGui::SetScrollFromPosY(target - ImGui::GetScrollY(), 0.5f);
        }
        // Cleared even when the cursor word is not on this page, so an old request cannot move the
        // view later.
        app.reader_scroll_request = false;
    }
    if (clicked && !doc.words.empty()) {
        const std::uint64_t c = std::min<std::uint64_t>(*clicked, doc.words.size() - 1);
        app.reader_follow.cursor = c;
        app.reader_follow.page = doc.words[c].page;
    }
}

}  // namespace ombrix
