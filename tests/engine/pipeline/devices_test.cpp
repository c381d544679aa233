// Device lookup: name matching, the 48 kHz configuration choice and the stream description.
#include <gtest/gtest.h>

#include "engine/pipeline/devices.hpp"
#include "platform/audio/shared/fake_host.hpp"

namespace ombrix {
namespace {

using audio::Direction;
using audio::SampleFormat;

// Adds the inputs before the outputs, each list in the order given. The lookup cases depend on
// that order, because when several names contain the wanted text the first one listed wins.
audio::FakeHost host_with(std::vector<std::string> inputs, std::vector<std::string> outputs) {
    audio::FakeHost h;
    for (auto& n : inputs) h.add_device({.name = n, .dir = Direction::Input});
    for (auto& n : outputs) h.add_device({.name = n, .dir = Direction::Output});
    return h;
}

// One lookup and its outcome. Set either `found` or `error` and leave the other null: a null
// `found` sends the case down the failure branch, where `error` is compared with the whole
// described text.
struct Lookup {
    const char* wanted;
    bool is_input;
    const char* found;  // nullptr: an error
    const char* error;
};

// A `|` in the wanted text separates alternatives, which are trimmed and tried from left to right.
// "Scarlett | cable" finds nothing for the first part and goes on to the cable's monitor. When all
// parts fail, the message names the last one, and text made up only of blanks and separators is an
// error of its own.
TEST(PipelineDevices, FindDeviceMatchesExactlyThenByContainment) {
    auto h = host_with({"Microphone (USB Mic) 2", "Microphone (USB Mic)", "Monitor of CABLE Input"},
                       {"Headphones", "CABLE Input"});
    // The first two names both contain "usb mic", so the short text gives the one ending in 2,
    // which is listed first. The full name gives the second device in spite of that order, even
    // with other case and outer spaces, because an exact match goes before containment.
    const Lookup cases[] = {
        {"Microphone (USB Mic)", true, "Microphone (USB Mic)", nullptr},
        {"usb mic", true, "Microphone (USB Mic) 2", nullptr},
        {"  MICROPHONE (usb mic)  ", true, "Microphone (USB Mic)", nullptr},
        {"Scarlett | cable", true, "Monitor of CABLE Input", nullptr},
        {"cable input", false, "CABLE Input", nullptr},
        {"Headphones|CABLE Input", false, "Headphones", nullptr},
        {"Studio Mic", true, nullptr, "no input device matching \"Studio Mic\". Run `ombrix devices` to see the names."},
        {"Scarlett|  Focusrite ", false, nullptr,
         "no output device matching \"Focusrite\". Run `ombrix devices` to see the names."},
        {" | \t|", true, nullptr, "empty device name"},
        {"", false, nullptr, "empty device name"},
        {"Headphones", true, nullptr, "no input device matching \"Headphones\". Run `ombrix devices` to see the names."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        auto r = find_device(h, c.wanted, c.is_input);
        if (c.found) {
            // An assertion and not an expectation, since the lines below dereference the result. A
            // failure here ends the whole test, so later cases are not run.
            ASSERT_TRUE(r) << r.error().describe();
            EXPECT_EQ(device_name(*r), c.found);
            EXPECT_EQ(r->is_input, c.is_input);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().describe(), c.error);
        }
    }
}

TEST(PipelineDevices, FindDeviceLowerCasesBeyondAscii) {
    auto h = host_with({"MIKROFON ÜBER USB"}, {});
    // The wanted text is only the start of the device name, so containment has to find it, and it
    // can only do so if Ü is folded to ü on the device's side.
    auto r = find_device(h, "mikrofon über", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(device_name(*r), "MIKROFON ÜBER USB");
    // ß is already lower case and has to come through unchanged.
    EXPECT_EQ(lower_text("ÀÉÎ Straße"), "àéî straße");
}

TEST(PipelineDevices, FailedListingGivesTheLayersError) {
    // A host whose listing fails in both directions. Opening fails with a different text, so the
    // message checked below also shows that the error came from the listing.
    struct Broken final : audio::AudioHost {
        Result<std::vector<audio::DeviceInfo>> devices(Direction) override { return fail("Connection refused"); }
        Result<std::unique_ptr<audio::Stream>> open_output(std::string_view, const audio::StreamConfig&,
                                                           audio::OutputDataFn, audio::StreamErrorFn) override {
            return fail("no");
        }
        Result<std::unique_ptr<audio::Stream>> open_input(std::string_view, const audio::StreamConfig&,
                                                          audio::InputDataFn, audio::StreamErrorFn) override {
            return fail("no");
        }
    } broken;
    auto r = find_device_ex(broken, "Mic", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.describe(), "Connection refused");
    // The flag keeps a listing that failed apart from a listing that worked but lacks the name.
    EXPECT_FALSE(r.error().not_found);
    // The name list has no way to report an error, so a failed listing looks the same to its
    // caller as having no devices.
    EXPECT_TRUE(list_device_names(broken, false).empty());
}

TEST(PipelineDevices, ConfigurationChoice) {
    using R = ConfigRange;
    // One text for every refusal, including an empty list of ranges. The quoted name is the first
    // argument given to the choice, not something read from a range.
    const std::string refused =
        "\"Mic\" does not offer 48 kHz. Set it to 48000 Hz in the sound server's settings (or the interface's own "
        "control panel) and try again.";
    // An empty `format` means that a refusal is expected; `channels` is then not looked at.
    struct Case {
        const char* what;
        std::vector<R> ranges;
        std::optional<SampleFormat> format;
        std::uint16_t channels;
    };
    // Both ends of a range count: 44100 to 48000 is accepted, while 47999 and 48001 each miss by
    // one. Among ranges that fit, float beats 16-bit and 32-bit integer beats 24-bit, wherever
    // they stand in the list. On a tie the earlier range stays, which is why the two I24 entries
    // give 1 channel and not 2.
    const Case cases[] = {
        {"44.1 kHz only", {R{2, 44100, 44100, {}, SampleFormat::F32}}, std::nullopt, 0},
        {"16-bit and float", {R{2, 48000, 48000, {}, SampleFormat::I16}, R{4, 8000, 96000, {}, SampleFormat::F32}},
         SampleFormat::F32, 4},
        {"first of the best kept", {R{1, 48000, 48000, {}, SampleFormat::I24}, R{2, 48000, 48000, {}, SampleFormat::I24}},
         SampleFormat::I24, 1},
        {"32-bit integer over 24", {R{1, 48000, 48000, {}, SampleFormat::I24}, R{2, 44100, 48000, {}, SampleFormat::I32}},
         SampleFormat::I32, 2},
        {"foreign layout skipped", {R{2, 48000, 48000, {}, std::nullopt}, R{1, 48000, 48000, {}, SampleFormat::I16}},
         SampleFormat::I16, 1},
        {"rate above the range", {R{2, 8000, 47999, {}, SampleFormat::F32}, R{2, 48001, 96000, {}, SampleFormat::F32}},
         std::nullopt, 0},
        {"nothing offered", {}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = choose_stream_config("Mic", c.ranges);
        if (!c.format) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().describe(), refused);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->format, *c.format);
            EXPECT_EQ(r->channels, c.channels);
            // The rate is fixed at 48 kHz even when the chosen range is as wide as 8000 to 96000.
            EXPECT_EQ(r->sample_rate, 48000u);
        }
    }
}

TEST(PipelineDevices, ServerDevicesRunAt48kInTheirOwnLayout) {
    // The server resamples, so a 44.1 kHz device still runs at 48 kHz; a layout we do not share
    // is met in float.
    Device d{audio::DeviceInfo{"Mic", "alsa_input.mic", false, 1, 44100, SampleFormat::I16}, true};
    auto r = device_config(d, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->format, SampleFormat::I16);
    EXPECT_EQ(r->channels, 1);
    // The same device is changed in place, so the missing format alone accounts for the step from
    // I16 to F32.
    d.info.format.reset();
    EXPECT_EQ(device_config(d, true)->format, SampleFormat::F32);
    // A device of the other direction offers nothing.
    EXPECT_FALSE(device_config(d, false));
}

TEST(PipelineDevices, StreamDescription) {
    // The last field is 0, which is printed as the word Default and not as a number.
    audio::StreamConfig cfg{2, 48000, SampleFormat::I24, 0};
    EXPECT_EQ(format_stream_desc(cfg, SampleFormat::I24), "2 ch, 48000 Hz, I24, buffer Default");
}

}  // namespace
}  // namespace ombrix
