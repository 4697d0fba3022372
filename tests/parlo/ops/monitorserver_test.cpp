// The command pipe's dialogue, MonitorPrint's chunks and trace fallback, and the sessions'
// ends, against the real pipe server in this process.
#include "parlo/ops/monitorserver.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "nuvlib/command.h"
#include "nuvlib/lockguard.h"
#include "parlo/ops/monitorprint.h"
#include "parlo/ops/monitorsession.h"
#include "parlo/ops/registryaccess.h"
#include "platform/registry.h"
#include "tests/parlo/ops/monitor_client.h"
#include "tests/support/wait.h"

namespace {

using opstest::MonitorClient;

std::atomic<int> g_waiting{0};
std::atomic<bool> g_release{false};

// `size` bytes of numbered lines, so a piece out of place shows.
std::string Text(size_t size) {
    std::string text;
    for (int n = 0; text.size() < size; ++n) text += "line " + std::to_string(n) + "\n";
    text.resize(size);
    return text;
}

// Prints a text of Size bytes; with /wait, only once the test releases it.
class TestPrint : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddArg("Size", &size_);
        AddSwitch(nullptr, "wait", &wait_);
        AddSwitch(nullptr, "trace", &trace_);
        Command::DefineArgs();
    }
    void Execute() override {
        if (wait_.GetValue()) {
            ++g_waiting;
            testsupport::WaitFor([] { return g_release.load(); });
        }
        if (size_.GetValue() > 0)
            MonitorPrint(GetMonitorSession(), Text(static_cast<size_t>(size_.GetValue())),
                         trace_.GetValue());
    }

private:
    ArgNumber size_;
    ArgBOOL wait_;
    ArgBOOL trace_;
};
PARLO_REGISTER_COMMAND(TestPrint, "test_print", "tprint", "Print a text of the given size.");

class TestClose : public Command {
    PARLO_COMMAND_CLASS()
public:
    void Execute() override { GetMonitorSession()->SetClosing(); }
};
PARLO_REGISTER_COMMAND(TestClose, "test_close", "tclose", "End the session after this command.");

// Where the session's registry browser stands.
class TestWhere : public Command {
    PARLO_COMMAND_CLASS()
public:
    void Execute() override {
        RegistryAccess& registry = GetMonitorSession()->Registry();
        MonitorPrint(GetMonitorSession(),
                     registry.CurrentPath() + (registry.IsKeyOpen() ? " open" : " closed"), false);
    }
};
PARLO_REGISTER_COMMAND(TestWhere, "test_where", "twhere", "Print the registry browser's key.");

std::string Me() {
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

const std::string kNul(1, '\0');
const std::string kPrompt(">>>>", 5);

class MonitorServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MonitorServer::Init("\\inst", "proc");
        ASSERT_NE(nullptr, MonitorServer::Instance());
    }
    void TearDown() override {
        // Sessions end on their own threads once their clients are gone.
        EXPECT_TRUE(testsupport::WaitFor([] { return MonitorServer::Instance()->LiveSessions() == 0; }));
    }
    // A connected client that has read the first prompt.
    void Open(MonitorClient* client) {
        ASSERT_EQ(0u, client->Connect("inst\\procCmdPipe"));
        std::string first;
        ASSERT_TRUE(client->Next(&first));
        EXPECT_EQ(kPrompt, first);
    }
    opstest::Traces traces_;
};

TEST_F(MonitorServerTest, EveryLineIsAnsweredWithItsOutputAnEndMessageAndThePrompt) {
    EXPECT_EQ("inst\\procCmdPipe", MonitorServer::Instance()->PipeName());
    MonitorClient c;
    Open(&c);
    EXPECT_TRUE(traces_.Has("Monitor connection established in inst\\proc for user " + Me() + "."));
    const std::string big = Text(10000);
    struct Case {
        const char* what;
        std::string message;  // as sent, with the two leading bytes
        std::vector<std::string> answer;
    } cases[] = {
        {"no output", std::string("ab") + "test_print 0" + kNul, {kNul, kPrompt}},
        {"one chunk", std::string("\x01\xff") + "test_print 5" + kNul, {"line " + kNul, kNul, kPrompt}},
        {"three chunks",
         std::string("ab") + "test_print 10000" + kNul,
         {big.substr(0, 4096) + kNul, big.substr(4096, 4096) + kNul, big.substr(8192) + kNul, kNul,
          kPrompt}},
        {"no NUL: the line ends with the message", std::string("ab") + "test_print 3",
         {"lin" + kNul, kNul, kPrompt}},
        {"text after the NUL is not read", std::string("ab") + "test_print 2" + kNul + "junk",
         {"li" + kNul, kNul, kPrompt}},
        {"unknown command", std::string("ab") + "no_such_command" + kNul,
         {"Command not found: no_such_command\n" + kNul, kNul, kPrompt}},
        {"reader's error", std::string("ab") + "test_print 1 2" + kNul,
         {"test_print: Too many arguments: 2\n" + kNul, kNul, kPrompt}},
        {"empty line", std::string("ab") + kNul, {kNul, kPrompt}},
        {"shorter than the two bytes", std::string("a"), {kNul, kPrompt}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(0u, c.SendRaw(k.message));
        EXPECT_EQ(k.answer, c.Answer());
    }
    // Nothing of the session's output reached the trace.
    EXPECT_FALSE(traces_.Has("line 0"));
    // The usage text of /help reaches the client too.
    EXPECT_NE(std::string::npos, c.Run("test_print /help").find("test_print"));
}

TEST_F(MonitorServerTest, AnOverlongMessageRunsNothingAndTheSessionGoesOn) {
    MonitorClient c;
    Open(&c);
    ASSERT_EQ(0u, c.Send("test_print 4 " + std::string(6000, 'x')));
    EXPECT_EQ((std::vector<std::string>{std::string(kMonitorMessageTooLong) + kNul, kNul, kPrompt}),
              c.Answer());
    // A line the reader refuses (over 1023 characters) in a message that fits.
    const std::string refused = c.Run("test_print 4 " + std::string(2000, 'y'));
    EXPECT_NE(std::string::npos, refused.find("Line too long")) << refused;
    EXPECT_EQ("line", c.Run("test_print 4"));
}

TEST_F(MonitorServerTest, TwoSessionsWorkAtOnce) {
    g_release = false;
    MonitorClient a, b;
    Open(&a);
    Open(&b);
    ASSERT_EQ(0u, a.Send("test_print 6 /wait"));
    ASSERT_TRUE(testsupport::WaitFor([] { return g_waiting.load() == 1; }));
    // a's command is still running: b is served all the same.
    EXPECT_EQ("line 0", b.Run("test_print 6"));
    g_release = true;
    EXPECT_EQ("line 0", MonitorClient::TextOf(a.Answer()));
}

TEST_F(MonitorServerTest, AClientGoneDuringTheOutputLeavesTheTextInTheTrace) {
    g_release = false;
    MonitorClient c;
    Open(&c);
    ASSERT_EQ(0u, c.Send("test_print 10000 /wait"));
    ASSERT_TRUE(testsupport::WaitFor([] { return g_waiting.load() == 1; }));
    c.Close();
    g_release = true;
    EXPECT_TRUE(traces_.AwaitLine("Active session terminated."));
    EXPECT_TRUE(traces_.AwaitLine("Monitor connection dropped in inst\\proc for user " + Me() + "."));
    // The whole text, line by line.
    EXPECT_TRUE(traces_.Has("line 0"));
    EXPECT_TRUE(traces_.Has("line 1110"));  // the last line of the 10,000 bytes
}

TEST_F(MonitorServerTest, AClosingSessionGetsItsLastPromptAndIsDisconnected) {
    MonitorClient c;
    Open(&c);
    ASSERT_EQ(0u, c.Send("test_close"));
    EXPECT_EQ((std::vector<std::string>{kNul, kPrompt}), c.Answer());
    std::string more;
    uint32_t error = 0;
    EXPECT_FALSE(c.Next(&more, 20000, &error));
    EXPECT_EQ(PIPE_ERROR_BROKEN_PIPE, error);
    EXPECT_TRUE(traces_.AwaitLine("Monitor connection requested to be dropped for user " + Me() + "."));
}

TEST_F(MonitorServerTest, WithoutASessionEveryLineGoesToTheTrace) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"an empty line between two", "a\n\nb", {"a", "", "b"}},
        {"a final line end adds no line", "a\n", {"a"}},
        {"no format directives", "100% %s %d\n", {"100% %s %d"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        opstest::Traces::Reset();
        MonitorPrint(nullptr, k.text, false);
        EXPECT_EQ(k.lines, traces_.Lines());
    }
    // The trace record cuts long lines itself: what counts is whether the trace goes on.
    const struct {
        size_t length;
        size_t lines;
    } longLines[] = {{2047, 2}, {2048, 1}, {5000, 1}};
    for (const auto& k : longLines) {
        SCOPED_TRACE(k.length);
        opstest::Traces::Reset();
        MonitorPrint(nullptr, std::string(k.length, 'L') + "\nnext\n", false);
        const std::vector<std::string> lines = traces_.Lines();
        ASSERT_EQ(k.lines, lines.size());
        EXPECT_EQ(k.lines == 2 ? "next" : std::string(lines[0].size(), 'L'), lines.back());
    }
    // A session that is not (or no longer) listed is no session.
    MonitorSession gone(1, "nobody", nullptr, "inst", "proc");
    opstest::Traces::Reset();
    MonitorPrint(&gone, "x", false);
    EXPECT_EQ((std::vector<std::string>{"Active session terminated.", "x"}), traces_.Lines());
}

TEST_F(MonitorServerTest, TheTraceFlagAlsoTracesWhatTheSessionGets) {
    MonitorClient c;
    Open(&c);
    EXPECT_EQ("line 0\nli", c.Run("test_print 9 /trace"));
    EXPECT_TRUE(traces_.Has("line 0"));
    EXPECT_TRUE(traces_.Has("li"));
}

TEST_F(MonitorServerTest, ASessionsRegistryBrowserStartsOnTheProcessEMSKey) {
    const std::string ems = RegistryAccess("inst", "proc").ResolvePath("%ems%");
    plat::RegKeyHolder key;
    ASSERT_EQ(0u, plat::RegCreateKey(plat::RegRoot(), ems.c_str(), key.out()));
    MonitorClient c;
    Open(&c);
    const std::string where = c.Run("test_where");
    EXPECT_NE(std::string::npos, where.find(ems + " open")) << where;
}

TEST_F(MonitorServerTest, ASecondInitOnlyTraces) {
    MonitorServer* first = MonitorServer::Instance();
    MonitorServer::Init("\\other", "proc2");
    EXPECT_EQ(first, MonitorServer::Instance());
    EXPECT_EQ("inst\\procCmdPipe", MonitorServer::Instance()->PipeName());
    EXPECT_TRUE(traces_.Has("MonitorServer::Init - Trying to re-initialize MonitorServer"));
}

TEST(MonitorServerNames, TheInstanceFollowsTheFirstBackslash) {
    // Checked through a second process-wide server is not possible: the rule on one case
    // that has two backslashes, which no other test exercises.
    MonitorServer::Init("\\inst\\sub", "proc");
    EXPECT_EQ("inst\\sub", MonitorServer::Instance()->InstanceName());
    EXPECT_EQ("inst\\sub\\procCmdPipe", MonitorServer::Instance()->PipeName());
}

}  // namespace

namespace {

// The nesting the monitor code really does, and the inversions it must never do.
TEST(MonitorLockOrder, CommandsPrintingAndSchedulesNestAsTheCheckAllows) {
    struct Case {
        std::vector<const char*> held;
        const char* next;
        bool inversion;
    } cases[] = {
        {{"SessionCommandLock"}, "Monitor", false},  // trace and capture selection
        {{"SessionCommandLock", "Monitor", "RTServerConfig"}, "ActiveSessionsLock", false},
        {{"SessionCommandLock", "CallLock"}, "ActiveSessionsLock", false},  // a print under a lock
        {{"SessionCommandLock"}, "ScheduledRequest", false},
        {{"ScheduledRequest"}, "ActiveSessionsLock", false},  // a new request checks its session
        {{"ActiveSessionsLock"}, "SessionCommandLock", true},  // would deadlock a printing command
        {{"ScheduledRequest"}, "SessionCommandLock", true},
        {{"Monitor"}, "SessionCommandLock", true},
        {{"ActiveSessionsLock"}, "ScheduledRequest", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next);
        for (const char* h : c.held) lockorder::NoteAcquire(h);
        EXPECT_EQ(c.inversion, lockorder::CheckAcquire(c.next) != nullptr);
        for (auto it = c.held.rbegin(); it != c.held.rend(); ++it) lockorder::NoteRelease(*it);
    }
}

}  // namespace
