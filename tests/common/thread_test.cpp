/*
 * Spawns a named thread and checks that the process keeps its full name while pthread reports 15
 * characters, the Linux limit of 16 bytes less the terminator.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "common/thread.hpp"

using namespace ombrix;

TEST(NamedThread, FullNameInProcessAndCutNameForTheOs) {
    std::string seen_full, seen_os;
    auto t = NamedThread::spawn("ombrix-engine-owner", [&] {
        seen_full = current_thread_name();
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen_os = buf;
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(seen_full, "ombrix-engine-owner");
    EXPECT_EQ(seen_os, "ombrix-engine-o");
    EXPECT_EQ(os_thread_name("ombrix-tray"), "ombrix-tray");
}
