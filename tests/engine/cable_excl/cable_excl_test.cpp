/*
 * Checks exclusive-mode output to a virtual cable without a sound device. The first tests cover
 * the helpers: sample conversion, candidate formats, period alignment, endpoint lookup and the
 * policy for device faults. The others start the real render thread on FakeEndpoints through Rig:
 * a test pushes samples into the ring, advances the fake's clock or signals its event, and polls
 * the fake's log until the thread has responded. Opening writes one buffer of silence, so buffer
 * counts start at 1. Stderr is read only after the thread has been joined, because repeat counts
 * are written as it ends.
 */
#include "engine/cable_excl/cable_excl.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "common/alloc_counter.hpp"
#include "engine/cable_excl/device_faults.hpp"
#include "engine/capture/sample_formats.hpp"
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

TEST(CableFormats, RenderFrameStoresEverySampleTypeInEveryChannel) {
    struct Case {
        DeviceSampleType type;
        float sample;
        std::vector<unsigned char> bytes;
    };
    // Samples are limited to -1..1 before they are stored, floats included: 2.0f is written as
    // 1.0f, bytes 00 00 80 3F. Integers scale by half their range and stop at the top value, so
    // 0.5 in 24 bits is 0x400000 while 1.0 becomes 0x7FFFFF and does not wrap to the negative end.
    // NaN is stored as silence.
    const Case cases[] = {
        {DeviceSampleType::I16, 1.5f, {0xFF, 0x7F}},
        {DeviceSampleType::I16, -1.0f, {0x00, 0x80}},
        {DeviceSampleType::I24Packed, -1.0f, {0x00, 0x00, 0x80}},
        {DeviceSampleType::I24Packed, 0.5f, {0x00, 0x00, 0x40}},
        {DeviceSampleType::I24Packed, 1.0f, {0xFF, 0xFF, 0x7F}},
        {DeviceSampleType::I16, std::numeric_limits<float>::quiet_NaN(), {0x00, 0x00}},
        {DeviceSampleType::I32, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {DeviceSampleType::I32, -2.0f, {0x00, 0x00, 0x00, 0x80}},
        {DeviceSampleType::F32, 2.0f, {0x00, 0x00, 0x80, 0x3F}},
        {DeviceSampleType::F32, -0.25f, {0x00, 0x00, 0x80, 0xBE}},
    };
    for (const auto& c : cases) {
        const std::size_t bps = device_sample_bytes(c.type);
        // Room for two frames of three channels, filled with a marker. Only frame 1 is written, so
        // a wrong offset would show up as a changed marker in frame 0.
        std::vector<unsigned char> buf(2 * 3 * bps, 0xAA);
        write_render_frame(buf.data(), 3 * bps, 3, bps, c.type, 1, c.sample);
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(std::vector<unsigned char>(buf.begin() + (3 + k) * bps, buf.begin() + (4 + k) * bps), c.bytes)
                << "type " << int(c.type) << " sample " << c.sample;
        EXPECT_EQ(buf[0], 0xAA) << "frame 0 untouched";
    }
}

TEST(CableFormats, SubformatAndRenderFormat) {
    EXPECT_EQ(*render_sample_format(make_format(2, 32, 32, true)), DeviceSampleType::F32);
    // The container decides how samples are stored, not the valid bits: 24 valid bits in a 32-bit
    // container are written as I32, and only a 24-bit container is packed.
    EXPECT_EQ(*render_sample_format(make_format(2, 32, 24, false)), DeviceSampleType::I32);
    EXPECT_EQ(*render_sample_format(make_format(2, 24, 24, false)), DeviceSampleType::I24Packed);
    EXPECT_EQ(*render_sample_format(make_format(2, 16, 16, false)), DeviceSampleType::I16);
    EXPECT_EQ(render_sample_format(make_format(2, 16, 16, true)).error().describe(),
              "unsupported render format Float 16-bit");
    // Changing the first field gives a GUID that is neither PCM nor float, and the error must
    // print it in full.
    auto odd = make_format(2, 32, 32, false);
    odd.subformat.data1 = 7;
    EXPECT_EQ(render_sample_format(odd).error().describe(),
              "Got an unknown Subformat: {00000007-0000-0010-8000-00AA00389B71}");
}

TEST(CableFormats, CandidatesFollowTheMixChannels) {
    // Index 0 is the first format tried. A mix of 20 channels gets no speaker mask, while stereo
    // gets 3, front left and front right. Entry 3 is packed 24-bit: 2 channels * 3 bytes = 6 bytes
    // a frame. A mix that reports 0 channels is treated as mono, so its 16-bit entry has frames of
    // 2 bytes.
    auto c20 = exclusive_candidates(20);
    EXPECT_EQ(c20[0].channels, 20);
    EXPECT_EQ(c20[0].channel_mask, 0u);
    auto c2 = exclusive_candidates(2);
    EXPECT_EQ(c2[0].channel_mask, 3u);
    EXPECT_EQ(c2[3].block_align, 6);
    EXPECT_EQ(c2[3].avg_bytes_per_sec, 6u * 48000u);
    EXPECT_EQ(c2[1].valid_bits, 24);
    EXPECT_EQ(c2[1].bits_per_sample, 32);
    EXPECT_EQ(exclusive_candidates(0)[4].channels, 1);
    EXPECT_EQ(exclusive_candidates(0)[4].block_align, 2);
}

TEST(CableFormats, AlignedPeriods) {
    FakeEndpoints fake;
    fake.add(audio::fake_endpoint("dev", EndpointFlow::Render));
    auto list = fake.endpoints(EndpointFlow::Render);
    auto client = fake.activate(EndpointFlow::Render, list->at(0));
    struct Case {
        std::uint16_t container;
        std::int64_t desired;
        std::int64_t period;
    };
    // Periods are in units of 100 ns. For 24-bit stereo the results are multiples of 64 frames: 10
    // ms is 480 frames, which goes down to 448 or 93333. 3 ms is 144 frames, and going down to 128
    // would pass below the minimum of 30000, so it goes up to 192 or 40000. At 32 bits both
    // lengths already fit, and a wish of 0 gives the minimum.
    for (const Case c : {Case{24, 100000, 93333}, Case{32, 100000, 100000}, Case{32, 30000, 30000},
                         Case{24, 30000, 40000}, Case{32, 0, 30000}}) {
        auto f = make_format(2, c.container, c.container, false);
        EXPECT_EQ(*aligned_period(**client, c.desired, f), c.period) << c.container << " " << c.desired;
    }
    EXPECT_EQ(frames_to_period(512), 106667);
}

TEST(CableFormats, EndpointLookup) {
    FakeEndpoints fake;
    fake.add(audio::fake_endpoint("Speakers", EndpointFlow::Render));
    fake.add(audio::fake_endpoint("Cable Input (Virtual Device)", EndpointFlow::Render));
    auto e = find_endpoint(fake, EndpointFlow::Render, "cable input");
    // The outer result reports a failed query, the inner optional a name that was not found, so
    // both have to be checked before use.
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->name, "Cable Input (Virtual Device)");
    fake.add(audio::fake_endpoint("cable input", EndpointFlow::Render));
    // A partial match at index 1 is passed over for the exact name added later at index 2, so the
    // search cannot stop at the first partial hit.
    EXPECT_EQ((*find_endpoint(fake, EndpointFlow::Render, "cable input"))->index, 2u);
    EXPECT_FALSE(*find_endpoint(fake, EndpointFlow::Render, "Headphones"));

    FakeEndpoints unnamed;
    unnamed.add(audio::fake_endpoint("Speakers", EndpointFlow::Render));
    auto hidden = audio::fake_endpoint("x", EndpointFlow::Render);
    hidden.name_readable = false;
    unnamed.add(hidden);
    unnamed.add(audio::fake_endpoint("Headphones", EndpointFlow::Render));
    EXPECT_EQ((*find_endpoint(unnamed, EndpointFlow::Render, "Headphones"))->index, 2u) << "exact wins";
    EXPECT_FALSE(*find_endpoint(unnamed, EndpointFlow::Render, "Monitor")) << "an unreadable name matches nothing";
    // The bar separates names to try: nothing matches Studio, so headphones is used, with case
    // ignored.
    EXPECT_EQ((*find_endpoint(unnamed, EndpointFlow::Render, "Studio|headphones"))->index, 2u) << "alternatives";
}

TEST(DeviceFaultPolicy, ActionsAndTheRunOfFailures) {
    using F = EndpointFault;
    struct Step {
        std::optional<EndpointError> error;  // absent: a call that went through
        FaultAction action = FaultAction::Retry;
    };
    // Failures count in a row until a call succeeds. The first run has four, none of them fatal.
    // The second is three plain failures, an xrun and another failure: the xrun asks for a restart
    // but still counts, which makes the last one the fifth and fatal. A lost or stopped device is
    // fatal at its first error, even straight after a success.
    const Step steps[] = {
        {EndpointError{F::Failed, "a"}, FaultAction::Retry},  {EndpointError{F::Failed, "a"}, FaultAction::Retry},
        {EndpointError{F::Xrun, "x"}, FaultAction::Restart},  {EndpointError{F::Failed, "a"}, FaultAction::Retry},
        {std::nullopt},                                       {EndpointError{F::Failed, "a"}, FaultAction::Retry},
        {EndpointError{F::Failed, "a"}, FaultAction::Retry},  {EndpointError{F::Failed, "a"}, FaultAction::Retry},
        {EndpointError{F::Xrun, "x"}, FaultAction::Restart},  {EndpointError{F::Failed, "a"}, FaultAction::Fatal},
        {std::nullopt},                                       {EndpointError{F::DeviceLost, "gone"}, FaultAction::Fatal},
        {std::nullopt},                                       {EndpointError{F::NotRunning, "off"}, FaultAction::Fatal},
    };
    testing::internal::CaptureStderr();
    {
        // The inner block ends the object's life before the captured text is read, since the final
        // counts are written at that point.
        DeviceFaults faults("t", "write error");
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            if (!steps[i].error) {
                faults.on_success();
                EXPECT_EQ(faults.failures_in_a_row(), 0);
                continue;
            }
            EXPECT_EQ(faults.on_error(*steps[i].error), steps[i].action) << "step " << i;
        }
    }
    // Each error once when it first comes; its repeats, good periods between them or not, are
    // counted, and the counts logged when the thread ends.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[t] write error: a\n[t] write error: x\n[t] write error: gone\n[t] write error: off\n"
              "[t] write error: a (repeated 6 more times)\n[t] write error: x (repeated 1 more times)\n");

    // Once the repeat interval has passed, the next repeat logs the count so far.
    testing::internal::CaptureStderr();
    {
        // With an interval of zero each repeat is logged at once, and the count begins again after
        // each line, so both say 1. The success in between does not make the error new again.
        DeviceFaults faults("t", "", std::chrono::seconds(0));
        const EndpointError a{F::Failed, "a"};
        (void)faults.on_error(a);
        (void)faults.on_error(a);
        faults.on_success();
        (void)faults.on_error(a);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[t] a\n[t] a (repeated 1 more times)\n[t] a (repeated 1 more times)\n");
}

// Holds one ring and what the render thread shares with the test. start() moves the consumer into
// the thread, so a Rig can be started only once; if opening fails, the consumer comes back inside
// the error.
struct Rig {
    std::shared_ptr<FakeEndpoints> fake = std::make_shared<FakeEndpoints>();
    SharedStatus status = std::make_shared<EngineStatus>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    RingProducer producer;
    RingConsumer consumer;
    Rig() {
        auto [p, c] = sample_ring_new(kCableRingCapacity);
        producer = std::move(p);
        consumer = std::move(c);
    }
    auto start(std::string_view name = "CABLE Input") {
        return start_cable_render(fake, name, std::move(consumer), 288, status, stop);
    }
    // Feeds one period of a steady 0.5 and lets the cable's clock run it.
    bool run_period() {
        // The count is read before the clock moves, or the thread might release the buffer first
        // and the wait for n + 1 would never be met. 0.01 s at 48 kHz is 480 frames, the same
        // number as is pushed.
        const std::uint64_t n = fake->log("CABLE Input").released_buffers;
        for (int i = 0; i < 480; ++i) producer.push(0.5f);
        fake->advance(0.01);
        return poll_until([&] { return fake->log("CABLE Input").released_buffers == n + 1; });
    }
};

// Without a predicate the fake takes the first format offered, 32-bit float.
FakeEndpointSpec cable(std::function<bool(const audio::EndpointFormat&)> accepts = {}) {
    auto s = audio::fake_endpoint("CABLE Input", EndpointFlow::Render);
    s.accepts = std::move(accepts);
    return s;
}

TEST(CableRender, OpensTheFirstAcceptedFormat) {
    struct Case {
        std::uint16_t container, valid;
        bool is_float;
        std::size_t probes;
        const char* status;
    };
    // The number of probes is the accepted format's place in the candidate list, which shows that
    // the search stops at the first success. Packed 24-bit gets 448 frames because 480 do not fit
    // its alignment: 448 / 48000 = 9.33 ms.
    const Case cases[] = {
        {32, 32, true, 1, "exclusive, 32-bit, 480 frames (10.00 ms)"},
        {32, 24, false, 2, "exclusive, 24-bit, 480 frames (10.00 ms)"},
        {24, 24, false, 4, "exclusive, 24-bit, 448 frames (9.33 ms)"},
        {16, 16, false, 5, "exclusive, 16-bit, 480 frames (10.00 ms)"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.fake->add(cable([&](const audio::EndpointFormat& f) {
            return f.bits_per_sample == c.container && f.valid_bits == c.valid &&
                   (f.subformat == audio::kSubtypeIeeeFloat) == c.is_float;
        }));
        auto h = rig.start();
        StopOnExit guard{rig.stop};
        ASSERT_TRUE(h) << h.error().error.describe();
        EXPECT_EQ(h->status_text, c.status);
        auto log = rig.fake->log("CABLE Input");
        EXPECT_EQ(log.probed.size(), c.probes);
        EXPECT_TRUE(log.started);
        // The pre-fill: one buffer of zeros.
        EXPECT_EQ(log.released_buffers, 1u);
        auto bytes = rig.fake->rendered("CABLE Input");
        EXPECT_EQ(bytes.size(), std::size_t(log.buffer_frames) * log.initialized_format->block_align);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }));
        // The thread owns the device client, so after the join the stream must be stopped and no
        // client left.
        rig.stop->store(true);
        h->thread.join();
        EXPECT_TRUE(rig.fake->log("CABLE Input").stopped);
        EXPECT_EQ(rig.fake->log("CABLE Input").live_clients, 0);
    }
}

TEST(CableRender, RefusedInitialisationRetriesOnANewClient) {
    // Minimum equal to the default: the aligned minimum is the same period, so the buffer size decides.
    Rig rig;
    auto spec = cable();
    spec.periods = {100000, 100000};
    spec.exclusive_init_results = {EndpointError{EndpointFault::Failed, "not aligned"}};
    // The refusal comes with a buffer size that would have worked. 512 frames at 48 kHz last
    // 10.6667 ms, so the second attempt asks for 106667.
    spec.refused_buffer_frames = 512;
    rig.fake->add(spec);
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h) << h.error().error.describe();
    auto log = rig.fake->log("CABLE Input");
    EXPECT_EQ(log.exclusive_init_periods, (std::vector<std::int64_t>{100000, 106667}));
    // Two activations, since a client whose initialisation failed is not used again.
    EXPECT_EQ(log.activations, 2);
    EXPECT_EQ(h->status_text, "exclusive, 32-bit, 512 frames (10.67 ms)");
    rig.stop->store(true);
}

TEST(CableRender, RefusedInitialisationTriesTheMinimumPeriodFirst) {
    Rig rig;
    auto spec = cable();
    // Only the first attempt fails. Here the minimum period is shorter than the default, so it is
    // tried next: 30000 is 3 ms, or 144 frames.
    spec.exclusive_init_results = {EndpointError{EndpointFault::Failed, "too long"}};
    rig.fake->add(spec);
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    EXPECT_EQ(rig.fake->log("CABLE Input").exclusive_init_periods, (std::vector<std::int64_t>{100000, 30000}));
    EXPECT_EQ(h->status_text, "exclusive, 32-bit, 144 frames (3.00 ms)");
    rig.stop->store(true);
}

TEST(CableRender, OpeningFailuresHandTheConsumerBack) {
    struct Case {
        const char* name;
        std::function<void(FakeEndpointSpec&)> setup;
        const char* error;
    };
    // With equal default and minimum periods and no suggested buffer size there is nothing left to
    // try, so the first error is reported with its prefix. Where a second attempt is made and
    // fails as well, its error is the one reported.
    const Case cases[] = {
        {"Headphones", [](FakeEndpointSpec&) {},
         "can't find the output \"Headphones\" in the sound server's device list"},
        {"CABLE Input", [](FakeEndpointSpec& s) { s.accepts = [](const audio::EndpointFormat&) { return false; }; },
         "\"CABLE Input\" does not accept 48 kHz in exclusive mode"},
        {"CABLE Input",
         [](FakeEndpointSpec& s) {
             s.periods = {100000, 100000};
             s.exclusive_init_results = {EndpointError{EndpointFault::Failed, "busy"}};
         },
         "initializing exclusive render stream: busy"},
        {"CABLE Input",
         [](FakeEndpointSpec& s) {
             s.exclusive_init_results = {EndpointError{EndpointFault::Failed, "first"},
                                         EndpointError{EndpointFault::Failed, "second"}};
         },
         "second"},
        {"CABLE Input",
         [](FakeEndpointSpec& s) {
             s.activate_error = EndpointError{EndpointFault::Failed, "\"CABLE Input\" has no hardware device"};
         },
         "\"CABLE Input\" has no hardware device"},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto spec = cable();
        c.setup(spec);
        rig.fake->add(spec);
        // These samples are queued before the start. A failed opening must give the consumer back
        // with all five still in order, so that the caller can go on using the same ring.
        for (int i = 0; i < 5; ++i) rig.producer.push(float(i));
        auto h = rig.start(c.name);
        StopOnExit guard{rig.stop};
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().error.describe(), c.error);
        ASSERT_TRUE(h.error().consumer);
        EXPECT_EQ(h.error().consumer.available(), 5u);
        EXPECT_EQ(*h.error().consumer.pop(), 0.0f);
        EXPECT_EQ(rig.fake->log("CABLE Input").live_clients, 0);
    }
}

TEST(CableRender, PlaysTheRingAndPublishesTheStatus) {
    Rig rig;
    rig.fake->add(cable([](const audio::EndpointFormat& f) { return f.bits_per_sample == 16; }));
    // Samples stored ahead of the start keep the first periods from running short, which the
    // underrun count of 0 checks below.
    for (int i = 0; i < 1000; ++i) rig.producer.push(0.5f);
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    for (std::uint64_t period = 1; period <= 10; ++period) {
        for (int i = 0; i < 480; ++i) rig.producer.push(0.5f);
        rig.fake->advance(0.01);
        // One more than the period number, because the silent buffer written at opening was
        // released first.
        ASSERT_TRUE(poll_until([&] { return rig.fake->log("CABLE Input").released_buffers == period + 1; }));
    }
    EXPECT_EQ(rig.status->cable_frames.load(), 480u);
    EXPECT_GT(rig.status->out_peak.load(), 0.4f);
    EXPECT_EQ(rig.status->cable_underruns.load(), 0u);
    auto bytes = rig.fake->rendered("CABLE Input");
    // The last period plays the steady signal, 0.5 × 32768 as the shared path converts it, in both
    // channels: within a step, since the ring is still draining its start-up excess, so the
    // resampler runs just off a ratio of 1, where its gain at DC is a hair off unity.
    const std::size_t last = bytes.size() - 4;
    const int left = bytes[last] | bytes[last + 1] << 8, right = bytes[last + 2] | bytes[last + 3] << 8;
    EXPECT_EQ(output_sample_i16(0.5f), 16384);
    EXPECT_NEAR(left, 16384, 1);
    EXPECT_EQ(right, left);
    rig.stop->store(true);
    h->thread.join();
}

TEST(CableRender, RenderingAllocatesNothing) {
    Rig rig;
    rig.fake->add(cable());
    // Keeping the rendered bytes would make the fake itself allocate on the watched thread and
    // spoil the count.
    rig.fake->keep_rendered(false);
    rig.fake->set_thread_hook([] { alloc_counter::watch_this_thread(true); });
    for (int i = 0; i < 1000; ++i) rig.producer.push(0.1f);
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    auto run_period = [&](std::uint64_t n) {
        for (int i = 0; i < 480; ++i) rig.producer.push(0.1f);
        rig.fake->advance(0.01);
        return poll_until([&] { return rig.fake->log("CABLE Input").released_buffers == n + 1; });
    };
    ASSERT_TRUE(run_period(1));
    // A count above zero here proves that the hook watches the render thread; without that, the
    // zero after the next 19 periods would mean nothing.
    EXPECT_GT(alloc_counter::count(), 0u) << "the buffers made after starting are seen";
    alloc_counter::reset();
    for (std::uint64_t n = 2; n <= 20; ++n) ASSERT_TRUE(run_period(n));
    EXPECT_EQ(alloc_counter::count(), 0u);
    rig.stop->store(true);
    h->thread.join();
}

TEST(CableRender, StopsWithinAFewWaitsWithoutEvents) {
    Rig rig;
    rig.fake->add(cable());
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    const auto t0 = std::chrono::steady_clock::now();
    // The clock is not advanced and no event is signalled, so the thread can notice the flag only
    // when a wait times out.
    rig.stop->store(true);
    h->thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // one wait is 50 ms; generous for a loaded machine
}

// The lines searched for end in a newline, so the first report of an error is not confused with
// its later "(repeated ...)" line.
std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(line, p)) != std::string::npos; ++p) ++n;
    return n;
}

TEST(CableRender, WriteErrorsKeepTheLoopRunningAndAreLoggedOnceThenCounted) {
    Rig rig;
    rig.fake->add(cable());
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    rig.fake->fail_writes("CABLE Input", EndpointError{EndpointFault::Failed, "overrun"});
    testing::internal::CaptureStderr();
    // Three failures stay below the limit of five, so the thread goes on and no error reaches the
    // status. The log shows the first and counts the other two.
    rig.fake->signal("CABLE Input", 3);
    // The pre-fill and three failed writes.
    ASSERT_TRUE(poll_until([&] { return rig.fake->log("CABLE Input").buffer_requests == 4; }));
    EXPECT_EQ(rig.status->cable_frames.load(), 480u);
    rig.fake->fail_writes("CABLE Input", std::nullopt);
    rig.fake->signal("CABLE Input", 1);
    // The silent buffer and the first write that succeeds; the failed writes released nothing.
    ASSERT_TRUE(poll_until([&] { return rig.fake->log("CABLE Input").released_buffers == 2; }));
    rig.stop->store(true);
    h->thread.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[cable-excl] write error: overrun\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "[cable-excl] write error: overrun (repeated 2 more times)\n"), 1u) << err;
    EXPECT_FALSE(rig.status->has_error());
}

TEST(CableRender, FiveFailedWritesInARowReachTheStatus) {
    Rig rig;
    rig.fake->add(cable());
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    testing::internal::CaptureStderr();
    rig.fake->fail_writes("CABLE Input", EndpointError{EndpointFault::Failed, "refused"});
    // Four failures must leave the status clear, and the fifth, signalled separately below, sets
    // it. The total of 5 requests includes the one made at opening.
    rig.fake->signal("CABLE Input", 4);
    ASSERT_TRUE(poll_until([&] { return rig.fake->log("CABLE Input").buffer_requests == 5; }));
    EXPECT_FALSE(rig.status->has_error());
    rig.fake->signal("CABLE Input", 1);
    ASSERT_TRUE(poll_until([&] { return rig.status->has_error(); }));
    EXPECT_EQ(*rig.status->error_text(), "Cable output disconnected (refused)");
    rig.stop->store(true);
    h->thread.join();
    testing::internal::GetCapturedStderr();
}

// An xrun or a suspend stops the device; the thread prepares it, writes a period of silence,
// starts it again, and the ring plays on within two periods.
TEST(CableRender, PlaysOnAfterAnXrunOrASuspend) {
    Rig rig;
    rig.fake->add(cable([](const audio::EndpointFormat& f) { return f.bits_per_sample == 16; }));
    for (int i = 0; i < 1000; ++i) rig.producer.push(0.5f);
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    auto run_period = [&] { return rig.run_period(); };
    // The last period rendered plays the steady signal (within the resampler's rounding).
    auto last_period_plays = [&] {
        // Looks at the last frame only: two 16-bit channels make 4 bytes, and the first two are
        // the left sample, low byte first. The steady 0.5 is 16384.
        const auto bytes = rig.fake->rendered("CABLE Input");
        if (bytes.size() < 4) return false;
        const auto v = std::int16_t(bytes[bytes.size() - 4] | bytes[bytes.size() - 3] << 8);
        return std::abs(v - 16384) < 64;
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_period());
    ASSERT_TRUE(last_period_plays());

    testing::internal::CaptureStderr();
    int recoveries = 0;
    for (const auto stop_as : {audio::FakePcmState::Xrun, audio::FakePcmState::Suspended, audio::FakePcmState::Xrun}) {
        SCOPED_TRACE(int(stop_as));
        rig.fake->stop_stream("CABLE Input", stop_as);
        ++recoveries;
        // Waits for the running state as well as the count, so that the next period is not clocked
        // into a stream still being restarted.
        ASSERT_TRUE(poll_until([&] {
            const auto log = rig.fake->log("CABLE Input");
            return log.recoveries == recoveries && log.state == audio::FakePcmState::Running;
        }));
        EXPECT_FALSE(last_period_plays()) << "the refill is silence";
        int periods = 0;
        while (periods < 2 && !last_period_plays()) {
            ASSERT_TRUE(run_period());
            ++periods;
        }
        EXPECT_TRUE(last_period_plays()) << "still silent two periods after the restart";
        EXPECT_LE(periods, 2);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_period());
        EXPECT_TRUE(last_period_plays());
    }
    // The opening and three restarts.
    EXPECT_EQ(rig.fake->log("CABLE Input").starts, 4);
    EXPECT_FALSE(rig.status->has_error());

    // A device that is gone cannot be restarted, so this error reaches the status at once, unlike
    // the three stops before it.
    rig.fake->remove("CABLE Input");
    ASSERT_TRUE(poll_until([&] { return rig.status->has_error(); }));
    EXPECT_EQ(*rig.status->error_text(), "Cable output disconnected (the device went away)");
    rig.stop->store(true);
    h->thread.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[cable-excl] write error: the stream ran dry\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "[cable-excl] write error: the stream ran dry (repeated 1 more times)\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "[cable-excl] write error: the stream was suspended\n"), 1u) << err;
}

// A restart that keeps failing is tried again every turn, each failed turn counted once, and
// the fifth bad turn in a row reaches the status.
TEST(CableRender, RestartThatKeepsFailingCountsEachTurnOnce) {
    Rig rig;
    rig.fake->add(cable());
    for (int i = 0; i < 1000; ++i) rig.producer.push(0.5f);
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t n = rig.fake->log("CABLE Input").released_buffers;
        rig.fake->advance(0.01);
        ASSERT_TRUE(poll_until([&] { return rig.fake->log("CABLE Input").released_buffers == n + 1; }));
    }
    testing::internal::CaptureStderr();
    const std::uint64_t before = rig.fake->log("CABLE Input").buffer_requests;
    // Writes are made to fail before the stream stops, so that even the first refill is refused.
    // The clock stands still in between, so no ordinary period meets the failure.
    rig.fake->fail_writes("CABLE Input", audio::EndpointError{EndpointFault::Failed, "the device is busy"});
    rig.fake->stop_stream("CABLE Input", audio::FakePcmState::Xrun);
    ASSERT_TRUE(poll_until([&] { return rig.status->has_error(); }));
    EXPECT_EQ(*rig.status->error_text(), "Cable output disconnected (the device is busy)");
    // One write that met the xrun, then one refill per restart: the first, and one per later turn.
    EXPECT_EQ(rig.fake->log("CABLE Input").buffer_requests - before, 1u + std::uint64_t(kMaxFailuresInARow));
    rig.stop->store(true);
    h->thread.join();
    (void)testing::internal::GetCapturedStderr();
}

// An xrun every third period on a loaded machine: logged once and counted, not once a period.
TEST(CableRender, AnXrunEveryFewPeriodsIsLoggedOnceThenCounted) {
    Rig rig;
    rig.fake->add(cable());
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    testing::internal::CaptureStderr();
    constexpr int kXruns = 30;
    for (int k = 1; k <= kXruns; ++k) {
        rig.fake->stop_stream("CABLE Input", audio::FakePcmState::Xrun);
        ASSERT_TRUE(poll_until([&] {
            const auto log = rig.fake->log("CABLE Input");
            return log.recoveries == k && log.state == audio::FakePcmState::Running;
        })) << "xrun " << k;
        // Good periods between the xruns end each run of failures at one, so thirty of them never
        // add up to the five that would be fatal. The log still treats them as the same error: one
        // line and 29 repeats.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig.run_period());
    }
    EXPECT_FALSE(rig.status->has_error());
    rig.stop->store(true);
    h->thread.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[cable-excl] write error: the stream ran dry\n"
                   "[cable-excl] write error: the stream ran dry (repeated 29 more times)\n");
}

TEST(CableRender, ALostCableReachesTheStatus) {
    Rig rig;
    rig.fake->add(cable());
    auto h = rig.start();
    StopOnExit guard{rig.stop};
    ASSERT_TRUE(h);
    testing::internal::CaptureStderr();
    // Losing the device is fatal at the first failed call, so the error appears without the clock
    // being moved and without a run of five.
    rig.fake->remove("CABLE Input");
    ASSERT_TRUE(poll_until([&] { return rig.status->has_error(); }));
    EXPECT_EQ(*rig.status->error_text(), "Cable output disconnected (the device went away)");
    rig.stop->store(true);
    h->thread.join();
    const std::string err = testing::internal::GetCapturedStderr();
    // The text has no newline, so a line with a repeat count would match too; exactly one match
    // means that the thread met the error once and then gave up.
    EXPECT_EQ(count_of(err, "[cable-excl] write error: the device went away"), 1u) << err;
}

}  // namespace
}  // namespace ombrix
