// Recording: the sessions registered as recording servers, the start and stop requests the
// server relays to them with their answers relayed back, and network recording, which the
// switch does itself through OPC.
#include <string>
#include <strings.h>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "opcmsg/cstarequests.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/callhelpers.h"
#include "parlo/app/callroad.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/relayroad.h"
#include "parlo/common/ctilock.h"
#include "parlo/common/svrtrace.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// These values tag each pending relayed request, so that start and stop confirmations only take
// entries of their own kind.
constexpr uint32_t kStart = 0, kStop = 1;
// Internal peripheral types that record in the network.
constexpr int16_t kRecordingPeripheralTypes[] = {30, 51, 54};

// The match ignores case and accepts exactly two names: "recording" is accepted, and "Recording2"
// is not.
bool IsAcceptedServiceName(const std::string& name) {
    return strcasecmp(name.c_str(), "Recording") == 0 || strcasecmp(name.c_str(), "Quenlo:CallRecording") == 0;
}

// Returns an empty string both when the element is missing and when its text is null, so callers
// cannot tell the two cases apart.
std::string TextOf(BaseMSG& msg, uint32_t element) {
    if (msg.FindElement(element, 0, false) == nullptr) return {};
    const char* text = msg.GetSTRING(element);
    return text != nullptr ? text : "";
}

// Copies a text field when the request carries it.
void CopyText(BaseMSG& from, BaseMSG& to, uint32_t element) {
    // A missing field stays missing in the output; it is not sent as an empty string.
    if (from.Present(element) != 0) to.SetSTRINGMax(element, TextOf(from, element));
}

// The requesting session's identity, as the recording server sees it.
void StampRequester(BaseMSG& out, const ClientCB& client, uint32_t port) {
    // A non-zero ClientPort from the request is used; 0 falls back to the session's own host port.
    out.SetUINT(el::ClientPort, port != 0 ? port : client.GetHostPort());
    out.SetSTRINGMax(el::ClientID, client.GetClientID());
    out.SetSTRINGMax(el::ClientAddress, client.GetHostAddress());
}

// The checks start and stop share: the services, then the agent-mode instrument. The
// instrument settled, or false once the session was refused.
bool CheckRecordingRequest(int32_t sessionID, ClientCB& client, BaseMSG& msg, uint32_t invokeID,
                           const char* noControlTrace, std::string* instrument) {
    // CLIENT_CONTROL is required. For a session with CLIENT_EVENTS, an empty instrument becomes
    // the session's own, and a different one is refused as not privileged. A session without
    // CLIENT_EVENTS keeps whatever instrument the request named.
    if ((client.GetServiceMask() & servicemask::CLIENT_CONTROL) == 0) {
        EMSTraceMessage(noControlTrace, static_cast<int>(sessionID));
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return false;
    }
    *instrument = TextOf(msg, el::AgentInstrument);
    if ((client.GetServiceMask() & servicemask::CLIENT_EVENTS) != 0) {
        if (instrument->empty()) {
            *instrument = client.GetAgentInstrument();
        } else if (*instrument != client.GetAgentInstrument()) {
            (void)SendControlFailure(sessionID, invokeID, callroad::kNotPrivileged, 0, nullptr);
            return false;
        }
    }
    return true;
}

// Returns void so that handlers can end with return Refuse(...).
void Refuse(int32_t sessionID, uint32_t invokeID, uint32_t status) {
    (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, status);
}

}  // namespace

// Returns the new server's ID, or 0 when the registration is refused. The lock is held from the
// checks through the queueing, so two registrations cannot both pass the same checks. A session
// that already has a server may add only one of the same non-Exclusive mode under another name. A
// new session is checked against the server of that name, then the name must be one of the
// accepted two.
uint32_t CTIApplication::RegisterAppServer(int32_t sessionID, int32_t mode, const std::string& name) {
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::RegisterAppServer");
    // A clash is a different mode, or the same mode when that mode is Exclusive: Parallel next to
    // Parallel passes, and Exclusive next to Exclusive is refused.
    auto clash = [mode](const AppServer& current) {
        if (current.mode != mode) {
            EMSTraceMessage("ProcessRegisterServiceRequest - Different Server Mode! Current Mode: %s, New Mode: %s.",
                            AppServerModeName(current.mode), AppServerModeName(mode));
            return true;
        }
        if (current.mode == Exclusive) {
            EMSTraceMessage("ProcessRegisterServiceRequest - only one Exclusive Server Mode allow.");
            return true;
        }
        return false;
    };
    if (const AppServer* own = FindAppServerBySession(sessionID)) {
        if (clash(*own)) return 0;
        if (strcasecmp(own->serviceName.c_str(), name.c_str()) == 0) {
            EMSTraceMessage("ProcessRegisterServiceRequest - Session to be registered ID %d already has a service.",
                            static_cast<int>(sessionID));
            return 0;
        }
    } else if (const AppServer* named = FindAppServerByName(name)) {
        if (clash(*named)) return 0;
    }
    if (!IsAcceptedServiceName(name)) {
        EMSTraceMessage("ProcessRegisterServiceRequest - None supported service name.");
        return 0;
    }
    AppServerPtr server = AllocAppServer(sessionID, mode, name);
    // A RoundRobin server takes the token only when no server holds it, so the first RoundRobin
    // server registered starts with it.
    server->token = mode == RoundRobin && FindAppServerWithToken() == nullptr;
    return QueueAppServer(std::move(server))->appServerID;
}

void CTIApplication::ProcessRegisterServiceRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    ClientCB* client = relayroad::OpenRequest(
        sessionID, "ProcessRegisterServiceRequest - requesting sessionID %d Client Ctrl Blk not found",
        "ProcessRegisterServiceRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    if ((client->GetServiceMask() & servicemask::SERVER) == 0) {
        EMSTraceMessage("ProcessRegisterRequest -  sessionID %d does not have SERVER privileges.",
                        static_cast<int>(sessionID));
        return Refuse(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
    }
    // The mode is read as an unsigned short and widened; RegisterAppServer compares it against the
    // modes already queued.
    const int32_t mode = msg->GetUSHORT(el::ServerMode);
    const std::string name = TextOf(*msg, el::ServiceName);
    const uint32_t registeredID = RegisterAppServer(sessionID, mode, name);
    // Every refusal by RegisterAppServer is answered with the same status, whatever its cause.
    if (registeredID == 0) return Refuse(sessionID, invokeID, E_CTI_INVALID_SERVICE);
    RegisterServiceConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    conf.SetUINT(el::RegisteredServiceID, registeredID);
    // A confirmation that fails validation is not sent, and the requester gets no answer.
    if (ValidateMessage("ProcessRegisterServiceConf", conf)) (void)SessionProtocol::WriteMSG(sessionID, conf);
}

void CTIApplication::ProcessUnRegisterServiceRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessUnRegisterServiceRequest - sessionID %d not found",
                                              "ProcessUnRegisterServiceRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    if ((client->GetServiceMask() & servicemask::SERVER) == 0) {
        EMSTraceMessage("ProcessUnRegisterServiceRequest -  sessionID %d does not have CTI_SERVICE_SERVER privileges.",
                        static_cast<int>(sessionID));
        return Refuse(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
    }
    const uint32_t id = msg->GetUINT(el::RegisteredServiceID);
    // removed is true only when the ID was found and RemoveAppServer returned the server. The lock
    // is released before any reply is written.
    bool removed = false;
    {
        LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::ProcessUnRegisterServiceRequest");
        if (AppServer* server = FindAppServerByID(id)) removed = RemoveAppServer(server) != nullptr;
    }
    if (!removed) {
        EMSTraceMessage("ProcessUnRegisterServiceRequest -  RegisteredServiceID %d does not exist.", static_cast<int>(id));
        return Refuse(sessionID, invokeID, E_CTI_INVALID_SERVICE);
    }
    UnRegisterServiceConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    if (ValidateMessage("ProcessUnRegisterServiceConf", conf)) (void)SessionProtocol::WriteMSG(sessionID, conf);
}

// Checks the request, replaces the call's identity with the connected connection's when one is
// found, and builds one request. It then sends that request to the registered servers chosen from
// the queue. The client's invoke ID stays in the pending entries, and the outgoing request carries
// a fresh ID.
void CTIApplication::ProcessStartRecordingRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessStartRecordingRequest - sessionID %d not found",
                                              "ProcessStartRecordingRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    std::string instrument;
    if (!CheckRecordingRequest(sessionID, *client, *msg, invokeID,
                               "ProcessStartRecordingRequest -  sessionID %d does not have CTI_SERVICE_CLIENT_CONTROL "
                               "privileges.",
                               &instrument))
        return;
    const uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    uint32_t callID = msg->GetUINT(el::ConnectionCallID);
    uint16_t type = msg->GetUSHORT(el::ConnectionDeviceIDType);
    std::string deviceID = TextOf(*msg, el::ConnectionDeviceID);
    int callKnown = 0;
    // The instrument narrows the look-up only when it is known. Without a match, the request's own
    // call ID, device type and device ID are passed on.
    if (CTICSTAConnection* found = FindConnection(client, periph, callID, static_cast<int16_t>(type), deviceID.c_str(),
                                                  instrument.empty() ? nullptr : instrument.c_str(), callroad::kConnected,
                                                  &callKnown)) {
        callroad::Connection c;
        c.Take(found);
        callID = c.callID;
        type = static_cast<uint16_t>(c.type);
        deviceID = c.deviceID;
    }
    StartRecordingReqMSG out;
    // Each relayed request gets a new ID from the server port; the requester's invokeID is
    // restored from the pending entry when the confirmation arrives.
    out.SetUINT(el::InvokeID, GetAppServerPort().GetUniqueID());
    out.SetUINT(el::CTIPeripheralID, periph);
    out.SetUINT(el::ConnectionCallID, callID);
    StampRequester(out, *client, msg->GetUINT(el::ClientPort));
    out.SetUINT(el::BitRate, msg->GetUINT(el::BitRate));
    out.SetUINT(el::PacketSize, msg->GetUINT(el::PacketSize));
    out.SetUSHORT(el::ConnectionDeviceIDType, type);
    out.SetUSHORT(el::RTPDirection, msg->GetUSHORT(el::RTPDirection));
    out.SetUSHORT(el::RTPType, msg->GetUSHORT(el::RTPType));
    out.SetUSHORT(el::EchoCancellation, msg->GetUSHORT(el::EchoCancellation));
    out.SetUSHORT(el::PayloadType, msg->GetUSHORT(el::PayloadType));
    out.SetSTRINGMax(el::ConnectionDeviceID, deviceID);
    CopyText(*msg, out, el::AgentExtension);
    CopyText(*msg, out, el::AgentID);
    CopyText(*msg, out, el::AgentID_Long);
    out.SetSTRINGMax(el::AgentInstrument, instrument);

    // The servers are chosen under the queue's lock and written to after it: the session
    // layer's locks come before the queue's.
    std::vector<int32_t> targets;
    {
        LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::ProcessStartRecordingRequest");
        // The walk follows queue order and ends at the first Exclusive server or the token holder,
        // and Parallel servers met before that point are sent the request too. With RoundRobin B
        // holding the token and RoundRobin C after it, B is chosen and C gets the token; on the
        // next request C is chosen and the token wraps back to B.
        for (size_t i = 0; i < m_AppServerQueue.size(); ++i) {
            AppServer& server = *m_AppServerQueue[i];
            if (server.mode == Exclusive) {
                targets.push_back(server.sessionID);
                break;
            }
            if (server.token) {
                targets.push_back(server.sessionID);
                server.token = false;
                // The token passes to the next entry, wrapping to index 0, but only if that entry
                // is RoundRobin.
                AppServer& heir = *m_AppServerQueue[i + 1 < m_AppServerQueue.size() ? i + 1 : 0];
                if (heir.mode == RoundRobin) heir.token = true;
                break;
            }
            if (server.mode == Parallel) targets.push_back(server.sessionID);
        }
    }
    // Queued before the write, so that the request waits wherever its answer is looked for.
    for (int32_t target : targets) {
        // Each target gets its own pending entry with the same requester and invokeID, so every
        // server's confirmation finds one.
        QueueAppServerReq(AllocAppServerReq(invokeID, sessionID, kStart));
        (void)SessionProtocol::WriteMSG(target, out);
    }
}

// Runs the same checks and connection look-up as the start handler. A non-zero SessionID in the
// request sends the stop only to that server session; 0 sends it to every registered server,
// whatever its mode.
void CTIApplication::ProcessStopRecordingRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessStopRecordingRequest - sessionID %d not found",
                                              "ProcessStopRecordingRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    std::string instrument;
    if (!CheckRecordingRequest(sessionID, *client, *msg, invokeID,
                               "ProcessStopRecordingRequest -  sessionID %d does not have CTI_SERVICE_CLIENT_CONTROL "
                               "privileges.",
                               &instrument))
        return;
    const uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    uint32_t callID = msg->GetUINT(el::ConnectionCallID);
    uint16_t type = msg->GetUSHORT(el::ConnectionDeviceIDType);
    std::string deviceID = TextOf(*msg, el::ConnectionDeviceID);
    int callKnown = 0;
    if (CTICSTAConnection* found = FindConnection(client, periph, callID, static_cast<int16_t>(type), deviceID.c_str(),
                                                  instrument.empty() ? nullptr : instrument.c_str(), callroad::kConnected,
                                                  &callKnown)) {
        callroad::Connection c;
        c.Take(found);
        callID = c.callID;
        type = static_cast<uint16_t>(c.type);
        deviceID = c.deviceID;
    }
    // SessionID and ServerData are the two values the start confirmation gave the requester, and
    // they are passed back to the server.
    const uint32_t serverSession = msg->GetUINT(el::SessionID);
    StopRecordingReqMSG out;
    out.SetUINT(el::InvokeID, GetAppServerPort().GetUniqueID());
    out.SetUINT(el::CTIPeripheralID, periph);
    out.SetUINT(el::ConnectionCallID, callID);
    StampRequester(out, *client, msg->GetUINT(el::ClientPort));
    out.SetUINT(el::SessionID, serverSession);
    out.SetUINT(el::ServerData, msg->GetUINT(el::ServerData));
    out.SetUSHORT(el::ConnectionDeviceIDType, type);
    out.SetUSHORT(el::RTPDirection, msg->GetUSHORT(el::RTPDirection));
    out.SetSTRINGMax(el::ConnectionDeviceID, deviceID);
    CopyText(*msg, out, el::AgentExtension);
    CopyText(*msg, out, el::AgentID);
    CopyText(*msg, out, el::AgentID_Long);
    out.SetSTRINGMax(el::AgentInstrument, instrument);

    std::vector<int32_t> targets;
    if (serverSession != 0) {
        targets.push_back(static_cast<int32_t>(serverSession));
    } else {
        LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::ProcessStopRecordingRequest");
        for (const AppServerPtr& server : m_AppServerQueue) targets.push_back(server->sessionID);
    }
    // Queued before the write, so that the request waits wherever its answer is looked for.
    for (int32_t target : targets) {
        // One stop entry is queued per target, each carrying this requester's invokeID.
        QueueAppServerReq(AllocAppServerReq(invokeID, sessionID, kStop));
        (void)SessionProtocol::WriteMSG(target, out);
    }
}

namespace {

// The recording server's identity in the requester's confirmation: its session's, or what
// its message says when that session is unknown.
void StampServer(BaseMSG& conf, BaseMSG& msg, int32_t serverSession) {
    // A known session supplies the client ID and address; otherwise they are copied from the
    // server's message when it carries them.
    if (const ClientCB* server = ClientCB::Find(serverSession)) {
        conf.SetSTRINGMax(el::ClientID, server->GetClientID());
        conf.SetSTRINGMax(el::ClientAddress, server->GetHostAddress());
        return;
    }
    CopyText(msg, conf, el::ClientID);
    CopyText(msg, conf, el::ClientAddress);
}

}  // namespace

// Relays a recording server's start confirmation to the requester of a pending start, if there is
// one; otherwise nothing is sent. The confirmation carries the server's session ID and ServerData,
// which a later stop request can send back.
void CTIApplication::ProcessStartRecordingConf(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    if (relayroad::OpenRequest(sessionID, "ProcessStartRecordingConf - sessionID %d not found",
                               "ProcessStartRecordingConf") == nullptr)
        return;
    StartRecordingConfMSG conf;
    // The server's own invokeID fills the message for validation and is then replaced by the
    // requester's at 530.
    conf.SetUINT(el::InvokeID, msg->GetUINT(el::InvokeID));
    conf.SetUINT(el::SessionID, static_cast<uint32_t>(sessionID));
    conf.SetUINT(el::ServerData, msg->GetUINT(el::ServerData));
    StampServer(conf, *msg, sessionID);
    if (!ValidateMessage("ProcessStartRecordingConf", conf)) return;
    if (AppServerReqPtr pending = TakeFirstAppServerReq(kStart)) {
        conf.SetUINT(el::InvokeID, pending->invokeID);
        (void)SessionProtocol::WriteMSG(pending->sessionID, conf);
    }
}

// A stop confirmation takes every pending stop entry and confirms each requester. A later
// confirmation from another server then finds none to answer.
void CTIApplication::ProcessStopRecordingConf(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    if (relayroad::OpenRequest(sessionID, "ProcessStopRecordingConf - sessionID %d not found",
                               "ProcessStopRecordingConf") == nullptr)
        return;
    StopRecordingConfMSG conf;
    conf.SetUINT(el::InvokeID, msg->GetUINT(el::InvokeID));
    StampServer(conf, *msg, sessionID);
    if (!ValidateMessage("ProcessStopRecordingConf", conf)) return;
    for (const AppServerReqPtr& pending : TakeAllAppServerReqs(kStop)) {
        conf.SetUINT(el::InvokeID, pending->invokeID);
        (void)SessionProtocol::WriteMSG(pending->sessionID, conf);
    }
}

// ---------------------------------------------------------------- network recording

namespace callroad {
namespace {

// The request's peripheral must have one of the listed types; any other peripheral is refused.
bool RecordsInNetwork(CallRequest& r) {
    const int16_t type = r.app.GetPeripheralType(r.peripheralID);
    for (int16_t t : kRecordingPeripheralTypes)
        if (t == type) return true;
    return false;
}

// The checks and look-ups both requests share, in their order; the verdict of a refusal, or
// Sent with the connection and instrument settled.
Verdict SettleNetworkRecording(CallRequest& r, const char* handler, const char* label, Connection* c,
                               std::string* instrument) {
    // The order matters: the services and the peripheral type fail with
    // E_CTI_FUNCTION_NOT_AVAILABLE, while the instrument check and the call look-up fail through
    // Refuse with a control failure.
    if ((r.client.GetServiceMask() & servicemask::CLIENT_CONTROL) == 0) {
        EMSTraceMessage("%s -  sessionID %d does not have CTI_SERVICE_CLIENT_CONTROL privileges.", handler,
                        static_cast<int>(r.sessionID));
        return FailWithStatus(E_CTI_FUNCTION_NOT_AVAILABLE);
    }
    if (!RecordsInNetwork(r)) {
        EMSTraceMessage("%s -  peripheralID %d is not Brantle peripheral type for sessionID %d", handler,
                        static_cast<int>(r.peripheralID), static_cast<int>(r.sessionID));
        return FailWithStatus(E_CTI_FUNCTION_NOT_AVAILABLE);
    }
    // Only an agent-mode session naming a different, non-empty instrument is refused here.
    if (r.agentMode && !r.instrument.empty() && r.instrument != r.client.GetAgentInstrument())
        return Refuse(kNotPrivileged);
    *c = r.Look(el::ConnectionCallID, el::ConnectionDeviceIDType, el::ConnectionDeviceID, kConnected);
    // A known call where this party was not found is refused; an unknown call goes on.
    if (!c->found && c->callKnown != 0) return Refuse(kGeneric);
    *instrument = r.SettleInstrument(c->call, label);
    // Sent here only means that the checks passed; the caller goes on to build and send the
    // request.
    return SentVerdict();
}

// Builds OPC's record-call request for the connection and sends it. When the client leaves them
// out, the invocation type defaults to 1 and the tone direction to 3.
Verdict StartNetworkRecording(CallRequest& r) {
    Connection c;
    std::string instrument;
    const Verdict checked = SettleNetworkRecording(r, "ProcessStartNetworkRecordingRequest",
                                                   "StartNetworkRecordingRequest", &c, &instrument);
    if (checked.kind != Verdict::Sent) return checked;
    // The record is opened only after every check has passed, so a refused request leaves no
    // record.
    OPCReq* record = r.Open();
    auto request = r.Make<TPCSTARecordCallReqMsg>(record);
    request.SetActiveCall(static_cast<int32_t>(c.callID), c.deviceID.c_str(), c.type);
    request.SetPDInvocationType(r.Has(el::InvocationType) ? r.msg.GetUSHORT(el::InvocationType) : 1);
    request.SetPDPlayToneDirection(r.Has(el::PlayToneDirection) ? r.msg.GetUSHORT(el::PlayToneDirection) : 3);
    if (!instrument.empty()) request.SetPDInitiatingDevice(instrument.c_str());
    return r.Send(record, request);
}

// The same checks as the start, with an invocation type defaulting to 0 and no tone direction.
Verdict StopNetworkRecording(CallRequest& r) {
    Connection c;
    std::string instrument;
    const Verdict checked = SettleNetworkRecording(r, "ProcessStopNetworkRecordingRequest",
                                                   "StopNetworkRecordingRequest", &c, &instrument);
    if (checked.kind != Verdict::Sent) return checked;
    OPCReq* record = r.Open();
    auto request = r.Make<TPCSTAStopRecordCallReqMsg>(record);
    request.SetActiveCall(static_cast<int32_t>(c.callID), c.deviceID.c_str(), c.type);
    request.SetPDInvocationType(r.Has(el::InvocationType) ? r.msg.GetUSHORT(el::InvocationType) : 0);
    if (!instrument.empty()) request.SetPDInitiatingDevice(instrument.c_str());
    return r.Send(record, request);
}

// The services and the own-instrument check are the builders' own: they come after the
// peripheral's type and answer 12, not the road's failures.
constexpr Route kStartNetworkRecording{"ProcessStartNetworkRecordingRequest", "ProcessStartNetworkRecordingRequest",
                                       0, false, true, false, StartNetworkRecording};
constexpr Route kStopNetworkRecording{"ProcessStopNetworkRecordingRequest", "ProcessStopNetworkRecordingRequest",
                                      0, false, true, false, StopNetworkRecording};

}  // namespace
}  // namespace callroad

// Each handler name is tied to its route, and the route's builder does the work.
CALL_CONTROL_HANDLER(ProcessStartNetworkRecordingRequest, kStartNetworkRecording)
CALL_CONTROL_HANDLER(ProcessStopNetworkRecordingRequest, kStopNetworkRecording)

namespace {

void SendNetworkRecordingConf(BaseMSG& conf, ClientCB* client, const OPCReq* request, const char* label) {
    // Sessions with WEXA_CIL get no network-recording confirmation.
    if ((client->GetServiceMask() & servicemask::WEXA_CIL) != 0) return;
    relayroad::SendConf(conf, *client, *request, label);
}

}  // namespace

// The OPC message is not read; the confirmation comes only from the client and the request record.
void CTIApplication::ProcessStartNetworkRecordingConf(ClientCB* client, TPCSTARecordCallConfEventMsg*,
                                                      OPCReq* request) {
    StartNetworkRecordingConfMSG conf;
    SendNetworkRecordingConf(conf, client, request, "ProcessStartNetworkRecordingConf");
}

void CTIApplication::ProcessStopNetworkRecordingConf(ClientCB* client, TPCSTAStopRecordCallConfEventMsg*,
                                                     OPCReq* request) {
    StopNetworkRecordingConfMSG conf;
    SendNetworkRecordingConf(conf, client, request, "ProcessStopNetworkRecordingConf");
}
