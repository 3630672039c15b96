/*
 * Checks that a thread ends only when its routine cooperates: a join that runs out leaves it
 * attached, and a later join succeeds once the routine heeds the flag. Detached work reports
 * through an event.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"

using namespace plat;

TEST(Thread, CooperativeStopAndBoundedJoin)
{
    std::atomic<bool> ignoreStop(true);
    Event running(true, false);
    Thread t;
    ASSERT_TRUE(t.Start([&](const std::atomic<bool> &stop) {
        running.Set();
        while (!stop || ignoreStop)
            SleepMs(1);
    }));
    EXPECT_FALSE(t.Start([](const std::atomic<bool> &) {}));  // one thread per object
    ASSERT_TRUE(running.Wait(5000));

    t.RequestStop();
    EXPECT_TRUE(t.StopRequested());
    // The routine still ignores the flag: the join gives up, nothing is killed.
    uint32_t start = TickCount();
    EXPECT_FALSE(t.Join(30));
    EXPECT_LT(TicksSince(start), 10000u);
    EXPECT_TRUE(t.Attached());

    ignoreStop = false;
    EXPECT_TRUE(t.Join(2000));
    EXPECT_FALSE(t.Attached());
    EXPECT_TRUE(t.Join(0));
}

TEST(Thread, DetachedRunsOnItsOwn)
{
    // Shared ownership keeps the event alive if the wait gives up before the detached routine has
    // set it.
    auto done = std::make_shared<Event>(true, false);
    ASSERT_TRUE(RunDetached([done] { done->Set(); }));
    EXPECT_TRUE(done->Wait(2000));
}
