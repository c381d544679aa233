// Stand-ins; see the header.
#include "shell/standins.hpp"

#include "platform/os/paths.hpp"

namespace ombrix {

SpeechSession create_speech_session() {
    auto [tx, rx] = channel_unbounded<SpeechEvent>();
    SpeechSession s;
    auto [feed, feed_rx] = speech_feed_new();
    s.feed = std::move(feed);
    s.feed_rx = std::move(feed_rx);
    s.events = std::move(rx);
    s.events_tx = std::move(tx);
    return s;
}

void write_script_vocabulary(SpeechSession& s, std::vector<std::string> words) { s.vocabulary = std::move(words); }

void start_recognizer(SpeechSession& s) { s.recognizer_started = true; }

std::vector<std::string> document_match_words(const reader::ReaderDocument& d) {
    std::vector<std::string> out;
    for (const auto& w : d.words)
        if (!w.norm.empty()) out.push_back(w.norm);
    return out;
}

SharedRvcClient start_rvc_client() { return std::make_shared<RvcClient>(); }
bool rvc_installed() { return false; }
std::filesystem::path voices_dir() { return paths::home_dir() / "ombrix_voices"; }
std::vector<VoiceModel> list_voice_models(const std::filesystem::path&) { return {}; }
void load_voice_model(const SharedRvcClient&, const VoiceModel&) {}

}  // namespace ombrix
