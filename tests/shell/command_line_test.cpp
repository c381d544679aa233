// The command line decides before any display or sound server is touched.
#include <gtest/gtest.h>

#include "shell/command_line.hpp"

using namespace ombrix;
using Action = CommandLine::Action;

TEST(CommandLine, WhatEachLineAsksFor) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        bool minimized;
        std::string verb;
    };
    // Help wins over an unknown option that follows it, and --minimized is still recorded when
    // --version decides the action. A cable command with a word too many is an error and leaves
    // the verb empty, even though create alone would be valid.
    const Case cases[] = {
        {{"ombrix"}, Action::Window, false, ""},
        {{"ombrix", "--minimized"}, Action::Window, true, ""},
        {{"ombrix", "--minimized", "--version"}, Action::Version, true, ""},
        {{"ombrix", "--help", "--bogus"}, Action::Help, false, ""},
        {{"ombrix", "devices"}, Action::Devices, false, ""},
        {{"ombrix", "cable", "status"}, Action::Cable, false, "status"},
        {{"ombrix", "--minimized=yes"}, Action::Error, false, ""},
        {{"ombrix", "-"}, Action::Error, false, ""},
        {{"ombrix", "cable", "create", "now"}, Action::Error, false, ""},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        const CommandLine cl = parse_command_line(c.args);
        EXPECT_EQ(cl.action, c.action);
        EXPECT_EQ(cl.minimized, c.minimized);
        EXPECT_EQ(cl.cable_verb, c.verb);
        // The error text is filled exactly when the action is Error, so neither may be set without
        // the other.
        EXPECT_EQ(cl.error.empty(), c.action != Action::Error);
    }
}

TEST(CommandLine, MissingDisplayNamesBothVariables) {
    // A null pointer, as getenv gives for an unset variable, and an empty value both count as no
    // display.
    const std::string line = missing_display_text(nullptr, "");
    EXPECT_NE(line.find("DISPLAY"), std::string::npos);
    EXPECT_NE(line.find("WAYLAND_DISPLAY"), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // One of the two variables is enough, and the empty result means there is nothing to report.
    EXPECT_EQ(missing_display_text(":0", nullptr), "");
    EXPECT_EQ(missing_display_text(nullptr, "wayland-0"), "");
}
