/*
 * Plays drivers from a script: a FakeDriver answers from the spec in a shared FakeDriverState and
 * logs calls there, so a test can watch and steer it from outside. The provider's add makes that
 * state and returns it to the test; create later wraps the same state in a driver. Once
 * create_buffers has stored the callbacks and start has set started, fire fills the input halves
 * and runs the buffer switch. The state's mutex guards the log, buffers and callbacks, but spec is
 * also read without it, so settle the spec before other threads use the driver.
 */
#include "platform/audio/driver/fake_drivers.hpp"

#include <algorithm>
#include <cstring>

namespace ombrix::audio {

namespace {

// Size of one sample. A 24-bit sample is packed into 3 bytes, so 256 frames take 768; types not
// named here count as 4.
std::size_t type_bytes(std::int32_t t) {
    switch (t) {
    case kDriverInt16MSB:
    case kDriverInt16LSB: return 2;
    case kDriverInt24LSB: return 3;
    case kDriverFloat64LSB: return 8;
    default: return 4;
    }
}

class FakeDriver final : public Driver {
public:
    explicit FakeDriver(std::shared_ptr<FakeDriverState> s) : s_(std::move(s)) {
        std::lock_guard lk(s_->mu);
        ++s_->created;
        ++s_->alive;
    }
    // The provider still holds the state after the driver is gone. Clearing started and callbacks
    // makes a later fire return early and a later message return 0.
    ~FakeDriver() override {
        std::lock_guard lk(s_->mu);
        s_->calls.push_back("release");
        --s_->alive;
        s_->started = false;
        s_->callbacks = nullptr;
        s_->infos.clear();
        s_->memory.clear();
    }
    bool init(void*) override { return log("init"), s_->spec.init_ok; }
    void get_error_message(char* buffer) override {
        std::memset(buffer, 0, kDriverErrorMessageBytes);
        const auto& m = s_->spec.error_message;
        std::memcpy(buffer, m.data(), std::min(m.size(), kDriverErrorMessageBytes));
    }
    long start() override {
        std::lock_guard lk(s_->mu);
        s_->calls.push_back("start");
        // The call is logged before the scripted failure, so a refused start still shows in calls.
        if (s_->spec.start_result != kDriverOk) return s_->spec.start_result;
        s_->started = true;
        return kDriverOk;
    }
    long stop() override {
        std::lock_guard lk(s_->mu);
        s_->calls.push_back("stop");
        s_->started = false;
        return kDriverOk;
    }
    long get_channels(long* in, long* out) override {
        log("get_channels");
        *in = s_->spec.inputs;
        *out = s_->spec.outputs;
        return s_->spec.channels_result;
    }
    long get_buffer_size(long* min, long* max, long* pref, long* gran) override {
        log("get_buffer_size");
        if (s_->spec.buffer_result != kDriverOk) return s_->spec.buffer_result;
        *min = s_->spec.min_size;
        *max = s_->spec.max_size;
        *pref = s_->spec.preferred_size;
        *gran = s_->spec.granularity;
        return kDriverOk;
    }
    long get_sample_rate(double* r) override {
        log("get_sample_rate");
        *r = s_->spec.rate;
        return kDriverOk;
    }
    long set_sample_rate(double r) override {
        log("set_sample_rate");
        if (!s_->spec.accepts_rate) return kDriverNoClock;
        // Written into the spec itself, so the next get_sample_rate reports the new rate.
        s_->spec.rate = r;
        return kDriverOk;
    }
    long get_channel_info(DriverChannelInfo* info) override {
        log("get_channel_info");
        // Inputs beyond the end of input_types, and outputs, keep the type the caller put in. With
        // one entry, input 0 is overwritten and input 1 is not.
        const auto& t = s_->spec.input_types;
        if (info->is_input && info->channel >= 0 && static_cast<std::size_t>(info->channel) < t.size())
            info->type = t[static_cast<std::size_t>(info->channel)];
        return kDriverOk;
    }
    long create_buffers(DriverBufferInfo* infos, long count, long size, const DriverCallbacks* cb) override {
        std::lock_guard lk(s_->mu);
        s_->calls.push_back("create_buffers");
        s_->create_counts.push_back(count);
        const bool has_outputs = std::any_of(infos, infos + count, [](const DriverBufferInfo& b) { return !b.is_input; });
        // needs_outputs matters only beside a failing create_result: it lifts the failure once the
        // request includes an output. A refusal returns before the clears, so earlier buffers
        // survive it.
        if (s_->spec.create_result != kDriverOk && !(s_->spec.needs_outputs && has_outputs)) return s_->spec.create_result;
        s_->memory.clear();
        s_->infos.clear();
        for (long i = 0; i < count; ++i) {
            std::int32_t type = kDriverInt32LSB;
            const auto& t = s_->spec.input_types;
            if (infos[i].is_input && static_cast<std::size_t>(infos[i].channel) < t.size())
                type = t[static_cast<std::size_t>(infos[i].channel)];
            const std::size_t bytes = type_bytes(type) * static_cast<std::size_t>(size);
            const bool null = infos[i].is_input && infos[i].channel == s_->spec.null_input;
            for (int h = 0; h < 2; ++h) {
                // Even the null input gets its two blocks, because fire finds them at 2 * i and 2
                // * i + 1. When the outer vector grows it moves the inner ones, which keep their
                // storage, so pointers already handed out stay valid.
                s_->memory.emplace_back(bytes, 0);
                infos[i].buffers[h] = null ? nullptr : s_->memory.back().data();
            }
            s_->infos.push_back(infos[i]);
        }
        s_->created_size = size;
        s_->callbacks = cb;
        return kDriverOk;
    }
    long dispose_buffers() override {
        std::lock_guard lk(s_->mu);
        s_->calls.push_back("dispose_buffers");
        s_->infos.clear();
        s_->memory.clear();
        s_->callbacks = nullptr;
        return kDriverOk;
    }
    long control_panel() override {
        std::lock_guard lk(s_->mu);
        s_->calls.push_back("control_panel");
        ++s_->panels;
        return kDriverOk;
    }

private:
    void log(const char* what) {
        std::lock_guard lk(s_->mu);
        s_->calls.push_back(what);
    }
    std::shared_ptr<FakeDriverState> s_;
};

}  // namespace

void FakeDriverState::fire(long half, const std::function<void(long, std::vector<unsigned char>&)>& fill) {
    // Held through fill and the buffer switch, and not recursive: neither may call anything that
    // takes mu. For half 1 of the second info the block is memory[2 * 1 + 1].
    std::lock_guard lk(mu);
    if (!started || !callbacks) return;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        if (!infos[i].is_input) continue;
        auto& mem = memory[2 * i + static_cast<std::size_t>(half == 1 ? 1 : 0)];
        if (fill) fill(infos[i].channel, mem);
    }
    callbacks->buffer_switch(half, false);
}

// Copies the pointer under the lock but calls without it, so the receiver may call the driver from
// inside the message.
long FakeDriverState::message(long selector, long value) {
    const DriverCallbacks* cb = nullptr;
    {
        std::lock_guard lk(mu);
        cb = callbacks;
    }
    return cb ? cb->message(selector, value, nullptr, nullptr) : 0;
}

std::shared_ptr<FakeDriverState> FakeDriverProvider::add(FakeDriverSpec spec) {
    auto s = std::make_shared<FakeDriverState>();
    s->spec = std::move(spec);
    std::lock_guard lk(mu_);
    drivers_.push_back(s);
    return s;
}

std::vector<DriverRegistryEntry> FakeDriverProvider::entries() {
    std::lock_guard lk(mu_);
    std::vector<DriverRegistryEntry> out;
    for (auto& d : drivers_) out.push_back(d->spec.entry);
    return out;
}

// The first entry with exactly this id decides, by its scripted error or a new driver; nullopt
// lets create_driver ask the next provider. Drivers made from one entry share one state, buffers
// included.
std::optional<std::expected<std::unique_ptr<Driver>, DriverCreateError>> FakeDriverProvider::create(
    std::string_view clsid) {
    std::lock_guard lk(mu_);
    for (auto& d : drivers_) {
        if (!d->spec.entry.clsid || *d->spec.entry.clsid != clsid) continue;
        if (d->spec.create_error) return std::unexpected(*d->spec.create_error);
        return std::expected<std::unique_ptr<Driver>, DriverCreateError>(std::make_unique<FakeDriver>(d));
    }
    return std::nullopt;
}

}  // namespace ombrix::audio
