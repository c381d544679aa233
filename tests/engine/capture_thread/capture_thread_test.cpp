/*
 * Runs the real capture thread against fake endpoints and checks how a device is chosen and
 * opened, how packets become samples, and when the thread recovers or gives up. A test describes
 * an endpoint, starts the thread, queues packets or read errors, and then signals events or
 * advances the fake clock. The thread works concurrently, so results are polled through the shared
 * status and the endpoint log before they are compared. Setting the shared stop flag ends the
 * thread, and joining it makes its final state readable.
 */
#include "engine/capture_thread/capture_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/alloc_counter.hpp"
#include "platform/audio/endpoint/fake_endpoints.hpp"

#include "../../support/poll.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using audio::EndpointError;
using audio::EndpointFault;
using audio::EndpointFlow;
using audio::FakeEndpoints;
using audio::FakeEndpointSpec;
using audio::make_format;

using test::poll_until;
using test::StopOnExit;

// Lays samples out low byte first, as the 16-bit packets expect. For example, -16384 is 0xC000 and
// becomes 00 C0.
std::vector<unsigned char> i16_bytes(std::initializer_list<std::int16_t> v) {
    std::vector<unsigned char> out;
    for (auto x : v) {
        out.push_back(static_cast<unsigned char>(x & 0xFF));
        out.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
    }
    return out;
}

// Keeps the test's ends of everything shared with the capture thread. The rings are filled in by
// start, so drain is only useful after that call.
struct Rig {
    std::shared_ptr<FakeEndpoints> fake = std::make_shared<FakeEndpoints>();
    SharedParams params = std::make_shared<EngineParams>();
    SharedStatus status = std::make_shared<EngineStatus>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    RingConsumer input;
    RingConsumer raw;

    // Builds fresh rings and hands their producer ends to the thread with the state. The drop
    // counter and the parker are throwaways here, and the direct monitor producer is left
    // default-constructed, because these tests read only the input ring and the status.
    Result<CaptureThreadHandle> start(std::string_view name, InputMode mode) {
        auto [ip, ic] = sample_ring_new(kInputRingCapacity);
        auto [rp, rc] = sample_ring_new(kRecorderRingCapacity);
        input = std::move(ic);
        raw = std::move(rc);
        auto st = capture_state_new(params, status, std::move(ip),
                                    RecorderTap{std::move(rp), std::make_shared<std::atomic<std::uint64_t>>(0)},
                                    std::make_shared<Parker>(), RingProducer{});
        return start_wasapi_capture(fake, name, mode, std::move(st), stop);
    }
    // Pops on the test thread while the capture thread may still be pushing, so callers poll for
    // the expected callback count first.
    std::vector<float> drain() {
        std::vector<float> out;
        while (auto v = input.pop()) out.push_back(*v);
        return out;
    }
};

// With no accepts given the function stays empty, and such an endpoint still opens at 32 bits in
// exclusive mode, as StatusTexts shows. Passing one restricts which formats the device takes.
FakeEndpointSpec mic(std::string name, std::function<bool(const audio::EndpointFormat&)> accepts = {}) {
    auto s = audio::fake_endpoint(std::move(name), EndpointFlow::Capture);
    s.accepts = std::move(accepts);
    return s;
}

// Both the container size and the valid bits must match, so 24 bits in a 32-bit container does not
// pass for packed 24-bit.
bool only_bits(const audio::EndpointFormat& f, int container, int valid) {
    return f.subformat == audio::kSubtypePcm && f.bits_per_sample == container && f.valid_bits == valid;
}

// The container decides the sample type: 24 valid bits in 32 are read as I32, while a 24-bit
// container needs the packed reader. Sizes without a reader, such as 8-bit integer and 64-bit
// float, give an error naming the kind and width.
TEST(CaptureFormats, SampleTypes) {
    EXPECT_EQ(*capture_sample_format(make_format(2, 32, 32, true)), DeviceSampleType::F32);
    EXPECT_EQ(*capture_sample_format(make_format(2, 32, 24, false)), DeviceSampleType::I32);
    EXPECT_EQ(*capture_sample_format(make_format(2, 24, 24, false)), DeviceSampleType::I24Packed);
    EXPECT_EQ(*capture_sample_format(make_format(2, 16, 16, false)), DeviceSampleType::I16);
    EXPECT_EQ(capture_sample_format(make_format(1, 8, 8, false)).error().describe(), "unsupported capture format Int 8-bit");
    EXPECT_EQ(capture_sample_format(make_format(1, 64, 64, true)).error().describe(),
              "unsupported capture format Float 64-bit");
}

TEST(CaptureOpen, ExactNameWinsThenContainment) {
    struct Case {
        const char* wanted;
        const char* opened;
    };
    // "USB Mic" is added first and is contained in both wanted names. The first case must still
    // open "USB Mic 2", because an exact match beats containment. The second has no exact match,
    // so ignoring case it takes "USB Mic", the earlier of two contained names, not the longer one.
    for (const Case c : {Case{"USB Mic 2", "USB Mic 2"}, Case{"usb mic 2 (x)", "USB Mic"}}) {
        Rig rig;
        rig.fake->add(mic("USB Mic"));
        rig.fake->add(mic("USB Mic 2"));
        auto h = rig.start(c.wanted, InputMode::Exclusive);
        // Declared after h, so it is destroyed before h, also when a failed ASSERT returns early
        // from the test.
        StopOnExit guard{rig.stop};
        ASSERT_TRUE(h) << h.error().describe();
        EXPECT_EQ(rig.fake->log(c.opened).activations, 1) << c.wanted;
        // The sum shows that the device not chosen was never activated, not even on trial.
        EXPECT_EQ(rig.fake->log("USB Mic").activations + rig.fake->log("USB Mic 2").activations, 1);
        rig.stop->store(true);
    }
}

TEST(CaptureOpen, StatusTexts) {
    {
        Rig rig;
        auto s = mic("Mic");
        // The status text follows from these numbers at 48 kHz: 128 frames last 2.67 ms and the
        // default of 480 lasts 10 ms. The stream must be initialized with 128, the smallest of
        // them.
        s.engine = {480, 480, 128, 480};
        rig.fake->add(s);
        auto h = rig.start("Mic", InputMode::LowLatency);
        StopOnExit guard{rig.stop};
        ASSERT_TRUE(h) << h.error().describe();
        EXPECT_EQ(h->status_text, "low-latency shared, 128 frames (2.67 ms; server default 10.00 ms)");
        EXPECT_EQ(rig.fake->log("Mic").shared_init_frames, std::vector<std::uint32_t>{128});
        rig.stop->store(true);
    }
    {
        Rig rig;
        // Only packed 24-bit is accepted, so the opener has to keep asking until it offers that
        // format. The log shows four formats probed in all.
        rig.fake->add(mic("Mic", [](const audio::EndpointFormat& f) { return only_bits(f, 24, 24); }));
        auto h = rig.start("Mic", InputMode::Exclusive);
        StopOnExit guard{rig.stop};
        ASSERT_TRUE(h) << h.error().describe();
        EXPECT_EQ(h->status_text, "exclusive, 24-bit, period 4.00 ms");
        // The period is in units of 100 ns: 40000 is 4 ms, or 192 frames at 48 kHz.
        EXPECT_EQ(rig.fake->log("Mic").exclusive_init_periods, std::vector<std::int64_t>{40000});
        EXPECT_EQ(rig.fake->log("Mic").probed.size(), 4u);
        rig.stop->store(true);
    }
    {
        // A refused period: the size the device names is tried on a new client.
        Rig rig;
        auto s = mic("Mic");
        s.exclusive_init_results = {EndpointError{EndpointFault::Failed, "not aligned"}};
        // The first initialization fails and the device names 160 frames, which is 3.33 ms at 48
        // kHz. The second activation in the log is the new client that the retry needs.
        s.refused_buffer_frames = 160;
        rig.fake->add(s);
        auto h = rig.start("Mic", InputMode::Exclusive);
        StopOnExit guard{rig.stop};
        ASSERT_TRUE(h) << h.error().describe();
        EXPECT_EQ(h->status_text, "exclusive, 32-bit, period 3.33 ms");
        EXPECT_EQ(rig.fake->log("Mic").activations, 2);
        rig.stop->store(true);
    }
}

TEST(CaptureOpen, Failures) {
    // Shared by two cases below: a first attempt that fails with no size to retry, and a retry
    // that fails in its turn.
    const std::string busy_text =
        "couldn't open \"Mic\" in exclusive mode (busy). Close other apps using the mic, or allow exclusive control in "
        "Sound settings > the mic > Properties > Advanced, or use Low-latency mode.";
    struct Case {
        InputMode mode;
        const char* name;
        // Changes the endpoint before it is added to the fake, since the description is handed
        // over at that point.
        std::function<void(FakeEndpointSpec&)> setup;
        std::string error;
    };
    // Each case breaks one thing, from the name lookup through the mode, the mix format and
    // activation to initialization. The thread must not start, and the error has to say what the
    // user can do or pass on the device's own text.
    const Case cases[] = {
        {InputMode::Exclusive, "Line", [](FakeEndpointSpec&) {},
         "can't find the mic \"Line\" in the sound server's device list"},
        {InputMode::Standard, "Mic", [](FakeEndpointSpec&) {}, "this mode uses the normal audio path"},
        {InputMode::Asio, "Mic", [](FakeEndpointSpec&) {}, "this mode uses the normal audio path"},
        {InputMode::LowLatency, "Mic", [](FakeEndpointSpec& s) { s.mix = make_format(2, 32, 32, true, 44100); },
         "\"Mic\" runs at 44100 Hz. Set it to 48000 Hz in the sound server's settings."},
        {InputMode::LowLatency, "Mic",
         [](FakeEndpointSpec& s) { s.shared_init_error = EndpointError{EndpointFault::Failed, "no"}; },
         "low-latency mode not available on this device: no"},
        {InputMode::Exclusive, "Mic", [](FakeEndpointSpec& s) { s.accepts = [](const audio::EndpointFormat&) { return false; }; },
         "\"Mic\" does not accept 48 kHz in exclusive mode. Try Low-latency mode."},
        {InputMode::Exclusive, "Mic",
         [](FakeEndpointSpec& s) { s.exclusive_init_results = {EndpointError{EndpointFault::Failed, "busy"}}; },
         busy_text},
        {InputMode::Exclusive, "Mic",
         [](FakeEndpointSpec& s) {
             // The two attempts fail with different texts. The expected message carries "busy", so
             // the error of the retry is reported and not that of the first try.
             s.exclusive_init_results = {EndpointError{EndpointFault::Failed, "first"},
                                         EndpointError{EndpointFault::Failed, "busy"}};
             // Naming a size is what triggers the second attempt. The case above names none, and
             // its single failure is final.
             s.refused_buffer_frames = 480;
         },
         busy_text},
        {InputMode::Exclusive, "Mic", [](FakeEndpointSpec& s) { s.mix.tag = 0x55; }, "Could not find a compatible format"},
        {InputMode::Exclusive, "Mic",
         [](FakeEndpointSpec& s) { s.activate_error = EndpointError{EndpointFault::Failed, "no hardware"}; },
         "no hardware"},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto s = mic("Mic");
        c.setup(s);
        rig.fake->add(s);
        auto h = rig.start(c.name, c.mode);
        StopOnExit guard{rig.stop};
        // A start that wrongly succeeds ends the test here, labelled with the error that was
        // expected, before error() is called on a value.
        ASSERT_FALSE(h) << c.error;
        EXPECT_EQ(h.error().describe(), c.error);
    }
}

TEST(CaptureOpen, RateRefusalIsLowLatencyOnly) {
    Rig rig;
    auto s = mic("Mic");
    // The same 44100 Hz mix makes low-latency mode refuse the device. Exclusive mode does not run
    // at the mix rate, so it opens at 48000 Hz regardless.
    s.mix = make_format(2, 32, 32, true, 44100);
    rig.fake->add(s);
    auto h = rig.start("Mic", InputMode::Exclusive);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h) << h.error().describe();
    EXPECT_EQ(rig.fake->log("Mic").initialized_format->sample_rate, 48000u);
    rig.stop->store(true);
}

TEST(CaptureOpen, PlainMixFormatCountsAsItsExtensibleForm) {
    Rig rig;
    auto s = mic("Mic");
    s.mix = make_format(1, 16, 16, false);
    // Turns the format into the plain PCM form: the fields that only the extensible form has are
    // cleared. The opener must fill them in again, giving the PCM subformat and a channel mask of
    // 1 for mono.
    s.mix.tag = audio::kFormatTagPcm;
    s.mix.valid_bits = 0;
    s.mix.channel_mask = 0;
    s.mix.subformat = {};
    rig.fake->add(s);
    auto h = rig.start("Mic", InputMode::LowLatency);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h) << h.error().describe();
    auto used = *rig.fake->log("Mic").initialized_format;
    EXPECT_EQ(used.tag, audio::kFormatTagExtensible);
    EXPECT_EQ(used.subformat, audio::kSubtypePcm);
    EXPECT_EQ(used.channel_mask, 1u);
    // Delivering a packet proves that the rebuilt format also selects the right reader: 16384 /
    // 32768 is 0.5 and -32768 gives -1.
    rig.fake->queue_packet("Mic", 2, 0, i16_bytes({16384, -32768}));
    rig.fake->signal("Mic");
    ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() == 1; }));
    EXPECT_EQ(rig.drain(), (std::vector<float>{0.5f, -1.0f}));
    rig.stop->store(true);
}

TEST(CaptureLoop, PacketsFlagsAndModes) {
    Rig rig;
    rig.fake->add(mic("Mic", [](const audio::EndpointFormat& f) { return only_bits(f, 16, 16); }));
    auto h = rig.start("Mic", InputMode::Exclusive);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    // Stereo 16-bit; channel 1 is picked.
    rig.fake->queue_packet("Mic", 2, 0, i16_bytes({8192, 1, -16384, 2}));
    // The bytes hold 1000s on purpose. The silent flag must win over the data, so two zeros are
    // expected in the output.
    rig.fake->queue_packet("Mic", 2, audio::kPacketSilent, i16_bytes({1000, 1000, 1000, 1000}));
    // The discontinuity flag does not discard the packet: 4096 / 32768 arrives as 0.125.
    rig.fake->queue_packet("Mic", 1, audio::kPacketDiscontinuity, i16_bytes({4096, 0}));
    rig.fake->signal("Mic");
    ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() == 1; }));
    // Three packets are waiting but only one event has been sent so far, so the count stood at 1.
    // Two more events release the other two.
    rig.fake->signal("Mic", 2);  // exclusive: one packet per event
    ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() == 3; }));
    // The second channel's values 1 and 2 would show up here if the wrong channel were picked.
    EXPECT_EQ(rig.drain(), (std::vector<float>{0.25f, -0.5f, 0.0f, 0.0f, 0.125f}));
    // in_frames holds the size of the latest block, a single frame, and not a running total of 5.
    EXPECT_EQ(rig.status->in_frames.load(), 1u);
    EXPECT_EQ(rig.status->in_channels.load(), 2u);
    rig.stop->store(true);
    // The device is stopped and released by the end of the thread, so the log is read only after
    // the join.
    h->thread.join();
    EXPECT_TRUE(rig.fake->log("Mic").stopped);
    EXPECT_EQ(rig.fake->log("Mic").live_clients, 0);
}

TEST(CaptureLoop, LowLatencyReadsEveryWaitingPacketPerEvent) {
    Rig rig;
    auto s = mic("Mic");
    s.mix = make_format(1, 16, 16, false);
    rig.fake->add(s);
    auto h = rig.start("Mic", InputMode::LowLatency);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    // Three packets share the single event below. If the thread read one per event, as in
    // exclusive mode, the count would stay at 1 and the poll would fail.
    for (std::int16_t v : {1, 2, 3}) rig.fake->queue_packet("Mic", 1, 0, i16_bytes({v}));
    rig.fake->signal("Mic");
    ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() == 3; }));
    EXPECT_EQ(rig.fake->log("Mic").packets_read, 3u);
    rig.stop->store(true);
}

TEST(CaptureLoop, OversizedPacketIsAReadFailure) {
    Rig rig;
    auto s = mic("Mic");
    s.mix = make_format(1, 16, 16, false);
    s.engine = {480, 480, 128, 480};
    rig.fake->add(s);
    auto h = rig.start("Mic", InputMode::LowLatency);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    testing::internal::CaptureStderr();
    // The message gives room for 512 samples, and 513 mono frames need one more. The packet must
    // be refused before it is converted, since it would run past the buffer.
    rig.fake->queue_packet("Mic", 513, 0, {});
    rig.fake->queue_packet("Mic", 1, 0, i16_bytes({3}));
    // Two events, so that the good packet behind the failed one can still be read. Its callback
    // shows that one failure does not end the capture.
    rig.fake->signal("Mic", 2);
    ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() == 1; }));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[capture] Wrong length of data, got 512, expected at least 513"),
              std::string::npos);
    EXPECT_FALSE(rig.status->has_error());
    rig.stop->store(true);
}

// Five plain read failures in a row end the capture, while any successful read, even an empty
// packet, starts the count again. DeviceLost and NotRunning end it at the first error. A text
// already stored in the status is kept.
TEST(CaptureLoop, RepeatedFailuresAndDeviceLoss) {
    const EndpointError plain{EndpointFault::Failed, "glitch"};
    struct Case {
        const char* what;
        std::function<void(FakeEndpoints&)> script;
        // How many times the event is signalled. Each signal allows one read in exclusive mode, so
        // four errors, a packet and four more errors need 9. Removing the device needs none.
        int events;
        std::optional<std::string> error;  // absent: still capturing
        const char* earlier = nullptr;     // a text stored before the failure
        std::uint64_t packets = 0;         // delivered by the script
    };
    // The first two cases queue eight failures in total, which passes the limit of five unless the
    // packet in the middle resets the count. In the third case the stored text comes from the
    // fifth error, not from the earlier ones.
    const Case cases[] = {
        {"four failures then an empty packet",
         [&](FakeEndpoints& f) {
             for (int i = 0; i < 4; ++i) f.queue_read_error("Mic", plain);
             f.queue_packet("Mic", 0, 0, {});
             for (int i = 0; i < 4; ++i) f.queue_read_error("Mic", plain);
         },
         9, std::nullopt},
        {"four failures then a packet",
         [&](FakeEndpoints& f) {
             for (int i = 0; i < 4; ++i) f.queue_read_error("Mic", plain);
             f.queue_packet("Mic", 1, 0, i16_bytes({1, 1}));
             for (int i = 0; i < 4; ++i) f.queue_read_error("Mic", plain);
         },
         9, std::nullopt, nullptr, 1},
        {"five failures",
         [&](FakeEndpoints& f) {
             for (int i = 0; i < 4; ++i) f.queue_read_error("Mic", plain);
             f.queue_read_error("Mic", EndpointError{EndpointFault::Failed, "fifth"});
         },
         5, "Microphone disconnected (fifth)"},
        {"device lost at once",
         [&](FakeEndpoints& f) { f.queue_read_error("Mic", EndpointError{EndpointFault::DeviceLost, "unplugged"}); }, 1,
         "Microphone disconnected (unplugged)"},
        {"not running at once",
         [&](FakeEndpoints& f) { f.queue_read_error("Mic", EndpointError{EndpointFault::NotRunning, "stopped"}); }, 1,
         "Microphone disconnected (stopped)"},
        {"removed device", [&](FakeEndpoints& f) { f.remove("Mic"); }, 0,
         "Microphone disconnected (the device went away)"},
        {"an earlier text stays",
         [&](FakeEndpoints& f) { f.queue_read_error("Mic", EndpointError{EndpointFault::DeviceLost, "unplugged"}); }, 1,
         "cable stream error: x", "cable stream error: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.fake->add(mic("Mic"));
        auto h = rig.start("Mic", InputMode::Exclusive);
        StopOnExit guard{rig.stop};
        ASSERT_TRUE(h);
        // Stored after the start and before the script, so the failure finds a text already in
        // place.
        if (c.earlier) rig.status->set_error(c.earlier);
        testing::internal::CaptureStderr();
        c.script(*rig.fake);
        // Exclusive mode reads one packet per event.
        rig.fake->signal("Mic", c.events);
        if (c.error) {
            // Waiting for the error alone is not enough. When an earlier text is set, has_error is
            // true from the beginning, so only the released client shows that the thread has dealt
            // with the failure.
            ASSERT_TRUE(poll_until([&] { return rig.status->has_error() && rig.fake->log("Mic").live_clients == 0; }));
            EXPECT_EQ(*rig.status->error_text(), *c.error);
        } else {
            // Still reading: a later packet is delivered.
            rig.fake->queue_packet("Mic", 1, 0, i16_bytes({2, 2}));
            // One more event for one more packet. The total read must be the script's packets plus
            // this one; the empty packet does not count, which is why its case leaves packets at
            // 0.
            rig.fake->signal("Mic", 1);
            ASSERT_TRUE(poll_until([&] { return rig.fake->log("Mic").packets_read == c.packets + 1 &&
                                                rig.status->in_callbacks.load() >= 1; }));
            EXPECT_FALSE(rig.status->has_error());
        }
        testing::internal::GetCapturedStderr();
        rig.stop->store(true);
    }
}

TEST(CaptureLoop, CapturingAllocatesNothing) {
    Rig rig;
    rig.fake->add(mic("Mic"));
    // Set before start so that the hook is in place when the capture thread comes up. Watching
    // that thread alone keeps the test's own allocations out of the count.
    rig.fake->set_thread_hook([] { alloc_counter::watch_this_thread(true); });
    auto h = rig.start("Mic", InputMode::Exclusive);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    rig.fake->advance(0.01);
    ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() >= 3; }));
    // Guards against a test that passes because nothing is being watched: the setup allocations
    // must have been seen before the counter is reset.
    EXPECT_GT(alloc_counter::count(), 0u) << "the buffers made after starting are seen";
    alloc_counter::reset();
    // Each 10 ms step is 480 frames, or three periods of 160. Waiting for all three before the
    // next step means that the final count covers 60 periods of real work.
    for (int i = 0; i < 20; ++i) {
        const auto before = rig.status->in_callbacks.load();
        rig.fake->advance(0.01);
        ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() >= before + 3; }));
        // Keeps the ring from filling up over the rounds. The vector it builds is allocated on the
        // test thread and is not counted.
        rig.drain();
    }
    EXPECT_EQ(alloc_counter::count(), 0u);
    rig.stop->store(true);
    h->thread.join();
}

// No event is ever signalled, so a thread that waited for one without a limit would hang in the
// join. It has to notice the stop flag by itself within 2 s.
TEST(CaptureLoop, StopWithoutPacketsEndsPromptly) {
    Rig rig;
    rig.fake->add(mic("Mic"));
    auto h = rig.start("Mic", InputMode::Exclusive);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    const auto t0 = std::chrono::steady_clock::now();
    rig.stop->store(true);
    h->thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A mono float mic whose clock delivers 0.25 in every sample.
void add_steady_float_mic(Rig& rig) {
    auto s = mic("Mic");
    s.mix = make_format(1, 32, 32, true);
    rig.fake->add(s);
    rig.fake->set_capture_source("Mic", [](std::span<unsigned char> b) {
        const float v = 0.25f;
        // The bound i + 4 <= size keeps the last copy inside the span, even if its length is not a
        // multiple of 4.
        for (std::size_t i = 0; i + 4 <= b.size(); i += 4) std::memcpy(b.data() + i, &v, 4);
    });
}

TEST(CaptureLoop, TheClockDrivesWholePeriods) {
    Rig rig;
    add_steady_float_mic(rig);
    auto h = rig.start("Mic", InputMode::Exclusive);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    // 0.1 s at 48 kHz is 4800 frames, which makes 30 periods of 160. Nothing is drained meanwhile,
    // so the input ring has to hold all 4800 samples.
    rig.fake->advance(0.1);
    ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() == 30; }));  // 160-frame periods
    EXPECT_EQ(rig.status->in_frames.load(), 160u);
    EXPECT_EQ(rig.status->in_peak.load(), 0.25f);
    EXPECT_EQ(rig.drain().size(), 30u * 160u);
    rig.stop->store(true);
}

// An overrun or a suspend stops the device; the thread prepares and starts it again and the
// clock's periods come through as before.
TEST(CaptureLoop, CapturesOnAfterAnXrunOrASuspend) {
    Rig rig;
    add_steady_float_mic(rig);
    auto h = rig.start("Mic", InputMode::Exclusive);
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    testing::internal::CaptureStderr();
    std::uint64_t want = 0;
    int recoveries = 0;
    // Covers both ways of stopping in one run, so the second recovery starts from a stream that
    // has already been recovered once.
    for (const auto stop_as : {audio::FakePcmState::Xrun, audio::FakePcmState::Suspended}) {
        rig.fake->advance(0.02);
        // 0.02 s is 960 frames, or six periods. The total goes 6, 12, 18, and reaching it exactly
        // shows that no period is lost or repeated around a stop.
        want += 6;
        ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() == want; }));
        rig.fake->stop_stream("Mic", stop_as);
        ++recoveries;
        // The device must be running again before the clock moves on, or the periods of the next
        // step could fall while it is stopped. The log counts recoveries over the whole run, so 1
        // is expected first and then 2.
        ASSERT_TRUE(poll_until([&] {
            const auto log = rig.fake->log("Mic");
            return log.recoveries == recoveries && log.state == audio::FakePcmState::Running;
        }));
    }
    rig.fake->advance(0.02);
    want += 6;
    ASSERT_TRUE(poll_until([&] { return rig.status->in_callbacks.load() == want; }));
    EXPECT_FALSE(rig.status->has_error());
    rig.stop->store(true);
    // Joining first ensures that the thread has finished writing before the captured text is read.
    h->thread.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[capture] the stream ran dry\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[capture] the stream was suspended\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace ombrix
