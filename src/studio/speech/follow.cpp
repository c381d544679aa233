/*
 * Follows a speaker through a document by matching recognised words against the document's
 * normalised words. follow_speech takes each result, skips the words already handled in the same
 * utterance, and lets step_word try the rest just ahead of the cursor. If none of them matches,
 * phrase_search looks for the last two or three words in a window around the cursor. Both routes
 * compare through words_match and set the position through move_to, which keeps cursor and page in
 * agreement. All state between calls lives in ReaderFollow.
 */
#include "studio/speech/follow.hpp"

#include <algorithm>
#include <cstdlib>

#include "studio/document/text.hpp"

namespace ombrix {
namespace {

using reader::ReaderDocument;

constexpr std::size_t kHeardTokens = 9;
constexpr std::uint64_t kWindowBefore = 18;
constexpr std::uint64_t kWindowAfter = 45;

// The tokens are views into text and are valid only as long as it is. Bytes that are not valid
// UTF-8 count as part of a token.
std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_token = false;
    while (i < text.size()) {
        const auto c = reader::utf8_next(text, i);
        const bool space = c.valid && reader::is_unicode_space(c.cp);
        if (space && in_token) {
            out.push_back(text.substr(start, i - start));
            in_token = false;
        } else if (!space && !in_token) {
            start = i;
            in_token = true;
        }
        i += c.len;
    }
    if (in_token) out.push_back(text.substr(start));
    return out;
}

// Needs u to be a valid word index. A match on the last word of a page goes one further, so the
// page turns as that word is spoken: if word 99 ends page 0, the cursor lands on word 100 and page
// 1.
void move_to(ReaderFollow& f, const ReaderDocument& doc, std::uint64_t u) {
    const auto& w = doc.words;
    if (u + 1 < w.size() && w[u + 1].page != w[u].page) ++u;
    f.cursor = u;
    f.page = w[u].page;
    f.lock_glow = kLockGlowSeconds;
}

// The word of `heard` at the cursor's next few places; true when it moved the cursor.
bool step_word(ReaderFollow& f, const ReaderDocument& doc, std::string_view w) {
    // Offsets from the cursor in order of preference: the next word, the current one again, then
    // one or two words skipped. Words under 3 bytes may not skip, since words like "a" or "of"
    // recur so often that they would pull the cursor ahead.
    static constexpr int kLong[] = {1, 0, 2, 3};
    static constexpr int kShort[] = {1, 0};
    const bool long_word = w.size() >= 3;
    const int* offs = long_word ? kLong : kShort;
    const std::size_t n = long_word ? 4 : 2;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t cand = f.cursor + static_cast<std::uint64_t>(offs[k]);
        if (cand >= doc.words.size()) continue;
        if (words_match(w, doc.words[cand].norm)) {
            move_to(f, doc, cand);
            return true;
        }
    }
    return false;
}

// The last k heard words as a run in [lo, hi); the match nearest the cursor by its last word.
bool find_phrase(ReaderFollow& f, const ReaderDocument& doc, const std::vector<std::string>& heard, std::size_t k,
                 std::uint64_t lo, std::uint64_t hi) {
    const std::size_t first = heard.size() - k;
    bool found = false;
    std::uint64_t best = 0, best_dist = 0;
    for (std::uint64_t i = lo; i + k <= hi; ++i) {
        bool all = true;
        for (std::size_t j = 0; j < k && all; ++j) all = words_match(heard[first + j], doc.words[i + j].norm);
        if (!all) continue;
        // Distance is measured from the run's last word, where the cursor would land. With the
        // cursor at 20, runs ending at 15 and 24 are 5 and 4 away, so 24 wins; on a tie the
        // earlier run stays.
        const std::uint64_t last = i + k - 1;
        const std::uint64_t dist = last > f.cursor ? last - f.cursor : f.cursor - last;
        if (!found || dist < best_dist) {
            found = true;
            best = last;
            best_dist = dist;
        }
    }
    if (found) move_to(f, doc, best);
    return found;
}

bool phrase_search(ReaderFollow& f, const ReaderDocument& doc, const std::vector<std::string>& heard) {
    const std::uint64_t n = doc.words.size();
    // The window is half open and cut to the document: cursor 100 in a long text gives [82, 145),
    // cursor 10 starts at 0.
    const std::uint64_t lo = f.cursor > kWindowBefore ? f.cursor - kWindowBefore : 0;
    const std::uint64_t hi = std::min(f.cursor + kWindowAfter, n);
    const std::size_t q = std::min<std::size_t>(heard.size(), hi - lo);
    if (q >= 3 && find_phrase(f, doc, heard, 3, lo, hi)) return true;
    if (q < 2) return false;
    const auto& a = heard[heard.size() - 2];
    const auto& b = heard[heard.size() - 1];
    // Two short words such as "in the" occur too often to fix a place, so a pair needs at least
    // one word over 3 bytes.
    if (a.size() <= 3 && b.size() <= 3) return false;
    return find_phrase(f, doc, heard, 2, lo, hi);
}

}  // namespace

bool follow_speech(ReaderFollow& f, const ReaderDocument& doc, std::uint64_t utterance, bool is_final,
                   std::string_view text) {
    if (doc.words.empty()) return false;
    // The document may have become shorter since the last call; every index below relies on this
    // limit.
    if (f.cursor >= doc.words.size()) f.cursor = doc.words.size() - 1;
    f.page = doc.words[f.cursor].page;

    const auto tokens = split_tokens(text);
    if (tokens.empty()) return false;
    f.heard.clear();
    for (std::size_t i = tokens.size() > kHeardTokens ? tokens.size() - kHeardTokens : 0; i < tokens.size(); ++i) {
        if (!f.heard.empty()) f.heard += ' ';
        f.heard += tokens[i];
    }

    std::vector<std::string> words;
    words.reserve(tokens.size());
    for (const auto t : tokens)
        if (auto w = reader::normalize_word(t); !w.empty()) words.push_back(std::move(w));
    if (words.empty()) return false;

    // A hypothesis usually repeats the previous one and adds to it. After "the old", the result
    // "the old ship" skips 2 words and steps only with "ship"; without this the repeated words
    // could push the cursor on again.
    std::size_t skip = 0;
    if (utterance == f.utterance && !f.heard_words.empty()) {
        const std::size_t m = std::min(words.size(), f.heard_words.size());
        while (skip < m && words[skip] == f.heard_words[skip]) ++skip;
    }

    bool moved = false;
    for (std::size_t i = skip; i < words.size(); ++i) moved |= step_word(f, doc, words[i]);
    // The search gets all the words, skipped ones included, because the new ones alone may be too
    // few for a phrase.
    if (!moved && words.size() >= 2) moved = phrase_search(f, doc, words);

    f.utterance = utterance;
    // Clearing after a final makes the next result start afresh even if it carries the same
    // utterance number.
    if (is_final) f.heard_words.clear();
    else f.heard_words = std::move(words);
    return moved;
}

void retake_sentence(ReaderFollow& f, const ReaderDocument& doc) {
    const auto& w = doc.words;
    if (w.empty()) return;
    if (f.cursor >= w.size()) f.cursor = w.size() - 1;
    const std::uint64_t s = w[f.cursor].sentence;
    std::uint64_t start = f.cursor;
    while (start > 0 && w[start - 1].sentence == s) --start;
    std::uint64_t target = start;
    // Within two words of the start, the previous sentence is meant. For a sentence starting at
    // word 40, cursor 42 goes back to the sentence before, cursor 43 only to 40.
    if (s > 0 && f.cursor - start <= 2) {
        target = start - 1;
        while (target > 0 && w[target - 1].sentence == s - 1) --target;
    }
    f.cursor = target;
    f.page = w[target].page;
}

// The tests loosen with length: up to 2 bytes only equality counts, a 3-byte document word may
// also match by sound, longer ones allow one edit, and those over 6 bytes allow two.
bool words_match(std::string_view heard, std::string_view doc) {
    if (heard.empty() || doc.empty()) return false;
    if (heard == doc) return true;
    if (heard.size() <= 2 || doc.size() <= 2) return false;
    if (phonetic_key(heard) == phonetic_key(doc)) return true;
    if (doc.size() <= 3) return false;
    const std::size_t d = edit_distance(heard, doc);
    return d <= 1 || (d <= 2 && doc.size() > 6);
}

// Words that sound alike should share a key: "phone" becomes "fone" and then "fon", "pizza"
// becomes "pisa". A final e is dropped only from keys over 3 bytes, so "the" keeps its own.
std::string phonetic_key(std::string_view word) {
    auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
        std::string out;
        out.reserve(s.size());
        // One pass that does not rescan its output; from must not be empty, or i would never
        // advance.
        for (std::size_t i = 0; i < s.size();) {
            if (s.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
            } else {
                out += s[i++];
            }
        }
        return out;
    };
    std::string s = replace_all(std::string(word), "ph", "f");
    s = replace_all(std::move(s), "ck", "k");
    s = replace_all(std::move(s), "qu", "kw");
    std::string key;
    key.reserve(s.size());
    for (char c : s) {
        if (c == 'c') c = 'k';
        else if (c == 'z') c = 's';
        if (key.empty() || key.back() != c) key += c;
    }
    if (key.size() > 3 && key.back() == 'e') key.pop_back();
    return key;
}

// Levenshtein distance over bytes, keeping two rows of the table. After each swap prev holds the
// row just finished, so the result is read from prev, also when a is empty.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

}  // namespace ombrix
