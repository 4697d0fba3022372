// Agent-state requests over real client sessions: who may change which agent, what reaches OPC
// (the CSTA set-agent-state request read back with the stand-in's reader, or the client-status
// request), and the two forms of the state query's answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "peers/opc/opc_wire.h"
#include "tests/parlo/app/callrequests_fixture.h"

namespace calltest {
namespace {

namespace sm = servicemask;
constexpr uint32_t kSetAgentStateConf = 39, kQueryAgentStateConf = 37;
constexpr uint16_t kCstaSetAgentState = 49;
constexpr uint8_t kSetClientStatusReq = 16, kGetAgentStateReq = 12;
// The set-agent-state request's fields (body and private data), as OPC reads them.
constexpr size_t kDevice = 0, kAgentMode = 64, kAgentID = 68, kAgentGroup = 100;
constexpr size_t kReason = 0, kWorkMode = 4, kNumAdditional = 8, kSupervisorID = 48, kClientAddress = 80,
                 kAdditional = 144;

struct StateRequest {
    using Groups = std::vector<std::pair<uint32_t, uint16_t>>;  // number, priority
    StateRequest(uint16_t s, std::string inst, std::string agent = "", uint16_t why = 0, Groups g = {},
                 std::string supervisor = "")
        : state(s), instrument(std::move(inst)), agentID(std::move(agent)), reason(why), groups(std::move(g)),
          supervisorID(std::move(supervisor)) {}
    uint16_t state;
    std::string instrument;
    std::string agentID;  // empty: not given
    uint16_t reason;
    Groups groups;
    std::string supervisorID;
    uint32_t periph = kPeriph;
};

BaseMSGPtr SetAgentState(uint32_t invokeID, const StateRequest& q) {
    auto m = std::make_unique<SetAgentStateReqMSG>();
    m->SetUINT(el::InvokeID, invokeID);
    m->SetUINT(el::CTIPeripheralID, q.periph);
    m->SetUSHORT(el::CTIAgentState, q.state);
    m->SetUSHORT(el::AgentWorkMode, 1);
    m->SetUSHORT(el::NumSkillGroups, static_cast<uint16_t>(q.groups.size()));
    m->SetUSHORT(el::EventReasonCode, q.reason);
    m->SetUCHAR(el::ForcedFlag, 0);
    m->SetUINT(el::AgentServiceReq, 0);
    m->SetSTRING(el::AgentInstrument, q.instrument);
    if (!q.agentID.empty()) m->SetSTRING(el::AgentID, q.agentID);
    if (!q.supervisorID.empty()) m->SetSTRING(el::SupervisorID, q.supervisorID);
    for (size_t i = 0; i < q.groups.size(); ++i) {
        m->SetINT(el::FltSkillGroupNumber, static_cast<int32_t>(q.groups[i].first), static_cast<uint32_t>(i));
        m->SetUSHORT(el::FltSkillGroupPriority, q.groups[i].second, static_cast<uint32_t>(i));
    }
    return m;
}

BaseMSGPtr QueryAgentState(uint32_t invokeID, const std::string& agentID, int32_t mrdID = 0) {
    auto m = std::make_unique<QueryAgentStateReqMSG>();
    m->SetUINT(el::InvokeID, invokeID);
    m->SetUINT(el::CTIPeripheralID, kPeriph);
    m->SetINT(el::MRDID, mrdID);
    m->SetINT(el::ZURAgentID, 0);
    m->SetSTRING(el::AgentID, agentID);
    return m;
}

class AgentStateRequestTest : public CallControlTest {
protected:
    // What reached OPC since the last look: CSTA requests and client-status requests.
    struct Sent {
        std::vector<opcpeer::CstaRequest> csta;
        std::vector<opcpeer::ServerRequest> clientStatus;
    };
    Sent TakeSent() {
        Sent s;
        s.csta = TakeCsta();
        for (const opclinktest::Sent& out : capture_->Take(kSetClientStatusReq)) {
            opcpeer::ServerRequest r;
            std::string error;
            EXPECT_TRUE(opcpeer::ReadServerRequest(kSetClientStatusReq, out.payload.data() + 4,
                                                   out.payload.size() - 4, &r, &error))
                << error;
            s.clientStatus.push_back(r);
        }
        return s;
    }
    // Sends the request and waits for its answer.
    Received Ask(Client& c, BaseMSG& m) {
        EXPECT_TRUE(c.Send(m));
        return c.Read();
    }
    // Sends the request and waits for the CSTA request it becomes.
    opcpeer::CstaRequest Relay(Client& c, BaseMSG& m) {
        EXPECT_TRUE(c.Send(m));
        opcpeer::CstaRequest r;
        EXPECT_TRUE(NextCsta(&r));
        return r;
    }
    // A query the stand-in's agent side answers; the client's answer.
    Received Query(Client& c, uint32_t invokeID, const std::string& agentID) {
        EXPECT_TRUE(c.Send(*QueryAgentState(invokeID, agentID)));
        EXPECT_TRUE(AnswerAgentRequest(kGetAgentStateReq));
        return c.Read();
    }
    // A query for an agent OPC does not know is answered UNKNOWN, never left without answer.
    void ExpectUnknownAgent(Client& c, uint32_t invokeID) {
        const Received got = Query(c, invokeID, "2999");
        ASSERT_EQ(kQueryAgentStateConf, got.type);
        EXPECT_EQ(invokeID, got.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(9u, got.msg->GetUSHORT(el::CTIAgentState));
        EXPECT_EQ(0u, got.msg->GetUSHORT(el::NumSkillGroups));
        EXPECT_EQ(0, got.msg->GetINT(el::ZURAgentID));
        EXPECT_EQ(-1, got.msg->GetINT(el::DepartmentID));
    }
    // OPC confirms the CSTA request as the stand-in would.
    void Confirm(const opcpeer::CstaRequest& request) {
        uint32_t nextCall = 1;
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(opcpeer::WriteEvent(opcpeer::BuildConfirmation(request, &nextCall), &bytes, &error)) << error;
        Inject(kCstaMessage, bytes);
    }
};

// The table of who may change which agent: agent-mode sessions act on the agent at their own
// instrument (or log in where nobody is), a supervisor on the members of the teams he
// supervises, sessions watching the peripheral on anyone; every refusal sends nothing to OPC.
TEST_F(AgentStateRequestTest, OnlyAuthorisedSessionsReachOPCAndEveryRefusalSendsNothing) {
    Agents({"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3", "team=0"});
    Agents({"agent", "5000", "2002", "stid=7002", "ext=4102", "inst=4102", "state=3", "team=31"});
    Agents({"agent", "5000", "2003", "stid=7003", "ext=4103", "inst=4103", "state=3", "supervisor=1", "team=0"});
    Agents({"agent", "5000", "2004", "stid=7004", "ext=4104", "inst=4104", "state=3", "team=32"});
    ConfigureTeam(31, {7002}, {7003});
    ConfigureTeam(32, {7004}, {});
    // The server learns of the agents without a session from their events.
    Agents({"agent-event", "5000", "2002", "+", "5000", "2004"});
    Client own(Port()), supervisor(Port()), watcher(Port()), watcherNoControl(Port());
    ASSERT_TRUE(OpenAgent(own, "2001", "desk-own"));
    ASSERT_TRUE(OpenAgent(supervisor, "2003", "desk-sup"));
    ASSERT_TRUE(Open(watcher, sm::ALL_EVENTS | sm::CLIENT_CONTROL, "watcher"));
    ASSERT_TRUE(Open(watcherNoControl, sm::ALL_EVENTS, "watcher2"));
    (void)TakeSent();

    struct Case {
        const char* what;
        Client* client;
        StateRequest request;
        uint32_t failure;            // 0: sent to OPC
        std::string device;          // the device sent
        std::string supervisorInPD;  // the private data's SupervisorID
    };
    const std::vector<Case> cases = {
        {"own agent ready", &own, {3, "4101"}, 0, "4101", ""},
        {"login where nobody is logged in", &own, {0, "4999"}, 0, "4999", ""},
        {"not ready where nobody is logged in", &own, {2, "4999"}, 8, "", ""},
        {"another agent's instrument", &own, {2, "4102"}, 8, "", ""},
        {"supervisor on a member of his team", &supervisor, {2, "", "2002"}, 0, "4102", "2003"},
        {"supervisor on an agent of another team", &supervisor, {2, "", "2004"}, 8, "", ""},
        {"watching session on anyone", &watcher, {5, "4104"}, 0, "4104", ""},
        {"watching session naming a supervisor of the team", &watcher, {2, "", "2002", 0, {}, "2003"}, 0, "4102",
         "2003"},
        {"watching session naming a supervisor of another team", &watcher, {2, "", "2004", 0, {}, "2003"}, 8, "",
         ""},
        {"not ready 50045 for an unknown agent", &watcher, {2, "4998", "", 50045}, 256, "", ""},
        {"watching without client control", &watcherNoControl, {3, "4104"}, 10, "", ""},
    };
    // The opens' own client-status records wait for OPC; every request's record goes with its answer.
    const int live = OPCReq::CountLive();
    uint32_t invokeID = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.failure != 0) {
            const Received got = Ask(*k.client, *SetAgentState(++invokeID, k.request));
            EXPECT_EQ(kControlFailureConf, got.type);
            ASSERT_NE(nullptr, got.msg);
            EXPECT_EQ(invokeID, got.msg->GetUINT(el::InvokeID));
            EXPECT_EQ(k.failure, got.msg->GetUSHORT(el::FailureCode));
            const Sent sent = TakeSent();
            EXPECT_TRUE(sent.csta.empty());
            EXPECT_TRUE(sent.clientStatus.empty());
            continue;
        }
        const opcpeer::CstaRequest r = Relay(*k.client, *SetAgentState(++invokeID, k.request));
        EXPECT_TRUE(TakeSent().clientStatus.empty());
        EXPECT_EQ(kCstaSetAgentState, r.eventType);
        EXPECT_EQ(invokeID, r.clientInvokeID);
        EXPECT_EQ(k.device, BodyText(r, kDevice, 64));
        EXPECT_EQ(k.supervisorInPD, PDText(r, kSupervisorID, 32));
        EXPECT_EQ(k.request.reason, PDWord(r, kReason));
        EXPECT_EQ(1u, PDWord(r, kWorkMode));
        // The client's address goes only with an agent-mode session's request.
        EXPECT_EQ(k.client != &watcher, !PDText(r, kClientAddress, 64).empty());
        Confirm(r);
        const Received conf = k.client->Read();
        EXPECT_EQ(kSetAgentStateConf, conf.type);
        ASSERT_NE(nullptr, conf.msg);
        EXPECT_EQ(invokeID, conf.msg->GetUINT(el::InvokeID));
    }
    EXPECT_EQ(live, OPCReq::CountLive());
}

// The agent mode of each state, a state past the table as not ready; the skill groups as the
// agent group and up to nineteen additional groups, each with its priority in the top byte.
TEST_F(AgentStateRequestTest, AgentModesAndSkillGroupsAreWrittenAsOPCReadsThem) {
    Client watcher(Port());
    ASSERT_TRUE(Open(watcher, sm::ALL_EVENTS | sm::CLIENT_CONTROL, "watcher"));
    (void)TakeSent();
    const std::vector<std::pair<uint16_t, uint32_t>> modes = {{0, 0}, {1, 1}, {2, 2},  {3, 3},  {4, 3},  {5, 4},
                                                              {6, 5}, {7, 2}, {10, 3}, {11, 2}, {12, 2}, {14, 2}};
    uint32_t invokeID = 0;
    for (const auto& [state, mode] : modes) {
        SCOPED_TRACE(state);
        // A logout names an agent nobody knows: it goes to the switch.
        const opcpeer::CstaRequest r = Relay(watcher, *SetAgentState(++invokeID, {state, "4201", "2201"}));
        EXPECT_EQ(mode, BodyWord(r, kAgentMode));
        EXPECT_EQ("2201", BodyText(r, kAgentID, 32));
        EXPECT_EQ("-1", BodyText(r, kAgentGroup, 64));
        EXPECT_EQ(0u, PDWord(r, kNumAdditional));
    }

    StateRequest many{3, "4201", "2201"};
    for (uint32_t i = 0; i < 25; ++i) many.groups.push_back({100 + i, static_cast<uint16_t>(i == 0 ? 3 : 0)});
    many.groups[2].second = 0xFFFF;  // a negative priority: the bare number
    many.groups[20] = {0xFFFFFFFF, 4};
    const opcpeer::CstaRequest r = Relay(watcher, *SetAgentState(++invokeID, many));
    EXPECT_EQ(std::to_string(0x03000064), BodyText(r, kAgentGroup, 64));
    EXPECT_EQ(19u, PDWord(r, kNumAdditional));
    for (size_t i = 0; i < 19; ++i) {
        SCOPED_TRACE(i);
        const std::string expected = i + 1 == 20 ? "-1" : std::to_string(101 + i);
        EXPECT_EQ(expected, PDText(r, kAdditional + 32 * i, 32));
    }

    // A priority on an ordinary group sets its top byte.
    const opcpeer::CstaRequest two = Relay(watcher, *SetAgentState(++invokeID, {3, "4201", "2201", 0, {{5, 0}, {0x12345678, 0x1FF}}}));
    EXPECT_EQ("5", BodyText(two, kAgentGroup, 64));
    EXPECT_EQ(std::to_string(static_cast<int32_t>(0xFF345678)), PDText(two, kAdditional, 32));
}

// A watching session's logout with a client-status reason, and its not ready 50045, change
// the client status: OPC gets CTI_SET_CLIENT_STATUS_REQ, the switch nothing, and the client
// its confirmation at once.
TEST_F(AgentStateRequestTest, ClientStatusReasonsAreConfirmedAtOnceWithoutTheSwitch) {
    Agents({"agent", "5000", "2301", "stid=7301", "ext=4301", "inst=4301", "state=3"});
    Client owner(Port()), watcher(Port());
    ASSERT_TRUE(OpenAgent(owner, "2301", "desk-2301"));
    ASSERT_TRUE(Open(watcher, sm::ALL_EVENTS | sm::CLIENT_CONTROL, "watcher", "watch-sig"));
    (void)TakeSent();
    struct Case {
        const char* what;
        StateRequest request;
        uint32_t status;
        std::string signature;
    };
    const std::vector<Case> cases = {
        {"logout 50001", {1, "", "2301", 50001}, 0, ""},
        {"logout 255", {1, "", "2301", 255}, 0, ""},
        {"not ready 50045", {2, "", "2301", 50045}, 1, "watch-sig"},
    };
    uint32_t invokeID = 500;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Received got = Ask(watcher, *SetAgentState(++invokeID, k.request));
        EXPECT_EQ(kSetAgentStateConf, got.type);
        ASSERT_NE(nullptr, got.msg);
        EXPECT_EQ(invokeID, got.msg->GetUINT(el::InvokeID));
        const Sent sent = TakeSent();
        EXPECT_TRUE(sent.csta.empty());
        ASSERT_EQ(1u, sent.clientStatus.size());
        uint32_t status = 99;
        std::string agentID, signature;
        EXPECT_TRUE(sent.clientStatus[0].Number("Status", &status));
        EXPECT_TRUE(sent.clientStatus[0].String("AgentID", &agentID));
        EXPECT_TRUE(sent.clientStatus[0].String("Signature", &signature));
        EXPECT_EQ(k.status, status);
        EXPECT_EQ("2301", agentID);
        EXPECT_EQ(k.signature, signature);
        EXPECT_EQ((std::vector<uint32_t>{1}), sent.clientStatus[0].mrDomainIDs);
    }
    // With a skill group the logout goes to the switch.
    (void)Relay(watcher, *SetAgentState(++invokeID, {1, "", "2301", 50001, {{5, 0}}}));
    EXPECT_TRUE(TakeSent().clientStatus.empty());
}

// The query goes to OPC as an agent-state request (the voice domain for MRDID 0) and is
// answered from the model once the answer updated it; an answer without an agent gives state
// UNKNOWN. A session without client control is refused with 10.
TEST_F(AgentStateRequestTest, AQueryIsAnsweredFromTheModelAndAnUnknownAgentAsUnknown) {
    Agents({"agent", "5000", "2401", "stid=7401", "ext=4401", "inst=4401", "state=3",
            "groups=0x03000005/501/3,0xFFFFFFFF/0/0,7/507/2"});
    Client c(Port()), noControl(Port());
    ASSERT_TRUE(Open(c, sm::ALL_EVENTS | sm::CLIENT_CONTROL, "asker"));
    ASSERT_TRUE(Open(noControl, sm::ALL_EVENTS, "asker2"));
    const Received refused = Ask(noControl, *QueryAgentState(3, "2401"));
    ASSERT_EQ(kControlFailureConf, refused.type);
    EXPECT_EQ(10u, refused.msg->GetUSHORT(el::FailureCode));
    EXPECT_TRUE(capture_->Take(kGetAgentStateReq).empty());

    ASSERT_TRUE(c.Send(*QueryAgentState(41, "2401")));
    opclinktest::Sent asked;
    ASSERT_TRUE(capture_->WaitFor(kGetAgentStateReq, &asked));
    opcpeer::ServerRequest request;
    std::string error;
    ASSERT_TRUE(opcpeer::ReadServerRequest(kGetAgentStateReq, asked.payload.data() + 4, asked.payload.size() - 4,
                                           &request, &error))
        << error;
    uint32_t mrd = 0, clientInvoke = 0;
    EXPECT_TRUE(request.Number("MRDomainID", &mrd));
    EXPECT_TRUE(request.Number("ClientInvokeID", &clientInvoke));
    EXPECT_EQ(1u, mrd);
    EXPECT_EQ(41u, clientInvoke);
    for (const opcpeer::Outgoing& out : agents_.Answer(0, kGetAgentStateReq, request)) Inject(out.type, out.body);
    Received got = c.Read();
    ASSERT_EQ(kQueryAgentStateConf, got.type);
    BaseMSG& conf = *got.msg;
    EXPECT_EQ(41u, conf.GetUINT(el::InvokeID));
    EXPECT_EQ(3u, conf.GetUSHORT(el::CTIAgentState));
    EXPECT_EQ(7401, conf.GetINT(el::ZURAgentID));
    EXPECT_STREQ("2401", conf.GetSTRING(el::AgentID));
    EXPECT_STREQ("4401", conf.GetSTRING(el::AgentInstrument));
    // The model keeps the groups OPC listed; the 0xFFFFFFFF entry is not applied.
    ASSERT_EQ(2u, conf.GetUSHORT(el::NumSkillGroups));
    EXPECT_EQ(5, conf.GetINT(el::FltSkillGroupNumber, 0));
    EXPECT_EQ(3u, conf.GetUSHORT(el::FltSkillGroupPriority, 0));
    EXPECT_EQ(501u, conf.GetUINT(el::FltSkillGroupID, 0));
    EXPECT_EQ(7, conf.GetINT(el::FltSkillGroupNumber, 1));
    EXPECT_EQ(0u, conf.GetUSHORT(el::FltSkillGroupPriority, 1));
    EXPECT_EQ(2u, conf.GetUSHORT(el::FltSkillGroupState, 1));

    ExpectUnknownAgent(c, 42);
    EXPECT_EQ(0, OPCReq::CountLive());
}

// Beside a first peripheral of internal type 12, a type-30 answer carries the state itself: the
// response form answers from it, skipping the 0xFFFFFFFF entries; without an agent it answers
// UNKNOWN too.
TEST_F(AgentStateRequestTest, TheResponseFormSkipsEmptyEntriesAndNeverLeavesTheClientWithoutAnswer) {
    Agents({"agent", "4000", "3001", "type=12", "stid=8001", "ext=5001", "inst=5001", "state=3"});
    Agents({"agent-event", "4000", "3001"});
    Agents({"agent", "5000", "2501", "type=30", "stid=7501", "ext=4501", "inst=4501", "state=2",
            "groups=0x80000009/509/2,0xFFFFFFFF/0/0,0x02000011/511/3"});
    Client c(Port());
    ASSERT_TRUE(Open(c, sm::ALL_EVENTS | sm::CLIENT_CONTROL, "asker"));
    const Received got = Query(c, 51, "2501");
    ASSERT_EQ(kQueryAgentStateConf, got.type);
    BaseMSG& conf = *got.msg;
    EXPECT_EQ(51u, conf.GetUINT(el::InvokeID));
    EXPECT_EQ(2u, conf.GetUSHORT(el::CTIAgentState));
    EXPECT_EQ(7501, conf.GetINT(el::ZURAgentID));
    EXPECT_STREQ("4501", conf.GetSTRING(el::AgentExtension));
    ASSERT_EQ(2u, conf.GetUSHORT(el::NumSkillGroups));
    EXPECT_EQ(9, conf.GetINT(el::FltSkillGroupNumber, 0));
    EXPECT_EQ(0u, conf.GetUSHORT(el::FltSkillGroupPriority, 0));  // 128 reads as 0
    EXPECT_EQ(509u, conf.GetUINT(el::FltSkillGroupID, 0));
    EXPECT_EQ(0x11, conf.GetINT(el::FltSkillGroupNumber, 1));
    EXPECT_EQ(2u, conf.GetUSHORT(el::FltSkillGroupPriority, 1));
    EXPECT_EQ(3u, conf.GetUSHORT(el::FltSkillGroupState, 1));

    ExpectUnknownAgent(c, 52);
}

}  // namespace
}  // namespace calltest
