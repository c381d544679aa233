// Speech follow over small hand-made documents: matching, keys, hypothesis growth, phrase
// search, page turns and retake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio/speech/follow.hpp"

namespace ombrix {
namespace {

using reader::ReaderDocument;

// Words split at blanks; "|" starts a new page; a word ending in "." ends its sentence.
ReaderDocument make_doc(const std::string& layout) {
    ReaderDocument d;
    std::uint64_t sentence = 0, page = 0;
    std::size_t page_start = 0;
    std::size_t i = 0;
    while (i < layout.size()) {
        while (i < layout.size() && layout[i] == ' ') ++i;
        // With no blank left, the token runs to the end of the layout, so the last word needs no
        // trailing blank.
        std::size_t e = layout.find(' ', i);
        if (e == std::string::npos) e = layout.size();
        const std::string tok = layout.substr(i, e - i);
        i = e;
        // Trailing blanks leave an empty token with i at the end; skipping it ends the loop
        // without adding a word.
        if (tok.empty()) continue;
        if (tok == "|") {
            // A page is a half-open range of word indices: "one two three four | five" closes the
            // first page as {0, 4}, and "five" becomes word 4.
            d.pages.push_back({page_start, d.words.size()});
            page_start = d.words.size();
            ++page;
            continue;
        }
        // The word is stored before the full stop is looked at, so "king." still belongs to the
        // sentence it ends.
        d.words.push_back({tok, reader::normalize_word(tok), sentence, page, false});
        if (tok.back() == '.') ++sentence;
    }
    // The last page has no "|" after it and is closed here; an empty layout gets no page at all.
    if (!d.words.empty()) d.pages.push_back({page_start, d.words.size()});
    return d;
}

std::string numbered(std::size_t from, std::size_t n) {
    static const char* names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                  "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
    std::string s;
    for (std::size_t k = 0; k < n; ++k) {
        // The number rises each time the 16 names run out, which keeps the words distinct: index
        // 17 gives "bravo1".
        s += names[(from + k) % 16];
        s += std::to_string((from + k) / 16);
        s += ' ';
    }
    return s;
}

TEST(SpeechFollow, WordsMatchTable) {
    struct Case {
        const char* heard;
        const char* doc;
        bool match;
    };
    // Tolerance grows with length. Two changed letters pass in seven ("abcdefg") but not in six
    // ("abcdef"), and one changed letter in three ("cat" / "car") is refused. Short pairs can
    // still match by sound: "jas" and "jazz" share the key "jas". Two empty words do not match,
    // although they are equal.
    const std::vector<Case> cases{
        {"fone", "phone", true},       {"recieve", "receive", true},  {"cat", "car", false},
        {"", "", false},               {"a", "a", true},              {"an", "on", false},
        {"kwik", "quick", true},       {"jas", "jazz", true},         {"sat", "sad", false},
        {"lamps", "lamp", true},       {"harbor", "harbour", true},   {"keepers", "keeper", true},
        {"stairs", "stars", true},     {"morning", "mourning", true}, {"tale", "table", true},
        {"abcdefg", "abxdexg", true},  {"abcdef", "abxdex", false},   {"waters", "water", true},
    };
    for (const auto& c : cases) EXPECT_EQ(words_match(c.heard, c.doc), c.match) << c.heard << " / " << c.doc;
}

TEST(SpeechFollow, PhoneticKeyTable) {
    // The rows also fix the order of the rules. "ph" becomes "f" before doubles collapse, so
    // "pphh" gives "pfh"; "c" becomes "k" before they collapse, so "cckk" gives a single "k". A
    // final "e" is dropped from "cake" but kept in three-letter words such as "the" and "ace".
    const std::vector<std::pair<const char*, const char*>> cases{
        {"phone", "fon"},   {"fone", "fon"},    {"quick", "kwik"}, {"kwik", "kwik"}, {"jazz", "jas"},
        {"jas", "jas"},     {"the", "the"},     {"free", "fre"},    {"cake", "kak"},  {"pphh", "pfh"},
        {"cckk", "k"},      {"", ""},           {"queue", "kweu"}, {"shore", "shor"}, {"ace", "ake"},
    };
    for (const auto& [w, k] : cases) EXPECT_EQ(phonetic_key(w), k) << w;
}

TEST(SpeechFollow, EventsThatChangeNothing) {
    ReaderFollow f;
    // A cursor that no document could justify shows that the empty document returns before any
    // clamping to the last word.
    f.cursor = 7;
    EXPECT_FALSE(follow_speech(f, ReaderDocument{}, 1, true, "hello world"));
    EXPECT_EQ(f.cursor, 7u) << "an empty document leaves the cursor as it was";
    EXPECT_TRUE(f.heard.empty());

    const auto doc = make_doc("once upon a time there was a king.");
    f = {};
    f.heard = "before";
    f.heard_words = {"once"};
    f.utterance = 3;
    for (const char* blank : {"", "   ", "\t\n"}) {
        // Even a final result with a new utterance number is ignored when its text is blank, so
        // the words already handled for utterance 3 survive.
        EXPECT_FALSE(follow_speech(f, doc, 9, true, blank));
        EXPECT_EQ(f.heard, "before");
        EXPECT_EQ(f.heard_words, std::vector<std::string>{"once"});
        EXPECT_EQ(f.utterance, 3u);
    }
    EXPECT_FALSE(follow_speech(f, doc, 9, true, "\u2014 --"));
    EXPECT_EQ(f.heard, "\u2014 --") << "tokens that normalise to nothing still show as heard";
    // Just the display text changes: with no usable word, the event does not start utterance 9 or
    // reset the handled words.
    EXPECT_EQ(f.heard_words, std::vector<std::string>{"once"});
    EXPECT_EQ(f.utterance, 3u);
}

TEST(SpeechFollow, HeardKeepsTheLastNineTokens) {
    const auto doc = make_doc(numbered(0, 20));
    ReaderFollow f;
    (void)follow_speech(f, doc, 1, false, "a  b c d e f g h i j k");
    // Of eleven tokens, "a" and "b" drop off the front, and the double blank does not count as a
    // token.
    EXPECT_EQ(f.heard, "c d e f g h i j k");
    f.cursor = 500;
    (void)follow_speech(f, doc, 2, false, "zzz");
    // The clamp does not depend on a match: "zzz" is nowhere in the document, yet 500 becomes 19,
    // the last of 20 words.
    EXPECT_EQ(f.cursor, 19u) << "a cursor beyond the end is put on the last word";
}

TEST(SpeechFollow, CandidateOffsetsByWordLength) {
    // Cursor on 10; "the" may land on 11, 10, 12 or 13; "to" only on 11 or 10.
    struct Case {
        std::size_t doc_at;  // where the heard word sits in the document
        const char* word;
        std::uint64_t cursor;  // after the event
    };
    // The rows at 14 and 9 are the first positions out of reach for "the": four ahead and one
    // behind. A two-letter word loses offsets +2 and +3 as well, so "to" at 12 leaves the cursor
    // on 10.
    const std::vector<Case> cases{
        {11, "the", 11}, {10, "the", 10}, {12, "the", 12}, {13, "the", 13}, {14, "the", 10}, {9, "the", 10},
        {11, "to", 11},  {10, "to", 10},  {12, "to", 10},  {13, "to", 10},
    };
    for (const auto& c : cases) {
        std::string layout;
        // The heard word replaces filler i rather than being inserted, so every other word keeps
        // its index.
        for (std::size_t i = 0; i < 30; ++i) layout += (i == c.doc_at ? std::string(c.word) : "x" + std::to_string(i)) + " ";
        const auto doc = make_doc(layout);
        ReaderFollow f;
        f.cursor = 10;
        const bool moved = follow_speech(f, doc, 1, false, c.word);
        EXPECT_EQ(f.cursor, c.cursor) << c.word << " at " << c.doc_at;
        // The return value means "matched", not "cursor changed": a hit on word 10 itself returns
        // true with the cursor still on 10.
        EXPECT_EQ(moved, c.cursor != 10 || c.doc_at == 10) << c.word << " at " << c.doc_at;
    }
}

TEST(SpeechFollow, GrowingHypothesesHandleEachWordOnce) {
    const auto doc = make_doc("once upon a time there lived a king.");
    ReaderFollow f;
    f.cursor = 0;
    // "once" sits at 0: offset 0 is tried after +1, so the cursor stays on 0 and counts as a move.
    EXPECT_TRUE(follow_speech(f, doc, 4, false, "once"));
    EXPECT_EQ(f.cursor, 0u);
    EXPECT_FLOAT_EQ(f.lock_glow, kLockGlowSeconds);
    // "once" is already in heard_words, so just "upon" is handled, and it matches at offset +1
    // from cursor 0.
    EXPECT_TRUE(follow_speech(f, doc, 4, false, "once upon"));
    EXPECT_EQ(f.cursor, 1u);
    EXPECT_TRUE(follow_speech(f, doc, 4, false, "once upon a"));
    EXPECT_EQ(f.cursor, 2u);
    EXPECT_EQ(f.heard_words, (std::vector<std::string>{"once", "upon", "a"}));
    // A repeated hypothesis brings no new word: only the phrase search runs, and it finds the
    // phrase where the cursor already is.
    EXPECT_TRUE(follow_speech(f, doc, 4, false, "once upon a"));
    EXPECT_EQ(f.cursor, 2u);

    // The final result brings no new word, so the phrase search runs and finds "once upon a"
    // ending where the cursor already is.
    EXPECT_TRUE(follow_speech(f, doc, 4, true, "once upon a"));
    EXPECT_EQ(f.cursor, 2u);
    // A final result clears the handled words but keeps the utterance number.
    EXPECT_TRUE(f.heard_words.empty());
    EXPECT_EQ(f.utterance, 4u);

    // A new utterance skips nothing, even with the same words.
    EXPECT_TRUE(follow_speech(f, doc, 5, false, "time"));
    EXPECT_EQ(f.cursor, 3u);
}

TEST(SpeechFollow, RewrittenHypothesisReHandlesFromTheChange) {
    const auto doc = make_doc("red green blue green yellow purple");
    ReaderFollow f;
    EXPECT_TRUE(follow_speech(f, doc, 1, false, "red grain"));
    const auto after_first = f.cursor;
    EXPECT_TRUE(follow_speech(f, doc, 1, false, "red green blue"));
    // The shared prefix is "red" alone, so handling restarts at "green". It lands on 1 whether the
    // cursor was left on 0 or 1, because offset 0 is tried before +2, where the second "green"
    // would be; "blue" then gives 2.
    EXPECT_EQ(f.cursor, 2u) << "from cursor " << after_first << ": green then blue handled again";
    EXPECT_EQ(f.heard_words, (std::vector<std::string>{"red", "green", "blue"}));
}

TEST(SpeechFollow, PageTurnsOnTheLastWordOfAPage) {
    const auto doc = make_doc("one two three four | five six seven | eight");
    ReaderFollow f;
    f.cursor = 2;
    EXPECT_TRUE(follow_speech(f, doc, 1, false, "four"));
    // "four" is word 3, the end of the range {0, 4}, so the cursor goes on to 4 and f.page follows
    // it.
    EXPECT_EQ(f.cursor, 4u) << "the last word of a page puts the cursor on the next page's first";
    EXPECT_EQ(f.page, 1u);
    // Set by hand to "seven", the last word of its page, which places "eight" at offset +1.
    f.cursor = 6;
    EXPECT_TRUE(follow_speech(f, doc, 2, false, "eight"));
    EXPECT_EQ(f.cursor, 7u) << "the document's last word keeps the cursor on it";
    EXPECT_EQ(f.page, 2u);
}

TEST(SpeechFollow, PhraseSearchPrefersTheNearerAndEarlierMatch) {
    // Cursor on 20; "kilo lima mike" occurs ending at 15 and at 25 (both 5 away): the earlier wins.
    // The words were handled by the utterance's hypothesis, so the final result only searches.
    std::string layout;
    for (std::size_t i = 0; i < 40; ++i) {
        // The extra i += 2 together with the loop's ++i counts the three phrase words, so the
        // phrase fills 13 to 15 and 23 to 25 and the fillers keep their own indices.
        if (i == 13 || i == 23) layout += "kilo lima mike ", i += 2;
        else layout += "w" + std::to_string(i) + " ";
    }
    const auto doc = make_doc(layout);
    ReaderFollow f;
    f.cursor = 20;
    // Utterance and words must equal those of the event below. Otherwise the words would be
    // handled one by one: "kilo" at 23 is offset +3 from 20, and "lima" and "mike" would carry the
    // cursor on to 25.
    f.utterance = 1;
    f.heard_words = {"kilo", "lima", "mike"};
    EXPECT_TRUE(follow_speech(f, doc, 1, true, "kilo lima mike"));
    EXPECT_EQ(f.cursor, 15u);
}

TEST(SpeechFollow, PhraseSearchTries) {
    // Document: 100 distinct words; the heard phrase is placed at chosen positions.
    auto doc_with = [](std::size_t at, const std::vector<std::string>& phrase) {
        std::string layout;
        for (std::size_t i = 0; i < 100;) {
            // The phrase fills positions at to at + size - 1, and a match puts the cursor on its
            // last word: three words at 92 give 94.
            if (i == at) {
                for (const auto& w : phrase) layout += w + " ";
                i += phrase.size();
            } else {
                layout += "w" + std::to_string(i++) + " ";
            }
        }
        return make_doc(layout);
    };
    struct Case {
        const char* what;
        std::size_t at;
        std::vector<std::string> phrase;
        const char* heard;
        std::uint64_t cursor;  // from 50
    };
    // Each phrase lies well beyond the +3 reach of single-word matching from 50, so a changed
    // cursor comes from the phrase search. The window is 32 to 94. At 93 the last word falls on
    // 95, outside it; at 30 the words "bravo" and "kilo" fall on 30 and 31, so the fallback to the
    // last two words finds nothing either.
    const std::vector<Case> cases{
        {"three words, last word at cursor+44", 92, {"bravo", "kilo", "papa"}, "bravo kilo papa", 94},
        {"three words past the window", 93, {"bravo", "kilo", "papa"}, "bravo kilo papa", 50},
        {"three words, first at cursor-18", 32, {"bravo", "kilo", "papa"}, "bravo kilo papa", 34},
        {"three words, first two before cursor-18", 30, {"bravo", "kilo", "papa"}, "bravo kilo papa", 50},
        {"the last two when three do not match", 70, {"kilo", "papa"}, "bravo kilo papa", 71},
        {"two short words are not searched", 70, {"big", "cat"}, "the big cat", 50},
        {"one long word of two suffices", 70, {"big", "catch"}, "big catch", 71},
        {"one word alone is not searched", 70, {"oscar"}, "oscar", 50},
    };
    for (const auto& c : cases) {
        const auto doc = doc_with(c.at, c.phrase);
        ReaderFollow f;
        f.cursor = 50;
        (void)follow_speech(f, doc, 1, true, c.heard);
        EXPECT_EQ(f.cursor, c.cursor) << c.what;
    }
}

TEST(SpeechFollow, RetakeTable) {
    // Sentences of five words each: 0..4, 5..9, ..., 20..24 (sentence 4).
    std::string layout;
    for (int s = 0; s < 5; ++s) layout += "aa bb cc dd ee. ";
    const auto doc = make_doc(layout);
    struct Case {
        std::uint64_t from, to;
    };
    // On the first three words of a sentence, retake goes to the start of the previous one (22
    // gives 15); from the fourth word on, it goes to the start of the current one (23 gives 20).
    // The first sentence has none before it, so 2 gives 0. A cursor of 99 is first put on the last
    // word, 24, and so gives 20.
    const std::vector<Case> cases{{20, 15}, {21, 15}, {22, 15}, {23, 20}, {24, 20},
                                  {0, 0},   {2, 0},   {4, 0},   {99, 20}};
    for (const auto& c : cases) {
        ReaderFollow f;
        f.cursor = c.from;
        // Text and glow are preset to show that a retake moves the cursor without touching what
        // the speech events left behind.
        f.heard = "kept";
        f.lock_glow = 0.3f;
        retake_sentence(f, doc);
        EXPECT_EQ(f.cursor, c.to) << "from " << c.from;
        EXPECT_EQ(f.page, 0u);
        EXPECT_EQ(f.heard, "kept");
        EXPECT_FLOAT_EQ(f.lock_glow, 0.3f);
    }
    ReaderFollow empty;
    // With no words there is no sentence to go back to, so the cursor stays at 3 instead of being
    // clamped or reset to 0.
    empty.cursor = 3;
    retake_sentence(empty, ReaderDocument{});
    EXPECT_EQ(empty.cursor, 3u);
}

}  // namespace
}  // namespace ombrix
