#pragma once
// The monitor requests as a client sends them, over real sessions of the running application,
// with OPC's agent side played by the stand-in's agent table: the fixture of the monitor and
// task-monitor tests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/msgclass.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/servicemask.h"
#include "nuvlib/lockguard.h"
#include "parlo/app/clientcb.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/session/session.h"
#include "tests/parlo/app/callcontrol_fixture.h"

namespace monitortest {

using calltest::Client;
using calltest::Received;
namespace el = elementid;
namespace sm = servicemask;

constexpr uint16_t kNoType = 0xFFFF;
constexpr uint32_t kWatchesEverything =
    sm::PERIPHERAL_MONITOR | sm::CLIENT_MONITOR | sm::SUPERVISOR | sm::TASK_MONITOR;

// A request of `type` with its InvokeID.
inline BaseMSGPtr Request(uint32_t type, uint32_t invokeID) {
    BaseMSGPtr m = catalog::CreateMessage(type);
    m->SetUINT(el::InvokeID, invokeID);
    return m;
}
// MONITOR_START_REQ on a device (connection type none) or, with deviceType kNoType, on a call.
inline BaseMSGPtr MonitorStart(uint32_t invokeID, uint16_t deviceType, const std::string& deviceID,
                               uint16_t connectionType = kNoType, uint32_t callID = 0,
                               const std::string& connectionDevice = "", uint32_t callMask = 0xFFFFFFFF,
                               uint32_t agentMask = 0x3FFF) {
    BaseMSGPtr m = Request(MONITOR_START_REQ, invokeID);
    m->SetUINT(el::CTIPeripheralID, static_cast<uint32_t>(calltest::kPeriph));
    m->SetUINT(el::ConnectionCallID, callID);
    m->SetUINT(el::CallMsgMask, callMask);
    m->SetUINT(el::AgentStateMask, agentMask);
    m->SetUSHORT(el::ConnectionDeviceIDType, connectionType);
    m->SetUSHORT(el::MonitoredDeviceType, deviceType);
    if (!connectionDevice.empty()) m->SetSTRING(el::ConnectionDeviceID, connectionDevice);
    if (!deviceID.empty()) m->SetSTRING(el::MonitoredDeviceID, deviceID);
    return m;
}
// A request that names a monitor: the stops and the mask changes (masks all set).
inline BaseMSGPtr ByMonitorID(uint32_t type, uint32_t invokeID, uint32_t monitorID) {
    BaseMSGPtr m = Request(type, invokeID);
    m->SetUINT(el::MonitorID, monitorID);
    if (type == CHANGE_MONITOR_MASK_REQ) m->SetUINT(el::CallMsgMask, 0);
    if (type == CHANGE_MONITOR_MASK_REQ || type == CHANGE_TASK_MONITOR_MASK_REQ) m->SetUINT(el::AgentStateMask, 0);
    if (type == CHANGE_TASK_MONITOR_MASK_REQ) m->SetUINT(el::TaskMsgMask, 0);
    return m;
}
inline BaseMSGPtr SessionMonitorStart(uint32_t invokeID, int32_t sessionID) {
    BaseMSGPtr m = Request(SESSION_MONITOR_START_REQ, invokeID);
    m->SetUINT(el::SessionID, static_cast<uint32_t>(sessionID));
    return m;
}
inline BaseMSGPtr TeamMonitorStart(uint32_t invokeID, int32_t teamID) {
    BaseMSGPtr m = Request(MONITOR_AGENT_TEAM_START_REQ, invokeID);
    m->SetUINT(el::TeamID, static_cast<uint32_t>(teamID));
    return m;
}
// TASK_MONITOR_START_REQ; empty texts are left out.
struct TaskStart {
    TaskStart(int32_t mrd, int32_t zur = 0, std::string id = "", std::string ext = "", std::string inst = "")
        : mrdID(mrd), zurAgentID(zur), agentID(std::move(id)), extension(std::move(ext)),
          instrument(std::move(inst)) {}
    int32_t mrdID;
    int32_t zurAgentID;
    std::string agentID, extension, instrument;
};
inline BaseMSGPtr TaskMonitorStart(uint32_t invokeID, const TaskStart& t) {
    BaseMSGPtr m = Request(TASK_MONITOR_START_REQ, invokeID);
    m->SetUINT(el::CTIPeripheralID, static_cast<uint32_t>(calltest::kPeriph));
    m->SetUINT(el::TaskMsgMask, 0x7FF);
    m->SetUINT(el::AgentStateMask, 0x3FFF);
    m->SetINT(el::MRDID, t.mrdID);
    m->SetINT(el::ZURAgentID, t.zurAgentID);
    if (!t.agentID.empty()) m->SetSTRING(el::AgentID, t.agentID);
    if (!t.extension.empty()) m->SetSTRING(el::AgentExtension, t.extension);
    if (!t.instrument.empty()) m->SetSTRING(el::AgentInstrument, t.instrument);
    return m;
}

// What the server keeps of a monitor, read under the server lock.
struct MonitorFacts {
    bool live = false;
    int32_t type = 0, sessionID = -1, mrdID = 0, taskAgentID = 0;
    uint32_t callMask = 0, agentMask = 0, taskMask = 0;
};
inline MonitorFacts FactsOf(uint32_t monitorID) {
    model::ServerLockGuard guard(model::ServerLock());
    const CTICSTAMonitor* m = CTICSTAMonitor::FindMonitor(monitorID);
    if (m == nullptr) return {};
    return {true, m->m_MonitorType, m->m_SessionID, m->m_MRDomainID, m->m_TaskAgentID,
            m->GetCallMsgMask(), m->GetAgentStateMask(), m->GetTaskMsgMask()};
}
// The number of monitors on the session's list.
inline int MonitorCount(int32_t sessionID) {
    model::ServerLockGuard guard(model::ServerLock());
    ClientCB* client = ClientCB::Find(sessionID);
    return client != nullptr ? client->MonitorList().Count() : -1;
}

class MonitorTest : public calltest::CallControlTest {
protected:
    // An open session with that unique instance ID; its SessionID, -1 when the open failed.
    int32_t OpenSession(Client& c, uint32_t services, const std::string& clientID) {
        auto open = sesstest::OpenReq(1, 30, services, clientID.c_str());
        open->SetSTRING(el::UniqueInstanceID, "uii-" + clientID);
        if (!c.Send(*open) || c.Read().type != OPEN_CONF) return -1;
        return SessionIDOf("uii-" + clientID);
    }
    static int32_t SessionIDOf(const std::string& uniqueID) {
        SessionProtocol* master = SessionProtocol::Master();
        if (master == nullptr) return -1;
        LockGuard<CTILockObject> hold(master->SessionLock(), "test");
        SessionProtocol* s = SessionProtocol::FindSessionByUniqueInstanceID(uniqueID);
        return s != nullptr ? s->GetSessionID() : -1;
    }
    // Sends the request and reads its answer (the message with its InvokeID), passing over the
    // events before it.
    Received Ask(Client& c, BaseMSG& m) {
        EXPECT_TRUE(c.Send(m));
        return Answer(c, m.GetUINT(el::InvokeID));
    }
    static Received Answer(Client& c, uint32_t invokeID) {
        for (;;) {
            Received r = c.Read();
            if (r.type == 0 || r.msg == nullptr) return r;
            if (r.msg->FindElement(el::InvokeID, 0, false) != nullptr && r.msg->GetUINT(el::InvokeID) == invokeID)
                return r;
        }
    }
    // Sends the request and returns the MonitorID of the confirmation of `confType` (0, with
    // a failure, when another answer came).
    uint32_t Start(Client& c, BaseMSG& m, uint32_t confType) {
        const Received r = Ask(c, m);
        EXPECT_EQ(confType, r.type);
        if (r.type != confType || r.msg == nullptr) return 0;
        EXPECT_EQ(m.GetUINT(el::InvokeID), r.msg->GetUINT(el::InvokeID));
        return r.msg->GetUINT(el::MonitorID);
    }
    // The stand-in's agents the server learns of through their events (not by a session).
    void KnownAgents(const std::vector<std::vector<std::string>>& agents) {
        std::vector<std::string> event = {"agent-event"};
        for (const auto& a : agents) {
            Agents(a);
            if (event.size() > 1) event.push_back("+");
            event.push_back(a[1]);
            event.push_back(a[2]);
        }
        Agents(event);
    }
};

}  // namespace monitortest
