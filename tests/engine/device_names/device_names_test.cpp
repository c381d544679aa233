#include "engine/device_names/device_names.hpp"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(DeviceNames, OneRuleForEveryLookup) {
    const std::vector<std::string> names{"Microphone (USB Mic) 2", "Microphone (USB Mic)", "", "USB Mic",
                                         "MIKROFON ÜBER USB", "Monitor of CABLE Input"};
    struct Case {
        const char* stored;
        std::optional<std::size_t> found;
    };
    const Case cases[] = {
        {"Microphone (USB Mic)", 1},            // equal wins over an earlier name that contains it
        {"  MICROPHONE (usb mic)  ", 1},        // trimmed, case ignored
        {"usb mic", 3},                         // equal when lower-cased
        {"microphone", 0},                      // else the first that contains it
        {"usb mic 3 (spare)", 3},               // or the first that lies within it
        {"mikrofon über", 4},                   // lower-cased beyond ASCII
        {"Studio | cable", 5},                  // alternatives in order
        {"cable|usb mic", 5},                   // the first alternative that matches decides
        {"Scarlett", std::nullopt},             // the unreadable name matches nothing
        {" | \t|", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_device_name(names, c.stored), c.found) << c.stored;
    EXPECT_EQ(name_alternatives(" a |b|| c "), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(lower_text("ÀÉÎ Straße"), "àéî straße");
}

}  // namespace
}  // namespace ombrix
