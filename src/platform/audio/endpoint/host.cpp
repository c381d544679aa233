// The real endpoints. Lists and low-latency shared capture go through the sound server (libpulse's
// threaded main loop); exclusive streams open the ALSA hardware PCM behind a server device,
// claimed first through the device reservation protocol on the session bus.
#include <alsa/asoundlib.h>
#include <dbus/dbus.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/audio/endpoint/endpoint.hpp"
#include "platform/audio/endpoint/reserve.hpp"

namespace ombrix::audio {

namespace {

std::string pa_text(int code) { return system_error_text(pa_strerror(code), code); }
std::string alsa_text(int code) { return system_error_text(snd_strerror(code), code); }

// Sorts ALSA's negative codes by what the caller can do next. EPIPE (overrun or underrun) and
// ESTRPIPE (suspended) can be recovered from, EBADFD means the PCM is in the wrong state for the
// call, and codes not named here become Failed.
EndpointError alsa_error(int code) {
    if (code == -ENODEV) return EndpointError{EndpointFault::DeviceLost, alsa_text(code)};
    if (code == -EBADFD) return EndpointError{EndpointFault::NotRunning, alsa_text(code)};
    if (code == -EPIPE || code == -ESTRPIPE) return EndpointError{EndpointFault::Xrun, alsa_text(code)};
    return EndpointError{EndpointFault::Failed, alsa_text(code)};
}

// Holds the main loop's lock for a scope. Client threads need it around calls on the context and
// its streams once the loop thread runs. Callbacks run on that thread with the lock already held
// and do not take it.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

// Shared by the host and the clients it makes, so the last of them to go tears it down. The
// destructor also copes with a half-built connection, because it skips members that are still
// null.
struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;

    ~Connection() {
        if (!loop) return;
        if (ctx) {
            LoopLock lk(loop);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        // Called without the lock, because stopping joins the loop thread, which needs the lock to
        // finish.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
    // Call with the loop lock held; the wait gives it up while asleep, which lets the callbacks
    // run. A wake can come for another reason, so the state is checked again each time. Drops the
    // caller's reference to the operation, and returns at once for null.
    void wait_op(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }
};

// Copied out of the server's info struct, which is valid only during the list callback.
struct DeviceRecord {
    std::string name;         // the description
    std::string server_name;
    bool is_monitor = false;
    pa_sample_spec spec{};
    std::optional<int> card;  // the ALSA hardware behind it
    int device = 0;
};

// Tries the keys in order and takes the first whose whole value is a decimal integer: "2" gives 2,
// while "2a" is passed over and the next key is tried.
std::optional<int> prop_int(pa_proplist* p, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const char* v = pa_proplist_gets(p, k);
        if (!v) continue;
        int out = 0;
        const char* end = v + std::strlen(v);
        auto [ptr, ec] = std::from_chars(v, end, out);
        if (ec == std::errc() && ptr == end) return out;
    }
    return std::nullopt;
}

template <class Info>
DeviceRecord record_of(const Info* i, bool monitor) {
    DeviceRecord r;
    r.name = i->description ? i->description : i->name;
    r.server_name = i->name;
    r.is_monitor = monitor;
    r.spec = i->sample_spec;
    // A monitor carries a sink's output and has no capture PCM of its own, so it gets no card, and
    // open_pcm then refuses it. For other devices a missing device number counts as 0.
    if (!monitor) {
        r.card = prop_int(i->proplist, {"alsa.card", "api.alsa.pcm.card", "api.alsa.card"});
        r.device = prop_int(i->proplist, {"alsa.device", "api.alsa.pcm.device"}).value_or(0);
    }
    return r;
}

// Filled by the list callbacks on the loop thread while endpoints sleeps in wait_op. Monitors are
// kept apart so that they can follow the real sources.
struct Listing {
    Connection* conn = nullptr;
    std::vector<DeviceRecord> real;
    std::vector<DeviceRecord> monitors;
};

// S24_32LE becomes 24 valid bits in a 32-bit container, and formats without a case of their own
// are presented as 32-bit float. Two channels of S16LE at 48000 Hz give a block_align of 4 and
// 192000 bytes a second.
EndpointFormat format_of(const pa_sample_spec& s) {
    std::uint16_t container = 32, valid = 32;
    bool is_float = false;
    switch (s.format) {
    case PA_SAMPLE_S16LE: container = valid = 16; break;
    case PA_SAMPLE_S24LE: container = valid = 24; break;
    case PA_SAMPLE_S24_32LE: valid = 24; break;
    case PA_SAMPLE_S32LE: break;
    default: is_float = true; break;  // the server converts anything else to float for us
    }
    EndpointFormat f;
    f.channels = s.channels;
    f.sample_rate = s.rate;
    f.bits_per_sample = container;
    f.valid_bits = valid;
    f.block_align = static_cast<std::uint16_t>(container * s.channels / 8);
    f.avg_bytes_per_sec = f.block_align * s.rate;
    f.channel_mask = s.channels < 19 ? static_cast<std::uint32_t>((1ull << s.channels) - 1) : 0u;
    f.subformat = is_float ? kSubtypeIeeeFloat : kSubtypePcm;
    return f;
}

// Sub-format and container size decide; the valid bits are not looked at. Combinations with no
// match here, such as 64-bit float, give nothing.
std::optional<pa_sample_format_t> pa_format_of(const EndpointFormat& f) {
    const bool is_float = f.subformat == kSubtypeIeeeFloat;
    if (is_float && f.bits_per_sample == 32) return PA_SAMPLE_FLOAT32LE;
    if (is_float) return std::nullopt;
    if (f.bits_per_sample == 16) return PA_SAMPLE_S16LE;
    if (f.bits_per_sample == 24) return PA_SAMPLE_S24LE;
    // The server's S24_32LE keeps its samples in the low bits, while a 32-bit container is read
    // as a full word; S32LE gets them left-justified, as the reader expects.
    if (f.bits_per_sample == 32) return PA_SAMPLE_S32LE;
    return std::nullopt;
}

// 32-bit containers with 24 valid bits are left-justified, as the hardware's S32 with 24
// significant bits is.
std::optional<snd_pcm_format_t> alsa_format_of(const EndpointFormat& f) {
    const bool is_float = f.subformat == kSubtypeIeeeFloat;
    if (is_float) return f.bits_per_sample == 32 ? std::optional(SND_PCM_FORMAT_FLOAT_LE) : std::nullopt;
    if (f.bits_per_sample == 16) return SND_PCM_FORMAT_S16_LE;
    // S24_3LE is the packed three-byte form. ALSA's S24_LE uses four bytes a sample and would not
    // fit a block_align built from 24-bit containers.
    if (f.bits_per_sample == 24) return SND_PCM_FORMAT_S24_3LE;
    if (f.bits_per_sample == 32) return SND_PCM_FORMAT_S32_LE;
    return std::nullopt;
}

// Frames handed from the server's thread to the capture thread: records of a small header and
// the frames' bytes, single producer, single consumer, no lock.
class ByteRing {
public:
    // head_ and tail_ count bytes ever written and read and are not wrapped; only the index into
    // buf_ is taken modulo cap_. With cap_ 10, head_ 12 and tail_ 7, 5 bytes are waiting and the
    // next write begins at index 2.
    explicit ByteRing(std::size_t capacity) : buf_(capacity), cap_(capacity) {}
    // Writes both parts or nothing and publishes them with a single store to head_, so a reader
    // that sees a header can rely on its payload being there. A null source writes zero bytes.
    bool write(const void* a, std::size_t n, const void* b, std::size_t m) {
        const std::uint64_t w = head_.load(std::memory_order_relaxed);
        // Pairs with the release in read: space counted as free has been copied out before it is
        // overwritten.
        const std::uint64_t r = tail_.load(std::memory_order_acquire);
        if (cap_ - (w - r) < n + m) return false;
        copy_in(w, a, n);
        copy_in(w + n, b, m);
        head_.store(w + n + m, std::memory_order_release);
        return true;
    }
    std::size_t readable() const {
        return static_cast<std::size_t>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed));
    }
    // The caller must already know that n bytes are waiting; nothing here checks it. The release
    // store hands the space back to the writer only after the copy.
    void read(void* dst, std::size_t n) {
        const std::uint64_t r = tail_.load(std::memory_order_relaxed);
        auto* d = static_cast<unsigned char*>(dst);
        for (std::size_t i = 0; i < n;) {
            const std::size_t at = static_cast<std::size_t>((r + i) % cap_);
            // A run stops at the end of the buffer and the next pass goes on from index 0.
            const std::size_t run = std::min(n - i, cap_ - at);
            std::memcpy(d + i, buf_.data() + at, run);
            i += run;
        }
        tail_.store(r + n, std::memory_order_release);
    }

private:
    void copy_in(std::uint64_t pos, const void* src, std::size_t n) {
        const auto* s = static_cast<const unsigned char*>(src);
        for (std::size_t i = 0; i < n;) {
            const std::size_t at = static_cast<std::size_t>((pos + i) % cap_);
            const std::size_t run = std::min(n - i, cap_ - at);
            if (s)
                std::memcpy(buf_.data() + at, s + i, run);
            else
                std::memset(buf_.data() + at, 0, run);
            i += run;
        }
    }
    std::vector<unsigned char> buf_;
    std::size_t cap_;
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::uint64_t> tail_{0};
};

// Goes ahead of each payload in the ring. The payload's length follows from it as frames times the
// stream's block_align.
struct PacketHeader {
    std::uint32_t frames;
    std::uint32_t flags;
};

// Serves one of two paths, depending on which initialize call succeeds. Exclusive streams talk to
// ALSA on the caller's thread through pcm_ and io_. Shared capture receives its data on the loop
// thread, which passes it through ring_ and wakes the caller with event_fd_.
class RealClient final : public AudioClient {
public:
    RealClient(std::shared_ptr<Connection> conn, DeviceRecord dev, EndpointFlow flow)
        : conn_(std::move(conn)), dev_(std::move(dev)), flow_(flow) {}

    // The order matters. Callbacks are detached under the loop lock before the members they use go
    // away, and the PCM is closed before the reservation is given up, so the next owner finds the
    // hardware free.
    ~RealClient() override {
        if (stream_) {
            LoopLock lk(conn_->loop);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (event_fd_ >= 0) ::close(event_fd_);
        if (pcm_) snd_pcm_close(pcm_);
        reservation_.reset();
    }

    EndpointResult<EndpointFormat> mix_format() override { return format_of(dev_.spec); }

    // Probing opens the PCM and so claims the device, which the client then holds until it is
    // destroyed. A format the hardware rejects gives an empty optional; an error means the device
    // could not be opened or queried.
    EndpointResult<std::optional<EndpointFormat>> exclusive_format_supported(const EndpointFormat& f) override {
        if (auto st = open_pcm(); !st) return std::unexpected(st.error());
        auto fmt = alsa_format_of(f);
        if (!fmt || f.sample_rate != 48000) return std::optional<EndpointFormat>{};
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        if (int rc = snd_pcm_hw_params_any(pcm_, hw); rc < 0) return std::unexpected(alsa_error(rc));
        if (snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
            snd_pcm_hw_params_set_format(pcm_, hw, *fmt) < 0 ||
            snd_pcm_hw_params_set_channels(pcm_, hw, f.channels) < 0 ||
            snd_pcm_hw_params_set_rate(pcm_, hw, 48000, 0) < 0)
            return std::optional<EndpointFormat>{};
        if (*fmt == SND_PCM_FORMAT_S32_LE) {
            // 32 significant bits, or 24: the two 32-bit candidates.
            const int sbits = snd_pcm_hw_params_get_sbits(hw);
            // With 24 significant bits only the 24-bit candidate passes, and with 32 only the
            // 32-bit one. A 32-bit request also accepts a count between the two, such as 28. Zero
            // or a negative result gives no count to compare, and the format is taken.
            const int want = f.valid_bits;
            if (sbits > 0 && sbits != want && !(want == 32 && sbits > 24)) return std::optional<EndpointFormat>{};
        }
        return std::optional<EndpointFormat>{f};
    }

    EndpointResult<DevicePeriods> device_period() override {
        if (auto st = open_pcm(); !st) return std::unexpected(st.error());
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        if (int rc = snd_pcm_hw_params_any(pcm_, hw); rc < 0) return std::unexpected(alsa_error(rc));
        snd_pcm_hw_params_set_rate(pcm_, hw, 48000, 0);
        unsigned int lo = 0, hi = 0;
        int dir = 0;
        if (int rc = snd_pcm_hw_params_get_period_time_min(hw, &lo, &dir); rc < 0) return std::unexpected(alsa_error(rc));
        if (int rc = snd_pcm_hw_params_get_period_time_max(hw, &hi, &dir); rc < 0) return std::unexpected(alsa_error(rc));
        // Hardware names no default period: 10 ms, within what it can do.
        const std::int64_t minimum = static_cast<std::int64_t>(lo) * 10;
        // ALSA gives microseconds, so times 10 makes 100-ns units. A range of 1000 to 5000 us
        // becomes 10000 to 50000, and the 10 ms default of 100000 is clamped to 50000. The max
        // keeps the upper bound from falling below the lower one, as std::clamp requires.
        const std::int64_t maximum = std::max<std::int64_t>(minimum, static_cast<std::int64_t>(hi) * 10);
        return DevicePeriods{std::clamp<std::int64_t>(100000, minimum, maximum), minimum};
    }

    EndpointResult<EnginePeriods> shared_engine_period(const EndpointFormat& f) override {
        // What the server grants: the smallest fragment it will go down to, and what it gives a
        // stream asking for the usual 10 ms.
        auto smallest = probe_fragment(f, 1);
        if (!smallest) return std::unexpected(smallest.error());
        // 480 frames are 10 ms at 48 kHz. If the two probes are granted 128 and 480 frames, the
        // default and maximum are 480 and the fundamental and minimum are 128.
        auto usual = probe_fragment(f, 480);
        if (!usual) return std::unexpected(usual.error());
        return EnginePeriods{*usual, *smallest, *smallest, std::max(*usual, *smallest)};
    }

    EndpointResult<void> initialize_exclusive(std::int64_t period, const EndpointFormat& f) override {
        if (auto st = open_pcm(); !st) return std::unexpected(st.error());
        auto fmt = alsa_format_of(f);
        if (!fmt) return endpoint_fail("unsupported format");
        // Rounded to the nearest frame, so 30000 units of 100 ns give 144 frames.
        auto frames = static_cast<snd_pcm_uframes_t>((period * 48000 + 5000000) / 10000000);
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        // Each step narrows the same set of possible settings, and once rc is negative the later
        // steps are skipped, so the first failure is the one reported.
        int rc = snd_pcm_hw_params_any(pcm_, hw);
        if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm_, hw, *fmt);
        if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm_, hw, f.channels);
        if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm_, hw, 48000, 0);
        if (rc < 0) return std::unexpected(alsa_error(rc));
        // Copied before the period size is requested, so the search for a near size starts from
        // settings that the refused request has not touched.
        snd_pcm_hw_params_t* probe = nullptr;
        snd_pcm_hw_params_alloca(&probe);
        snd_pcm_hw_params_copy(probe, hw);
        rc = snd_pcm_hw_params_set_period_size(pcm_, hw, frames, 0);
        if (rc < 0) {
            // The nearest size the device would take, for a second try.
            snd_pcm_uframes_t near = frames;
            int dir = 0;
            refused_frames_ =
                snd_pcm_hw_params_set_period_size_near(pcm_, probe, &near, &dir) >= 0 ? static_cast<std::uint32_t>(near) : 0;
            return std::unexpected(alsa_error(rc));
        }
        // Two periods are asked for; the device may settle on another count.
        unsigned int periods = 2;
        int dir = 0;
        if (rc = snd_pcm_hw_params_set_periods_near(pcm_, hw, &periods, &dir); rc < 0) return std::unexpected(alsa_error(rc));
        if (rc = snd_pcm_hw_params(pcm_, hw); rc < 0) return std::unexpected(alsa_error(rc));

        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(pcm_, sw);
        snd_pcm_uframes_t boundary = 0;
        // The boundary is a fill level the buffer never reaches, so used as the start threshold it
        // keeps writes from starting the stream.
        snd_pcm_sw_params_get_boundary(sw, &boundary);
        // A wait should wake only when a whole period can be read or written.
        snd_pcm_sw_params_set_avail_min(pcm_, sw, frames);
        snd_pcm_sw_params_set_start_threshold(pcm_, sw, boundary);  // started by hand after the pre-fill
        if (rc = snd_pcm_sw_params(pcm_, sw); rc < 0) return std::unexpected(alsa_error(rc));
        // Reads and writes return at once; the waiting is done in wait, where the 50 ms cap
        // applies.
        if (rc = snd_pcm_nonblock(pcm_, 1); rc < 0) return std::unexpected(alsa_error(rc));

        // Set only once the device has accepted everything: a nonzero frames_ is how buffer_size
        // and enable_event recognise an initialised stream.
        frames_ = static_cast<std::uint32_t>(frames);
        block_ = f.block_align;
        io_.assign(static_cast<std::size_t>(frames_) * block_, 0);
        exclusive_ = true;
        return {};
    }

    // The loop lock is held from the connect to the end, and the stream starts corked. The ring,
    // io_ and the granted size are therefore in place before read_cb can run on the loop thread.
    EndpointResult<void> initialize_shared(std::uint32_t period_frames, const EndpointFormat& f) override {
        if (flow_ != EndpointFlow::Capture) return endpoint_fail("low-latency streams are for capture");
        auto pf = pa_format_of(f);
        if (!pf) return endpoint_fail("unsupported format");
        event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (event_fd_ < 0) return endpoint_fail(system_error_text(std::strerror(errno), errno));
        block_ = f.block_align;
        LoopLock lk(conn_->loop);
        auto granted = connect_record(f, *pf, period_frames, &stream_);
        if (!granted) return std::unexpected(granted.error());
        // The server's grant can differ from period_frames, so callers must take the real size
        // from buffer_size.
        frames_ = *granted;
        // Records of at most one fragment, so a packet always fits the reader's buffer.
        ring_ = std::make_unique<ByteRing>(std::max<std::size_t>(1 << 20, 64 * (frames_ * block_ + sizeof(PacketHeader))));
        io_.assign(static_cast<std::size_t>(frames_) * block_, 0);
        pa_stream_set_read_callback(stream_, &RealClient::read_cb, this);
        pa_stream_set_state_callback(stream_, &RealClient::state_cb, this);
        return {};
    }

    EndpointResult<std::uint32_t> buffer_size() override {
        if (frames_ == 0) return refused_frames_;
        return frames_;
    }

    // There is nothing to arm, because the ALSA wait and the eventfd both work once the stream is
    // initialised; this only checks that it is.
    EndpointResult<void> enable_event() override {
        if (frames_ == 0) return endpoint_fail("the stream is not initialised");
        return {};
    }

    WaitResult wait(std::chrono::milliseconds timeout) override {
        const int ms = static_cast<int>(std::min(timeout, kMaxEventWait).count());
        if (exclusive_) {
            const int rc = snd_pcm_wait(pcm_, ms);
            if (rc > 0) return WaitResult::Signalled;
            if (rc == 0) return WaitResult::Timeout;
            // WaitResult cannot carry an error, so the code is kept for settle to report.
            pending_ = rc;
            return WaitResult::Signalled;
        }
        // Looked at before polling, because one event can cover several records. The event counter
        // is not cleared on this path, so a later wait may signal with nothing to read; get_packet
        // then returns zero frames.
        if (ring_->readable() > 0 || lost_.load(std::memory_order_acquire)) return WaitResult::Signalled;
        pollfd p{event_fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return WaitResult::Timeout;
        // Reading resets the eventfd's counter to 0, however many wakes were added to it.
        std::uint64_t v = 0;
        (void)!::read(event_fd_, &v, sizeof v);
        return WaitResult::Signalled;
    }

    // An exclusive render stream needs its pre-fill written before this call, since writing does
    // not start it.
    EndpointResult<void> start() override {
        if (exclusive_) {
            if (int rc = snd_pcm_start(pcm_); rc < 0) return std::unexpected(alsa_error(rc));
            return {};
        }
        return cork(false);
    }

    // An exclusive stream drops what is still queued instead of playing it out. A shared one is
    // only corked, so start can resume it.
    EndpointResult<void> stop() override {
        if (exclusive_) {
            snd_pcm_drop(pcm_);
            return {};
        }
        if (stream_) return cork(true);
        return {};
    }

    // Acts only on a code that failure has kept, and clears it, so a second call without a new
    // fault does nothing. A capture stream marks its next packet as a discontinuity, since frames
    // were lost in between.
    EndpointResult<void> recover() override {
        if (!exclusive_ || stopped_rc_ == 0) return {};
        const int rc = stopped_rc_;
        stopped_rc_ = 0;
        if (int r = snd_pcm_recover(pcm_, rc, 1); r < 0) return std::unexpected(alsa_error(r));
        discontinuity_ = flow_ == EndpointFlow::Capture;
        return {};
    }

    // An exclusive stream hands out a whole period or nothing: with frames_ at 480 and 300 frames
    // waiting, the packet is empty and the frames stay in the device. The data lies in io_, which
    // the next packet overwrites.
    EndpointResult<CapturePacket> get_packet() override {
        if (!exclusive_) return shared_packet();
        if (auto st = settle(); !st) return std::unexpected(st.error());
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) return std::unexpected(failure(static_cast<int>(avail)));
        if (static_cast<std::uint32_t>(avail) < frames_) return CapturePacket{nullptr, 0, 0};
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, io_.data(), frames_);
        if (got < 0) return std::unexpected(failure(static_cast<int>(got)));
        const std::uint32_t flags = discontinuity_ ? kPacketDiscontinuity : 0;
        discontinuity_ = false;
        return CapturePacket{io_.data(), static_cast<std::uint32_t>(got), flags};
    }

    EndpointResult<void> release_packet(std::uint32_t) override { return {}; }

    EndpointResult<unsigned char*> get_buffer(std::uint32_t frames) override {
        if (!exclusive_ || flow_ != EndpointFlow::Render) return endpoint_fail("not a render stream");
        if (frames > frames_) return endpoint_fail("more frames than the device buffer holds");
        // An error seen by wait comes out here, before the caller spends time filling the buffer.
        if (auto st = settle(); !st) return std::unexpected(st.error());
        // The same buffer is returned each time and still holds what was last written to it, so
        // the caller must fill every frame it releases.
        return io_.data();
    }

    EndpointResult<void> release_buffer(std::uint32_t frames, std::uint32_t) override {
        const snd_pcm_sframes_t rc = snd_pcm_writei(pcm_, io_.data(), frames);
        if (rc < 0) return std::unexpected(failure(static_cast<int>(rc)));
        return {};
    }

private:
    // Claims the device and opens its hardware PCM, once.
    EndpointResult<void> open_pcm() {
        if (pcm_) return {};
        if (!dev_.card)
            return endpoint_fail(fmt::format("\"{}\" has no hardware device of its own, so it cannot be opened "
                                             "exclusively",
                                             dev_.name));
        // The claim comes before the open, because under the reservation protocol the present
        // owner gives the card up first. The reservation is then kept for as long as the PCM is
        // open.
        auto claim = reserve_audio_device(*dev_.card);
        if (!claim) return std::unexpected(claim.error());
        reservation_ = std::move(*claim);
        const std::string pcm_name = fmt::format("hw:{},{}", *dev_.card, dev_.device);
        const auto stream = flow_ == EndpointFlow::Render ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
        // Non-blocking, so a card another program holds refuses at once instead of waiting.
        if (int rc = snd_pcm_open(&pcm_, pcm_name.c_str(), stream, SND_PCM_NONBLOCK); rc < 0) {
            // Back to the unopened state, with the card given up, so a later call can try again
            // from the start.
            pcm_ = nullptr;
            reservation_.reset();
            return std::unexpected(alsa_error(rc));
        }
        return {};
    }

    // An error a wait saw is reported by the next read or write.
    EndpointResult<void> settle() {
        if (pending_ == 0) return {};
        const int rc = pending_;
        pending_ = 0;
        // Goes through failure, so that an xrun seen by wait is remembered for recover just like
        // one seen by a read or write.
        return std::unexpected(failure(rc));
    }

    // An overrun, underrun or suspend stops the stream until `recover`; it keeps the code for it.
    EndpointError failure(int rc) {
        if (rc == -EPIPE || rc == -ESTRPIPE) stopped_rc_ = rc;
        return alsa_error(rc);
    }

    // Lock held. Connects a record stream asking for a fragment of `frames`; returns the
    // fragment the server granted, in frames.
    EndpointResult<std::uint32_t> connect_record(const EndpointFormat& f, pa_sample_format_t pf, std::uint32_t frames,
                                                 pa_stream** out) {
        pa_sample_spec ss{pf, f.sample_rate, static_cast<std::uint8_t>(f.channels)};
        if (!pa_sample_spec_valid(&ss)) return endpoint_fail("unsupported stream format");
        pa_channel_map map;
        pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_stream* s = pa_stream_new(conn_->ctx, "Ombrix low-latency input", &ss, &map);
        if (!s) return endpoint_fail(pa_text(pa_context_errno(conn_->ctx)));
        // fragsize is the request that counts, in bytes: 128 frames of 8 bytes ask for 1024. The
        // value -1 leaves the other fields to the server.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = frames * f.block_align;
        // Starting corked keeps data away until the client is ready. ADJUST_LATENCY lets the
        // server adapt the source's own latency to fragsize, and DONT_MOVE ties the stream to this
        // device, so it is not moved to another one.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED |
                                                          PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMIX_CHANNELS);
        // Only wakes the wait below. initialize_shared later replaces this callback, and
        // probe_fragment removes it.
        pa_stream_set_state_callback(s, [](pa_stream*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
                                     conn_->loop);
        if (pa_stream_connect_record(s, dev_.server_name.c_str(), &attr, flags) < 0) {
            // Taken before the stream is released, so that the clean-up cannot change the code.
            const int code = pa_context_errno(conn_->ctx);
            pa_stream_unref(s);
            return endpoint_fail(pa_text(code));
        }
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(s);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) {
                const int code = pa_context_errno(conn_->ctx);
                pa_stream_set_state_callback(s, nullptr, nullptr);
                pa_stream_unref(s);
                return endpoint_fail(pa_text(code));
            }
            // Gives up the loop lock while asleep; without that the stream's state could not
            // change.
            pa_threaded_mainloop_wait(conn_->loop);
        }
        const pa_buffer_attr* got = pa_stream_get_buffer_attr(s);
        // Whole frames, and at least 1: 1000 bytes of 8-byte frames give 125. If the server's
        // attributes are not available, the requested size stands.
        const std::uint32_t granted = got && f.block_align ? std::max<std::uint32_t>(1, got->fragsize / f.block_align) : frames;
        *out = s;
        return granted;
    }

    // Connects a throwaway stream just to learn the grant and closes it without uncorking it, so
    // no audio is captured. Takes the loop lock itself, so call it without the lock.
    EndpointResult<std::uint32_t> probe_fragment(const EndpointFormat& f, std::uint32_t frames) {
        auto pf = pa_format_of(f);
        if (!pf) return endpoint_fail("unsupported format");
        LoopLock lk(conn_->loop);
        pa_stream* s = nullptr;
        auto granted = connect_record(f, *pf, frames, &s);
        if (s) {
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
        return granted;
    }

    // Waits for the server's answer, so success means the stream has really changed state. done
    // may live on this stack because wait_op does not return while the operation runs. If the
    // operation is cancelled, ok stays -1 and counts as a failure.
    EndpointResult<void> cork(bool on) {
        LoopLock lk(conn_->loop);
        if (!stream_ || lost_.load()) return endpoint_fail("the stream has ended", EndpointFault::NotRunning);
        struct Done {
            pa_threaded_mainloop* loop;
            int ok = -1;
        } done{conn_->loop};
        pa_operation* op = pa_stream_cork(
            stream_, on ? 1 : 0,
            [](pa_stream*, int success, void* u) {
                auto* d = static_cast<Done*>(u);
                d->ok = success;
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &done);
        if (!op) return endpoint_fail(pa_text(pa_context_errno(conn_->ctx)));
        conn_->wait_op(op);
        if (done.ok != 1) return endpoint_fail(pa_text(pa_context_errno(conn_->ctx)));
        return {};
    }

    EndpointResult<CapturePacket> shared_packet() {
        // Records already in the ring are delivered before a loss is reported. Header and payload
        // are published together, so a complete header means the payload can be read without a
        // second check.
        if (ring_->readable() < sizeof(PacketHeader)) {
            if (lost_.load(std::memory_order_acquire))
                return endpoint_fail(lost_text_, EndpointFault::DeviceLost);
            return CapturePacket{nullptr, 0, 0};
        }
        PacketHeader h{};
        ring_->read(&h, sizeof h);
        // Fits into io_, because read_cb cuts longer chunks into records of at most frames_
        // frames.
        ring_->read(io_.data(), static_cast<std::size_t>(h.frames) * block_);
        return CapturePacket{io_.data(), h.frames, h.flags};
    }

    // Wakes add up in the eventfd, so several that come before the client polls end in a single
    // return from wait.
    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(event_fd_, &one, sizeof one);
    }

    // Server thread: every readable chunk goes into the ring in records of at most one fragment.
    static void read_cb(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<RealClient*>(user);
        for (;;) {
            const void* data = nullptr;
            std::size_t len = 0;
            // A length of 0 means the buffer is empty and there is nothing to drop. A null pointer
            // with a length is a hole, which must be dropped like data.
            if (pa_stream_peek(s, &data, &len) < 0 || len == 0) break;
            // A hole carries no samples: silence, marked as a break in the data.
            std::uint32_t flags = data ? 0 : (kPacketSilent | kPacketDiscontinuity);
            const std::size_t record = static_cast<std::size_t>(self->frames_) * self->block_;
            for (std::size_t off = 0; off + self->block_ <= len;) {
                // Whole frames, at most one fragment: with 8-byte frames and records of 1024
                // bytes, a chunk of 2560 bytes becomes records of 128, 128 and 64 frames.
                const std::size_t n = std::min(record, (len - off) / self->block_ * self->block_);
                PacketHeader h{static_cast<std::uint32_t>(n / self->block_), flags | self->dropped_};
                const auto* p = data ? static_cast<const unsigned char*>(data) + off : nullptr;
                if (self->ring_->write(&h, sizeof h, p, n))
                    self->dropped_ = 0;
                else
                    self->dropped_ = kPacketDiscontinuity;  // the reader is behind; the next record says so
                off += n;
            }
            // Peek returns the same chunk until it is dropped, so the drop comes after all of it
            // has been copied or counted as lost.
            pa_stream_drop(s);
        }
        self->wake();
    }

    // Takes the place of connect_record's callback and so must signal the loop as well: cork may
    // be asleep there when the stream fails.
    static void state_cb(pa_stream* s, void* user) {
        auto* self = static_cast<RealClient*>(user);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
            const int code = pa_context_errno(self->conn_->ctx);
            // Written before lost_ is stored with release, so a client thread that loads lost_
            // with acquire and finds it true can read the whole text.
            self->lost_text_ = code == PA_OK ? std::string("the device went away") : pa_text(code);
            self->lost_.store(true, std::memory_order_release);
            self->wake();
        }
        pa_threaded_mainloop_signal(self->conn_->loop, 0);
    }

    std::shared_ptr<Connection> conn_;
    DeviceRecord dev_;
    EndpointFlow flow_;
    std::unique_ptr<DeviceReservation> reservation_;
    snd_pcm_t* pcm_ = nullptr;
    bool exclusive_ = false;
    int pending_ = 0;
    int stopped_rc_ = 0;  // the xrun or suspend that stopped the stream
    bool discontinuity_ = false;
    std::uint32_t frames_ = 0;
    std::uint32_t refused_frames_ = 0;
    std::size_t block_ = 0;
    std::vector<unsigned char> io_;
    pa_stream* stream_ = nullptr;
    int event_fd_ = -1;
    // For shared capture only. Room for 64 full records, but at least 1 MiB: with 480 frames of 8
    // bytes, 64 * (3840 + 8) = 246272 bytes, so the minimum applies.
    std::unique_ptr<ByteRing> ring_;
    // Set when a record did not fit into the ring, and cleared once one gets through. Used only by
    // read_cb on the loop thread, so it needs no atomic.
    std::uint32_t dropped_ = 0;
    std::atomic<bool> lost_{false};
    std::string lost_text_;
};

class RealHost final : public EndpointHost {
public:
    explicit RealHost(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

    EndpointResult<std::vector<EndpointEntry>> endpoints(EndpointFlow flow) override {
        Listing l{conn_.get(), {}, {}};
        {
            LoopLock lk(conn_->loop);
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_->ctx)))
                return endpoint_fail(pa_text(pa_context_errno(conn_->ctx)), EndpointFault::DeviceLost);
            pa_operation* op = nullptr;
            if (flow == EndpointFlow::Render) {
                op = pa_context_get_sink_info_list(
                    conn_->ctx,
                    [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                        auto* l = static_cast<Listing*>(u);
                        // The closing call brings no device; it wakes endpoints, which is asleep
                        // in wait_op.
                        if (eol || !i) return pa_threaded_mainloop_signal(l->conn->loop, 0);
                        l->real.push_back(record_of(i, false));
                    },
                    &l);
            } else {
                op = pa_context_get_source_info_list(
                    conn_->ctx,
                    [](pa_context*, const pa_source_info* i, int eol, void* u) {
                        auto* l = static_cast<Listing*>(u);
                        if (eol || !i) return pa_threaded_mainloop_signal(l->conn->loop, 0);
                        const bool monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                        (monitor ? l->monitors : l->real).push_back(record_of(i, monitor));
                    },
                    &l);
            }
            if (!op) return endpoint_fail(pa_text(pa_context_errno(conn_->ctx)));
            conn_->wait_op(op);
        }
        // Monitors follow the real sources; a render listing has none.
        for (auto& m : l.monitors) l.real.push_back(std::move(m));
        // The loop lock was released with the block above, so the two locks are not held together.
        std::lock_guard lk(mu_);
        auto& keep = listed_[flow == EndpointFlow::Render ? 0 : 1];
        keep = std::move(l.real);
        std::vector<EndpointEntry> out;
        for (std::size_t i = 0; i < keep.size(); ++i) out.push_back(EndpointEntry{keep[i].name, i});
        return out;
    }

    // Opens nothing yet; the client opens its PCM or server stream in the first call that needs
    // it.
    EndpointResult<std::unique_ptr<AudioClient>> activate(EndpointFlow flow, const EndpointEntry& e) override {
        DeviceRecord dev;
        {
            std::lock_guard lk(mu_);
            const auto& keep = listed_[flow == EndpointFlow::Render ? 0 : 1];
            if (e.index >= keep.size()) return endpoint_fail("no such device");
            // Copied, so a later listing that replaces the records does not affect this client.
            dev = keep[e.index];
        }
        return std::unique_ptr<AudioClient>(std::make_unique<RealClient>(conn_, std::move(dev), flow));
    }

private:
    std::shared_ptr<Connection> conn_;
    std::mutex mu_;
    // Render at 0, capture at 1. Each listing replaces its direction's records, and an entry's
    // index counts into the latest one, so an entry must be activated before that direction is
    // listed again.
    std::vector<DeviceRecord> listed_[2];
};

}  // namespace

// Blocks until the context is ready or has failed. An early return drops conn, whose destructor
// takes down what was built so far. lk is declared after conn, so the lock is released before that
// destructor stops the loop.
EndpointResult<std::unique_ptr<EndpointHost>> connect_endpoints() {
    auto conn = std::make_shared<Connection>();
    conn->loop = pa_threaded_mainloop_new();
    if (!conn->loop) return endpoint_fail("cannot create the sound server's event loop");
    conn->ctx = pa_context_new(pa_threaded_mainloop_get_api(conn->loop), "Ombrix");
    if (!conn->ctx) return endpoint_fail("cannot create the sound server's context");
    pa_context_set_state_callback(
        conn->ctx, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        conn->loop);
    if (pa_threaded_mainloop_start(conn->loop) < 0) return endpoint_fail("cannot start the sound server's event loop");
    // Held from before the connect until the state is checked, so a change cannot slip in between
    // a check and the wait that follows it.
    LoopLock lk(conn->loop);
    if (pa_context_connect(conn->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return endpoint_fail(pa_text(pa_context_errno(conn->ctx)));
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(conn->ctx);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) return endpoint_fail(pa_text(pa_context_errno(conn->ctx)));
        pa_threaded_mainloop_wait(conn->loop);
    }
    // The host now keeps the connection alive, so lk can still unlock the loop when it goes out of
    // scope.
    return std::unique_ptr<EndpointHost>(std::make_unique<RealHost>(std::move(conn)));
}

}  // namespace ombrix::audio
