/*
 * Holds one list of text blocks and derives several forms from it, so a converted file can be
 * compared with the words it started from. The blocks go through corpus_markdown for the
 * converters that read Markdown, and through plain_text and corpus_plain for the expected words.
 * The PostScript path takes plain paragraphs, wraps them into lines and passes each line through
 * ps_string. The remaining helpers move bytes to and from disk and build shell commands; nothing
 * here keeps state between calls.
 */
#pragma once
// A small book of our own, written out by independent converters at test time: pandoc (DOCX,
// ODT, EPUB, HTML, RTF, Markdown, and groff's ms), LibreOffice (PDF, RTF, plain text), groff
// (a two-column hyphenated PDF) and Ghostscript (a PDF in Helvetica).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ombrix::reader::test {

struct Block {
    // Only corpus_markdown looks at the kind; the plain and PostScript forms treat a title, a list
    // item and a paragraph alike.
    enum Kind { Title, Heading, Para, Item } kind;
    std::string markdown;  // inline markup: *em*, **strong**, [text](url)
};

// Tests depend on this wording: they search for the café phrase, the quoted sentence and the CJK
// line, expect more than 150 words, and rewrite every word "office" to carry the link target, so
// that word may appear only at the end of the link.
inline std::vector<Block> corpus_blocks() {
    return {
        {Block::Title, "The Lighthouse Keeper"},
        {Block::Para,
         "Maren kept the lamp at the edge of the northern cliffs for eleven winters. Every evening she climbed "
         "the *spiral* stair, trimmed the wick, and wrote one line in the log \u2014 the wind, the sea, the "
         "ships that passed."},
        {Block::Para,
         "\u201CNobody reads it,\u201D her brother said. She answered that the log was not for readers; "
         "it was for the keeper who came after her, and for the 1,200 nights she had not slept."},
        {Block::Heading, "Storms"},
        {Block::Para,
         "The worst storm came in her third year. Waves broke over the gallery, and the glass rattled in "
         "its frame; still the **light** turned, slow and patient, until morning."},
        {Block::Item, "three spare wicks"},
        {Block::Item, "a tin of oil"},
        {Block::Item, "bread for a week"},
        {Block::Para,
         "The supply boat came from the [harbour office](https://example.org/harbour) on the first Monday of "
         "each month. Its captain drank a caf\u00E9 au lait at her table and told her the news of the town."},
        {Block::Para, "\u6D77\u8FBA\u306E\u706F\u53F0\u3002 \uB4F1\uB300\uC9C0\uAE30 \u706F\u5854\u770B\u5B88"},
        {Block::Heading, "Spring"},
        {Block::Para,
         "When the ice went out of the bay, Maren painted the door red again. She didn\u2019t know why she "
         "did it every year; perhaps because the ships could see it from far away."},
    };
}

// The block's words as a reader sees them: markup gone, link text kept.
inline std::string plain_text(const std::string& md) {
    std::string out;
    for (std::size_t i = 0; i < md.size(); ++i) {
        // Asterisks and opening brackets are dropped wherever they stand, so block text can use
        // them only as markup.
        if (md[i] == '*') continue;
        if (md[i] == '[') continue;
        if (md[i] == ']' && i + 1 < md.size() && md[i + 1] == '(') {
            i = md.find(')', i);
            continue;
        }
        out += md[i];
    }
    return out;
}

inline std::string corpus_markdown(const std::vector<Block>& blocks) {
    std::string md;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const auto& b = blocks[k];
        // An item ends in a single newline to keep the list tight, so the first block after a list
        // needs this extra one; without the blank line Markdown would read a following paragraph
        // as part of the last item.
        if (k > 0 && blocks[k - 1].kind == Block::Item && b.kind != Block::Item) md += "\n";
        switch (b.kind) {
            case Block::Title: md += "# " + b.markdown + "\n\n"; break;
            case Block::Heading: md += "## " + b.markdown + "\n\n"; break;
            case Block::Para: md += b.markdown + "\n\n"; break;
            case Block::Item: md += "- " + b.markdown + "\n"; break;
        }
    }
    return md;
}

// The plain words of the whole book, in reading order.
inline std::string corpus_plain(const std::vector<Block>& blocks) {
    std::string out;
    // The newline keeps the last word of one block from running into the first word of the next.
    for (const auto& b : blocks) out += plain_text(b.markdown) + "\n";
    return out;
}

inline bool write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
    return static_cast<bool>(f);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Returns the raw status of std::system, so compare it with 0 only. The redirection is appended
// last: in a pipeline it covers just the final command, and it would override a command's own
// output redirection.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// PostScript strings are Latin-1 here (the font is re-encoded); typographic quotes and the
// dash fall back to their ASCII forms.
inline std::string ps_string(const std::string& utf8) {
    std::string out = "(";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (utf8.compare(i, 3, "\u2019") == 0 || utf8.compare(i, 3, "\u2018") == 0) {
            out += '\'';
            // The mark is three bytes in UTF-8; two are skipped here and the loop steps over the
            // third.
            i += 2;
        } else if (utf8.compare(i, 3, "\u201C") == 0 || utf8.compare(i, 3, "\u201D") == 0) {
            out += '"';
            i += 2;
        } else if (utf8.compare(i, 3, "\u2014") == 0) {
            out += '-';
            i += 2;
        } else if (c == 0xC3 && i + 1 < utf8.size()) {
            // Lead byte C3 covers U+00C0 to U+00FF, written as a three-digit octal escape: é is C3
            // A9, giving 0xE9 and so \351. Other non-ASCII characters, such as the CJK line, match
            // no branch and vanish byte by byte.
            const unsigned v = 0xC0 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
            out += '\\';
            out += static_cast<char>('0' + (v >> 6));
            out += static_cast<char>('0' + ((v >> 3) & 7));
            out += static_cast<char>('0' + (v & 7));
            ++i;
        }
    }
    return out + ")";
}

// Lines of at most `width` bytes, words never split; each paragraph starts a new line and
// paragraphs are one empty line apart.
inline std::string corpus_postscript(const std::vector<std::string>& paragraphs, std::size_t width = 80) {
    // The font is copied without its FID entry because definefont supplies a new one.
    std::string ps =
        "%!PS-Adobe-3.0\n"
        "/Helvetica findfont dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall\n"
        "/Encoding ISOLatin1Encoding def currentdict end /Helvetica-Latin1 exch definefont pop\n"
        "/Helvetica-Latin1 findfont 10 scalefont setfont\n";
    int y = 720;
    auto line = [&](const std::string& text) {
        // Checked before drawing, so baselines run from 720 down to 72 in steps of 12, which is 55
        // lines a page.
        if (y < 72) {
            ps += "showpage\n/Helvetica-Latin1 findfont 10 scalefont setfont\n";
            y = 720;
        }
        if (!text.empty()) ps += "72 " + std::to_string(y) + " moveto " + ps_string(text) + " show\n";
        y -= 12;
    };
    for (const auto& para : paragraphs) {
        std::string current;
        std::istringstream words(para);
        for (std::string w; words >> w;) {
            // The 1 is the joining space: with width 80, a 74-byte line still takes a 5-byte word
            // but not a 6-byte one. A word longer than the width gets a line to itself.
            if (!current.empty() && current.size() + 1 + w.size() > width) {
                line(current);
                current.clear();
            }
            if (!current.empty()) current += ' ';
            current += w;
        }
        line(current);
        line("");
    }
    return ps + "showpage\n";
}

}  // namespace ombrix::reader::test
