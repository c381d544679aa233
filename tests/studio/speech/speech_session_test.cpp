// The speech session: the line and vocabulary tables, and the recogniser's threads driven
// against small stand-in children (shell scripts) for each of the child's roads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "studio/speech/speech_session.hpp"
#include "support/poll.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using test::poll_until;

// A file that doesn't exist reads as an empty string, so a comparison with the expected text fails
// instead of throwing.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RecognizerLines, ParseTable) {
    struct Case {
        std::string line;
        bool event;
        std::uint64_t utterance = 0;
        bool final = false;
        std::string text;
    };
    // The rows fix these rules: blanks around the line and the text go, Unicode ones included; the
    // first two bars split it, so "a|b" stays whole; exactly "F" means final; and empty text gives
    // no event. A number that can't be read becomes 0 and the event is kept. The largest 64-bit
    // value, 18446744073709551615, is accepted, while one more overflows to 0.
    const std::vector<Case> cases{
        {"F|12|hello world\n", true, 12, true, "hello world"},
        {"H|3|  the cat   \n", true, 3, false, "the cat"},
        {"F|4|word\r\n", true, 4, true, "word"},
        {" F|4|word\n", true, 4, true, "word"},
        {"\u00A0\tF|4|word\u2003", true, 4, true, "word"},
        {"F|x|word", true, 0, true, "word"},
        {"F||word", true, 0, true, "word"},
        {"F|-7|word", true, 0, true, "word"},
        {"F| 7|word", true, 0, true, "word"},
        {"F|+7|word", true, 7, true, "word"},
        {"F|18446744073709551615|w", true, 18446744073709551615ull, true, "w"},
        {"F|18446744073709551616|w", true, 0, true, "w"},
        {"F|5|", false},
        {"F|5|   ", false},
        {"F|5", false},
        {"no bars at all", false},
        {"", false},
        {"F|5|a|b", true, 5, true, "a|b"},
        {"FF|5|x", true, 5, false, "x"},
        {"X|5|x", true, 5, false, "x"},
        {"f|5|x", true, 5, false, "x"},
    };
    for (const auto& c : cases) {
        const auto e = parse_recognizer_line(c.line);
        // An assertion rather than an expectation, so the fields below are not compared for a line
        // whose kind was already wrong.
        ASSERT_EQ(e.has_value(), c.event) << c.line;
        if (!e) continue;
        EXPECT_EQ(e->utterance, c.utterance) << c.line;
        EXPECT_EQ(e->final, c.final) << c.line;
        EXPECT_EQ(e->text, c.text) << c.line;
    }
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += (s.empty() ? "" : "\n") + l;
    return s;
}

TEST(ScriptVocabulary, LinesTable) {
    // Single words come first in order of appearance, without the repeated "the" and without the
    // two-letter "on". Then come the five neighbouring pairs and the four triples of the six
    // words, where "on" is kept.
    EXPECT_EQ(joined(script_vocabulary_lines({"the", "cat", "sat", "on", "the", "mat"})),
              "the\ncat\nsat\nmat\nthe cat\ncat sat\nsat on\non the\nthe mat\n"
              "the cat sat\ncat sat on\nsat on the\non the mat");
    // The list is not left empty: with no usable line it falls back to "ombrix", the same word a
    // new session writes. A lone "to" ends there too, while "a" and "b" still make a pair, so no
    // fallback is needed.
    EXPECT_EQ(joined(script_vocabulary_lines({})), "ombrix");
    EXPECT_EQ(joined(script_vocabulary_lines({"to"})), "ombrix");
    EXPECT_EQ(joined(script_vocabulary_lines({"a", "b"})), "a b");

    std::vector<std::string> many;
    for (int i = 0; i < 400; ++i) many.push_back("word" + std::to_string(i));
    const auto lines = script_vocabulary_lines(many);
    // Each group has its own limit: 250 singles, 200 pairs and 130 triples make 580. Uncapped, 400
    // different words would give 400, 399 and 398. The indexes below are the first and last places
    // of these groups, so a shifted limit shows at once.
    ASSERT_EQ(lines.size(), 580u);
    EXPECT_EQ(lines[249], "word249");
    EXPECT_EQ(lines[250], "word0 word1");
    EXPECT_EQ(lines[449], "word199 word200");
    EXPECT_EQ(lines[450], "word0 word1 word2");
    EXPECT_EQ(lines[579], "word129 word130 word131");
}

class SpeechSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ombrix-speech-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        session = SpeechSession{};
        std::error_code ec;
        // The child may still be writing for a moment after it was told to stop.
        (void)poll_until([&] { return pid_gone(); }, std::chrono::seconds(5));
        // With the error code passed in, a folder that can't be removed doesn't throw out of the
        // teardown.
        fs::remove_all(dir, ec);
    }

    // A stand-in child: a shell script with the given body.
    fs::path child(const std::string& body) {
        // There is one script name per folder, so a second call replaces the first script. The
        // stream is closed before the permissions are set, because Linux refuses to execute a file
        // that is still open for writing.
        const auto p = dir / "child.sh";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    void start(const fs::path& program) {
        session = create_speech_session(program, dir / "ombrix_script_vocab.txt");
        start_recognizer(session);
    }

    // Gives false after ten seconds. The state is sampled, so a state that passes quickly can be
    // missed; tests that wait for Running therefore use a child that stays alive.
    bool state_is(RecognizerState s) {
        return poll_until([&] { return session.state() == s; }, std::chrono::seconds(10));
    }

    // A drain takes events out of the channel, so they are gathered across polls. On a timeout the
    // result is shorter than n, and a burst can make it longer, which is why callers check the
    // size before indexing.
    std::vector<SpeechEvent> events_until(std::size_t n) {
        std::vector<SpeechEvent> all;
        (void)poll_until([&] {
            for (auto& e : drain_speech_events(session)) all.push_back(std::move(e));
            return all.size() >= n;
        });
        return all;
    }

    bool pid_gone() {
        if (!session.shared) return true;
        const int pid = last_pid;
        return pid <= 0 || ::kill(pid, 0) != 0;
    }

    // The value fills the whole block, so the first byte is enough to tell which block arrived.
    SpeechBlock block_of(std::uint8_t v) {
        SpeechBlock b;
        b.fill(v);
        return b;
    }

    fs::path dir;
    SpeechSession session;
    int last_pid = 0;
};

TEST(SpeechSessionPaths, ChildBesideTheProgramAndVocabularyInAPrivateFolder) {
    SpeechSession s = create_speech_session();
    EXPECT_EQ(s.program.filename(), "ombrix-stt");
    // The link names the running test binary, so the child is looked for in that folder and not in
    // the working directory.
    EXPECT_EQ(s.program.parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(s.vocab_path.filename(), "ombrix_script_vocab.txt");
    // A fixed name in a shared temporary folder could be planted by another user.
    struct stat st {};
    ASSERT_EQ(::stat(s.vocab_path.parent_path().c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions: the owner has full access,
    // group and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_all(s.vocab_path), "ombrix\n");
    EXPECT_EQ(s.state(), RecognizerState::NotStarted);
    EXPECT_FALSE(s.recognizer_started());
}

TEST_F(SpeechSessionTest, CreationWritesTheDefaultVocabularyAndStartsOnce) {
    // cat reads until its input closes, which keeps the child alive for the whole test.
    start(child("cat > /dev/null"));
    EXPECT_EQ(read_all(dir / "ombrix_script_vocab.txt"), "ombrix\n");
    ASSERT_TRUE(state_is(RecognizerState::Running));
    EXPECT_TRUE(session.recognizer_started());
    // Noted before the repeated starts, since a second child would show as a different pid.
    const int pid = session.shared->child_pid.load();
    start_recognizer(session);
    start_recognizer(session);
    EXPECT_EQ(session.shared->child_pid.load(), pid) << "a second start starts nothing";

    write_script_vocabulary(session, {"the", "cat"});
    // Two words give two singles and one pair but no triple. The lines replace the default
    // content, and unlike it they end without a newline.
    EXPECT_EQ(read_all(dir / "ombrix_script_vocab.txt"), "the\ncat\nthe cat");
}

TEST_F(SpeechSessionTest, MissingProgramEndsAtOnceAndTheFeedDrops) {
    start(dir / "no-such-program");
    ASSERT_TRUE(state_is(RecognizerState::StartFailed));
    // Polled because the feed's reader may go a moment after the state changes, and until then a
    // block can still be accepted.
    EXPECT_TRUE(poll_until([&] { return !session.feed.try_send(block_of(1)); }))
        << "with the feed's reader gone, offered blocks are dropped";
    EXPECT_TRUE(drain_speech_events(session).empty());
    start_recognizer(session);
    EXPECT_EQ(session.state(), RecognizerState::StartFailed) << "no retry during the run";
}

TEST_F(SpeechSessionTest, TheChildGetsTheAudioAndTheVocabularyPath) {
    // A folder name with quotes: the path reaches the child as one argument, unchanged.
    dir /= "O'Brien \u2019s dir";
    fs::create_directories(dir);
    const auto audio = dir / "audio.raw";
    // The script finds its folder through $0 and takes the vocabulary path from $1. printf '%s'
    // adds no newline, so the argument can be compared exactly, and cat copies the audio bytes
    // unchanged.
    start(child("d=$(dirname \"$0\"); printf '%s' \"$1\" > \"$d/arg.txt\"; cat > \"$d/audio.raw\""));
    ASSERT_TRUE(state_is(RecognizerState::Running));
    // A false result means the block was not queued, so repeating the send neither loses nor
    // doubles it, and the ten go in by order of value.
    for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(poll_until([&] { return session.feed.try_send(block_of(i)); }));
    // The existence check comes first because file_size throws for a missing file.
    ASSERT_TRUE(poll_until([&] { return fs::exists(audio) && fs::file_size(audio) == 10 * kSpeechBlockBytes; }));
    const auto bytes = read_all(audio);
    // Block i starts at byte i * kSpeechBlockBytes and is filled with i, so block 3 must show a 3
    // there. This catches lost, reordered and misaligned blocks.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(static_cast<std::uint8_t>(bytes[i * kSpeechBlockBytes]), i);
    // The script writes this file before it starts cat, so it is complete once the audio has
    // arrived.
    EXPECT_EQ(read_all(dir / "arg.txt"), (dir / "ombrix_script_vocab.txt").string());
}

TEST_F(SpeechSessionTest, BadLinesAreDroppedAndReadingGoesOn) {
    // At 70 KiB this is over the length the reader accepts, so its line is expected among the
    // dropped ones although its form is good.
    const auto long_line = std::string(70 * 1024, 'x');
    start(child("printf 'H|1|first\\n'\n"
                "printf 'junk without bars\\nF|2|\\n'\n"
                "printf '\\377\\376F|3|not utf8\\n'\n"
                "printf 'F|4|%s\\n' '" + long_line + "'\n"
                "printf 'F|5|caf\\303\\251 after\\r\\n'\n"
                "exec cat > /dev/null"));
    // The two good lines enclose the bad ones. When the event for utterance 5 arrives, the reader
    // has already passed everything before it and the drop count can be checked.
    const auto ev = events_until(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "first");
    EXPECT_FALSE(ev[0].final);
    EXPECT_EQ(ev[1].utterance, 5u);
    EXPECT_EQ(ev[1].text, "caf\u00E9 after");
    // The four are the line without bars, the one with empty text, the one starting with bytes FF
    // FE, which UTF-8 never contains, and the overlong one. The two bytes \303\251 in the last
    // line are a valid é, and its carriage return is trimmed.
    EXPECT_EQ(session.shared->lines_dropped.load(), 4u);
    EXPECT_EQ(session.state(), RecognizerState::Running);
}

TEST_F(SpeechSessionTest, AFullEventChannelDropsTheNewest) {
    // One line more than the channel's 64 places. The child then stays alive, so its exit plays no
    // part in the result.
    start(child("i=1; while [ $i -le 65 ]; do echo \"F|$i|word $i\"; i=$((i+1)); done; exec cat > /dev/null"));
    ASSERT_TRUE(poll_until([&] { return session.shared->events_dropped.load() == 1; }));
    const auto ev = drain_speech_events(session);
    ASSERT_EQ(ev.size(), kSpeechEventCapacity);
    EXPECT_EQ(ev.front().text, "word 1");
    EXPECT_EQ(ev.back().text, "word 64");
}

TEST_F(SpeechSessionTest, AChildThatExitsEndsTheRecogniser) {
    // The child exits right after printing, so this also shows that output written before the exit
    // is still delivered.
    start(child("echo 'F|1|last words'; exit 3"));
    const auto ev = events_until(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "last words");
    // Feeding a gone child fails the write (no SIGPIPE ends this process) and the loop ends.
    (void)session.feed.try_send(block_of(0));
    ASSERT_TRUE(state_is(RecognizerState::ChildEnded));
    // Once the loop has ended nobody takes blocks from the feed, and sends are refused from then
    // on.
    EXPECT_TRUE(poll_until([&] { return !session.feed.try_send(block_of(0)); }));
}

TEST_F(SpeechSessionTest, AChildThatClosesItsInputEndsTheFeed) {
    // Output kept open, input closed: only the write tells.
    start(child("exec 0<&-; exec sleep 600"));
    ASSERT_TRUE(state_is(RecognizerState::Running));
    // Blocks are offered again on each poll, because an early write can still land in the pipe
    // before the shell has closed its input.
    EXPECT_TRUE(poll_until([&] {
        (void)session.feed.try_send(block_of(0));
        return session.state() == RecognizerState::ChildEnded;
    }));
}

TEST_F(SpeechSessionTest, DroppingTheSessionEndsAStuckChildInBoundedTime) {
    // The child reads nothing and prints nothing: the pipe fills and writes would block.
    start(child("exec sleep 600"));
    ASSERT_TRUE(state_is(RecognizerState::Running));
    last_pid = session.shared->child_pid.load();
    ASSERT_GT(last_pid, 0);
    for (int i = 0; i < 64; ++i) (void)session.feed.try_send(block_of(0));
    // A refused block shows that the queue is full behind a writer that can't get on, which is the
    // state the drop below has to cope with.
    ASSERT_TRUE(poll_until([&] { return session.feed.try_send(block_of(0)) == false; }));
    // This copy keeps the shared state alive after the session is gone, so its final state can
    // still be read.
    const auto shared = session.shared;
    const auto t0 = std::chrono::steady_clock::now();
    session = SpeechSession{};
    ASSERT_TRUE(poll_until([&] { return shared->state.load() == RecognizerState::Stopped; }, std::chrono::seconds(5)));
    // The poll above allows five seconds so that a slow stop is reported as slow; the bound that
    // counts is two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(pid_gone());
}

}  // namespace
}  // namespace ombrix
