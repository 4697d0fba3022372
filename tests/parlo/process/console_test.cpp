// The command pipe of a real, active parlo: the dialogue as a client sees it on the socket,
// parlo-console against it, and scheduled commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nuvlib/pipe.h"
#include "tests/parlo/ops/monitor_client.h"
#include "tests/parlo/process/active_parlo.h"
#include "tests/support/run_command.h"

namespace {

using opstest::MonitorClient;
using parlotest::ActiveParlo;

const std::string kPipe = "parlo\\parloCmdPipe";
const std::string kNul(1, '\0');
const std::string kPrompt(">>>>", 5);

class ConsoleProcess : public ActiveParlo {
protected:
    void Open(MonitorClient* client) {
        ASSERT_EQ(0u, client->Connect(kPipe));
        std::string first;
        ASSERT_TRUE(client->Next(&first));
        EXPECT_EQ(kPrompt, first);
    }
    testsupport::Ran Console(const std::string& args) {
        return testsupport::RunCommand(std::string(PARLO_CONSOLE_BIN) + " " + args + " 2>&1");
    }
};

TEST_F(ConsoleProcess, StatusThroughTheConsole) {
    const auto r = Console("-c status");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("ServerStatus:")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("    A    ACTIVE")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("0 CTI Client(s) connected")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("0 Active Call(s)")) << r.out;
    // Only the server's user may reach the pipe.
    struct stat st{};
    ASSERT_EQ(0, ::stat(NamedPipeSocketPath(kPipe).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ConsoleProcess, TheDialogueOnTheSocket) {
    MonitorClient c;
    Open(&c);
    // No output: the end-of-output message and the prompt only.
    ASSERT_EQ(0u, c.Send("send_message \"from the console\""));
    EXPECT_EQ((std::vector<std::string>{kNul, kPrompt}), c.Answer());
    // A long output streams in full messages.
    ASSERT_EQ(0u, c.Send("server_meters /msg"));
    const std::vector<std::string> meters = c.Answer();
    ASSERT_GE(meters.size(), 4u);
    for (size_t i = 0; i + 3 < meters.size(); ++i) EXPECT_EQ(4097u, meters[i].size()) << i;
    EXPECT_LE(meters[meters.size() - 3].size(), 4097u);
    EXPECT_EQ(kNul, meters[meters.size() - 2]);
    // What the reader says reaches the client.
    EXPECT_EQ("Command not found: no_such_command\n", c.Run("no_such_command"));
    EXPECT_EQ("list_threads: Too many arguments: 1\n", c.Run("lthread 1"));
    EXPECT_NE(std::string::npos, c.Run("status /help").find("status")) << "usage";
    // A message over 4097 bytes runs nothing, and the session goes on.
    ASSERT_EQ(0u, c.Send("status " + std::string(6000, 'x')));
    EXPECT_EQ((std::vector<std::string>{
                  "Command message too long: the limit is 4097 bytes. Nothing was run.\n" + kNul, kNul,
                  kPrompt}),
              c.Answer());
    EXPECT_NE(std::string::npos, c.Run("status").find("ServerStatus:"));
}

TEST_F(ConsoleProcess, SessionsWorkAtOnceAndOneThatGoesLeavesItsOutputInTheTrace) {
    MonitorClient a, b;
    Open(&a);
    Open(&b);
    EXPECT_NE(std::string::npos, a.Run("status").find("ServerStatus:"));
    EXPECT_NE(std::string::npos, b.Run("lthread").find("Thread Name"));
    // b sends more than it ever reads, then goes. Where the server notices depends on where
    // b's close finds it: in a write ("Active session terminated.", the text in the trace) or
    // at the read of the next line (the drop alone). The in-process pipe tests hold the first
    // case at a set point; here the session ends either way and a is not held up by it.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0u, b.Send("server_meters /msg"));
    b.Close();
    EXPECT_TRUE(parlo_->WaitText("Monitor connection dropped in parlo\\parlo for user ")) << parlo_->Output();
    // a is served all along.
    EXPECT_NE(std::string::npos, a.Run("status").find("ServerStatus:"));
}

TEST_F(ConsoleProcess, ARepeatingScheduleRunsUntilCancelled) {
    MonitorClient c;
    Open(&c);
    EXPECT_EQ("MonitorSchedule:: Command no_such unknown\n", c.Run("schedule no_such"));
    EXPECT_EQ("", c.Run("schedule lthread /interval 1"));
    const std::string listed = c.Run("list_schedule");
    EXPECT_NE(std::string::npos, listed.find("\nYes        1 --      1 ")) << listed;
    EXPECT_NE(std::string::npos, listed.find(" lthread\n")) << listed;
    // Two runs about a second apart, each with its end-of-output message.
    for (int run = 0; run < 2; ++run) {
        std::string text, m;
        while (c.Next(&m) && m != kNul) text += m;
        EXPECT_NE(std::string::npos, text.find("Thread Name")) << text;
    }
    EXPECT_TRUE(parlo_->WaitText("ProcessExecuteRequest:: lthread"));
    ASSERT_EQ(0u, c.Send("cancel_schedule 1"));
    // Runs already on their way may still come before the answer.
    std::vector<std::string> answer = c.Answer();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(kPrompt, answer.back());
    const std::string after = c.Run("list_schedule");
    EXPECT_EQ(std::string::npos, after.find("lthread")) << after;
    std::string late;
    EXPECT_FALSE(c.Next(&late, 1500)) << "a run after the cancel";
}

TEST_F(ConsoleProcess, ADetachedScheduleOutlivesItsSession) {
    {
        MonitorClient c;
        Open(&c);
        EXPECT_EQ("", c.Run("schedule lthread /interval 3600 /notrace"));
        EXPECT_EQ("", c.Run("schedule \"dt\" \"no_such_thread\" /interval 1 /detached /notrace"));
        // The first runs of both come to the session.
        std::string m;
        size_t ends = 0;
        while (ends < 2 && c.Next(&m)) ends += m == kNul;
    }
    // The session has gone: the detached request goes on, into the trace.
    const size_t before = parlo_->Count("no_such_thread");
    EXPECT_TRUE(parlo_->WaitCount("no_such_thread", before + 2)) << parlo_->Output();
    MonitorClient d;
    Open(&d);
    const std::string listed = d.Run("list_schedule");
    EXPECT_EQ(std::string::npos, listed.find("lthread")) << listed;
    EXPECT_NE(std::string::npos, listed.find("dt no_such_thread")) << listed;
    EXPECT_EQ("", d.Run("cancel_schedule /all"));
}

// Two sessions and the schedule thread run listings, dumps, terminate_call and kill_client
// while the application serves a client and plays calls from the stand-in OPC. Under the
// tsan preset this is the race check of the console beside live traffic; the server must
// report no sanitizer finding (ActiveParlo's tear-down).
TEST_F(ConsoleProcess, CommandsRunBesideLiveTraffic) {
    auto watcher = Client({"ClientID=watch1", "ServiceMask=0x10", "IdleTimeout=30"});
    ASSERT_TRUE(watcher->WaitText("OPEN_CONF")) << watcher->Output();
    std::ifstream in(std::string(PARLO_SCENARIO_DIR) + "/basic-life.opc");
    std::stringstream scenario;
    scenario << in.rdbuf();
    ASSERT_FALSE(scenario.str().empty());

    MonitorClient a, b, scheduler;
    Open(&a);
    Open(&b);
    Open(&scheduler);
    for (const char* line : {"schedule lc /interval 1 /notrace", "schedule la /interval 1 /notrace",
                             "schedule \"dcall\" \"2001\" /interval 1 /notrace"})
        ASSERT_EQ("", scheduler.Run(line));
    std::atomic<bool> done{false};
    // The scheduled runs' output is read as it comes.
    std::thread drain([&] {
        std::string m;
        while (!done) (void)scheduler.Next(&m, 200);
    });
    std::thread second([&] {
        for (int i = 0; i < 8; ++i) {
            b.Run("clients");
            b.Run("dcall 2001");
            b.Run("ld");
            b.Run("terminate_call 2001");
        }
    });
    for (int round = 0; round < 3; ++round) {
        const std::string sent = "CTI_CSTA_MESSAGE call-cleared call c1";
        Opc(scenario.str(), sent);
        ASSERT_TRUE(opc_->WaitCount(sent, static_cast<size_t>(round + 1))) << opc_->Output();
        for (const char* line : {"la", "lc", "lthread", "dserver", "meters", "lm", "dclient 1"})
            a.Run(line);
    }
    second.join();
    for (const char* line : {"kill_client 1", "kill_client 2", "kill_client 3"}) a.Run(line);
    done = true;
    drain.join();
    EXPECT_NE(std::string::npos, a.Run("status").find("ServerStatus:"));
}

}  // namespace
