/*
 * Asks espeak-ng for a word's IPA and rewrites it as phones by greedy longest match against two
 * symbol tables. Pronouncer::phones starts the engine on its first call, gathers the IPA and hands
 * it to ipa_to_phones, which converts the whole string or returns nothing. The started_ and
 * failed_ flags carry the engine's state from call to call.
 */
#include "pronounce.hpp"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ombrix::stt {
namespace {

// Longest first, so diphthongs and r-coloured vowels win over their parts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 58> kIpa{{
    {"ɑːɹ", "AA R"}, {"ɔːɹ", "AO R"}, {"oːɹ", "AO R"}, {"ɛɹ", "EH R"}, {"ɪɹ", "IH R"},  {"ʊɹ", "UH R"},
    {"ɜːɹ", "ER"},   {"aɪɚ", "AY ER"}, {"aʊɚ", "AW ER"}, {"tʃ", "CH"},  {"dʒ", "JH"},    {"aɪ", "AY"},
    {"aʊ", "AW"},    {"eɪ", "EY"},    {"oʊ", "OW"},    {"əʊ", "OW"},  {"ɔɪ", "OY"},    {"ɑː", "AA"},
    {"ɔː", "AO"},    {"ɜː", "ER"},    {"iː", "IY"},    {"uː", "UW"},  {"ɑ", "AA"},     {"æ", "AE"},
    {"ʌ", "AH"},     {"ə", "AH"},     {"ɐ", "AH"},     {"ɔ", "AO"},   {"ɛ", "EH"},     {"ɚ", "ER"},
    {"ɝ", "ER"},     {"ɪ", "IH"},     {"ᵻ", "IH"},     {"i", "IY"},   {"ʊ", "UH"},     {"u", "UW"},
    {"o", "OW"},     {"e", "EH"},     {"a", "AE"},     {"b", "B"},    {"d", "D"},      {"ð", "DH"},
    {"f", "F"},      {"ɡ", "G"},      {"g", "G"},      {"h", "HH"},   {"k", "K"},      {"l", "L"},
    {"m", "M"},      {"n", "N"},      {"ŋ", "NG"},     {"p", "P"},    {"ɹ", "R"},      {"r", "R"},
    {"s", "S"},      {"ʃ", "SH"},     {"t", "T"},      {"ɾ", "T"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kIpaMore{{
    {"θ", "TH"}, {"v", "V"}, {"w", "W"}, {"j", "Y"}, {"z", "Z"}, {"ʒ", "ZH"}, {"ʔ", "T"}, {"x", "K"},
}};
// Stress, length, syllable and tie marks carry no phone.
constexpr std::array<std::string_view, 7> kSilent{"ˈ", "ˌ", "ː", "\u0329", "\u0361", "-", "."};

}  // namespace

std::optional<std::string> ipa_to_phones(std::string_view ipa) {
    std::string out;
    std::size_t i = 0;
    while (i < ipa.size()) {
        const std::string_view rest = ipa.substr(i);
        if (rest[0] == ' ' || rest[0] == '\n' || rest[0] == '_') {
            ++i;
            continue;
        }
        bool done = false;
        // A length mark that is part of a table entry, as in "ɑː", is consumed with its vowel
        // below; only a leftover one is dropped here.
        for (const auto s : kSilent)
            if (rest.starts_with(s)) {
                i += s.size();
                done = true;
                break;
            }
        if (done) continue;
        std::size_t best = 0;
        std::string_view phones;
        // The longest symbol in bytes wins across both tables, since best carries over between the
        // two calls. In "tʃɛɹ", "tʃ" (3 bytes) beats "t" (1) and "ɛɹ" (4) beats "ɛ" (2), giving
        // "CH EH R".
        auto look = [&](const auto& table) {
            for (const auto& [sym, ph] : table)
                if (sym.size() > best && rest.starts_with(sym)) {
                    best = sym.size();
                    phones = ph;
                }
        };
        look(kIpa);
        look(kIpaMore);
        // One unmapped symbol rejects the whole word rather than leaving a gap in its phones.
        if (best == 0) return std::nullopt;
        if (!out.empty()) out += ' ';
        out += phones;
        i += best;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Pronouncer::~Pronouncer() {
    if (started_) espeak_Terminate();
}

std::optional<std::string> Pronouncer::phones(const std::string& word) {
    // A failed start is remembered, so later calls do not try again.
    if (failed_) return std::nullopt;
    if (!started_) {
        if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0 ||
            espeak_SetVoiceByName("en-us") != EE_OK) {
            failed_ = true;
            return std::nullopt;
        }
        started_ = true;
    }
    std::string ipa;
    const void* p = word.c_str();
    // Each call translates one clause and advances p, which becomes null at the end of the text.
    // The added blank keeps symbols of neighbouring clauses from matching as one.
    while (p) {
        const char* ph = espeak_TextToPhonemes(&p, espeakCHARS_UTF8, espeakPHONEMES_IPA);
        if (!ph) break;
        ipa += ph;
        ipa += ' ';
    }
    return ipa_to_phones(ipa);
}

}  // namespace ombrix::stt
