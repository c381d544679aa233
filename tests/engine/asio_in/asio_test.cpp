/*
 * Runs ASIO capture against fake drivers, with the built-in ones switched off so that only the
 * fakes are listed. The fixture's start() makes fresh rings, status and stop flag, starts a
 * capture and keeps the consumer ends; a test then fires buffer switches on the fake, drains the
 * input ring and compares samples. The driver callbacks are free functions without a context
 * argument, so they have to find the running capture through process-wide state. A capture ends
 * once its stop flag is set, and its thread can then be joined.
 */
#include "engine/asio_in/asio_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/audio/driver/fake_drivers.hpp"

#include "../../support/poll.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using audio::DriverRegistryEntry;
using audio::FakeDriverProvider;
using audio::FakeDriverSpec;
using audio::FakeDriverState;

constexpr const char* kExisting = "/proc/self/exe";

using test::poll_until;
using test::StopOnExit;

// The class id is the key in braces, so a result such as {k2} tells which of two drivers with the
// same name was kept.
DriverRegistryEntry entry(std::string key, std::optional<std::string> description = std::nullopt,
                          std::optional<std::string> path = std::string(kExisting)) {
    return DriverRegistryEntry{key, "{" + key + "}", std::move(path), std::move(description)};
}

FakeDriverSpec with_entry(DriverRegistryEntry e) {
    FakeDriverSpec s;
    s.entry = std::move(e);
    return s;
}

FakeDriverSpec driver(std::string name) {
    FakeDriverSpec s;
    s.entry = entry(name, name);
    return s;
}

class Asio : public testing::Test {
protected:
    // Providers and the built-in switch are process-wide, so TearDown has to undo both or later
    // tests in the same process would list these fakes and miss the built-in drivers.
    void SetUp() override {
        audio::set_builtin_drivers_enabled(false);
        audio::add_driver_provider(provider);
    }
    void TearDown() override {
        audio::remove_driver_provider(provider);
        audio::set_builtin_drivers_enabled(true);
    }

    // Replaces the rings, the status and the stop flag, so an earlier capture must be stopped
    // through its old flag before the next call, and a guard on the flag is made only after it.
    // The params object is kept, which means a channel chosen before one start still holds in the
    // next.
    Result<AsioCaptureHandle> start(std::string_view name, std::optional<long> custom = std::nullopt) {
        auto [ip, ic] = sample_ring_new(kInputRingCapacity);
        auto [rp, rc] = sample_ring_new(kRecorderRingCapacity);
        input = std::move(ic);
        raw = std::move(rc);
        stop = std::make_shared<std::atomic<bool>>(false);
        status = std::make_shared<EngineStatus>();
        auto st = capture_state_new(params, status, std::move(ip),
                                    RecorderTap{std::move(rp), std::make_shared<std::atomic<std::uint64_t>>(0)},
                                    std::make_shared<Parker>(), RingProducer{});
        return start_asio_capture(name, custom, std::move(st), stop);
    }
    std::vector<float> drain() {
        std::vector<float> out;
        while (auto v = input.pop()) out.push_back(*v);
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& d : list_asio_drivers()) out.push_back(d.name);
        return out;
    }

    std::shared_ptr<FakeDriverProvider> provider = std::make_shared<FakeDriverProvider>();
    SharedParams params = std::make_shared<EngineParams>();
    SharedStatus status;
    std::shared_ptr<std::atomic<bool>> stop;
    RingConsumer input;
    RingConsumer raw;
};

TEST_F(Asio, ListingSortsDedupesAndChecksTheDriverFile) {
    provider->add(with_entry(entry("k1", "Zeta")));
    provider->add(with_entry(entry("k2", "alpha")));
    provider->add(with_entry(entry("k3", "ALPHA")));          // same name in other case
    // The quotes are uneven, two in front and one behind, and all of them must go before the file
    // check.
    provider->add(with_entry(entry("k4", "Beta", "\"\"" + std::string(kExisting) + "\"")));  // quoted
    provider->add(with_entry(entry("k5", "Gone", std::string("/nonexistent/driver.so"))));
    provider->add(with_entry(entry("k6", "No file", std::nullopt)));
    provider->add(with_entry(entry("Mic 2", "   ")));         // blank description: the key
    provider->add(with_entry(entry("k8", "Mic")));
    auto noid = entry("k9", "No id");
    noid.clsid.reset();
    provider->add(with_entry(noid));
    // Five of nine remain: ALPHA repeats alpha, Gone has a path to no file, one entry has no path
    // and one no class id. Of the two equal names the first registered is kept, hence {k2} below.
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "Beta", "Mic", "Mic 2", "Zeta"}));
    EXPECT_EQ(list_asio_drivers()[0].clsid, "{k2}");
    // True means the first name sorts strictly before the second. "Ärger" starts with byte 0xC3,
    // above "z" at 0x7A, so it comes after Zeta; "Mic 2" cannot come before "mic", which is its
    // own beginning.
    EXPECT_TRUE(cmp_ignore_case("ÄRGER", "ärgerlich"));
    EXPECT_FALSE(cmp_ignore_case("Ärger", "Zeta")) << "UTF-8 bytes decide";
    EXPECT_FALSE(cmp_ignore_case("Mic 2", "mic"));
}

TEST_F(Asio, Finding) {
    EXPECT_EQ(find_asio_driver("x").error().describe(), "No ASIO drivers found (no JACK server is running)");
    provider->add(driver("Focusrite USB ASIO"));
    provider->add(driver("ASIO4ALL v2"));
    EXPECT_EQ(find_asio_driver("  Focusrite  ")->name, "Focusrite USB ASIO");
    EXPECT_EQ(find_asio_driver("asio4all v2")->name, "ASIO4ALL v2");
    // A blank name picks the driver that sorts first, here the one registered second.
    EXPECT_EQ(find_asio_driver("   ")->name, "ASIO4ALL v2");
    EXPECT_EQ(find_asio_driver("")->name, "ASIO4ALL v2");
    // The search trims the name, but the message quotes it as it was given, spaces included.
    EXPECT_EQ(find_asio_driver(" RME ").error().describe(), "ASIO driver \" RME \" not found");
}

TEST(AsioBuffer, SizeChoice) {
    struct Case {
        long min, max, pref, gran;
        std::optional<long> custom;
        long size;
    };
    // With granularity -1 sizes double, and 100 goes down to 64 although 128 is nearer. With
    // granularity 8 they step from the minimum: 20 + 10 * 8 = 100, and 101 falls back to 100.
    // Requests outside the range are clamped, 48 to 64 and 5000 to 1024. A preferred size of 8 is
    // raised to 16 even though the driver allows 8.
    const Case cases[] = {
        {32, 1024, 256, -1, std::nullopt, 256}, {32, 1024, 256, -1, 100, 64},  {20, 2048, 256, 8, 100, 100},
        {20, 2048, 256, 8, 101, 100},           {64, 2048, 256, 0, 48, 64},    {8, 1024, 8, -1, std::nullopt, 16},
        {256, 256, 256, 0, std::nullopt, 256},  {32, 2048, 128, 0, std::nullopt, 128},
        {512, 128, 256, 16, 300, 512},  // largest below smallest
        {32, 1024, 256, -1, 5000, 1024},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_asio_buffer_size(c.min, c.max, c.pref, c.gran, c.custom), c.size)
            << c.min << " " << c.max << " " << c.pref << " " << c.gran << " " << c.custom.value_or(-1);
}

TEST_F(Asio, EverySampleTypeConvertsExactly) {
    struct Case {
        std::int32_t type;
        std::vector<unsigned char> bytes;  // one sample
        float value;
    };
    // Integers are divided by half their range: bytes 00 20 in little-endian order are 0x2000 =
    // 8192, and 8192 / 32768 = 0.25. The largest 24-bit value therefore stays one step below 1.0
    // instead of reaching it.
    const Case cases[] = {
        {audio::kDriverInt16MSB, {0x80, 0x00}, -1.0f},
        {audio::kDriverInt16MSB, {0x40, 0x00}, 0.5f},
        {audio::kDriverInt32MSB, {0xC0, 0x00, 0x00, 0x00}, -0.5f},
        {audio::kDriverInt16LSB, {0x00, 0x20}, 0.25f},
        {audio::kDriverInt24LSB, {0x00, 0x00, 0x80}, -1.0f},
        {audio::kDriverInt24LSB, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f},
        {audio::kDriverFloat32LSB, {0x00, 0x00, 0xC0, 0x3F}, 1.5f},
        {audio::kDriverFloat64LSB, {0, 0, 0, 0, 0, 0, 0xD0, 0x3F}, 0.25f},
        {audio::kDriverInt32LSB, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {99, {0x00, 0x00, 0x00, 0x40}, 0.5f},  // an unknown type reads as 32-bit little-endian
    };
    // A capture opens at most eight inputs, so the ten cases run as one driver with eight inputs
    // and one with two.
    for (std::size_t first = 0; first < std::size(cases); first += 8) {
        const std::size_t count = std::min<std::size_t>(8, std::size(cases) - first);
        auto spec = driver("Multi" + std::to_string(first));
        spec.inputs = static_cast<long>(count);
        for (std::size_t k = 0; k < count; ++k) spec.input_types.push_back(cases[first + k].type);
        spec.preferred_size = 64;
        spec.min_size = 64;
        spec.granularity = 0;
        auto fake = provider->add(spec);
        auto h = start(spec.entry.key);
        StopOnExit guard{stop};
        ASSERT_TRUE(h) << h.error().describe();
        for (std::size_t k = 0; k < count; ++k) {
            const Case& c = cases[first + k];
            // The channel setting counts from 1 and takes effect at the next callback, without a
            // restart. Only input k is given non-zero bytes, so reading the wrong channel would
            // yield 0, and the zero in got[1] shows that the step from sample to sample fits the
            // type.
            params->input_channel.store(static_cast<std::uint32_t>(k + 1));
            fake->fire(static_cast<long>(k % 2), [&](long ch, std::vector<unsigned char>& mem) {
                std::fill(mem.begin(), mem.end(), 0);
                if (ch == static_cast<long>(k)) std::memcpy(mem.data(), c.bytes.data(), c.bytes.size());
            });
            auto got = drain();
            ASSERT_EQ(got.size(), 64u);
            EXPECT_EQ(got[0], c.value) << "type " << c.type;
            EXPECT_EQ(got[1], 0.0f);
        }
        // This capture has to be over before the next batch, because start() replaces the flag
        // that ends it.
        stop->store(true);
        h->thread.join();
    }
}

TEST_F(Asio, EightOfEighteenInputsAreOpened) {
    auto spec = driver("Big");
    spec.inputs = 18;
    spec.preferred_size = 64;
    auto fake = provider->add(spec);
    auto h = start("Big");
    StopOnExit guard{stop};
    ASSERT_TRUE(h) << h.error().describe();
    EXPECT_EQ(h->status_text, "ASIO 8 ch, 48000 Hz, buffer 64");
    // Channel 10 exists on the device but was not opened, so the last opened input is heard
    // instead, index 7 counted from 0. Its first sample is 0x40000000 in little-endian order,
    // which is 0.5.
    params->input_channel.store(10);
    fake->fire(0, [](long ch, std::vector<unsigned char>& mem) {
        std::fill(mem.begin(), mem.end(), 0);
        if (ch == 7) mem[3] = 0x40;
    });
    EXPECT_EQ(drain().at(0), 0.5f);
    EXPECT_EQ(status->in_channels.load(), 8u);
    EXPECT_EQ(status->in_frames.load(), 64u);
    stop->store(true);
}

TEST_F(Asio, DoubleBufferHalvesAndNullBuffers) {
    auto spec = driver("Duo");
    spec.input_types = {audio::kDriverFloat32LSB, audio::kDriverFloat32LSB};
    spec.null_input = 1;
    auto fake = provider->add(spec);
    auto h = start("Duo");
    StopOnExit guard{stop};
    ASSERT_TRUE(h);
    {
        std::lock_guard lk(fake->mu);
        const float a = 0.75f, b = -0.25f;
        std::memcpy(fake->memory[0].data(), &a, 4);  // input 1, half 0
        std::memcpy(fake->memory[1].data(), &b, 4);  // input 1, half 1
    }
    // Half 1 is fired first, so its 256 samples come out first: got[0] is b from memory[1], and
    // got[256] is a from memory[0].
    fake->fire(1);
    fake->fire(0);
    auto got = drain();
    ASSERT_EQ(got.size(), 512u);
    EXPECT_EQ(got[0], -0.25f);
    EXPECT_EQ(got[256], 0.75f);
    params->input_channel.store(2);
    // The fill would read as a non-zero float in any buffer, so the zeros can only come from the
    // missing one: channel 2 counted from 1 is null_input 1 counted from 0.
    fake->fire(0, [](long, std::vector<unsigned char>& mem) { std::fill(mem.begin(), mem.end(), 0x3F); });
    got = drain();
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got[0], 0.0f) << "an input without buffers reads silence";
    stop->store(true);
    h->thread.join();
}

TEST_F(Asio, OpeningFailures) {
    struct Case {
        const char* what;
        std::function<void(FakeDriverSpec&)> setup;
        std::string error;
    };
    // Driver messages are trimmed, and a byte that is not valid UTF-8 becomes U+FFFD, the bytes EF
    // BF BD. A failed channel query gives the same text as a count of zero.
    const Case cases[] = {
        {"init", [](FakeDriverSpec& s) { s.init_ok = false; s.error_message = "  no device \xff "; },
         "ASIO init failed for Card: no device \xEF\xBF\xBD"},
        {"rate", [](FakeDriverSpec& s) { s.rate = 44100; s.accepts_rate = false; },
         "Card is at 44100 Hz. Open ASIO Panel / Focusrite Control and set sample rate to 48000 Hz."},
        {"no inputs", [](FakeDriverSpec& s) { s.inputs = 0; }, "Card reported no ASIO input channels"},
        {"channels fail", [](FakeDriverSpec& s) { s.channels_result = audio::kDriverNotPresent; },
         "Card reported no ASIO input channels"},
        {"buffers", [](FakeDriverSpec& s) { s.create_result = audio::kDriverInvalidMode; s.error_message = "mode"; },
         "ASIO create_buffers failed (-997): mode"},
        {"start", [](FakeDriverSpec& s) { s.start_result = audio::kDriverHwMalfunction; s.error_message = "dead"; },
         "ASIO start failed: dead"},
        {"create", [](FakeDriverSpec& s) { s.create_error = audio::DriverCreateError{false, 0x80040154u}; },
         "CoCreateInstance failed for ASIO driver (0x80040154)"},
        {"invalid id", [](FakeDriverSpec& s) { s.entry.clsid = "{bad id}"; }, "Invalid ASIO CLSID {bad id} (0x800401f3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = driver("Card");
        c.setup(spec);
        // Each case gets a provider of its own, since the drivers are all called Card and one left
        // from an earlier case could be found instead.
        auto p = std::make_shared<FakeDriverProvider>();
        auto fake = p->add(spec);
        audio::remove_driver_provider(provider);
        audio::add_driver_provider(p);
        auto h = start("Card");
        StopOnExit guard{stop};
        // The fixture's provider goes back before the first ASSERT, which may return early and
        // leave TearDown to remove it.
        audio::remove_driver_provider(p);
        audio::add_driver_provider(provider);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().describe(), c.error);
        // A failed start must still let go of the driver object, whichever step failed.
        ASSERT_TRUE(poll_until([&] {
            std::lock_guard lk(fake->mu);
            return fake->alive == 0;
        }));
        // A late callback after a failed start finds no capture.
        asio_buffer_switch(0, false);
        EXPECT_EQ(asio_message_cb(audio::kDriverResetRequest, 0, nullptr, nullptr), 1);
    }
}

TEST_F(Asio, RateChangeAndOutputBuffersFallBacks) {
    auto spec = driver("Card");
    spec.rate = 44100;
    spec.create_result = audio::kDriverInvalidMode;
    spec.needs_outputs = true;
    spec.outputs = 6;
    spec.buffer_result = audio::kDriverNotPresent;
    auto fake = provider->add(spec);
    auto h = start("Card");
    StopOnExit guard{stop};
    ASSERT_TRUE(h) << h.error().describe();
    EXPECT_EQ(h->status_text, "ASIO 2 ch, 48000 Hz, buffer 128");
    // Declared after the handle and the guard, so the mutex is free again before either of them is
    // destroyed.
    std::lock_guard lk(fake->mu);
    // The first attempt asks for the 2 inputs alone and is refused; the second adds 2 outputs, not
    // all 6, which makes 4 buffers with the outputs last. The failed size query explains the
    // buffer of 128.
    EXPECT_EQ(fake->create_counts, (std::vector<long>{2, 4}));
    EXPECT_EQ(fake->infos.size(), 4u);
    EXPECT_FALSE(fake->infos[2].is_input);
    EXPECT_EQ(fake->infos[3].channel, 1);
    stop->store(true);
}

TEST_F(Asio, CustomBufferSize) {
    auto spec = driver("Card");
    spec.min_size = 32;
    spec.max_size = 1024;
    auto fake = provider->add(spec);
    auto h = start("Card", 100);
    StopOnExit guard{stop};
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status_text, "ASIO 2 ch, 48000 Hz, buffer 64");
    stop->store(true);
    // The join comes before the lock, so the whole shutdown is recorded by the time the calls are
    // compared: buffers may be disposed of only after the stop, and the driver released only after
    // that.
    h->thread.join();
    std::lock_guard lk(fake->mu);
    const auto& calls = fake->calls;
    auto at = [&](const char* c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("stop"), at("dispose_buffers"));
    EXPECT_LT(at("dispose_buffers"), at("release"));
}

TEST_F(Asio, ResetRequestReachesTheStatus) {
    auto fake = provider->add(driver("Card"));
    auto h = start("Card");
    StopOnExit guard{stop};
    ASSERT_TRUE(h);
    // An error already present must give way to the reset text, so the poll waits for that exact
    // text and not just for some error.
    status->set_error("older text");
    EXPECT_EQ(fake->message(audio::kDriverResetRequest, 0), 1);
    ASSERT_TRUE(poll_until([&] { return status->error_text() == std::string(kAsioResetText); }));
    EXPECT_EQ(*status->error_text(), "ASIO driver requested reset — click RECONNECT");
    // Still capturing.
    fake->fire(0);
    EXPECT_EQ(status->in_callbacks.load(), 1u);
    stop->store(true);
}

TEST(AsioMessages, Answers) {
    struct Case {
        long selector, value, answer;
    };
    // In ASIO's host messages selector 1 asks whether the selector passed as value is supported,
    // so 3 gets 1 and 4 gets 0. Being supported says nothing of the answer itself: 6 is announced
    // as supported, yet its own message returns 0. No capture is running here, so the answers do
    // not depend on one.
    for (const Case c : {Case{1, 1, 1}, Case{1, 2, 1}, Case{1, 3, 1}, Case{1, 4, 0}, Case{1, 5, 0}, Case{1, 6, 1},
                         Case{1, 7, 1}, Case{1, 9, 0}, Case{2, 0, 2}, Case{7, 0, 1}, Case{4, 0, 0}, Case{5, 0, 0},
                         Case{6, 0, 0}, Case{42, 0, 0}})
        EXPECT_EQ(asio_message_cb(c.selector, c.value, nullptr, nullptr), c.answer) << c.selector << " " << c.value;
    EXPECT_EQ(asio_time_info_cb(nullptr, 0, false), nullptr);
}

TEST_F(Asio, ControlPanel) {
    auto card = provider->add(driver("Card"));
    auto other = provider->add(driver("Other"));
    // No capture: a panel thread loads the named driver for about a second.
    open_asio_panel("Other");
    ASSERT_TRUE(poll_until([&] {
        std::lock_guard lk(other->mu);
        return other->panels == 1 && other->alive == 0;
    }));
    // A capture runs: its own driver's panel, no new driver.
    auto h = start("Card");
    StopOnExit guard{stop};
    ASSERT_TRUE(h);
    open_asio_panel("Other");
    ASSERT_TRUE(poll_until([&] {
        std::lock_guard lk(card->mu);
        return card->panels == 1;
    }));
    std::lock_guard lk(other->mu);
    // Still the one instance from the first panel: with a capture running, the name passed in is
    // ignored.
    EXPECT_EQ(other->created, 1);
    stop->store(true);
}

// The driver keeps calling back from its own threads while the capture stops and starts again:
// no callback may reach a context that is being freed (run under AddressSanitizer).
TEST_F(Asio, CallbacksDuringStopNeverTouchAFreedContext) {
    auto spec = driver("Card");
    spec.input_types = {audio::kDriverFloat32LSB, audio::kDriverFloat32LSB};
    // Long buffers keep each callback busy, so stops land inside one.
    spec.preferred_size = 4096;
    spec.min_size = 4096;
    spec.max_size = 4096;
    spec.granularity = 0;
    auto fake = provider->add(spec);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> switches{0};
    std::thread burst([&] {
        long i = 0;
        while (!done.load()) {
            // Calls the entry point directly and not through the fake, so switches keep arriving
            // between captures too, alternating halves 0 and 1.
            asio_buffer_switch(i++ & 1, false);
            switches.fetch_add(1);
        }
    });
    std::thread messages([&] {
        while (!done.load()) asio_message_cb(audio::kDriverResetRequest, 0, nullptr, nullptr);
    });
    for (int round = 0; round < 40; ++round) {
        auto h = start("Card");
        StopOnExit guard{stop};
        ASSERT_TRUE(h) << h.error().describe();
        const auto before = switches.load();
        // Both counts must move before the stop: switches shows that the burst thread is running,
        // in_callbacks that its calls reach this round's capture, whose status starts afresh.
        ASSERT_TRUE(poll_until([&] { return switches.load() > before + 20 && status->in_callbacks.load() > 5; }));
        stop->store(true);
        h->thread.join();
        while (input.pop()) {
        }
    }
    done.store(true);
    burst.join();
    messages.join();
}

}  // namespace
}  // namespace ombrix
