// Monitors a client opens on a device, a call, another session or an agent team: made,
// changed and removed here, on the application thread, without OPC. The event paths deliver
// to them through their subjects' monitor lists.
#include <cstdint>
#include <string>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/ownmonitors.h"
#include "parlo/app/relayroad.h"
#include "parlo/common/ctilock.h"
#include "parlo/model/agentteam.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

constexpr uint16_t kNoType = 0xFFFF;  // MonitoredDeviceType / ConnectionDeviceIDType not given
constexpr size_t kMaxDeviceID = 63;

// WEXA CIL sessions get no success confirmation from the mask-change, session-monitor and
// agent-team handlers, but device and call monitor start and stop confirm to every client.
bool IsWEXACIL(const ClientCB& client) { return (client.GetServiceMask() & servicemask::WEXA_CIL) != 0; }
// Any one bit shared with the session's service mask counts, so a service value with several bits
// passes when the client holds just one of them.
bool Has(const ClientCB& client, uint32_t service) { return (client.GetServiceMask() & service) != 0; }

// The WEXA CIL client ID a refusal of a WEXA CIL session carries; empty for other sessions.
std::string CILOf(const ClientCB& client, BaseMSG& msg) {
    // The change-mask, session-monitor and agent-team handlers read this before their privilege
    // checks, so even the first refusal can carry the client ID.
    return IsWEXACIL(client) ? ElementText(msg, el::WEXACILClientID) : std::string();
}

// A confirmation with InvokeID (and MonitorID when not 0), validated under `label`, written
// to the session.
void WriteConf(BaseMSG& conf, int32_t sessionID, uint32_t invokeID, uint32_t monitorID, const char* label) {
    conf.SetUINT(el::InvokeID, invokeID);
    // Zero means no monitor: stop and mask-change confirmations pass 0 and go out without a
    // MonitorID element.
    if (monitorID != 0) conf.SetUINT(el::MonitorID, monitorID);
    // Only a message that passes ValidateMessage is written, and WriteMSG's result is dropped, so
    // the caller gets no result either way.
    if (ValidateMessage(label, conf)) (void)SessionProtocol::WriteMSG(sessionID, conf);
}

// Whether the session has a monitor of `type` that `same` accepts. Server lock inside.
template <class Same>
bool HasMonitor(ClientCB& client, int32_t type, Same same) {
    model::ServerLockGuard guard(model::ServerLock());
    StdQueue& list = client.MonitorList();
    // The walk stops at the first monitor that matches. The type is compared first, so `same` only
    // sees monitors of that type, for example session monitors when it reads m_SubjectSessionID.
    for (auto* m = static_cast<CTICSTAMonitor*>(list.First()); m != nullptr;
         m = static_cast<CTICSTAMonitor*>(list.Next(m)))
        if (m->m_MonitorType == type && same(*m)) return true;
    return false;
}

}  // namespace

using ownmonitors::FreeOwnMonitor;

// Picks the monitor's subject from the request. A MonitoredDeviceType makes it a device, found or
// else created. Without one, a ConnectionDeviceIDType makes it a call, which must already exist.
// Then it allocates the monitor with the request's call and agent-state masks. A request that
// names neither is refused as missing data. The trailing argument is unused.
void CTIApplication::ProcessMonitorStartRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessMonitorStartRequest - sessionID %d not found",
                                              "ProcessMonitorStartRequest");
    // A null client ends the request here with no reply from this handler.
    if (client == nullptr) return;
    if (!Has(*client, servicemask::PERIPHERAL_MONITOR)) {
        EMSTraceMessage("ProcessMonitorStartRequest -  sessionID %d does not have PERIPHERAL_MONITOR privileges.",
                        static_cast<int>(sessionID));
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    const uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    const uint16_t deviceType = msg->GetUSHORT(el::MonitoredDeviceType);
    const uint16_t connectionType = msg->GetUSHORT(el::ConnectionDeviceIDType);
    int32_t type = CTICSTAMonitor::Void;
    void* subject = nullptr;
    // When both types are given, the device wins and the connection fields are never read.
    if (deviceType == kNoType) {
        if (connectionType != kNoType) {
            const std::string deviceID = ElementText(*msg, el::ConnectionDeviceID);
            // The last argument is 0, the value mediaevents.cpp names kAnyCall, which it uses to
            // find cleared and deactivated calls as well as active ones.
            subject = Call::FindCall(periph, msg->GetUINT(el::ConnectionCallID), connectionType, deviceID.c_str(), 0);
            if (subject == nullptr) {
                EMSTraceMessage("ProcessMonitorStartRequest - connection device ID %s not found", deviceID.c_str());
                (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_INVALID_CALLID);
                return;
            }
            type = CTICSTAMonitor::CallSubject;
        }
    } else {
        std::string deviceID = ElementText(*msg, el::MonitoredDeviceID);
        // Longer IDs are looked up by their first 63 characters, so a 70-character ID is matched
        // on characters 1 to 63 only.
        if (deviceID.size() > kMaxDeviceID) deviceID.resize(kMaxDeviceID);
        // The Definity flag comes from the peripheral's type and is passed to both the lookup and
        // the creation below.
        const bool definity = IsDefinityPeripheralType(GetPeripheralType(periph));
        CTICSTADevice* device = FindCTICSTADevice(periph, deviceType, deviceID.c_str(), definity);
        if (device == nullptr) {
            CSTAExtendedDeviceID id;
            model::CopyDeviceID(id.deviceID, deviceID.c_str());
            id.deviceIDType = deviceType;
            // An unknown device is created rather than refused. If creation still gives null,
            // subject stays null and the request is refused below as missing data.
            device = FindOrCreateCTICSTADevice(periph, &id, "", "MonitorStartRequest", definity, true);
        }
        subject = device;
        type = CTICSTAMonitor::Device;
    }
    CTICSTAMonitor* monitor = nullptr;
    uint32_t monitorID = 0;
    // Subject is null only when neither type was given or device creation failed.
    if (subject != nullptr) {
        model::ServerLockGuard guard(model::ServerLock());
        monitor = CTICSTAMonitor::Alloc(type, sessionID, subject);
        // Only the call and agent-state masks come from the request; the third argument passes
        // back the monitor's own task mask unchanged.
        monitor->SetMasks(msg->GetUINT(el::CallMsgMask), msg->GetUINT(el::AgentStateMask), monitor->GetTaskMsgMask());
        // The ID is copied while the server lock is held; the confirmation below needs only this
        // number.
        monitorID = monitor->m_MonitorID;
    }
    if (monitor == nullptr) {
        EMSTraceMessage("ProcessMonitorStartRequest - Neither call nor device monitor specified");
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_REQUIRED_DATA_MISSING);
        return;
    }
    ProcessMonitorStartConf(sessionID, invokeID, monitorID);
}

void CTIApplication::ProcessMonitorStopRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    const uint32_t monitorID = msg->GetUINT(el::MonitorID);
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessMonitorStopRequest - sessionID %d not found",
                                              "ProcessMonitorStopRequest");
    if (client == nullptr) return;
    if (!Has(*client, servicemask::PERIPHERAL_MONITOR)) {
        EMSTraceMessage("ProcessMonitorStopRequest -  sessionID %d does not have PERIPHERAL_MONITOR privileges.",
                        static_cast<int>(sessionID));
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    // A false result is reported to the client as an invalid monitor ID and nothing is freed.
    if (!FreeOwnMonitor(sessionID, monitorID)) {
        EMSTraceMessage("ProcessMonitorStopRequest -  monitorID %d does not exist.", static_cast<int>(monitorID));
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_INVALID_MONITORID);
        return;
    }
    ProcessMonitorStopConf(sessionID, invokeID);
}

void CTIApplication::ProcessChangeMonitorMaskRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    const uint32_t monitorID = msg->GetUINT(el::MonitorID);
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessChangeMonitorMaskRequest - sessionID %d not found",
                                              "ProcessChangeMonitorMaskRequest");
    if (client == nullptr) return;
    const std::string cilID = CILOf(*client, *msg);
    if (!Has(*client, servicemask::PERIPHERAL_MONITOR)) {
        EMSTraceMessage(
            "ProcessChangeMonitorMaskRequest -  sessionID %d does not have PERIPHERAL_MONITOR privileges.",
            static_cast<int>(sessionID));
        (void)relayroad::SendFailureConf(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE, cilID.c_str());
        return;
    }
    // The masks are read before the lookup. The callback keeps the monitor's task mask, and a
    // false return means no such monitor for this session.
    const uint32_t callMask = msg->GetUINT(el::CallMsgMask), agentMask = msg->GetUINT(el::AgentStateMask);
    if (!ownmonitors::WithOwnMonitor(sessionID, monitorID, [&](CTICSTAMonitor& m) {
            m.SetMasks(callMask, agentMask, m.GetTaskMsgMask());
        })) {
        EMSTraceMessage("ProcessChangeMonitorMaskRequest -  monitorID %d does not exist.",
                        static_cast<int>(monitorID));
        (void)relayroad::SendFailureConf(sessionID, invokeID, E_CTI_INVALID_MONITORID, cilID.c_str());
        return;
    }
    // A WEXA CIL client gets only refusals from this handler, never a success confirmation.
    if (!IsWEXACIL(*client)) ProcessChangeMonitorMaskConf(sessionID, invokeID);
}

void CTIApplication::ProcessSessionMonitorStartRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = relayroad::OpenRequest(
        sessionID, "ProcessSessionMonitorStartRequest - requesting sessionID %d Client Ctrl Blk not found",
        "ProcessSessionMonitorStartRequest");
    if (client == nullptr) return;
    const std::string cilID = CILOf(*client, *msg);
    // refuse returns void, so `return refuse(...)` sends the failure and ends the handler in one
    // statement.
    auto refuse = [&](uint32_t status) {
        (void)relayroad::SendFailureConf(sessionID, invokeID, status, cilID.c_str());
    };
    if (!Has(*client, servicemask::CLIENT_MONITOR)) return refuse(E_CTI_FUNCTION_NOT_AVAILABLE);
    // The request's SessionID element names the session to watch, not the requester.
    const auto watched = static_cast<int32_t>(msg->GetUINT(el::SessionID));
    uint32_t monitorID = 0;
    {
        // The watched session is the monitor's subject: it must not go while the monitor is
        // hung on it (server lock, then the session layer's master lock).
        model::ServerLockGuard guard(model::ServerLock());
        SessionProtocol* master = SessionProtocol::Master();
        // Without a master session object the request ends silently, with no confirmation and no
        // refusal.
        if (master == nullptr) return;
        LockGuard<CTILockObject> hold(master->SessionLock(), "ProcessSessionMonitorStartRequest");
        SessionProtocol* subject = SessionProtocol::FindSession(static_cast<uint32_t>(watched));
        if (subject == nullptr) {
            EMSTraceMessage("ProcessSessionMonitorStartRequest - Session to be monitored ID %d not found",
                            static_cast<int>(watched));
            // The session layer's lock is released before the refusal is written; the server lock
            // guard stays held until the block is left.
            hold.Release();
            return refuse(E_CTI_SESSION_NOT_OPEN);
        }
        // One session monitor per watched session per client: a second start for the same session
        // is refused.
        if (HasMonitor(*client, CTICSTAMonitor::Session,
                       [&](const CTICSTAMonitor& m) { return m.m_SubjectSessionID == watched; })) {
            EMSTraceMessage("ProcessSessionMonitorStartRequest - Session to be monitored ID %d already has a monitor.",
                            static_cast<int>(watched));
            hold.Release();
            return refuse(E_CTI_SESSION_MONITOR_ALREADY_EXISTS);
        }
        // The checks run in order: unknown session, then duplicate, then the client's own session,
        // so a request for its own session that also fails an earlier check gets that earlier
        // status.
        if (watched == sessionID) {
            EMSTraceMessage("ProcessSessionMonitorStartRequest - Session to be monitored ID %d is the client's "
                            "sesssion.",
                            static_cast<int>(watched));
            hold.Release();
            return refuse(E_CTI_SESSION_MONITOR_IS_CLIENTS);
        }
        CTICSTAMonitor* monitor = CTICSTAMonitor::Alloc(CTICSTAMonitor::Session, sessionID, subject);
        // m_SubjectSessionID is what the duplicate check above matches on for later requests.
        monitor->m_SubjectSessionID = watched;
        monitorID = monitor->m_MonitorID;
    }
    // The confirmation goes out after both locks are released.
    if (!IsWEXACIL(*client)) ProcessSessionMonitorStartConf(sessionID, invokeID, monitorID);
    model::ServerLockGuard guard(model::ServerLock());
    // The monitor may have gone with either session while the confirmation went out.
    if (CTICSTAMonitor* monitor = CTICSTAMonitor::FindSessionMonitor(monitorID, sessionID))
        monitor->SendBeginCalls(IsCallstateTraceOn());
}

void CTIApplication::ProcessSessionMonitorStopRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    const uint32_t monitorID = msg->GetUINT(el::MonitorID);
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessSessionMonitorStopRequest - sessionID %d not found",
                                              "ProcessSessionMonitorStopRequest");
    if (client == nullptr) return;
    if (!Has(*client, servicemask::CLIENT_MONITOR)) {
        EMSTraceMessage(
            "ProcessSessionMonitorStopRequest -  sessionID %d does not have CTI_SERVICE_CLIENT_MONITOR privileges.",
            static_cast<int>(sessionID));
        (void)relayroad::SendFailureConf(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE,
                                         CILOf(*client, *msg).c_str());
        return;
    }
    // An unknown monitor ID is refused through SessionProtocol without the WEXA CIL client ID,
    // unlike the privilege refusal above.
    if (!FreeOwnMonitor(sessionID, monitorID)) {
        EMSTraceMessage("ProcessSessionMonitorStopRequest -  monitorID %d does not exist.",
                        static_cast<int>(monitorID));
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_INVALID_MONITORID);
        return;
    }
    if (!IsWEXACIL(*client)) ProcessSessionMonitorStopConf(sessionID, invokeID);
}

void CTIApplication::ProcessMonitorAgentTeamStartRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = relayroad::OpenRequest(
        sessionID, "ProcessMonitorAgentTeamStartRequest - requesting sessionID %d Client Ctrl Blk not found",
        "ProcessMonitorAgentTeamStartRequest");
    if (client == nullptr) return;
    const std::string cilID = CILOf(*client, *msg);
    auto refuse = [&](uint32_t status) {
        (void)relayroad::SendFailureConf(sessionID, invokeID, status, cilID.c_str());
    };
    // Team monitors need SUPERVISOR rights, not PERIPHERAL_MONITOR or CLIENT_MONITOR.
    if (!Has(*client, servicemask::SUPERVISOR)) {
        EMSTraceMessage("ProcessMonitorAgentTeamStartRequest -  sessionID %d does not have SUPERVISOR privileges.",
                        static_cast<int>(sessionID));
        return refuse(E_CTI_FUNCTION_NOT_AVAILABLE);
    }
    const auto teamID = static_cast<int32_t>(msg->GetUINT(el::TeamID));
    uint32_t monitorID = 0;
    {
        model::ServerLockGuard guard(model::ServerLock());
        AgentTeam* team = AgentTeam::FindAgentTeam(teamID);
        if (team == nullptr) {
            EMSTraceMessage("ProcessMonitorAgentTeamStartRequest - Agent Team to be monitored ID %d not found",
                            static_cast<int>(teamID));
            // The server lock is released before the refusal for an unknown team is sent.
            guard.Release();
            return refuse(E_CTI_SESSION_NOT_OPEN);
        }
        // One monitor per team per client; m_TeamID is matched against the requested team.
        if (HasMonitor(*client, CTICSTAMonitor::AgentTeam,
                       [&](const CTICSTAMonitor& m) { return m.m_TeamID == teamID; })) {
            EMSTraceMessage(
                "ProcessMonitorAgentTeamStartRequest - Session to be monitored ID %d already has a monitor.",
                static_cast<int>(teamID));
            guard.Release();
            return refuse(E_CTI_AGENT_TEAM_MONITOR_ALREADY_EXISTS);
        }
        CTICSTAMonitor* monitor = CTICSTAMonitor::Alloc(CTICSTAMonitor::AgentTeam, sessionID, team);
        // m_TeamID is set inside the lock so that the duplicate check of a later request sees it.
        monitor->m_TeamID = teamID;
        monitorID = monitor->m_MonitorID;
    }
    if (!IsWEXACIL(*client)) ProcessMonitorAgentTeamStartConf(sessionID, invokeID, monitorID);
}

void CTIApplication::ProcessMonitorAgentTeamStopRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    const uint32_t monitorID = msg->GetUINT(el::MonitorID);
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessMonitorAgentTeamStopRequest - sessionID %d not found",
                                              "ProcessMonitorAgentTeamStopRequest");
    if (client == nullptr) return;
    const std::string cilID = CILOf(*client, *msg);
    if (!Has(*client, servicemask::SUPERVISOR)) {
        EMSTraceMessage(
            "ProcessMonitorAgentTeamStopRequest -  sessionID %d does not have CTI_SERVICE_SUPERVISOR privileges.",
            static_cast<int>(sessionID));
        (void)relayroad::SendFailureConf(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE, cilID.c_str());
        return;
    }
    if (!FreeOwnMonitor(sessionID, monitorID)) {
        EMSTraceMessage("ProcessMonitorAgentTeamStopRequest -  monitorID %d does not exist.",
                        static_cast<int>(monitorID));
        (void)relayroad::SendFailureConf(sessionID, invokeID, E_CTI_INVALID_MONITORID, cilID.c_str());
        return;
    }
    if (!IsWEXACIL(*client)) ProcessMonitorAgentTeamStopConf(sessionID, invokeID);
}

// Carries the new monitor's ID, so a client learns it only from this confirmation; the start
// handler sends it to every client, WEXA CIL included.
void CTIApplication::ProcessMonitorStartConf(int32_t sessionID, uint32_t invokeID, uint32_t monitorID) {
    MonitorStartConfMSG conf;
    WriteConf(conf, sessionID, invokeID, monitorID, "ProcessMonitorStartConf");
}

// Passes 0 as the monitor ID, so the stop confirmation holds only the InvokeID.
void CTIApplication::ProcessMonitorStopConf(int32_t sessionID, uint32_t invokeID) {
    MonitorStopConfMSG conf;
    WriteConf(conf, sessionID, invokeID, 0, "ProcessMonitorStopConf");
}

void CTIApplication::ProcessChangeMonitorMaskConf(int32_t sessionID, uint32_t invokeID) {
    ChangeMonitorMaskConfMSG conf;
    WriteConf(conf, sessionID, invokeID, 0, "ProcessChangeMonitorMaskConf");
}

// Called by the session-monitor start handler before the begin-calls step, and only for non-WEXA
// CIL clients.
void CTIApplication::ProcessSessionMonitorStartConf(int32_t sessionID, uint32_t invokeID, uint32_t monitorID) {
    SessionMonitorStartConfMSG conf;
    WriteConf(conf, sessionID, invokeID, monitorID, "ProcessSessionMonitorStartConf");
}

void CTIApplication::ProcessSessionMonitorStopConf(int32_t sessionID, uint32_t invokeID) {
    SessionMonitorStopConfMSG conf;
    WriteConf(conf, sessionID, invokeID, 0, "ProcessSessionMonitorStopConf");
}

// Sent only after the team monitor exists; its MonitorID is the one a later team stop request must
// give.
void CTIApplication::ProcessMonitorAgentTeamStartConf(int32_t sessionID, uint32_t invokeID, uint32_t monitorID) {
    MonitorAgentTeamStartConfMSG conf;
    WriteConf(conf, sessionID, invokeID, monitorID, "ProcessMonitorAgentTeamStartConf");
}

void CTIApplication::ProcessMonitorAgentTeamStopConf(int32_t sessionID, uint32_t invokeID) {
    MonitorAgentTeamStopConfMSG conf;
    WriteConf(conf, sessionID, invokeID, 0, "ProcessMonitorAgentTeamStopConf");
}
