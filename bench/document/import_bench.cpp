// Importing a 1 MB EPUB (pandoc) and a 1 MB PDF (Ghostscript) of varied prose; the PDF also
// through pdftotext, whose time is the PDF import's yardstick (both start a process that reads
// the file with poppler and hand its text back through a pipe).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "studio/document/child_process.hpp"
#include "studio/document/import.hpp"
#include "studio/document/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrix::reader;
using namespace ombrix::reader::test;

// Sentences of words drawn from a fixed vocabulary, so the text compresses like prose.
std::vector<std::string> prose(std::size_t paragraphs) {
    // Each word must start with a lowercase ASCII letter, since the capital at the start of a
    // sentence is made by arithmetic on the first character.
    static const char* vocab[] = {
        "the", "lamp", "keeper", "winter", "harbour", "ship", "evening", "glass", "storm", "wick",
        "stair", "cliff", "northern", "patient", "morning", "captain", "town", "news", "bread", "oil",
        "door", "red", "bay", "ice", "year", "light", "turned", "slow", "waves", "gallery", "broke",
        "rattled", "frame", "still", "brother", "readers", "log", "line", "wrote", "climbed", "spiral",
        "trimmed", "passed", "wind", "sea", "nights", "slept", "answered", "came", "after", "and", "of",
        "in", "her", "she", "was", "for", "with", "from", "far", "away", "again", "every", "because"};
    constexpr std::size_t n = sizeof vocab / sizeof vocab[0];
    // A fixed seed restarts the sequence on every call, so a longer text begins with the same
    // paragraphs as a shorter one and the trial size predicts the final size well. The seed must
    // not be zero: these shifts and xors would then yield zero forever.
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<std::string> out;
    for (std::size_t p = 0; p < paragraphs; ++p) {
        std::string para;
        // Gives 2 to 6 sentences per paragraph, and below 6 to 19 words per sentence.
        const std::size_t sentences = 2 + next() % 5;
        for (std::size_t s = 0; s < sentences; ++s) {
            const std::size_t words = 6 + next() % 14;
            for (std::size_t w = 0; w < words; ++w) {
                std::string word = vocab[next() % n];
                if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
                para += word;
                // The last word closes the sentence; after the others, about one in nine gets a
                // comma.
                para += w + 1 == words ? ". " : (next() % 9 == 0 ? ", " : " ");
            }
        }
        // Drops the space left after the last full stop.
        para.pop_back();
        out.push_back(std::move(para));
    }
    return out;
}

// Owns the temporary folder and both books in it. The destructor deletes the folder, so a copy of
// this object would remove files the other still points to; books() hands out a reference.
struct Books {
    fs::path dir;
    fs::path epub, pdf;
    Books() {
        std::string templ = (fs::temp_directory_path() / "ombrix-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so templ holds the real folder name only
        // after this call. The folder must be set before either book is made, as both builders
        // write into it.
        if (!::mkdtemp(templ.data())) std::abort();
        dir = templ;
        epub = make_epub(1 << 20);
        pdf = make_pdf(1 << 20);
    }
    ~Books() { fs::remove_all(dir); }

    // Sizes scale with the paragraph count; one trial run finds the count for the target.
    fs::path make_epub(std::uintmax_t target) {
        auto build = [&](std::size_t paragraphs) {
            std::string md;
            const auto paras = prose(paragraphs);
            for (std::size_t k = 0; k < paras.size(); ++k) {
                // Paragraphs 0, 40, 80 and so on open chapters 1, 2, 3.
                if (k % 40 == 0) md += "# Chapter " + std::to_string(k / 40 + 1) + "\n\n";
                md += paras[k] + "\n\n";
            }
            write_file(dir / "book.md", md);
            const auto out = dir / "book.epub";
            if (run("pandoc -f markdown " + shell_quote((dir / "book.md").string()) +
                    " --metadata title=Bench -o " + shell_quote(out.string())) != 0)
                std::abort();
            return fs::file_size(out);
        };
        const std::size_t trial = 2000;
        const auto size = build(trial);
        // If 2000 paragraphs gave 500000 bytes, the target of 1048576 would ask for 4194. The
        // second build overwrites the first, and its size lands near the target rather than
        // exactly on it.
        build(static_cast<std::size_t>(static_cast<double>(trial) * target / size));
        return dir / "book.epub";
    }

    fs::path make_pdf(std::uintmax_t target) {
        auto build = [&](std::size_t paragraphs) {
            // Goes through PostScript: the text is laid out there and ps2pdf converts it, so the
            // size measured is that of the finished PDF.
            write_file(dir / "book.ps", corpus_postscript(prose(paragraphs)));
            const auto out = dir / "book.pdf";
            if (run("ps2pdf " + shell_quote((dir / "book.ps").string()) + " " + shell_quote(out.string())) != 0)
                std::abort();
            return fs::file_size(out);
        };
        const std::size_t trial = 1000;
        const auto size = build(trial);
        build(static_cast<std::size_t>(static_cast<double>(trial) * target / size));
        return dir / "book.pdf";
    }
};

// Both books are built on the first call and shared by the benchmarks, which call this before
// their timed loops. A run that filters all of them out never starts pandoc or ps2pdf.
const Books& books() {
    static const Books b;
    return b;
}

void import_file(benchmark::State& state, const fs::path& path) {
    std::size_t chars = 0;
    for (auto _ : state) {
        auto r = import_document(path);
        if (!r) {
            state.SkipWithError(r.error().describe().c_str());
            return;
        }
        // Overwritten each pass, since every pass imports the same file; the counter reports the
        // last one.
        chars = r->text.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
    state.counters["text_bytes"] = static_cast<double>(chars);
}

void BM_ImportEpub1MB(benchmark::State& state) { import_file(state, books().epub); }
void BM_ImportPdf1MB(benchmark::State& state) { import_file(state, books().pdf); }

void BM_Pdftotext1MB(benchmark::State& state) {
    const std::string file = books().pdf.string();
    std::size_t chars = 0;
    for (auto _ : state) {
        // The final "-" makes pdftotext write to standard output, where the text is collected. A
        // run counts only if the child started, exited by itself and returned 0.
        auto r = run_child({{"/usr/bin/pdftotext", "-enc", "UTF-8", file, "-"}, -1, std::chrono::seconds(60),
                            kMaxDocumentText});
        if (!r || r->end != ChildOutcome::End::Exited || r->code != 0) {
            state.SkipWithError("pdftotext failed");
            return;
        }
        chars = r->output.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(books().pdf));
    state.counters["text_bytes"] = static_cast<double>(chars);
}

BENCHMARK(BM_ImportEpub1MB)->Unit(benchmark::kMillisecond);
// The PDF work happens in a child process, whose CPU time is not charged to this one. Wall time is
// what includes it, and both PDF figures use it so that they compare.
BENCHMARK(BM_ImportPdf1MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pdftotext1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
