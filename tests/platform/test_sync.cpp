/*
 * Checks events and the timed mutex by polling with zero waits and by using a second thread, which
 * either sets the event or tries a lock that is already held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync.h"
#include "platform/time.h"

using namespace plat;

TEST(Event, ManualResetStaysSetUntilReset)
{
    Event e(true, false);
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, AutoResetReleasesOneWaiter)
{
    Event e(false, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, TimedWaitIsBoundedAndWakesOnSet)
{
    Event e(true, false);
    uint32_t start = TickCount();
    EXPECT_FALSE(e.Wait(50));
    // The margin below 50 allows for a coarse tick counter.
    EXPECT_GE(TicksSince(start), 40u);

    std::thread t([&] { SleepMs(20); e.Set(); });
    EXPECT_TRUE(e.Wait(5000));
    t.join();
}

TEST(TimedMutex, SecondLockTimesOut)
{
    TimedMutex m;
    TimedLock a(m, 100);
    ASSERT_TRUE(a.Locked());
    // Starts true so that only the failed lock in the thread can clear it.
    std::atomic<bool> got{true};
    std::thread t([&] { TimedLock b(m, 30); got = b.Locked(); });
    t.join();
    EXPECT_FALSE(got);
}
