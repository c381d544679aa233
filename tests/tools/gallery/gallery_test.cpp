// Renders the widget gallery under a private Xvfb and checks the theme colours at known points
// of a few controls in both columns (dark left, light right).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/os/process.hpp"
#include "support/poll.hpp"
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

namespace {

// Runs xdotool with the arguments and waits for it.
bool xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto c = process::spawn(args);
    if (!c) return false;
    auto st = c->wait();
    return st && st->success();
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The window id of the gallery once it is mapped.
std::string find_window() {
    for (int i = 0; i < 200; ++i) {
        process::Options o;
        o.out = process::Stdio::Pipe;
        o.err = process::Stdio::Null;
        auto c = process::spawn({"xdotool", "search", "--onlyvisible", "--name", "Ombrix widget gallery"}, o);
        if (c) {
            auto line = c->out().read_line(64, std::chrono::seconds(5));
            (void)c->wait();
            if (line && *line && !(*line)->empty()) return **line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

}  // namespace

TEST(Gallery, ControlsAnswerRealPointerAndKeys) {
    test::Xvfb x("1280x800x24");
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    PrivateDirs dirs;
    const fs::path events = dirs.root / "events.log";
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("HOME", (dirs.root / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dirs.root / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dirs.root / "config").c_str(), 1);
    auto gallery = process::spawn({OMBRIX_GALLERY, "--events", events.string()});
    ASSERT_TRUE(gallery) << gallery.error().describe();
    const std::string w = find_window();
    ASSERT_FALSE(w.empty()) << "the gallery window did not appear";
    ASSERT_TRUE(test::poll_until([&] { return xdo({"windowfocus", w}); }));
    auto at = [&](float px, float py) {
        return std::vector<std::string>{"mousemove", "--window", w, std::to_string(int(px)), std::to_string(int(py))};
    };
    auto saw = [&](const std::string& line) {
        return test::poll_until([&] { return read_text(events).find(line + "\n") != std::string::npos; });
    };
    auto then = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    const float gy = kScrubY0 + 13;
    // A person's pace: each step is its own frame, not merged with the next into one.
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    ASSERT_TRUE(xdo(at(kColumn - 5, 5)));
    pause();

    // A click a quarter of the way across GAIN (0..100) sets 25; one wheel notch up adds 2 %.
    ASSERT_TRUE(xdo(then(at(kX0 + 0.25f * kScrubW, gy), {"click", "1"})));
    EXPECT_TRUE(saw("dark GAIN 25.0")) << read_text(events);
    pause();
    ASSERT_TRUE(xdo({"click", "4"}));
    EXPECT_TRUE(saw("dark GAIN 27.0")) << read_text(events);
    // Right-click, type, Enter.
    pause();
    ASSERT_TRUE(xdo({"click", "3"}));
    pause();
    ASSERT_TRUE(xdo({"type", "--delay", "40", "77"}));
    // Held a moment as a person does: the toolkit reads key state once per frame.
    ASSERT_TRUE(xdo({"keydown", "Return"}));
    pause();
    ASSERT_TRUE(xdo({"keyup", "Return"}));
    EXPECT_TRUE(saw("dark GAIN 77.0")) << read_text(events);
    // A drag of a fifth of the width in the light column: 60 + 20.
    ASSERT_TRUE(xdo(at(kColumn + kX0 + 130, gy)));
    pause();
    ASSERT_TRUE(xdo({"mousedown", "1"}));
    pause();
    ASSERT_TRUE(xdo(at(kColumn + kX0 + 130 + 0.2f * kScrubW, gy)));
    pause();
    ASSERT_TRUE(xdo({"mouseup", "1"}));
    EXPECT_TRUE(saw("light GAIN 80.0")) << read_text(events);
    // The disabled one ignores a click; a toggle flips; a pill reports its click.
    ASSERT_TRUE(xdo(then(at(kX1 + 50, gy), {"click", "1"})));
    ASSERT_TRUE(xdo(then(at(kX0 + 85, kToggleOnY + 12), {"click", "1"})));
    EXPECT_TRUE(saw("dark HEAR off")) << read_text(events);
    ASSERT_TRUE(xdo(then(at(kX0 + 20, kPillY + 11), {"click", "1"})));
    EXPECT_TRUE(saw("dark PLAY clicked")) << read_text(events);
    // Picking the output in the drop-down: its face, then the second row.
    ASSERT_TRUE(xdo(then(at(kX0 + 82 + 100, kDeviceY + 9), {"click", "1"})));
    pause();
    ASSERT_TRUE(xdo(then(at(kX0 + 82 + 40, kDeviceY + 54), {"click", "1"})));
    EXPECT_TRUE(saw("dark send-to Headphones")) << read_text(events);
    EXPECT_EQ(read_text(events).find("DISABLED"), std::string::npos);
}
