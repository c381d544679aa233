/*
 * Turns vocabulary text into phrases and the phrases into a trigram model written as ARPA text.
 * Phrases are split into lower-case words, and those with only known words are counted as single
 * words, pairs and triples. Probabilities are then built from the lowest order up, because each
 * order's back-off weights need the probabilities of the order below. The text is written last,
 * when the size of each order is known.
 */
#include "vocab_lm.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace ombrix::stt {
namespace {

// Plain comparisons work for UTF-8 bytes too, which may be negative as char.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

using Gram = std::vector<std::string>;

constexpr double kDiscount = 0.5;

// ARPA files hold base-10 logs, with -99 standing for a probability of zero.
double log10p(double p) { return p > 0 ? std::log10(p) : -99.0; }

}  // namespace

std::vector<std::string> vocabulary_phrases(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The limit counts kept phrases, so blank lines do not use it up. After a final newline i
    // equals text.size(), and that last empty line ends the loop.
    while (i <= text.size() && out.size() < kMaxVocabularyLines) {
        std::size_t e = text.find('\n', i);
        if (e == std::string_view::npos) e = text.size();
        const auto line = trim(text.substr(i, e - i));
        if (!line.empty()) out.emplace_back(line);
        if (e == text.size()) break;
        i = e + 1;
    }
    return out;
}

std::vector<std::string> read_vocabulary(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> phrases;
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        phrases = vocabulary_phrases(ss.str());
    }
    if (phrases.empty()) phrases.emplace_back(kDefaultPhrase);
    return phrases;
}

std::vector<std::string> phrase_words(std::string_view phrase) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : phrase) {
        if (blank(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            cur.clear();
        } else {
            // Only ASCII letters are lowered; the bytes of other UTF-8 characters pass through
            // unchanged.
            cur += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

ScriptModel build_script_model(const std::vector<std::string>& phrases,
                               const std::function<bool(const std::string&)>& known) {
    ScriptModel m;
    std::map<std::string, double> uni;
    std::map<Gram, double> bi, tri;
    std::set<std::string> unknown;
    for (const auto& p : phrases) {
        const auto ws = phrase_words(p);
        if (ws.empty()) continue;
        bool ok = true;
        // The loop goes on after an unknown word, so that left_out names all of the phrase's
        // unknown words.
        for (const auto& w : ws)
            if (!known(w)) {
                unknown.insert(w);
                ok = false;
            }
        if (!ok) continue;
        for (const auto& w : ws) uni[w] += 1;
        // Adding to i, rather than subtracting from the unsigned size, keeps one-word phrases from
        // wrapping round.
        for (std::size_t i = 0; i + 1 < ws.size(); ++i) bi[{ws[i], ws[i + 1]}] += 1;
        for (std::size_t i = 0; i + 2 < ws.size(); ++i) tri[{ws[i], ws[i + 1], ws[i + 2]}] += 1;
    }
    m.left_out.assign(unknown.begin(), unknown.end());
    if (uni.empty()) return m;

    // Unigrams: add-one over the words, with the sentence end as one more word.
    double total = 0;
    // For the phrases "a b" and "a c", total is 3 + 2 + 2 + 1 = 8, so a gets 3/8, b and c 2/8
    // each, and the sentence end 1/8.
    for (const auto& [w, c] : uni) total += c + 1;
    total += 1;
    std::map<std::string, double> p1;
    for (const auto& [w, c] : uni) p1[w] = (c + 1) / total;
    const double p_end = 1 / total;

    // Absolute discounting with back-off to the next lower order.
    auto backoff = [](const std::map<Gram, double>& grams, std::size_t order, auto lower) {
        std::map<Gram, double> hist_count, hist_types, hist_lower_mass;
        for (const auto& [g, c] : grams) {
            Gram h(g.begin(), g.begin() + static_cast<long>(order - 1));
            hist_count[h] += c;
            hist_types[h] += 1;
            // Sums what the lower order already gives to the words seen after h; the lower order
            // sees the gram without its first word.
            hist_lower_mass[h] += lower(Gram(g.begin() + 1, g.end()));
        }
        std::map<Gram, double> prob, alpha;
        for (const auto& [g, c] : grams) {
            Gram h(g.begin(), g.begin() + static_cast<long>(order - 1));
            prob[g] = (c - kDiscount) / hist_count[h];
        }
        for (const auto& [h, n] : hist_count) {
            // The discount taken from the seen grams is shared among unseen followers in
            // proportion to their lower-order probability. With "a b" and "a c", each pair gets (1
            // - 0.5) / 2 = 0.25, left is 0.5 * 2 / 2 = 0.5, rest is 1 - (0.25 + 0.25) = 0.5, and
            // alpha is 1. The floor keeps the divisor above zero.
            const double left = kDiscount * hist_types[h] / n;
            const double rest = std::max(1 - hist_lower_mass[h], 1e-6);
            alpha[h] = left / rest;
        }
        return std::pair{prob, alpha};
    };
    auto uni_p = [&](const Gram& g) { return p1.at(g[0]); };
    auto [p2, a1] = backoff(bi, 2, uni_p);
    auto bi_p = [&](const Gram& g) {
        if (auto it = p2.find(g); it != p2.end()) return it->second;
        auto a = a1.find(Gram{g[0]});
        return (a != a1.end() ? a->second : 1.0) * p1.at(g[1]);
    };
    auto [p3, a2] = backoff(tri, 3, bi_p);

    std::string& out = m.arpa;
    out += "\\data\\\n";
    // The two extra unigrams are the sentence marks written below.
    out += fmt::format("ngram 1={}\n", uni.size() + 2);
    if (!p2.empty()) out += fmt::format("ngram 2={}\n", p2.size());
    if (!p2.empty() && !p3.empty()) out += fmt::format("ngram 3={}\n", p3.size());
    out += "\n\\1-grams:\n";
    out += fmt::format("{:.6f} </s>\n", log10p(p_end));
    out += "-99.000000 <s> 0.000000\n";
    for (const auto& [w, p] : p1) {
        m.words.push_back(w);
        auto a = a1.find(Gram{w});
        // A word that starts no pair has no weight of its own; 0.0 is the log of 1.
        out += fmt::format("{:.6f} {} {:.6f}\n", log10p(p), w, a != a1.end() ? log10p(a->second) : 0.0);
    }
    if (!p2.empty()) {
        out += "\n\\2-grams:\n";
        for (const auto& [g, p] : p2) {
            out += fmt::format("{:.6f} {} {}", log10p(p), g[0], g[1]);
            // Back-off weights belong only on orders that have a higher one above them, so pairs
            // carry one only when triples follow.
            if (!p3.empty()) {
                auto a = a2.find(g);
                out += fmt::format(" {:.6f}", a != a2.end() ? log10p(a->second) : 0.0);
            }
            out += '\n';
        }
        if (!p3.empty()) {
            out += "\n\\3-grams:\n";
            for (const auto& [g, p] : p3) out += fmt::format("{:.6f} {} {} {}\n", log10p(p), g[0], g[1], g[2]);
        }
    }
    out += "\n\\end\\\n";
    return m;
}

}  // namespace ombrix::stt
