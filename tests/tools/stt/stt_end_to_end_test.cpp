// ombrix-stt end to end: espeak-ng readings of a script at two speaking rates, resampled to
// 16 kHz by sox, fed through the speech session to the real recogniser with the script's
// vocabulary; the results' word error rate on the script's words, and the reader's follow
// moving along the script as they arrive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.hpp"
#include "studio/document/reader_document.hpp"
#include "studio/speech/follow.hpp"
#include "studio/speech/speech_session.hpp"
#include "support/poll.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::poll_until;

const fs::path kScript = fs::path(OMBRIX_SOURCE_DIR) / "tests/studio/speech/data/script.txt";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ASSERT returns from this function only: a failure is recorded, but the caller carries on.
void run(const std::vector<std::string>& argv) {
    process::Options o;
    o.out = process::Stdio::Null;
    auto c = process::spawn(argv, o);
    ASSERT_TRUE(c) << c.error().describe();
    auto st = c->wait();
    ASSERT_TRUE(st && st->success()) << argv[0];
}

// Edit distance counted in words: the fewest insertions, deletions and substitutions that turn one
// list into the other. Two rows are enough, as each cell needs only the row above and its left
// neighbour. "the keeper climbed" against "the climbed" gives 1, for the missing word.
std::size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
    std::vector<std::size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    // The swap leaves the row just finished in prev. With an empty ref the loop never runs and the
    // result is hyp.size(), all insertions.
    return prev[hyp.size()];
}

class SttEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/ombrix-stt-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string text = read_all(kScript);
        ASSERT_FALSE(text.empty());
        doc = reader::build_reader_document("The Lighthouse Keeper", text);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // espeak-ng reading `what` (the text, or "-f" and a file) at `rate` words a minute, as
    // 16 kHz 16-bit mono.
    std::string speak(std::vector<std::string> what, int rate) {
        // Both names are reused by each call, so a reading is returned as bytes before the next
        // one overwrites it. The raw file has no header: its first byte already belongs to a
        // sample.
        const auto wav = dir / "reading.wav", raw = dir / "reading.raw";
        std::vector<std::string> argv{"espeak-ng", "-v", "en-us", "-s", std::to_string(rate), "-w", wav.string()};
        argv.insert(argv.end(), what.begin(), what.end());
        run(argv);
        run({"sox", wav.string(), "-r", "16000", "-b", "16", "-c", "1", "-e", "signed-integer", "-t", "raw",
             raw.string()});
        return read_all(raw);
    }

    // The script read aloud, with 2.5 s of silence after it so the last utterance ends.
    std::string reading(int rate) {
        std::string pcm = speak({"-f", kScript.string()}, rate);
        // 16000 samples * 2 bytes * 5 / 2 = 80000 bytes, which is 2.5 s.
        pcm.append(16000 * 2 * 5 / 2, '\0');
        return pcm;
    }

    // The recogniser with pipes to all three of its streams, its models loaded: the child says
    // on its error stream what each vocabulary gave it, and the first of these lines is returned.
    std::string start_recogniser(const fs::path& vocab) {
        process::Options o;
        o.in = process::Stdio::Pipe;
        o.out = process::Stdio::Pipe;
        o.err = process::Stdio::Pipe;
        auto c = process::spawn({OMBRIX_STT, vocab.string()}, o);
        EXPECT_TRUE(c) << c.error().describe();
        if (!c) return {};
        // Moved into the fixture so that the child and its pipes outlast this function; the tests
        // go on talking to it through the member.
        child.emplace(std::move(*c));
        auto first = child->err().read_line(4096, std::chrono::seconds(60));
        // Two things can go wrong: the read itself fails, for instance on the time limit, or it
        // succeeds with no line because the stream ended. Either way the caller gets an empty
        // string.
        EXPECT_TRUE(first && *first) << (first ? "end of stream" : first.error().describe());
        return first && *first ? **first : std::string();
    }

    fs::path dir;
    reader::ReaderDocument doc;
    std::optional<process::Child> child;
};

TEST_F(SttEndToEnd, ReadingsAreRecognisedAndFollowed) {
    for (const int rate : {150, 190}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        const std::string pcm = reading(rate);
        // 960000 bytes are 30 s of sound, so an empty or cut-off reading fails here and not later
        // as a poor error rate.
        ASSERT_GT(pcm.size(), 16000u * 2 * 30);

        SpeechSession s = create_speech_session(OMBRIX_STT, dir / "ombrix_script_vocab.txt");
        // Written before the start, so the recogniser has the script's words from its first load.
        write_script_vocabulary(s, document_match_words(doc));
        start_recognizer(s);
        ASSERT_TRUE(poll_until([&] { return s.state() == RecognizerState::Running; }));

        std::vector<SpeechEvent> events;
        // Moves what has arrived to the end of events, keeping arrival order. It runs during
        // feeding as well as after it, so that results do not pile up in the session while the
        // sound is still being sent.
        auto take = [&] {
            for (auto& e : drain_speech_events(s)) events.push_back(std::move(e));
        };
        SpeechBlock block{};
        // Only whole blocks are sent. A remainder shorter than a block is left out; it comes from
        // the end, where the silence is.
        for (std::size_t off = 0; off + kSpeechBlockBytes <= pcm.size(); off += kSpeechBlockBytes) {
            std::copy_n(pcm.data() + off, kSpeechBlockBytes, reinterpret_cast<char*>(block.data()));
            ASSERT_TRUE(poll_until([&] {
                take();
                // A refused block is offered again on the next poll, so the sound goes in as fast
                // as it is accepted, not at speaking pace, and no block is skipped.
                return s.feed.try_send(block);
            }, std::chrono::seconds(60)));
        }
        // Done once the last utterance is final and nothing more comes for a while.
        auto quiet_since = Clock::now();
        std::size_t seen = 0;
        (void)poll_until([&] {
            take();
            if (events.size() != seen) {
                seen = events.size();
                quiet_since = Clock::now();
            }
            // A final result alone does not end the wait, since another utterance may follow: each
            // new event restarts the three seconds. If the time limit passes first, the checks
            // below judge whatever has arrived.
            return !events.empty() && events.back().final && Clock::now() - quiet_since > std::chrono::seconds(3);
        }, std::chrono::seconds(120));
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().final);
        EXPECT_EQ(s.state(), RecognizerState::Running);
        // A lost line or event would show up below as recognition errors or a jump of the follow,
        // so losses are ruled out first.
        EXPECT_EQ(s.shared->lines_dropped.load(), 0u);
        EXPECT_EQ(s.shared->events_dropped.load(), 0u);

        // Word error rate of the final results on the script's words.
        std::vector<std::string> heard;
        std::uint64_t last_utterance = 0;
        for (const auto& e : events) {
            // Equal numbers are fine: an utterance's hypotheses and its final result share one.
            EXPECT_GE(e.utterance, last_utterance) << "utterance numbers never go back";
            last_utterance = e.utterance;
            // Hypotheses are skipped, or the words of one utterance would be counted several
            // times.
            if (!e.final) continue;
            std::size_t i = 0;
            while (i < e.text.size()) {
                std::size_t j = e.text.find(' ', i);
                // Cuts the text at spaces: in "lit the", i = 0 finds j = 3 and gives "lit", then i
                // = 4 finds no space and takes the rest up to 7. Pieces that normalise to nothing
                // are dropped.
                if (j == std::string::npos) j = e.text.size();
                if (auto w = reader::normalize_word(e.text.substr(i, j - i)); !w.empty()) heard.push_back(w);
                i = j + 1;
            }
        }
        const auto ref = document_match_words(doc);
        // Divided by the script's length, so extra words heard can take it above 1. With 200
        // script words, 69 errors pass and 70 fail the limit below.
        const double wer = static_cast<double>(word_errors(ref, heard)) / static_cast<double>(ref.size());
        std::printf("rate %d: %zu events, %zu script words, %zu heard, word error rate %.1f %%\n", rate,
                    events.size(), ref.size(), heard.size(), 100 * wer);
        RecordProperty("wer_rate_" + std::to_string(rate), std::to_string(wer));
        EXPECT_LT(wer, 0.35);

        // The follow over the events in arrival order: it moves forward, never back by more
        // than a sentence, and ends on the last sentence.
        ReaderFollow f;
        std::uint64_t moves = 0, sentence = 0, worst_back = 0;
        for (const auto& e : events) {
            const auto before = f.cursor;
            if (!follow_speech(f, doc, e.utterance, e.final, e.text)) continue;
            if (std::getenv("OMBRIX_TRACE_FOLLOW"))
                std::printf("%c|%llu|%s  : %llu -> %llu\n", e.final ? 'F' : 'H', static_cast<unsigned long long>(e.utterance),
                            e.text.c_str(), static_cast<unsigned long long>(before),
                            static_cast<unsigned long long>(f.cursor));
            ++moves;
            const std::uint64_t now = doc.words[f.cursor].sentence;
            // The comparison guards the unsigned subtraction, which would wrap on a forward move.
            if (now < sentence) worst_back = std::max(worst_back, sentence - now);
            // Written as an addition for the same reason. From sentence 5, a move to 4 passes (5
            // <= 5) and a move to 3 fails (5 <= 4).
            EXPECT_LE(sentence, now + 1) << "jumped back from sentence " << sentence << " to " << now << " on "
                                         << (e.final ? "F " : "H ") << e.utterance << " \"" << e.text << "\" ("
                                         << f.cursor << ")";
            sentence = now;
        }
        std::printf("rate %d: %llu follow moves, cursor on word %llu of %zu (sentence %llu of %llu), "
                    "largest step back %llu sentences\n",
                    rate, static_cast<unsigned long long>(moves), static_cast<unsigned long long>(f.cursor),
                    doc.words.size(), static_cast<unsigned long long>(sentence),
                    static_cast<unsigned long long>(doc.words.back().sentence),
                    static_cast<unsigned long long>(worst_back));
        // Compares sentences, not words, so the cursor may stop short of the very last word.
        EXPECT_EQ(doc.words[f.cursor].sentence, doc.words.back().sentence);
        EXPECT_LE(worst_back, 1u);
    }
}

TEST_F(SttEndToEnd, AChangedVocabularyIsTakenUp) {
    const auto vocab = dir / "ombrix_script_vocab.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child starts.
    std::ofstream(vocab) << "ombrix\n";
    EXPECT_EQ(start_recogniser(vocab), "ombrix-stt: 1 phrases, 1 script words, 0 left out without a pronunciation");
    auto& c = child;

    // Written the way the program writes it: a new file renamed over the old.
    const auto t0 = Clock::now();
    // Five lines make five phrases, the last one without a newline included. They hold four
    // different words: dont, keeper, qzxv and ombrix.
    std::ofstream(dir / "next") << "dont\nkeeper\nqzxv\ndont keeper\nombrix keeper";
    // A rename within one folder replaces the file in a single step, so the child sees the old
    // vocabulary or the new one, never half of it.
    fs::rename(dir / "next", vocab);
    auto second = c->err().read_line(4096, std::chrono::seconds(30));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "ombrix-stt: 5 phrases, 4 script words, 0 left out without a pronunciation")
        << "\"dont\" is read as \"don't\"; \"ombrix\" and \"qzxv\" are given espeak-ng's reading";
    std::printf("vocabulary change taken up after %lld ms\n", static_cast<long long>(took.count()));

    // Its input ending does not end it.
    c->in().close();
    auto st = c->wait_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(st);
    // The outer result says the wait worked; the empty inner one says the child was still running
    // after 1.5 s.
    EXPECT_FALSE(st->has_value()) << "the child ended by itself";
}

TEST_F(SttEndToEnd, AVocabularyChangeWaitsForTheUtteranceToEnd) {
    const auto vocab = dir / "ombrix_script_vocab.txt";
    {
        // This session is never started; it only writes the vocabulary file, and is gone before
        // the recogniser runs.
        SpeechSession writer = create_speech_session("", vocab);
        write_script_vocabulary(writer, document_match_words(doc));
    }
    const std::string pcm = speak({"Every evening the keeper climbed the narrow stairs and lit the great lamp"}, 150);
    ASSERT_GT(pcm.size(), 32000u);
    ASSERT_FALSE(start_recogniser(vocab).empty());
    auto& c = child;

    // The first part of the sentence: the utterance is open once a hypothesis comes.
    const std::size_t half = pcm.size() / 2 & ~std::size_t{1};
    ASSERT_TRUE(c->in().write_all(std::string_view(pcm.data(), half)));
    auto h = c->out().read_line(4096, std::chrono::seconds(30));
    ASSERT_TRUE(h && *h);
    EXPECT_TRUE((*h)->starts_with("H|1|")) << **h;

    std::ofstream(dir / "next") << "ombrix";
    fs::rename(dir / "next", vocab);
    auto early = c->err().read_line(4096, std::chrono::milliseconds(1500));
    // The read is meant to run into its time limit. A line would mean the change was taken too
    // early, and an ended stream fails the check too.
    EXPECT_FALSE(early) << "taken in the middle of an utterance: " << (early && *early ? **early : "");

    // The rest and a second of silence end the utterance; then the new vocabulary is taken.
    ASSERT_TRUE(c->in().write_all(std::string_view(pcm.data() + half, pcm.size() - half)));
    ASSERT_TRUE(c->in().write_all(std::string(32000, '\0')));
    std::string final_line;
    // Further hypotheses may come before the final result, so lines are read until the one for
    // utterance 1 arrives; a stalled or ended stream stops the loop through the ASSERT.
    while (final_line.empty()) {
        auto l = c->out().read_line(4096, std::chrono::seconds(30));
        ASSERT_TRUE(l && *l);
        if ((*l)->starts_with("F|1|")) final_line = **l;
    }
    auto taken = c->err().read_line(4096, std::chrono::seconds(10));
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, "ombrix-stt: 1 phrases, 1 script words, 0 left out without a pronunciation");
    std::printf("%s, then the vocabulary change\n", final_line.c_str());
}

// Tells two failures apart by exit code: 2 for a missing argument, 1 for models that do not load.
TEST_F(SttEndToEnd, UsageAndMissingModels) {
    process::Options o;
    o.err = process::Stdio::Null;
    auto c = process::spawn({OMBRIX_STT}, o);
    ASSERT_TRUE(c);
    auto st = c->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 2) << "no vocabulary file named";

    ::setenv("OMBRIX_STT_MODEL_DIR", (dir / "no-models").c_str(), 1);
    // The child gets its environment when it is spawned, so the variable can be removed right
    // after, ahead of any ASSERT that would leave the test with it still set.
    auto m = process::spawn({OMBRIX_STT, (dir / "v.txt").string()}, o);
    ::unsetenv("OMBRIX_STT_MODEL_DIR");
    ASSERT_TRUE(m);
    auto ms = m->wait();
    ASSERT_TRUE(ms);
    EXPECT_EQ(ms->code, 1) << "models that cannot be loaded end the child";
}

}  // namespace
}  // namespace ombrix
