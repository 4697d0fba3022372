// CTILockObject: wait and hold times against MaxLockTimeout, across the tick wrap.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "nuvlib/lockguard.h"
#include "parlo/common/ctilock.h"
#include "tests/parlo/server/server_fixture.h"

namespace {

using srvtest::Events;
using srvtest::ServerTest;


// Holds of 500 and 501 ms straddle the threshold. Only the 501 ms hold logs the Long Lock Warning,
// naming both releaser and holder, and the held-time line, so the comparison is strictly greater
// than 500.
TEST_F(ServerTest, HoldLongerThanTheThresholdWarns) {
    for (const int64_t held : {500, 501}) {
        SCOPED_TRACE(held);
        CTILockObject lock(1, nullptr, "RTServerConfig", 0xFFFFFFFF, 0, 0);
        ASSERT_TRUE(lock.Lock("Holder::Run", -1));
        // GetCaller holds the name passed to Lock while the lock is held and reads empty again
        // after Unlock.
        EXPECT_STREQ(lock.GetCaller(), "Holder::Run");
        clock_.AdvanceMs(held);
        ASSERT_TRUE(lock.Unlock("Holder::Done"));
        EXPECT_STREQ(lock.GetCaller(), "");
        const auto events = Events::Take();
        const std::string warning =
            "CTILockObject::Unlock(Holder::Done, sessionID -1) - WARNING: - Long Lock Warning on " +
            std::string(lock.GetLockName()) + " (locked from Holder::Run), Thread ";
        EXPECT_EQ(Events::CountText(events, warning), held > 500 ? 1u : 0u);
        EXPECT_EQ(Events::CountText(events, "held lock for 501 ms, exceeded threshold 500 ms"), held > 500 ? 1u : 0u);
    }
}

TEST_F(ServerTest, WaitLongerThanTheThresholdWarns) {
    for (const int64_t waited : {500, 501}) {
        SCOPED_TRACE(waited);
        CTILockObject lock(1, nullptr, "CallLock", 0xFFFFFFFF, 0, 0, 7);
        ASSERT_TRUE(lock.Lock("First", -1));
        // The waiter blocks in Lock until the main thread releases, then takes and drops the lock
        // itself.
        std::thread waiter([&] {
            EXPECT_TRUE(lock.Lock("Second", -1));
            EXPECT_TRUE(lock.Unlock());
        });
        while (lock.GetWaitingThread() == 0) std::this_thread::yield();
        clock_.AdvanceMs(waited);
        ASSERT_TRUE(lock.Unlock("First"));
        waiter.join();
        const std::string warning = "CTILockObject::Lock(Second, sessionID 7) - WARNING: - Long Lock Warning on Global\\CallLock";
        const auto events = Events::Take();
        EXPECT_EQ(Events::CountText(events, warning), waited > 500 ? 1u : 0u);
        EXPECT_EQ(Events::CountText(events, "took 501 ms to acquire lock"), waited > 500 ? 1u : 0u);
    }
}

TEST_F(ServerTest, HoldTimeIsRightAcrossTheTickWrap) {
    // 2^32 ms minus 256 ms in nanoseconds. A 512 ms hold therefore crosses the 32-bit millisecond
    // tick wrap and must still be reported as exactly 512 ms.
    clock_.SetMonotonicNs((int64_t{1} << 32) * 1000000 - int64_t{256} * 1000000);  // 256 ms before
    CTILockObject lock(1, nullptr, "RTServerConfig", 0xFFFFFFFF, 0, 0);
    ASSERT_TRUE(lock.Lock());
    clock_.AdvanceMs(512);
    ASSERT_TRUE(lock.Unlock());
    EXPECT_EQ(Events::CountText(Events::Take(), "held lock for 512 ms"), 1u);
}

// The lock is not recursive for its owner. A second Lock returns false and adds no count, so one
// Unlock frees it and a further Unlock fails.
TEST_F(ServerTest, ARelockByTheOwnerFailsAndOneUnlockReleases) {
    CTILockObject lock(1, nullptr, "RTServerConfig", 0xFFFFFFFF, 0, 0);
    ASSERT_TRUE(lock.Lock());
    EXPECT_FALSE(lock.Lock());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.IsLockedByCurrentThread());
    EXPECT_FALSE(lock.Unlock());
    // Through the guard, the inner hold neither takes nor releases.
    {
        LockGuard<CTILockObject> outer(lock, "Outer");
        // The inner guard finds the lock already held by this thread, so Took is false. Its
        // destructor leaves the release to the outer guard, and the recorded caller stays "Outer".
        LockGuard<CTILockObject> inner(lock, "Inner");
        EXPECT_FALSE(inner.Took());
        EXPECT_STREQ(lock.GetCaller(), "Outer");
    }
    EXPECT_FALSE(lock.IsLockedByCurrentThread());
}

// Work queued under a session's own lock waits until the thread holds none of them: the
// master may stay held, and work queued while the queue runs joins the same turn.
TEST_F(ServerTest, WorkAfterSessionLocksRunsOnceTheLastIsReleased) {
    CTILockObject master(1, nullptr, "Master Session Lock", 0xFFFFFFFF, 0, 0);
    CTILockObject first(1, nullptr, "Session Lock", 0xFFFFFFFF, 0, 0, 1);
    CTILockObject second(1, nullptr, "Session Lock", 0xFFFFFFFF, 0, 0, 2);
    // Only locks marked as session locks count for HoldsSessionLock. The master stays unmarked, so
    // holding it never defers queued work.
    first.MarkSessionLock();
    second.MarkSessionLock();
    std::vector<std::string> ran;
    // With no session lock held, the work runs at once.
    CTILockObject::RunAfterSessionLocks([&] { ran.push_back("unlocked"); });
    EXPECT_EQ(ran, std::vector<std::string>{"unlocked"});
    {
        LockGuard<CTILockObject> holdMaster(master, "Test");
        {
            LockGuard<CTILockObject> one(first, "Test");
            EXPECT_TRUE(CTILockObject::HoldsSessionLock());
            CTILockObject::RunAfterSessionLocks([&] {
                ran.push_back("a");
                // What the work does may take a session lock and queue more.
                LockGuard<CTILockObject> other(second, "Work");
                EXPECT_TRUE(first.IsLockedByCurrentThread() == false);
                CTILockObject::RunAfterSessionLocks([&] { ran.push_back("c"); });
            });
            CTILockObject::RunAfterSessionLocks([&] { ran.push_back("b"); });
            // So far only "unlocked" has run; "a" and "b" wait for `first`'s guard to end.
            EXPECT_EQ(ran.size(), 1u);
        }
        // Releasing `first` ran the queue while the master was still held.
        EXPECT_TRUE(master.IsLockedByCurrentThread());
        EXPECT_FALSE(CTILockObject::HoldsSessionLock());
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"unlocked", "a", "b", "c"}));
    // A failed relock by the owner counts nothing: one release ends the hold.
    ASSERT_TRUE(first.Lock());
    EXPECT_FALSE(first.Lock());
    ASSERT_TRUE(first.Unlock());
    EXPECT_FALSE(CTILockObject::HoldsSessionLock());
}

// Without a registry object nothing is checked and every call says so.
TEST(CTILockWithoutRegistry, TracesAndMakesNoCheck) {
    // A plain TEST without the server fixture, so the event seams and the fake clock are installed
    // here by hand.
    EMSInstallSeams(&Events::kSeams);
    plat::FakeClock clock;
    plat::ScopedClock scoped(&clock);
    clock.SetMonotonicNs(int64_t{1000} * 1000000000);
    CTILockObject lock(1, nullptr, "MeterLock", 0xFFFFFFFF, 0, 0);
    ASSERT_TRUE(lock.Lock("Caller", -1));
    clock.AdvanceMs(5000);
    ASSERT_TRUE(lock.Unlock("Releaser"));
    const auto events = Events::Take();
    EXPECT_EQ(Events::CountText(events, "CTILockObject::Lock(Caller, sessionID -1) - Can't get the CTI Registry object. Lock Global\\MeterLock"), 1u);
    EXPECT_EQ(Events::CountText(events, "CTILockObject::Unlock(Releaser, sessionID -1) - Can't get the CTI Registry object. Lock Global\\MeterLock"), 1u);
    // The 5000 ms hold is traced as "waittime 5000 ms", and no Long Lock Warning is issued,
    // however long the hold.
    EXPECT_EQ(Events::CountText(events, "waittime 5000 ms"), 1u);
    EXPECT_EQ(Events::CountText(events, "Long Lock Warning"), 0u);
}

}  // namespace
