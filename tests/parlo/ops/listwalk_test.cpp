// The listings' common parts: the locked walk lets its lock go only between buckets, after
// bucket 0, 32, 64, ...; AppendListLine puts the header before the first line only; the line
// array prints one text per line.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "nuvlib/lock.h"
#include "parlo/app/monitoroutput.h"
#include "parlo/ops/listwalk.h"
#include "parlo/server/threadmgr.h"

namespace {

struct WalkRecord {
    LockObject* lock = nullptr;
    std::vector<int> visited;       // buckets seen with the lock held
    std::vector<int> heldDuring;    // buckets seen without it
    std::vector<int> pausedAfter;   // the last bucket before each pause
    int pausesWithLockHeld = 0;
    int pausesAnotherThreadLocked = 0;
};
WalkRecord* g_walk = nullptr;

void RecordPause() {
    WalkRecord& w = *g_walk;
    w.pausedAfter.push_back(w.visited.empty() ? -1 : w.visited.back());
    if (w.lock->IsLockedByCurrentThread()) {
        ++w.pausesWithLockHeld;
        return;
    }
    // The application thread can take the lock while the walk pauses.
    bool took = false;
    std::thread([&] {
        took = w.lock->Lock();
        if (took) (void)w.lock->Unlock();
    }).join();
    if (took) ++w.pausesAnotherThreadLocked;
}

class LockedWalk : public ::testing::Test {
protected:
    void SetUp() override {
        g_walk = &record_;
        record_.lock = &lock_;
        listwalk::SetPause(&RecordPause);
    }
    void TearDown() override {
        listwalk::SetPause(nullptr);
        g_walk = nullptr;
    }
    void Walk(int buckets) {
        WalkLockedBuckets(lock_, buckets, [&](int bucket) {
            (lock_.IsLockedByCurrentThread() ? record_.visited : record_.heldDuring).push_back(bucket);
        });
    }

    LockObject lock_{1, nullptr, "WalkTestLock", 0xFFFFFFFF, 0, 0};
    WalkRecord record_;
};

TEST_F(LockedWalk, ReleasesTheLockOnlyAfterEvery32ndBucket) {
    struct Case {
        int buckets;
        std::vector<int> pausesAfter;
    };
    const Case cases[] = {
        {32, {0}},  // the media routing domains and the teams: once, after bucket 0
        {256, {0, 32, 64, 96, 128, 160, 192, 224}},
        {1, {0}},
        {65, {0, 32, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buckets);
        record_ = WalkRecord{};
        record_.lock = &lock_;
        Walk(c.buckets);
        EXPECT_EQ(record_.visited.size(), static_cast<size_t>(c.buckets));
        EXPECT_TRUE(record_.heldDuring.empty());
        EXPECT_EQ(record_.pausedAfter, c.pausesAfter);
        EXPECT_EQ(record_.pausesWithLockHeld, 0);
        EXPECT_EQ(record_.pausesAnotherThreadLocked, static_cast<int>(c.pausesAfter.size()));
        EXPECT_FALSE(lock_.IsLockedByCurrentThread());
    }
}

// One the thread holds already stays held: the walk releases only what it took.
TEST_F(LockedWalk, KeepsALockTheCallerHolds) {
    ASSERT_TRUE(lock_.Lock());
    Walk(33);
    EXPECT_EQ(record_.visited.size(), 33u);
    EXPECT_EQ(record_.pausesWithLockHeld, 2);
    EXPECT_TRUE(lock_.IsLockedByCurrentThread());
    EXPECT_TRUE(lock_.Unlock());
}

class Captured : public MonitorOutput {
public:
    void Print(const std::string& text, bool trace) override { prints.push_back({text, trace}); }
    std::vector<std::pair<std::string, bool>> prints;
};

TEST(AppendListLine, HeaderComesOnceBeforeTheFirstLine) {
    ThreadEntry first("First Thread", ThreadEntry::CRITICAL), second("Second Thread", ThreadEntry::NONCRITICAL);
    TextLines lines;
    AppendListLine(static_cast<const ThreadEntry*>(nullptr), lines);
    EXPECT_TRUE(lines.empty());  // a null object adds nothing, not even the header
    AppendListLine(&first, lines);
    AppendListLine(&second, lines);
    AppendListLine(static_cast<const ThreadEntry*>(nullptr), lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "   Thread Name         Type          Act     Shut    Heart\n");
    EXPECT_EQ(lines[1], first.GetListLine());
    EXPECT_EQ(lines[2], second.GetListLine());

    Captured out;
    PrintTextLines(lines, out, true);
    ASSERT_EQ(out.prints.size(), 3u);
    EXPECT_EQ(out.prints[1].first, first.GetListLine());
    EXPECT_TRUE(out.prints[2].second);
    EXPECT_TRUE(lines.empty());
    PrintTextLines(lines, out, false);
    EXPECT_EQ(out.prints.size(), 3u);  // an empty array prints nothing
}

}  // namespace
