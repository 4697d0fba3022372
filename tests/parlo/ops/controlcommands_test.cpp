// The control commands run in this process beside a Server: what each prints and what it
// changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/ops/controlcommands.h"
#include "tests/parlo/ops/command_fixture.h"

namespace {

class ControlCommandTest : public opstest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        ControlCommandsAnchor();
        Call::InitCallList();
        CTICSTADevice::InitHashTables();
        CTICSTAConnection::InitFreeList();
        CTICSTAMonitor::InitHashTable();
    }
};

TEST_F(ControlCommandTest, TerminateCallChoosesTheConnectionDeviceIDType) {
    // Peripheral type 18 has no unique CallIDs: the device ID and its type tell calls apart.
    struct Case {
        const char* line;
        const char* printed;
        bool terminated;
    } cases[] = {
        // Without /type: static first, then dynamic.
        {"terminate_call 257 /device 2001", "Terminated active call 257.2001(d) on peripheral 5001.\n", true},
        {"terminate_call 257 /device 2001 /type D", "Terminated active call 257.2001(d) on peripheral 5001.\n", true},
        // A given type is not retried.
        {"terminate_call 257 /device 2001 /type s", "Unknown CallID 257 specified.\n", false},
        {"terminate 257 /device 2001 /type x",
         "Invalid ConnectionIDType \"x\" specified (must be \"s\" or \"d\").\n", false},
        {"terminate_call 258 /device 2001", "Unknown CallID 258 specified.\n", false},
    };
    for (const Case& c : cases) {
        Call* call = Call::Alloc(5001, 257, 1, "2001", 18, 1, 0, 0, 0);
        const std::string out = Run(c.line);
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.line << "\n" << out;
        const bool gone = Call::FindCall(5001, 257, 1, "2001", 0) == nullptr;
        EXPECT_EQ(gone, c.terminated) << c.line;
        if (c.terminated) {
            EXPECT_NE(out.find("*** TERMINATING active call 257.2001(d) on peripheral 5001 by procmon command ***"),
                      std::string::npos)
                << out;
        } else {
            Call::Free(call, false);
        }
    }
}

TEST_F(ControlCommandTest, UnknownSessionIsReportedAndNothingElse) {
    server_->CreateApplication();
    EXPECT_EQ(Run("kill_client 77"), "Unknown Client SessionID 77 specified.\n");
    EXPECT_EQ(Run("kill 12 /trace"), "Unknown Client SessionID 12 specified.\n");
}

TEST_F(ControlCommandTest, SetIdleForTheOtherSideIsOnlyTraced) {
    // This server is side A: the negated switch asks side B to idle.
    const std::string out = Run("set_idle /nosideA");
    EXPECT_NE(out.find("Ignoring idle request for other side=0"), std::string::npos) << out;
    EXPECT_EQ(server_->GetServerNumber(), -1);
    // set_idle has no /trace switch.
    EXPECT_NE(Run("set_idle /trace").find("trace"), std::string::npos);
}

TEST_F(ControlCommandTest, DebugControlPassesTheSwitchesOn) {
    server_->CreateApplication();
    const std::string settings = Run("debug_control");
    EXPECT_NE(settings.find("OPCHeartbeats=on"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("Verbose="), std::string::npos) << settings;

    // The heartbeat switch toggles in either form; two runs restore it.
    EXPECT_NE(Run("debug /heartbeat").find("OPCHeartbeats=off"), std::string::npos);
    EXPECT_NE(Run("debug /noheartbeat").find("OPCHeartbeats=on"), std::string::npos);

    EXPECT_NE(Run("debug_control /verbose 2").find("Verbose=2 "), std::string::npos);
    EXPECT_EQ(server_->GetVerboseLevel(), 2);
    EXPECT_NE(Run("debug_control /verbose -5").find("Verbose=0 "), std::string::npos);
    EXPECT_EQ(server_->GetVerboseLevel(), 0);
}

}  // namespace
