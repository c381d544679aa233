// The automatic device choice when new lists arrive: full refresh and poll.
#include <gtest/gtest.h>

#include "engine/host/device_lists.hpp"
#include "tests/engine/host/fake_pipeline.hpp"

namespace ombrix {
namespace {

using V = std::vector<std::string>;

TEST(HostDeviceChoice, PickByPattern) {
    // The order of the alternatives decides before the order of the list: "scarlett|focusrite"
    // takes the second name although a Focusrite comes first. Case and the spaces around an
    // alternative do not count, and an empty pattern takes the first entry, if there is one.
    const V names{"Focusrite USB Audio", "Microphone (Scarlett Solo)", "CABLE Input (VB-Audio)"};
    EXPECT_EQ(pick_by_pattern(names, "scarlett|focusrite"), "Microphone (Scarlett Solo)");
    EXPECT_EQ(pick_by_pattern(names, " FOCUSRITE | scarlett"), "Focusrite USB Audio");
    EXPECT_EQ(pick_by_pattern(names, "cable input"), "CABLE Input (VB-Audio)");
    EXPECT_EQ(pick_by_pattern(names, ""), "Focusrite USB Audio");
    EXPECT_EQ(pick_by_pattern(names, "rode"), std::nullopt);
    EXPECT_EQ(pick_by_pattern(V{}, ""), std::nullopt);
}

// The cases fill this by position, so the order of the fields matters.
struct Stored {
    std::string input, output, monitor, asio;
};

// With fill_only set, as in a poll, only empty names are filled; without it, as in a full refresh,
// stored names that are no longer listed may be replaced too.
struct ChoiceCase {
    const char* what;
    Stored before;
    DeviceLists lists;
    bool fill_only;
    Stored after;
};

TEST(HostDeviceChoice, AppliesTheRuleToEveryStoredName) {
    // The preferred entries are deliberately not first in their lists, so simply taking the first
    // one would fail.
    const DeviceLists usual{{"Focusrite USB Audio", "Microphone (Scarlett Solo)"},
                            {"Speakers", "CABLE Input (VB-Audio Virtual Cable)", "Scarlett Monitor"},
                            {"ASIO4ALL", "Focusrite USB ASIO"}};
    // "CABLE Output" comes first among the outputs to show two things: it does not count as the
    // cable for the output name, and the monitor passes over it to "Speakers".
    const DeviceLists plain{{"Webcam Mic", "Headset Mic"}, {"CABLE Output", "Speakers"}, {"JACK", "Other"}};
    const ChoiceCase cases[] = {
        {"empty names get the preferred interface and the cable", {}, usual, true,
         {"Microphone (Scarlett Solo)", "CABLE Input (VB-Audio Virtual Cable)", "Scarlett Monitor", "Focusrite USB ASIO"}},
        {"no preferred name: the first entry; no cable input: output stays empty", {}, plain, false,
         {"Webcam Mic", "", "Speakers", "JACK"}},
        {"a poll keeps missing names", {"Studio Mic", "Old Cable", "Old Phones", "Old Driver"}, plain, true,
         {"Studio Mic", "Old Cable", "Old Phones", "Old Driver"}},
        {"a full refresh repairs them; an output without a cable input stays",
         {"Studio Mic", "Old Cable", "Old Phones", "Old Driver"}, plain, false,
         {"Webcam Mic", "Old Cable", "Speakers", "JACK"}},
        {"listed names stay in a full refresh", {"Headset Mic", "Speakers", "CABLE Output", "Other"}, plain, false,
         {"Headset Mic", "Speakers", "CABLE Output", "Other"}},
        {"the monitor fall-back skips cable names in any case", {"Webcam Mic", "x", "", "JACK"},
         {{"Webcam Mic"}, {"CABLE Input", "VB-Cable B", "Desk Speakers"}, {}}, true,
         {"Webcam Mic", "x", "Desk Speakers", "JACK"}},
        {"only cables: the monitor stays empty", {}, {{}, {"CABLE Input"}, {}}, false, {"", "CABLE Input", "", ""}},
        {"empty lists change nothing", {"a", "b", "c", "d"}, {}, false, {"a", "b", "", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, so that no name or list chosen earlier can influence the next.
        test::HostRig rig;
        Settings& s = rig.host.settings;
        s.input_device = c.before.input;
        s.output_device = c.before.output;
        s.monitor_device = c.before.monitor;
        s.asio_device = c.before.asio;
        apply_device_lists(rig.host, c.lists, c.fill_only);
        EXPECT_EQ(s.input_device, c.after.input);
        EXPECT_EQ(s.output_device, c.after.output);
        EXPECT_EQ(s.monitor_device, c.after.monitor);
        EXPECT_EQ(s.asio_device, c.after.asio);
        // The lists themselves are taken over in each case, empty ones included, whatever happens
        // to the stored names.
        EXPECT_EQ(rig.host.device_lists.input_list, c.lists.input_list);
        EXPECT_EQ(rig.host.device_lists.output_list, c.lists.output_list);
        EXPECT_EQ(rig.host.device_lists.asio_list, c.lists.asio_list);
    }
}

TEST(HostDeviceChoice, FullRefreshListsOnTheCallingThread) {
    test::HostRig rig;
    rig.lists.set(DeviceLists{{"USB Mic"}, {"Headphones", "CABLE Input"}, {}});
    rig.host.settings.monitor_device = "Gone";
    rig.host.settings.input_device = "Gone Mic";
    refresh_devices(rig.host);
    // Checked straight after the call, with no frame pumped in between: the names are already
    // repaired when refresh_devices returns, and no poll is left pending.
    EXPECT_EQ(rig.host.settings.monitor_device, "Headphones");
    EXPECT_EQ(rig.host.settings.input_device, "USB Mic");
    EXPECT_FALSE(rig.host.device_poll);
}

TEST(HostDeviceChoice, ClearedMonitorIsFilledAgainByTheNextPoll) {
    test::HostRig rig;
    // An empty name means that a choice is wanted, so it does not survive a poll that lists a
    // usable output. "CABLE Input" is listed first but skipped, as the monitor must not be the
    // cable.
    rig.host.settings.monitor_device.clear();
    apply_device_lists(rig.host, DeviceLists{{"USB Mic"}, {"CABLE Input", "Headphones"}, {}}, true);
    EXPECT_EQ(rig.host.settings.monitor_device, "Headphones");
}

}  // namespace
}  // namespace ombrix
