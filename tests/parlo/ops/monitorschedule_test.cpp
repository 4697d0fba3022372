// Scheduled monitor commands on a timer wheel that the test moves with the fake clock: when
// they run, where their output goes, and how cancelling and a session's end stop them.
#include "parlo/ops/monitorschedule.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "mdstimer/timer.h"
#include "nuvlib/command.h"
#include "nuvlib/stdobject.h"
#include "parlo/ops/monitorprint.h"
#include "parlo/ops/monitorserver.h"
#include "platform/clock.h"
#include "tests/parlo/ops/monitor_client.h"
#include "tests/support/wait.h"

namespace {

using opstest::MonitorClient;

std::atomic<int> g_runs{0};
std::atomic<int> g_waiting{0};
std::atomic<bool> g_release{false};

// Prints its words; with /wait, only once the test releases it.
class ScheduledEcho : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddArg("Words", &words_);
        AddSwitch(nullptr, "wait", &wait_);
        Command::DefineArgs();
    }
    void Execute() override {
        ++g_runs;
        if (wait_.GetValue()) {
            ++g_waiting;
            testsupport::WaitFor([] { return g_release.load(); });
        }
        MonitorPrint(GetMonitorSession(), words_.GetValue() + "\n", false);
    }

private:
    ArgString words_;
    ArgBOOL wait_;
};
PARLO_REGISTER_COMMAND(ScheduledEcho, "sched_echo", "secho", "Print the words.");

const std::string kNul(1, '\0');

// Never freed: the schedule and session threads may read it after the test.
plat::FakeClock& ProcessFakeClock() {
    static plat::FakeClock* clock = new plat::FakeClock;
    return *clock;
}

// A date argument for the local time `seconds` from the fake clock's now.
std::string LocalArg(int64_t seconds) {
    const time_t t = static_cast<time_t>(plat::RealtimeNs() / 1000000000 + seconds);
    struct tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "\"%m/%d/%Y %H:%M:%S\"", &local);
    return text;
}

class MonitorScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateStdObjectLock();  // as the process's start does: timers register from any thread
        TimerMaster::Create(plat::FileTimeNow(), plat::FileTimeNow(), true, 0);
        MonitorServer::Init("\\inst", "proc");
        Open(&a_);
    }
    void TearDown() override {
        a_.Close();
        b_.Close();
        EXPECT_TRUE(testsupport::WaitFor([] { return MonitorServer::Instance()->LiveSessions() == 0; }));
    }
    void Open(MonitorClient* client) {
        ASSERT_EQ(0u, client->Connect("inst\\procCmdPipe"));
        std::string prompt;
        ASSERT_TRUE(client->Next(&prompt));
    }
    // Moves the fake clock and lets the wheel run what is due.
    void Tick(int64_t seconds = 0) {
        clock_.AdvanceMs(seconds * 1000);
        TimerMaster::Instance()->ProcessTimers(plat::FileTimeNow(), plat::FileTimeNow());
    }
    int64_t Now() const { return plat::RealtimeNs() / 1000000000; }
    // The output of one scheduled run: its messages up to its end-of-output message.
    std::string ScheduledOutput(MonitorClient* client) {
        std::string text, m;
        while (client->Next(&m) && m != kNul) text += m.substr(0, m.size() - 1);
        return text;
    }
    std::vector<std::string> ListedLines(MonitorClient* client) {
        const std::string text = client->Run("list_schedule");
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }

    plat::FakeClock& clock_ = ProcessFakeClock();
    plat::ScopedClock installed_{&clock_};
    opstest::Traces traces_;
    MonitorClient a_, b_;
};

TEST_F(MonitorScheduleTest, AOneShotRequestRunsAtTheNextTickThenIsGone) {
    EXPECT_EQ("", a_.Run("schedule sched_echo hello"));
    const std::vector<std::string> listed = ListedLines(&a_);
    ASSERT_EQ(3u, listed.size());
    EXPECT_EQ("Trc       ID       Int StartDateTime                            CommandLine", listed[0]);
    EXPECT_EQ("--- --------    ------ ---------------------------------------- -----------", listed[1]);
    char start[64];
    const time_t now = static_cast<time_t>(Now());
    struct tm local{};
    localtime_r(&now, &local);
    std::strftime(start, sizeof start, "%c", &local);
    char line[256];
    std::snprintf(line, sizeof line, "Yes        1 --      0 %-40s sched_echo hello", start);
    EXPECT_EQ(line, listed[2]);

    Tick();
    EXPECT_EQ("hello\n", ScheduledOutput(&a_));
    EXPECT_TRUE(traces_.Has("ProcessExecuteRequest:: sched_echo hello"));
    EXPECT_EQ(2u, ListedLines(&a_).size());
}

TEST_F(MonitorScheduleTest, StartEndAndIntervalDecideTheRuns) {
    constexpr int64_t kNone = INT64_MIN;
    struct Case {
        const char* what;
        int64_t start, end;  // seconds from now, kNone: not given
        const char* interval;
        int64_t firstDelay;  // seconds from now
        int runs;            // before the request is gone, one interval apart
    } cases[] = {
        {"a start in the past runs at once", -3600, kNone, "", 0, 1},
        {"a start ahead waits for it", 120, kNone, "", 120, 1},
        {"an end before the start runs once", 60, 30, " /interval 10", 60, 1},
        {"interval 0 with an end runs once", kNone, 600, " /interval 0", 0, 1},
        {"no run starts at the end", kNone, 30, " /interval 10", 0, 3},
    };
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        g_runs = 0;
        std::string options = c.interval;
        if (c.start != kNone) options += " /start " + LocalArg(c.start);
        if (c.end != kNone) options += " /end " + LocalArg(c.end);
        ASSERT_EQ("", a_.Run("schedule sched_echo run /notrace" + options));
        int64_t next = 0;
        ASSERT_TRUE(NextScheduledRun(id, &next));
        EXPECT_EQ(Now() + c.firstDelay, next);
        Tick(c.firstDelay);
        for (int run = 1; run <= c.runs; ++run) {
            EXPECT_EQ("run\n", ScheduledOutput(&a_));
            if (run < c.runs) {
                // The next run one interval after this one ended.
                ASSERT_TRUE(testsupport::WaitFor([&] { return NextScheduledRun(id, &next); }));
                EXPECT_EQ(Now() + 10, next);
                Tick(10);
            }
        }
        // The list's answer comes after the last run has been taken off the list.
        EXPECT_EQ(2u, ListedLines(&a_).size());
        EXPECT_EQ(c.runs, g_runs.load());
    }
    EXPECT_FALSE(traces_.Has("ProcessExecuteRequest:: sched_echo run"));
}

TEST_F(MonitorScheduleTest, ARepeatingRequestRunsEveryIntervalUntilCancelled) {
    ASSERT_EQ("", a_.Run("schedule sched_echo again /interval 60"));
    int64_t next = 0;
    for (int run = 0; run < 3; ++run) {
        Tick(run == 0 ? 0 : 60);
        EXPECT_EQ("again\n", ScheduledOutput(&a_));
        ASSERT_TRUE(testsupport::WaitFor([&] { return NextScheduledRun(1, &next); }));
        EXPECT_EQ(Now() + 60, next);
    }
    EXPECT_EQ("", a_.Run("cancel_schedule 1"));
    EXPECT_FALSE(NextScheduledRun(1, &next));
    EXPECT_EQ(2u, ListedLines(&a_).size());
}

TEST_F(MonitorScheduleTest, RefusalsScheduleNothing) {
    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {"schedule no_such_command", "MonitorSchedule:: Command no_such_command unknown\n"},
        {"schedule \"/status\"", "MonitorSchedule:: Command /status unknown\n"},
        {"cancel_schedule", "CommandID or /All required\n"},
        {"cancel_schedule 99", ""},
        {"schedule sched_echo x /interval -5", "monitor_schedule: Error for /interval: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string answer = a_.Run(c.line);
        EXPECT_EQ(0u, answer.find(c.answer)) << answer;
    }
    EXPECT_EQ(2u, ListedLines(&a_).size());
}

TEST_F(MonitorScheduleTest, ASessionsEndStopsItsRequestsButNotDetachedOnes) {
    ASSERT_EQ("", a_.Run("schedule sched_echo stays /start " + LocalArg(30) + " /notrace"));
    ASSERT_EQ("", a_.Run("schedule sched_echo goeson /start " + LocalArg(30) + " /detached /notrace"));
    a_.Close();
    ASSERT_TRUE(testsupport::WaitFor([] { return MonitorServer::Instance()->LiveSessions() == 0; }));
    int64_t next = 0;
    EXPECT_FALSE(NextScheduledRun(1, &next));
    EXPECT_TRUE(NextScheduledRun(2, &next));
    g_runs = 0;
    Tick(30);
    // The detached request prints to the trace; the other never runs.
    EXPECT_TRUE(traces_.AwaitLine("goeson"));
    EXPECT_EQ(1, g_runs.load());
    EXPECT_FALSE(traces_.Has("stays"));
}

TEST_F(MonitorScheduleTest, CancellingARunningRequestLetsTheRunEndThenDeletesIt) {
    g_release = false;
    Open(&b_);
    ASSERT_EQ("", a_.Run("schedule sched_echo \"finished /wait\" /interval 60"));
    Tick();
    ASSERT_TRUE(testsupport::WaitFor([] { return g_waiting.load() == 1; }));
    // From another session: this one's command lock is held by the run.
    EXPECT_EQ("", b_.Run("cancel_schedule 1"));
    g_release = true;
    EXPECT_EQ("finished\n", ScheduledOutput(&a_));
    EXPECT_EQ(2u, ListedLines(&a_).size());
    Tick(60);
    EXPECT_EQ(2u, ListedLines(&b_).size());
    EXPECT_EQ(1, g_runs.load());
}

TEST_F(MonitorScheduleTest, ASessionThatEndsDuringItsScheduledRunOutlivesTheRun) {
    g_release = false;
    ASSERT_EQ("", a_.Run("schedule sched_echo \"afterend /wait\" /notrace"));
    Tick();
    ASSERT_TRUE(testsupport::WaitFor([] { return g_waiting.load() == 1; }));
    a_.Close();
    ASSERT_TRUE(testsupport::WaitFor([] { return MonitorServer::Instance()->SessionCount() == 0; }));
    g_release = true;
    // The session is unlisted but kept until the run is over: its output goes to the trace.
    EXPECT_TRUE(traces_.AwaitLine("afterend"));
    // Once for the text, once for the end-of-output message: the run is over.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        const auto lines = traces_.Lines();
        return std::count(lines.begin(), lines.end(), "Active session terminated.") == 2;
    }));
}

}  // namespace
