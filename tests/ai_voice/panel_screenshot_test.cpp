// Renders the panel's five states under a private Xvfb, keeps the picture beside the test
// (panel_states.ppm, to look at) and checks that each state's status colour is on its band.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/os/process.hpp"
#include "shell/palette.hpp"
#include "support/standin.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace ombrix;

namespace {

// Pixels near this colour where the status text stands (right of ACTIVE, left of the buttons) in
// the header row of band i (the bands are 110 px apart).
int count_in_header(const test::Image& img, int band, Color c) {
    int n = 0;
    const int y0 = 8 + 110 * band + 16;
    for (int y = y0; y < y0 + 26; ++y)
        for (int x = 220; x < 440; ++x) {
            const auto px = img.at(x, y);
            if (std::abs(px[0] - c.r) < 50 && std::abs(px[1] - c.g) < 50 && std::abs(px[2] - c.b) < 50) ++n;
        }
    return n;
}

}  // namespace

TEST(AiVoicePanel, ScreenshotOfEachState) {
    test::Xvfb x("800x600x24");
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    test::TempDir home;
    fs::create_directories(home.path / "run");
    fs::permissions(home.path / "run", fs::perms::owner_all);
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.path / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    const fs::path shot = fs::path(OMBRIX_BINARY_DIR) / "tests" / "ai_voice" / "panel_states.ppm";
    fs::remove(shot);
    auto child = process::spawn({PANEL_SHOTS, "--screenshot", shot.string()});
    ASSERT_TRUE(child) << child.error().describe();
    auto ended = child->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended && *ended);
    ASSERT_TRUE((*ended)->success()) << (*ended)->describe();
    auto img = test::Image::load(shot);
    ASSERT_TRUE(img);

    const Palette p = palette_for(true);
    EXPECT_GT(count_in_header(*img, 0, p.amber), 20) << "SETUP NEEDED in amber";
    EXPECT_GT(count_in_header(*img, 2, p.amber), 20) << "LOADING in amber";
    EXPECT_GT(count_in_header(*img, 3, p.live), 20) << "READY in teal";
    EXPECT_GT(count_in_header(*img, 4, p.accent), 20) << "ERR in the accent colour";
    EXPECT_EQ(count_in_header(*img, 1, p.live), 0) << "idle shows no ready colour";
}
