/*
 * Simulates an audio host on a virtual clock, so streams run without hardware or real waiting.
 * Opening a device creates a stream that lists itself in the shared state, and starting it sets
 * its first due time. From then on time moves only in advance(), which runs due periods one by one
 * on the caller's thread, passing samples between the stream's callback and the device's sink or
 * source. Streams share ownership of the state, so they can outlive the host object.
 */
#include "platform/audio/shared/fake_host.hpp"

#include <algorithm>
#include <cstring>

namespace ombrix::audio {

namespace {
struct FakeDevice {
    FakeDeviceSpec spec;
    std::function<void(SampleSpan)> source;
    std::function<void(ConstSampleSpan)> sink;
    std::string refuse_text;
    bool refuse = false;
};
}  // namespace

class FakeStream;

// The stream pointers don't own anything: a stream adds itself on construction and takes itself
// out on destruction.
struct FakeHost::State {
    std::vector<FakeDevice> devices;
    std::vector<FakeStream*> streams;
    std::function<void(const std::string&)> after_period;
    double now = 0.0;

    // The first match wins whatever its direction, so a name should be unique across inputs and
    // outputs. The pointer goes into a vector and holds only until devices are added or removed.
    FakeDevice* find(std::string_view name) {
        for (auto& d : devices)
            if (d.spec.name == name) return &d;
        return nullptr;
    }
};

class FakeStream final : public Stream {
public:
    FakeStream(std::shared_ptr<FakeHost::State> st, FakeDeviceSpec dev, StreamConfig cfg, OutputDataFn out,
               InputDataFn in, StreamErrorFn err)
        : st_(std::move(st)), dev_(std::move(dev)), cfg_(cfg), out_(std::move(out)), in_(std::move(in)),
          err_(std::move(err)) {
        // The size counts 32-bit words, not bytes: 480 frames of 2 channels are 960 samples,
        // giving 960 * 4 + 16 = 3856 words.
        buffer_.resize(std::max<std::size_t>(1, capacity_samples()) * 4 + 16);
        st_->streams.push_back(this);
    }
    ~FakeStream() override {
        auto& v = st_->streams;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }

    // The first period falls due one full period after the start, not at once. Starting again
    // changes nothing, so it can't shift the schedule, while an ended stream can't be revived.
    Status start() override {
        if (ended_) return fail("the stream has ended");
        if (!started_) {
            started_ = true;
            next_due_ = st_->now + period_seconds();
        }
        return {};
    }
    const StreamConfig& config() const override { return cfg_; }
    const std::string& device_name() const override { return dev_.name; }

    [[nodiscard]] bool running() const { return started_ && !ended_; }
    [[nodiscard]] double next_due() const { return next_due_; }

    void end(StreamErrorKind kind, const std::string& text) {
        if (ended_) return;
        // Set before the callback, so a nested call returns early and the error is reported once
        // at most.
        ended_ = true;
        if (err_) err_(StreamError{kind, text});
    }

    // Applies a changed clock or period size to an open stream. The due time already set stays, so
    // the pending period still comes at its old time but with the new frame count; the new spacing
    // starts after it. The buffer grows when needed and never shrinks.
    void set_spec(const FakeDeviceSpec& spec) {
        dev_.clock_ratio = spec.clock_ratio;
        if (spec.period_frames != dev_.period_frames) {
            dev_.period_frames = spec.period_frames;
            if (buffer_.size() < capacity_samples() * 4 + 16) buffer_.resize(capacity_samples() * 4 + 16);
        }
    }

    // One period, at its due time.
    void run_period(FakeDevice* dev) {
        const std::size_t samples = static_cast<std::size_t>(dev_.period_frames) * cfg_.channels;
        void* data = buffer_.data();
        if (out_) {
            // Clears what the last period left, so samples the callback doesn't write reach the
            // sink as zeros.
            std::memset(data, 0, samples * sample_bytes(cfg_.format));
            out_(SampleSpan{cfg_.format, data, samples});
            if (dev && dev->sink) dev->sink(ConstSampleSpan{cfg_.format, data, samples});
        } else {
            std::memset(data, 0, samples * sample_bytes(cfg_.format));
            // Without a source the input still delivers a full period, made of zeros.
            if (dev && dev->source) dev->source(SampleSpan{cfg_.format, data, samples});
            // Called unchecked because open_input refuses an empty callback.
            in_(ConstSampleSpan{cfg_.format, data, samples});
        }
        // Counts from the previous due time, so rounding of advance() steps can't delay later
        // periods.
        next_due_ += period_seconds();
    }

private:
    [[nodiscard]] std::size_t capacity_samples() const {
        return static_cast<std::size_t>(dev_.period_frames) * cfg_.channels;
    }
    [[nodiscard]] double period_seconds() const {
        // A ratio above 1 makes the device run fast: 480 frames at 48000 Hz take 10 ms at ratio
        // 1.0, but 8 ms at 1.25.
        return static_cast<double>(dev_.period_frames) / (static_cast<double>(cfg_.sample_rate) * dev_.clock_ratio);
    }

    std::shared_ptr<FakeHost::State> st_;
    FakeDeviceSpec dev_;
    StreamConfig cfg_;
    OutputDataFn out_;
    InputDataFn in_;
    StreamErrorFn err_;
    std::vector<std::uint32_t> buffer_;  // 4-byte aligned for every format
    double next_due_ = 0.0;
    bool started_ = false;
    bool ended_ = false;
};

FakeHost::FakeHost() : st_(std::make_shared<State>()) {}
FakeHost::~FakeHost() = default;

void FakeHost::add_device(FakeDeviceSpec spec) { st_->devices.push_back(FakeDevice{std::move(spec), {}, {}, {}, false}); }

// Ends the streams first, then forgets the device. Ended streams stay listed until their owners
// destroy them, but advance() passes over them.
void FakeHost::remove_device(std::string_view name) {
    // The error callback may open a stream and so change the shared list, which would break a loop
    // running over it directly.
    auto copy = st_->streams;
    for (auto* s : copy)
        if (s->device_name() == name) s->end(StreamErrorKind::DeviceLost, "the device went away");
    auto& v = st_->devices;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const FakeDevice& d) { return d.spec.name == name; }), v.end());
}

// Unlike remove_device, the device stays, so it can be opened again.
void FakeHost::fail_streams(std::string_view name, std::string text) {
    auto copy = st_->streams;
    for (auto* s : copy)
        if (s->device_name() == name) s->end(StreamErrorKind::Failed, text);
}

void FakeHost::set_clock_ratio(std::string_view name, double ratio) {
    if (auto* d = st_->find(name)) {
        d->spec.clock_ratio = ratio;
        // A stream holds its own copy of the spec, so the change has to be passed on to those
        // already open.
        for (auto* s : st_->streams)
            if (s->device_name() == name) s->set_spec(d->spec);
    }
}

void FakeHost::set_period_frames(std::string_view name, std::uint32_t frames) {
    if (auto* d = st_->find(name)) {
        d->spec.period_frames = frames;
        for (auto* s : st_->streams)
            if (s->device_name() == name) s->set_spec(d->spec);
    }
}

void FakeHost::refuse_next_open(std::string_view name, std::string text) {
    if (auto* d = st_->find(name)) {
        d->refuse = true;
        d->refuse_text = std::move(text);
    }
}

// The source belongs to the device, not to a stream, so it can be set before or after opening and
// is used from the next period on. An unknown name is ignored.
void FakeHost::set_input_source(std::string_view name, std::function<void(SampleSpan)> fill) {
    if (auto* d = st_->find(name)) d->source = std::move(fill);
}
void FakeHost::set_output_sink(std::string_view name, std::function<void(ConstSampleSpan)> take) {
    if (auto* d = st_->find(name)) d->sink = std::move(take);
}
void FakeHost::set_after_period(std::function<void(const std::string&)> hook) { st_->after_period = std::move(hook); }

// Runs periods in order of due time up to and including the target. With a 10 ms period started at
// 0, advance(0.025) runs those due at 0.01 and 0.02, then leaves the clock at 0.025 with the next
// due at 0.03.
void FakeHost::advance(double seconds) {
    const double target = st_->now + seconds;
    for (;;) {
        FakeStream* next = nullptr;
        // Searched afresh after every period, since callbacks may start or end streams. On equal
        // due times the stream opened earlier goes first.
        for (auto* s : st_->streams)
            if (s->running() && s->next_due() <= target && (!next || s->next_due() < next->next_due())) next = s;
        if (!next) break;
        // Callbacks that read now() see the time of their own period, not the target.
        st_->now = next->next_due();
        next->run_period(st_->find(next->device_name()));
        if (st_->after_period) st_->after_period(next->device_name());
    }
    st_->now = target;
}

double FakeHost::now() const { return st_->now; }

std::size_t FakeHost::running_streams() const {
    return static_cast<std::size_t>(
        std::count_if(st_->streams.begin(), st_->streams.end(), [](FakeStream* s) { return s->running(); }));
}

Result<std::vector<DeviceInfo>> FakeHost::devices(Direction dir) {
    std::vector<DeviceInfo> out;
    // Lists ordinary devices first and monitors after them, each group in the order added.
    for (int pass = 0; pass < 2; ++pass)
        for (auto& d : st_->devices)
            if (d.spec.dir == dir && d.spec.is_monitor == (pass == 1))
                out.push_back(DeviceInfo{d.spec.name, "fake." + d.spec.name, d.spec.is_monitor, d.spec.channels, 48000,
                                         d.spec.format});
    return out;
}

Result<std::unique_ptr<Stream>> FakeHost::open_output(std::string_view device, const StreamConfig& cfg,
                                                      OutputDataFn data, StreamErrorFn error) {
    FakeDevice* d = st_->find(device);
    const std::string what = fmt::format("opening {}", device);
    if (!d || d->spec.dir != Direction::Output)
        return context<std::unique_ptr<Stream>>(fail("no output device named \"{}\"", device), what);
    if (d->refuse) {
        // A refusal is used up by one attempt, so the next open can succeed. An attempt in the
        // wrong direction fails earlier and leaves it pending.
        d->refuse = false;
        return context<std::unique_ptr<Stream>>(fail("{}", d->refuse_text), what);
    }
    if (!data || cfg.channels == 0) return context<std::unique_ptr<Stream>>(fail("invalid stream"), what);
    // The stream comes back stopped, and nothing flows until start() is called.
    return std::unique_ptr<Stream>(
        std::make_unique<FakeStream>(st_, d->spec, cfg, std::move(data), InputDataFn{}, std::move(error)));
}

Result<std::unique_ptr<Stream>> FakeHost::open_input(std::string_view device, const StreamConfig& cfg,
                                                     InputDataFn data, StreamErrorFn error) {
    FakeDevice* d = st_->find(device);
    const std::string what = fmt::format("opening {}", device);
    if (!d || d->spec.dir != Direction::Input)
        return context<std::unique_ptr<Stream>>(fail("no input device named \"{}\"", device), what);
    if (d->refuse) {
        d->refuse = false;
        return context<std::unique_ptr<Stream>>(fail("{}", d->refuse_text), what);
    }
    // Comes after the refusal check, so an invalid request also uses up a pending refusal.
    if (!data || cfg.channels == 0) return context<std::unique_ptr<Stream>>(fail("invalid stream"), what);
    return std::unique_ptr<Stream>(
        std::make_unique<FakeStream>(st_, d->spec, cfg, OutputDataFn{}, std::move(data), std::move(error)));
}

}  // namespace ombrix::audio
