// The recogniser's vocabulary reading and its script language model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "hypothesis.hpp"
#include "pronounce.hpp"
#include "vocab_lm.hpp"

namespace ombrix::stt {
namespace {

// Checks how vocabulary text becomes phrases, how phrases become an ARPA language model with
// unknown words set aside, how IPA becomes phones, and how a changing hypothesis is held steady.
// The model tests pass their own predicate for known words, so they need no dictionary.
// arpa_sections parses the model text back into maps, which lets them compare words and
// probabilities instead of raw lines.
TEST(SttVocabulary, PhrasesTable) {
    struct Case {
        std::string text;
        std::vector<std::string> phrases;
    };
    const std::vector<Case> cases{
        {"the\ncat\nthe cat", {"the", "cat", "the cat"}},
        {"  the  \r\n\n\t\ncat sat \r\n", {"the", "cat sat"}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(vocabulary_phrases(c.text), c.phrases) << c.text;

    std::string many;
    // A blank line follows each entry, so 700 phrases take 1400 lines. Ending on w599 puts the
    // limit at 600 phrases and shows that blank lines do not use it up.
    for (int i = 0; i < 700; ++i) many += "w" + std::to_string(i) + "\n\n";
    const auto p = vocabulary_phrases(many);
    ASSERT_EQ(p.size(), kMaxVocabularyLines);
    EXPECT_EQ(p.back(), "w599");
}

TEST(SttVocabulary, MissingOrEmptyFileGivesTheDefaultPhrase) {
    const auto dir = std::filesystem::temp_directory_path();
    EXPECT_EQ(read_vocabulary(dir / "ombrix-no-such-vocabulary"), std::vector<std::string>{"ombrix"});
    const auto f = dir / ("ombrix-vocab-test-" + std::to_string(::getpid()));
    // The temporary stream closes at the end of the statement, so the text is written before the
    // read. The next open of the same path truncates it.
    std::ofstream(f) << " \n\n";
    EXPECT_EQ(read_vocabulary(f), std::vector<std::string>{"ombrix"});
    std::ofstream(f) << "Lighthouse\nthe keeper";
    EXPECT_EQ(read_vocabulary(f), (std::vector<std::string>{"Lighthouse", "the keeper"}));
    std::filesystem::remove(f);
}

// Sections of an ARPA text: order -> (words -> log10 probability).
std::map<int, std::map<std::string, double>> arpa_sections(const std::string& arpa) {
    std::map<int, std::map<std::string, double>> out;
    std::istringstream in(arpa);
    std::string line;
    int order = 0;
    while (std::getline(in, line)) {
        // Matches headers such as "\2-grams:", where the digit gives order 2. "\data\" and "\end\"
        // have no '-' at index 2 and are skipped below, as are the "ngram 1=5" counts, which come
        // while order is still 0.
        if (line.size() > 3 && line[0] == '\\' && line[2] == '-') {
            order = line[1] - '0';
            continue;
        }
        if (order == 0 || line.empty() || line[0] == '\\') continue;
        std::istringstream ls(line);
        double lp;
        ls >> lp;
        std::string w, words;
        // Stops after order words, so a back-off weight at the end of the line is not taken for a
        // word.
        for (int k = 0; k < order && ls >> w; ++k) words += (k ? " " : "") + w;
        out[order][words] = lp;
    }
    return out;
}

TEST(SttScriptModel, PhrasesWithUnknownWordsAreLeftOutAndCounted) {
    const std::vector<std::string> phrases{"the", "keeper", "ombrix", "the keeper", "the ombrix", "the keeper slept"};
    const auto m = build_script_model(phrases, [](const std::string& w) { return w != "ombrix"; });
    // The unknown word occurs in two phrases but is listed once, and "the ombrix" adds no bigram.
    EXPECT_EQ(m.left_out, std::vector<std::string>{"ombrix"});
    EXPECT_EQ(m.words, (std::vector<std::string>{"keeper", "slept", "the"}));
    const auto s = arpa_sections(m.arpa);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(s.at(1).contains("</s>"));
    EXPECT_FALSE(s.at(1).contains("ombrix"));
    EXPECT_TRUE(s.at(2).contains("the keeper"));
    EXPECT_TRUE(s.at(2).contains("keeper slept"));
    EXPECT_FALSE(s.at(2).contains("the ombrix"));
    EXPECT_TRUE(s.at(3).contains("the keeper slept"));
    EXPECT_NE(m.arpa.find("ngram 1=5\nngram 2=2\nngram 3=1\n"), std::string::npos) << m.arpa;

    // Each order's probabilities for one history stay a distribution.
    double uni = 0;
    for (const auto& [w, lp] : s.at(1)) uni += std::pow(10.0, lp);
    EXPECT_NEAR(uni, 1.0, 1e-4);
    // "the" is followed only by "keeper" in the accepted phrases, so a plain count ratio would
    // give exactly 1. Staying below 1 leaves probability for backing off to other words.
    EXPECT_LT(std::pow(10.0, s.at(2).at("the keeper")), 1.0);
}

TEST(SttScriptModel, NothingKnownGivesNoModel) {
    const auto m = build_script_model({"ombrix"}, [](const std::string&) { return false; });
    EXPECT_TRUE(m.arpa.empty());
    EXPECT_EQ(m.left_out, std::vector<std::string>{"ombrix"});
    const auto single = build_script_model({"Harbour"}, [](const std::string&) { return true; });
    EXPECT_EQ(single.words, std::vector<std::string>{"harbour"});
    EXPECT_EQ(arpa_sections(single.arpa).size(), 1u) << "single words give unigrams only";
}

TEST(SttPronunciation, IpaToPhonesTable) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"ˈɑːmbɹɪks", "AA M B R IH K S"},
        {"lˈaɪthaʊs", "L AY T HH AW S"},
        {"tʃˈɜːtʃ", "CH ER CH"},
        {"dʒˈʌdʒ", "JH AH JH"},
        {"jˈɛloʊ", "Y EH L OW"},
        {"nɚɹˈeɪʃən", "N ER R EY SH AH N"},
        {"kwˈɔːɹts", "K W AO R T S"},
        {"θˈɔːt", "TH AO T"},
        {"nˈaɪntiːn twˈɛnti", "N AY N T IY N T W EH N T IY"},
    };
    for (const auto& [ipa, phones] : cases) EXPECT_EQ(ipa_to_phones(ipa), std::optional<std::string>(phones)) << ipa;
    EXPECT_EQ(ipa_to_phones("ˈ ː"), std::nullopt) << "no sound at all";
    // One symbol without a phone rejects the whole word; the result is not a shortened "K".
    EXPECT_EQ(ipa_to_phones("kˈʏ"), std::nullopt) << "a vowel English has no phone for";
}

TEST(SttPronunciation, WordsOutsideTheDictionaryGetPhones) {
    Pronouncer p;
    EXPECT_EQ(p.phones("ombrix"), std::optional<std::string>("AA M B R IH K S"));
    const auto num = p.phones("1920");
    ASSERT_TRUE(num);
    EXPECT_EQ(num->substr(0, 8), "N AY N T");
}

TEST(SttHypothesis, SteadyFrontTable) {
    using W = std::vector<std::string>;
    struct Case {
        W shown, now, out;
    };
    // The cases fit an open tail of two words: with three words shown, only the first is held, so
    // "a old man sat" comes out as "the old man sat". With four shown, two are held, and a
    // two-word hypothesis adds nothing, hence the empty result.
    const std::vector<Case> cases{
        {{}, {"the"}, {"the"}},
        {{"the"}, {"a", "cat"}, {"a", "cat"}},                           // within the open tail
        {{"the", "old", "man"}, {"a", "old", "man", "sat"}, {"the", "old", "man", "sat"}},
        {{"the", "old", "man"}, {"the", "bold", "van"}, {"the", "bold", "van"}},
        {{"the", "old", "man", "sat"}, {"the", "old"}, {}},              // not past the steady words
    };
    for (const auto& c : cases) EXPECT_EQ(steady_hypothesis(c.shown, c.now), c.out);
    EXPECT_EQ(common_prefix(W{"a", "b", "c"}, W{"a", "b", "d"}), (W{"a", "b"}));
    EXPECT_EQ(common_prefix(W{"a"}, W{}), W{});
}

}  // namespace
}  // namespace ombrix::stt
