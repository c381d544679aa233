#pragma once
// What the engine's sandbox tests share: programs run by argument vector, a probe that plays a
// tone into one device and hears another, frames of the supervision under a deadline, and the
// engine state as text for failure messages.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_f32.hpp"
#include "app/engine_host.hpp"
#include "platform/audio/shared/shared_audio.hpp"

extern char** environ;

namespace ombrix::test {

using namespace std::chrono_literals;

// Runs a program with an argument vector (no shell); returns its exit status.
inline int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A 440 Hz tone played into one device, and the peak heard on another, both through the
// shared-mode layer on a connection of the test's own.
// Stereo float at 48 kHz in 10 ms periods.
inline audio::StreamConfig probe_config() {
    audio::StreamConfig c;
    c.channels = 2;
    c.sample_rate = 48000;
    c.format = audio::SampleFormat::F32;
    c.latency_frames = 480;
    c.stream_name = "Ombrix test probe";
    return c;
}

class Probe {
public:
    Probe() {
        auto h = audio::connect_sound_server("ombrix-test-probe");
        if (h) host_ = std::move(*h);
    }
    bool play_tone(const std::string& device) {
        player_.reset();
        if (!host_) return false;
        auto s = host_->open_output(device, probe_config(),
                                    [this](audio::SampleSpan sp) {
                                        auto v = sp.as<float>();
                                        for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
                                            const float x = 0.5f * std::sin(6.2831853f * 440.0f * float(phase_++) / 48000.0f);
                                            v[i] = v[i + 1] = x;
                                        }
                                    },
                                    [](const audio::StreamError&) {});
        if (!s || !(*s)->start()) return false;
        player_ = std::move(*s);
        return true;
    }
    bool listen(const std::string& device) {
        if (!host_) return false;
        auto s = host_->open_input(device, probe_config(),
                                   [this](audio::ConstSampleSpan sp) {
                                       float p = peak_.load();
                                       for (float x : sp.as<float>()) p = std::max(p, std::fabs(x));
                                       peak_.store(p);
                                   },
                                   [](const audio::StreamError&) {});
        if (!s || !(*s)->start()) return false;
        listener_ = std::move(*s);
        return true;
    }
    float take_peak() { return peak_.exchange(0.0f); }
    void stop_tone() { player_.reset(); }

private:
    std::unique_ptr<audio::AudioHost> host_;
    std::unique_ptr<audio::Stream> player_, listener_;
    std::uint64_t phase_ = 0;
    AtomicF32 peak_{0.0f};
};

inline int count_lines_with(const std::string& text, const std::string& what) {
    int n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (text.substr(pos, end - pos).find(what) != std::string::npos) ++n;
        pos = end + 1;
    }
    return n;
}

// Frames, 10 ms apart, until the condition holds or the deadline passes.
template <class F>
bool frames_until(EngineHost& h, F cond, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        supervise_engine(h);
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

inline std::string state_text(const EngineHost& h) {
    if (std::holds_alternative<engine_state::Idle>(h.engine_state)) return "Idle";
    if (std::holds_alternative<engine_state::Starting>(h.engine_state)) return "Starting";
    if (const auto* r = std::get_if<engine_state::Running>(&h.engine_state)) {
        const EngineStatus& st = *r->status;
        return fmt::format("Running (callbacks {}, input peak {}, cable peak {}, fill {}, underruns {}, error {})",
                           st.in_callbacks.load(), st.in_peak.load(), st.out_peak.load(), st.cable_fill.load(),
                           st.cable_underruns.load(), st.error_text().value_or("none"));
    }
    return "Failed: " + std::get<engine_state::Failed>(h.engine_state).message;
}

}  // namespace ombrix::test
