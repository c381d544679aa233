/*
 * Runs an X server as a child for as long as an object lives, and loads screenshots for pixel
 * checks. The constructor blocks until the server reports its display number through a pipe; on
 * failure the display string stays empty, which is what callers test. The destructor stops the
 * child and reaps it.
 */
#pragma once
// A private X server for program tests (Xvfb picks a free display and reports it once ready),
// and the binary PPM screenshots the toolkit writes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

extern char** environ;

namespace ombrix::test {

struct Xvfb {
    pid_t pid = -1;
    std::string display;
    explicit Xvfb(std::string screen = "1280x800x24") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        ::close(fds[1]);
        char buf[16] = {};
        // The write end is closed before this read, so a server that exits without reporting gives
        // end of file instead of a hang.
        ssize_t n = pid > 0 ? ::read(fds[0], buf, sizeof buf - 1) : 0;  // the display number, once ready
        ::close(fds[0]);
        // "99" and a newline become ":99".
        if (n > 0) display = ":" + std::string(buf, std::strcspn(buf, "\n"));
    }
    ~Xvfb() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// One pixel of a binary PPM.
struct Image {
    int w = 0, h = 0;
    std::string px;
    static std::optional<Image> load(const std::filesystem::path& p) {
        std::ifstream in_file(p, std::ios::binary);
        std::ostringstream ss;
        ss << in_file.rdbuf();
        std::string d = ss.str();
        Image img;
        std::istringstream in(d);
        std::string magic;
        int maxv = 0;
        in >> magic >> img.w >> img.h >> maxv;
        if (magic != "P6" || maxv != 255) return std::nullopt;
        // Exactly one whitespace byte ends the header; skipping more could swallow pixel bytes.
        in.get();
        img.px = d.substr(static_cast<std::size_t>(in.tellg()));
        if (img.px.size() != std::size_t(img.w) * img.h * 3) return std::nullopt;
        return img;
    }
    std::array<int, 3> at(int x, int y) const {
        // Three bytes a pixel, row by row: with w = 4, pixel (1, 2) starts at (2 * 4 + 1) * 3 =
        // 27.
        const std::size_t i = (std::size_t(y) * w + x) * 3;
        return {static_cast<unsigned char>(px[i]), static_cast<unsigned char>(px[i + 1]),
                static_cast<unsigned char>(px[i + 2])};
    }
};

}  // namespace ombrix::test
