// Records a known signal into a take until it is killed; the crash test reads what it leaves.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "studio/recorder/recorder.hpp"

using namespace ombrix;

float pattern(std::uint64_t i) { return static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 0.5); }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto h = start_recorder();
    if (!h) return 3;
    auto name = start_take_request(*h, {argv[1], 480, RecFormat::Int24, true, true});
    if (!name) {
        std::fprintf(stderr, "%s\n", name.error().describe().c_str());
        return 4;
    }
    while (!h->take_running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Twice real time, in 10 ms steps; the processed stream lags by the delay.
    for (std::uint64_t i = 0;;) {
        for (int k = 0; k < 960; ++k, ++i) {
            h->raw_tap.push(pattern(i));
            h->processed_tap.push(i < 480 ? 0.0f : pattern(i - 480));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
