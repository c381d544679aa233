// ombrix-stt fed in real time, as the program feeds it: its CPU use as a fraction of one core
// and its latency from the end of a sentence's last word in the audio to the first result line
// that holds that word. The audio is espeak-ng reading sentences with a second of silence after
// each, resampled to 16 kHz by sox.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.hpp"
#include "studio/document/reader_document.hpp"
#include "studio/speech/speech_session.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ombrix;

// The position in this list is the sentence number used for scoring: word_end and the document's
// word.sentence are both looked up by it. Keep each entry a single sentence, or the numbers drift
// apart.
const std::vector<std::string> kSentences{
    "The old lighthouse stood at the edge of the northern cliffs.",
    "Every evening the keeper climbed the narrow stairs and lit the great lamp.",
    "Ships far out at sea watched for its steady beam.",
    "The wind pulled at the windows and the waves rose higher than the garden wall.",
    "He kept the lamp burning and cleaned the glass each morning.",
    "On the fourth night a small fishing boat lost its way in the rain.",
    "Slowly the boat crept past the rocks and into calm water.",
    "The note said only that the light had brought them home.",
};

// True only when the program started, could be waited for and exited with success. Its output is
// discarded so that it does not mix with the benchmark report.
bool run(const std::vector<std::string>& argv) {
    process::Options o;
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Null;
    auto c = process::spawn(argv, o);
    if (!c) return false;
    auto st = c->wait();
    return st && st->success();
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// User plus system CPU time of a process, from fields 14 and 15 of its stat line, which count
// clock ticks. With 100 ticks per second, 250 + 50 ticks give 3.0 seconds. An unreadable stat file
// gives 0.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses. Splitting after the last one makes the next field number 3, where the loop
    // starts counting.
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream f(s.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One output line with its arrival time counted from t0, the same origin as the audio schedule, so
// it can be compared directly with the time a word was spoken.
struct Line {
    Clock::duration at;
    std::string text;
};

void BM_RecogniserRealTime(benchmark::State& state) {
    char tmpl[] = "/tmp/ombrix-stt-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path dir = tmpl;
    std::string pcm;
    std::vector<std::size_t> word_end;  // byte offset where each sentence's speech ends
    std::string script;
    for (std::size_t i = 0; i < kSentences.size(); ++i) {
        const auto wav = dir / "s.wav", raw = dir / "s.raw";
        // The result is raw 16 kHz mono with 16-bit samples, which is 32000 bytes per second.
        // Every conversion between byte offset and time below rests on that figure.
        if (!run({"espeak-ng", "-v", "en-us", "-s", "160", "-w", wav.string(), kSentences[i]}) ||
            !run({"sox", wav.string(), "-r", "16000", "-b", "16", "-c", "1", "-e", "signed-integer", "-t", "raw",
                  raw.string()})) {
            state.SkipWithError("espeak-ng or sox failed");
            return;
        }
        std::string s = read_all(raw);
        // Counts samples, not bytes. The loop walks back over the quiet tail until a sample is
        // louder than 300, so end lands just after the last audible sample, or at 0 for a silent
        // clip.
        std::size_t end = s.size() / 2;
        while (end > 0) {
            // The low byte comes first. Going through uint8_t stops a char with its top bit set
            // from being sign-extended: bytes D4 FE give 0xFED4, which is -300 and still counts as
            // quiet.
            const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(s[2 * end - 2]) |
                                                     (static_cast<std::uint8_t>(s[2 * end - 1]) << 8));
            if (std::abs(v) > 300) break;
            --end;
        }
        // Must run before the clip is appended, because pcm.size() is then the offset at which
        // this sentence starts.
        word_end.push_back(pcm.size() + 2 * end);
        pcm += s;
        pcm.append(16000 * 2, '\0');
        script += kSentences[i] + "\n";
    }
    const auto doc = reader::build_reader_document("bench", script);
    SpeechSession vocab_writer = create_speech_session("", dir / "vocab.txt");
    write_script_vocabulary(vocab_writer, document_match_words(doc));

    for (auto _ : state) {
        process::Options o;
        o.in = process::Stdio::Pipe;
        o.out = process::Stdio::Pipe;
        o.err = process::Stdio::Null;
        auto child = process::spawn({OMBRIX_STT, (dir / "vocab.txt").string()}, o);
        if (!child) {
            state.SkipWithError("ombrix-stt did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));  // models loaded
        std::mutex mu;
        std::vector<Line> lines;
        const auto t0 = Clock::now();
        // Output is read on its own thread, so the recogniser cannot stall on a full output pipe
        // while the main thread is busy writing audio. The loop ends when reading fails or the
        // output ends.
        std::thread reader([&] {
            for (;;) {
                auto l = child->out().read_line(1 << 16);
                if (!l || !*l) break;
                std::lock_guard lk(mu);
                lines.push_back({Clock::now() - t0, **l});
            }
        });
        // Taken after the start-up wait and subtracted later, so CPU time spent before the first
        // block is left out.
        const double cpu0 = cpu_seconds(child->pid());
        for (std::size_t off = 0; off + kSpeechBlockBytes <= pcm.size(); off += kSpeechBlockBytes) {
            // Each block is due at its offset divided by 32000 bytes per second: offset 3200 is
            // sent 100 ms after t0. Sleeping until an absolute time keeps small delays from adding
            // up. A last partial block is not sent.
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(off * 1'000'000 / 32000));
            if (!child->in().write_all(std::string_view(pcm.data() + off, kSpeechBlockBytes))) break;
        }
        const auto wall = Clock::now() - t0;
        // Has to be read before the child is killed and reaped, since its stat file disappears
        // then and cpu_seconds would return 0.
        const double cpu = cpu_seconds(child->pid()) - cpu0;
        (void)child->signal(SIGKILL);
        (void)child->wait();
        // The child's end closes its output, which lets the reader leave its loop. After the join
        // nothing else touches lines, so the scoring below can walk it.
        reader.join();

        std::vector<double> latency_ms;
        std::size_t missed = 0;
        for (std::size_t i = 0; i < kSentences.size(); ++i) {
            // Later words overwrite earlier ones, so this ends as the sentence's final word in
            // normalised form.
            std::string last;
            for (const auto& w : doc.words)
                if (w.sentence == i) last = w.norm;
            const auto spoken = std::chrono::microseconds(word_end[i] * 1'000'000 / 32000);
            bool found = false;
            for (const auto& l : lines) {
                // Lines that arrived before the last word had ended are passed over, so a latency
                // is never negative.
                if (l.at < spoken || l.text.empty()) continue;
                const auto ev = parse_recognizer_line(l.text);
                if (!ev) continue;
                std::istringstream ws(ev->text);
                std::string w;
                while (ws >> w)
                    if (reader::normalize_word(w) == last) found = true;
                if (found) {
                    latency_ms.push_back(std::chrono::duration<double, std::milli>(l.at - spoken).count());
                    break;
                }
            }
            missed += !found;
        }
        std::sort(latency_ms.begin(), latency_ms.end());
        const double audio_s = static_cast<double>(pcm.size()) / 32000.0;
        state.counters["cpu_fraction_of_core"] = cpu / std::chrono::duration<double>(wall).count();
        state.counters["audio_s"] = audio_s;
        // With eight latencies this takes index 4, the upper of the two middle values. A value of
        // -1 means that no sentence was recognised.
        state.counters["latency_median_ms"] = latency_ms.empty() ? -1 : latency_ms[latency_ms.size() / 2];
        state.counters["latency_max_ms"] = latency_ms.empty() ? -1 : latency_ms.back();
        state.counters["sentences_missed"] = static_cast<double>(missed);
        std::lock_guard lk(mu);
        state.counters["lines"] = static_cast<double>(lines.size());
    }
    // The error code form keeps a failed clean-up from throwing.
    std::error_code ec;
    fs::remove_all(dir, ec);
}
// One iteration plays the whole audio in real time, and the counters describe that single pass.
// Wall time is reported because this process mostly sleeps.
BENCHMARK(BM_RecogniserRealTime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
