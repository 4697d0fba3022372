// Monitor requests over real client sessions: every refusal of the device, call, session, team
// and task monitor requests, what a device monitor hears, and that a session reaches only its
// own monitors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/model/call.h"
#include "peers/opc/opc_agents.h"
#include "tests/parlo/app/monitor_fixture.h"

namespace monitortest {
namespace {

// Each refusal of both kinds of monitor requests is one FAILURE_CONF with the client's
// InvokeID and its status, creates nothing and sends nothing to OPC; the rows between them
// make the monitors the duplicate checks find. Only the agent OPC must be asked about goes
// to OPC (and its answer that names no agent refuses the start).
TEST_F(MonitorTest, EveryRefusalIsOneFailureAndCreatesNothing) {
    KnownAgents({{"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3"},
                 {"agent", "5000", "2002", "stid=7002", "ext=4102", "inst=4102", "state=3"}});
    ConfigureTeam(31, {7001, 7002}, {});
    Client all(Port()), bare(Port());
    const int32_t allID = OpenSession(all, kWatchesEverything, "all");
    const int32_t bareID = OpenSession(bare, sm::ALL_EVENTS, "bare");
    ASSERT_GT(allID, 0);
    ASSERT_GT(bareID, 0);
    (void)Until(bare, Fence());
    (void)Until(all, Fence());
    (void)capture_->Take();

    struct Case {
        Case(const char* w, Client* c, std::function<BaseMSGPtr(uint32_t)> r, uint32_t a, uint32_t s = 0,
             bool opc = false)
            : what(w), client(c), request(std::move(r)), answer(a), status(s), asksOPC(opc) {}
        const char* what;
        Client* client;
        std::function<BaseMSGPtr(uint32_t invokeID)> request;
        uint32_t answer;   // the confirmation's type, or FAILURE_CONF
        uint32_t status;   // FAILURE_CONF's
        bool asksOPC;      // the stand-in answers an agent-state request first
    };
    auto byID = [](uint32_t type, uint32_t monitorID) {
        return [=](uint32_t invokeID) { return ByMonitorID(type, invokeID, monitorID); };
    };
    auto task = [](TaskStart t) { return [=](uint32_t invokeID) { return TaskMonitorStart(invokeID, t); }; };
    constexpr uint32_t kNoMonitor = 424242;
    const std::vector<Case> cases = {
        // A request without its service.
        {"device monitor without PERIPHERAL_MONITOR", &bare, [](uint32_t i) { return MonitorStart(i, 0, "4700"); },
         FAILURE_CONF, 12},
        {"stop without PERIPHERAL_MONITOR", &bare, byID(MONITOR_STOP_REQ, 1), FAILURE_CONF, 12},
        {"mask change without PERIPHERAL_MONITOR", &bare, byID(CHANGE_MONITOR_MASK_REQ, 1), FAILURE_CONF, 12},
        {"session monitor without CLIENT_MONITOR", &bare, [&](uint32_t i) { return SessionMonitorStart(i, allID); },
         FAILURE_CONF, 12},
        {"session monitor stop without CLIENT_MONITOR", &bare, byID(SESSION_MONITOR_STOP_REQ, 1), FAILURE_CONF, 12},
        {"team monitor without SUPERVISOR", &bare, [](uint32_t i) { return TeamMonitorStart(i, 31); }, FAILURE_CONF,
         12},
        {"team monitor stop without SUPERVISOR", &bare, byID(MONITOR_AGENT_TEAM_STOP_REQ, 1), FAILURE_CONF, 12},
        {"task monitor without TASK_MONITOR", &bare, task({5}), FAILURE_CONF, 12},
        {"task monitor stop without TASK_MONITOR", &bare, byID(TASK_MONITOR_STOP_REQ, 1), FAILURE_CONF, 12},
        {"task mask change without TASK_MONITOR", &bare, byID(CHANGE_TASK_MONITOR_MASK_REQ, 1), FAILURE_CONF, 12},
        // Device and call monitors.
        {"call monitor on a call never seen", &all,
         [](uint32_t i) { return MonitorStart(i, kNoType, "", 0, 9999, "7777"); }, FAILURE_CONF, 13},
        {"device monitor on a device type that cannot be made", &all,
         [](uint32_t i) { return MonitorStart(i, 75, "4800"); }, FAILURE_CONF, 6},
        // Session monitors.
        {"session monitor on no session", &all, [](uint32_t i) { return SessionMonitorStart(i, 9999); },
         FAILURE_CONF, 4},
        {"session monitor on the client's own session", &all,
         [&](uint32_t i) { return SessionMonitorStart(i, allID); }, FAILURE_CONF, 57},
        {"session monitor", &all, [&](uint32_t i) { return SessionMonitorStart(i, bareID); },
         SESSION_MONITOR_START_CONF},
        {"second session monitor on that session", &all, [&](uint32_t i) { return SessionMonitorStart(i, bareID); },
         FAILURE_CONF, 56},
        // Team monitors.
        {"team monitor on no team", &all, [](uint32_t i) { return TeamMonitorStart(i, 99); }, FAILURE_CONF, 4},
        {"team monitor", &all, [](uint32_t i) { return TeamMonitorStart(i, 31); }, MONITOR_AGENT_TEAM_START_CONF},
        {"second team monitor on that team", &all, [](uint32_t i) { return TeamMonitorStart(i, 31); }, FAILURE_CONF,
         83},
        // Unknown MonitorIDs.
        {"stop of no monitor", &all, byID(MONITOR_STOP_REQ, kNoMonitor), FAILURE_CONF, 55},
        {"mask change of no monitor", &all, byID(CHANGE_MONITOR_MASK_REQ, kNoMonitor), FAILURE_CONF, 55},
        {"session monitor stop of no monitor", &all, byID(SESSION_MONITOR_STOP_REQ, kNoMonitor), FAILURE_CONF, 55},
        {"team monitor stop of no monitor", &all, byID(MONITOR_AGENT_TEAM_STOP_REQ, kNoMonitor), FAILURE_CONF, 55},
        {"task monitor stop of no monitor", &all, byID(TASK_MONITOR_STOP_REQ, kNoMonitor), FAILURE_CONF, 55},
        {"task mask change of no monitor", &all, byID(CHANGE_TASK_MONITOR_MASK_REQ, kNoMonitor), FAILURE_CONF, 55},
        // Task monitors.
        {"task monitor naming nothing", &all, task({0}), FAILURE_CONF, 6},
        {"MRD monitor", &all, task({5}), TASK_MONITOR_START_CONF},
        {"second MRD monitor on that MRD", &all, task({5}), FAILURE_CONF, 89},
        {"agent by AgentID at another agent's instrument", &all, task({5, 0, "2001", "", "4102"}), FAILURE_CONF, 32},
        {"agent by ZURAgentID with another agent's AgentID", &all, task({5, 7001, "2002"}), FAILURE_CONF, 32},
        {"agent monitor by ZURAgentID", &all, task({5, 7001}), TASK_MONITOR_START_CONF},
        {"the same agent and MRD by AgentID", &all, task({5, 0, "2001"}), FAILURE_CONF, 89},
        {"the same agent by extension", &all, task({5, 0, "", "4101"}), FAILURE_CONF, 89},
        {"agent OPC does not know either", &all, task({5, 0, "2999"}), FAILURE_CONF, 8, true},
    };
    uint32_t invokeID = 500;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int32_t owner = k.client == &all ? allID : bareID;
        const int before = MonitorCount(owner);
        BaseMSGPtr request = k.request(++invokeID);
        ASSERT_TRUE(k.client->Send(*request));
        if (k.asksOPC) ASSERT_TRUE(AnswerAgentRequest(opcpeer::kGetAgentStateReq));
        const Received got = Answer(*k.client, invokeID);
        ASSERT_EQ(k.answer, got.type);
        EXPECT_EQ(invokeID, got.msg->GetUINT(el::InvokeID));
        if (k.answer == FAILURE_CONF) {
            EXPECT_EQ(k.status, got.msg->GetUINT(el::Status));
            EXPECT_EQ(before, MonitorCount(owner)) << "a refusal creates nothing";
        } else {
            EXPECT_EQ(before + 1, MonitorCount(owner));
            EXPECT_TRUE(FactsOf(got.msg->GetUINT(el::MonitorID)).live);
        }
        for (const Received& more : Until(*k.client, Fence()))
            EXPECT_FALSE(more.type == FAILURE_CONF || more.type == k.answer) << "one answer only";
        EXPECT_TRUE(capture_->Take().empty()) << "nothing (more) to OPC";
    }
}

// A device monitor on a device the server has never seen makes the device and hears its calls
// with the request's masks; a call monitor follows one call; a stopped monitor hears nothing.
TEST_F(MonitorTest, DeviceMonitorOnANewDeviceMakesItAndHearsItsCalls) {
    Client c(Port());
    ASSERT_GT(OpenSession(c, sm::PERIPHERAL_MONITOR, "watch"), 0);
    ASSERT_EQ(nullptr, FindCTICSTADevice(calltest::kPeriph, 0, "4790", false));
    const uint32_t device = Start(c, *MonitorStart(11, 0, "4790", kNoType, 0, "", 0x12345, 0x0F0), MONITOR_START_CONF);
    ASSERT_NE(0u, device);
    CTICSTADevice* made = FindCTICSTADevice(calltest::kPeriph, 0, "4790", false);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(1, made->GetNumMonitors());
    const MonitorFacts facts = FactsOf(device);
    EXPECT_EQ(CTICSTAMonitor::Device, facts.type);
    EXPECT_EQ(0x12345u, facts.callMask);
    EXPECT_EQ(0x0F0u, facts.agentMask);

    Call* call = NewCall(3001, {{"4790", 3}});
    std::vector<Received> got = Until(c, Fence());
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(BEGIN_CALL_EVENT, got[0].type);
    EXPECT_EQ(device, got[0].msg->GetUINT(el::MonitorID));
    const uint32_t onCall = Start(c, *MonitorStart(12, kNoType, "", 0, 3001, "4790"), MONITOR_START_CONF);
    ASSERT_NE(0u, onCall);
    EXPECT_EQ(CTICSTAMonitor::CallSubject, FactsOf(onCall).type);
    {
        model::ServerLockGuard guard(model::ServerLock());
        EXPECT_EQ(1, call->MonitorList().Count());
    }
    EXPECT_TRUE(Until(c, Fence()).empty()) << "a new call monitor is not told of its call";

    EXPECT_EQ(MONITOR_STOP_CONF, Ask(c, *ByMonitorID(MONITOR_STOP_REQ, 13, device)).type);
    EXPECT_FALSE(FactsOf(device).live);
    (void)NewCall(3002, {{"4790", 3}});
    for (const Received& r : Until(c, Fence())) EXPECT_NE(device, r.msg->GetUINT(el::MonitorID));
}

// One session cannot stop, retune or take over another's monitors, whatever their kind: each
// request with the other session's MonitorID gets 55, the monitor stays as it was and keeps
// delivering; its owner still stops it.
TEST_F(MonitorTest, ASessionReachesOnlyItsOwnMonitors) {
    KnownAgents({{"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3"}});
    ConfigureTeam(31, {7001}, {});
    Client owner(Port()), other(Port()), watched(Port());
    const int32_t ownerID = OpenSession(owner, kWatchesEverything, "owner");
    const int32_t watchedID = OpenSession(watched, sm::ALL_EVENTS, "watched");
    ASSERT_GT(OpenSession(other, kWatchesEverything, "other"), 0);
    ASSERT_GT(watchedID, 0);
    (void)Until(owner, Fence());
    (void)Until(other, Fence());
    const uint32_t device = Start(owner, *MonitorStart(1, 0, "4791"), MONITOR_START_CONF);
    const uint32_t session = Start(owner, *SessionMonitorStart(2, watchedID), SESSION_MONITOR_START_CONF);
    const uint32_t team = Start(owner, *TeamMonitorStart(3, 31), MONITOR_AGENT_TEAM_START_CONF);
    const uint32_t agent = Start(owner, *TaskMonitorStart(4, {5, 7001}), TASK_MONITOR_START_CONF);
    (void)Until(watched, Fence());

    struct Case {
        uint32_t type;
        uint32_t monitorID;
    };
    const std::vector<Case> cases = {
        {MONITOR_STOP_REQ, device},          {CHANGE_MONITOR_MASK_REQ, device},
        {SESSION_MONITOR_STOP_REQ, session}, {MONITOR_AGENT_TEAM_STOP_REQ, team},
        {CHANGE_TASK_MONITOR_MASK_REQ, agent}, {TASK_MONITOR_STOP_REQ, agent},
    };
    uint32_t invokeID = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(MsgTypeName(static_cast<int32_t>(k.type)));
        const MonitorFacts before = FactsOf(k.monitorID);
        ASSERT_TRUE(before.live);
        const Received got = Ask(other, *ByMonitorID(k.type, ++invokeID, k.monitorID));
        ASSERT_EQ(FAILURE_CONF, got.type);
        EXPECT_EQ(invokeID, got.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(55u, got.msg->GetUINT(el::Status));
        const MonitorFacts after = FactsOf(k.monitorID);
        EXPECT_TRUE(after.live);
        EXPECT_EQ(ownerID, after.sessionID);
        EXPECT_EQ(before.callMask, after.callMask);
        EXPECT_EQ(before.agentMask, after.agentMask);
        EXPECT_EQ(before.taskMask, after.taskMask);
    }
    EXPECT_EQ(4, MonitorCount(ownerID));

    (void)NewCall(3101, {{"4791", 3}});
    int heard = 0;
    for (const Received& r : Until(owner, Fence()))
        heard += r.type == BEGIN_CALL_EVENT && r.msg->GetUINT(el::MonitorID) == device ? 1 : 0;
    EXPECT_EQ(1, heard);
    EXPECT_EQ(MONITOR_STOP_CONF, Ask(owner, *ByMonitorID(MONITOR_STOP_REQ, 9, device)).type);
    EXPECT_FALSE(FactsOf(device).live);
}

// An agent-mode session's own device monitor is out of another session's reach too: it still
// hears its agent's calls.
TEST_F(MonitorTest, AnAgentSessionKeepsItsDeviceMonitor) {
    Agents({"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3"});
    Client agent(Port()), other(Port());
    ASSERT_TRUE(OpenAgent(agent, "2001", "desk2001"));
    ASSERT_GT(OpenSession(other, sm::PERIPHERAL_MONITOR, "other"), 0);
    (void)Until(agent, Fence());
    uint32_t deviceMonitor = 0;
    {
        model::ServerLockGuard guard(model::ServerLock());
        for (ClientCB* c : ClientCB::GetAllClients())
            if (c->GetAgentID() == "2001")
                deviceMonitor = static_cast<CTICSTAMonitor*>(c->MonitorList().First())->m_MonitorID;
    }
    ASSERT_NE(0u, deviceMonitor);
    for (uint32_t type : {MONITOR_STOP_REQ, CHANGE_MONITOR_MASK_REQ}) {
        const Received got = Ask(other, *ByMonitorID(type, 7, deviceMonitor));
        ASSERT_EQ(FAILURE_CONF, got.type);
        EXPECT_EQ(55u, got.msg->GetUINT(el::Status));
    }
    (void)NewCall(3201, {{"4101", 3}});
    bool heard = false;
    for (const Received& r : Until(agent, Fence()))
        heard = heard || (r.type == BEGIN_CALL_EVENT && r.msg->GetUINT(el::MonitorID) == deviceMonitor);
    EXPECT_TRUE(heard);
}

// A session monitor is confirmed first and then hears the calls already at the watched
// session's own monitors; what the watched session is sent later (here the end of the call
// when its device monitor stops) reaches the watcher too, written once the watched session's
// lock is released.
TEST_F(MonitorTest, ASessionMonitorHearsTheWatchedSessionsCallsAfterItsConfirmation) {
    Client watched(Port()), watcher(Port());
    const int32_t watchedID = OpenSession(watched, sm::PERIPHERAL_MONITOR, "watched");
    ASSERT_GT(OpenSession(watcher, sm::CLIENT_MONITOR, "watcher"), 0);
    (void)Until(watcher, Fence());
    const uint32_t deviceMonitor = Start(watched, *MonitorStart(1, 0, "4792"), MONITOR_START_CONF);
    ASSERT_NE(0u, deviceMonitor);
    (void)NewCall(3301, {{"4792", 3}});
    (void)Until(watched, Fence());
    const uint32_t monitorID = Start(watcher, *SessionMonitorStart(2, watchedID), SESSION_MONITOR_START_CONF);
    ASSERT_NE(0u, monitorID);
    const std::vector<Received> got = Until(watcher, Fence());
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(BEGIN_CALL_EVENT, got[0].type);
    EXPECT_EQ(3301u, got[0].msg->GetUINT(el::ConnectionCallID));
    EXPECT_EQ(monitorID, got[0].msg->GetUINT(el::MonitorID));
    EXPECT_EQ(MONITOR_STOP_CONF, Ask(watched, *ByMonitorID(MONITOR_STOP_REQ, 3, deviceMonitor)).type);
    const std::vector<Received> after = Until(watcher, Fence());
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(END_CALL_EVENT, after[0].type);
    EXPECT_EQ(3301u, after[0].msg->GetUINT(el::ConnectionCallID));
    EXPECT_EQ(monitorID, after[0].msg->GetUINT(el::MonitorID));
}

// A WEXA CIL session gets its team and session monitors and mask changes without a
// confirmation; its refusals carry its client ID (but for an unknown session monitor, as the
// stop has always answered); device monitor starts and stops are still confirmed.
TEST_F(MonitorTest, AWexaCilSessionGetsItsMonitorsWithoutConfirmations) {
    ConfigureTeam(31, {}, {});
    Client cil(Port()), watched(Port());
    const int32_t cilID = OpenSession(cil, kWatchesEverything | sm::WEXA_CIL, "cil");
    const int32_t watchedID = OpenSession(watched, sm::ALL_EVENTS, "watched");
    ASSERT_GT(cilID, 0);
    ASSERT_GT(watchedID, 0);
    (void)Until(cil, Fence());
    auto withCIL = [](BaseMSGPtr m) {
        m->SetSTRING(el::WEXACILClientID, "cil-9");
        return m;
    };
    ASSERT_TRUE(cil.Send(*withCIL(TeamMonitorStart(1, 31))));
    ASSERT_TRUE(cil.Send(*withCIL(SessionMonitorStart(2, watchedID))));
    ASSERT_TRUE(testsupport::WaitFor([&] { return MonitorCount(cilID) == 2; }));
    for (const Received& r : Until(cil, Fence()))
        EXPECT_TRUE(r.type != MONITOR_AGENT_TEAM_START_CONF && r.type != SESSION_MONITOR_START_CONF);
    uint32_t teamMonitor = 0;
    {
        model::ServerLockGuard guard(model::ServerLock());
        const auto* first = static_cast<CTICSTAMonitor*>(ClientCB::Find(cilID)->MonitorList().First());
        EXPECT_EQ(CTICSTAMonitor::AgentTeam, first->m_MonitorType);
        EXPECT_EQ(31, first->m_TeamID);
        teamMonitor = first->m_MonitorID;
    }
    struct Refusal {
        BaseMSGPtr request;
        uint32_t status;
        const char* cilID;
    };
    std::vector<Refusal> refusals;
    refusals.push_back({withCIL(TeamMonitorStart(3, 31)), 83, "cil-9"});
    refusals.push_back({withCIL(SessionMonitorStart(4, watchedID)), 56, "cil-9"});
    refusals.push_back({withCIL(ByMonitorID(CHANGE_MONITOR_MASK_REQ, 5, 424242)), 55, "cil-9"});
    refusals.push_back({withCIL(ByMonitorID(MONITOR_AGENT_TEAM_STOP_REQ, 6, 424242)), 55, "cil-9"});
    refusals.push_back({withCIL(ByMonitorID(SESSION_MONITOR_STOP_REQ, 7, 424242)), 55, ""});
    for (Refusal& r : refusals) {
        SCOPED_TRACE(r.request->GetUINT(el::InvokeID));
        const Received got = Ask(cil, *r.request);
        ASSERT_EQ(FAILURE_CONF, got.type);
        EXPECT_EQ(r.status, got.msg->GetUINT(el::Status));
        const char* text = got.msg->GetSTRING(el::WEXACILClientID);
        EXPECT_STREQ(r.cilID, text != nullptr ? text : "");
    }
    ASSERT_TRUE(cil.Send(*withCIL(ByMonitorID(MONITOR_AGENT_TEAM_STOP_REQ, 8, teamMonitor))));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !FactsOf(teamMonitor).live; }));
    for (const Received& r : Until(cil, Fence())) EXPECT_NE(MONITOR_AGENT_TEAM_STOP_CONF, r.type);
    const uint32_t device = Start(cil, *MonitorStart(9, 0, "4793"), MONITOR_START_CONF);
    EXPECT_EQ(MONITOR_STOP_CONF, Ask(cil, *ByMonitorID(MONITOR_STOP_REQ, 10, device)).type);
}

}  // namespace
}  // namespace monitortest
