/*
 * Plays audio endpoints from a script, so that code written against AudioClient and EndpointHost
 * can run without hardware. The test side changes the shared State under one mutex, and clients
 * made by activate read and change the same State from their own threads. Events raised by advance
 * or signal wake a client in wait, which then takes packets from its device's queue or fills a
 * render buffer. Stream time moves only through advance, though wait measures its timeout in real
 * time. Callbacks run with the mutex held, so they must not call back into FakeEndpoints or a
 * client.
 */
#include "platform/audio/endpoint/fake_endpoints.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace ombrix::audio {

EndpointFormat make_format(std::uint16_t channels, std::uint16_t container_bits, std::uint16_t valid_bits,
                           bool is_float, std::uint32_t rate) {
    EndpointFormat f;
    f.tag = kFormatTagExtensible;
    f.channels = channels;
    f.sample_rate = rate;
    // Two channels in 32-bit containers give 32 * 2 / 8 = 8 bytes a frame, and at 48000 frames a
    // second 384000 bytes.
    f.block_align = static_cast<std::uint16_t>(container_bits * channels / 8);
    f.avg_bytes_per_sec = f.block_align * rate;
    f.bits_per_sample = container_bits;
    f.extra_size = 22;
    f.valid_bits = valid_bits;
    // One low bit for each channel: 2 channels give 0x3 and 6 give 0x3F. From 19 channels on the
    // mask is 0.
    f.channel_mask = channels < 19 ? (1u << channels) - 1 : 0;
    f.subformat = is_float ? kSubtypeIeeeFloat : kSubtypePcm;
    return f;
}

namespace {

// One entry of a capture queue, either a packet or an error. When error is set, the other fields
// are not looked at.
struct Item {
    std::optional<EndpointError> error;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::vector<unsigned char> bytes;
};

// The State list and the clients share a device by pointer, and the State mutex guards it. Events,
// queue and log belong to the device, not to a client, so two clients on one device would share
// them.
struct Device {
    FakeEndpointSpec spec;
    FakeEndpointLog log;
    bool removed = false;
    // Signals not yet consumed; a wait that finds one takes one, so three queued events let three
    // waits return at once.
    int events = 0;
    std::deque<Item> items;
    std::function<void(std::span<unsigned char>)> source;
    std::optional<EndpointError> write_error;
    std::vector<unsigned char> rendered;
    double next_due = -1.0;  // virtual time of the next event, once started

    bool stopped_by_fault() const {
        return log.state == FakePcmState::Xrun || log.state == FakePcmState::Suspended;
    }
};

}  // namespace

struct FakeEndpoints::State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Device>> devices;
    std::optional<EndpointError> listing_error;
    std::function<void()> thread_hook;
    bool keep_rendered = true;
    double now = 0.0;

    // Call with the mutex held. The first match wins, removed devices included, so a test should
    // give each device its own name. An unknown name gives null.
    std::shared_ptr<Device> find(std::string_view name) {
        for (auto& d : devices)
            if (d->spec.name == name) return d;
        return nullptr;
    }
};

namespace {

EndpointError lost() { return EndpointError{EndpointFault::DeviceLost, "the device went away"}; }

EndpointError stopped(const Device& d) {
    return EndpointError{EndpointFault::Xrun,
                         d.log.state == FakePcmState::Suspended ? "the stream was suspended" : "the stream ran dry"};
}

class FakeClient final : public AudioClient {
public:
    // Holds State as well as its device, so a client may outlive the FakeEndpoints object that
    // made it.
    FakeClient(std::shared_ptr<FakeEndpoints::State> st, std::shared_ptr<Device> d) : st_(std::move(st)), d_(std::move(d)) {}
    ~FakeClient() override {
        std::lock_guard lk(st_->mu);
        --d_->log.live_clients;
    }

    EndpointResult<EndpointFormat> mix_format() override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        return d_->spec.mix;
    }
    EndpointResult<std::optional<EndpointFormat>> exclusive_format_supported(const EndpointFormat& f) override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        // Recorded before the answer, so refused formats show in the log too.
        d_->log.probed.push_back(f);
        if (d_->spec.accepts && !d_->spec.accepts(f)) return std::optional<EndpointFormat>{};
        return std::optional<EndpointFormat>{f};
    }
    EndpointResult<DevicePeriods> device_period() override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        return d_->spec.periods;
    }
    EndpointResult<EnginePeriods> shared_engine_period(const EndpointFormat&) override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        return d_->spec.engine;
    }
    EndpointResult<void> initialize_exclusive(std::int64_t period, const EndpointFormat& f) override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        auto& results = d_->spec.exclusive_init_results;
        // The number of earlier attempts picks this attempt's result: with the results {error,
        // nothing} the first call is refused and the second succeeds, as do calls past the end of
        // the list.
        const std::size_t k = d_->log.exclusive_init_periods.size();
        d_->log.exclusive_init_periods.push_back(period);
        if (k < results.size() && results[k]) {
            refused_ = true;
            return std::unexpected(*results[k]);
        }
        // Rounds 100-ns units to the nearest frame at 48 kHz: 100000 gives 480, and 26666, which
        // is 127.9968 frames, gives 128 where truncation would give 127.
        const auto frames = static_cast<std::uint32_t>((period * 48000 + 5000000) / 10000000);
        ready(f, frames);
        return {};
    }
    EndpointResult<void> initialize_shared(std::uint32_t frames, const EndpointFormat& f) override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        d_->log.shared_init_frames.push_back(frames);
        if (d_->spec.shared_init_error) return std::unexpected(*d_->spec.shared_init_error);
        ready(f, frames);
        return {};
    }
    EndpointResult<std::uint32_t> buffer_size() override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        // A refusal makes the suggested size available until an initialisation succeeds; from then
        // on the stream's own size is reported.
        if (refused_ && !inited_) return d_->spec.refused_buffer_frames;
        if (!inited_) return endpoint_fail("the stream is not initialised");
        return frames_;
    }
    EndpointResult<void> enable_event() override {
        if (!inited_) return endpoint_fail("the stream is not initialised");
        return {};
    }
    WaitResult wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lk(st_->mu);
        const auto t = std::min(timeout, kMaxEventWait);
        // Loss and faults end the wait without an event, so that the next read or write can report
        // them. The condition is tested under the mutex, so an event queued just before the wait
        // is not missed.
        if (!st_->cv.wait_for(lk, t, [&] { return d_->events > 0 || d_->removed || d_->stopped_by_fault(); }))
            return WaitResult::Timeout;
        if (d_->events > 0) --d_->events;
        return WaitResult::Signalled;
    }
    EndpointResult<void> start() override {
        std::lock_guard lk(st_->mu);
        // Runs ahead of the state checks, so the hook is also called for a start that then fails.
        if (st_->thread_hook) st_->thread_hook();
        if (d_->removed) return std::unexpected(lost());
        if (d_->log.state != FakePcmState::Prepared)
            return endpoint_fail("the stream is not prepared", EndpointFault::NotRunning);
        d_->log.started = true;
        d_->log.state = FakePcmState::Running;
        ++d_->log.starts;
        // The first event falls due one full buffer after the start: 480 frames started at time 0
        // are due at 0.01 s.
        d_->next_due = st_->now + static_cast<double>(frames_) / 48000.0;
        return {};
    }
    // Succeeds even on a removed device, whose state stays Gone. Queued events and packets are
    // left as they are; only the clock stops driving the stream.
    EndpointResult<void> stop() override {
        std::lock_guard lk(st_->mu);
        d_->log.stopped = true;
        if (!d_->removed) d_->log.state = FakePcmState::Prepared;
        d_->next_due = -1.0;
        return {};
    }
    EndpointResult<void> recover() override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        if (!d_->stopped_by_fault()) return {};
        d_->log.state = FakePcmState::Prepared;
        ++d_->log.recoveries;
        // Events signalled while the stream was stopped must not wake it after the restart. The
        // clock stays off until start sets next_due again.
        d_->events = 0;
        return {};
    }
    EndpointResult<CapturePacket> get_packet() override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        if (d_->stopped_by_fault()) return std::unexpected(stopped(*d_));
        if (d_->items.empty()) return CapturePacket{nullptr, 0, 0};
        // Scripted packets, scripted errors and clock packets share one queue and come out in the
        // order they went in. An error is removed as it is reported, so the next call moves on to
        // the entry behind it.
        Item it = std::move(d_->items.front());
        d_->items.pop_front();
        if (it.error) return std::unexpected(*it.error);
        packet_ = std::move(it.bytes);
        // Makes the bytes match the frame count: with 8-byte frames, 10 frames queued with 16
        // bytes get 64 zero bytes appended, and surplus bytes are cut.
        packet_.resize(static_cast<std::size_t>(it.frames) * block_);
        if (it.frames > 0) ++d_->log.packets_read;
        return CapturePacket{packet_.data(), it.frames, it.flags};
    }
    EndpointResult<void> release_packet(std::uint32_t) override { return {}; }
    EndpointResult<unsigned char*> get_buffer(std::uint32_t frames) override {
        std::lock_guard lk(st_->mu);
        ++d_->log.buffer_requests;
        if (d_->removed) return std::unexpected(lost());
        if (d_->stopped_by_fault()) return std::unexpected(stopped(*d_));
        if (d_->write_error) return std::unexpected(*d_->write_error);
        if (frames > frames_) return endpoint_fail("buffer too large");
        return render_.data();
    }
    // Also accepted before start, so the pre-fill is recorded. The caller must release no more
    // frames than the stream's buffer holds, since that many are copied out of render_.
    EndpointResult<void> release_buffer(std::uint32_t frames, std::uint32_t) override {
        std::lock_guard lk(st_->mu);
        if (d_->removed) return std::unexpected(lost());
        if (d_->stopped_by_fault()) return std::unexpected(stopped(*d_));
        if (st_->keep_rendered)
            d_->rendered.insert(d_->rendered.end(), render_.begin(),
                                render_.begin() + static_cast<std::ptrdiff_t>(frames) * block_);
        ++d_->log.released_buffers;
        return {};
    }

private:
    // Call with the mutex held. Both kinds of initialisation end here; advance takes its period
    // and packet size from the format and buffer size stored in the log.
    void ready(const EndpointFormat& f, std::uint32_t frames) {
        inited_ = true;
        frames_ = frames;
        block_ = f.block_align;
        render_.assign(static_cast<std::size_t>(frames) * block_, 0);
        d_->log.initialized_format = f;
        d_->log.buffer_frames = frames;
        d_->log.state = FakePcmState::Prepared;
    }

    std::shared_ptr<FakeEndpoints::State> st_;
    std::shared_ptr<Device> d_;
    bool inited_ = false;
    bool refused_ = false;
    std::uint32_t frames_ = 0;
    std::size_t block_ = 0;
    std::vector<unsigned char> packet_;
    std::vector<unsigned char> render_;
};

}  // namespace

FakeEndpoints::FakeEndpoints() : st_(std::make_shared<State>()) {}
FakeEndpoints::~FakeEndpoints() = default;

void FakeEndpoints::add(FakeEndpointSpec spec) {
    std::lock_guard lk(st_->mu);
    auto d = std::make_shared<Device>();
    d->spec = std::move(spec);
    st_->devices.push_back(std::move(d));
}

void FakeEndpoints::fail_listing(std::optional<EndpointError> e) {
    std::lock_guard lk(st_->mu);
    st_->listing_error = std::move(e);
}

// Devices run one after another up to the same end time. A step of 0.03 s on a started 480-frame
// stream queues three events. Periods count at 48000 frames a second whatever rate the format
// names.
void FakeEndpoints::advance(double seconds) {
    {
        std::lock_guard lk(st_->mu);
        const double end = st_->now + seconds;
        for (auto& d : st_->devices) {
            const std::uint32_t frames = d->log.buffer_frames;
            if (d->next_due < 0.0 || frames == 0 || d->removed) continue;
            const double period = static_cast<double>(frames) / 48000.0;
            // The margin keeps a period whose accumulated sum lands a rounding error past end from
            // slipping to the next call.
            while (d->next_due <= end + 1e-12) {
                if (d->spec.flow == EndpointFlow::Capture) {
                    Item it;
                    it.frames = frames;
                    it.bytes.assign(static_cast<std::size_t>(frames) * d->log.initialized_format->block_align, 0);
                    if (d->source) d->source(it.bytes);
                    d->items.push_back(std::move(it));
                }
                ++d->events;
                d->next_due += period;
            }
        }
        st_->now = end;
    }
    // Clients on all devices share this condition variable, so everyone is woken and each rechecks
    // its own device.
    st_->cv.notify_all();
}

void FakeEndpoints::signal(std::string_view name, int events) {
    {
        std::lock_guard lk(st_->mu);
        if (auto d = st_->find(name)) d->events += events;
    }
    st_->cv.notify_all();
}

// Queues data without raising an event; a thread blocked in wait needs signal or advance to wake
// it.
void FakeEndpoints::queue_packet(std::string_view name, std::uint32_t frames, std::uint32_t flags,
                                 std::vector<unsigned char> bytes) {
    std::lock_guard lk(st_->mu);
    if (auto d = st_->find(name)) d->items.push_back(Item{std::nullopt, frames, flags, std::move(bytes)});
}

void FakeEndpoints::queue_read_error(std::string_view name, EndpointError e) {
    std::lock_guard lk(st_->mu);
    if (auto d = st_->find(name)) d->items.push_back(Item{std::move(e), 0, 0, {}});
}

void FakeEndpoints::set_capture_source(std::string_view name, std::function<void(std::span<unsigned char>)> fill) {
    std::lock_guard lk(st_->mu);
    if (auto d = st_->find(name)) d->source = std::move(fill);
}

void FakeEndpoints::fail_writes(std::string_view name, std::optional<EndpointError> e) {
    std::lock_guard lk(st_->mu);
    if (auto d = st_->find(name)) d->write_error = std::move(e);
}

void FakeEndpoints::set_thread_hook(std::function<void()> hook) {
    std::lock_guard lk(st_->mu);
    st_->thread_hook = std::move(hook);
}

void FakeEndpoints::keep_rendered(bool on) {
    std::lock_guard lk(st_->mu);
    st_->keep_rendered = on;
}

// The device stays in the list, only marked, so the indices in entries already handed out still
// lead to the same devices.
void FakeEndpoints::remove(std::string_view name) {
    {
        std::lock_guard lk(st_->mu);
        if (auto d = st_->find(name)) {
            d->removed = true;
            d->log.state = FakePcmState::Gone;
        }
    }
    st_->cv.notify_all();
}

void FakeEndpoints::stop_stream(std::string_view name, FakePcmState state) {
    {
        std::lock_guard lk(st_->mu);
        auto d = st_->find(name);
        // In any other state, or for an unknown name, the call changes nothing and wakes nobody.
        if (!d || d->log.state != FakePcmState::Running) return;
        d->log.state = state;
        d->next_due = -1.0;
        d->events = 0;
        d->items.clear();
    }
    st_->cv.notify_all();
}

// Returns a copy taken under the mutex, so a test may read it while the stream runs. An unknown
// name gives an empty log.
FakeEndpointLog FakeEndpoints::log(std::string_view name) const {
    std::lock_guard lk(st_->mu);
    auto d = st_->find(name);
    return d ? d->log : FakeEndpointLog{};
}

std::vector<unsigned char> FakeEndpoints::rendered(std::string_view name) const {
    std::lock_guard lk(st_->mu);
    auto d = st_->find(name);
    return d ? d->rendered : std::vector<unsigned char>{};
}

EndpointResult<std::vector<EndpointEntry>> FakeEndpoints::endpoints(EndpointFlow flow) {
    std::lock_guard lk(st_->mu);
    if (st_->listing_error) return std::unexpected(*st_->listing_error);
    std::vector<EndpointEntry> out;
    for (std::size_t i = 0; i < st_->devices.size(); ++i) {
        const auto& d = *st_->devices[i];
        if (d.spec.flow != flow || d.removed) continue;
        out.push_back(EndpointEntry{d.spec.name_readable ? std::optional<std::string>(d.spec.name) : std::nullopt, i});
    }
    return out;
}

EndpointResult<std::unique_ptr<AudioClient>> FakeEndpoints::activate(EndpointFlow, const EndpointEntry& e) {
    std::lock_guard lk(st_->mu);
    if (e.index >= st_->devices.size()) return endpoint_fail("no such endpoint");
    auto d = st_->devices[e.index];
    if (d->removed) return std::unexpected(lost());
    // Counted ahead of the scripted refusal, so failed attempts show in activations, while
    // live_clients counts only clients that were made.
    ++d->log.activations;
    if (d->spec.activate_error) return std::unexpected(*d->spec.activate_error);
    ++d->log.live_clients;
    return std::unique_ptr<AudioClient>(std::make_unique<FakeClient>(st_, d));
}

}  // namespace ombrix::audio
