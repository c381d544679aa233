#pragma once
// The speech recogniser session: the audio feed from the processing thread to the recogniser
// child (ombrix-stt), the child's results as SpeechEvents for the application, the vocabulary
// file the child weighs the script by, and the two threads that feed and read the child.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "engine/processing/speech_feed.hpp"
#include "studio/document/reader_document.hpp"

namespace ombrix {

inline constexpr std::size_t kSpeechEventCapacity = 64;
inline constexpr std::size_t kMaxRecognizerLine = 64 * 1024;  // longer lines are dropped
inline constexpr std::string_view kVocabularyFileName = "ombrix_script_vocab.txt";
inline constexpr std::string_view kRecognizerProgram = "ombrix-stt";

struct SpeechEvent {
    std::uint64_t utterance = 0;  // 0 when the line's number was unreadable
    bool final = false;           // the utterance's final result, else a hypothesis
    std::string text;             // trimmed, never empty
};

// How far the recogniser got; read by anyone, written by its threads.
enum class RecognizerState : std::uint8_t {
    NotStarted,
    Running,
    StartFailed,   // the child could not be started (no program, no pipes)
    ChildEnded,    // the child stopped taking audio (it exited or closed its input)
    Stopped,       // the session was dropped and the child ended
};

struct RecognizerShared {
    std::atomic<bool> stop{false};
    std::atomic<RecognizerState> state{RecognizerState::NotStarted};
    std::atomic<bool> output_ended{false};          // the child's output closed
    std::atomic<std::uint64_t> lines_dropped{0};    // too long, not UTF-8, or not a result
    std::atomic<std::uint64_t> events_dropped{0};   // the event channel was full
    std::atomic<int> child_pid{0};                  // while the child runs
};

class SpeechSession {
public:
    SpeechSession() = default;
    SpeechSession(SpeechSession&&) noexcept = default;
    SpeechSession& operator=(SpeechSession&& o) noexcept;
    SpeechSession(const SpeechSession&) = delete;
    SpeechSession& operator=(const SpeechSession&) = delete;
    ~SpeechSession();  // sets stop: the recogniser ends its child within about 80 ms

    SpeechSender feed;  // kept for the whole run; every engine start gets a clone
    std::optional<SpeechReceiver> feed_rx;      // until the recogniser takes it
    Receiver<SpeechEvent> events;               // drained by the application
    std::optional<Sender<SpeechEvent>> events_tx;  // until the recogniser takes it
    std::filesystem::path vocab_path;
    std::filesystem::path program;  // the recogniser child
    std::shared_ptr<RecognizerShared> shared;

    [[nodiscard]] bool recognizer_started() const { return !feed_rx || !events_tx; }
    [[nodiscard]] RecognizerState state() const {
        return shared ? shared->state.load() : RecognizerState::NotStarted;
    }

private:
    void stop();
};

// The child beside the running program, and the vocabulary file in the program's private
// temporary folder.
[[nodiscard]] SpeechSession create_speech_session();
// For tests: a chosen child program and vocabulary file.
[[nodiscard]] SpeechSession create_speech_session(std::filesystem::path program, std::filesystem::path vocab_path);
// Starts the recogniser once per session; later calls do nothing.
void start_recognizer(SpeechSession& s);
[[nodiscard]] std::vector<SpeechEvent> drain_speech_events(SpeechSession& s);

[[nodiscard]] std::vector<std::string> document_match_words(const reader::ReaderDocument& d);
// The vocabulary's lines: single words, then adjacent pairs, then triples, capped.
[[nodiscard]] std::vector<std::string> script_vocabulary_lines(const std::vector<std::string>& words);
// Replaces the vocabulary file whole; a failed write is ignored.
void write_script_vocabulary(const SpeechSession& s, const std::vector<std::string>& words);

// One line of the child's output; nothing for a line that is no result.
[[nodiscard]] std::optional<SpeechEvent> parse_recognizer_line(std::string_view line);

}  // namespace ombrix
