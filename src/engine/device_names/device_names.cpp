/*
 * Resolves a stored device name to an index by comparing lower-cased text. The stored text is
 * split into trimmed views of the caller's string, so nothing is copied until each view is
 * lower-cased. The first alternative that finds a name ends the search.
 */
#include "engine/device_names/device_names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ombrix {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string lower_text(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale makes the result independent of the system language; Turkish rules, for one,
    // would turn "I" into a dotless letter.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> name_alternatives(std::string_view stored) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t bar = stored.find('|');
        // Without a bar left, substr takes the whole rest: "A | |B" yields "A" and "B".
        const std::string_view part = trim_blanks(stored.substr(0, bar));
        if (!part.empty()) out.push_back(part);
        if (bar == std::string_view::npos) return out;
        stored.remove_prefix(bar + 1);
    }
}

std::optional<std::size_t> match_name_part(std::span<const std::string> lowered_names, std::string_view part) {
    if (part.empty()) return std::nullopt;
    // Equality is tried on all names first, so "mic" picks index 1 from "mic 2", "mic".
    for (std::size_t i = 0; i < lowered_names.size(); ++i)
        if (lowered_names[i] == part) return i;
    for (std::size_t i = 0; i < lowered_names.size(); ++i) {
        const std::string& n = lowered_names[i];
        // An empty name lies within any text and would otherwise match here.
        if (!n.empty() && (n.find(part) != std::string::npos || part.find(n) != std::string_view::npos)) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> match_device_name(std::span<const std::string> names, std::string_view stored) {
    std::vector<std::string> lowered;
    lowered.reserve(names.size());
    for (const auto& n : names) lowered.push_back(lower_text(n));
    for (std::string_view part : name_alternatives(stored))
        if (auto i = match_name_part(lowered, lower_text(part))) return i;
    return std::nullopt;
}

}  // namespace ombrix
