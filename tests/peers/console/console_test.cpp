// parlo-console against a command pipe served in this process: where its lines come from,
// what it prints, and its exit statuses.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "mdstimer/timer.h"
#include "nuvlib/command.h"
#include "nuvlib/pipe.h"
#include "nuvlib/stdobject.h"
#include "parlo/ops/monitorprint.h"
#include "parlo/ops/monitorserver.h"
#include "parlo/ops/monitorsession.h"
#include "platform/clock.h"
#include "tests/support/run_command.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace {

using testsupport::RunCommand;

// Prints its words, one line.
class TestEcho : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddArg("Words", &words_);
        Command::DefineArgs();
    }
    void Execute() override { MonitorPrint(GetMonitorSession(), words_.GetValue() + "\n", false); }

private:
    ArgString words_;
};
PARLO_REGISTER_COMMAND(TestEcho, "test_echo", "techo", "Print the words.");

// Ends the session after this command, as monitor_terminate does.
class TestClose : public Command {
    PARLO_COMMAND_CLASS()
public:
    void Execute() override { GetMonitorSession()->SetClosing(); }
};
PARLO_REGISTER_COMMAND(TestClose, "test_close", "tclose", "End the session after this command.");

const std::string kConsole = PARLO_CONSOLE_BIN;
const std::string kPipe = " --pipe 'inst\\procCmdPipe'";

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As the process's start does, before any session thread.
        CreateStdObjectLock();
        TimerMaster::Create(plat::FileTimeNow(), plat::FileTimeNow(), true, 0);
        MonitorServer::Init("\\inst", "proc");
    }
    void TearDown() override {
        EXPECT_TRUE(testsupport::WaitFor([] { return MonitorServer::Instance()->LiveSessions() == 0; }));
    }
};

TEST_F(ConsoleTest, LinesRunInOrderFromTheOptionsThenTheFile) {
    testsupport::TempDir dir("console");
    testsupport::WriteFile(dir / "lines", "test_echo \"from the file\"\r\n\ntest_echo last\n");
    const auto r = RunCommand(kConsole + kPipe + " -c 'test_echo one' -c 'no_such' " +
                              (dir / "lines").string() + " 2>&1");
    EXPECT_EQ(0, r.status);
    // No prompts when the input is not a terminal; a CR-LF line end is one line end.
    EXPECT_EQ("one\nCommand not found: no_such\nfrom the file\nlast\n", r.out);
}

TEST_F(ConsoleTest, StandardInputIsReadOnlyWithoutOtherLines) {
    auto r = RunCommand("printf 'test_echo piped\\n' | " + kConsole + kPipe + " 2>&1");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("piped\n", r.out);
    r = RunCommand("printf 'test_echo piped\\n' | " + kConsole + kPipe + " -c 'test_echo given' 2>&1");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("given\n", r.out);
}

TEST_F(ConsoleTest, TheRunDirectoryOptionStandsForTheEnvironment) {
    const std::string runDir = testsupport::RunDir().string();
    const auto r = RunCommand("env -u PARLO_RUN_DIR " + kConsole + kPipe + " --run-dir '" + runDir +
                              "' -c 'test_echo found' 2>&1");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("found\n", r.out);
}

TEST_F(ConsoleTest, WithoutAServerItSaysWhereItLookedAndExits2) {
    const auto r = RunCommand(kConsole + " --pipe 'inst\\nonePipe' -c status 2>&1");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("no command pipe at " + NamedPipeSocketPath("inst\\nonePipe") + "\n", r.out);
}

TEST_F(ConsoleTest, ALineTooLongForOneMessageIsRefusedAndTheRestRuns) {
    const std::string longest(4094 - 10, 'x');  // "test_echo " and the words: 4094 characters
    auto r = RunCommand(kConsole + kPipe + " -c 'test_echo " + std::string(4095, 'y') +
                        "' -c 'test_echo after' 2>&1");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("parlo-console: line of 4105 characters not sent (at most 4094)\nafter\n", r.out);
    // The longest line that fits goes out; the server's reader refuses it (over 1023).
    r = RunCommand(kConsole + kPipe + " -c 'test_echo " + longest + "' 2>&1");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Line too long (4094 characters)")) << r.out;
}

TEST_F(ConsoleTest, AServerThatClosesBeforeTheLastPromptGivesStatus1) {
    auto r = RunCommand(kConsole + kPipe + " -c test_close -c 'test_echo never' 2>&1");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    // Closed after the last line's prompt: done.
    r = RunCommand(kConsole + kPipe + " -c 'test_echo bye' -c test_close 2>&1");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("bye\n", r.out);
}

TEST_F(ConsoleTest, LingerPrintsWhatArrivesAfterTheLastLine) {
    // The wheel follows real time here: the console lingers in real time.
    std::atomic<bool> stop{false};
    std::thread wheel([&] {
        while (!stop) {
            TimerMaster::Instance()->ProcessTimers(plat::FileTimeNow(), plat::FileTimeNow());
            plat::SystemSleepMs(20);
        }
    });
    const auto r = RunCommand(kConsole + kPipe +
                              " -c 'schedule test_echo later /notrace' --linger 3 2>&1");
    stop = true;
    wheel.join();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("later\n", r.out);
}

}  // namespace
