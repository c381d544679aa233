#pragma once
// Stand-ins, shaped on their owners' interfaces, for what later work builds: the speech
// session and the AI voice client. Each says below what it leaves out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "engine/params.hpp"
#include "engine/processing/rvc_client.hpp"
#include "engine/processing/speech_feed.hpp"
#include "platform/toolkit/ui_context.hpp"
#include "platform/os/autostart.hpp"
#include "shell/quit.hpp"
#include "shell/tray.hpp"
#include "shell/updater.hpp"
#include "studio/document/reader_document.hpp"

namespace ombrix {

// ---- Speech session (stand-in: no recogniser; the vocabulary is kept in memory, the audio
// feed is taken but never read, so the engine's blocks are dropped, and no event arrives).
struct SpeechEvent {
    std::uint64_t utterance = 0;
    bool final = false;
    std::string text;
};
struct SpeechSession {
    SpeechSender feed;  // handed to every engine start
    SpeechReceiver feed_rx;
    std::vector<std::string> vocabulary{"ombrix"};
    bool recognizer_started = false;
    Receiver<SpeechEvent> events;
    Sender<SpeechEvent> events_tx;  // the recogniser's end, kept so the channel stays open
};
[[nodiscard]] SpeechSession create_speech_session();
void write_script_vocabulary(SpeechSession& s, std::vector<std::string> words);
void start_recognizer(SpeechSession& s);
[[nodiscard]] std::vector<std::string> document_match_words(const reader::ReaderDocument& d);

// The reader's follow state (the speech follow that moves it is the Studio's).
struct ReaderFollow {
    std::string heard;
    std::vector<std::string> heard_words;
    std::uint64_t cursor = 0;  // the application's reader_word
    std::uint64_t page = 0;
    std::uint64_t last_utterance = 0;
    float lock_glow = 0;
};

// ---- AI voice client (stand-in: the worker is never installed; the engine-side client record
// is the one the processing thread already takes).
struct VoiceModel {
    std::string name;
    std::filesystem::path path;
};
[[nodiscard]] SharedRvcClient start_rvc_client();
[[nodiscard]] bool rvc_installed();
[[nodiscard]] std::filesystem::path voices_dir();
[[nodiscard]] std::vector<VoiceModel> list_voice_models(const std::filesystem::path& folder);
void load_voice_model(const SharedRvcClient& client, const VoiceModel& model);

}  // namespace ombrix
