/*
 * Turns a file's bytes into a title and tidied text, with the converter chosen by the lower-cased
 * extension. import_document reads the path whole and passes the bytes to import_bytes, which
 * splits the name, converts, tidies the lines and refuses a result with nothing visible in it. An
 * extension that no branch knows is decoded as plain text, so an unfamiliar type is not an error
 * in itself.
 */
#include "studio/document/import.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "studio/document/pdf.hpp"
#include "studio/document/rtf.hpp"
#include "studio/document/text.hpp"
#include "studio/document/zip_documents.hpp"

namespace ombrix::reader {

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail("{}", std::strerror(errno));
    std::string data;
    char buf[1 << 16];
    while (true) {
        const std::size_t got = std::fread(buf, 1, sizeof buf, f);
        data.append(buf, got);
        // A short read means end of file or an error, and ferror tells them apart below. A file of
        // exactly 65536 bytes takes a second read, which returns 0.
        if (got < sizeof buf) break;
    }
    const bool bad = std::ferror(f) != 0;
    // Saved before fclose, which may overwrite errno.
    const int err = errno;
    std::fclose(f);
    if (bad) return fail("{}", std::strerror(err));
    return data;
}

struct NameParts {
    std::string title;
    std::string extension;  // empty when there is none
};

NameParts split_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return {"Untitled", ""};
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension: ".notes" stays whole as the title, while "a.tar.gz" gives
    // "a.tar" and "gz".
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

}  // namespace

Result<ImportedText> import_bytes(std::string_view name, std::string_view bytes, std::string_view shown_path) {
    const NameParts parts = split_name(name);
    const std::string ext = ascii_lower(parts.extension);
    std::string text;
    if (ext == "md" || ext == "markdown") {
        text = markdown_to_text(decode_text_bytes(bytes));
    } else if (ext == "htm" || ext == "html" || ext == "xhtml") {
        text = html_to_text(decode_text_bytes(bytes));
    } else if (ext == "srt" || ext == "vtt") {
        text = subtitle_to_text(decode_text_bytes(bytes));
    } else if (ext == "rtf") {
        text = rtf_to_text(decode_text_bytes(bytes));
    } else if (ext == "pdf" || ext == "odt" || ext == "docx" || ext == "epub") {
        auto converted = ext == "pdf"    ? pdf_extract_text(bytes)
                         : ext == "odt"  ? odt_to_text(bytes)
                         : ext == "docx" ? docx_to_text(bytes)
                                         : epub_to_text(bytes);
        if (!converted) return fail_with(std::move(converted.error()));
        text = std::move(*converted);
    } else {
        text = decode_text_bytes(bytes);
    }
    // Tidied before the check, so markup that leaves only blank lines counts as no text.
    std::string tidy = tidy_lines(text);
    if (!has_visible_text(tidy)) return fail("No readable text found in {}", shown_path);
    return ImportedText{parts.title, std::move(tidy)};
}

Result<ImportedText> import_document(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto bytes = read_whole_file(path);
    if (!bytes) return fail("Could not read {}: {}", shown, bytes.error().message);
    return import_bytes(path.filename().native(), *bytes, shown);
}

}  // namespace ombrix::reader
