/*
 * Exercises the sample ring from both ends: tx pushes and is refused when the ring is full, rx
 * pops, skips or reads whole blocks and is refused when too little is stored. The single-threaded
 * tests pin down capacity and wrap-around; the last test runs both ends at once and checks the
 * value and order of every sample.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/sample_ring.hpp"

using namespace ombrix;

TEST(SampleRing, FullEmptyAndWrap) {
    auto [tx, rx] = sample_ring_new(4);
    EXPECT_EQ(rx.available(), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.push(float(i)));
    EXPECT_FALSE(tx.push(9.f));
    EXPECT_EQ(rx.available(), 4u);
    EXPECT_EQ(*rx.pop(), 0.f);
    // 2*cap push/pop pairs bring both positions back round without reaching 2*cap.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(tx.push(float(10 + i)));
        ASSERT_TRUE(rx.pop());
    }
    EXPECT_EQ(rx.available(), 3u);
}

TEST(SampleRing, ReadBlockAcrossTheEndAndSkip) {
    auto [tx, rx] = sample_ring_new(5);
    for (int i = 0; i < 4; ++i) tx.push(float(i));
    rx.skip(3);
    EXPECT_EQ(rx.available(), 1u);
    for (int i = 4; i < 8; ++i) tx.push(float(i));  // wraps
    float out[5] = {};
    // A block larger than what is stored is refused whole: asking for 6 with 5 stored returns
    // false and leaves all 5 for the next read.
    EXPECT_FALSE(rx.read_block(6, out));
    EXPECT_EQ(rx.available(), 5u);
    ASSERT_TRUE(rx.read_block(5, out));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], float(3 + i));
    EXPECT_EQ(rx.available(), 0u);
}

TEST(SampleRing, ProducerAfterConsumerGoneStopsAtCapacity) {
    auto [tx, rx] = sample_ring_new(16);
    { auto gone = std::move(rx); }
    int stored = 0;
    for (int i = 0; i < 100; ++i) stored += tx.push(1.f);
    EXPECT_EQ(stored, 16);
}

// Producer and consumer at different block sizes, through wrap-around, full and empty.
TEST(SampleRing, TwoThreadStressLosesAndReordersNothing) {
    constexpr std::uint64_t kTotal = 2'000'000;
    auto [tx, rx] = sample_ring_new(1000);
    std::thread prod([&tx] {
        std::uint64_t next = 0;
        // A refused push leaves next unchanged, so the same value is tried again and a full ring
        // drops nothing.
        while (next < kTotal) {
            for (int k = 0; k < 37 && next < kTotal; ++k)
                if (tx.push(float(next % 16777216))) ++next;
        }
    });
    std::vector<float> block(480);
    std::uint64_t expect = 0;
    bool ok = true;
    while (expect < kTotal) {
        std::uint64_t n = std::min<std::uint64_t>(expect % 3 == 0 ? 480 : 7, kTotal - expect);
        if (!rx.read_block(n, block.data())) {
            // Single pops keep the consumer moving while a block is short, and they also change
            // expect % 3, which picks the next block size.
            if (auto s = rx.pop()) {
                ok &= *s == float(expect % 16777216);
                ++expect;
            }
            continue;
        }
        for (std::uint64_t i = 0; i < n; ++i) ok &= block[i] == float((expect + i) % 16777216);
        expect += n;
    }
    prod.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(rx.available(), 0u);
}
