// The control commands typed into parlo-console against a real parlo made active by the
// stand-in OPC: what the clients, the stand-in and the process itself see of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/parlo/process/active_parlo.h"

namespace {

using parlotest::Process;

// parlo-console with one -c per line against this test's server; its status and output.
testsupport::Ran Console(const std::vector<std::string>& lines) {
    // Each line becomes its own quoted -c argument, and stderr is merged into stdout so that error
    // answers also show up in out.
    std::string command = PARLO_CONSOLE_BIN;
    for (const std::string& line : lines) command += " -c " + parlotest::Quote(line);
    return testsupport::RunCommand(command + " 2>&1");
}

// The SessionID that `clients` lists for the ClientID; -1 when none.
int SessionOf(const std::string& clientID) {
    // The ClientID is matched with a space on each side, so "victim" cannot match a longer ID that
    // starts with it. atoi then reads the line's leading number, the Session column, from the
    // first line that matches.
    const testsupport::Ran listed = Console({"clients"});
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" " + clientID + " ") == std::string::npos) continue;
        return std::atoi(line.c_str());
    }
    // The failure is non-fatal and -1 is returned, so the caller's ASSERT_GT on the result ends
    // the test.
    ADD_FAILURE() << "no session of " << clientID << " in:\n" << listed.out;
    return -1;
}

class ConsoleControl : public parlotest::ActiveParlo {};

TEST_F(ConsoleControl, ClientsGetTheBroadcastAndTheForcedEnd) {
    // Both clients are open, so the test can show that the broadcast reaches each of them and the
    // forced end reaches only the one that is named.
    auto stays = Client({"ClientID=stays", "ServiceMask=0x10", "IdleTimeout=30"});
    auto victim = Client({"ClientID=victim", "ServiceMask=0x10", "IdleTimeout=30"});
    ASSERT_TRUE(stays->WaitText("OPEN_CONF")) << stays->Output() << parlo_->Output();
    ASSERT_TRUE(victim->WaitText("OPEN_CONF")) << victim->Output() << parlo_->Output();

    // A command without output answers with nothing but the end and the prompt.
    const testsupport::Ran sent = Console({"send_message \"all stop at noon\""});
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(sent.out, "");
    for (Process* p : {stays.get(), victim.get()}) {
        // SystemEventID 5, which the client prints by its name.
        ASSERT_TRUE(p->WaitCountLines("SYSTEM_EVENT ", 1)) << p->Output();
        const std::string line = LineOf(*p, "SYSTEM_EVENT");
        EXPECT_NE(line.find("SystemEventID:Text Message "), std::string::npos) << line;
        EXPECT_NE(line.find("all stop at noon"), std::string::npos) << line;
    }

    const int session = SessionOf("victim");
    ASSERT_GT(session, 0);
    // Both commands run in one console run, and their answers come back concatenated in the order
    // they were given. The second names a SessionID that no client has.
    const testsupport::Ran killed = Console({"kill_client " + std::to_string(session), "kill 9999"});
    EXPECT_EQ(killed.out, "Client SessionID " + std::to_string(session) +
                              " terminated.\nUnknown Client SessionID 9999 specified.\n");
    ASSERT_TRUE(victim->WaitCountLines("FAILURE_EVENT ", 1)) << victim->Output();
    EXPECT_NE(LineOf(*victim, "FAILURE_EVENT").find("Status:E_CTI_CLIENT_DISCONNECTED"), std::string::npos)
        << victim->Output();
    EXPECT_TRUE(parlo_->WaitText("FORCED TERMINATION OF CLIENT \"victim\" SESSION " + std::to_string(session)))
        << parlo_->Output();
    // Only the named session was ended: the other client got no FAILURE_EVENT at all.
    EXPECT_EQ(stays->Count("FAILURE_EVENT"), 0u) << stays->Output();
}

TEST_F(ConsoleControl, TerminateCallEndsItForItsClients) {
    auto watcher = Client({"ClientID=watcher", "ServiceMask=0x10", "IdleTimeout=30"});
    ASSERT_TRUE(watcher->WaitText("OPEN_CONF")) << watcher->Output() << parlo_->Output();
    Opc("call c1 id=2001 src=4001 dst=4002 ani=4001 dnis=4002 dialed=4002\n"
        "csta service-initiated c1 agentext=4001 line=0 linetype=2",
        "CTI_CSTA_MESSAGE service-initiated call c1");
    ASSERT_TRUE(watcher->WaitCountLines("CALL_SERVICE_INITIATED_EVENT ", 1)) << watcher->Output();

    // One line has a ConnectionIDType that is not "s" or "d", the other an unknown CallID. Neither
    // may end the call, which is why the watcher still has no END_CALL_EVENT afterwards.
    const testsupport::Ran bad = Console({"terminate_call 2001 /type q", "terminate 77"});
    EXPECT_EQ(bad.out,
              "Invalid ConnectionIDType \"q\" specified (must be \"s\" or \"d\").\n"
              "Unknown CallID 77 specified.\n");
    EXPECT_EQ(watcher->Count("END_CALL_EVENT"), 0u);

    const testsupport::Ran ended = Console({"terminate_call 2001"});
    // rfind at position 0 returning 0 checks that the output starts with that text.
    EXPECT_EQ(ended.out.rfind("Terminated active call 2001.", 0), 0u) << ended.out;
    EXPECT_NE(ended.out.find(" on peripheral 5000.\n"), std::string::npos) << ended.out;
    ASSERT_TRUE(watcher->WaitCountLines("END_CALL_EVENT ", 1)) << watcher->Output();
    EXPECT_NE(LineOf(*watcher, "END_CALL_EVENT").find("ConnectionCallID:2001"), std::string::npos);
    EXPECT_TRUE(parlo_->WaitText("by procmon command ***")) << parlo_->Output();
    // Once ended, the call is gone from the table, so the same command now answers that the CallID
    // is unknown.
    EXPECT_EQ(Console({"terminate_call 2001"}).out, "Unknown CallID 2001 specified.\n");
}

TEST_F(ConsoleControl, DebugControlTogglesAndReports) {
    // Without switches: the settings as they are, no verbose level.
    const std::string plain = Console({"debug_control"}).out;
    EXPECT_NE(plain.find("OPCHeartbeats=on"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Verbose="), std::string::npos) << plain;

    // The output must report off, and then on somewhere after it. The second find starts at the
    // off position, which enforces that order.
    const std::string toggled = Console({"debug /heartbeat", "debug /noheartbeat"}).out;
    const size_t off = toggled.find("OPCHeartbeats=off");
    ASSERT_NE(off, std::string::npos) << toggled;
    EXPECT_NE(toggled.find("OPCHeartbeats=on", off), std::string::npos) << toggled;

    // Only when a verbose level is given does the Verbose field appear in the report.
    EXPECT_NE(Console({"debug_control /verbose 2"}).out.find("Verbose=2 "), std::string::npos);
}

TEST_F(ConsoleControl, SetIdleIdlesThisSideAndTheOpcGetsTheAcknowledgement) {
    // With /nosideA the request is ignored, and only the server's log says so; the console prints
    // nothing.
    EXPECT_EQ(Console({"set_idle /nosideA"}).out, "");
    EXPECT_TRUE(parlo_->WaitText("Ignoring idle request for other side=0")) << parlo_->Output();

    EXPECT_EQ(Console({"set_idle"}).out, "");
    EXPECT_TRUE(parlo_->WaitText("Sending CTI_OK_ACK for CTI_SET_IDLE_REQ with the value 1."))
        << parlo_->Output();
    EXPECT_TRUE(opc_->WaitText("answers 0 (CTI_SET_IDLE_REQ) value 1")) << opc_->Output();
    EXPECT_NE(Console({"status"}).out.find("IDLE"), std::string::npos);
}

// server_exit ends the process with the low byte of its exit code, as ./run passes it on.
TEST_F(ConsoleControl, ServerExitEndsTheProcess) {
    (void)Console({"server_exit"});
    // The exit status keeps only the low byte: 9999 & 0xFF is 15.
    EXPECT_EQ(parlo_->WaitExit(), 9999 & 0xFF) << parlo_->Output();
    EXPECT_NE(parlo_->Output().find("Monitor request to exit process."), std::string::npos);
}

TEST_F(ConsoleControl, ServerExitWithShutdownStopsInOrder) {
    (void)Console({"exit_server /shutdown"});
    // Same rule for the shutdown exit: 100008 & 0xFF is 168.
    EXPECT_EQ(parlo_->WaitExit(), 100008 & 0xFF) << parlo_->Output();
    EXPECT_NE(parlo_->Output().find("Service requested to shutdown"), std::string::npos);
}

}  // namespace
