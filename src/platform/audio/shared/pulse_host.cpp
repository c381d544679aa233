// The shared-mode layer over libpulse's threaded main loop. All calls into libpulse happen with
// the main loop's lock held; the stream callbacks run on the main loop's thread with it held.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix::audio {

// Talks to the sound server for shared-mode audio: lists devices, opens playback and record
// streams, and loads or unloads the two modules of a virtual cable. A caller first gets a
// connection that has reached the ready state, then a host on top of it, then streams that are
// opened paused and deliver data once started. Requests are asynchronous in libpulse, so the code
// sends one, sleeps on the main loop and lets a callback fill a result on the waiting stack and
// signal. Streams and host share ownership of the connection, so a stream may outlive its host.
// Callbacks and callers share state only under the main loop's lock.
std::string_view sample_format_name(SampleFormat f) {
    switch (f) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::F32: return "F32";
    }
    return "F32";
}

namespace {

// Maps just the four little-endian layouts that SampleFormat can express. Anything else, such as
// PA_SAMPLE_U8 or big-endian data, gives nullopt, so a device with such a native layout is still
// listed, with its format left unset.
std::optional<SampleFormat> from_pa(pa_sample_format_t f) {
    switch (f) {
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    // This is 24 bits in the low part of a 32-bit word. The packed three-byte PA_SAMPLE_S24LE is a
    // different layout and falls to the default case.
    case PA_SAMPLE_S24_32LE: return SampleFormat::I24;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    default: return std::nullopt;
    }
}

// How often each running stream asks the server where its device is: often enough that a
// device clock's rate is known within a second or two.
constexpr pa_usec_t kTimingInterval = 25 * PA_USEC_PER_MSEC;
// A request with no answer this long is given up on.
constexpr pa_usec_t kTimingGiveUp = PA_USEC_PER_SEC;

// Joins seconds and nanoseconds into one double, so 12 s and 500000000 ns give 12.5. timing_cb
// takes the difference of two such readings to move a timestamp from one clock to another.
double clock_seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The inverse of from_pa for the four layouts; the pair must stay in step, or a stream would be
// opened with a layout other than the one its spans announce.
pa_sample_format_t to_pa(SampleFormat f) {
    switch (f) {
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I24: return PA_SAMPLE_S24_32LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    }
    return PA_SAMPLE_FLOAT32LE;
}

// pa_strerror returns null for a code outside its table, and building a std::string from null is
// undefined, hence the fallback text.
std::string pa_error_text(int code) {
    const char* s = pa_strerror(code);
    return s ? std::string(s) : std::string("unknown error");
}

// Holds the main loop's lock for a scope.
class LoopLock {
public:
    // Must not be constructed on the main loop's own thread, where libpulse forbids taking the
    // lock. The lock is recursive, so a nested LoopLock on the same calling thread works. Waiting
    // on the main loop inside the scope gives the lock up for the duration of the wait, so
    // callbacks can run then and shared state may have changed afterwards.
    explicit LoopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

class PulseStream;

// The connection: the main loop, its context, and the streams alive on it (for a lost server).
struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    // Plain pointers without ownership: connect_locked adds a stream and detach_locked, run by the
    // stream's destructor, takes it out.
    std::vector<PulseStream*> streams;  // guarded by the main loop's lock

    // Also cleans up a half-built connection, since connect_server can fail before the loop or the
    // context exists. The context goes first because it runs on the loop's API.
    ~Connection() {
        if (!loop) return;
        if (ctx) {
            {
                LoopLock lk(loop);
                // Cleared before the disconnect, which itself changes the state and would
                // otherwise call back into this object while it is being destroyed.
                pa_context_set_state_callback(ctx, nullptr, nullptr);
                pa_context_disconnect(ctx);
                pa_context_unref(ctx);
            }
            ctx = nullptr;
        }
        // Stopping joins the loop's thread, which needs the lock to finish, so the lock's scope
        // has to be closed by now; holding it here would deadlock.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // Waits (lock held) until an operation has finished.
    void wait_op(pa_operation* op) {
        // A null operation means the request was not sent, and there is nothing to wait for.
        // Otherwise the state is tested again after each wake-up, because the loop has one signal
        // shared by all waiters and a wake-up may belong to something else. The callbacks write
        // into locals of the caller, so returning earlier would leave them with dangling pointers.
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    // Also true while the context is still connecting, since PA_CONTEXT_IS_GOOD covers those
    // states; connect_server therefore checks for PA_CONTEXT_READY itself.
    [[nodiscard]] bool alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)); }

    void on_context_state();
};

// Streams are told first, then waiters are woken. The signal is what ends the wait in
// connect_server, and it lets wait_op notice operations cancelled by a broken connection.
void context_state_cb(pa_context*, void* user) {
    auto* c = static_cast<Connection*>(user);
    c->on_context_state();
    pa_threaded_mainloop_signal(c->loop, 0);
}

// Collects one listing. It lives on the stack of list_locked, which stays in wait_op until the
// server's callbacks are done with it.
struct ListResult {
    Connection* conn = nullptr;
    std::vector<DeviceInfo> devices;
    bool monitors_too = false;  // sources: keep the monitors apart, listed after the real ones
    std::vector<DeviceInfo> monitors;
};

void sink_info_cb(pa_context*, const pa_sink_info* i, int eol, void* user) {
    auto* r = static_cast<ListResult*>(user);
    // The callback runs once per sink and then once more with eol nonzero, for the end or an
    // error. That last call carries no device and only wakes the waiter.
    if (eol || !i) {
        pa_threaded_mainloop_signal(r->conn->loop, 0);
        return;
    }
    // The human-readable description serves as the public name, with the server's identifier as a
    // fallback; the identifier is kept beside it because connecting a stream needs it.
    r->devices.push_back(DeviceInfo{.name = i->description ? i->description : i->name,
                                    .server_name = i->name,
                                    .is_monitor = false,
                                    .channels = i->sample_spec.channels,
                                    .sample_rate = i->sample_spec.rate,
                                    .format = from_pa(i->sample_spec.format)});
}

void source_info_cb(pa_context*, const pa_source_info* i, int eol, void* user) {
    auto* r = static_cast<ListResult*>(user);
    if (eol || !i) {
        pa_threaded_mainloop_signal(r->conn->loop, 0);
        return;
    }
    // A monitor is a source that records what a sink plays; the server marks it by the index of
    // that sink, and a real input has PA_INVALID_INDEX there.
    bool monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    DeviceInfo d{.name = i->description ? i->description : i->name,
                 .server_name = i->name,
                 .is_monitor = monitor,
                 .channels = i->sample_spec.channels,
                 .sample_rate = i->sample_spec.rate,
                 .format = from_pa(i->sample_spec.format)};
    (monitor ? r->monitors : r->devices).push_back(std::move(d));
}

// Lists the devices of one direction; the caller holds the lock.
Result<std::vector<DeviceInfo>> list_locked(Connection& c, Direction dir) {
    // Tested first because a request on a dead context cannot be answered; the context's last
    // error then explains the failure.
    if (!c.alive()) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    ListResult r{.conn = &c, .devices = {}, .monitors_too = false, .monitors = {}};
    pa_operation* op = dir == Direction::Output ? pa_context_get_sink_info_list(c.ctx, sink_info_cb, &r)
                                                : pa_context_get_source_info_list(c.ctx, source_info_cb, &r);
    if (!op) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    c.wait_op(op);
    // Monitors go to the end, so with sources real A, monitor B, real C the result is A, C, B. As
    // open takes the first device whose name matches, a real input wins over a monitor with the
    // same description.
    for (auto& m : r.monitors) r.devices.push_back(std::move(m));
    return std::move(r.devices);
}

// The default sink's and source's server identifiers; the caller holds the lock.
Result<std::pair<std::string, std::string>> server_defaults_locked(Connection& c) {
    if (!c.alive()) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    struct Out {
        Connection* conn;
        std::pair<std::string, std::string> names;
    } out{&c, {}};
    pa_operation* op = pa_context_get_server_info(
        c.ctx,
        [](pa_context*, const pa_server_info* i, void* u) {
            auto* o = static_cast<Out*>(u);
            // On failure the server passes null, which leaves both names empty; a missing default
            // does the same for its own half. PulseHost::defaults skips empty names.
            if (i) {
                if (i->default_sink_name) o->names.first = i->default_sink_name;
                if (i->default_source_name) o->names.second = i->default_source_name;
            }
            pa_threaded_mainloop_signal(o->conn->loop, 0);
        },
        &out);
    if (!op) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    c.wait_op(op);
    return out.names;
}

// One playback or record stream. Its life runs from connect_locked, which leaves it paused,
// through start to detach_locked. The flags ready_, started_ and ended_ only go from false to
// true, so an ended stream cannot be started again and a new one has to be opened.
class PulseStream final : public Stream {
public:
    PulseStream(std::shared_ptr<Connection> conn, Direction dir, std::string name, StreamConfig cfg,
                OutputDataFn out, InputDataFn in, StreamErrorFn err)
        : conn_(std::move(conn)), dir_(dir), name_(std::move(name)), cfg_(cfg), out_(std::move(out)),
          in_(std::move(in)), err_(std::move(err)) {
        // Bytes in one frame, meaning one sample for each channel: stereo F32 gives 4 * 2 = 8.
        // Buffer sizes and stream positions are converted with it, and it is a divisor, so it must
        // not be zero.
        frame_bytes_ = sample_bytes(cfg_.format) * cfg_.channels;
    }

    // The lock is released at the end of this body, before the members go. That order matters when
    // conn_ is the last reference, because the connection's destructor must stop the loop without
    // the lock.
    ~PulseStream() override {
        LoopLock lk(conn_->loop);
        detach_locked();
    }

    // Lock held. Builds and connects the stream, paused; waits until the server has it.
    Status connect_locked(const std::string& server_name) {
        pa_sample_spec ss{to_pa(cfg_.format), cfg_.sample_rate, static_cast<std::uint8_t>(cfg_.channels)};
        if (!pa_sample_spec_valid(&ss)) return fail("unsupported stream format");
        pa_channel_map map;
        const pa_channel_map* mapp = pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
        const std::string media = !cfg_.stream_name.empty()       ? cfg_.stream_name
                                  : dir_ == Direction::Output ? std::string("Ombrix output")
                                                              : std::string("Ombrix input");
        s_ = pa_stream_new(conn_->ctx, media.c_str(), &ss, mapp);
        if (!s_) return fail("{}", pa_error_text(pa_context_errno(conn_->ctx)));
        // Registered before the connect, so a failure further down leaves the stream in the list
        // with s_ set. The destructor undoes both, which is why the error returns below need no
        // cleanup.
        conn_->streams.push_back(this);
        pa_stream_set_state_callback(s_, &PulseStream::state_cb, this);

        // The wished latency in bytes: 480 frames of stereo F32 are 480 * 8 = 3840. Zero means no
        // wish, and then the server's defaults stay in force.
        const std::uint32_t lat_bytes = cfg_.latency_frames * static_cast<std::uint32_t>(frame_bytes_);
        pa_buffer_attr attr;
        // The value -1, all bits set, asks the server to choose that field itself. Below, only
        // tlength for playback or fragsize for recording is replaced, as each direction has its
        // own field for latency.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // Corked means paused, so no audio runs until start. Without moving, the loss of the
        // device ends the stream instead of shifting it to another one. Without remixing, channels
        // are matched by position and not mixed up or down to fit the device.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED |
                                                    PA_STREAM_NO_REMIX_CHANNELS);
        if (lat_bytes > 0) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);

        int rc = 0;
        if (dir_ == Direction::Output) {
            if (lat_bytes > 0) attr.tlength = lat_bytes;
            pa_stream_set_write_callback(s_, &PulseStream::write_cb, this);
            rc = pa_stream_connect_playback(s_, server_name.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            if (lat_bytes > 0) attr.fragsize = lat_bytes;
            pa_stream_set_read_callback(s_, &PulseStream::read_cb, this);
            rc = pa_stream_connect_record(s_, server_name.c_str(), &attr, flags);
        }
        if (rc < 0) return fail("{}", pa_error_text(pa_context_errno(conn_->ctx)));
        // The server answers through state_cb, which signals the loop. A refusal ends the wait
        // here because the state is then no longer a good one.
        for (;;) {
            pa_stream_state_t st = pa_stream_get_state(s_);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return fail("{}", pa_error_text(pa_context_errno(conn_->ctx)));
            pa_threaded_mainloop_wait(conn_->loop);
        }
        // Set only now, so a stream that fails while connecting is reported by the return value of
        // connect_locked, and state_cb sends errors to the callback only for a stream that was
        // once ready.
        ready_ = true;
        pa_stream_set_latency_update_callback(s_, &PulseStream::timing_cb, this);
        timing_event_ = pa_context_rttime_new(conn_->ctx, pa_rtclock_now() + kTimingInterval, &PulseStream::timing_tick, this);
        return {};
    }

    // Blocks until the server confirms the uncork, so it must be called from outside the main
    // loop's thread.
    Status start() override {
        LoopLock lk(conn_->loop);
        if (!s_ || ended_) return fail("the stream has ended");
        struct Done {
            pa_threaded_mainloop* loop;
            // Stays -1 if the operation is cancelled and the callback does not run, so the test
            // against 1 catches that as well as a plain refusal.
            int ok = -1;
        } done{conn_->loop};
        pa_operation* op = pa_stream_cork(
            s_, 0,
            [](pa_stream*, int success, void* u) {
                auto* d = static_cast<Done*>(u);
                d->ok = success;
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &done);
        if (!op) return fail("{}", pa_error_text(pa_context_errno(conn_->ctx)));
        conn_->wait_op(op);
        if (done.ok != 1) return fail("{}", pa_error_text(pa_context_errno(conn_->ctx)));
        // Set after the confirmation. Data moved between the uncork and this line is still treated
        // as unstarted: silence on output, dropped on input, and counted in unseen_frames_ either
        // way.
        started_ = true;
        return {};
    }

    const StreamConfig& config() const override { return cfg_; }
    const std::string& device_name() const override { return name_; }

    // Lock held: the server connection broke.
    void server_lost(const std::string& text) { report_locked(StreamErrorKind::ServerLost, text); }

private:
    void detach_locked() {
        auto& v = conn_->streams;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        // The timer holds a raw pointer to this stream, so it has to be freed even if the stream
        // itself has already ended.
        if (timing_event_) {
            pa_threaded_mainloop_get_api(conn_->loop)->time_free(timing_event_);
            timing_event_ = nullptr;
        }
        if (!s_) return;
        // Callbacks are removed before the disconnect. Otherwise the resulting
        // PA_STREAM_TERMINATED would reach state_cb and be reported as a lost device when the
        // owner has merely closed the stream.
        pa_stream_set_state_callback(s_, nullptr, nullptr);
        pa_stream_set_write_callback(s_, nullptr, nullptr);
        pa_stream_set_read_callback(s_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(s_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
        pa_stream_unref(s_);
        s_ = nullptr;
    }

    void report_locked(StreamErrorKind kind, const std::string& text) {
        // The first report wins. A broken connection can reach a stream both through server_lost
        // and through its own state change, and the owner hears of it once.
        if (ended_) return;
        ended_ = true;
        if (err_) err_(StreamError{kind, text});
    }

    static void state_cb(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        pa_stream_state_t st = pa_stream_get_state(s);
        if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
            int code = pa_context_errno(self->conn_->ctx);
            // With moving forbidden, the server kills the stream when its device goes away.
            bool lost = st == PA_STREAM_TERMINATED || code == PA_ERR_KILLED || code == PA_ERR_NOENTITY;
            std::string text = code == PA_OK ? std::string("the device went away") : pa_error_text(code);
            if (lost && code == PA_ERR_KILLED) text = "the device went away (" + text + ")";
            self->report_locked(lost ? StreamErrorKind::DeviceLost : StreamErrorKind::Failed, text);
        }
        pa_threaded_mainloop_signal(self->conn_->loop, 0);
    }

    // Runs when the server wants nbytes more. One request may take several rounds, because
    // pa_stream_begin_write can hand out a smaller block than was asked for. A remainder below one
    // frame is left for a later request.
    static void write_cb(pa_stream* s, std::size_t nbytes, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        while (nbytes >= self->frame_bytes_) {
            void* data = nullptr;
            std::size_t len = nbytes;
            if (pa_stream_begin_write(s, &data, &len) < 0 || !data) return;
            // Cuts the block to whole frames: with 8-byte frames, 1020 bytes become 1016. A split
            // frame would shift the channels for the rest of the stream. A block too small for one
            // frame is handed back with the cancel below.
            len -= len % self->frame_bytes_;
            if (len == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            // The server fills its buffer before the stream runs; that part is silence, so
            // the data callback only ever runs on a started stream.
            if (self->started_) {
                // The span's length is in samples, not frames: 3840 bytes of stereo F32 are 960
                // samples, or 480 frames. The callback fills libpulse's own buffer, so no further
                // copy is made here.
                self->out_(SampleSpan{self->cfg_.format, data, len / sample_bytes(self->cfg_.format), self->timing_});
            } else {
                std::memset(data, 0, len);
                self->unseen_frames_ += static_cast<double>(len / self->frame_bytes_);
            }
            if (pa_stream_write(s, data, len, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            // The block may be larger than what is left of the request; the minimum keeps the
            // unsigned count from wrapping around to a huge value.
            nbytes -= std::min(nbytes, len);
        }
    }

    // Drains what the server has queued, one fragment at a time. A length of zero means the queue
    // is empty, and then there is nothing to drop. Null data with a nonzero length is a hole,
    // which still has to be dropped or the next peek would return it again.
    static void read_cb(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        for (;;) {
            const void* data = nullptr;
            std::size_t len = 0;
            if (pa_stream_peek(s, &data, &len) < 0) return;
            if (len == 0) return;
            // A hole (data lost by the server) carries no samples; it is dropped.
            if (data && self->started_)
                self->in_(ConstSampleSpan{self->cfg_.format, data, len / sample_bytes(self->cfg_.format), self->timing_});
            else
                self->unseen_frames_ += static_cast<double>(len / self->frame_bytes_);
            pa_stream_drop(s);
        }
    }

    // The timer's tick: one request for the server's timing at a time.
    static void timing_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const pa_usec_t now = pa_rtclock_now();
        // Asks only on a running stream, and not while an answer is outstanding unless more than a
        // second has passed. With answers taking 60 ms, for instance, the ticks at 25 and 50 ms
        // after a request send nothing and the one at 75 ms asks again.
        if (self->s_ && self->started_ && !self->ended_ && pa_stream_get_state(self->s_) == PA_STREAM_READY &&
            (!self->timing_asked_ || now - self->timing_asked_at_ > kTimingGiveUp)) {
            if (pa_operation* op = pa_stream_update_timing_info(self->s_, nullptr, nullptr)) {
                // The answer arrives through timing_cb, so the handle is not needed and releasing
                // it does not cancel the request. A null operation leaves timing_asked_ alone, and
                // the next tick tries again.
                pa_operation_unref(op);
                self->timing_asked_ = true;
                self->timing_asked_at_ = now;
            }
        }
        // The timer fires once per setting, so it is rearmed on each path, also before the start,
        // when no request was made.
        pa_context_rttime_restart(self->conn_->ctx, e, now + kTimingInterval);
    }

    // The server's answer, on the main loop's thread like the data callbacks. Playback: the
    // frame being played at the timestamp is the server's read index less what the sink still
    // holds; record: the write index plus what the source still holds, less what a monitored
    // sink has yet to play.
    static void timing_cb(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        // Cleared before the checks below, so an answer that turns out to be unusable does not
        // hold up the next request.
        self->timing_asked_ = false;
        const pa_timing_info* i = pa_stream_get_timing_info(s);
        if (!i || !self->started_) return;
        const bool out = self->dir_ == Direction::Output;
        // A corrupt index is one the server has not yet confirmed after a local change. Playback
        // that is not running is skipped too, since its position does not move with the device
        // clock.
        if (out ? (i->read_index_corrupt || !i->playing) : i->write_index_corrupt) return;
        const double fb = static_cast<double>(self->frame_bytes_);
        const double per_usec = static_cast<double>(self->cfg_.sample_rate) * 1e-6;
        // Example for playback at 48000 Hz with 8-byte frames: a read index of 384000 bytes is
        // 48000 frames, and 20000 microseconds left in the sink are 960, so frame 47040 is being
        // heard.
        const double frames = out ? static_cast<double>(i->read_index) / fb - static_cast<double>(i->sink_usec) * per_usec
                                  : static_cast<double>(i->write_index) / fb +
                                        (static_cast<double>(i->source_usec) - static_cast<double>(i->sink_usec)) * per_usec;
        // The timestamp is on the wall clock; the data callbacks' clock is the monotonic one.
        const double wall = static_cast<double>(i->timestamp.tv_sec) + static_cast<double>(i->timestamp.tv_usec) * 1e-6;
        // Adds the present offset between the clocks: a wall time of 1000.5 with the clocks at
        // 50.0 monotonic and 1001.0 wall gives 49.5. Both clocks are read here at once, so a step
        // of the wall clock since the timestamp shifts this one result.
        const double mono = wall + clock_seconds(CLOCK_MONOTONIC) - clock_seconds(CLOCK_REALTIME);
        // Rebased to the frames the data callback has handled: 47040 with 4800 frames of silence
        // written before the start gives 42240. The callbacks receive this timing with each span,
        // and the growing reports count lets them tell a new report from a repeated one.
        self->timing_.frames = frames - self->unseen_frames_;
        self->timing_.time = mono;
        ++self->timing_.reports;
    }

    std::shared_ptr<Connection> conn_;
    Direction dir_;
    std::string name_;
    StreamConfig cfg_;
    OutputDataFn out_;
    InputDataFn in_;
    StreamErrorFn err_;
    std::size_t frame_bytes_ = 4;
    pa_stream* s_ = nullptr;
    bool ready_ = false;
    bool started_ = false;  // guarded by the main loop's lock, like every callback
    bool ended_ = false;
    // The server's timing: main loop's thread only.
    pa_time_event* timing_event_ = nullptr;
    bool timing_asked_ = false;
    pa_usec_t timing_asked_at_ = 0;
    double unseen_frames_ = 0.0;  // stream frames the data callback never saw (before the start, holes)
    StreamTiming timing_{};
};

// Runs on the main loop's thread for each state change, but acts only on the two final states. The
// loop walks a copy, so its iterators do not depend on the list staying unchanged while error
// callbacks run.
void Connection::on_context_state() {
    pa_context_state_t st = pa_context_get_state(ctx);
    if (st != PA_CONTEXT_FAILED && st != PA_CONTEXT_TERMINATED) return;
    const std::string text = "connection to the sound server lost: " + pa_error_text(pa_context_errno(ctx));
    auto copy = streams;
    for (auto* s : copy) s->server_lost(text);
}

class PulseHost final : public AudioHost {
public:
    explicit PulseHost(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

    Result<std::vector<DeviceInfo>> devices(Direction dir) override {
        LoopLock lk(conn_->loop);
        return context(list_locked(*conn_, dir), "listing audio devices");
    }

    // Asks the server for its two default identifiers, then looks each up in the device list to
    // get its description. A default that is empty or no longer listed leaves its field as it was
    // constructed.
    Result<ServerDefaults> defaults() override {
        LoopLock lk(conn_->loop);
        auto names = server_defaults_locked(*conn_);
        if (!names) return context<ServerDefaults>(std::unexpected(names.error()), "reading the default devices");
        ServerDefaults out;
        // The server names its defaults by its own identifiers; every layer above uses descriptions.
        for (Direction dir : {Direction::Output, Direction::Input}) {
            const std::string& wanted = dir == Direction::Output ? names->first : names->second;
            if (wanted.empty()) continue;
            auto list = list_locked(*conn_, dir);
            if (!list) return context<ServerDefaults>(std::unexpected(list.error()), "reading the default devices");
            for (const auto& d : *list)
                if (d.server_name == wanted) (dir == Direction::Output ? out.output : out.input) = d.name;
        }
        return out;
    }

    Result<std::unique_ptr<Stream>> open_output(std::string_view device, const StreamConfig& cfg, OutputDataFn data,
                                                StreamErrorFn error) override {
        if (!data) return fail("no data callback");
        return open(Direction::Output, device, cfg, std::move(data), {}, std::move(error));
    }

    Result<std::unique_ptr<Stream>> open_input(std::string_view device, const StreamConfig& cfg, InputDataFn data,
                                               StreamErrorFn error) override {
        if (!data) return fail("no data callback");
        return open(Direction::Input, device, cfg, {}, std::move(data), std::move(error));
    }

private:
    // The device is looked up by description, in a fresh listing, and connected by its server
    // identifier. If several share a description, the first in the list is taken.
    Result<std::unique_ptr<Stream>> open(Direction dir, std::string_view device, const StreamConfig& cfg,
                                         OutputDataFn out, InputDataFn in, StreamErrorFn err) {
        const std::string what = fmt::format("opening {}", device);
        // Zero channels would make frame_bytes_ zero, and the write callback divides by it.
        if (cfg.channels == 0) return context<std::unique_ptr<Stream>>(fail("no channels"), what);
        LoopLock lk(conn_->loop);
        auto list = list_locked(*conn_, dir);
        if (!list) return context<std::unique_ptr<Stream>>(std::unexpected(list.error()), what);
        auto it = std::find_if(list->begin(), list->end(), [&](const DeviceInfo& d) { return d.name == device; });
        if (it == list->end())
            return context<std::unique_ptr<Stream>>(
                fail("no {} device named \"{}\"", dir == Direction::Input ? "input" : "output", device), what);
        auto s = std::make_unique<PulseStream>(conn_, dir, std::string(device), cfg, std::move(out), std::move(in),
                                               std::move(err));
        // On failure the stream is destroyed while this function still holds the lock; its
        // destructor takes the lock a second time, which works because the lock is recursive.
        if (auto st = s->connect_locked(it->server_name); !st)
            return context<std::unique_ptr<Stream>>(std::unexpected(st.error()), what);
        return std::unique_ptr<Stream>(std::move(s));
    }

    std::shared_ptr<Connection> conn_;
};

}  // namespace

namespace {

// Returns only once the context is ready, so callers can send requests at once. On each failure
// path the partly built Connection is released and its destructor undoes what was done.
Result<std::shared_ptr<Connection>> connect_server(std::string_view client_name) {
    auto conn = std::make_shared<Connection>();
    conn->loop = pa_threaded_mainloop_new();
    if (!conn->loop) return fail("cannot create the sound server's event loop");
    {
        std::string name(client_name);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
        conn->ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(conn->loop), name.c_str(), props);
        pa_proplist_free(props);
    }
    if (!conn->ctx) return fail("cannot create the sound server's context");
    // The raw pointer stays valid because the Connection does not move inside its shared_ptr and
    // its destructor clears this callback first.
    pa_context_set_state_callback(conn->ctx, context_state_cb, conn.get());
    if (pa_threaded_mainloop_start(conn->loop) < 0) return fail("cannot start the sound server's event loop");
    {
        LoopLock lk(conn->loop);
        // A null server name selects the user's default server. PA_CONTEXT_NOAUTOSPAWN makes the
        // connect fail when none is running, instead of starting one.
        if (pa_context_connect(conn->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return context<std::shared_ptr<Connection>>(fail("{}", pa_error_text(pa_context_errno(conn->ctx))),
                                                        "connecting to the sound server");
        for (;;) {
            pa_context_state_t st = pa_context_get_state(conn->ctx);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st))
                return context<std::shared_ptr<Connection>>(fail("{}", pa_error_text(pa_context_errno(conn->ctx))),
                                                            "connecting to the sound server");
            pa_threaded_mainloop_wait(conn->loop);
        }
    }
    return conn;
}

// ---- the virtual cable

constexpr const char* kCableSinkId = "ombrix_virtual_cable";
// Given to the source explicitly, as the identifier of the sink's monitor is derived by the server
// from the sink's name.
constexpr const char* kCableSourceId = "ombrix_virtual_cable_mic";

// Modules that own a sink or source carrying our property, and which half each is.
struct OwnedModules {
    Connection* conn = nullptr;
    std::vector<std::uint32_t> sink_modules, source_modules;
};

// Only the presence of the property counts, not its value; the two halves are told apart by
// whether it sits on a sink or on a source.
template <class Info>
bool ours(const Info* i) {
    return i && i->proplist && pa_proplist_gets(i->proplist, std::string(kCableProperty).c_str()) != nullptr;
}

// The caller holds the lock.
Result<OwnedModules> owned_modules_locked(Connection& c) {
    if (!c.alive()) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    OwnedModules m;
    m.conn = &c;
    pa_operation* op = pa_context_get_sink_info_list(
        c.ctx,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
            auto* m = static_cast<OwnedModules*>(u);
            if (eol || !i) return pa_threaded_mainloop_signal(m->conn->loop, 0);
            if (ours(i) && i->owner_module != PA_INVALID_INDEX) m->sink_modules.push_back(i->owner_module);
        },
        &m);
    if (!op) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    c.wait_op(op);
    op = pa_context_get_source_info_list(
        c.ctx,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
            auto* m = static_cast<OwnedModules*>(u);
            if (eol || !i) return pa_threaded_mainloop_signal(m->conn->loop, 0);
            // A sink's monitor shares the sink's module and property list: only real sources count.
            if (ours(i) && i->monitor_of_sink == PA_INVALID_INDEX && i->owner_module != PA_INVALID_INDEX)
                m->source_modules.push_back(i->owner_module);
        },
        &m);
    if (!op) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    c.wait_op(op);
    return m;
}

// Seen from the applications, the sink is the cable's input, where they play into it, and the
// source is its output, where they record from it.
CableState state_of(const OwnedModules& m) { return CableState{!m.sink_modules.empty(), !m.source_modules.empty()}; }

// Lock held. Loads one module; the server's answer is its index.
Status load_module_locked(Connection& c, const char* name, const std::string& args) {
    struct Done {
        Connection* conn;
        // Keeps the invalid index if the server refuses or the operation is cancelled, so both
        // cases end in the same error.
        std::uint32_t index = PA_INVALID_INDEX;
    } done{&c};
    pa_operation* op = pa_context_load_module(
        c.ctx, name, args.c_str(),
        [](pa_context*, std::uint32_t idx, void* u) {
            auto* d = static_cast<Done*>(u);
            d->index = idx;
            pa_threaded_mainloop_signal(d->conn->loop, 0);
        },
        &done);
    if (!op) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    c.wait_op(op);
    if (done.index == PA_INVALID_INDEX)
        return fail("the sound server refused to load {}: {}", name, pa_error_text(pa_context_errno(c.ctx)));
    return {};
}

// Waits for the server's confirmation. A cancelled operation leaves ok at 0 and counts as a
// failure.
Status unload_module_locked(Connection& c, std::uint32_t index) {
    struct Done {
        Connection* conn;
        int ok = 0;
    } done{&c};
    pa_operation* op = pa_context_unload_module(
        c.ctx, index,
        [](pa_context*, int success, void* u) {
            auto* d = static_cast<Done*>(u);
            d->ok = success;
            pa_threaded_mainloop_signal(d->conn->loop, 0);
        },
        &done);
    if (!op) return fail("{}", pa_error_text(pa_context_errno(c.ctx)));
    c.wait_op(op);
    if (!done.ok) return fail("the sound server did not unload module {}: {}", index, pa_error_text(pa_context_errno(c.ctx)));
    return {};
}

}  // namespace

Result<std::unique_ptr<AudioHost>> connect_sound_server(std::string_view client_name) {
    auto conn = connect_server(client_name);
    if (!conn) return fail_with(std::move(conn.error()));
    return std::unique_ptr<AudioHost>(std::make_unique<PulseHost>(std::move(*conn)));
}

// Uses a connection of its own that is closed on return. It is declared before the lock, so the
// lock is released first, as the connection's destructor requires; the two functions below rely on
// the same order.
Result<CableState> virtual_cable_state() {
    auto conn = connect_server("Ombrix");
    if (!conn) return fail_with(std::move(conn.error()));
    LoopLock lk((*conn)->loop);
    auto m = owned_modules_locked(**conn);
    if (!m) return context<CableState>(std::unexpected(m.error()), "reading the virtual cable");
    return state_of(*m);
}

// Loads just the halves that are missing, so calling it with a complete cable changes nothing. If
// the second load fails, the sink stays loaded and a later call adds the source alone.
Status create_virtual_cable() {
    auto conn = connect_server("Ombrix");
    if (!conn) return fail_with(std::move(conn.error()));
    Connection& c = **conn;
    LoopLock lk(c.loop);
    auto m = owned_modules_locked(c);
    if (!m) return context(Status(std::unexpected(m.error())), "creating the virtual cable");
    const CableState st = state_of(*m);
    const std::string prop(kCableProperty);
    if (!st.input) {
        // The double quotes keep the property list together as one module argument, and the single
        // quotes let the description contain spaces. A quote inside the name itself would end its
        // value early.
        const std::string args = fmt::format(
            "sink_name={} rate=48000 channels=2 sink_properties=\"device.description='{}' {}=input\"", kCableSinkId,
            kCableInputName, prop);
        if (auto r = load_module_locked(c, "module-null-sink", args); !r) return context(std::move(r), "creating the virtual cable");
    }
    if (!st.output) {
        // The master is the sink's monitor, ombrix_virtual_cable.monitor, which exists only once
        // the sink does; the sink is therefore loaded first.
        const std::string args = fmt::format(
            "source_name={} master={}.monitor source_properties=\"device.description='{}' {}=output\"", kCableSourceId,
            kCableSinkId, kCableOutputName, prop);
        if (auto r = load_module_locked(c, "module-remap-source", args); !r) return context(std::move(r), "creating the virtual cable");
    }
    return {};
}

// Returns the state found before the removal, which tells the caller which halves were there to
// remove. With no cable loaded it unloads nothing and returns both as false. The first failed
// unload ends the run, and modules later in the order stay loaded.
Result<CableState> remove_virtual_cable() {
    auto conn = connect_server("Ombrix");
    if (!conn) return fail_with(std::move(conn.error()));
    Connection& c = **conn;
    LoopLock lk(c.loop);
    auto m = owned_modules_locked(c);
    if (!m) return context<CableState>(std::unexpected(m.error()), "removing the virtual cable");
    // The remapped source first: it records from the sink's monitor.
    std::vector<std::uint32_t> order = m->source_modules;
    // A module is unloaded once even if it owns both halves, since a second unload of the same
    // index would fail: source modules {41} and sink modules {40, 41} give the order 41, 40.
    for (auto i : m->sink_modules)
        if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    for (auto i : order)
        if (auto r = unload_module_locked(c, i); !r) return context<CableState>(std::unexpected(r.error()), "removing the virtual cable");
    return state_of(*m);
}

}  // namespace ombrix::audio
