// Pipeline start on fake devices: what a start builds and reports, the text of a failure
// at every step with nothing left running, the missing monitor, the exclusive cable and its
// shared fall-back, and the device-thread input modes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "engine/pipeline/pipeline.hpp"
#include "studio/recorder/recorder.hpp"
#include "tests/engine/pipeline/fake_audio.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using test::FakeAudio;

// Threads of a start end before it returns; their /proc entries may linger a moment longer.
bool no_engine_threads_within(std::chrono::milliseconds d) {
    // The list is read before the clock on each pass, so even a zero wait looks once.
    const auto until = std::chrono::steady_clock::now() + d;
    while (!test::engine_threads().empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A new thread names itself once it runs, so look for a moment.
bool has_thread(const char* name) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        // The kernel keeps at most 15 characters of a thread name, and "ombrix-processing" has 17.
        // The wanted name therefore goes through `os_thread_name` before it is compared with what
        // /proc shows.
        for (const auto& n : test::engine_threads())
            if (n == os_thread_name(name)) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// A device thread stand-in: runs until the engine's stop flag, then notes that it saw it.
DeviceThreadStart device_thread(const char* name, StopFlag stop, std::string text,
                                std::shared_ptr<std::atomic<bool>> saw_stop) {
    // The lambda holds its own copies of both flags, so they live as long as the thread does.
    // `saw_stop` is set only after the loop has ended.
    auto t = NamedThread::spawn(name, [stop, saw_stop] {
        while (!stop->load()) std::this_thread::sleep_for(1ms);
        saw_stop->store(true);
    });
    // The thread handle moves into the result, so the receiver owns the thread. The text is what
    // the engine later reports as the stream's description.
    return DeviceThreadStart{std::move(*t), std::move(text)};
}

// Everything one start needs, preset so that an unchanged Rig starts with the cable, the monitor
// and the microphone. Tests alter `cfg`, `deps` or `audio` first and then call start().
struct Rig {
    FakeAudio audio = FakeAudio::standard();
    SharedParams params = std::make_shared<EngineParams>();
    PipelineDeps deps;
    EngineConfig cfg;
    std::shared_ptr<std::atomic<bool>> device_thread_stopped = std::make_shared<std::atomic<bool>>(false);

    Rig() {
        // These stages are off so that the test tone can reach the cable at a level the test can
        // predict.
        params->ns_mode.store(0);
        params->gate_on.store(false);
        params->comp_on.store(false);
        params->lowcut_on.store(false);
        deps.connect = audio.connector();
        deps.start_recorder = [] { return attach_recorder(); };
        deps.ns_backend.nvafx_folders.clear();
        // The default refusal hands the ring consumer back inside the error. The start needs it
        // again, since the shared stream it falls back to must read from the same ring.
        deps.paths.start_cable_render = [](std::string, RingConsumer c, std::uint64_t, SharedStatus, StopFlag)
            -> std::expected<DeviceThreadStart, CableRenderRefusal> {
            return std::unexpected(CableRenderRefusal{Error("no hardware device behind \"CABLE Input\""), std::move(c)});
        };
        // Fails by default: a test that selects a device-thread input mode either expects this
        // text or installs its own function.
        deps.paths.start_wasapi_capture = [](std::string, InputMode, CaptureState, StopFlag) -> Result<DeviceThreadStart> {
            return fail("capture thread stopped while opening the mic");
        };
        // Puts the received name in the error, so a test can see which name reached the driver
        // call.
        deps.paths.start_asio_capture = [](std::string name, std::optional<std::uint32_t>, CaptureState,
                                           StopFlag) -> Result<DeviceThreadStart> {
            return fail("ASIO driver \"{}\" not found", name);
        };
        // Deliberately not the listed spelling. Results that show "USB Mic" prove that the name
        // went through the lookup.
        cfg.input_name = "usb mic";
        cfg.output_name = "CABLE Input";
        cfg.monitor_name = "Headphones";
        cfg.models_enabled = false;
        cfg.cable_exclusive = false;
        cfg.input_mode = InputMode::Standard;
    }

    // Gives `cfg` away, so a Rig is good for one start and its configuration must not be relied on
    // afterwards.
    Result<std::unique_ptr<Engine>> start() { return start_pipeline(std::move(cfg), params, deps); }
};

TEST(PipelineStart, StandardStartCarriesTheMicToTheCableAndTearsDown) {
    Rig rig;
    // The frame counter lives outside the callback's arguments and runs on from buffer to buffer,
    // so the sine has no jump in phase where two buffers meet.
    auto mic_frames = std::make_shared<std::uint64_t>(0);
    rig.audio.fake->set_input_source("USB Mic", [mic_frames](audio::SampleSpan s) {
        for (float& v : s.as<float>()) v = 0.5f * static_cast<float>(std::sin(6.283185307 * 440.0 * (*mic_frames)++ / 48000.0));
    });
    auto cable_peak = std::make_shared<float>(0.0f);
    // Keeps the largest magnitude over all samples of all buffers, so one loud moment is enough
    // and the silence before the first processed audio does no harm.
    rig.audio.fake->set_output_sink("CABLE Input", [cable_peak](audio::ConstSampleSpan s) {
        for (float v : s.as<float>()) *cable_peak = std::max(*cable_peak, std::fabs(v));
    });

    auto engine = rig.start();
    ASSERT_TRUE(engine) << engine.error().describe();
    const EngineInfo& info = (*engine)->info;
    EXPECT_EQ(info.in_name, "USB Mic");
    EXPECT_EQ(info.in_desc, "1 ch, 48000 Hz, F32, buffer Default");
    EXPECT_EQ(info.out_name, "CABLE Input");
    EXPECT_EQ(info.out_desc, "2 ch, 48000 Hz, F32, buffer Default");
    EXPECT_EQ(info.monitor_name, std::optional<std::string>("Headphones"));
    EXPECT_FALSE(info.models_enabled);
    // The cable, the monitor and the input.
    EXPECT_EQ(rig.audio.fake->running_streams(), 3u);
    EXPECT_TRUE(has_thread("ombrix-processing"));
    EXPECT_TRUE(has_thread("ombrix-recorder"));

    // The fake devices run on the test's clock; the processing thread in real time.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Each pass moves the fake devices on by 10 ms and then sleeps, which gives the processing
    // thread real time to work. The tone peaks at 0.5, so a threshold of 0.3 tolerates some loss
    // of level but not silence. The loop ends as soon as the peak gets there; the 10 s only bound
    // a failing run.
    while (*cable_peak < 0.3f && std::chrono::steady_clock::now() < until) {
        rig.audio.fake->advance(0.01);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(*cable_peak, 0.3f);
    EXPECT_GT((*engine)->status->in_callbacks.load(), 0u);

    // Destroys the engine inside the result. `info` refers into that engine and must not be read
    // after this line.
    engine->reset();
    // Read with no waiting: the streams have to be gone when the engine's destructor returns. Only
    // the thread check gets a grace period.
    EXPECT_EQ(*rig.audio.open_streams, 0);
    EXPECT_TRUE(no_engine_threads_within(1s)) << test::engine_threads().size();
}

// One way to make a start fail. `arrange` changes a fresh Rig before the start, and `text` is the
// complete message, including any prefix that names the step.
struct FailureCase {
    const char* what;
    std::function<void(Rig&)> arrange;
    std::string text;
};

TEST(PipelineStart, EveryFailedStepLeavesNothingRunning) {
    const std::string no_input = "no input device matching \"Studio Mic\". Run `ombrix devices` to see the names.";
    const FailureCase cases[] = {
        {"server unreachable",
         [](Rig& r) {
             // The replacement adds the context itself, so the expected text also shows that the
             // start passes a connect error on without a prefix of its own.
             r.deps.connect = []() -> Result<std::unique_ptr<audio::AudioHost>> {
                 return context<std::unique_ptr<audio::AudioHost>>(fail("Connection refused"),
                                                                   "connecting to the sound server");
             };
         },
         "connecting to the sound server: Connection refused"},
        {"input missing", [](Rig& r) { r.cfg.input_name = "Studio Mic"; }, no_input},
        {"output missing", [](Rig& r) { r.cfg.output_name = "Speakers"; },
         "no output device matching \"Speakers\". Run `ombrix devices` to see the names."},
        {"recorder refused",
         [](Rig& r) { r.deps.start_recorder = []() -> Result<RecorderAttachment> { return fail("Resource temporarily unavailable"); }; },
         "Resource temporarily unavailable"},
        {"processing thread gone before its reply",
         [](Rig& r) {
             // The thread does nothing and ends at once, and the inputs it owns are destroyed
             // without a reply. The start has to notice this and must not wait forever. Holding
             // the inputs in a shared pointer keeps the lambda copyable even if they are not.
             r.deps.spawn_processing = [](ProcessingInputs in) {
                 return NamedThread::spawn("ombrix-processing", [in = std::make_shared<ProcessingInputs>(std::move(in))] {});
             };
         },
         "processing thread stopped while loading models"},
        {"cable stream refused", [](Rig& r) { r.audio.fake->refuse_next_open("CABLE Input", "Access denied"); },
         "opening CABLE Input: Access denied"},
        {"monitor stream refused", [](Rig& r) { r.audio.fake->refuse_next_open("Headphones", "Access denied"); },
         "opening Headphones: Access denied"},
        {"input stream refused", [](Rig& r) { r.audio.fake->refuse_next_open("USB Mic", "Access denied"); },
         "opening USB Mic: Access denied"},
        {"stream start refused", [](Rig& r) { *r.audio.refuse_start_on = "USB Mic"; },
         "starting audio stream: the device is busy"},
        {"capture thread failed", [](Rig& r) { r.cfg.input_mode = InputMode::LowLatency; },
         "capture thread stopped while opening the mic"},
        // No capture device is looked up in driver mode: the driver decides, at the very end.
        {"driver missing",
         [](Rig& r) {
             // "Scarlett" is not among the fake devices. A lookup would fail with "no input device
             // matching", so the driver's own text proves that none took place.
             r.cfg.input_mode = InputMode::Asio;
             r.cfg.input_name = "Scarlett";
         },
         "ASIO driver \"Scarlett\" not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Rig for each case, so that a refusal arranged for one cannot reach the next.
        Rig rig;
        c.arrange(rig);
        auto r = rig.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().describe(), c.text);
        // The Rig is still alive here, so the zeros come from the start's own clean-up. The two
        // counts differ: a stream that was opened but never started shows up only in the first.
        EXPECT_EQ(*rig.audio.open_streams, 0);
        EXPECT_EQ(rig.audio.fake->running_streams(), 0u);
        EXPECT_TRUE(no_engine_threads_within(1s));
    }
}

TEST(PipelineStart, MissingMonitorStartsWithoutIt) {
    Rig rig;
    // Not a listed device. Unlike a missing input or output, this must not fail the start: the
    // monitor name stays empty and the description of the output carries the note, while the
    // status reports no error.
    rig.cfg.monitor_name = "Desk Speakers";
    auto engine = rig.start();
    ASSERT_TRUE(engine) << engine.error().describe();
    const EngineInfo& info = (*engine)->info;
    EXPECT_FALSE(info.monitor_name);
    EXPECT_EQ(info.out_desc, "2 ch, 48000 Hz, F32, buffer Default; monitor \"Desk Speakers\" not found, running without it");
    EXPECT_FALSE((*engine)->status->error_text());
    EXPECT_EQ(rig.audio.fake->running_streams(), 2u);  // cable and input
}

TEST(PipelineStart, ExclusiveCableFallsBackToSharedWhenRefused) {
    Rig rig;
    // The Rig's default cable function refuses, so this flag alone leads to the fall-back. The
    // cable then runs as an ordinary shared stream, which is why three streams are counted again.
    rig.cfg.cable_exclusive = true;
    auto engine = rig.start();
    ASSERT_TRUE(engine) << engine.error().describe();
    EXPECT_EQ((*engine)->info.out_desc, "2 ch, 48000 Hz, F32, buffer Default (shared fallback)");
    EXPECT_EQ(rig.audio.fake->running_streams(), 3u);
}

TEST(PipelineStart, ExclusiveCableAndDeviceCaptureThreadsAreJoinedAtTeardown) {
    Rig rig;
    rig.cfg.cable_exclusive = true;
    rig.cfg.input_mode = InputMode::Exclusive;
    auto cable_stopped = std::make_shared<std::atomic<bool>>(false);
    auto capture_stopped = std::make_shared<std::atomic<bool>>(false);
    // Starts as a mode other than the configured one, so the check further down passes only if the
    // capture function was called with the right value.
    auto seen_mode = std::make_shared<InputMode>(InputMode::Standard);
    auto seen_device = std::make_shared<std::string>();
    rig.deps.paths.start_cable_render = [cable_stopped](std::string, RingConsumer, std::uint64_t latency, SharedStatus,
                                                        StopFlag stop) -> std::expected<DeviceThreadStart, CableRenderRefusal> {
        EXPECT_EQ(latency, 288u);
        return device_thread("ombrix-cable-out", stop, "exclusive, 32-bit float, 480 frames (10.00 ms)", cable_stopped);
    };
    rig.deps.paths.start_wasapi_capture = [=](std::string device, InputMode mode, CaptureState,
                                              StopFlag stop) -> Result<DeviceThreadStart> {
        *seen_mode = mode;
        *seen_device = device;
        return device_thread("ombrix-capture", stop, "exclusive, 24-bit, 1 ch", capture_stopped);
    };
    auto engine = rig.start();
    ASSERT_TRUE(engine) << engine.error().describe();
    // The texts returned with the device threads are reported as they are, with nothing added.
    EXPECT_EQ((*engine)->info.out_desc, "exclusive, 32-bit float, 480 frames (10.00 ms)");
    EXPECT_EQ((*engine)->info.in_desc, "exclusive, 24-bit, 1 ch");
    EXPECT_EQ(*seen_mode, InputMode::Exclusive);
    EXPECT_EQ(*seen_device, "USB Mic");  // the listed name, not the stored one
    // The cable and the microphone now run on their own threads and open no stream on the fake
    // host.
    EXPECT_EQ(rig.audio.fake->running_streams(), 1u);  // the monitor only
    EXPECT_TRUE(has_thread("ombrix-cable-out"));

    engine->reset();
    // Each flag is set by its thread after it has seen the stop. Finding both set straight after
    // the reset shows that teardown raised the stop flag and waited for the threads.
    EXPECT_TRUE(cable_stopped->load());
    EXPECT_TRUE(capture_stopped->load());
    EXPECT_TRUE(no_engine_threads_within(1s));
}

TEST(PipelineStart, DriverModeLooksUpNoCaptureDevice) {
    Rig rig;
    rig.cfg.input_mode = InputMode::Asio;
    // No fake device has this name, so a start that looked it up would fail. It is also reported
    // back exactly as configured.
    rig.cfg.input_name = "JACK";
    rig.cfg.asio_buffer = 256;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto seen_buffer = std::make_shared<std::optional<std::uint32_t>>();
    rig.deps.paths.start_asio_capture = [=](std::string name, std::optional<std::uint32_t> buffer, CaptureState,
                                            StopFlag stop) -> Result<DeviceThreadStart> {
        *seen_buffer = buffer;
        return device_thread("ombrix-asio", stop, fmt::format("ASIO 2 ch, 48000 Hz, buffer {}", *buffer), stopped);
    };
    auto engine = rig.start();
    ASSERT_TRUE(engine) << engine.error().describe();
    EXPECT_EQ((*engine)->info.in_name, "JACK");
    EXPECT_EQ((*engine)->info.in_desc, "ASIO 2 ch, 48000 Hz, buffer 256");
    EXPECT_EQ(*seen_buffer, std::optional<std::uint32_t>(256));
    engine->reset();
    EXPECT_TRUE(stopped->load());
}

TEST(PipelineStart, LoadingLineOnlyWhenAModelLoads) {
    const std::string line = "Loading noise suppression models (DeepFilterNet3 takes a few seconds)…";
    NsBackend built;
    // One byte is enough, since the cases below differ only in whether the archive is empty. The
    // array is static because the span returned does not own it.
    built.best_archive = built.fast_archive = [] {
        static const std::uint8_t blob[1] = {1};
        return std::span<const std::uint8_t>(blob);
    };
    NsBackend missing;
    missing.best_archive = missing.fast_archive = [] { return std::span<const std::uint8_t>(); };
    // The mode is streamed into the message because a failure inside the loop would otherwise not
    // tell which value broke.
    for (std::uint32_t mode : {2u, 3u, 4u, 6u}) EXPECT_EQ(models_loading_line(true, mode, built), line) << mode;
    for (std::uint32_t mode : {0u, 1u, 7u}) EXPECT_EQ(models_loading_line(true, mode, built), "") << mode;
    // Mode 3 gives the line in the loop above. Here it gives none, first because models are
    // disabled and then because the archives are empty, so each condition is shown to matter by
    // itself.
    EXPECT_EQ(models_loading_line(false, 3, built), "");
    EXPECT_EQ(models_loading_line(true, 3, missing), "");
}

}  // namespace
}  // namespace ombrix
