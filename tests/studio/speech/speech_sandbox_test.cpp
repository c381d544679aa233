// The speech road in a private sound server: an espeak-ng reading played into the test
// microphone runs through the engine, whose processing thread feeds the speech session; the
// recogniser child's results move the reader's follow along the text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/device_lists.hpp"
#include "app/engine_host.hpp"
#include "platform/os/process.hpp"
#include "settings/apply.hpp"
#include "studio/speech/follow.hpp"
#include "studio/speech/speech_session.hpp"
#include "tests/platform/audio_shared/sandbox.hpp"
#include "tests/support/poll.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script's title and first two paragraphs: about half a minute of reading.
std::string opening_of_script() {
    // If the file can't be opened, getline fails at once and the result is an empty string.
    std::ifstream in(fs::path(OMBRIX_SOURCE_DIR) / "tests/studio/speech/data/script.txt");
    std::string text, line;
    int paragraphs = 0;
    // Blank lines don't count, so the limit of three is reached after the title and two
    // paragraphs, however many blank lines lie between them.
    while (std::getline(in, line) && paragraphs < 3) {
        if (line.empty()) continue;
        text += line + "\n";
        ++paragraphs;
    }
    return text;
}

// Waits for the program to finish. A program that can't be spawned and one that exits with a
// failure both give false.
bool run(const std::vector<std::string>& argv) {
    process::Options o;
    o.out = process::Stdio::Null;
    auto c = process::spawn(argv, o);
    if (!c) return false;
    auto st = c->wait();
    return st && st->success();
}

TEST(SpeechSandbox, AReadingIntoTheMicrophoneMovesTheFollow) {
    // Declared first so that it is destroyed last: the host and the session go before the sound
    // server they use.
    auto sandbox = test::AudioSandbox::start();
    ASSERT_TRUE(sandbox) << sandbox.error().describe();
    // The process id makes this a server name that nothing else is expected to use, so a JACK
    // client in this process doesn't join a real server on the machine.
    setenv("JACK_DEFAULT_SERVER", fmt::format("ombrix-speech-none-{}", getpid()).c_str(), 1);
    const fs::path dir = (*sandbox)->dir();

    const std::string text = opening_of_script();
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // espeak-ng opens it.
    std::ofstream(dir / "reading.txt") << text;
    ASSERT_TRUE(run({"espeak-ng", "-v", "en-us", "-s", "170", "-f", (dir / "reading.txt").string(), "-w",
                     (dir / "reading.wav").string()}));
    // Built from the same string that is spoken, so the words heard can be matched to the
    // document's words.
    const auto doc = reader::build_reader_document("Reading", text);

    SpeechSession session = create_speech_session(OMBRIX_STT, dir / "ombrix_script_vocab.txt");
    // Written before start_recognizer, because the child is given this file's path when it starts.
    write_script_vocabulary(session, document_match_words(doc));

    Settings s = settings_default();
    // This is the monitor's description, while paplay below addresses the same microphone by its
    // sink name, ombrix_test_mic.
    s.input_device = "Monitor of Ombrix Test Mic";
    s.output_device.clear();
    s.monitor_device.clear();
    s.ns_mode = 0;
    s.gate_on = false;
    EngineServices services = default_engine_services();
    // The feed has to be in the services before they are moved into the host on the next line.
    services.speech_feed = session.feed;
    EngineHost h = engine_host_new(std::move(s), std::move(services));
    refresh_devices(h);
    apply_settings_to_params(h.settings, *h.params);
    // Both flags are set before restart_engine, so the engine comes up with them already on.
    h.params->ui_visible.store(true);
    h.params->speech_feed_on.store(true);
    start_recognizer(session);
    restart_engine(h);
    // There is no frame loop here, so the polls call supervise_engine themselves, both now and
    // during playback.
    ASSERT_TRUE(test::poll_until([&] {
        supervise_engine(h);
        return engine_running(h);
    }));
    // Playback waits for this, or the opening words could be spoken before the child is up.
    ASSERT_TRUE(test::poll_until([&] { return session.state() == RecognizerState::Running; }));

    process::Options po;
    auto player = process::spawn({"paplay", "--device=ombrix_test_mic", (dir / "reading.wav").string()}, po);
    ASSERT_TRUE(player) << player.error().describe();

    ReaderFollow f;
    std::uint64_t events = 0, finals = 0, sentence = 0, worst_back = 0;
    bool played = false;
    auto last_event = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::poll_until([&] {
        supervise_engine(h);
        for (const auto& e : drain_speech_events(session)) {
            ++events;
            finals += e.final;
            last_event = std::chrono::steady_clock::now();
            // An event that doesn't move the follow still counts and still renews last_event, but
            // the sentence stays as it was.
            if (!follow_speech(f, doc, e.utterance, e.final, e.text)) continue;
            const std::uint64_t now = doc.words[f.cursor].sentence;
            // The values are unsigned, so the comparison must come before the subtraction. Going
            // from sentence 5 to 3 gives 2; a move forward gives nothing.
            if (now < sentence) worst_back = std::max(worst_back, sentence - now);
            // One sentence back is tolerated, so 5 to 4 prints nothing while 5 to 3 is reported.
            if (now + 1 < sentence)
                std::printf("back from sentence %llu to %llu (word %llu) on %c|%llu|%s\n",
                            static_cast<unsigned long long>(sentence), static_cast<unsigned long long>(now),
                            static_cast<unsigned long long>(f.cursor), e.final ? 'F' : 'H',
                            static_cast<unsigned long long>(e.utterance), e.text.c_str());
            sentence = now;
        }
        if (!played) {
            // The outer value says the query worked, the inner one that the player has exited.
            // Once that is seen the player isn't asked again.
            auto st = player->try_wait();
            played = st && st->has_value();
        }
        // Results trail the sound, so the end of playback is not enough: four seconds must also
        // pass without an event.
        return played && std::chrono::steady_clock::now() - last_event > 4s;
    }, 180s));
    std::printf("through the engine: %llu events (%llu final), cursor on word %llu of %zu, sentence %llu of %llu\n",
                static_cast<unsigned long long>(events), static_cast<unsigned long long>(finals),
                static_cast<unsigned long long>(f.cursor), doc.words.size(),
                static_cast<unsigned long long>(sentence),
                static_cast<unsigned long long>(doc.words.back().sentence));
    EXPECT_GT(finals, 0u);
    // Reaching the last sentence is enough; the cursor need not be on the very last word.
    EXPECT_EQ(doc.words[f.cursor].sentence, doc.words.back().sentence);
    EXPECT_LE(worst_back, 1u);
    EXPECT_TRUE(engine_running(h));
    stop_engine(h);
}

}  // namespace
}  // namespace ombrix
