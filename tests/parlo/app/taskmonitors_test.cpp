// Task monitors over real client sessions: a start for an agent the server does not know
// waits for OPC's agent-state answer (also when a failover lost its record), agents are told
// apart by their own SkillTargetIDs, and the masks and the stop reach the session's monitor.
#include <gtest/gtest.h>

#include <string>

#include "parlo/model/mrdomain.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/server/meters.h"
#include "peers/opc/opc_agents.h"
#include "peers/opc/opc_wire.h"
#include "tests/parlo/app/monitor_fixture.h"

namespace monitortest {
namespace {

class TaskMonitorTest : public MonitorTest {
protected:
    // Waits for the next agent-state request and reads it.
    opcpeer::ServerRequest NextAgentStateRequest() {
        opcpeer::ServerRequest r;
        opclinktest::Sent sent;
        if (!capture_->WaitFor(opcpeer::kGetAgentStateReq, &sent)) {
            ADD_FAILURE() << "no agent-state request";
            return r;
        }
        std::string error;
        EXPECT_TRUE(opcpeer::ReadServerRequest(opcpeer::kGetAgentStateReq, sent.payload.data() + 4,
                                               sent.payload.size() - 4, &r, &error))
            << error;
        return r;
    }
    static uint32_t Number(const opcpeer::ServerRequest& r, const char* field) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(r.Number(field, &v)) << field;
        return v;
    }
    static std::string Text(const opcpeer::ServerRequest& r, const char* field) {
        std::string v = "<absent>";
        EXPECT_TRUE(r.String(field, &v)) << field;
        return v;
    }
    // OPC's answer naming a logged-in agent of peripheral 5000.
    void AnswerAgentState(uint32_t invokeID, const std::string& agentID, uint32_t skillTargetID,
                          const std::string& uniqueID, uint32_t clientInvokeID) {
        opcpeer::AgentStateResp r;
        r.invokeID = invokeID;
        r.peripheralID = calltest::kPeriph;
        r.peripheralType = 30;
        r.agentState = 3;
        r.skillTargetID = skillTargetID;
        r.agentID = agentID;
        r.extension = r.instrument = "4" + agentID.substr(1);
        r.uniqueInstanceID = uniqueID;
        r.clientInvokeID = clientInvokeID;
        Inject(opcpeer::kGetAgentStateResp, opcpeer::WriteAgentStateResp(r));
    }
    int32_t OPCResponseMin() { return server_->GetMeter(meterindex::OPCResponseMin); }
};

// The start for an agent only OPC knows sends exactly one agent-state request (the MRD and the
// request's identities, client invoke ID 0, no session) and is answered only after OPC's
// response, with the time OPC took metered; the agent's monitor keeps its SkillTargetID, so a
// second start for that agent, now known, is refused at once without OPC.
TEST_F(TaskMonitorTest, AStartForAnUnknownAgentWaitsForOPCsAnswer) {
    Agents({"agent", "5000", "2101", "stid=7101", "ext=4101", "inst=4101", "state=3"});
    Client c(Port());
    const int32_t sessionID = OpenSession(c, sm::TASK_MONITOR, "tasks");
    ASSERT_GT(sessionID, 0);
    server_->ResetMeters();
    const int live = OPCReq::CountLive();

    ASSERT_TRUE(c.Send(*TaskMonitorStart(21, {5, 0, "2101"})));
    const opcpeer::ServerRequest sent = NextAgentStateRequest();
    EXPECT_EQ(5u, Number(sent, "MRDomainID"));
    EXPECT_EQ(0u, Number(sent, "SkillTarID"));
    EXPECT_EQ(0u, Number(sent, "ClientInvokeID"));
    EXPECT_EQ("2101", Text(sent, "AgentID"));
    EXPECT_EQ("", Text(sent, "UniqueInstanceID"));
    EXPECT_TRUE(Until(c, Fence()).empty()) << "no answer before OPC's";
    EXPECT_TRUE(capture_->Take(opcpeer::kGetAgentStateReq).empty()) << "one request only";
    EXPECT_EQ(live + 1, OPCReq::CountLive());

    clock_.AdvanceMs(250);
    for (const opcpeer::Outgoing& out : agents_.Answer(0, opcpeer::kGetAgentStateReq, sent))
        Inject(out.type, out.body);
    const Received got = Answer(c, 21);
    ASSERT_EQ(TASK_MONITOR_START_CONF, got.type);
    EXPECT_EQ(21u, got.msg->GetUINT(el::InvokeID));
    const MonitorFacts facts = FactsOf(got.msg->GetUINT(el::MonitorID));
    EXPECT_EQ(CTICSTAMonitor::AgentMRD, facts.type);
    EXPECT_EQ(sessionID, facts.sessionID);
    EXPECT_EQ(5, facts.mrdID);
    EXPECT_EQ(7101, facts.taskAgentID);
    EXPECT_TRUE(testsupport::WaitFor([&] { return OPCReq::CountLive() == live; }));
    EXPECT_EQ(250, OPCResponseMin());

    const Received again = Ask(c, *TaskMonitorStart(22, {5, 7101}));
    ASSERT_EQ(FAILURE_CONF, again.type);
    EXPECT_EQ(89u, again.msg->GetUINT(el::Status));
    EXPECT_TRUE(capture_->Take(opcpeer::kGetAgentStateReq).empty());
}

// After a failover the pending start's record is gone. OPC's answer carries the request's
// empty unique instance ID: the agent becomes known and nobody is answered. An answer naming
// the session's unique instance ID is taken as a state query, as every rebuilt record is: the
// session gets the agent's state, no monitor is made and nothing is metered. A new start then
// completes at once.
TEST_F(TaskMonitorTest, AfterAFailoverTheAnswerWithoutItsRecordMakesNoMonitor) {
    Agents({"agent", "5000", "2102", "stid=7102", "ext=4102", "inst=4102", "state=3"});
    Client c(Port());
    const int32_t sessionID = OpenSession(c, sm::TASK_MONITOR, "tasks");
    ASSERT_GT(sessionID, 0);
    ASSERT_TRUE(c.Send(*TaskMonitorStart(31, {5, 0, "2102"})));
    const opcpeer::ServerRequest sent = NextAgentStateRequest();
    OPCReq* record = OPCReq::Find(Number(sent, "InvokeID"));
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(openroad::kWaitingTaskMonitor, record->PrivateCallFlags);
    OPCReq::Release(record);
    server_->ResetMeters();
    const int32_t unmetered = OPCResponseMin();
    clock_.AdvanceMs(300);

    AnswerAgentState(Number(sent, "InvokeID"), "2102", 7102, "", 0);
    EXPECT_TRUE(Until(c, Fence()).empty());
    EXPECT_NE(nullptr, FindAgent("2102"));

    AnswerAgentState(0x7FFF0001, "2102", 7102, "uii-tasks", 77);
    const std::vector<Received> got = Until(c, Fence());
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(QUERY_AGENT_STATE_CONF, got[0].type);
    EXPECT_EQ(77u, got[0].msg->GetUINT(el::InvokeID));
    EXPECT_EQ(0, MonitorCount(sessionID));
    EXPECT_EQ(unmetered, OPCResponseMin());

    const uint32_t monitorID = Start(c, *TaskMonitorStart(32, {5, 0, "2102"}), TASK_MONITOR_START_CONF);
    EXPECT_EQ(7102, FactsOf(monitorID).taskAgentID);
    EXPECT_TRUE(capture_->Take(opcpeer::kGetAgentStateReq).empty());
}

// Agents named by AgentID are told apart by their own SkillTargetIDs: two agents of one MRD
// both get their monitors, the same agent by its ZURAgentID is a duplicate, and the same
// agent in another MRD is not.
TEST_F(TaskMonitorTest, TwoAgentsOfOneMRDByAgentIDBothGetTheirMonitors) {
    KnownAgents({{"agent", "5000", "2201", "stid=7201", "ext=4201", "inst=4201", "state=3"},
                 {"agent", "5000", "2202", "stid=7202", "ext=4202", "inst=4202", "state=3"}});
    Client c(Port());
    ASSERT_GT(OpenSession(c, sm::TASK_MONITOR, "tasks"), 0);
    (void)Until(c, Fence());
    const uint32_t first = Start(c, *TaskMonitorStart(41, {5, 0, "2201"}), TASK_MONITOR_START_CONF);
    const uint32_t second = Start(c, *TaskMonitorStart(42, {5, 0, "2202"}), TASK_MONITOR_START_CONF);
    EXPECT_EQ(7201, FactsOf(first).taskAgentID);
    EXPECT_EQ(7202, FactsOf(second).taskAgentID);
    const Received duplicate = Ask(c, *TaskMonitorStart(43, {5, 7201}));
    ASSERT_EQ(FAILURE_CONF, duplicate.type);
    EXPECT_EQ(89u, duplicate.msg->GetUINT(el::Status));
    const uint32_t otherMRD = Start(c, *TaskMonitorStart(44, {6, 0, "", "", "4201"}), TASK_MONITOR_START_CONF);
    EXPECT_EQ(6, FactsOf(otherMRD).mrdID);
    EXPECT_TRUE(capture_->Take(opcpeer::kGetAgentStateReq).empty());
}

// An MRD monitor on a domain never seen makes the domain; its masks change (the call mask
// stays) and its stop takes it off the domain.
TEST_F(TaskMonitorTest, AnMRDMonitorIsMadeRetunedAndStopped) {
    Client c(Port());
    ASSERT_GT(OpenSession(c, sm::TASK_MONITOR, "tasks"), 0);
    ASSERT_EQ(nullptr, MRDomain::FindMRDomain(4711));
    const uint32_t monitorID = Start(c, *TaskMonitorStart(51, {4711}), TASK_MONITOR_START_CONF);
    MRDomain* domain = MRDomain::FindMRDomain(4711);
    ASSERT_NE(nullptr, domain);
    EXPECT_EQ(CTICSTAMonitor::MRD, FactsOf(monitorID).type);

    BaseMSGPtr change = ByMonitorID(CHANGE_TASK_MONITOR_MASK_REQ, 52, monitorID);
    change->SetUINT(el::TaskMsgMask, 0x21);
    change->SetUINT(el::AgentStateMask, 0x3);
    EXPECT_EQ(CHANGE_TASK_MONITOR_MASK_CONF, Ask(c, *change).type);
    const MonitorFacts facts = FactsOf(monitorID);
    EXPECT_EQ(0x21u, facts.taskMask);
    EXPECT_EQ(0x3u, facts.agentMask);
    EXPECT_EQ(0xFFFFFFFFu, facts.callMask);

    EXPECT_EQ(TASK_MONITOR_STOP_CONF, Ask(c, *ByMonitorID(TASK_MONITOR_STOP_REQ, 53, monitorID)).type);
    EXPECT_FALSE(FactsOf(monitorID).live);
    model::ServerLockGuard guard(model::ServerLock());
    EXPECT_EQ(0, domain->MonitorList().Count());
}

}  // namespace
}  // namespace monitortest
