// ombrix-stt VOCABULARY_FILE: a speech recogniser child. Reads 16000 Hz 16-bit mono PCM on
// standard input and prints "H|n|text" while an utterance is being spoken and "F|n|text" at its
// end. The script's phrases (the vocabulary file, re-read when it changes) make the language
// model; the general model stands in when they give nothing to recognise. It never ends by
// itself: the parent ends it, and its death ends the child.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pocketsphinx.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hypothesis.hpp"
#include "pronounce.hpp"
#include "vocab_lm.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ombrix::stt;

#ifndef OMBRIX_STT_MODEL_DIR
#define OMBRIX_STT_MODEL_DIR "/usr/share/pocketsphinx/model/en-us"
#endif

constexpr auto kVocabularyPoll = std::chrono::milliseconds(600);
// Speech that never pauses is cut into utterances of at most this many samples (15 s).
constexpr std::size_t kMaxUtteranceSamples = 15 * 16000;
// The mixed model's weights: the script against general speech, as a dictation grammar of
// weight 0.45 beside a script grammar of weight 1.0 would weigh them.
constexpr float kScriptWeight = 1.0f / 1.45f;
constexpr float kGeneralWeight = 0.45f / 1.45f;

std::string model_dir() {
    if (const char* d = std::getenv("OMBRIX_STT_MODEL_DIR"); d && *d) return d;
    return OMBRIX_STT_MODEL_DIR;
}

// Frames of silence (10 ms each) that end an utterance: short enough that a reader's pause
// between sentences ends one, which keeps hypotheses short and the follow close.
const char* vad_post() {
    const char* v = std::getenv("OMBRIX_STT_VAD_POST");
    return v ? v : "20";
}

struct FileStamp {
    bool exists = false;
    timespec mtime{};
    ino_t ino = 0;
    off_t size = 0;
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ino == o.ino && size == o.size;
    }
};

FileStamp stamp_of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return {};
    return {true, st.st_mtim, st.st_ino, st.st_size};
}

// The pronouncing dictionary, read once. The decoder itself starts with a dictionary of one word
// and is given only the script's words: mapping a whole dictionary into every new script model
// takes seconds, which a vocabulary change must not.
class Lexicon {
public:
    explicit Lexicon(const std::string& dict_file) {
        std::ifstream in(dict_file);
        std::string line;
        while (std::getline(in, line)) {
            const auto sp = line.find(' ');
            if (sp == std::string::npos) continue;
            std::string word = line.substr(0, sp);
            if (word.find('(') != std::string::npos) continue;  // alternative pronunciations
            std::string pron = line.substr(sp + 1);
            if (word.find('\'') != std::string::npos) {
                // The reader's words carry no apostrophes, so "dont" is read as "don't".
                std::string bare;
                for (char c : word)
                    if (c != '\'') bare += c;
                bare_.try_emplace(std::move(bare), pron);
            }
            prons_.try_emplace(std::move(word), std::move(pron));
        }
    }
    const std::string* find(const std::string& w) const {
        if (auto it = prons_.find(w); it != prons_.end()) return &it->second;
        if (auto it = bare_.find(w); it != bare_.end()) return &it->second;
        return nullptr;
    }

private:
    std::unordered_map<std::string, std::string> prons_, bare_;
};

// A private temporary file holding `content`, for the decoder's file-only readers; the caller
// removes it once read. Empty when it could not be written.
std::string temp_file(std::string_view content) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrix-stt-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    bool ok = true;
    for (std::size_t off = 0; off < content.size() && ok;) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

class Recognizer {
public:
    bool init(const char* vocab_path) {
        vocab_path_ = vocab_path;
        const std::string dir = model_dir();
        dict_ = dir + "/cmudict-en-us.dict";
        general_lm_ = dir + "/en-us.lm.bin";
        if (::access(dict_.c_str(), R_OK) != 0 || ::access(general_lm_.c_str(), R_OK) != 0) return false;
        // A one-word dictionary to start with; the script's words are added to it.
        const std::string seed = temp_file("a AH\n");
        if (seed.empty()) return false;
        config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (dir + "/en-us").c_str(), "-dict", seed.c_str(),
                              "-logfn", "/dev/null", "-vad_postspeech", vad_post(), nullptr);
        ps_ = config_ ? ps_init(config_) : nullptr;
        ::unlink(seed.c_str());
        if (!ps_) return false;
        lexicon_ = std::make_unique<Lexicon>(dict_);
        // For measuring the weighting: "mixed" interpolates the script and general models,
        // "general" leaves the script out.
        const char* mode = std::getenv("OMBRIX_STT_MODE");
        mode_ = mode ? mode : "";
        load_vocabulary();
        return ps_start_utt(ps_) == 0;
    }

    void feed(const std::int16_t* samples, std::size_t n) {
        ps_process_raw(ps_, samples, n, FALSE, FALSE);
        const bool speech = ps_get_in_speech(ps_) != 0;
        if (speech && !in_utterance_) {
            in_utterance_ = true;
            utterance_samples_ = 0;
        }
        if (in_utterance_) {
            utterance_samples_ += n;
            if (const char* h = ps_get_hyp(ps_, nullptr)) {
                auto best = phrase_words(clean(h));
                auto words = steady_hypothesis(shown_, common_prefix(best_, best));
                best_ = std::move(best);
                if (!words.empty() && words != shown_) {
                    std::string text;
                    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
                    emit('H', text);
                    shown_ = std::move(words);
                }
            }
        }
        if (in_utterance_ && (!speech || utterance_samples_ > kMaxUtteranceSamples)) end_utterance();
    }

    // At the end of the input: what was being spoken is finished.
    void flush() {
        if (in_utterance_) end_utterance();
    }

    void poll_vocabulary() {
        const auto now = Clock::now();
        if (now < next_poll_) return;
        next_poll_ = now + kVocabularyPoll;
        const FileStamp s = stamp_of(vocab_path_.c_str());
        if (!s.exists || s == stamp_) return;
        stamp_ = s;
        vocabulary_due_ = true;
        if (!in_utterance_) {
            // No word heard yet: the open utterance can be restarted under the new model.
            ps_end_utt(ps_);
            load_vocabulary();
            ps_start_utt(ps_);
        }
    }

private:
    static std::string clean(const char* hyp) {
        std::string out;
        std::string word;
        auto push = [&] {
            if (word.empty() || word[0] == '<' || word[0] == '[' || word[0] == '+') {
                word.clear();
                return;
            }
            if (auto p = word.find('('); p != std::string::npos && p > 0) word.resize(p);
            if (!out.empty()) out += ' ';
            out += word;
            word.clear();
        };
        for (const char* c = hyp; *c; ++c) {
            if (*c == ' ' || *c == '\r' || *c == '\n' || *c == '\t') push();
            else word += *c;
        }
        push();
        return out;
    }

    void emit(char kind, const std::string& text) {
        std::printf("%c|%llu|%s\n", kind, static_cast<unsigned long long>(utterance_), text.c_str());
        std::fflush(stdout);
    }

    void end_utterance() {
        ps_end_utt(ps_);
        const char* h = ps_get_hyp(ps_, nullptr);
        const std::string text = h ? clean(h) : std::string();
        if (!text.empty()) emit('F', text);
        ++utterance_;  // a rejected utterance is counted too
        in_utterance_ = false;
        shown_.clear();
        best_.clear();
        if (vocabulary_due_) load_vocabulary();
        ps_start_utt(ps_);
    }

    bool known(const std::string& w) {
        if (char* p = ps_lookup_word(ps_, w.c_str())) {
            std::free(p);
            return true;
        }
        if (const std::string* pron = lexicon_->find(w)) return ps_add_word(ps_, w.c_str(), pron->c_str(), FALSE) >= 0;
        if (const auto pron = pronouncer_.phones(w)) return ps_add_word(ps_, w.c_str(), pron->c_str(), FALSE) >= 0;
        return false;
    }

    void load_vocabulary() {
        vocabulary_due_ = false;
        if (!stamp_.exists) stamp_ = stamp_of(vocab_path_.c_str());
        const auto phrases = read_vocabulary(vocab_path_);
        const ScriptModel m = build_script_model(phrases, [this](const std::string& w) { return known(w); });
        std::fprintf(stderr, "ombrix-stt: %zu phrases, %zu script words, %zu left out without a pronunciation\n",
                     phrases.size(), m.words.size(), m.left_out.size());
        // The script's own model alone: measured on synthetic readings of a script, it made fewer
        // errors on the script's words than any mix with the general model. The general model
        // stands in when the script gives nothing to recognise.
        ngram_model_t* lm = nullptr;
        if (!m.arpa.empty() && mode_ != "general") lm = read_arpa(m.arpa);
        if ((!lm || mode_ == "mixed") && !load_general()) return;
        if (lm && mode_ == "mixed") {
            ngram_model_t* models[2] = {lm, ngram_model_retain(general_)};
            char n1[] = "script", n2[] = "general";
            char* names[2] = {n1, n2};
            const float32 weights[2] = {kScriptWeight, kGeneralWeight};
            lm = ngram_model_set_init(config_, models, names, weights, 2);
        }
        if (!lm) lm = ngram_model_retain(general_);
        // A new name each time: the decoder keeps searches by name.
        const std::string name = "vocab" + std::to_string(++generation_);
        if (ps_set_lm(ps_, name.c_str(), lm) == 0 && ps_set_search(ps_, name.c_str()) == 0) {
            if (!search_.empty()) ps_unset_search(ps_, search_.c_str());
            search_ = name;
        }
    }

    // The general model with the whole dictionary, loaded the first time it is needed.
    bool load_general() {
        if (general_) return true;
        if (ps_load_dict(ps_, dict_.c_str(), nullptr, nullptr) != 0) return false;
        general_ = ngram_model_read(config_, general_lm_.c_str(), NGRAM_AUTO, ps_get_logmath(ps_));
        return general_ != nullptr;
    }

    ngram_model_t* read_arpa(const std::string& arpa) {
        const std::string path = temp_file(arpa);
        if (path.empty()) return nullptr;
        ngram_model_t* lm = ngram_model_read(config_, path.c_str(), NGRAM_ARPA, ps_get_logmath(ps_));
        ::unlink(path.c_str());
        return lm;
    }

    std::string vocab_path_, dict_, general_lm_, mode_, search_;
    cmd_ln_t* config_ = nullptr;
    ps_decoder_t* ps_ = nullptr;
    ngram_model_t* general_ = nullptr;
    std::unique_ptr<Lexicon> lexicon_;
    Pronouncer pronouncer_;
    FileStamp stamp_;
    Clock::time_point next_poll_ = Clock::now() + kVocabularyPoll;
    bool vocabulary_due_ = false;
    bool in_utterance_ = false;
    std::size_t utterance_samples_ = 0;
    std::vector<std::string> shown_;  // the utterance's last hypothesis line
    std::vector<std::string> best_;   // the decoder's previous best path
    unsigned long long utterance_ = 1;
    unsigned generation_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ombrix-stt VOCABULARY_FILE\n");
        return 2;
    }
    // The parent's feeding thread owns this child: when it goes, so does the child.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;

    Recognizer r;
    if (!r.init(argv[1])) {
        std::fprintf(stderr, "ombrix-stt: the speech models could not be loaded from %s\n", model_dir().c_str());
        return 1;
    }

    std::vector<std::uint8_t> buf(8192);
    std::size_t have = 0;  // bytes in buf, an odd one left over from the last read
    bool input_open = true;
    for (;;) {
        r.poll_vocabulary();
        if (!input_open) {
            ::poll(nullptr, 0, 100);
            continue;
        }
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r.flush();
            input_open = false;
            continue;
        }
        have += static_cast<std::size_t>(n);
        const std::size_t samples = have / 2;
        std::vector<std::int16_t> pcm(samples);
        for (std::size_t i = 0; i < samples; ++i)
            pcm[i] = static_cast<std::int16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
        r.feed(pcm.data(), samples);
        if (have % 2) buf[0] = buf[have - 1];
        have %= 2;
    }
}
