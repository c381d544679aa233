// Renders the widget gallery under a private Xvfb and checks the theme colours at known points
// of a few controls in both columns (dark left, light right).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "platform/os/process.hpp"
#include "support/xvfb.hpp"
#include "tools/gallery/layout.hpp"
#include "ui/widgets/paint.hpp"

using namespace ombrix;
using namespace ombrix::gallery;
namespace fs = std::filesystem;

namespace {

struct PrivateDirs {
    fs::path root;
    PrivateDirs() {
        std::string t = (fs::temp_directory_path() / "ombrix-gallery-XXXXXX").string();
        root = ::mkdtemp(t.data());
        for (const char* d : {"run", "config", "home"}) fs::create_directories(root / d);
        ::chmod((root / "run").c_str(), 0700);
    }
    ~PrivateDirs() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::array<int, 3> rgb(Color c) { return {c.r, c.g, c.b}; }

::testing::AssertionResult near(const test::Image& img, int x, int y, Color want, const char* what) {
    const auto got = img.at(x, y);
    const auto w = rgb(want);
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - w[i]) > 2)
            return ::testing::AssertionFailure() << what << " at " << x << "," << y << ": got " << got[0] << " " << got[1]
                                                 << " " << got[2] << ", want " << w[0] << " " << w[1] << " " << w[2];
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Gallery, ScreenshotShowsThePaletteInBothColumns) {
    test::Xvfb x(fmt::format("{}x{}x24", kWidth, kHeight));
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    PrivateDirs dirs;
    const fs::path shot = dirs.root / "gallery.ppm";
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("HOME", (dirs.root / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dirs.root / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dirs.root / "config").c_str(), 1);
    auto child = process::spawn({OMBRIX_GALLERY, "--screenshot", shot.string()});
    ASSERT_TRUE(child) << child.error().describe();
    auto ended = child->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended && *ended) << "the gallery did not close after its screenshot";
    ASSERT_TRUE((*ended)->success()) << (*ended)->describe();
    auto img = test::Image::load(shot);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->w, kWidth);
    ASSERT_EQ(img->h, kHeight);

    for (bool dark : {true, false}) {
        const Palette p = palette_for(dark);
        const int o = dark ? 0 : static_cast<int>(kColumn);
        SCOPED_TRACE(dark ? "dark" : "light");
        EXPECT_TRUE(near(*img, o + 590, 16, p.bg, "background"));
        // Value control at 60 of 0..100: the track inside, the well beyond the fill.
        EXPECT_TRUE(near(*img, o + kX0 + 3, kScrubY0 + 3, ui::faded_on(p.accent, 0.24f, p.well), "scrub track"));
        EXPECT_TRUE(near(*img, o + kX0 + 190, kScrubY0 + 3, p.well, "scrub well"));
        EXPECT_TRUE(near(*img, o + kX0 + 1 + 155, kScrubY0 + 13, p.accent, "scrub edge"));
        // The disabled one paints its track in faded rule.
        EXPECT_TRUE(near(*img, o + kX1 + 3, kScrubY0 + 3, ui::faded_on(p.rule, 0.25f, p.well), "disabled track"));
        // PLAY at rest, REC selected.
        EXPECT_TRUE(near(*img, o + kX0 + 3, kPillY + 3, p.well, "pill at rest"));
        EXPECT_TRUE(near(*img, o + kX0 + 65, kPillY + 3, p.accent, "selected pill"));
        // Toggles on and off.
        EXPECT_TRUE(near(*img, o + kX0 + 85, kToggleOnY + 4, p.accent, "toggle on"));
        EXPECT_TRUE(near(*img, o + kX0 + 85, kToggleOffY + 4, p.well, "toggle off"));
        // The choice row's selected 128 (AUTO, 32 and 64 are 52 px each).
        EXPECT_TRUE(near(*img, o + kX0 + 156 + 4, kOptionY + 4, p.ink, "selected choice"));
        // The gate scope: its well and the threshold line at -50 dB.
        EXPECT_TRUE(near(*img, o + 300, kScopeY0 + 4, p.well, "scope well"));
        const int th_y = static_cast<int>(std::round(kScopeY0 + kScopeH - 30.0f / 80.0f * kScopeH));
        EXPECT_TRUE(near(*img, o + 300, th_y, p.accent, "threshold line"));
    }
}
