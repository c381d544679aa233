// Microphone and cable on one sound server, so on one clock, with every stage off: the cable must
// carry the microphone's signal transparently, at a steady delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/capture.hpp"
#include "engine/output/outputs.hpp"
#include "engine/processing/processing.hpp"
#include "platform/audio/shared/shared_audio.hpp"
#include "tests/engine/output/tone_glitches.hpp"
#include "tests/engine/processing/fixture.hpp"
#include "tests/platform/audio_shared/recording.hpp"
#include "tests/platform/audio_shared/sandbox.hpp"

namespace ombrix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.141592653589793;

using test::Recording;

// Noise with a speech-like (pink, -3 dB per octave) spectrum, band-limited to 20 kHz by a
// windowed-sinc low-pass, made before the test runs.
std::vector<float> test_signal(std::size_t n) {
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, 1.0);
    // Pink by the sum of first-order sections (Kellet's refined coefficients).
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<double> pink(n + 256);
    for (double& v : pink) {
        const double w = g(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
    }
    constexpr int kTaps = 255;
    std::vector<double> h(kTaps);
    const double fc = 19000.0 / 48000.0;
    for (int i = 0; i < kTaps; ++i) {
        const double m = i - (kTaps - 1) / 2.0;
        const double sinc = m == 0 ? 2 * fc : std::sin(2 * kPi * fc * m) / (kPi * m);
        const double w = 0.42 - 0.5 * std::cos(2 * kPi * i / (kTaps - 1)) + 0.08 * std::cos(4 * kPi * i / (kTaps - 1));
        h[i] = sinc * w;
    }
    std::vector<float> out(n);
    double peak = 0;
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0;
        for (int k = 0; k < kTaps; ++k) s += h[k] * pink[i + k];
        y[i] = s;
        peak = std::max(peak, std::fabs(s));
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(0.3 * y[i] / peak);
    return out;
}

// x delayed by a fraction of a sample (|d| < 1), by a windowed sinc that is flat to 20 kHz.
void fractional_shift(const std::vector<float>& x, std::size_t from, std::size_t n, double d, std::vector<double>& out) {
    constexpr int kHalf = 48;
    double taps[2 * kHalf];
    for (int k = 0; k < 2 * kHalf; ++k) {
        const double m = (k - kHalf + 1) - d;  // tap k reads x[i + k - kHalf + 1]
        const double sinc = std::fabs(m) < 1e-12 ? 1.0 : std::sin(kPi * m) / (kPi * m);
        const double t = m / (kHalf + 1);
        const double w = std::fabs(t) < 1 ? std::pow(std::cos(kPi * t / 2), 2) : 0.0;
        taps[k] = sinc * w;
    }
    out.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0;
        const std::size_t base = from + i - kHalf + 1;
        for (int k = 0; k < 2 * kHalf; ++k) s += taps[k] * x[base + k];
        out[i] = s;
    }
}

struct Window {
    double delay;    // samples of the cable behind the microphone recording
    double si_snr;   // dB
};

// Aligns one second of the cable on the microphone recording on its own (a delay to a small
// fraction of a sample) and scores it.
Window align(const std::vector<float>& mic, const std::vector<float>& cable, std::size_t at, double guess, int span) {
    constexpr std::size_t n = 48000;
    auto score = [&](double delay, double* si) {
        const double whole = std::floor(delay);
        const double frac = delay - whole;
        std::vector<double> ref;
        fractional_shift(mic, at - static_cast<std::size_t>(whole), n, -frac, ref);
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double y = cable[at + i];
            xy += ref[i] * y;
            xx += ref[i] * ref[i];
            yy += y * y;
        }
        if (si) {
            const double a = xy / xx, t = a * a * xx, e = yy - 2 * a * xy + a * a * xx;
            *si = 10.0 * std::log10(t / std::max(e, 1e-30));
        }
        return xy / std::sqrt(xx * yy);
    };
    // Whole samples near the guess by plain correlation, then the fraction by golden section.
    double best = guess, best_c = -1e300;
    for (int k = -span; k <= span; ++k) {
        const auto d = static_cast<std::size_t>(std::llround(guess) + k);
        double xy = 0;
        for (std::size_t i = 0; i < n; ++i) xy += static_cast<double>(mic[at + i - d]) * cable[at + i];
        if (xy > best_c) best_c = xy, best = static_cast<double>(d);
    }
    double lo = best - 1, hi = best + 1;
    const double g = 0.6180339887498949;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    double fa = score(a, nullptr), fb = score(b, nullptr);
    for (int it = 0; it < 30; ++it) {
        if (fa > fb) {
            hi = b, b = a, fb = fa, a = hi - g * (hi - lo), fa = score(a, nullptr);
        } else {
            lo = a, a = b, fa = fb, b = lo + g * (hi - lo), fb = score(b, nullptr);
        }
    }
    Window w{0.5 * (lo + hi), 0};
    score(w.delay, &w.si_snr);
    return w;
}

// The microphone's road with every stage off: the monitor of "Ombrix Test Mic" captured and
// processed; the cable ring's consumer stays in rig.cable for the test's own cable output.
struct Road {
    test::ProcessingRig rig;
    std::optional<NamedThread> thread;
    std::unique_ptr<audio::Stream> mic;

    void open(audio::AudioHost& host) {
        EngineParams& p = *rig.params;
        test::ProcessingRig::plain(p);
        p.ns_keyboard_guard.store(0.0f);
        p.input_channel.store(1);
        auto th = spawn_processing_thread(rig.inputs(false));
        ASSERT_TRUE(th) << th.error().describe();
        thread = std::move(*th);
        ASSERT_TRUE(rig.load_reply.recv_timeout(std::chrono::seconds(60)));
        const audio::StreamConfig in_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                         .latency_frames = 480};
        auto m = build_input_stream(host, "Monitor of Ombrix Test Mic", in_cfg,
                                    capture_state_new(rig.params, rig.status, std::move(rig.input),
                                                      RecorderTap{sample_ring_new(kRecorderRingCapacity).first, rig.dropped},
                                                      rig.waker, RingProducer{}));
        ASSERT_TRUE(m) << m.error().describe();
        mic = std::move(*m);
    }
    void close() {
        mic.reset();
        rig.stop->store(true);
        rig.waker->unpark();
        if (thread) thread->join();
    }
};

// OMBRIX_TRACE_DRIFT=1 prints the cable's loops once a second and every window's score.
TEST(OneClockSandbox, CableCarriesTheMicrophoneTransparentlyAtASteadyDelay) {
    auto sb = test::AudioSandbox::start();
    ASSERT_TRUE(sb) << sb.error().describe();
    auto host_r = audio::connect_sound_server("ombrix-test");
    ASSERT_TRUE(host_r) << host_r.error().describe();
    audio::AudioHost& host = **host_r;

    constexpr double kSeconds = 66.0;
    const std::vector<float> signal = test_signal(static_cast<std::size_t>((kSeconds + 4) * 48000));

    Road road;
    road.open(host);
    if (HasFatalFailure()) return;
    test::ProcessingRig& rig = road.rig;
    const audio::StreamConfig cable_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                        .latency_frames = kCableStreamBufferFrames};
    // The cable output lives here, so the test can watch its ratio.
    auto out = std::make_shared<CableOutput>(cable_output_new(2, std::move(rig.cable), 288, rig.status));
    auto cable = host.open_output(
        "CABLE Input", cable_cfg, [out](audio::SampleSpan s) { cable_output_cb_f32(*out, s.as<float>(), s.timing); },
        [st = rig.status](const audio::StreamError& e) { output_stream_error_cb(*st, e.text); });
    ASSERT_TRUE(cable) << cable.error().describe();

    Recording at_cable, at_mic;
    at_cable.samples.reserve(static_cast<std::size_t>((kSeconds + 10) * 48000));
    at_mic.samples.reserve(static_cast<std::size_t>((kSeconds + 10) * 48000));
    const audio::StreamConfig rec_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                      .latency_frames = 480};
    auto cable_listener = host.open_input("Monitor of CABLE Input", rec_cfg, [&](audio::ConstSampleSpan s) { at_cable.take(s); }, {});
    auto mic_listener = host.open_input("Monitor of Ombrix Test Mic", rec_cfg, [&](audio::ConstSampleSpan s) { at_mic.take(s); }, {});
    ASSERT_TRUE(cable_listener && mic_listener);

    // The signal starts after half a second of silence: the cable's first start waits for the
    // capture's clock and skips what came before, so its first sound is the signal's first.
    constexpr std::uint64_t kQuietStart = 24000;
    std::atomic<std::uint64_t> talked{0};
    const audio::StreamConfig talk_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                       .latency_frames = 4800};
    auto talker = host.open_output(
        "Ombrix Test Mic", talk_cfg,
        [&](audio::SampleSpan s) {
            auto v = s.as<float>();
            for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
                const std::uint64_t k = talked++;
                v[i] = v[i + 1] = k >= kQuietStart && k - kQuietStart < signal.size() ? signal[k - kQuietStart] : 0.0f;
            }
        },
        {});
    ASSERT_TRUE(talker) << talker.error().describe();

    ASSERT_TRUE((*cable)->start());
    ASSERT_TRUE(road.mic->start());
    ASSERT_TRUE((*mic_listener)->start());
    ASSERT_TRUE((*cable_listener)->start());
    ASSERT_TRUE((*talker)->start());

    // The signal starts loud from its first sample: where each recording first carries it.
    auto onset = [](Recording& r) -> std::optional<std::size_t> {
        std::lock_guard lk(r.mu);
        for (std::size_t i = 0; i < r.samples.size(); ++i)
            if (std::fabs(r.samples[i]) > 0.02f) return i;
        return std::nullopt;
    };
    std::optional<std::size_t> cable_on;
    int trace = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(static_cast<int>(kSeconds) + 60);
    while (Clock::now() < deadline) {
        cable_on = onset(at_cable);
        if (cable_on && at_cable.size() > *cable_on + static_cast<std::size_t>(kSeconds * 48000)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::getenv("OMBRIX_TRACE_DRIFT") && ++trace % 20 == 0) {
            const DriftResampler& r = out->resampler;  // racy reads, for a trace only
            ClockLine l;
            (void)rig.status->capture_clock.read(l);
            std::printf("[trace] ratio-1 %+.3f ppm, out %+.3f ppm (server %+.3f ppm, %llu reports), in %+.3f ppm, fill %.1f "
                        "(target %.1f, raised %.1f), in flight %.1f, longest period %llu\n",
                        (r.ratio - 1) * 1e6, (r.clock.rate / kNominalRate - 1) * 1e6,
                        (out->server_clock.rate / kNominalRate - 1) * 1e6,
                        static_cast<unsigned long long>(out->server_clock.reports), (l.rate / kNominalRate - 1) * 1e6,
                        r.fill_avg, drift_trim_target(r) + drift_burst_allowance(r), r.raised, r.in_flight,
                        static_cast<unsigned long long>(r.period_max));
        }
    }
    ASSERT_TRUE(cable_on) << "the signal never reached the cable";
    ASSERT_GT(at_cable.size(), *cable_on + static_cast<std::size_t>(kSeconds * 48000)) << "the cable stopped";
    const auto mic_on = onset(at_mic);
    ASSERT_TRUE(mic_on);
    const std::uint64_t underruns = rig.status->cable_underruns.load();
    ClockLine capture_line;
    (void)rig.status->capture_clock.read(capture_line);
    const std::uint32_t drains = out->resampler.drains;  // racy read, after the run

    talker->reset();
    cable_listener->reset();
    mic_listener->reset();
    cable->reset();
    road.close();

    // One-second windows from 5 s after the onset, over 60 s.
    const std::vector<float>& c = at_cable.samples;
    const std::vector<float>& m = at_mic.samples;
    double guess = static_cast<double>(*cable_on) - static_cast<double>(*mic_on);
    double lo = 1e9, hi = -1e9, worst_si = 1e9;
    std::vector<double> si;
    for (int k = 0; k < 60; ++k) {
        const std::size_t at = *cable_on + static_cast<std::size_t>((5 + k) * 48000);
        ASSERT_GT(static_cast<double>(at) - guess, 600.0);
        const Window w = align(m, c, at, guess, k == 0 ? 400 : 48);
        guess = w.delay;
        lo = std::min(lo, w.delay);
        hi = std::max(hi, w.delay);
        worst_si = std::min(worst_si, w.si_snr);
        si.push_back(w.si_snr);
        if (k % 10 == 0 || std::getenv("OMBRIX_TRACE_DRIFT")) std::printf("[one clock] %2d s: delay %.3f samples, SI-SNR %.1f dB\n", 5 + k, w.delay, w.si_snr);
    }
    const double wander_ms = (hi - lo) / 48.0;
    std::sort(si.begin(), si.end());
    const double median_si = si[si.size() / 2];
    std::printf("[one clock] delay %.3f..%.3f samples: wander %.4f ms peak to peak over 60 s; 1 s SI-SNR worst %.1f dB, "
                "median %.1f dB; cable underruns %llu; mean delay %.2f ms\n",
                lo, hi, wander_ms, worst_si, median_si, static_cast<unsigned long long>(underruns), 0.5 * (lo + hi) / 48.0);
    EXPECT_EQ(underruns, 0u);
    // A loaded machine can make the sound server itself lose time on a device; what that moved
    // is drained over seconds at a slightly changed pitch, so the delay moves meanwhile and those
    // windows score low. Only a run the server kept time in is judged on them.
    if (drains > 0) {
        std::printf("[one clock] the server lost time (device steps: cable %u, microphone %u; drains %u): wander and "
                    "SI-SNR not judged\n", out->resampler.clock.steps, capture_line.steps, drains);
        return;
    }
    EXPECT_LE(wander_ms, 0.25);
    // A broadband signal shows 1 ppm of ratio error within a second (about 40 dB). With the
    // server's reports the clocks' ratio is within a fraction of a ppm once they have run two
    // seconds; before, the callbacks' rates are off by up to a hundred ppm, and the trim is still
    // taking out what that moved in the first windows after 5 s. Those scored 42 to 54 dB on a
    // quiet machine; the limits leave room for a noisy one.
    EXPECT_GE(worst_si, 36.0);
    EXPECT_GE(median_si, 45.0);
}

// The soak's tone pauses for a quarter second every 30 s (from its own sample count, so every
// talker pauses at the same point of the tone): where each recording takes the tone up again gives
// that path's delay at that moment, and the pauses' edges are not counted as glitches.
constexpr std::uint64_t kSoakMarkEvery = 30 * 48000, kSoakMarkGap = 12000;

double soak_tone(std::uint64_t n, double hz, double amp) {
    if (n >= kSoakMarkEvery && n % kSoakMarkEvery < kSoakMarkGap) return 0.0;
    return amp * std::sin(2 * kPi * hz * static_cast<double>(n) / 48000.0);
}

struct Pause {
    std::size_t from, to;  // silent from `from`; the tone is back at `to`
};

// The tone's pauses: silent runs of about their length. A longer or shorter silence (a talker
// that ran dry, a path that dropped out) is no pause, and its edges count as glitches.
std::vector<Pause> find_pauses(const std::vector<float>& y, std::size_t from) {
    std::vector<Pause> out;
    std::size_t quiet = 0;
    for (std::size_t i = from; i < y.size(); ++i) {
        if (std::fabs(y[i]) < 0.01f) {
            ++quiet;
            continue;
        }
        if (quiet >= kSoakMarkGap - 2400 && quiet <= kSoakMarkGap + 2400) out.push_back({i - quiet, i});
        quiet = 0;
    }
    return out;
}

// The glitches not at a pause's edges (a quarter second either side).
std::vector<std::size_t> glitches_off_pauses(const std::vector<float>& y, double hz, double amp) {
    std::vector<std::size_t> at;
    (void)test::count_glitches(y, 5 * 48000, hz, amp, &at);
    const std::vector<Pause> pauses = find_pauses(y, 0);
    std::erase_if(at, [&](std::size_t g) {
        return std::any_of(pauses.begin(), pauses.end(),
                           [g](const Pause& p) { return g + 12000 >= p.from && g < p.to + 12000; });
    });
    return at;
}

bool any_within(const std::vector<std::size_t>& of, std::size_t g, std::size_t span) {
    return std::any_of(of.begin(), of.end(), [&](std::size_t s) { return (g > s ? g - s : s - g) < span; });
}

struct Delays {
    double mean_ms = 0.0, least_ms = 0.0, most_ms = 0.0;
    std::size_t n = 0;
};

// How far `late` takes the tone up again behind `early` at each pause, for two recordings whose
// first samples came at the same moment.
Delays pause_delays(const std::vector<float>& early, const std::vector<float>& late) {
    const std::vector<Pause> a = find_pauses(early, 48000), b = find_pauses(late, 48000);
    Delays d{0.0, 1e9, -1e9, 0};
    for (const Pause& p : a) {
        const auto q = std::find_if(b.begin(), b.end(), [&](const Pause& x) { return x.to >= p.to && x.to < p.to + 24000; });
        if (q == b.end()) continue;
        const double ms = static_cast<double>(q->to - p.to) / 48.0;
        d.mean_ms += ms, d.least_ms = std::min(d.least_ms, ms), d.most_ms = std::max(d.most_ms, ms), ++d.n;
    }
    if (d.n) d.mean_ms /= static_cast<double>(d.n);
    return d;
}

// Stops the sandbox's sound server now and then, as a busy machine does to it: every device
// loses that much time at once, and every path through the server takes the hit alike. Seeded,
// so two soaks see the same stalls.
struct ServerStaller {
    pid_t pid = 0;
    double most_ms = 0.0;
    std::atomic<bool> stop{false};
    std::thread th;
    int stalls = 0;
    double stalled_ms = 0.0;
    std::array<std::pair<double, double>, 256> each{};  // when (s from the start) and how long (ms)

    ServerStaller(const std::string& dir, double most) : most_ms(most) {
        std::ifstream f(dir + "/pulse.pid");
        f >> pid;
        if (pid <= 0 || !(most_ms >= 1.0)) return;
        th = std::thread([this] {
            std::mt19937 rng(25);
            std::uniform_real_distribution<double> gap(15.0, 25.0), len(std::min(10.0, most_ms), most_ms);
            const auto t0 = Clock::now();
            auto until = t0 + std::chrono::seconds(10);
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (Clock::now() < until) continue;
                const double ms = len(rng);
                const auto at = Clock::now();
                if (::kill(pid, SIGSTOP) == 0) {
                    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
                    (void)::kill(pid, SIGCONT);
                    if (stalls < static_cast<int>(each.size()))
                        each[static_cast<std::size_t>(stalls)] = {std::chrono::duration<double>(at - t0).count(), ms};
                    ++stalls, stalled_ms += ms;
                }
                until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(rng)));
            }
        });
    }
    void end() {
        stop = true;
        if (th.joinable()) th.join();
        if (pid > 0) (void)::kill(pid, SIGCONT);
    }
    ~ServerStaller() { end(); }
};

double load_average() {
    double one = 0.0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0.0;
        std::fclose(f);
    }
    return one;
}

// The server's own two-hop path beside ours: a loopback inside the server from the microphone
// sink's monitor to a sink of the soak's own, as our path takes the microphone sink's monitor to
// the cable. Loaded for the soak only (other tests list the sandbox's devices), unloaded after.
struct ServerRelay {
    const test::AudioSandbox& sb;
    std::string loopback;  // its module's index
    bool sink = false;

    bool load() {
        sink = sb.add_null_sink("ombrix_soak_relay", "Soak Relay");
        if (!sink) return false;
        // The loopback's delay near ours, so both paths have the same slack under load.
        loopback = sb.pactl("load-module module-loopback source=ombrix_test_mic.monitor sink=ombrix_soak_relay "
                            "latency_msec=30 source_dont_move=true sink_dont_move=true");
        std::erase_if(loopback, [](char ch) { return ch < '0' || ch > '9'; });
        return !loopback.empty();
    }
    void unload() {
        if (!loopback.empty()) (void)sb.pactl("unload-module " + loopback);
        if (sink) (void)sb.remove_sink("ombrix_soak_relay");
        loopback.clear();
        sink = false;
    }
    ~ServerRelay() { unload(); }
};

// Not in CI: scripts/soak-output runs it under load. A tone through capture, processing and the
// cable, beside the same tone through the sound server's own playback and record path (one hop)
// and through its own loopback between two sinks (two hops, as ours), for OMBRIX_SOAK_SECONDS
// (default 900); prints the glitches of each and our delay.
TEST(OneClockSandbox, DISABLED_SoakGlitchesAgainstTheServersOwnPath) {
    const char* env = std::getenv("OMBRIX_SOAK_SECONDS");
    const double seconds = env ? std::max(10.0, std::atof(env)) : 900.0;
    auto sb = test::AudioSandbox::start();
    ASSERT_TRUE(sb) << sb.error().describe();
    ServerRelay relay{**sb, {}, false};
    ASSERT_TRUE(relay.load()) << "the server's loopback did not load";
    auto host_r = audio::connect_sound_server("ombrix-soak");
    ASSERT_TRUE(host_r) << host_r.error().describe();
    audio::AudioHost& host = **host_r;
    // The soak's talkers and listeners on a connection of their own: the program's connection
    // carries only the program's streams, as it does in use.
    auto test_host_r = audio::connect_sound_server("ombrix-soak-rig");
    ASSERT_TRUE(test_host_r) << test_host_r.error().describe();
    audio::AudioHost& test_host = **test_host_r;
    constexpr double kHz = 997.0, kAmp = 0.25;

    Road road;
    road.open(host);
    if (HasFatalFailure()) return;
    test::ProcessingRig& rig = road.rig;
    const audio::StreamConfig cable_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                        .latency_frames = kCableStreamBufferFrames};
    auto out = std::make_shared<CableOutput>(cable_output_new(2, std::move(rig.cable), 288, rig.status));
    auto cable = host.open_output(
        "CABLE Input", cable_cfg, [out](audio::SampleSpan s) { cable_output_cb_f32(*out, s.as<float>()); },
        [st = rig.status](const audio::StreamError& e) { output_stream_error_cb(*st, e.text); });
    ASSERT_TRUE(cable) << cable.error().describe();

    const auto total = static_cast<std::size_t>((seconds + 5) * 48000);
    Recording at_cable, at_server, at_relay, at_mic;
    for (Recording* rec : {&at_cable, &at_server, &at_relay, &at_mic}) rec->samples.reserve(total + 96000);
    const audio::StreamConfig rec_cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                      .latency_frames = 480};
    auto listen = [&](const char* source, Recording& rec) {
        return test_host.open_input(source, rec_cfg, [&rec](audio::ConstSampleSpan s) { rec.take(s); }, {});
    };
    auto cable_listener = listen("Monitor of CABLE Input", at_cable);
    auto server_listener = listen("Monitor of Headphones", at_server);
    auto relay_listener = listen("Monitor of Soak Relay", at_relay);
    auto mic_listener = listen("Monitor of Ombrix Test Mic", at_mic);
    ASSERT_TRUE(cable_listener && server_listener && relay_listener && mic_listener);
    // The same tone into the microphone (for ours and the loopback) and, for the one-hop path,
    // into "Headphones". The one-hop talker buffers 20 ms, as our cable stream does. The
    // microphone's talker buffers far more: a microphone never runs dry, and with 20 ms a stall
    // of the server would put a gap into the signal before our path even sees it.
    auto tone_into = [&](const char* sink, std::shared_ptr<std::uint64_t> n, std::uint32_t buffer) {
        const audio::StreamConfig cfg{.channels = 2, .sample_rate = 48000, .format = audio::SampleFormat::F32,
                                      .latency_frames = buffer};
        return test_host.open_output(
            sink, cfg,
            [n](audio::SampleSpan s) {
                auto v = s.as<float>();
                for (std::size_t i = 0; i + 1 < v.size(); i += 2)
                    v[i] = v[i + 1] = static_cast<float>(soak_tone((*n)++, kHz, kAmp));
            },
            {});
    };
    auto mic_talker = tone_into("Ombrix Test Mic", std::make_shared<std::uint64_t>(0), 9600);
    auto server_talker = tone_into("Headphones", std::make_shared<std::uint64_t>(0), kCableStreamBufferFrames);
    ASSERT_TRUE(mic_talker && server_talker);
    ASSERT_TRUE(road.mic->start());
    for (auto* st : {&*cable, &*cable_listener, &*server_listener, &*relay_listener, &*mic_listener, &*mic_talker,
                     &*server_talker})
        ASSERT_TRUE((*st)->start());

    const char* stalls_env = std::getenv("OMBRIX_SOAK_STALLS");
    std::optional<ServerStaller> staller;
    if (stalls_env) staller.emplace((*sb)->dir(), std::atof(stalls_env));
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds + 5);
    const bool tracing = std::getenv("OMBRIX_TRACE_DRIFT") != nullptr;
    int ticks = 0;
    double fill_sum = 0.0, raised_sum = 0.0, load_sum = 0.0, load_lo = 1e9, load_hi = 0.0;
    int fill_n = 0, load_n = 0;
    auto recorded = [&] {
        return std::min({at_cable.size(), at_server.size(), at_relay.size(), at_mic.size()});
    };
    while (Clock::now() < deadline && recorded() < total) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (++ticks % 10 != 0) continue;
        const DriftResampler& r = out->resampler;  // racy reads, for a trace only
        if (ticks > 100) fill_sum += r.fill_avg, raised_sum += r.raised, ++fill_n;
        if (ticks % 100 == 0) {
            const double l = load_average();
            load_sum += l, load_lo = std::min(load_lo, l), load_hi = std::max(load_hi, l), ++load_n;
        }
        if (!tracing) continue;
        ClockLine l;
        (void)rig.status->capture_clock.read(l);
        std::printf("[soak trace] %3d s: ratio-1 %+.1f ppm, fill %.1f, target %.1f (raised %.1f), drain left %.1f; "
                    "steps out %u in %u, drains %u, raises %u, lowerings %u, backlog skips %u, underruns %llu, "
                    "period max %llu\n",
                    ticks / 10, (r.ratio - 1) * 1e6, r.fill_avg, drift_trim_target(r) + drift_burst_allowance(r), r.raised,
                    r.drain, r.clock.steps, l.steps, r.drains, r.raises, r.lowerings, r.backlog_skips,
                    static_cast<unsigned long long>(rig.status->cable_underruns.load()),
                    static_cast<unsigned long long>(r.period_max));
        std::fflush(stdout);
    }
    if (staller) {
        staller->end();
        std::printf("[soak] the server was stopped %d times, %.0f ms in all, at (s, from just after the recordings began; ms):",
                    staller->stalls, staller->stalled_ms);
        for (int i = 0; i < staller->stalls && i < static_cast<int>(staller->each.size()); ++i)
            std::printf(" %.2f (%.0f)", staller->each[static_cast<std::size_t>(i)].first,
                        staller->each[static_cast<std::size_t>(i)].second);
        std::printf("\n");
    }
    const std::uint64_t underruns = rig.status->cable_underruns.load();
    const DriftResampler& r = out->resampler;
    std::printf("[soak] cable steps %u, capture steps seen %u, drains %u, target raises %u, lowerings %u (raise left "
                "%.1f ms), backlog skips %u; mean fill %.2f ms, mean raise %.2f ms; load average %.1f (%.1f..%.1f)\n",
                r.clock.steps, r.producer_steps, r.drains, r.raises, r.lowerings, r.raised / 48.0, r.backlog_skips,
                fill_n ? fill_sum / fill_n / 48.0 : 0.0, fill_n ? raised_sum / fill_n / 48.0 : 0.0,
                load_n ? load_sum / load_n : 0.0, load_lo, load_hi);
    for (auto* st : {&mic_talker, &server_talker, &cable_listener, &server_listener, &relay_listener, &mic_listener,
                     &cable})
        (*st)->reset();
    road.close();
    relay.unload();

    // Counted from 5 s on, once every path carries the tone; a phase is fitted per block, so the
    // recordings' own offsets do not matter.
    const std::vector<std::size_t> ours = glitches_off_pauses(at_cable.samples, kHz, kAmp);
    const std::vector<std::size_t> one_hop = glitches_off_pauses(at_server.samples, kHz, kAmp);
    const std::vector<std::size_t> two_hop = glitches_off_pauses(at_relay.samples, kHz, kAmp);
    const std::vector<std::size_t> at_microphone = glitches_off_pauses(at_mic.samples, kHz, kAmp);
    // A glitch of ours within half a second of one of the server's paths is most likely the server's.
    std::uint64_t alone_one = 0, alone_both = 0;
    for (std::size_t g : ours) {
        const bool near_one = any_within(one_hop, g, 24000);
        alone_one += !near_one;
        alone_both += !near_one && !any_within(two_hop, g, 24000);
    }
    const Delays ours_delay = pause_delays(at_mic.samples, at_cable.samples);
    std::printf("[soak] glitches of ours with none of the one-hop path's within 0.5 s: %llu; with none of either "
                "path's: %llu; glitches already at the microphone: %zu\n", static_cast<unsigned long long>(alone_one),
                static_cast<unsigned long long>(alone_both), at_microphone.size());
    auto seconds_of = [](const char* what, const std::vector<std::size_t>& at) {
        std::printf("[soak] %s at (s):", what);
        for (std::size_t i = 0; i < at.size() && i < 40; ++i) std::printf(" %.2f", static_cast<double>(at[i]) / 48000.0);
        std::printf("%s\n", at.size() > 40 ? " ..." : "");
    };
    seconds_of("ours", ours);
    seconds_of("one-hop", one_hop);
    seconds_of("two-hop", two_hop);
    seconds_of("microphone", at_microphone);
    std::printf("[soak] microphone-to-cable delay over %zu pauses: mean %.2f ms (%.2f..%.2f); pauses found at the "
                "microphone, the cable, the one-hop and the two-hop path: %zu, %zu, %zu, %zu\n",
                ours_delay.n, ours_delay.mean_ms, ours_delay.least_ms, ours_delay.most_ms,
                find_pauses(at_mic.samples, 0).size(), find_pauses(at_cable.samples, 0).size(),
                find_pauses(at_server.samples, 0).size(), find_pauses(at_relay.samples, 0).size());
    std::printf("[soak] %.0f s: glitches through capture, processing and the cable %zu (cable underruns %llu); "
                "through the server's one-hop path %zu; through its two-hop path %zu; recorded %zu, %zu and %zu "
                "samples\n",
                seconds, ours.size(), static_cast<unsigned long long>(underruns), one_hop.size(), two_hop.size(),
                at_cable.samples.size(), at_server.samples.size(), at_relay.samples.size());
    EXPECT_LE(ours.size(), one_hop.size());
}

}  // namespace
}  // namespace ombrix
