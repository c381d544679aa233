/*
 * Captures from a running JACK server through the classic driver calls. The provider probes for
 * the server and hands out drivers; a driver goes through init, create_buffers and start in that
 * order, and is stopped before its buffers are disposed of. While it runs, JACK's process callback
 * copies a period into one half of the input buffers, tells the receiver which half is full and
 * swaps halves. Period changes and loss of the server arrive in callbacks of their own, which ask
 * the receiver for a reset. The atomics running_, shut_down_ and callbacks_ carry state between
 * the caller's threads and JACK's.
 */
#include "platform/audio/driver/jack_driver.hpp"

#include <dlfcn.h>
#include <jack/jack.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/thread.hpp"

extern char** environ;

namespace ombrix::audio {

namespace {

// Ties the two provider methods together: entries lists this id and create accepts no other.
constexpr std::string_view kJackId = "jack";

void silent(const char*) {}

// The two hooks are global to libjack, so they are set once per process, and before the first
// open, which would otherwise print its failure when no server runs.
void silence_jack() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(silent);
        jack_set_info_function(silent);
    });
}

jack_client_t* open_client(const char* name, jack_status_t* status) {
    silence_jack();
    return jack_client_open(name, JackNoStartServer, status);
}

// Asks the dynamic linker which loaded file holds jack_client_open; empty when it cannot tell.
std::string library_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) != 0 && info.dli_fname) return info.dli_fname;
    return {};
}

// The first executable called `name` on PATH.
std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // Empty PATH elements are skipped, so the current directory is not searched through them:
        // "/a::/b" tries /a, then /b.
        if (dir.empty()) continue;
        std::string full = dir + "/" + std::string(name);
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return {};
}

class JackDriver final : public Driver {
public:
    ~JackDriver() override {
        if (client_) {
            if (active_ && !shut_down_.load()) jack_deactivate(client_);
            jack_client_close(client_);
        }
        free_buffers();
    }

    // Repeating the call on a connected driver changes nothing. After a failure client_ stays
    // null, so the calls that need the server answer kDriverNotPresent. The callbacks are
    // installed here because JACK takes them only before activation.
    bool init(void*) override {
        if (client_) return true;
        jack_status_t status{};
        client_ = open_client("Ombrix", &status);
        if (!client_) {
            set_error(fmt::format("cannot connect to the JACK server (status 0x{:x})", static_cast<unsigned>(status)));
            return false;
        }
        jack_on_shutdown(client_, &JackDriver::on_shutdown, this);
        jack_set_process_callback(client_, &JackDriver::on_process, this);
        jack_set_buffer_size_callback(client_, &JackDriver::on_buffer_size, this);
        size_ = jack_get_buffer_size(client_);
        return true;
    }

    void get_error_message(char* buffer) override {
        std::memset(buffer, 0, kDriverErrorMessageBytes);
        std::memcpy(buffer, error_, kDriverErrorMessageBytes - 1);
    }

    long start() override {
        if (!client_ || shut_down_.load()) return not_present();
        // create_buffers has to come first, since it registers the ports that are connected below.
        if (inputs_.empty() && outputs_.empty()) return invalid("no buffers were created");
        if (jack_activate(client_) != 0) {
            set_error("the JACK server refused to activate the client");
            return kDriverHwMalfunction;
        }
        active_ = true;
        running_.store(true);
        // JACK names directions from the port's side: a physical capture port is an output,
        // feeding our input ports. Connecting waits until after activation because JACK refuses it
        // for an inactive client.
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
        for (std::size_t i = 0; ports && ports[i] && i < inputs_.size(); ++i)
            jack_connect(client_, ports[i], jack_port_name(inputs_[i].port));
        if (ports) jack_free(ports);
        return kDriverOk;
    }

    long stop() override {
        // Cleared first, so a cycle that begins during deactivation returns without calling the
        // receiver. The buffers remain, and start may follow again.
        running_.store(false);
        if (client_ && active_ && !shut_down_.load()) jack_deactivate(client_);
        active_ = false;
        return kDriverOk;
    }

    long get_channels(long* inputs, long* outputs) override {
        if (!client_ || shut_down_.load()) return not_present();
        *inputs = count_ports(JackPortIsPhysical | JackPortIsOutput);
        *outputs = count_ports(JackPortIsPhysical | JackPortIsInput);
        return kDriverOk;
    }

    long get_buffer_size(long* min, long* max, long* preferred, long* granularity) override {
        if (!client_ || shut_down_.load()) return not_present();
        // The server's period is the only size on offer, so all three values are equal, and
        // create_buffers refuses any other size.
        const long n = static_cast<long>(jack_get_buffer_size(client_));
        *min = *max = *preferred = n;
        *granularity = 0;
        return kDriverOk;
    }

    long get_sample_rate(double* rate) override {
        if (!client_ || shut_down_.load()) return not_present();
        *rate = static_cast<double>(jack_get_sample_rate(client_));
        return kDriverOk;
    }

    long set_sample_rate(double rate) override {
        if (!client_ || shut_down_.load()) return not_present();
        // The server's rate is its own; a client cannot change it.
        if (static_cast<double>(jack_get_sample_rate(client_)) == rate) return kDriverOk;
        // Asking for 44100 from a server at 48000 ends here with kDriverNoClock, and the text
        // names the actual rate.
        set_error(fmt::format("the JACK server runs at {} Hz", jack_get_sample_rate(client_)));
        return kDriverNoClock;
    }

    // The caller fills in channel and is_input. Channels count from 0 but names from 1, so input 0
    // becomes "capture 1".
    long get_channel_info(DriverChannelInfo* info) override {
        if (!client_ || shut_down_.load()) return not_present();
        const long limit = count_ports(JackPortIsPhysical | (info->is_input ? JackPortIsOutput : JackPortIsInput));
        if (info->channel < 0 || info->channel >= limit) return invalid("no such channel");
        info->type = kDriverFloat32LSB;
        info->is_active = false;
        info->group = 0;
        const std::string name = fmt::format("{} {}", info->is_input ? "capture" : "playback", info->channel + 1);
        std::snprintf(info->name, sizeof info->name, "%s", name.c_str());
        return kDriverOk;
    }

    // Replaces any earlier buffers, so pointers from a previous call die here. Call it only while
    // stopped, as on_process walks the channel lists without a lock. The callbacks are kept by
    // pointer and must live until dispose_buffers.
    long create_buffers(DriverBufferInfo* infos, long count, long size, const DriverCallbacks* callbacks) override {
        if (!client_ || shut_down_.load()) return not_present();
        if (count <= 0 || !callbacks) return invalid("no channels asked for");
        if (size != static_cast<long>(jack_get_buffer_size(client_))) return invalid("the buffer size is the server's period");
        free_buffers();
        for (long i = 0; i < count; ++i) {
            DriverBufferInfo& bi = infos[i];
            const std::string port_name = fmt::format("{}_{}", bi.is_input ? "in" : "out", bi.channel + 1);
            jack_port_t* port = jack_port_register(client_, port_name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   bi.is_input ? JackPortIsInput : JackPortIsOutput, 0);
            if (!port) {
                // Undoes the whole request: pointers already written into earlier infos are no
                // longer valid.
                free_buffers();
                set_error(fmt::format("cannot register the JACK port {}", port_name));
                return kDriverNoMemory;
            }
            Channel ch{port, std::vector<float>(2 * static_cast<std::size_t>(size), 0.0f)};
            // Both halves lie in one block: with a size of 256 it holds 512 floats and the second
            // half starts at 256. Moving ch into the list keeps that block in place, so the
            // pointers hold.
            bi.buffers[0] = ch.data.data();
            bi.buffers[1] = ch.data.data() + size;
            (bi.is_input ? inputs_ : outputs_).push_back(std::move(ch));
        }
        callbacks_ = callbacks;
        size_ = static_cast<jack_nframes_t>(size);
        return kDriverOk;
    }

    // Call stop first: clearing running_ does not wait for a cycle in progress, while
    // jack_deactivate ends the cycles.
    long dispose_buffers() override {
        running_.store(false);
        free_buffers();
        callbacks_ = nullptr;
        return kDriverOk;
    }

    long control_panel() override {
        // posix_spawn does not search PATH, so the full path is found first. That also tells a
        // missing program from one that fails to start.
        const std::string program = find_program("qjackctl");
        if (program.empty()) {
            set_error("qjackctl is not installed");
            return kDriverNotPresent;
        }
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            set_error("cannot start qjackctl");
            return kDriverHwMalfunction;
        }
        // Reaped off the caller's thread so the panel outlives nothing of ours.
        if (auto t = NamedThread::spawn("ombrix-panel-wait", [pid] { waitpid(pid, nullptr, 0); })) t->detach();
        return kDriverOk;
    }

private:
    struct Channel {
        jack_port_t* port = nullptr;
        std::vector<float> data;  // two halves of one buffer size each
    };

    // jack_get_ports gives a null-terminated array, or null when nothing matches, which counts as
    // 0.
    long count_ports(unsigned long flags) {
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
        long n = 0;
        while (ports && ports[n]) ++n;
        if (ports) jack_free(ports);
        return n;
    }

    void free_buffers() {
        if (client_ && !shut_down_.load()) {
            for (auto& c : inputs_) jack_port_unregister(client_, c.port);
            for (auto& c : outputs_) jack_port_unregister(client_, c.port);
        }
        inputs_.clear();
        outputs_.clear();
    }

    // Copies at most 127 bytes into the zeroed 128, so longer text is cut and the terminator
    // stays.
    void set_error(std::string_view text) {
        std::memset(error_, 0, sizeof error_);
        std::memcpy(error_, text.data(), std::min(text.size(), sizeof error_ - 1));
    }
    long not_present() {
        set_error("the JACK server is gone");
        return kDriverNotPresent;
    }
    long invalid(std::string_view text) {
        set_error(text);
        return kDriverInvalidParameter;
    }

    void request_reset() {
        const DriverCallbacks* cb = callbacks_.load();
        if (cb && cb->message) cb->message(kDriverResetRequest, 0, nullptr, nullptr);
    }

    // Runs on JACK's real-time thread, so it neither locks nor allocates. A period other than
    // size_ is skipped because the halves were sized for size_ and a longer one would overrun
    // them.
    static int on_process(jack_nframes_t frames, void* self_) {
        auto* self = static_cast<JackDriver*>(self_);
        if (!self->running_.load(std::memory_order_acquire) || frames != self->size_) return 0;
        const int half = self->half_;
        for (auto& c : self->inputs_) {
            const auto* src = static_cast<const float*>(jack_port_get_buffer(c.port, frames));
            std::memcpy(c.data.data() + static_cast<std::size_t>(half) * frames, src, frames * sizeof(float));
        }
        // This driver only captures. Output ports are zeroed because their buffers may hold
        // leftover data, and nothing is read from the receiver's output halves.
        for (auto& c : self->outputs_) std::memset(jack_port_get_buffer(c.port, frames), 0, frames * sizeof(float));
        const DriverCallbacks* cb = self->callbacks_.load(std::memory_order_acquire);
        // Called after the copy, so the half named by the index is complete. The next cycle writes
        // the other one.
        if (cb && cb->buffer_switch) cb->buffer_switch(half, true);
        self->half_ = half ^ 1;
        return 0;
    }

    static int on_buffer_size(jack_nframes_t frames, void* self_) {
        auto* self = static_cast<JackDriver*>(self_);
        // size_ keeps the old period until create_buffers runs again. On a change from 256 to 512,
        // on_process skips cycles while the receiver handles the reset.
        if (self->running_.load() && frames != self->size_) self->request_reset();
        return 0;
    }

    static void on_shutdown(void* self_) {
        auto* self = static_cast<JackDriver*>(self_);
        // Set before the reset request, so calls made in response already see the server as gone.
        // It is never cleared: reconnecting takes a new driver.
        self->shut_down_.store(true);
        if (self->running_.load()) self->request_reset();
    }

    jack_client_t* client_ = nullptr;
    jack_nframes_t size_ = 0;
    std::vector<Channel> inputs_;
    std::vector<Channel> outputs_;
    std::atomic<const DriverCallbacks*> callbacks_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<bool> shut_down_{false};
    // True while a jack_deactivate is owed. It differs from running_, which dispose_buffers also
    // clears.
    bool active_ = false;
    int half_ = 0;
    char error_[kDriverErrorMessageBytes] = {};
};

class JackProvider final : public DriverProvider {
public:
    std::vector<DriverRegistryEntry> entries() override {
        jack_status_t status{};
        // Each listing opens and closes a short-lived client, so the answer reflects the server at
        // that moment.
        jack_client_t* probe = open_client("Ombrix-probe", &status);
        if (!probe) return {};
        jack_client_close(probe);
        return {DriverRegistryEntry{"JACK", std::string(kJackId), library_path(), std::string("JACK")}};
    }

    std::optional<std::expected<std::unique_ptr<Driver>, DriverCreateError>> create(std::string_view clsid) override {
        if (clsid != kJackId) return std::nullopt;
        // No connection is made yet; a missing server shows up only when init fails.
        return std::expected<std::unique_ptr<Driver>, DriverCreateError>(std::make_unique<JackDriver>());
    }
};

}  // namespace

std::shared_ptr<DriverProvider> make_jack_provider() { return std::make_shared<JackProvider>(); }

}  // namespace ombrix::audio
