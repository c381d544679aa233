/*
 * Runs the speech recogniser as a child process, feeding it audio blocks and turning its output
 * lines into SpeechEvents. create_speech_session builds both channels and a first vocabulary file,
 * and start_recognizer then moves the thread ends of the channels into a detached thread. That
 * thread spawns the child and writes audio to it, while a second thread reads its lines and queues
 * events for drain_speech_events. The session and the threads share only RecognizerShared, whose
 * stop flag asks them to end and whose output_ended flag tells the feeder that reading is over.
 * Vocabulary files are replaced by rename.
 */
#include "studio/speech/speech_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <set>

#include "common/thread.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/process.hpp"
#include "studio/document/text.hpp"

namespace ombrix {
namespace {

// Each wait is bounded so that the loops get back to the stop flag even when neither audio nor
// output arrives.
constexpr auto kFeedWait = std::chrono::milliseconds(80);
constexpr int kPollMs = 80;
// Limits on the running total of lines, not on each kind: see script_vocabulary_lines.
constexpr std::size_t kVocabWords = 250, kVocabPairs = 450, kVocabTriples = 580;


// With the program at /opt/app/main, "ombrix-stt" gives /opt/app/ombrix-stt. If the link cannot be
// read, the bare name is returned.
std::filesystem::path beside_program(std::string_view name) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::path(name);
    return exe.parent_path() / name;
}

// Writes the block unless the child stops taking input or the session stops. A block is below
// the pipe's atomic size, so once the pipe reports room the write cannot block.
bool write_block(process::Pipe& in, const SpeechBlock& b, const RecognizerShared& sh) {
    static_assert(kSpeechBlockBytes <= PIPE_BUF);
    for (;;) {
        if (sh.stop.load() || sh.output_ended.load()) return false;
        pollfd p{in.fd(), POLLOUT, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR) return false;
        // A timeout or an interrupted poll goes round again, past the flags above.
        if (r <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        // A failed write (EPIPE once the child has gone) ends the feed, not the program.
        return static_cast<bool>(
            in.write_all(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
}

void deliver_line(std::string_view line, Sender<SpeechEvent>& tx, RecognizerShared& sh) {
    // A line that is too long or not UTF-8 is dropped alone; reading goes on.
    if (line.size() > kMaxRecognizerLine || !reader::is_valid_utf8(line)) {
        sh.lines_dropped.fetch_add(1);
        return;
    }
    auto ev = parse_recognizer_line(line);
    if (!ev) {
        sh.lines_dropped.fetch_add(1);
        return;
    }
    // try_send keeps a slow application from holding up the reading of the child's output. Only a
    // full channel counts as a dropped event; a receiver that has gone does not.
    if (auto r = tx.try_send(std::move(*ev)); !r && r.error() == SendError::Full) sh.events_dropped.fetch_add(1);
}

void recognizer_output_thread(process::Pipe& out, Sender<SpeechEvent> tx, std::shared_ptr<RecognizerShared> sh) {
    while (!sh->stop.load()) {
        // One byte over the cap: a line cut there was too long.
        auto line = out.read_line(kMaxRecognizerLine + 1, kFeedWait);
        if (!line) {
            // A timeout is told from a real failure only by the start of its message, so a change
            // to that wording would end the reading at the first quiet spell.
            if (line.error().message.starts_with("timed out")) continue;
            break;
        }
        if (!*line) break;  // the child closed its output
        deliver_line(**line, tx, *sh);
    }
    out.close();
    // Set on every way out of the loop, so the feeder stops offering audio once nobody reads
    // results.
    sh->output_ended.store(true);
}

struct RecognizerArgs {
    std::filesystem::path program, vocab_path;
    SpeechReceiver rx;
    Sender<SpeechEvent> tx;
    std::shared_ptr<RecognizerShared> sh;
};

void recognizer_thread(RecognizerArgs a) {
    RecognizerShared& sh = *a.sh;
    process::Options opts;
    opts.in = process::Stdio::Pipe;
    opts.out = process::Stdio::Pipe;
    opts.err = process::Stdio::Null;
    auto child = process::spawn({a.program.string(), a.vocab_path.string()}, opts);
    if (!child) {
        sh.state.store(RecognizerState::StartFailed);
        return;
    }
    sh.child_pid.store(child->pid());
    sh.state.store(RecognizerState::Running);

    // The reader thread borrows this pipe from child, a local of this function, so it must be
    // joined before the function returns.
    process::Pipe& out_pipe = child->out();
    auto out = NamedThread::spawn("ombrix-stt-out", [&out_pipe, tx = std::move(a.tx), sh = a.sh]() mutable {
        recognizer_output_thread(out_pipe, std::move(tx), std::move(sh));
    });
    if (!out) {
        out_pipe.close();
        sh.output_ended.store(true);
    }

    SpeechBlock block{};
    while (!sh.stop.load()) {
        const auto r = a.rx.recv_timeout(block, kFeedWait);
        if (r == SpeechRecv::Disconnected) break;
        // Tested before the timeout case, so the end of the child is noticed even while no audio
        // comes in.
        if (out && sh.output_ended.load()) break;  // the child has closed its output: it is gone
        if (r == SpeechRecv::Timeout) continue;
        if (!write_block(child->in(), block, sh)) break;
    }

    // Order matters here: killing the child closes its end of the output pipe, which lets the
    // reader reach end of file and the join below finish.
    child->in().close();
    (void)child->signal(SIGKILL);
    (void)child->wait();
    sh.child_pid.store(0);
    if (out) out->join();  // its read ends with the child's output
    // Stored last, so a final state means that the child has been waited for and the reader has
    // finished.
    sh.state.store(sh.stop.load() ? RecognizerState::Stopped : RecognizerState::ChildEnded);
}

// Writes a temporary file in the same folder and renames it over path, so a reader sees either the
// old text or the new one, never a part. On failure the old file stays and the temporary one is
// removed.
bool write_file_replacing(const std::filesystem::path& path, std::string_view text) {
    if (path.empty()) return false;
    std::string tmpl = path.string() + ".XXXXXX";
    // mkstemp writes the chosen name into tmpl, which the rename and unlink below use.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t off = 0; off < text.size() && ok;) {
        const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else off += static_cast<std::size_t>(w);
    }
    // close comes first in the expression so that it runs even after a failed write; its own
    // failure counts too.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

}  // namespace

SpeechSession& SpeechSession::operator=(SpeechSession&& o) noexcept {
    if (this == &o) return *this;
    // The recogniser of the session being replaced must be told to stop before shared is
    // overwritten, as the flag is out of reach afterwards.
    stop();
    feed = std::move(o.feed);
    feed_rx = std::move(o.feed_rx);
    events = std::move(o.events);
    events_tx = std::move(o.events_tx);
    vocab_path = std::move(o.vocab_path);
    program = std::move(o.program);
    shared = std::move(o.shared);
    // A moved-from optional still holds a value; the resets make o count as started, so it cannot
    // launch a recogniser with emptied channel ends.
    o.feed_rx.reset();
    o.events_tx.reset();
    return *this;
}

SpeechSession::~SpeechSession() { stop(); }

void SpeechSession::stop() {
    // Only raises the flag and does not wait. A default or moved-from session has no shared state.
    if (shared) shared->stop.store(true);
}

SpeechSession create_speech_session(std::filesystem::path program, std::filesystem::path vocab_path) {
    SpeechSession s;
    auto [feed, feed_rx] = speech_feed_new();
    auto [tx, rx] = channel_bounded<SpeechEvent>(kSpeechEventCapacity);
    s.feed = std::move(feed);
    s.feed_rx.emplace(std::move(feed_rx));
    s.events = std::move(rx);
    s.events_tx.emplace(std::move(tx));
    s.vocab_path = std::move(vocab_path);
    s.program = std::move(program);
    s.shared = std::make_shared<RecognizerShared>();
    (void)write_file_replacing(s.vocab_path, "ombrix\n");
    return s;
}

SpeechSession create_speech_session() {
    // A private folder: a fixed name in a shared temporary folder could be planted by another user.
    auto dir = paths::private_temp_dir();
    return create_speech_session(beside_program(kRecognizerProgram),
                                 dir ? *dir / kVocabularyFileName : std::filesystem::path());
}

void start_recognizer(SpeechSession& s) {
    // The move constructor leaves the source's optionals engaged but its shared empty, so shared
    // is checked as well.
    if (!s.feed_rx || !s.events_tx || !s.shared) {
        s.feed_rx.reset();
        s.events_tx.reset();
        return;
    }
    RecognizerArgs a{s.program, s.vocab_path, std::move(*s.feed_rx), std::move(*s.events_tx), s.shared};
    // From here on the session counts as started, even if the thread below fails to start, so
    // there is no second attempt.
    s.feed_rx.reset();
    s.events_tx.reset();
    // std::function wants a copyable callable; the thread's state is moved in through a holder.
    auto holder = std::make_shared<RecognizerArgs>(std::move(a));
    auto t = NamedThread::spawn("ombrix-speech-stt", [holder] { recognizer_thread(std::move(*holder)); });
    if (t) t->detach();  // nobody waits for it: it holds only shared state
    else s.shared->state.store(RecognizerState::StartFailed);
}

std::vector<SpeechEvent> drain_speech_events(SpeechSession& s) {
    std::vector<SpeechEvent> out;
    if (!s.events) return out;
    while (auto e = s.events.try_recv()) out.push_back(std::move(*e));
    return out;
}

// Words without a normalised form are left out, so their neighbours become adjacent in the pairs
// and triples, and positions no longer agree with d.words.
std::vector<std::string> document_match_words(const reader::ReaderDocument& d) {
    std::vector<std::string> out;
    for (const auto& w : d.words)
        if (!w.norm.empty()) out.push_back(w.norm);
    return out;
}

// Repeated lines are taken once. "the ship the ship" gives "the" and "ship", then "the ship" and
// "ship the", then two triples. As the caps are totals, 100 single words leave room for 350 pairs,
// while a full 250 leave 200.
std::vector<std::string> script_vocabulary_lines(const std::vector<std::string>& words) {
    std::vector<std::string> lines;
    std::set<std::string> taken;
    auto take = [&](std::string l) {
        if (taken.insert(l).second) lines.push_back(std::move(l));
    };
    for (const auto& w : words) {
        if (lines.size() >= kVocabWords) break;
        if (w.size() > 2) take(w);
    }
    for (std::size_t i = 0; i + 1 < words.size() && lines.size() < kVocabPairs; ++i)
        take(words[i] + ' ' + words[i + 1]);
    for (std::size_t i = 0; i + 2 < words.size() && lines.size() < kVocabTriples; ++i)
        take(words[i] + ' ' + words[i + 1] + ' ' + words[i + 2]);
    // Keeps the vocabulary from being empty when no word qualifies.
    if (lines.empty()) lines.emplace_back("ombrix");
    return lines;
}

void write_script_vocabulary(const SpeechSession& s, const std::vector<std::string>& words) {
    std::string text;
    for (const auto& l : script_vocabulary_lines(words)) {
        if (!text.empty()) text += '\n';
        text += l;
    }
    (void)write_file_replacing(s.vocab_path, text);
}

// Expects flag|number|text: "F|12|hello there" is the final result of utterance 12, and any flag
// other than F marks a hypothesis. Further bars belong to the text, so "P|3|a|b" yields "a|b".
std::optional<SpeechEvent> parse_recognizer_line(std::string_view line) {
    line = reader::trim_space(line);
    const auto b1 = line.find('|');
    if (b1 == std::string_view::npos) return std::nullopt;
    const auto b2 = line.find('|', b1 + 1);
    if (b2 == std::string_view::npos) return std::nullopt;
    SpeechEvent e;
    e.final = line.substr(0, b1) == "F";
    auto num = line.substr(b1 + 1, b2 - b1 - 1);
    // from_chars does not accept a leading plus, so one is removed here.
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    std::uint64_t u = 0;
    const auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), u);
    // The whole field must be a number that fits: "12x", "-1" and an overflowing value all give 0,
    // and the event is still kept.
    e.utterance = (!num.empty() && ec == std::errc() && p == num.data() + num.size()) ? u : 0;
    const auto text = reader::trim_space(line.substr(b2 + 1));
    if (text.empty()) return std::nullopt;
    e.text = std::string(text);
    return e;
}

}  // namespace ombrix
