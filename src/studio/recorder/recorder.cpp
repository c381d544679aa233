/*
 * Runs the thread that turns two sample rings into take files, and the calls by which other
 * threads steer it. A request packs a one-slot reply channel into a command and queues it;
 * recorder_loop handles the queued commands, then drains the rings, so the open take, its files
 * and its meter belong to that thread alone. The two flags, the drop counter and the sample count
 * are shared as atomics. A write error ends the take within the same pass, but is kept until a
 * Stop reports it or the next Start clears it.
 */
#include "studio/recorder/recorder.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/paths.hpp"

namespace ombrix {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPassInterval = 10ms;
constexpr auto kStartWait = 5s;
constexpr auto kStopWait = 30s;

struct TakeFile {
    WavWriter writer;
    fs::path path;
};

// A take exists only once all its files are open. start_index is a position in the raw stream as
// counted by raw_index, and the processed stream joins ns_delay samples later by its own count.
struct OpenTake {
    std::string name;
    LoudnessMeter meter;
    std::optional<TakeFile> raw;
    std::optional<TakeFile> processed;
    std::uint64_t start_index = 0;
    std::uint64_t ns_delay = 0;
    std::uint64_t dropped_at_start = 0;
    RecFormat format = RecFormat::Int24;
};

// Everything the recorder thread owns.
struct RecorderThread {
    RingConsumer raw;
    RingConsumer processed;
    Receiver<RecorderCommand> commands;
    SharedFlag quit;
    SharedCounter dropped;
    SharedCounter recorded_samples;
    SharedFlag take_running;
    RecorderOptions options;

    // Both indices count every sample read since the thread began, with or without a take. That
    // common origin is what lets a position in one stream be matched to a position in the other.
    std::uint64_t raw_index = 0;
    std::uint64_t processed_index = 0;
    std::optional<OpenTake> take;
    // Outlives the take it belongs to: the loop closes the files straight away, while the error
    // waits here for the Stop that will ask about them.
    std::optional<Error> pending_error;
    // Sized with the same constant as the rings, because a drain reads everything waiting in a
    // ring with one call.
    std::vector<float> scratch = std::vector<float>(kRecorderRingCapacity);

    void recorder_loop();
    void handle(RecorderCommand::Start& c);
    void handle(RecorderCommand::Stop& c);
    void drain_take_rings();
    Result<TakeFile> create_take_writer(const RecorderCommand::Start& c, const std::string& name,
                                        const char* kind);
};

std::string system_path_text(const fs::path& p) { return p.string(); }

// Finalises what can be finalised and drops the take; errors are of no further use here.
void close_quietly(OpenTake& t) {
    if (t.raw) (void)t.raw->writer.finish();
    if (t.processed) (void)t.processed->writer.finish();
}

// The take succeeds only if every file does. When one fails, close_quietly still finalises the
// other; a file already finished just answers that it is closed, so the repeated call does no
// harm.
Result<TakeInfo> finish_take(OpenTake& t, const std::atomic<std::uint64_t>& dropped) {
    for (auto* file : {&t.raw, &t.processed}) {
        if (!*file) continue;
        if (auto s = (*file)->writer.finish(); !s) {
            close_quietly(t);
            return std::unexpected(std::move(s.error()));
        }
    }
    TakeInfo info;
    info.name = t.name;
    if (t.raw) info.raw_path = t.raw->path;
    if (t.processed) info.processed_path = t.processed->path;
    // The counter runs on across takes, so the take's share is a difference: 120 at the start and
    // 150 now give 30.
    info.dropped_samples = dropped.load(std::memory_order_relaxed) - t.dropped_at_start;
    info.stats = take_stats(t.meter);
    return info;
}

// A Start reply's error is one line: the message with its context and causes.
Error flatten(const Error& e) { return Error(e.describe()); }

// One pass empties the command queue, drains the rings and sleeps. The quit flag is looked at once
// per pass, so a command queued before the check is still handled in that pass.
void RecorderThread::recorder_loop() {
    while (!quit->load(std::memory_order_acquire)) {
        for (;;) {
            auto cmd = commands.try_recv();
            if (!cmd) break;
            std::visit([this](auto& c) { handle(c); }, cmd->kind);
        }
        drain_take_rings();
        // take_running stays set here on purpose of the protocol: only a Start or a Stop clears
        // it, so the owner still sends the Stop that collects the error.
        if (pending_error && take) {
            close_quietly(*take);
            take.reset();
        }
        std::this_thread::sleep_for(kPassInterval);
    }
    // Reached with a take still open when quit was set without a Stop getting through; the files
    // are finalised and the result has no receiver.
    if (take) {
        (void)finish_take(*take, *dropped);
        take.reset();
    }
    pending_error.reset();
}

// Builds names such as "Take 07 - raw.wav". The space after the number is what next_take_name
// looks for, so the pattern and that search must change together.
Result<TakeFile> RecorderThread::create_take_writer(const RecorderCommand::Start& c, const std::string& name,
                                                    const char* kind) {
    fs::path path = c.folder / fmt::format("{} - {}.wav", name, kind);
    auto in_context = [&](Error e) { return std::unexpected(std::move(e).with_context(
                                         fmt::format("creating {}", system_path_text(path)))); };
    // The path is moved only in the final return, since in_context refers to it for each error
    // before that. open_file_sink refuses an existing file, so a name clash ends in an error and
    // not in an overwritten take.
    auto sink = options.open_sink ? options.open_sink(path) : open_file_sink(path);
    if (!sink) return in_context(std::move(sink.error()));
    auto w = WavWriter::create(std::move(*sink), c.format, options.max_data_bytes);
    if (!w) return in_context(std::move(w.error()));
    return TakeFile{std::move(*w), std::move(path)};
}

// A Start during a take finishes that take first and discards its result. Everything is then built
// in a local OpenTake, so a failure on the way leaves no take behind and the flag lowered.
void RecorderThread::handle(RecorderCommand::Start& c) {
    if (take) {
        (void)finish_take(*take, *dropped);
        take.reset();
    }
    pending_error.reset();
    // Whatever ran before is over; the flag is set again only by a Start that succeeds.
    take_running->store(false, std::memory_order_release);

    auto reply = [&](Result<std::string> r) {
        if (!r) r = std::unexpected(flatten(r.error()));
        (void)c.reply.try_send(std::move(r));
    };
    if (!c.raw && !c.processed) return reply(fail("pick at least one of raw or processed"));

    std::error_code ec;
    // The folder has to exist before the name is chosen, because next_take_name answers "Take 01"
    // for a folder it cannot list. A folder that is already there is no error.
    fs::create_directories(c.folder, ec);
    if (ec) return reply(std::unexpected(Error(ec.message()).with_context(
                             fmt::format("creating {}", system_path_text(c.folder)))));

    OpenTake t;
    t.name = next_take_name(c.folder);
    if (c.raw) {
        auto w = create_take_writer(c, t.name, "raw");
        if (!w) return reply(std::unexpected(std::move(w.error())));
        t.raw = std::move(*w);
    }
    if (c.processed) {
        auto w = create_take_writer(c, t.name, "processed");
        if (!w) {
            close_quietly(t);  // the raw file stays behind as an empty WAV
            return reply(std::unexpected(std::move(w.error())));
        }
        t.processed = std::move(*w);
    }
    // The rings are not drained first, so samples already waiting get indices from start_index on
    // and belong to the take.
    t.start_index = raw_index;
    t.ns_delay = c.ns_delay;
    t.format = c.format;
    t.dropped_at_start = dropped->load(std::memory_order_relaxed);
    // Copied because the next line moves the take, name included, into the member.
    std::string name = t.name;
    take = std::move(t);
    recorded_samples->store(0, std::memory_order_relaxed);
    // Raised before the answer, so whoever got the name also sees the take running and an
    // engine stop right after it finishes the take instead of dropping it.
    take_running->store(true, std::memory_order_release);
    reply(std::move(name));
}

void RecorderThread::handle(RecorderCommand::Stop& c) {
    drain_take_rings();  // everything captured before the Stop is written
    take_running->store(false, std::memory_order_release);
    std::optional<OpenTake> t = std::move(take);
    // A moved-from optional still holds a value, so without this reset the loop would go on
    // writing to an emptied take.
    take.reset();
    std::optional<Error> pe = std::move(pending_error);
    pending_error.reset();

    // This answer stands when there is neither a take nor a kept error. An error outranks the
    // take: either the loop has closed the take already, or the drain above has just failed and it
    // is closed here.
    Result<TakeInfo> r = fail("not recording");
    if (pe) {
        if (t) close_quietly(*t);
        r = std::unexpected(std::move(*pe));
    } else if (t) {
        r = finish_take(*t, *dropped);
    }
    (void)c.reply.try_send(std::move(r));
}

// Empties both rings even when no take runs, so that they do not fill up and the indices keep
// counting. Raw is read before processed, and an index moves on only for samples that were really
// read.
void RecorderThread::drain_take_rings() {
    std::optional<Error> write_error;
    auto write = [&](TakeFile& f, float x) {
        // Later failures in the same drain replace earlier ones, so the last error is kept.
        // Reaching the size limit of a file arrives here too and ends the take like any other
        // write error.
        if (auto s = write_take_sample(f.writer, take->format, x); !s) write_error = std::move(s.error());
    };

    std::uint64_t n = raw.available();
    if (n > 0 && raw.read_block(n, scratch.data())) {
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t i = raw_index++;
            if (!take || i < take->start_index) continue;
            const float x = scratch[k];
            if (take->raw) write(*take->raw, x);
            // The meter follows one stream only: the processed one when it is recorded, otherwise
            // the raw one. Feeding both would count every moment twice.
            if (!take->processed) loudness_push(take->meter, x);
        }
    }
    n = processed.available();
    if (n > 0 && processed.read_block(n, scratch.data())) {
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t j = processed_index++;
            // With start_index 48000 and ns_delay 480 the first processed sample written is 48480,
            // which carries the sound of raw sample 48000, the first in the raw file.
            if (!take || !take->processed || j < take->start_index + take->ns_delay) continue;
            const float x = scratch[k];
            write(*take->processed, x);
            loudness_push(take->meter, x);
        }
    }
    if (take) recorded_samples->store(take->meter.total_count, std::memory_order_relaxed);
    if (write_error) pending_error = std::move(*write_error).with_context("writing the recording");
}

// Shared path of the blocking requests: queue the command, then wait for the reply on its own
// channel. A failure inside the recorder comes back as the reply itself, separate from a recorder
// that did not answer.
template <class T>
Result<T> request(const RecorderControl& rc, RecorderCommand cmd, Receiver<Result<T>> reply,
                  std::chrono::seconds wait) {
    if (!rc.commands) return std::unexpected(err_recorder_stopped());
    Sender<RecorderCommand> tx = rc.commands;  // send() is not const
    // A recorder that stopped reading its queue must not hold the caller past the wait either.
    if (auto sent = tx.send_timeout(std::move(cmd), wait); !sent)
        return std::unexpected(sent.error() == SendError::Disconnected ? err_recorder_stopped() : err_recorder_queue_full());
    auto r = reply.recv_timeout(wait);
    if (!r) return std::unexpected(err_recorder_not_responding(r.error()));
    return std::move(*r);
}

}  // namespace

// The recorder held so far is stopped and joined before its members are overwritten. Moving o into
// the base assignment takes only the RecorderControl part, so the remaining members of o are still
// intact for the lines after it.
RecorderHandle& RecorderHandle::operator=(RecorderHandle&& o) noexcept {
    if (this != &o) {
        drop_recorder_handle(*this);
        RecorderControl::operator=(std::move(o));
        quit = std::move(o.quit);
        thread = std::move(o.thread);
        raw_tap = std::move(o.raw_tap);
        processed_tap = std::move(o.processed_tap);
    }
    return *this;
}

RecorderHandle::~RecorderHandle() { drop_recorder_handle(*this); }

// Wires both ends together before the thread starts: the handle keeps the sending sides and the
// flags, the state gets the receiving sides and the same flags. Both taps share one drop counter,
// so a take's figure covers both streams.
Result<RecorderHandle> start_recorder(RecorderOptions options) {
    auto [raw_p, raw_c] = sample_ring_new(kRecorderRingCapacity);
    auto [proc_p, proc_c] = sample_ring_new(kRecorderRingCapacity);
    auto [tx, rx] = channel_bounded<RecorderCommand>(kRecorderCommandCapacity);

    RecorderHandle h;
    h.commands = std::move(tx);
    h.recorded_samples = std::make_shared<std::atomic<std::uint64_t>>(0);
    h.take_running = std::make_shared<std::atomic<bool>>(false);
    h.quit = std::make_shared<std::atomic<bool>>(false);
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    h.raw_tap = RecorderTap{std::move(raw_p), dropped};
    h.processed_tap = RecorderTap{std::move(proc_p), dropped};

    auto state = std::make_shared<RecorderThread>();
    state->raw = std::move(raw_c);
    state->processed = std::move(proc_c);
    state->commands = std::move(rx);
    state->quit = h.quit;
    state->dropped = dropped;
    state->recorded_samples = h.recorded_samples;
    state->take_running = h.take_running;
    state->options = std::move(options);

    // The thread holds the only reference, so its consumers and receiver go when it ends.
    auto recorder_thread = [state = std::move(state)]() mutable {
        state->recorder_loop();
        state.reset();
    };
    auto t = NamedThread::spawn("ombrix-recorder", std::move(recorder_thread));
    if (!t) {
        h.quit.reset();  // nothing to stop
        return std::unexpected(std::move(t.error()));
    }
    h.thread = std::move(*t);
    return h;
}

// The taps leave for the audio side while the quit flag and the thread stay in the handle.
// Destroying owner therefore stops the recorder wherever the taps are.
Result<RecorderAttachment> attach_recorder(RecorderOptions options) {
    auto h = start_recorder(std::move(options));
    if (!h) return std::unexpected(std::move(h.error()));
    auto owner = std::make_unique<RecorderHandle>(std::move(*h));
    RecorderAttachment a;
    a.raw_tap = std::move(owner->raw_tap);
    a.processed_tap = std::move(owner->processed_tap);
    a.owner = std::move(owner);
    return a;
}

// A null owner or one of another type fails the cast and gives nullopt. The returned control
// shares its flag and counter with the handle.
std::optional<RecorderControl> attached_recorder_control(const RecorderLink* owner) {
    const auto* h = dynamic_cast<const RecorderHandle*>(owner);
    if (!h) return std::nullopt;
    return h->control();
}

Result<std::string> start_take_request(const RecorderControl& rc, TakeStartFields f) {
    auto [tx, rx] = channel_one_slot<Result<std::string>>();
    // The values are matched by position, so their order must follow the fields of
    // RecorderCommand::Start; raw and processed are both bool and would swap unnoticed.
    RecorderCommand cmd{RecorderCommand::Start{std::move(tx), std::move(f.folder), f.ns_delay, f.format, f.raw,
                                               f.processed}};
    return request<std::string>(rc, std::move(cmd), std::move(rx), kStartWait);
}

Result<TakeInfo> stop_take_request(const RecorderControl& rc) {
    auto [tx, rx] = channel_one_slot<Result<TakeInfo>>();
    return request<TakeInfo>(rc, RecorderCommand{RecorderCommand::Stop{std::move(tx)}}, std::move(rx), kStopWait);
}

Result<Receiver<Result<TakeInfo>>> send_take_stop(const RecorderControl& rc) {
    if (!rc.commands) return std::unexpected(err_recorder_stopped());
    auto [tx, rx] = channel_one_slot<Result<TakeInfo>>();
    Sender<RecorderCommand> commands = rc.commands;
    auto sent = commands.try_send(RecorderCommand{RecorderCommand::Stop{std::move(tx)}});
    if (!sent && sent.error() == SendError::Full) return std::unexpected(err_recorder_queue_full());
    if (!sent) return std::unexpected(err_recorder_stopped());
    return std::move(rx);
}

// The quit pointer marks a live recorder. It is empty in a default-constructed, moved-from or
// already dropped handle, which makes a second call do nothing.
void drop_recorder_handle(RecorderHandle& h) {
    if (!h.quit) return;
    // The Stop must go out before quit is set, as the loop handles no commands afterwards. Should
    // it fail, the end of recorder_loop still finalises the files.
    if (h.take_running && h.take_running->load(std::memory_order_acquire)) (void)stop_take_request(h);
    h.quit->store(true, std::memory_order_release);
    if (h.thread.joinable()) h.thread.join();
    h.quit.reset();
}

std::uint16_t ns_delay_samples(std::uint32_t ns_mode) {
    // Indexed by mode, in samples: 480 is 10 ms at 48 kHz and 1440, for mode 3, is 30 ms.
    static constexpr std::uint16_t table[7] = {0, 480, 480, 1440, 480, 480, 480};
    return ns_mode < 7 ? table[ns_mode] : 0;
}

// The status packs the mode into the upper 32 bits and its delay into the lower 32, so one load
// gives a matching pair. With mode 3 and 960 stored, a request for mode 3 returns 960, while mode
// 2 falls back to 480 from the table. Mode 0 skips the comparison, since an all-zero value would
// match it.
std::uint64_t ns_delay_samples(std::uint32_t ns_mode, const EngineStatus& status) {
    const std::uint64_t packed = status.ns_delay.load(std::memory_order_relaxed);
    if (ns_mode != 0 && (packed >> 32) == ns_mode) return packed & 0xffffffffu;
    return ns_delay_samples(ns_mode);
}

// Takes the lowest free number, so gaps are filled: with "Take 01 - raw.wav" and "Take 03 -
// raw.wav" present the answer is "Take 02". The folder is listed once and each candidate checked
// against that list.
std::string next_take_name(const fs::path& folder) {
    // Entry names are compared byte for byte with an ASCII prefix, which gives the same answer
    // as comparing them after replacing invalid UTF-8.
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    const bool listed = !ec;
    if (listed) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            names.push_back(it->path().filename().string());
        }
    }
    for (std::uint64_t n = 1;; ++n) {
        std::string name = fmt::format("Take {:02}", n);
        if (!listed) return name;
        // The trailing space keeps "Take 10" free when only "Take 100 - raw.wav" exists.
        const std::string prefix = name + " ";
        bool taken = false;
        for (const auto& e : names) {
            if (e.compare(0, prefix.size(), prefix) == 0) {
                taken = true;
                break;
            }
        }
        if (!taken) return name;
    }
}

Error err_recorder_not_responding(RecvError cause) {
    const char* text = cause == RecvError::Timeout ? "timed out waiting on receive operation"
                                                   : "channel is empty and disconnected";
    return Error(text).with_context("recorder not responding");
}

Error err_recorder_queue_full() { return Error("its command queue is full").with_context("recorder not responding"); }

Error err_recorder_stopped() { return Error("recorder stopped"); }

fs::path default_recordings_dir() { return paths::music_dir() / "Ombrix Recordings"; }

}  // namespace ombrix
