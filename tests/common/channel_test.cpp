/*
 * Checks the two queues that pass values between threads: a channel with cloneable senders and
 * typed errors, and a fixed-size queue for one producer and one consumer. Each is first driven
 * from a single thread, where full, empty and disconnected are predictable, and then under real
 * concurrency.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/spsc_queue.hpp"

using namespace ombrix;
using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendReportsFullAndOneSlotHoldsOne) {
    auto [tx, rx] = channel_one_slot<int>();
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error(), SendError::Full);
    EXPECT_EQ(tx.send_timeout(3, 10ms).error(), SendError::Timeout);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, DisconnectSeenFromBothEnds) {
    auto [tx, rx] = channel_unbounded<int>();
    auto tx2 = tx;
    tx.send(5);
    tx.reset();
    // A value sent before its sender went away is still delivered.
    EXPECT_EQ(*rx.recv(), 5);
    EXPECT_EQ(rx.recv_timeout(5ms).error(), RecvError::Timeout);  // a clone still lives
    tx2.reset();
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);

    auto [tx3, rx3] = channel_bounded<int>(4);
    rx3.reset();
    EXPECT_EQ(tx3.send(1).error(), SendError::Disconnected);
}

TEST(Channel, ManyProducersLoseNothing) {
    auto [tx, rx] = channel_bounded<int>(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([tx = tx, p]() mutable {
            // Gives each producer its own range, so producer 2 sends 2000 to 2999 and every value
            // indexes one slot of seen.
            for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
        });
    // The receive loop ends only when no sender is left, this one included.
    tx.reset();
    std::vector<int> seen(4000, 0);
    while (auto v = rx.recv()) seen[*v]++;
    for (auto& t : producers) t.join();
    for (int c : seen) EXPECT_EQ(c, 1);
}

TEST(SpscQueue, FullAndEmptyAndOrder) {
    SpscQueue<int, 3> q;
    int out = 0;
    EXPECT_FALSE(q.try_pop(out));
    EXPECT_TRUE(q.try_push(1));
    EXPECT_TRUE(q.try_push(2));
    EXPECT_TRUE(q.try_push(3));
    // All three slots are usable; none is kept free.
    EXPECT_FALSE(q.try_push(4));
    for (int want : {1, 2, 3}) {
        ASSERT_TRUE(q.try_pop(out));
        EXPECT_EQ(out, want);
    }
    std::thread prod([&] {
        for (int i = 0; i < 100000;)
            if (q.try_push(i)) ++i;
    });
    for (int want = 0; want < 100000;)
        if (q.try_pop(out)) {
            EXPECT_EQ(out, want++);
        }
    prod.join();
}
