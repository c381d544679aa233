/*
 * Turns ODT, DOCX and EPUB archives held in memory into plain text. ODT and DOCX take the same
 * path: one XML entry is unpacked, made valid UTF-8 and walked event by event, with a flag that
 * says whether text is wanted at that point. EPUB first works out a list of chapter paths from its
 * package file, or from the entry names when that gives nothing, then converts each listed chapter
 * from HTML. The text built up so far is checked against one size limit throughout, and text cut
 * there is returned as a success.
 */
#include "studio/document/zip_documents.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "studio/document/text.hpp"
#include "studio/document/xml.hpp"

namespace ombrix::reader {

namespace {

// Appends a text event's content, or a reference the reader reported on its own, decoded.
void append_xml_text(std::string& out, const XmlEvent& ev) {
    // Whatever is not Text is taken to be a reference, so callers pass in only Text and GeneralRef
    // events.
    if (ev.kind == XmlKind::Text) {
        out += decode_html_entities(ev.text);
    } else {
        // The event carries the bare name, so "amp" is put back into the form "&amp;" that the
        // entity decoder reads.
        std::string ref = "&";
        ref.append(ev.name);
        ref += ';';
        out += decode_html_entities(ref);
    }
}

// Ends the line only if it is still open, so an empty paragraph adds no blank line. Empty output
// has no newline to find, so there one is added.
void end_line(std::string& out) {
    if (!out.ends_with('\n')) out += '\n';
}

// True means the text has reached its limit and the caller should stop adding to it. The shift by
// 20 turns bytes into MiB for the log.
bool over_limit(std::string& out) {
    if (!cut_text(out)) return false;
    diag("import", "document text cut at {} MiB", kMaxDocumentText >> 20);
    return true;
}

// The name is matched without regard to case. `missing` is the error text for an archive that
// lacks the entry; a directory or entry that cannot be read keeps its own error.
Result<std::string> read_main_entry(std::string_view archive, std::string_view name, const char* missing) {
    auto dir = zip_read_directory(archive);
    if (!dir) return fail_with(std::move(dir.error()));
    const ZipEntry* e = zip_find_nocase(*dir, name);
    if (!e) return fail("{}", missing);
    auto bytes = zip_read_entry(archive, *e);
    if (!bytes) return fail_with(std::move(bytes.error()));
    return utf8_lossy(*bytes);
}

}  // namespace

Result<std::string> odt_to_text(std::string_view archive) {
    auto xml = read_main_entry(archive, "content.xml", "ODT missing content.xml");
    if (!xml) return xml;
    XmlReader reader(*xml);
    std::string out;
    // Text outside paragraphs and headings, such as the white space between elements, is dropped.
    bool in_para = false;
    for (XmlEvent ev = reader.next(); ev.kind != XmlKind::Eof; ev = reader.next()) {
        switch (ev.kind) {
            case XmlKind::Start:
                if (ev.name == "text:p" || ev.name == "text:h") in_para = true;
                break;
            case XmlKind::End:
                if (ev.name == "text:p" || ev.name == "text:h") {
                    end_line(out);
                    in_para = false;
                }
                break;
            // Only self-closing elements arrive here. A tab becomes a single space, and this
            // output does not depend on in_para.
            case XmlKind::Empty:
                if (ev.name == "text:s" || ev.name == "text:tab")
                    out += ' ';
                else if (ev.name == "text:line-break")
                    out += '\n';
                break;
            case XmlKind::Text:
            case XmlKind::GeneralRef:
                if (in_para) append_xml_text(out, ev);
                break;
            case XmlKind::Error:
                // Malformed XML discards the text gathered so far, whereas the EPUB loops below
                // stop at the error and keep what they have.
                return fail("ODT XML error: {}", ev.text);
            default:
                break;
        }
        // Being outside the switch, this break leaves the event loop. The check follows each
        // event, so the text overshoots the limit by no more than one event's output before it is
        // cut.
        if (over_limit(out)) break;
    }
    return out;
}

Result<std::string> docx_to_text(std::string_view archive) {
    auto xml = read_main_entry(archive, "word/document.xml", "DOCX missing word/document.xml");
    if (!xml) return xml;
    XmlReader reader(*xml);
    std::string out;
    // Only the content of w:t is document text. Other elements inside a run, such as field
    // instructions, hold text that must not reach the output.
    bool in_run_text = false;
    for (XmlEvent ev = reader.next(); ev.kind != XmlKind::Eof; ev = reader.next()) {
        switch (ev.kind) {
            case XmlKind::Start:
                if (ev.name == "w:t") in_run_text = true;
                break;
            case XmlKind::End:
                // The runs of a paragraph are joined with nothing between them, since a word may
                // be split over several runs. Only the end of w:p closes the line.
                if (ev.name == "w:t")
                    in_run_text = false;
                else if (ev.name == "w:p")
                    end_line(out);
                break;
            case XmlKind::Empty:
                if (ev.name == "w:br" || ev.name == "w:cr")
                    out += '\n';
                else if (ev.name == "w:tab")
                    out += ' ';
                break;
            case XmlKind::Text:
            case XmlKind::GeneralRef:
                if (in_run_text) append_xml_text(out, ev);
                break;
            case XmlKind::Error:
                return fail("DOCX XML error: {}", ev.text);
            default:
                break;
        }
        if (over_limit(out)) break;
    }
    return out;
}

std::optional<std::string> next_epub_text_document(std::span<const ZipEntry>& rest) {
    while (!rest.empty()) {
        const ZipEntry& e = rest.front();
        // The entry is dropped before it is tested, so the next call resumes behind the name
        // returned here.
        rest = rest.subspan(1);
        const std::string lower = ascii_lower(e.name);
        const bool html = lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm");
        // The test covers the whole lowercased path, so folder names count as well as file names.
        if (html && lower.find("toc") == std::string::npos && lower.find("nav") == std::string::npos)
            return e.name;
    }
    return std::nullopt;
}

Result<std::string> epub_to_text(std::string_view archive) {
    auto dir_result = zip_read_directory(archive);
    if (!dir_result) return fail_with(std::move(dir_result.error()));
    const std::vector<ZipEntry>& dir = *dir_result;
    // One budget object is handed to every entry read in this function, so container, package and
    // chapters all draw on it together.
    InflateBudget budget;

    std::string package_path;
    bool have_package = false;
    // A container that is absent or unreadable is no error; the search for an .opf entry below
    // takes over.
    if (const ZipEntry* c = zip_find_nocase(dir, "META-INF/container.xml")) {
        if (auto bytes = zip_read_entry(archive, *c, budget)) {
            const std::string xml = utf8_lossy(*bytes);
            XmlReader reader(xml);
            for (XmlEvent ev = reader.next(); ev.kind != XmlKind::Eof && ev.kind != XmlKind::Error;
                 ev = reader.next()) {
                if ((ev.kind != XmlKind::Start && ev.kind != XmlKind::Empty) || ev.name != "rootfile") continue;
                auto attrs = ev.attributes();
                for (XmlAttribute a; attrs.next(a);)
                    if (a.key == "full-path") {
                        package_path = std::string(a.value);  // the last one wins
                        have_package = true;
                    }
            }
        }
    }
    if (!have_package) {
        // Takes the first such entry in directory order.
        const auto it = std::find_if(dir.begin(), dir.end(), [](const ZipEntry& e) { return e.name.ends_with(".opf"); });
        if (it != dir.end()) {
            package_path = it->name;
            have_package = true;
        }
    }

    std::vector<std::string> chapters;
    if (have_package) {
        const std::size_t slash = package_path.rfind('/');
        // Manifest links are relative to the package's folder: with "OEBPS/content.opf" the base
        // is "OEBPS" and "ch1.xhtml" becomes "OEBPS/ch1.xhtml". A package at the top level leaves
        // links as they are.
        const std::string base = slash == std::string::npos ? std::string() : package_path.substr(0, slash);
        if (const ZipEntry* p = zip_find_exact(dir, package_path)) {
            if (auto bytes = zip_read_entry(archive, *p, budget)) {
                const std::string xml = utf8_lossy(*bytes);
                std::unordered_map<std::string, std::string> manifest;
                // The spine holds ids in reading order. They are looked up only after the loop, so
                // an itemref may come before the item it refers to.
                std::vector<std::string> spine;
                XmlReader reader(xml);
                for (XmlEvent ev = reader.next(); ev.kind != XmlKind::Eof && ev.kind != XmlKind::Error;
                     ev = reader.next()) {
                    if (ev.kind != XmlKind::Start && ev.kind != XmlKind::Empty) continue;
                    auto attrs = ev.attributes();
                    if (ev.name == "item") {
                        // An item needs both attributes to be recorded. When an id is repeated,
                        // the later link replaces the earlier one.
                        std::optional<std::string_view> id, href;
                        for (XmlAttribute a; attrs.next(a);) {
                            if (a.key == "id") id = a.value;
                            if (a.key == "href") href = a.value;
                        }
                        if (id && href)
                            manifest[std::string(*id)] = base.empty() ? std::string(*href) : base + "/" + std::string(*href);
                    } else if (ev.name == "itemref") {
                        for (XmlAttribute a; attrs.next(a);)
                            if (a.key == "idref") spine.emplace_back(a.value);
                    }
                }
                // An id with no manifest item is skipped rather than failing the book.
                for (const auto& idref : spine)
                    if (const auto it = manifest.find(idref); it != manifest.end()) chapters.push_back(it->second);
            }
        }
    }
    // Reached when there is no usable package or its spine leads nowhere. Directory order need not
    // be reading order, so the names are sorted.
    if (chapters.empty()) {
        std::span<const ZipEntry> rest(dir);
        while (auto name = next_epub_text_document(rest)) chapters.push_back(std::move(*name));
        std::stable_sort(chapters.begin(), chapters.end());
    }

    // A chapter listed again reads the same as before, so each entry is converted once.
    std::unordered_map<std::string, const ZipEntry*> by_lower_name;
    // The stored pointers refer into `dir`, which is not changed and outlives both maps.
    for (const auto& e : dir) by_lower_name.try_emplace(ascii_lower(e.name), &e);  // first one wins
    // Keyed by entry rather than path, so two spellings that differ only in case share one
    // conversion.
    std::map<const ZipEntry*, std::string> converted;
    std::string out;
    for (const auto& path : chapters) {
        const auto found = by_lower_name.find(ascii_lower(path));
        if (found == by_lower_name.end()) continue;
        const ZipEntry* e = found->second;
        auto it = converted.find(e);
        if (it == converted.end()) {
            auto bytes = zip_read_entry(archive, *e, budget);
            // An unreadable chapter is stored as empty text: the rest of the book still comes
            // through, and a second mention does not unpack it again.
            std::string text = bytes ? html_to_text(decode_text_bytes(*bytes)) : std::string();
            if (!has_visible_text(text)) text.clear();
            it = converted.emplace(e, std::move(text)).first;
        }
        if (it->second.empty()) continue;
        out += it->second;
        out += '\n';
        // A chapter listed many times is still appended each time, so the limit has to be checked
        // here even though the conversion is cached.
        if (over_limit(out)) break;
    }
    return out;
}

}  // namespace ombrix::reader
