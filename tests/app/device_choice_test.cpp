// The automatic device choice when new lists arrive: full refresh and poll.
#include <gtest/gtest.h>

#include "app/device_lists.hpp"
#include "tests/app/fake_pipeline.hpp"

namespace ombrix {
namespace {

using V = std::vector<std::string>;

// The order of the alternatives outranks the order of the list: "scarlett|focusrite" picks the
// second name although a Focusrite stands first. Case and the spaces around an alternative do not
// matter. An empty pattern takes the first name, and an empty list gives nothing.
TEST(HostDeviceChoice, PickByPattern) {
    const V names{"Focusrite USB Audio", "Microphone (Scarlett Solo)", "CABLE Input (VB-Audio)"};
    EXPECT_EQ(pick_by_pattern(names, "scarlett|focusrite"), "Microphone (Scarlett Solo)");
    EXPECT_EQ(pick_by_pattern(names, " FOCUSRITE | scarlett"), "Focusrite USB Audio");
    EXPECT_EQ(pick_by_pattern(names, "cable input"), "CABLE Input (VB-Audio)");
    EXPECT_EQ(pick_by_pattern(names, ""), "Focusrite USB Audio");
    EXPECT_EQ(pick_by_pattern(names, "rode"), std::nullopt);
    EXPECT_EQ(pick_by_pattern(V{}, ""), std::nullopt);
}

// The four device names as the settings keep them. An empty string means that nothing is chosen.
struct Stored {
    std::string input, output, monitor, asio;
};

// One run of the rule: the names before, the lists that arrive, and the names expected after.
// fill_only is true for a poll and false for a full refresh.
struct ChoiceCase {
    const char* what;
    Stored before;
    DeviceLists lists;
    bool fill_only;
    Stored after;
};

// In both modes only empty names are filled and stored ones stay, even when the new lists lack
// them. The modes are paired on the same stored names to show this.
TEST(HostDeviceChoice, AppliesTheRuleToEveryStoredName) {
    // The preferred devices are not first in their lists, so a choice of the first entry would
    // show. The monitor, for one, must become "Scarlett Monitor" and not "Speakers".
    const DeviceLists usual{{"Focusrite USB Audio", "Microphone (Scarlett Solo)"},
                            {"Speakers", "CABLE Input (VB-Audio Virtual Cable)", "Scarlett Monitor"},
                            {"ASIO4ALL", "Focusrite USB ASIO"}};
    // No name here is a preferred one. "CABLE Output" stands among the outputs as a trap: it is no
    // cable input, so the output stays empty, and the monitor skips it and takes "Speakers".
    const DeviceLists plain{{"Webcam Mic", "Headset Mic"}, {"CABLE Output", "Speakers"}, {"JACK", "Other"}};
    // with_server adds the monitor sources, the default source and the default sink, in that
    // order. The default source is passed over when it is a monitor or our own cable's output.
    // With "Ombrix Cable Output", "Built-in Mic" and "Monitor of Speakers" listed and the last as
    // default, the input becomes "Built-in Mic". The default sink can fill the headphones, but the
    // output is left empty without a cable input.
    const ChoiceCase cases[] = {
        {"empty names get the preferred interface and the cable", {}, usual, true,
         {"Microphone (Scarlett Solo)", "CABLE Input (VB-Audio Virtual Cable)", "Scarlett Monitor", "Focusrite USB ASIO"}},
        {"no preferred name: the first entry; no cable input: output stays empty", {}, plain, false,
         {"Webcam Mic", "", "Speakers", "JACK"}},
        {"a poll keeps missing names", {"Studio Mic", "Old Cable", "Old Phones", "Old Driver"}, plain, true,
         {"Studio Mic", "Old Cable", "Old Phones", "Old Driver"}},
        {"a full refresh keeps them too: they are shown as not connected",
         {"Studio Mic", "Old Cable", "Old Phones", "Old Driver"}, plain, false,
         {"Studio Mic", "Old Cable", "Old Phones", "Old Driver"}},
        {"listed names stay in a full refresh", {"Headset Mic", "Speakers", "CABLE Output", "Other"}, plain, false,
         {"Headset Mic", "Speakers", "CABLE Output", "Other"}},
        {"the monitor fall-back skips cable names in any case", {"Webcam Mic", "x", "", "JACK"},
         {{"Webcam Mic"}, {"CABLE Input", "VB-Cable B", "Desk Speakers"}, {}}, true,
         {"Webcam Mic", "x", "Desk Speakers", "JACK"}},
        {"only cables: the monitor stays empty", {}, {{}, {"CABLE Input"}, {}}, false, {"", "CABLE Input", "", ""}},
        {"empty lists change nothing", {"a", "b", "c", "d"}, {}, false, {"a", "b", "c", "d"}},
        {"first run on a desktop: the server's default source and sink",
         {}, DeviceLists({"Built-in Mic", "USB Headset Mic", "Monitor of Speakers"}, {"Speakers", "USB Headset"})
                 .with_server({"Monitor of Speakers"}, "USB Headset Mic", "USB Headset"), true,
         {"USB Headset Mic", "", "USB Headset", ""}},
        {"a monitor as the default source: the first real source instead",
         {}, DeviceLists({"Ombrix Cable Output", "Built-in Mic", "Monitor of Speakers"}, {"Speakers"})
                 .with_server({"Monitor of Speakers"}, "Monitor of Speakers", "Speakers"), true,
         {"Built-in Mic", "", "Speakers", ""}},
        {"only monitors and our cable's output: no microphone is chosen",
         {}, DeviceLists({"Ombrix Cable Output", "Monitor of Speakers", "Monitor of Ombrix Cable Input"},
                         {"Speakers", "Ombrix Cable Input"})
                 .with_server({"Monitor of Speakers", "Monitor of Ombrix Cable Input"}, "Ombrix Cable Output",
                              "Ombrix Cable Input"), true,
         {"", "Ombrix Cable Input", "Speakers", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::HostRig rig;
        Settings& s = rig.host.settings;
        // The rig comes with devices already chosen, so all four names are overwritten, with empty
        // strings too. Otherwise the "nothing chosen" cases would start from the rig's names.
        s.input_device = c.before.input;
        s.output_device = c.before.output;
        s.monitor_device = c.before.monitor;
        s.asio_device = c.before.asio;
        apply_device_lists(rig.host, c.lists, c.fill_only);
        EXPECT_EQ(s.input_device, c.after.input);
        EXPECT_EQ(s.output_device, c.after.output);
        EXPECT_EQ(s.monitor_device, c.after.monitor);
        EXPECT_EQ(s.asio_device, c.after.asio);
        // The host takes over the new lists even when no stored name changes.
        EXPECT_EQ(rig.host.device_lists.input_list, c.lists.input_list);
        EXPECT_EQ(rig.host.device_lists.output_list, c.lists.output_list);
        EXPECT_EQ(rig.host.device_lists.asio_list, c.lists.asio_list);
    }
}

TEST(HostDeviceChoice, FullRefreshListsOnTheCallingThreadAndKeepsStoredNames) {
    test::HostRig rig;
    rig.lists.set(DeviceLists{{"USB Mic"}, {"Headphones", "CABLE Input"}, {}});
    rig.host.settings.monitor_device = "Gone";
    rig.host.settings.input_device = "Gone Mic";
    // The result is checked straight after the call, with no frames pumped in between: a full
    // refresh is done when it returns and leaves no poll behind.
    refresh_devices(rig.host);
    EXPECT_EQ(rig.host.settings.monitor_device, "Gone");
    EXPECT_EQ(rig.host.settings.input_device, "Gone Mic");
    // The input comes before the monitor. The output "CABLE Input" is listed and so not reported,
    // nor is the rig's "JACK", although the ASIO list is empty in this Standard-mode host.
    EXPECT_EQ(missing_devices(rig.host), (V{"Gone Mic", "Gone"}));
    // The last argument picks the side: true looks among the inputs, false among the outputs.
    EXPECT_FALSE(device_connected(rig.host, "Gone Mic", true));
    EXPECT_TRUE(device_connected(rig.host, "USB Mic", true));
    EXPECT_FALSE(rig.host.device_poll);
}

TEST(HostDeviceChoice, NoneForTheHeadphonesSticks) {
    test::HostRig rig;
    const DeviceLists lists{{"USB Mic"}, {"CABLE Input", "Headphones"}, {}};
    apply_device_lists(rig.host, lists, true);
    EXPECT_EQ(rig.host.settings.monitor_device, "Headphones");  // never chosen: filled in
    // "None" is stored as the same empty string as "not chosen yet". monitor_none tells them
    // apart, and without it the next poll would fill in "Headphones" again.
    choose_monitor_device(rig.host, "");
    apply_device_lists(rig.host, lists, true);
    apply_device_lists(rig.host, lists, false);
    EXPECT_EQ(rig.host.settings.monitor_device, "");
    EXPECT_TRUE(rig.host.monitor_none);
    // Choosing a real device takes the flag back, so a later empty name would not pass for a
    // deliberate "none".
    choose_monitor_device(rig.host, "Headphones");
    EXPECT_FALSE(rig.host.monitor_none);
}

TEST(HostDeviceChoice, CableIsMissingWhenNoOutputMatchesTheCableChoice) {
    struct Case {
        const char* what;
        std::string output;
        DeviceLists lists;
        bool missing;
    };
    // An empty choice asks for some cable input in the list, while a stored name asks for exactly
    // that output. A list without a sound server is not the same as an empty one: it reports
    // nothing as missing.
    const Case cases[] = {
        {"nothing chosen, no cable input", "", {{}, {"Speakers"}, {}}, true},
        {"nothing chosen, a cable input listed", "", {{}, {"Speakers", "Ombrix Cable Input"}, {}}, false},
        {"the chosen output listed", "Speakers", {{}, {"Speakers"}, {}}, false},
        {"the chosen output gone", "CABLE Input", {{}, {"Speakers"}, {}}, true},
        {"no sound server: nothing to offer", "", DeviceLists::no_server(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::HostRig rig;
        // The rig sets no create_cable service, so each case supplies one that succeeds.
        rig.host.services.create_cable = [] { return Status{}; };
        rig.host.settings.output_device = c.output;
        // The lists go into the host directly. apply_device_lists would fill an empty output with
        // the listed cable and so change the case under test.
        rig.host.device_lists = c.lists;
        EXPECT_EQ(cable_missing(rig.host), c.missing);
    }
}

TEST(HostDeviceChoice, CreatingTheCableRemembersItAndChoosesIt) {
    test::HostRig rig;
    auto made = std::make_shared<int>(0);
    std::vector<bool> remembered;
    rig.lists.set(DeviceLists{{"USB Mic"}, {"Headphones"}, {}});
    // The copied Lists shares its data with the rig's, so the change made here is what the host
    // sees when it lists again. The lambda is mutable because set is not const.
    rig.host.services.create_cable = [made, lists = rig.lists]() mutable {
        ++*made;
        lists.set(DeviceLists{{"USB Mic", "Ombrix Cable Output"}, {"Headphones", "Ombrix Cable Input"}, {}});
        return Status{};
    };
    rig.host.services.remember_cable = [&](bool b) { remembered.push_back(b); };
    rig.host.settings.output_device = "CABLE Input";  // stored, not there
    refresh_devices(rig.host);
    ASSERT_TRUE(cable_missing(rig.host));
    // Unlike a refresh, this replaces a stored output name: "CABLE Input" gives way to the new
    // cable. The wish for a cable is also passed to remember_cable, once.
    ASSERT_TRUE(create_cable(rig.host));
    EXPECT_EQ(*made, 1);
    EXPECT_EQ(remembered, std::vector<bool>{true});
    EXPECT_TRUE(rig.host.cable_made);
    EXPECT_EQ(rig.host.settings.output_device, "Ombrix Cable Input");
    EXPECT_FALSE(cable_missing(rig.host));

    // Gone with a restart of the server: the next listing makes it again.
    rig.lists.set(DeviceLists{{"USB Mic"}, {"Headphones"}, {}});
    // cable_made is still set from before, so this refresh calls the service a second time, and
    // the new cable is already listed when it returns.
    refresh_devices(rig.host);
    EXPECT_EQ(*made, 2);
    EXPECT_TRUE(device_connected(rig.host, "Ombrix Cable Input", false));

    // A refusal has to reach both the caller, as a failed result, and the host, which keeps the
    // text in cable_error.
    rig.host.services.create_cable = [] { return Status(fail("module-null-sink refused")); };
    rig.host.settings.output_device.clear();
    rig.lists.set(DeviceLists{{"USB Mic"}, {"Headphones"}, {}});
    EXPECT_FALSE(create_cable(rig.host));
    EXPECT_EQ(rig.host.cable_error, "module-null-sink refused");
}

}  // namespace
}  // namespace ombrix
