// The capture clock's line handed between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/output/clock_line.hpp"

namespace ombrix {
namespace {

TEST(PublishedClock, ReadersNeverSeeATornLine) {
    // Every line the writer publishes has pos = 48000 × time and rate = 48000 + time: a reader
    // that mixed two lines would see them disagree.
    PublishedClock pc;
    ClockLine none;
    EXPECT_FALSE(pc.read(none)) << "nothing published yet";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 1; k <= 200000; ++k) {
            const double t = k * 1e-3;
            pc.publish(ClockLine{48000.0 * t, t, 48000.0 + t});
        }
        done.store(true);
    });
    std::uint64_t reads = 0, torn = 0;
    while (!done.load()) {
        ClockLine l;
        if (!pc.read(l)) continue;
        ++reads;
        if (l.pos != 48000.0 * l.time || l.rate != 48000.0 + l.time) ++torn;
    }
    writer.join();
    ClockLine last;
    ASSERT_TRUE(pc.read(last));
    EXPECT_EQ(last.time, 200.0);
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

}  // namespace
}  // namespace ombrix
