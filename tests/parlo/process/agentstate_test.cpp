// Agent state end to end, beside what requests_test.cpp covers: an agent-mode login where no
// agent sits, many skill groups, a supervisor acting on his team, the refusals that keep OPC
// out of it, and the two forms of the agent-state query's answer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "peers/client/cticlient.h"
#include "tests/parlo/model/opc_record_builder.h"
#include "tests/parlo/process/call_control_fixture.h"

namespace {

using parlotest::CallControl;
using parlotest::CtiSession;

const std::string kSet = "SET_AGENT_STATE_REQ PeripheralID=5000 AgentWorkMode=0 ForcedFlag=0 AgentServiceReq=0";
const std::string kQuery = "QUERY_AGENT_STATE_REQ PeripheralID=5000 MRDID=1 ZURAgentID=0";

std::string Hex(const modeltest::OPCRecord& r) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : r.bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
    return out;
}

class AgentStates : public CallControl {
protected:
    // Every piece is in the field line of the CSTA request that carried `invoke`.
    void ExpectCsta(uint32_t invoke, const std::vector<std::string>& pieces) {
        const auto c = CstaOf(invoke);
        ASSERT_TRUE(c.found()) << opc_->Output();
        for (const std::string& piece : pieces) EXPECT_NE(c.fields.find(piece), std::string::npos) << piece << "\n" << c.fields;
    }
    // What the server has asked of OPC about agents so far.
    size_t AgentRequests() {
        return opc_->Count("parlo-opc: recv CTI_CSTA_MESSAGE ") + opc_->Count("parlo-opc: recv CTI_SET_CLIENT_STATUS_REQ ") +
               opc_->Count("parlo-opc: recv CTI_GET_AGENT_STATE_REQ ");
    }
    // The QUERY_AGENT_STATE_CONF of `line`'s request from `s`; "" when none came.
    static std::string Query(CtiSession& s, const std::string& line) {
        const uint32_t invoke = s.Send(line);
        if (invoke == 0) return "";
        return s.Wait("QUERY_AGENT_STATE_CONF", invoke);
    }
};

// An agent-mode session may log its agent in where no agent sits: the request goes as
// LOGIN with no skill groups and the desk's address, and its confirmation comes back. A
// request naming 25 skill groups sends the first (priority in its top byte) as the agent
// group and the next 19 as additional groups.
TEST_F(AgentStates, LoginWhereNoAgentSitsAndMoreSkillGroupsThanTheRequestHolds) {
    auto desk = OpenAgent("1001");  // logged out; 4101 is no agent's instrument
    auto s = Open("groups", 0x14);
    ASSERT_TRUE(desk && s);
    const uint32_t login =
        desk->Send(kSet + " AgentState=0 NumSkillGroups=0 EventReasonCode=0 AgentInstrument=4101 AgentID=1001");
    ASSERT_NE(login, 0u) << desk->Error();
    ExpectCsta(login, {"Device=\"4101\" AgentMode=0 AgentID=\"1001\" AgentGroup=\"-1\" ", "NumAdditionalGroups=0 ",
                       "ClientAddress=\"127.0.0.1\"", "AdditionalGroups=[]"});
    EXPECT_NE(desk->Wait("SET_AGENT_STATE_CONF", login), "") << desk->All() << parlo_->Output();

    std::string error;
    BaseMSGPtr many = cticlient::ParseScriptLine(
        kSet + " AgentState=3 NumSkillGroups=25 EventReasonCode=0 AgentInstrument=4202 AgentID=2202", &error);
    ASSERT_TRUE(many) << error;
    for (uint32_t i = 0; i < 25; ++i) {
        many->SetINT(elementid::FltSkillGroupNumber, static_cast<int32_t>(101 + i), i);
        many->SetUSHORT(elementid::FltSkillGroupPriority, static_cast<uint16_t>(i == 0 ? 2 : 0), i);
    }
    const uint32_t ready = s->Send(*many);
    ASSERT_NE(ready, 0u) << s->Error();
    std::string additional;
    for (int n = 102; n <= 120; ++n) additional += (n > 102 ? ",\"" : "\"") + std::to_string(n) + "\"";
    ExpectCsta(ready, {"AgentMode=3 AgentID=\"2202\" AgentGroup=\"" + std::to_string(0x02000000 + 101) + "\" ",
                       "NumAdditionalGroups=19 ", "AdditionalGroups=[" + additional + "]"});
    EXPECT_NE(s->Wait("SET_AGENT_STATE_CONF", ready), "") << s->All() << parlo_->Output();
}

// A supervisor's desk acts on a member of a team he supervises: the request names the
// member's instrument and carries the supervisor's ID. The refusals (another team's agent,
// a state other than LOGIN where no agent sits, no client control, a client-status
// not-ready for an agent nobody knows) send nothing to OPC.
TEST_F(AgentStates, SupervisorActsOnHisTeamAndRefusalsStayAwayFromOpc) {
    // Team 7 of peripheral 5000, supervised by agent 1003 (SkillTargetID 9003), applied with
    // the batch's key.
    Opc("config 1 op=1 update=1 num=1 raw=" + Hex(modeltest::TeamRecord(5000, 7, "Seven", 9003)) + "\n" +
            "config 4 op=1 update=1 num=1 raw=" + Hex(modeltest::TeamMemberRecord(7, 9003, "1003")) + "\n" +
            "config 10 update=1 raw=" + Hex(modeltest::KeyRecord(2.0)),
        "table 10 num 1");
    // Whatever the start printed comes before the team's lines; the key's comes after them.
    const std::string supervisors = "1 Added records of the AgentTeamSupervisorsMember table.";
    ASSERT_TRUE(parlo_->WaitText(supervisors)) << parlo_->Output();
    const std::string keyTaken = "1 Added records of the ConfigKeys table.";
    const std::string earlier = parlo_->Output().substr(0, parlo_->Output().find(supervisors));
    size_t keys = 0;
    for (size_t at = earlier.find(keyTaken); at != std::string::npos; at = earlier.find(keyTaken, at + 1)) ++keys;
    ASSERT_TRUE(parlo_->WaitCount(keyTaken, keys + 1)) << parlo_->Output();
    OpcAgain("agent 5000 2501 stid=9501 ext=4501 inst=4501 state=3 team=8", "parlo-opc: agent set");
    auto member = OpenAgent("1002");  // team 7: the server knows the agent once its desk is open
    auto supervisor = OpenAgent("1003");
    auto plain = Open("plain", 0x10);
    auto watch = Open("watch", 0x14);
    ASSERT_TRUE(member && supervisor && plain && watch);
    ASSERT_NE(Query(*supervisor, kQuery + " AgentID=2501"), "") << supervisor->All();  // team 8, now known

    const uint32_t notReady =
        supervisor->Send(kSet + " AgentState=2 NumSkillGroups=0 EventReasonCode=0 AgentInstrument=4003 AgentID=1002");
    ASSERT_NE(notReady, 0u) << supervisor->Error();
    ExpectCsta(notReady, {"Device=\"4002\" AgentMode=2 AgentID=\"1002\" ", "SupervisorID=\"1003\" "});
    EXPECT_NE(supervisor->Wait("SET_AGENT_STATE_CONF", notReady), "") << supervisor->All() << parlo_->Output();

    const struct {
        const char* what;
        CtiSession* from;
        std::string request;
        const char* failure;
    } rows[] = {
        {"another team's agent", supervisor.get(),
         kSet + " AgentState=2 NumSkillGroups=0 EventReasonCode=0 AgentInstrument=4003 AgentID=2501",
         "CF_PRIVILEGE_VIOLATION_ON_SPECIFIED_DEVICE"},
        {"logout where no agent sits", supervisor.get(),
         kSet + " AgentState=1 NumSkillGroups=0 EventReasonCode=0 AgentInstrument=4199 AgentID=1003",
         "CF_PRIVILEGE_VIOLATION_ON_SPECIFIED_DEVICE"},
        {"no client control", plain.get(),
         kSet + " AgentState=3 NumSkillGroups=0 EventReasonCode=0 AgentInstrument=4002 AgentID=1002",
         "CF_PRIVILEGE_VIOLATION_ON_CALLING_DEVICE"},
        {"query without client control", plain.get(), kQuery + " AgentID=1002",
         "CF_PRIVILEGE_VIOLATION_ON_CALLING_DEVICE"},
        {"client-status not-ready of an unknown agent", watch.get(),
         kSet + " AgentState=2 NumSkillGroups=0 EventReasonCode=50045 AgentInstrument= AgentID=2999",
         "CF_INVALID_AGENT_ID_SPECIFIED"},
    };
    const size_t before = AgentRequests();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t invoke = row.from->Send(row.request);
        ASSERT_NE(invoke, 0u) << row.from->Error();
        const std::string refused = row.from->Wait("CONTROL_FAILURE_CONF", invoke);
        EXPECT_NE(refused.find(std::string("FailureCode:") + row.failure + " "), std::string::npos)
            << row.from->All() << parlo_->Output();
    }
    // The server writes to OPC in order: a request it accepts now is the next OPC hears.
    const uint32_t fence =
        watch->Send(kSet + " AgentState=3 NumSkillGroups=0 EventReasonCode=0 AgentInstrument=4002 AgentID=1002");
    ExpectCsta(fence, {"AgentID=\"1002\" "});
    EXPECT_EQ(before + 1, AgentRequests()) << opc_->Output();
}

// The query's answer in the model's form: the state and skill groups the server now keeps of
// the agent (a 0xFFFFFFFF entry is no group), with the stand-in's media routing domain values;
// an agent OPC does not know is UNKNOWN.
TEST_F(AgentStates, QueryAnswersFromTheModel) {
    Opc("agent 5000 2301 stid=9301 ext=4301 inst=4301 state=3 groups=0x03000021/9121/3,0xFFFFFFFF/0/9,0x01000022/9122/2 "
        "tasks=2 maxtasks=5 maxbeyond=1 mode=1 avail=2",
        "parlo-opc: agent set");
    auto s = Open("query", 0x14);
    ASSERT_TRUE(s);
    const std::string conf = Query(*s, kQuery + " AgentID=2301");
    ASSERT_NE(conf, "") << s->All() << parlo_->Output();
    for (const char* piece :
         {"AgentState:AVAILABLE ", "NumSkillGroups:2 ", "MRDID:1 ", "NumTasks:2 ", "AgentMode:1 ", "MaxTaskLimit:5 ",
          "ZURAgentID:9301 ", "AgentAvailabilityStatus:2 ", "AgentID:\"2301\" ", "AgentInstrument:\"4301\" ",
          "MaxBeyondTaskLimit:1 "})
        EXPECT_NE(conf.find(piece), std::string::npos) << piece << "\n" << conf;
    EXPECT_NE(conf.find("FltSkillGroupNumber:33 FltSkillGroupID:9121 FltSkillGroupPriority:3 "), std::string::npos) << conf;
    EXPECT_NE(conf.find("FltSkillGroupNumber:34 FltSkillGroupID:9122 FltSkillGroupPriority:1 "), std::string::npos) << conf;

    const std::string unknown = Query(*s, kQuery + " AgentID=2999");
    ASSERT_NE(unknown, "") << s->All() << parlo_->Output();
    EXPECT_NE(unknown.find("AgentState:UNKNOWN "), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("NumSkillGroups:0 "), std::string::npos) << unknown;
}

// Once the first peripheral the server saw in an agent message is of type 12, answers from a
// type-30 peripheral carry the skill groups themselves: the query is answered from the
// response (the server's new agent has none of its own), skipping the 0xFFFFFFFF entry. An
// answer that names no agent is UNKNOWN in this form too.
TEST_F(AgentStates, QueryAnswersFromTheResponseAfterAType12Peripheral) {
    OpcAgain("agent 6000 2401 type=12 stid=9401 ext=4401 inst=4401 state=3", "parlo-opc: agent set");
    OpcAgain("agent 5000 2301 stid=9301 ext=4301 inst=4301 state=2 groups=0x03000021/9121/3,0xFFFFFFFF/0/9,0x01000022/9122/2 "
             "tasks=2 maxtasks=5 mode=1 avail=2",
             "parlo-opc: agent set");
    auto s = Open("query", 0x14);
    ASSERT_TRUE(s);
    ASSERT_NE(Query(*s, "QUERY_AGENT_STATE_REQ PeripheralID=6000 MRDID=1 ZURAgentID=0 AgentID=2401"), "") << s->All();

    const std::string conf = Query(*s, kQuery + " AgentID=2301");
    ASSERT_NE(conf, "") << s->All() << parlo_->Output();
    for (const char* piece : {"AgentState:NOT_READY ", "NumSkillGroups:2 ", "NumTasks:2 ", "AgentMode:1 ",
                              "ZURAgentID:9301 ", "AgentAvailabilityStatus:2 ", "AgentExtension:\"4301\" "})
        EXPECT_NE(conf.find(piece), std::string::npos) << piece << "\n" << conf;
    EXPECT_NE(conf.find("FltSkillGroupNumber:33 FltSkillGroupID:9121 FltSkillGroupPriority:3 FltSkillGroupState:AVAILABLE "),
              std::string::npos)
        << conf;
    EXPECT_NE(conf.find("FltSkillGroupNumber:34 FltSkillGroupID:9122 FltSkillGroupPriority:1 FltSkillGroupState:NOT_READY "),
              std::string::npos)
        << conf;
    EXPECT_EQ(conf.find("4294967295"), std::string::npos) << conf;

    const std::string unknown = Query(*s, kQuery + " AgentID=2999");
    ASSERT_NE(unknown, "") << s->All() << parlo_->Output();
    EXPECT_NE(unknown.find("AgentState:UNKNOWN "), std::string::npos) << unknown;
}

}  // namespace
