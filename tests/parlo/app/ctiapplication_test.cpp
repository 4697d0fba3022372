// The application thread and its OPC input, behind a fake server port.
#include "opcmsg/opctypes.h"
#include "parlo/app/ctiapplication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "parlo/app/appport.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/server/server.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "tests/parlo/app/running_app.h"
#include "tests/parlo/opclink/output_capture.h"
#include "tests/parlo/server/server_fixture.h"
#include "tests/support/wait.h"
#include "tests/parlo/app/client_fixture.h"
#include "tests/parlo/app/given_registry.h"
#include "tests/parlo/model/call_test_access.h"

namespace {

// Stands in for the application's port: each call from the application is recorded under mu, and
// cv is signalled so a test can wait for the call to land. Threads the application starts run as
// real std::threads that the fixture joins after the application is gone.
class FakePort final : public apptest::ForwardingAppPort {
public:
    // Runs the function at once on a new thread and keeps the thread for JoinAll. starts counts
    // the requests, so a test can show that a later state change did not start a second thread.
    void StartThread(const char*, ThreadFunction function, void* argument) override {
        std::lock_guard<std::mutex> hold(mu);
        ++starts;
        threads.emplace_back(function, argument);
    }
    // Records each value in call order. The tests see 1 after Activate and 0 after StartStandby.
    // Waiters are woken because the value comes from the application's thread, not the test's. The
    // call always reports success.
    int SetActivated(const char*, int active) override {
        std::lock_guard<std::mutex> hold(mu);
        activated.push_back(active);
        cv.notify_all();
        return 1;
    }
    void ClearActivated(const char*) override {
        std::lock_guard<std::mutex> hold(mu);
        ++cleared;
    }
    void InitUniqueID() override {}
    void MakeActive() override {
        std::lock_guard<std::mutex> hold(mu);
        ++madeActive;
    }
    // While blockConfig is set, the caller is parked here. configBlocked is published and cv
    // notified before the wait, so the test knows the thread is inside a message. The body is
    // copied together with the calling thread's id, which lets tests tell synchronous dispatch
    // from dispatch on the application thread.
    void ProcessConfigMessage(const uint8_t* body, size_t length) override {
        std::unique_lock<std::mutex> hold(mu);
        configBlocked = blockConfig;
        cv.notify_all();
        cv.wait(hold, [&] { return !blockConfig; });  // real time: released by the test
        configs.emplace_back(std::vector<uint8_t>(body, body + length), std::this_thread::get_id());
        cv.notify_all();
    }
    // The bound is 30 real seconds and the predicate's final value is returned, so a missing call
    // makes an ASSERT_TRUE fail instead of hanging the run.
    template <typename Pred>
    bool Wait(Pred pred) {
        std::unique_lock<std::mutex> hold(mu);
        return cv.wait_for(hold, std::chrono::seconds(30), pred);
    }
    // Joins without holding mu. It must come after the application is destroyed or its thread is
    // told to end, otherwise join would block on a thread that is still running.
    void JoinAll() {
        for (auto& t : threads) t.join();
        threads.clear();
    }

    std::mutex mu;
    std::condition_variable cv;
    // starts, cleared and madeActive count StartThread, ClearActivated and MakeActive calls. Tests
    // read them after the work that makes those calls.
    int starts = 0, cleared = 0, madeActive = 0;
    // blockConfig is set by the test to park ProcessConfigMessage. configBlocked is set by that
    // method to show it took the block.
    bool blockConfig = false, configBlocked = false;
    std::vector<int> activated;
    std::vector<std::pair<std::vector<uint8_t>, std::thread::id>> configs;
    std::vector<std::thread> threads;
};

class AppTest : public ::testing::Test {
protected:
    // The port is installed before the application is constructed, so every port call the
    // application makes from then on reaches the fake. Configure with no registry leaves the
    // application in the Configured state that the first test checks.
    void SetUp() override {
        port_.Install();
        app_ = std::make_unique<CTIApplication>();
        app_->Configure(nullptr);
    }
    // The order matters: destroying the application ends its thread, joining then cannot block,
    // and uninstalling comes last so no late port call finds the fake gone.
    void TearDown() override {
        app_.reset();
        port_.JoinAll();
        port_.Uninstall();
    }
    // A CTI_CONFIGURE_REQ payload: the word, then one body byte.
    void SendConfig(uint8_t tag) {
        // The message type 5 and length 5 go to ProcessOPCInput. The port receives only the byte
        // after the four-byte word, so SendConfig(7) arrives as the body {7}.
        const uint8_t payload[5] = {0, 0, 0, 0, tag};
        app_->ProcessOPCInput(5, 5, payload);
    }

    FakePort port_;
    std::unique_ptr<CTIApplication> app_;
};

// Out of service, input is handled on the caller's thread before ProcessOPCInput returns. That is
// why configs can be checked right away with no wait.
TEST_F(AppTest, OutOfServiceInputIsDispatchedAtOnceOnTheCallingThread) {
    EXPECT_EQ(app_->GetState(), CTIApplication::Configured);
    SendConfig(7);
    const uint8_t other[8] = {};
    // The first argument is the message type; only type 5 reaches the configuration intake here.
    app_->ProcessOPCInput(14, 8, other);  // handled by a later layer: dropped
    app_->ProcessOPCInput(5, 2, other);   // shorter than the word: dropped
    // A negative length is dropped like the short one; after the three calls only the first config
    // is recorded.
    app_->ProcessOPCInput(5, -1, other);
    ASSERT_EQ(port_.configs.size(), 1u);
    EXPECT_EQ(port_.configs[0].first, std::vector<uint8_t>{7});
    EXPECT_EQ(port_.configs[0].second, std::this_thread::get_id());
}

// Once active, input is dispatched on the application thread, so the recorded thread id differs
// from the test's. A maintenance request holds later input in the queue until
// ProcessOPCMsgsFromQueue releases it in arrival order.
TEST_F(AppTest, ActiveInputGoesToTheThreadAndMaintenanceHoldsItBack) {
    ASSERT_EQ(app_->Activate(), 1);
    ASSERT_TRUE(port_.Wait([&] { return port_.activated == std::vector<int>{1}; }));
    EXPECT_TRUE(app_->IsActive());
    SendConfig(1);
    ASSERT_TRUE(port_.Wait([&] { return port_.configs.size() == 1; }));
    EXPECT_NE(port_.configs[0].second, std::this_thread::get_id());

    // The request is asynchronous; this test takes no wait before sending 2 and 3 and checks only
    // that a hold is in place afterwards.
    app_->QueueMaintenanceRequest();
    SendConfig(2);
    SendConfig(3);
    EXPECT_TRUE(app_->IsMaintenanceHold());
    app_->ProcessOPCMsgsFromQueue();
    ASSERT_TRUE(port_.Wait([&] { return port_.configs.size() == 3; }));
    EXPECT_EQ(port_.configs[1].first, std::vector<uint8_t>{2});
    EXPECT_EQ(port_.configs[2].first, std::vector<uint8_t>{3});

    // Idle(0) stops the thread, leaves the application in Shutdown and clears the activation
    // exactly once.
    app_->Idle(0);
    EXPECT_FALSE(app_->IsThreadRunning());
    EXPECT_EQ(app_->GetState(), CTIApplication::Shutdown);
    EXPECT_EQ(port_.cleared, 1);
}

// Going from standby to active calls MakeActive on the existing thread. starts stays 1, so no
// second thread is started.
TEST_F(AppTest, ActivatingAStandbyApplicationKeepsItsThread) {
    ASSERT_EQ(app_->StartStandby(), 1);
    ASSERT_TRUE(port_.Wait([&] { return port_.activated == std::vector<int>{0}; }));
    EXPECT_EQ(app_->GetState(), CTIApplication::Standby);
    ASSERT_EQ(app_->Activate(), 1);
    EXPECT_EQ(app_->GetState(), CTIApplication::Active);
    EXPECT_EQ(port_.madeActive, 1);
    EXPECT_EQ(port_.starts, 1);
}

// FailThreadForTest makes the thread end by itself. Joining first guarantees the thread's exit
// work has run before the counters and state are read.
TEST_F(AppTest, AFailedThreadEndsWithoutAShutdown) {
    ASSERT_EQ(app_->Activate(), 1);
    ASSERT_TRUE(port_.Wait([&] { return !port_.activated.empty(); }));
    app_->FailThreadForTest();
    port_.JoinAll();
    EXPECT_FALSE(app_->IsThreadRunning());
    EXPECT_EQ(port_.cleared, 1);
    // Nobody idled it, yet the ended thread leaves the application out of service: OPC input
    // then runs on the caller's thread instead of waiting in a queue nobody serves.
    EXPECT_EQ(app_->GetState(), CTIApplication::Shutdown);
}

// The input queue on a clock that moves only when told: a wake-up lost between the queue and
// the event would leave the thread in its (never ending) bounded wait.
class AppQueueTest : public AppTest {
protected:
    // The fake clock is set to 1000 s before the application exists, so every time the application
    // takes, including the start of its current state, is on that clock. scoped_ has already
    // installed the clock by then, because members are built before SetUp runs.
    void SetUp() override {
        clock_.SetMonotonicNs(int64_t{1000} * 1000000000);
        AppTest::SetUp();
    }
    // The wait for the thread to end uses real time, not the fake clock; only then does the base
    // TearDown destroy the application and join.
    void TearDown() override {
        // Idle's join bound is on the fake clock; the thread ends in real time well before.
        app_->FailThreadForTest();
        EXPECT_TRUE(testsupport::WaitFor([&] { return !app_->IsThreadRunning(); }));
        AppTest::TearDown();
    }
    void Activate() {
        ASSERT_EQ(app_->Activate(), 1);
        ASSERT_TRUE(port_.Wait([&] { return !port_.activated.empty(); }));
    }
    // QueueMaintenanceRequest only asks for the hold. The wait makes sure the thread has taken the
    // request, otherwise the next messages could still be dispatched.
    void Hold() {
        app_->QueueMaintenanceRequest();
        ASSERT_TRUE(testsupport::WaitFor([&] { return app_->IsKeepingOPCMsgsInQueue(); }));
    }
    // The size is read under mu because the application thread may be appending to configs at the
    // same moment.
    size_t Configs() {
        std::lock_guard<std::mutex> hold(port_.mu);
        return port_.configs.size();
    }

    plat::FakeClock clock_;
    plat::ScopedClock scoped_{&clock_};
};

// Four producers send 500 configs each. Every seventh iteration (i = 0, 7, …, 497: 72 per
// producer) also queues a marker, which is not a config. With the clock frozen, the thread's
// bounded wait never times out, so all 2000 configs arrive only if every wake-up reaches it.
TEST_F(AppQueueTest, ProducersRacingTheThreadLoseNoWakeUp) {
    Activate();
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                SendConfig(static_cast<uint8_t>(p));
                if (i % 7 == 0) app_->QueueApplicationMSG(-2);  // markers interleave
            }
        });
    }
    for (auto& t : producers) t.join();
    // configs is read without the lock here, but only after Wait has seen the full count under it
    // and the queue has been served.
    EXPECT_TRUE(port_.Wait([&] { return port_.configs.size() == size_t{kProducers} * kEach; }));
    // Each producer's messages keep their order among themselves; all ran on the thread.
    for (const auto& c : port_.configs) EXPECT_NE(c.second, std::this_thread::get_id());
    // Markers are dequeued too, so the queue count falls to zero once everything, markers
    // included, has been taken.
    EXPECT_TRUE(testsupport::WaitFor([&] { return app_->InputQueueCount() == 0; }));
}

// A 3000-byte message is followed by five 5-byte ones. The test then checks that no free entry has
// a buffer under 3000 bytes, so an entry's buffer is kept when a smaller message reuses it.
TEST_F(AppQueueTest, AReusedEntryKeepsTheLargestBufferSeen) {
    Activate();
    std::vector<uint8_t> big(3000, 0x5A);
    app_->ProcessOPCInput(5, static_cast<int>(big.size()), big.data());
    ASSERT_TRUE(port_.Wait([&] { return port_.configs.size() == 1; }));
    for (uint8_t i = 0; i < 5; ++i) {
        SendConfig(i);
        // Waiting after each message lets the thread dequeue it and return its entry before the
        // next one is queued, so later messages can reuse entries. The 2 counts the big message
        // plus the current one.
        ASSERT_TRUE(port_.Wait([&] { return port_.configs.size() == size_t{2} + i; }));
    }
    // Every entry taken after the big message has its size, reused or new.
    ASSERT_TRUE(testsupport::WaitFor([&] { return app_->FreeApplicationMSGCount() >= 1; }));
    EXPECT_GE(app_->SmallestFreeBuffer(), 3000u);
    // The last body is exactly {4}, so the length comes from the message, not from the larger
    // reused buffer.
    EXPECT_EQ(port_.configs.back().first, std::vector<uint8_t>{4});  // no stale bytes
}

// Under a hold, three configs and one marker make four entries and none is dispatched. The release
// delivers 1, 2 and 3 in order.
TEST_F(AppQueueTest, AHeldQueueKeepsOPCInputInOrderUntilReleased) {
    Activate();
    Hold();
    SendConfig(1);
    app_->QueueApplicationMSG(-2);
    SendConfig(2);
    SendConfig(3);
    EXPECT_EQ(app_->InputQueueCount(), 4u);
    EXPECT_EQ(Configs(), 0u);
    app_->ProcessOPCMsgsFromQueue();
    ASSERT_TRUE(port_.Wait([&] { return port_.configs.size() == 3; }));
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(port_.configs[i].first, std::vector<uint8_t>{uint8_t(i + 1)});
    // A marker -3 left over after the release holds nothing.
    app_->QueueApplicationMSG(-3);
    // Config 4 goes through without a release, and IsKeepingOPCMsgsInQueue is false, so the -3
    // marker started no new hold.
    SendConfig(4);
    ASSERT_TRUE(port_.Wait([&] { return port_.configs.size() == 4; }));
    EXPECT_FALSE(app_->IsKeepingOPCMsgsInQueue());
}

// The watch measures from the last dequeue attempt before the hold (or the entry that went
// into the empty queue); it does not move while the queue is held.
TEST_F(AppQueueTest, TheServiceWatchIsFatalOnlyPast60000Ms) {
    // The application thread is running when the death test forks. The threadsafe style re-runs
    // the test in the child instead of forking the multithreaded process as is.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Activate();
    Hold();
    // Config 1 enters the empty held queue at 1000 s; the watch measures from there.
    SendConfig(1);
    clock_.AdvanceMs(60000);
    SendConfig(2);                  // exactly 60000 ms: still served
    app_->QueueApplicationMSG(-2);  // markers skip the watch
    clock_.AdvanceMs(1);
    // The count of four is configs 1 and 2 plus the two markers.
    app_->QueueApplicationMSG(-1);
    EXPECT_EQ(app_->InputQueueCount(), 4u);
    // Exit status keeps only the low byte, so the expected code is masked the same way. The seams
    // are installed inside the child only, and the parent's queue is untouched by what the child
    // does.
    EXPECT_EXIT(
        {
            EMSInstallSeams(&srvtest::Events::kSeams);
            SendConfig(3);
        },
        ::testing::ExitedWithCode(100002 & 0xFF),
        "ValidateAndQueueOPCInput service timeout, 60001 ms, 4 messages queued");
    // Back in the parent, the release delivers the two configs queued before the death test;
    // markers add no configs.
    app_->ProcessOPCMsgsFromQueue();
    ASSERT_TRUE(port_.Wait([&] { return port_.configs.size() == 2; }));
}

// The thread is parked inside ProcessConfigMessage while Idle(0) runs on another thread. Idle must
// give up after 300000 ms of fake time, log that the thread is still active, and still set
// Shutdown.
TEST_F(AppQueueTest, IdleBoundsItsWaitForTheThread) {
    EMSInstallSeams(&srvtest::Events::kSeams);
    Activate();
    // The thread is held inside a message (the port's configuration intake) past the bound.
    {
        std::lock_guard<std::mutex> hold(port_.mu);
        port_.blockConfig = true;
    }
    SendConfig(1);
    // The wait makes sure the thread holds the message before Idle starts, so Idle's wait really
    // has to time out.
    ASSERT_TRUE(port_.Wait([&] { return port_.configBlocked; }));
    // The client ports' poster stops first: only Idle's own wait is left on the clock.
    (void)static_cast<TransportProtocol&>(*app_).Close();
    std::atomic<bool> done{false};
    std::thread idler([&] {
        app_->Idle(0);
        done = true;
    });
    while (!done) (void)clock_.AdvanceToDeadlineAtLeast(plat::MonotonicNs() + int64_t{300000} * 1000000, 50);
    idler.join();
    EXPECT_EQ(1u, srvtest::Events::CountText(srvtest::Events::Take(),
                                             "the application thread is still active after 300000 ms"));
    // Idle returned while the thread still runs. It is unblocked below and must end by itself
    // before TearDown joins it.
    EXPECT_TRUE(app_->IsThreadRunning());
    EXPECT_EQ(app_->GetState(), CTIApplication::Shutdown);
    {
        std::lock_guard<std::mutex> hold(port_.mu);
        port_.blockConfig = false;
        port_.cv.notify_all();
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return !app_->IsThreadRunning(); }));
    EMSInstallSeams(nullptr);
}

// ---------------------------------------------------------------- the object's texts

TEST(TimeInState, OnlyTheLargerPartsThatAreNeeded) {
    // A larger unit appears only once the value reaches it, but then every smaller unit follows
    // even when zero: 3600 gives "1 hr 0 min 0 sec". 86405 is one day plus 5 seconds.
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0 sec\n"},
        {59, "59 sec\n"},
        {61, "1 min 1 sec\n"},
        {3600, "1 hr 0 min 0 sec\n"},
        {86405, "1 day(s) 0 hr 0 min 5 sec\n"},
        {2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2 day(s) 3 hr 4 min 5 sec\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(CTIApplication::TimeInStateText(c.seconds), c.text) << c.seconds;
}

// The state's age is counted from Configure at 1000 s, so 59000 ms later it reads 59 sec. After
// Activate the age restarts: 86405000 ms later it is 1 day 5 sec, not counting the earlier 59 s.
TEST_F(AppQueueTest, TheDumpAndTheLinkStatusNameTheStateAndItsAge) {
    app_->AddNumClients(3);
    clock_.AdvanceMs(59000);
    std::string dump, link;
    app_->Dump(dump);
    app_->GetCTILinkStatus(link);
    // Configured (state 1) prints as Unknown, like New.
    EXPECT_NE(dump.find("\nCTIApplication:\n    m_State=Unknown  time_in_state=59 sec\n"), std::string::npos) << dump;
    for (const char* line : {"    m_NumClients=3\n", "    m_AgentLoginRequired=FALSE\n",
                             "    m_DisableUTF8Conversion=FALSE\n", "    m_AgentLoginWaitQueue=0\n",
                             "    ApplicationMSG FreeList=0\n", "    Call FreeList="})
        EXPECT_NE(dump.find(line), std::string::npos) << line;
    EXPECT_EQ(link, "\nCTILink:\n    NOT active for at least 59 sec\n");

    Activate();
    clock_.AdvanceMs(86405000);
    dump.clear();
    link.clear();
    app_->Dump(dump);
    app_->GetCTILinkStatus(link);
    EXPECT_NE(dump.find("    m_State=Active  time_in_state=1 day(s) 0 hr 0 min 5 sec\n"), std::string::npos) << dump;
    EXPECT_EQ(link, "\nCTILink:\n    Active for 1 day(s) 0 hr 0 min 5 sec\n");
}

using apptest::GivenRegistry;

// The port text is parsed to its leading digits, 42027. A value past int32 range is capped at
// INT32_MAX. These settings are static members, so they stay set for later tests.
TEST_F(AppTest, ConfigureTakesTheRegistryValues) {
    CTIRegistry::ConfigBlock c;
    c.AgentLoginRequired = 1;
    c.DisableUTF8Conversion = 1;
    c.ListenPort = "42027abc";             // the leading digits
    c.SecuredListenPort = "99999999999";  // too large: capped, never overflowed
    c.SecurityMode = 1;
    c.ListenBacklog = 77;
    c.CGPublicInterface = "10.0.0.5";
    GivenRegistry registry(c);
    app_->Configure(&registry);
    EXPECT_TRUE(app_->IsAgentLoginRequired());
    EXPECT_TRUE(app_->GetDisableUTF8Conversion());
    // With conversion disabled in the registry, no conversion is needed even when the argument
    // asks for it.
    EXPECT_FALSE(app_->NeedsUTF8Conversion(true));
    EXPECT_EQ(TransportProtocol::sm_ListenPort, 42027);
    EXPECT_EQ(TransportProtocol::sm_ListenSecurePort, INT32_MAX);
    EXPECT_EQ(TransportProtocol::sm_SecurityMode, 1u);
    EXPECT_EQ(TransportProtocol::sm_ListenBacklog, 77);
    EXPECT_EQ(app_->HostName(), "10.0.0.5");
    std::string dump;
    app_->Dump(dump);
    EXPECT_NE(dump.find("    m_AgentLoginRequired=TRUE\n    m_DisableUTF8Conversion=TRUE\n"), std::string::npos) << dump;
}

// An unknown ID gives -1. Before any peripheral is added, 0xFFFFFFFF also gives -1 and the first
// type reads as 0xFFFFFFFF. Afterwards 0xFFFFFFFF gives the first added type, 30, and a repeated
// ID keeps its first type.
TEST_F(AppTest, ThePeripheralListKeepsTheFirstTypeOfEachID) {
    EXPECT_EQ(app_->GetPeripheralType(5000), -1);
    EXPECT_EQ(app_->GetPeripheralType(0xFFFFFFFF), -1);
    EXPECT_EQ(app_->GetFirstPeripheralType(), 0xFFFFFFFFu);
    app_->AddPeripheral(5000, 30);
    app_->AddPeripheral(6000, 12);
    app_->AddPeripheral(5000, 52);  // known already: unchanged
    const struct {
        uint32_t id;
        int16_t type;
    } cases[] = {{5000, 30}, {6000, 12}, {0xFFFFFFFF, 30}, {7000, -1}};
    for (const auto& c : cases) EXPECT_EQ(app_->GetPeripheralType(c.id), c.type) << c.id;
    EXPECT_EQ(app_->GetFirstPeripheralType(), 30u);
}

// Names and bits are parallel vectors in display order, which is not bit order. Entries 7 and 8
// carry bits 9 and 8.
TEST(TraceKeywords, FifteenInTheConsoleOrder) {
    std::vector<std::string> names;
    std::vector<int> bits;
    CTIApplication::GetTraceKeywords(names, bits);
    ASSERT_EQ(names.size(), 15u);
    ASSERT_EQ(bits.size(), 15u);
    // lock_route (9) stands before route_table (8).
    EXPECT_EQ(names[7], "lock_route");
    EXPECT_EQ(bits[7], 9);
    EXPECT_EQ(names[8], "route_table");
    EXPECT_EQ(bits[8], 8);
    EXPECT_EQ(names.front(), "client_agent_statistics_brief");
    EXPECT_EQ(names.back(), "ecc_variables");
    EXPECT_EQ(bits.back(), 15);
}

// ---------------------------------------------------------------- the thread's watch

// One turn of the watch for each row, from a watch that is (or is not) timing since 0 ms.
TEST(NoClientWatch, DecidesFromWhatTheTurnSaw) {
    using O = CTIApplication::NoClientOutcome;
    // Each row gets a fresh watch started at 0 ms. The rows show that either noSessions or
    // noClientConnection makes a turn empty. A Report needs the elapsed time to reach the timeout:
    // 60 s against 60000 ms reports, 59999 does not.
    const struct {
        const char* what;
        bool duplex, noSessions, active, noClient;
        int32_t timeout;
        bool timing;
        int64_t nowMs;
        O outcome;
    } cases[] = {
        {"simplex never watches", false, true, true, true, 60, true, 100000, O::Reset},
        {"timeout 0 never reports", true, true, true, true, 0, true, 100000, O::Reset},
        {"negative timeout", true, true, true, true, -5, true, 100000, O::Reset},
        {"clients present", true, false, true, false, 60, true, 100000, O::Reset},
        {"standby is not watched", true, true, false, true, 60, true, 100000, O::Reset},
        {"the first empty turn starts timing", true, true, true, false, 60, false, 100000, O::StartTiming},
        {"only uncounted clients", true, false, true, true, 60, false, 100000, O::StartTiming},
        {"just short of the timeout", true, true, true, false, 60, true, 59999, O::Timing},
        {"at the timeout", true, true, true, false, 60, true, 60000, O::Report},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTIApplication::NoClientWatch watch;
        watch.timing = c.timing;
        watch.startMs = 0;
        CTIApplication::NoClientInput in;
        in.duplex = c.duplex;
        in.noSessions = c.noSessions;
        in.active = c.active;
        in.noClientConnection = c.noClient;
        in.timeoutSeconds = c.timeout;
        in.nowMs = c.nowMs;
        // Starting at -1 shows that Step wrote the elapsed seconds on a Report.
        int32_t elapsed = -1;
        EXPECT_EQ(watch.Step(in, elapsed), c.outcome);
        // After the step the watch is timing only for StartTiming and Timing. Reset and Report
        // both stop it, so the next empty turn starts a new period.
        EXPECT_EQ(watch.timing, c.outcome == O::StartTiming || c.outcome == O::Timing);
        if (c.outcome == O::Report) {
            EXPECT_EQ(elapsed, 60);
        }
        if (c.outcome == O::StartTiming) {
            EXPECT_EQ(watch.startMs, c.nowMs);
        }
    }
}

// The application thread with a real Server: the watch runs once per turn, and a turn is one
// bounded wait of 1000 ms on the fake clock.
class AppThreadTest : public srvtest::ServerTest {
protected:
    // The application is configured from the server fixture's registry. The static transport
    // settings are then forced to security mode 0 and ports 0, because Configure and earlier tests
    // write them.
    void SetUp() override {
        ServerTest::SetUp();
        port_.Install();
        app_ = std::make_unique<CTIApplication>();
        app_->Configure(registry_.get());
        TransportProtocol::sm_SecurityMode = 0;
        TransportProtocol::sm_ListenPort = 0;
        TransportProtocol::sm_ListenSecurePort = 0;
    }
    void TearDown() override {
        apptest::EndApplication(app_, clock_);
        port_.JoinAll();
        port_.Uninstall();
        ServerTest::TearDown();
    }
    // Returns once the thread sleeps on the fake clock, so each Turn starts from a thread waiting
    // in its turn's bounded wait.
    void Start() {
        ASSERT_EQ(app_->Activate(), 1);
        ASSERT_TRUE(port_.Wait([&] { return !port_.activated.empty(); }));
        ASSERT_TRUE(clock_.AwaitSleepers(1));
    }
    // Ends the thread's wait; returns when it waits again (its turn is done).
    void Turn() {
        // The next deadline is exactly 1000 ms away, which shows that the thread's own wait is the
        // only sleeper. AwaitSleepers then ensures the turn's work, events included, is done
        // before the caller looks.
        ASSERT_EQ(clock_.AdvanceToNextDeadline(), 1000);
        ASSERT_TRUE(clock_.AwaitSleepers(1));
    }
    // Counts only reports with this event id and the 3-second text, matching the timeout the tests
    // set.
    static size_t Reports(const std::vector<srvtest::Event>& events) {
        size_t n = 0;
        for (const auto& e : events)
            if (e.id == 0x212E000F && e.Text().find("No client sessions connected for more than 3 seconds, "
                                                    "server may be unreachable.") != std::string::npos)
                ++n;
        return n;
    }

    FakePort port_;
    std::unique_ptr<CTIApplication> app_;
};

TEST_F(AppThreadTest, ADuplexSideWithoutClientsReportsOnceTheTimeoutHasPassed) {
    // What goes to OPC: a capture of the link's output stands in for MDS.
    MDSIO::ResetForTest();
    // Resetting the link and giving it one connection lets its output reach the capture.
    MDSIO::SetMDSConnections(1);
    // Declared before the capture, so it is destroyed after it and the link is reset only once the
    // capture is gone.
    struct ResetLink {
        ~ResetLink() { MDSIO::ResetForTest(); }
    } resetLink;  // after the capture is gone
    opclinktest::OutputCapture capture;
    std::vector<std::vector<uint8_t>> errorAcks;
    // Accumulates across calls, so a later call returns every ack seen so far; a size of 1 then
    // means no new ack came.
    auto acks = [&] {
        for (auto& s : capture.Take(CTI_ERROR_ACK)) errorAcks.push_back(std::move(s.payload));
        return errorAcks;
    };
    // Reads a little-endian 32-bit word and gives 0 if it would run past the payload, so a short
    // payload fails the check instead of reading beyond it.
    auto word = [](const std::vector<uint8_t>& p, size_t at) {
        return at + 4 <= p.size() ? plat::LoadLE32(p.data() + at) : 0;
    };
    server_->SetDuplex(1);
    registry_->SetDynamic(CTIRegistry::NoClientConnectionsTimeout, 3);
    Start();
    // Timing starts at the first turn, or at once when the thread's start woke its first
    // wait: either way two turns later the timeout has not passed.
    Turn();
    Turn();
    EXPECT_EQ(Reports(srvtest::Events::Take()), 0u);
    EXPECT_EQ(server_->GetFailoverReported(), 0);
    std::vector<srvtest::Event> events;
    // Timing started at 0 s or 1 s, so the 3-second mark falls on the third or fourth turn. The
    // loop stops at the first report so a second report cannot be missed or miscounted.
    for (int turn = 0; turn < 2 && Reports(events) == 0; ++turn) {
        Turn();
        for (auto& e : srvtest::Events::Take()) events.push_back(std::move(e));
    }
    EXPECT_EQ(Reports(events), 1u) << "3 s after timing started, and only then";
    EXPECT_EQ(srvtest::Events::CountText(events, "Server::ReportFailure: NO_CLIENT_CONNECTED"), 1u);
    EXPECT_EQ(server_->GetFailoverReported(), 1);
    // OPC hears it as CTI_ERROR_ACK to CTI_SET_ACTIVE_REQ with the value 0x7FFFFFFF
    // (ServerNumber, side, request type, value).
    const auto sent = acks();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(16u, sent[0].size());
    // In the 16-byte ack, offset 8 holds the request type and offset 12 the value.
    EXPECT_EQ(static_cast<uint32_t>(CTI_SET_ACTIVE_REQ), word(sent[0], 8));
    EXPECT_EQ(0x7FFFFFFFu, word(sent[0], 12));
    // Timing starts again from the next turn.
    Turn();
    Turn();
    EXPECT_EQ(Reports(srvtest::Events::Take()), 0u);
    EXPECT_EQ(1u, acks().size());
}

// Six one-second turns pass the 3-second timeout with no report, and the flag set to 1 beforehand
// is back to 0.
TEST_F(AppThreadTest, ASimplexSideNeverReportsAndClearsTheFailoverFlag) {
    registry_->SetDynamic(CTIRegistry::NoClientConnectionsTimeout, 3);
    server_->SetFailoverReported(1);
    Start();
    for (int i = 0; i < 6; ++i) Turn();
    EXPECT_EQ(Reports(srvtest::Events::Take()), 0u);
    EXPECT_EQ(server_->GetFailoverReported(), 0);
}

TEST_F(AppThreadTest, TheThreadReportsItsPortsAtStartAndItsEnd) {
    Start();
    auto events = srvtest::Events::Take();
    size_t starts = 0;
    // Ports started are counted by event id; security mode 0 gives two.
    for (const auto& e : events) starts += e.id == 0x612EC005;
    EXPECT_EQ(starts, 2u) << "security mode 0: both ports";
    app_->FailThreadForTest();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !app_->IsThreadRunning(); }));
    events = srvtest::Events::Take();
    size_t ends = 0;
    for (const auto& e : events)
        if (e.id == 0xA12EC006 && e.Text().find("error") != std::string::npos) ++ends;
    // The thread ended without Idle and still leaves the application in Shutdown.
    EXPECT_EQ(ends, 1u) << "a thread nobody told to stop ends in error";
    EXPECT_EQ(app_->GetState(), CTIApplication::Shutdown);
}

TEST_F(AppThreadTest, TheDailyResetStartsMonitorIDsAgainAt1) {
    std::vector<CTICSTAMonitor*> monitors;
    for (int i = 0; i < 3; ++i) monitors.push_back(CTICSTAMonitor::Alloc(CTICSTAMonitor::Void, -1, nullptr));
    // The counter is global and earlier tests may have raised it, so only a lower bound is checked
    // before the reset.
    EXPECT_GE(monitors.back()->m_MonitorID, 3u);
    for (CTICSTAMonitor* m : monitors) CTICSTAMonitor::Free(m);
    app_->ResetIDCounters();
    CTICSTAMonitor* first = CTICSTAMonitor::Alloc(CTICSTAMonitor::Void, -1, nullptr);
    EXPECT_EQ(first->m_MonitorID, 1u);
    CTICSTAMonitor::Free(first);
}

// With a 10-second event timeout, advancing exactly 10000 ms makes both calls stale, so reaching
// the timeout counts. The return value is the bucket for the next audit turn: it stays at 5 while
// a stale call was handled there, moves to 6 when none is left, and wraps from 255 to 0.
TEST_F(AppThreadTest, TheAuditValidatesAStaleCallAndOnlyStampsAPrivateOne) {
    registry_->SetDynamic(CTIRegistry::CallEventTimeout, 10);
    Call* plain = Call::Alloc(5000, 0x105, 0, "1001", 30, 0, 0, 0, 0);
    Call* hidden = Call::Alloc(5000, 0x205, 0, "1002", 30, 0, 0, 0, 0);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(hidden, nullptr);
    CallTestAccess::SetPrivate(hidden, true);
    plain->SetLastEvent("Seen");
    hidden->SetLastEvent("Seen");
    EXPECT_EQ(app_->AuditStaleCalls(5), 6) << "nothing stale yet: the next bucket";
    clock_.AdvanceMs(10000);
    // Both calls sit in bucket 5; each turn handles one and stays on the bucket.
    EXPECT_EQ(app_->AuditStaleCalls(5), 5);
    EXPECT_EQ(app_->AuditStaleCalls(5), 5);
    EXPECT_EQ(app_->AuditStaleCalls(5), 6);
    EXPECT_EQ(plain->LastEvent(), "ValidateReq");
    // A private call is only stamped ValidationSkipped, while the other is stamped ValidateReq.
    EXPECT_EQ(hidden->LastEvent(), "ValidationSkipped");
    EXPECT_EQ(app_->AuditStaleCalls(255), 0) << "the last bucket wraps";
    Call::Free(plain, false);
    Call::Free(hidden, false);
}

}  // namespace

// ---------------------------------------------------------------- ECC registrations

namespace {

class AppECCTest : public clienttest::ClientTest {
protected:
    // The event seams are installed for each test and removed after it, so the texts below are
    // captured.
    void SetUp() override { EMSInstallSeams(&srvtest::Events::kSeams); }
    void TearDown() override { EMSInstallSeams(nullptr); }
    std::vector<std::string> Clients(int32_t id) {
        std::vector<std::string> out;
        app_.GetECCVariableClients(id, out);
        return out;
    }
    CTIApplication app_;
};

// Registering alpha twice for ID 7 keeps one entry and logs an already-registered event. Clients
// are listed in registration order. Unregistering a client removes it from every variable, and a
// variable left with no clients is dropped. That is why the count goes from 2 to 0.
TEST_F(AppECCTest, OneEntryPerClientAndEmptyRegistrationsGo) {
    auto* alpha = new ClientCB(1, "alpha");
    auto* beta = new ClientCB(2, "beta");
    alpha->SetTraceFlags(0x01);
    app_.RegisterECCVariable(7, "user.x", alpha);
    app_.RegisterECCVariable(7, "user.x", alpha);
    app_.RegisterECCVariable(7, "user.x", beta);
    app_.RegisterECCVariable(9, "user.y", beta);
    EXPECT_EQ(Clients(7), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(Clients(9), (std::vector<std::string>{"beta"}));
    EXPECT_TRUE(Clients(8).empty());
    const auto events = srvtest::Events::Take();
    // The events checked in this test are all for alpha, the client given trace flags above.
    EXPECT_EQ(srvtest::Events::CountText(events, "ECC Variable user.x (ID:7) already registered for client alpha (ref=1)"),
              1u);
    EXPECT_EQ(srvtest::Events::CountText(events, "ECC Variable user.x (ID:7) registered for client alpha (ref=1)"), 1u);

    app_.UnregisterECCVariables(alpha);
    EXPECT_EQ(Clients(7), (std::vector<std::string>{"beta"}));
    EXPECT_EQ(app_.ECCVariableRegistrationCount(), 2u);
    EXPECT_EQ(srvtest::Events::CountText(srvtest::Events::Take(),
                                         "ECC Variable user.x (ID:7) unregistered for client alpha (ref=1)"),
              1u);
    app_.UnregisterECCVariables(beta);
    EXPECT_EQ(app_.ECCVariableRegistrationCount(), 0u) << "no registration is left without clients";
    EXPECT_TRUE(Clients(7).empty());
}

}  // namespace
