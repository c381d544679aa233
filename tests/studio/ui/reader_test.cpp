// The reader's decisions: page layout, highlighting, page navigation, loading and the dialog's
// arguments.
#include <gtest/gtest.h>

#include "platform/os/file_dialog.hpp"
#include "shell/main_app.hpp"
#include "studio/ui/reader_load.hpp"
#include "studio/ui/reader_page.hpp"
#include "studio/ui/reader_view.hpp"

namespace ombrix {
namespace {

std::vector<reader::ReaderWord> words_of(const std::string& text) {
    return reader::build_reader_document("t", text).words;
}
// Ten units per byte makes the positions easy to work out by hand: "aaaa" is 40 wide. It counts
// bytes, so it suits ASCII text.
float ten_per_char(std::string_view s) { return 10.0f * static_cast<float>(s.size()); }

TEST(ReaderPage, MetricsAtTheEndsOfTheRange) {
    // The middle size is 18.5 points; 28 and 13 are the largest and smallest sizes that
    // reader_font_step allows. The three metrics are whole numbers at these sizes.
    const PageMetrics a = page_metrics(18.5f), b = page_metrics(28), c = page_metrics(13);
    EXPECT_EQ((std::array{a.line_height, a.word_gap, a.para_gap}), (std::array{30.0f, 6.0f, 10.0f}));
    EXPECT_EQ((std::array{b.line_height, b.word_gap, b.para_gap}), (std::array{45.0f, 10.0f, 15.0f}));
    EXPECT_EQ((std::array{c.line_height, c.word_gap, c.para_gap}), (std::array{21.0f, 4.0f, 7.0f}));
}

TEST(ReaderPage, WrapsParagraphsAndOverlongWords) {
    // 18.5 pt: line 30, gap 6, paragraph gap 10; W = 300 so the right limit is 292.
    auto w = words_of("aaaa bbbb\n\ncccc " + std::string(40, 'x') + " dd");
    auto lay = layout_reader_page(w, 7, 300, 100, 18.5f, ten_per_char);
    // The slots are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(lay.slots.size(), 5u);
    // The second argument is the document index of the page's first word, so slots carry document
    // indexes and not positions on the page.
    EXPECT_EQ(lay.slots[0].index, 7u);
    EXPECT_EQ(lay.slots[0].x, 4);
    EXPECT_EQ(lay.slots[1].x, 50);  // 4 + 40 + 6
    EXPECT_EQ(lay.slots[1].y, 6);
    // The first line is at 6, and 6 + 30 + 10 = 46.
    EXPECT_EQ(lay.slots[2].y, 46) << "a paragraph end: one line and a paragraph gap lower";
    EXPECT_EQ(lay.slots[3].x, 4) << "an overlong word starts its own line";
    EXPECT_EQ(lay.slots[3].y, 76);
    EXPECT_EQ(lay.slots[4].y, 106) << "and the next word goes below it";
    EXPECT_EQ(lay.height, 192);  // the last word ends its paragraph too: 106 + 40, then + 30 + 16
    // A page with little text still fills the height it was given.
    EXPECT_EQ(layout_reader_page(words_of("a b"), 0, 100, 400, 18.5f, ten_per_char).height, 400);
    // The width has a lower limit: 100 was asked for and 200 is used.
    EXPECT_EQ(layout_reader_page(words_of("a b"), 0, 100, 400, 18.5f, ten_per_char).width, 200);
}

TEST(ReaderPage, HighlightRules) {
    // The arguments are the word's index and sentence, then the cursor and its sentence. The
    // cursor's own word wins over the sentence highlight.
    EXPECT_EQ(word_look(5, 1, 5, 1u), WordLook::Current);
    // The word after the cursor is marked as next even when it opens another sentence.
    EXPECT_EQ(word_look(6, 2, 5, 1u), WordLook::Next);
    EXPECT_EQ(word_look(3, 1, 5, 1u), WordLook::Sentence);
    EXPECT_EQ(word_look(9, 2, 5, 1u), WordLook::Plain);
    // Word 0 equals the cursor here, yet without a sentence for the cursor nothing is highlighted.
    EXPECT_EQ(word_look(0, 0, 0, std::nullopt), WordLook::Plain) << "cursor outside the document";
    EXPECT_TRUE(word_read(4, 5));
    // The word under the cursor doesn't count as read yet.
    EXPECT_FALSE(word_read(5, 5));
}

TEST(ReaderView, PageNavTextAndFontSteps) {
    // Page and word are counted from zero and shown from one. An empty document still reads as
    // word 1 of 1 and as complete, which avoids a division by zero words.
    EXPECT_EQ(page_nav_text(0, 1, 0, 0), "PAGE 01 / 01  \u00B7  WORD 001 / 001  \u00B7  100%");
    // The percentage is padded to three places, so the text keeps its length as the reading goes
    // on.
    EXPECT_EQ(page_nav_text(0, 3, 0, 450), "PAGE 01 / 03  \u00B7  WORD 001 / 450  \u00B7    0%");
    EXPECT_EQ(page_nav_text(2, 3, 449, 450), "PAGE 03 / 03  \u00B7  WORD 450 / 450  \u00B7  100%");
    // Steps are held within 13 and 28: 13 - 1.5 stays at 13, and 27.5 + 1.5 = 29 becomes 28.
    EXPECT_EQ(reader_font_step(13, -1.5f), 13);
    EXPECT_EQ(reader_font_step(27.5f, 1.5f), 28);
    EXPECT_EQ(reader_font_step(reader_font_step(reader_font_step(18.5f, 1.5f), 1.5f), 1.5f), 23);
    // A drag of -1000 goes far past the 554 it starts from, so the ratio is held at its lower
    // limit.
    EXPECT_EQ(studio_ratio_after_drag(554, -1000, 880), 0.42f);
}

TEST(ReaderView, FollowBadge) {
    ReaderFollow f;
    f.listening = true;
    EXPECT_EQ(follow_badge(f, true), FollowBadge::Listening);
    EXPECT_EQ(follow_badge(f, false), FollowBadge::Ready) << "never LISTENING with FOLLOW off";
    // The listening flag is still set, so this shows that a glowing word lock takes precedence
    // over it.
    f.lock_glow = 0.2f;
    EXPECT_EQ(follow_badge(f, true), FollowBadge::WordLock);
}

TEST(ReaderLoad, EveryRoadPutsTheCursorOnTheFirstWordAndSaysWhatLoaded) {
    MainApp app;
    // Left over from an earlier document. Loading must reset the cursor and leave the editor, or
    // the old position would point into the new text.
    app.reader_follow.cursor = 40;
    app.reader_editing = true;
    std::string text;
    // The space after the last word must not add an empty word to the count of 300.
    for (int i = 0; i < 300; ++i) text += "w" + std::to_string(i) + " ";
    set_reader_document(app, "Long", text, "/books/long.txt");
    EXPECT_EQ(*app.reader_message, "Loaded Long (300 words \u00B7 2 pages)");
    EXPECT_FALSE(app.reader_message_is_error);
    EXPECT_EQ(app.settings().reader_path, "/books/long.txt");
    EXPECT_EQ(app.settings().reader_word_idx, 0u);
    EXPECT_EQ(app.reader_follow.cursor, 0u);
    EXPECT_FALSE(app.reader_editing);
    EXPECT_TRUE(app.reader_scroll_request);

    // Far more pages than there are: the turn stops at the last page, index 1. The cursor moves to
    // that page's first word, 165, so the first page holds words 0 to 164.
    turn_reader_page(app, 7);
    EXPECT_EQ(app.reader_follow.page, 1u);
    EXPECT_EQ(app.reader_follow.cursor, 165u);

    // Paste: blank text changes nothing; a word keeps its spaces in the stored text.
    paste_reader_text(app, " \n \n ");
    // A null pointer is accepted like blank text, and the title checked next must still be the old
    // one.
    paste_reader_text(app, nullptr);
    EXPECT_EQ(app.settings().reader_title, "Long");
    paste_reader_text(app, "  word  ");
    EXPECT_EQ(app.settings().reader_title, "Clipboard Script");
    EXPECT_EQ(app.settings().reader_text, "  word  ");
    EXPECT_EQ(app.reader_document.words.size(), 1u);
    // Pasted text has no file behind it, so the path of the earlier book must go.
    EXPECT_EQ(app.settings().reader_path, "");

    // DONE with a single space and no stored title: an empty custom script.
    app.settings().reader_title = "";
    app.reader_edit_text = " ";
    finish_reader_edit(app);
    EXPECT_EQ(*app.reader_message, "Loaded Custom Script (0 words \u00B7 1 pages)");
    // An empty document still has one page, so there is nowhere to turn to, and the cursor stays
    // at 0 although no word is there.
    turn_reader_page(app, 1);
    EXPECT_EQ(app.reader_follow.page, 0u);
    EXPECT_EQ(app.reader_follow.cursor, 0u);
}

TEST(ReaderLoad, SamplesHaveTheirShapes) {
    const auto& s = reader_samples();
    EXPECT_EQ(s[0].title, kSampleTitle);
    for (const auto& sample : s) {
        // Names the sample in a failure message, since the checks run in a loop.
        SCOPED_TRACE(std::string(sample.label));
        const auto doc = reader::build_reader_document(std::string(sample.title), std::string(sample.text));
        EXPECT_GT(doc.words.size(), 90u);
        EXPECT_LT(doc.words.size(), 200u);
        // Text without a separator is one block, and each pair of newlines adds one, so four
        // blocks mean three separators. Three newlines in a row would count twice, because every
        // position is tested.
        std::size_t blocks = 1;
        for (std::size_t i = 0; i + 1 < sample.text.size(); ++i) blocks += sample.text.substr(i, 2) == "\n\n";
        EXPECT_EQ(blocks, 4u);
    }
}

TEST(FileDialog, ArgumentsCarryTheFiltersAsSeparateWords) {
    // Each filter is one argument in zenity's form of a name, a bar and the patterns. The spaces,
    // brackets and stars reach it literally, as separate vector elements with no quoting added.
    const auto argv = file_dialog::dialog_argv("Open Book", {{"Books", {"*.txt", "*.pdf"}}, {"All Files (*.*)", {"*"}}});
    EXPECT_EQ(argv, (std::vector<std::string>{"zenity", "--file-selection", "--title=Open Book",
                                              "--file-filter=Books | *.txt *.pdf", "--file-filter=All Files (*.*) | *"}));
}

}  // namespace
}  // namespace ombrix
