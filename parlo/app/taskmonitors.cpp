// Task monitors: a session's watch on the non-voice tasks of a media routing domain, or of one
// agent in it. An agent the server does not know yet is asked of OPC first; the agent-state
// response completes the start.
#include <cstdint>
#include <string>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/callhelpers.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/openroad.h"
#include "parlo/app/ownmonitors.h"
#include "parlo/app/relayroad.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdomain.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// True when the session's service mask has the TASK_MONITOR bit. Each request handler below checks
// it and answers E_CTI_FUNCTION_NOT_AVAILABLE without it.
bool HasTaskMonitor(const ClientCB& client) { return (client.GetServiceMask() & servicemask::TASK_MONITOR) != 0; }

// A text element of the request and whether the request carries it.
struct Identity {
    // Separates an element that is absent from one that is present with empty text. Only present
    // elements take part in the look-up and the agreement check.
    bool present = false;
    std::string text;
};
Identity IdentityOf(BaseMSG& msg, uint32_t element) {
    // An absent element gives present = false and empty text, and that empty text is what goes to
    // OPC if the agent must be asked for.
    return msg.Present(element) ? Identity{true, ElementText(msg, element)} : Identity{};
}

}  // namespace

// A request with no agent identity starts a domain monitor. Otherwise the agent is found here and
// checked against every identity given, or, when it is unknown, asked of OPC.
void CTIApplication::ProcessTaskMonitorStartRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = ClientCB::Find(sessionID);
    // An unknown session gets no reply, only a trace line.
    if (client == nullptr) {
        EMSTraceMessage("ProcessTaskMonitorStartRequest - sessionID %d not found", static_cast<int>(sessionID));
        return;
    }
    if (EMSGetTraceMask() & tracebit::TR_PROC_4)
        EMSTraceMessage("ProcessTaskMonitorStartRequest - sessionID %d", static_cast<int>(sessionID));
    if (!HasTaskMonitor(*client)) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    // The peripheral ID is read unsigned and used signed for the agent look-ups.
    const auto periph = static_cast<int32_t>(msg->GetUINT(el::CTIPeripheralID));
    const int32_t mrdID = msg->GetINT(el::MRDID);
    const int32_t zurAgentID = msg->GetINT(el::ZURAgentID);
    const Identity extension = IdentityOf(*msg, el::AgentExtension);
    const Identity agentID = IdentityOf(*msg, el::AgentID);
    const Identity instrument = IdentityOf(*msg, el::AgentInstrument);

    // With no ZURAgentID and no text identity, the request is for the whole domain. An MRDID of 0
    // then means there is nothing to watch, so the request fails with E_CTI_REQUIRED_DATA_MISSING.
    if (zurAgentID == 0 && !extension.present && !agentID.present && !instrument.present) {
        if (mrdID == 0) {
            (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_REQUIRED_DATA_MISSING);
            return;
        }
        CompleteTaskMonitorStartRequest(client, nullptr, invokeID, CTICSTAMonitor::MRD, mrdID, 0, received);
        return;
    }

    // The look-up tries the SkillTargetID, then the AgentID, the instrument and the extension, and
    // the first match wins. The identities not used to find the agent are checked below.
    Agent* agent = zurAgentID != 0 ? Agent::FindAgentBySkillTargetID(periph, zurAgentID) : nullptr;
    if (agent == nullptr && agentID.present) agent = Agent::FindAgentByAgentID(periph, agentID.text.c_str(), false);
    if (agent == nullptr && instrument.present) agent = Agent::FindAgentByInstrument(periph, instrument.text.c_str());
    if (agent == nullptr && extension.present) agent = Agent::FindAgentByExtension(periph, extension.text.c_str());

    if (agent != nullptr) {
        bool agrees;
        int32_t skillTargetID;
        {
            // The agent's fields are read under the server lock, and the comparison is made on
            // values taken together.
            model::ServerLockGuard guard(model::ServerLock());
            skillTargetID = agent->GetSkillTargetID();
            // Every identity the request gives must match the agent found. For example, an agent
            // found by its AgentID whose extension differs from the requested extension fails with
            // E_CTI_INCONSISTENT_AGENT_DATA.
            agrees = (zurAgentID == 0 || zurAgentID == skillTargetID) &&
                     (!agentID.present || agentID.text == agent->GetAgentID()) &&
                     (!instrument.present || instrument.text == agent->GetInstrumentNumber()) &&
                     (!extension.present || extension.text == agent->m_Extension);
        }
        if (!agrees) {
            (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_INCONSISTENT_AGENT_DATA);
            return;
        }
        // The agent's own SkillTargetID, also when the request named it otherwise: the
        // duplicate check compares it.
        CompleteTaskMonitorStartRequest(client, agent, invokeID, CTICSTAMonitor::AgentMRD, mrdID, skillTargetID,
                                        received);
        return;
    }

    // Unknown here: OPC's agent-state answer completes the start.
    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received);
    // The record keeps the request's domain and ZURAgentID in CallID and OtherCallID, so the
    // agent-state answer can finish the start with them. The flag marks the record as waiting for
    // a task monitor.
    record->PrivateCallFlags = openroad::kWaitingTaskMonitor;
    record->CallID = static_cast<uint32_t>(mrdID);
    record->OtherCallID = static_cast<uint32_t>(zurAgentID);
    (void)SendGetAgentStateReq(record->OPCInvokeID, static_cast<uint32_t>(periph), static_cast<uint32_t>(mrdID),
                               static_cast<uint32_t>(zurAgentID), extension.text, agentID.text, instrument.text,
                               MakeSessionTraceTag("ProcessTaskMonitorStartRequest", sessionID).c_str(), 0,
                               kNoSession);
}

void CTIApplication::CompleteTaskMonitorStartRequest(ClientCB* client, Agent* agent, uint32_t invokeID, int32_t type,
                                                     int32_t mrdID, int32_t skillTargetID, uint64_t received) {
    const int32_t sessionID = client->GetSessionID();
    // An agent monitor needs a found agent. When none is supplied, the start fails with
    // E_CTI_INVALID_AGENT_DATA.
    if (type == CTICSTAMonitor::AgentMRD && agent == nullptr) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_INVALID_AGENT_DATA);
        return;
    }
    uint32_t monitorID = 0;
    {
        model::ServerLockGuard guard(model::ServerLock());
        StdQueue& list = client->MonitorList();
        for (auto* m = static_cast<CTICSTAMonitor*>(list.First()); m != nullptr;
             m = static_cast<CTICSTAMonitor*>(list.Next(m))) {
            // Only monitors of the same type and the same domain are compared.
            if (m->m_MonitorType != type || m->m_MRDomainID != mrdID) continue;
            // There is one domain monitor per session and domain, and one agent monitor per
            // session, domain and agent. For example, agent monitors for SkillTargetIDs 100 and
            // 200 on domain 5 can both exist, but a second domain monitor on domain 5 fails.
            if (type == CTICSTAMonitor::MRD || m->m_TaskAgentID == skillTargetID) {
                // The lock is released before the failure is sent, so the send does not run under
                // the lock.
                guard.Release();
                (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_MONITOR_ALREADY_EXISTS);
                return;
            }
        }
        void* subject = agent;
        // A domain monitor watches the domain object, which is created here if the model does not
        // have it yet.
        if (type == CTICSTAMonitor::MRD) subject = MRDomain::FindOrCreateMRDomain(mrdID, "TaskMonitorStart");
        CTICSTAMonitor* monitor = CTICSTAMonitor::Alloc(type, sessionID, subject);
        if (type == CTICSTAMonitor::AgentMRD) monitor->m_TaskAgentID = skillTargetID;
        monitor->m_MRDomainID = mrdID;
        // Only the ID is kept, and the confirmation is built and sent after the lock is released.
        monitorID = monitor->m_MonitorID;
    }
    TaskMonitorStartConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    conf.SetUINT(el::MonitorID, monitorID);
    if (ValidateMessage("CompleteTaskMonitorStartRequest", conf))
        (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}

void CTIApplication::ProcessChangeTaskMonitorMaskRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    const uint32_t monitorID = msg->GetUINT(el::MonitorID);
    const ClientCB* client = ClientCB::Find(sessionID);
    if (client == nullptr) {
        EMSTraceMessage("ProcessChangeTaskMonitorMaskRequest - sessionID %d not found", static_cast<int>(sessionID));
        return;
    }
    if (!HasTaskMonitor(*client)) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    const uint32_t agentMask = msg->GetUINT(el::AgentStateMask), taskMask = msg->GetUINT(el::TaskMsgMask);
    // Only the agent-state and task masks change; the call mask is written back as it was. A false
    // result, meaning the session's own monitor with this ID was not found, answers
    // E_CTI_INVALID_MONITORID.
    if (!ownmonitors::WithOwnMonitor(sessionID, monitorID, [&](CTICSTAMonitor& m) {
            m.SetMasks(m.GetCallMsgMask(), agentMask, taskMask);
        })) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_INVALID_MONITORID);
        return;
    }
    ChangeTaskMonitorMaskConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    if (ValidateMessage("ProcessChangeTaskMonitorMaskRequest", conf))
        (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}

void CTIApplication::ProcessTaskMonitorStopRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    const uint32_t monitorID = msg->GetUINT(el::MonitorID);
    // The session look-up and the not-found trace go through relayroad::OpenRequest. A null result
    // sends no reply.
    const ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessTaskMonitorStopRequest - sessionID %d not found",
                                                    "ProcessTaskMonitorStopRequest");
    if (client == nullptr) return;
    if (!HasTaskMonitor(*client)) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    // Only a monitor the session owns can be freed; otherwise the stop fails with
    // E_CTI_INVALID_MONITORID.
    if (!ownmonitors::FreeOwnMonitor(sessionID, monitorID)) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_INVALID_MONITORID);
        return;
    }
    TaskMonitorStopConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    if (ValidateMessage("ProcessTaskMonitorStopRequest", conf))
        (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}
