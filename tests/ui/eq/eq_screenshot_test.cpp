// Renders the EQ page and the Voice FX page at 1080 × 660 in both schemes under a private Xvfb,
// keeps the pictures beside the test (eq_page_*.ppm, voice_fx_page_*.ppm, to look at) and checks
// the colours that say the pages drew: the selected handle, the spectrum, the chosen character.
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

int count_near(const test::Image& img, int x0, int y0, int x1, int y1, Color c, int tol = 24) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const auto px = img.at(x, y);
            if (std::abs(px[0] - c.r) < tol && std::abs(px[1] - c.g) < tol && std::abs(px[2] - c.b) < tol) ++n;
        }
    return n;
}

class PageShots : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = std::make_unique<test::Xvfb>("1100x700x24"); }
    static void TearDownTestSuite() { xvfb_.reset(); }

    std::optional<test::Image> render(const std::string& page, const std::string& theme) {
        EXPECT_FALSE(xvfb_->display.empty()) << "Xvfb did not start";
        fs::create_directories(home_.path / "run");
        fs::permissions(home_.path / "run", fs::perms::owner_all);
        ::setenv("DISPLAY", xvfb_->display.c_str(), 1);
        ::setenv("HOME", home_.path.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home_.path / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_.path / "config").c_str(), 1);
        const fs::path shot = fs::path(OMBRIX_BINARY_DIR) / "tests" / "ui" / "eq" /
                              ((page == "eq" ? "eq_page_" : "voice_fx_page_") + theme + ".ppm");
        fs::remove(shot);
        auto child = process::spawn({EQ_SHOTS, "--page", page, "--theme", theme, "--screenshot", shot.string()});
        EXPECT_TRUE(child) << child.error().describe();
        if (!child) return std::nullopt;
        auto ended = child->wait_for(std::chrono::seconds(60));
        EXPECT_TRUE(ended && *ended && (*ended)->success());
        return test::Image::load(shot);
    }

    static inline std::unique_ptr<test::Xvfb> xvfb_;
    test::TempDir home_;
};

}  // namespace

TEST_F(PageShots, EqPageInBothSchemes) {
    for (bool dark : {true, false}) {
        const Palette p = palette_for(dark);
        auto img = render("eq", dark ? "dark" : "light");
        ASSERT_TRUE(img);
        ASSERT_EQ(img->w, 1080);
        ASSERT_EQ(img->h, 660);
        // The curve area lies between the header row and the band strip.
        EXPECT_GT(count_near(*img, 16, 60, 1064, 420, p.accent), 30) << "the selected handle";
        EXPECT_GT(count_near(*img, 16, 60, 1064, 420, p.well, 4), 20000) << "the curve's well";
        EXPECT_GT(count_near(*img, 16, 590, 1064, 640, p.accent), 10) << "the strip's peak bar";
    }
}

TEST_F(PageShots, VoiceFxPageInBothSchemes) {
    for (bool dark : {true, false}) {
        const Palette p = palette_for(dark);
        auto img = render("fx", dark ? "dark" : "light");
        ASSERT_TRUE(img);
        ASSERT_EQ(img->w, 1080);
        // OFF selected in the defaults, ROBOT in the second state: orange pills in both rows.
        EXPECT_GT(count_near(*img, 16, 60, 100, 90, p.accent), 200) << "OFF pill";
        EXPECT_GT(count_near(*img, 16, 218, 1064, 250, p.accent), 200) << "ROBOT pill";
    }
}
