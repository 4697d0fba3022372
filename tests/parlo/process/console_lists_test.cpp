// The listings and dumps over the command pipe of a real, active parlo: an agent's desk and
// an all-events session are open, the agent has made a call, and the stand-in OPC has sent
// a team, desk settings and an ECC variable that the all-events session registered for.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "peers/opc/opc_wire.h"
#include "tests/parlo/model/opc_record_builder.h"
#include "tests/parlo/ops/monitor_client.h"
#include "tests/parlo/process/call_control_fixture.h"

namespace {

using opstest::MonitorClient;
using parlotest::CallControl;
using parlotest::CtiSession;

std::string Hex(const modeltest::OPCRecord& r) { return opcpeer::HexOf(r.bytes.data(), r.bytes.size()); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that hold `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (Has(line, part)) lines.push_back(line);
    return lines;
}

class ConsoleLists : public CallControl {
protected:
    void SetUp() override {
        CallControl::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(0u, console_.Connect("parlo\\parloCmdPipe"));
        std::string prompt;
        ASSERT_TRUE(console_.Next(&prompt));
    }
    std::string Run(const std::string& line) { return console_.Run(line); }

    MonitorClient console_;
};

TEST_F(ConsoleLists, LiveObjectsThroughTheCommandPipe) {
    // Before anything is made: empty tables print nothing, the route listings their texts.
    EXPECT_EQ(Run("lc"), "");
    EXPECT_EQ(Run("li"), "");
    EXPECT_EQ(Run("lrd"),
              "PeripheralID ------ DN ------\n             ---- State ---- SessionIDs  InvokeID  Cause\n"
              "No Routing Devices\n");
    EXPECT_EQ(Run("lrd /Dn 5551000"), "PeripheralID must be given with Dialed Number\n");
    EXPECT_EQ(Run("lrdi"), "XRefID SessionIDs\nNo Routing Dialogs\n");

    // Team 7: its primary supervisor is agent 1002 (SkillTargetID 9002), and it has eleven
    // members, 1002 the fifth; desk settings 31; ECC variable user.case.
    std::string members;
    for (int32_t stid : {9101, 9102, 9103, 9104, 9002, 9105, 9106, 9107, 9108, 9109, 9110})
        members += Hex(modeltest::TeamMemberRecord(7, stid, "m" + std::to_string(stid)));
    Opc("config 1 op=1 update=1 num=1 raw=" + Hex(modeltest::TeamRecord(5000, 7, "Seven", 9002)) + "\n" +
            "config 2 op=1 update=1 num=11 raw=" + members + "\n" +
            "config 4 op=1 update=1 num=1 raw=" + Hex(modeltest::TeamMemberRecord(7, 9002, "1002")) + "\n" +
            "config 12 op=1 update=1 num=1 raw=" + Hex(modeltest::DeskRecord(31, 0x40)) + "\n" +
            "config 10 update=1 raw=" + Hex(modeltest::KeyRecord(2.0)),
        "table 10 num 1");
    ASSERT_TRUE(parlo_->WaitText("1 Added records of the AgentTeamSupervisorsMember table.")) << parlo_->Output();
    ASSERT_TRUE(parlo_->WaitText("1 Added records of the ConfigKeys table.")) << parlo_->Output();
    EccVariables({"1/40/0/0/1/0/user.case"});

    auto desk = OpenAgent("1002");
    auto watch = Open("watch1", 0x10);
    ASSERT_TRUE(desk && watch);
    const uint32_t registered = watch->Send("REGISTER_VARIABLES_REQ CallVariableMask=0 ECC.user.case=");
    ASSERT_NE(watch->Wait("REGISTER_VARIABLES_CONF", registered), "") << watch->All();
    const uint32_t made = desk->Send("MAKE_CALL_REQ PeripheralID=5000" + parlotest::kPlacing + parlotest::kNoEcc +
                                     " SkillGroupNumber=0xFFFFFFFF AgentInstrument=4002 DialedNumber=5551000");
    ASSERT_NE(desk->Wait("MAKE_CALL_CONF", made), "") << desk->All();

    // Agents: the walk, and "/ext" before "/id" before "/instrument".
    const std::string agents = Run("la");
    EXPECT_TRUE(Has(agents, "   AgentID  Periph SkillTgtID TeamID  Extension  Instrument  MRDID  MRDState\tSignature\n"))
        << agents;
    ASSERT_EQ(LinesWith(agents, "1002").size(), 1u) << agents;
    const std::string agentLine = LinesWith(agents, "1002")[0];
    for (const char* line : {"la /ext 4002 /id 9999", "la /id 1002 /instrument 9999", "la /instrument 4002"})
        EXPECT_EQ(LinesWith(Run(line), "1002"), std::vector<std::string>{agentLine}) << line;
    EXPECT_EQ(Run("la /ext 9999 /id 1002"), "No agent found with extension 9999.\n");
    EXPECT_EQ(Run("la /id 9999 /instrument 4002"), "Unknown AgentID 9999 specified.\n");
    EXPECT_EQ(Run("la /instrument 9999"), "Unknown Agent Instrument 9999 specified.\n");
    EXPECT_TRUE(Has(Run("dagent 1002"), "1002"));

    // The call: listed, and dumped by its CallID alone or with its (static) device.
    const std::string calls = Run("lc");
    EXPECT_TRUE(Has(calls, "      CallID             Periph     Type    TrkGrp  DNIS      NumClients  ANI\n")) << calls;
    ASSERT_EQ(LinesWith(calls, " 1000.4002(s) ").size(), 1u) << calls;
    // By CallID: that call alone (the stand-in's own call of agent 1002 is in the table too).
    EXPECT_EQ(Run("lc 1000"), calls.substr(0, calls.find('\n') + 1) + LinesWith(calls, " 1000.4002(s) ")[0] + "\n");
    EXPECT_EQ(Run("lc 999"), "");
    const std::string dump = Run("dcall 1000");
    EXPECT_TRUE(Has(dump, "1000")) << dump;
    EXPECT_EQ(Run("dcall 1000 /device 4002"), dump);
    EXPECT_EQ(Run("dcall 999 /device 4002"), "Unknown CallID 999 specified.\n");

    // Client sessions: all, by ClientID, by agent extension, both (each once), by SessionID.
    const std::string clients = Run("clients");
    ASSERT_EQ(LinesWith(clients, "watch1").size(), 1u) << clients;
    const std::string watchLine = LinesWith(clients, "watch1")[0];
    ASSERT_EQ(LinesWith(clients, "desk1002").size(), 1u) << clients;
    // Each selection: the header and the sessions it names (the lines' ages move on).
    const struct {
        std::string line;
        size_t watch, desk;
    } selections[] = {
        {"clients /id watch1", 1, 0},
        {"clients /ext 4002", 0, 1},
        {"clients /id watch1 /ext 4002", 1, 1},
        {"clients /session " + watchLine.substr(0, watchLine.find(' ')) + " /id desk1002 /ext 4002", 1, 0},
    };
    for (const auto& s : selections) {
        const std::string text = Run(s.line);
        EXPECT_EQ(text.rfind("Session   Time   Ver Flags      ClientID", 0), 0u) << s.line;
        EXPECT_EQ(LinesWith(text, "watch1").size(), s.watch) << s.line << "\n" << text;
        EXPECT_EQ(LinesWith(text, "desk1002").size(), s.desk) << s.line << "\n" << text;
        EXPECT_EQ(LinesWith(text, "\t").size(), 1 + s.watch + s.desk) << s.line << "\n" << text;
    }
    const std::string sessionID = watchLine.substr(0, watchLine.find(' '));
    EXPECT_TRUE(Has(Run("dclient " + sessionID), "watch1"));
    EXPECT_EQ(Run("dclient 999999"), "Unknown SessionID 999999 specified.\n");

    // Devices: the agent's, by its ID, the bucket counts, its dump.
    EXPECT_EQ(LinesWith(Run("ld"), "4002").size(), 1u);
    EXPECT_EQ(LinesWith(Run("ld /id 4002"), "4002").size(), 1u);
    EXPECT_EQ(Run("ld /id 4002 /hashsize"), Run("ld /id 4002"));
    const std::string counts = Run("ld /hashsize");
    EXPECT_EQ(counts.rfind("CTICSTADeviceHashTable[", 0), 0u) << counts;
    const std::string deviceDump = Run("dd 4002");
    EXPECT_EQ(deviceDump.rfind("\n", 0), 0u);
    EXPECT_TRUE(Has(deviceDump, "4002")) << deviceDump;
    EXPECT_EQ(Run("dd 9999"), "Unknown DeviceID \"9999\" specified.\n");

    // Monitors (the desk's device monitor), media routing domains, threads.
    EXPECT_EQ(Run("lm").rfind("MonitorID  MonitorType     Subject       Client\n", 0), 0u);
    const std::string domains = Run("lmrd");
    if (!domains.empty()) {
        EXPECT_EQ(domains.rfind("MRDomainID Monitors  Origin\n", 0), 0u) << domains;
        std::istringstream second(domains.substr(domains.find('\n') + 1));
        int32_t id = -1;
        second >> id;
        EXPECT_EQ(Run("dmrd " + std::to_string(id)).rfind("\n", 0), 0u);
    }
    EXPECT_EQ(Run("lmrd /id 987654"), "Unknown MRDomainID 987654 specified.\n");
    EXPECT_TRUE(Has(Run("lthread"), "CTI Application Thread"));
    EXPECT_TRUE(Has(Run("dt \"CTI Application Thread\""), "CTI Application Thread"));
    EXPECT_EQ(Run("dt nothread"), "Unknown Thread nothread specified.\n");

    // The team: 9002 has a session ("*"), its members five to a line.
    EXPECT_EQ(Run("lat /long"), "\nPeriph  TeamID  PriSuper  dialedNumberID  NumMembers TeamName\n"
                                " 5000        7  9002*                5       11 \tSeven\n"
                                "                9101, 9102, 9103, 9104, 9002*\n"
                                "                9105, 9106, 9107, 9108, 9109\n"
                                "                9110\n");
    EXPECT_EQ(Run("lats"), "\nTeamID  SupervisorSkillTargetID\n     7       9002\n");

    // Desk settings and the ECC variable with its client.
    const std::string desks = Run("lADS");
    EXPECT_TRUE(Has(desks, "     31                       64      ")) << desks;
    EXPECT_FALSE(Run("dADS /id 31").empty());
    EXPECT_EQ(Run("dADS /id 32"), "Agent desk settings 32 not found");
    const std::string ecc = Run("lecv /clients");
    EXPECT_TRUE(Has(ecc, "       1  user.case                            40        0      Scalar              1\n"
                         "          watch1\n"))
        << ecc;

    // The server.
    EXPECT_TRUE(Has(Run("dserver"), "Server:\n"));
    EXPECT_TRUE(Has(Run("status"), "ServerStatus:"));
    EXPECT_FALSE(Run("meters").empty());
}

}  // namespace
