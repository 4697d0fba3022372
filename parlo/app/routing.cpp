// Route registration and routing dialogs: a ROUTING client's register, select and end, and
// OPC's register response, route request and route end. One request per route point is
// outstanding at OPC; registrations that come meanwhile wait on the point and are replayed
// one per response. The first select of a dialog wins.
#include <array>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/failurecodes.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "ctimsg/valuenames.h"
#include "nuvlib/ems.h"
#include "opcmsg/acmimsg.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/callhelpers.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/routedb.h"
#include "parlo/common/svrtrace.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// Every trace in this file starts with one of these handler names. kRegister and kRequest also
// label ValidateMessage, so a register reply sent from the reply handler is still validated as
// kRegister.
constexpr const char* kRegister = "CTIApplication::ProcessRouteRegisterEventMSG";
constexpr const char* kRegisterReply = "CTIApplication::ProcessRouteRegisterReplyEventMsg";
constexpr const char* kRequest = "CTIApplication::ProcessRouteRequestEventMSG";
constexpr const char* kSelect = "CTIApplication::ProcessRouteSelectEventMSG";
constexpr const char* kClientEnd = "CTIApplication::ProcessRouteEndEventMSG(CLIENT)";
constexpr const char* kOPCEnd = "CTIApplication::ProcessRouteEndEventMSG(OPC)";

// RoutingClient sends this failure code to any session whose service mask lacks ROUTING when the
// handler needs it.
constexpr uint32_t kNoRouting = failurecode::Of("CF_PRIVILEGE_VIOLATION_ON_CALLING_DEVICE");
// The action word of a registration's outstanding record (its OtherCallID).
constexpr uint32_t kActionRegister = 1, kActionDeregister = 0;

// These are listed in order, so index i of a ten-slot variable array always pairs with
// CallVariable(i + 1). The request event and the select both use this one table, so they agree on
// the order.
constexpr uint32_t kCallVariables[10] = {el::CallVariable1, el::CallVariable2, el::CallVariable3,
                                         el::CallVariable4, el::CallVariable5, el::CallVariable6,
                                         el::CallVariable7, el::CallVariable8, el::CallVariable9,
                                         el::CallVariable10};

// OPC's data: the ServerNumber word, then the body. Null (traced) when the word is missing.
bool HasServerNumber(size_t length, const char* handler) {
    // The caller skips the ServerNumber word by passing data + 4 and length - 4. Refusing anything
    // shorter than 4 bytes keeps that subtraction from wrapping the size_t.
    if (length >= 4) return true;
    EMSTraceMessage("%s - %d bytes without the ServerNumber word, dropped.", handler, static_cast<int>(length));
    return false;
}

// Returns true when the parser reports the body invalid, meaning drop it. It is only called after
// HasServerNumber, so length - 4 is safe; a 20-byte message traces as a 16-byte body.
bool Malformed(bool valid, size_t length, const char* handler) {
    if (valid) return false;
    EMSTraceMessage("%s - malformed body of %d bytes, dropped.", handler, static_cast<int>(length - 4));
    return true;
}

// A client handler's opening: the session's record, or null after the "not found" trace or,
// when `needsRouting`, after CONTROL_FAILURE_CONF 10 with InvokeID -1 to a session without
// ROUTING. `traced` adds the session trace. The record stays the table's.
ClientCB* RoutingClient(int32_t sessionID, const char* handler, bool needsRouting, bool traced) {
    // The record is looked up fresh on every call and never cached, because a session can drop
    // between two messages.
    ClientCB* client = ClientCB::Find(sessionID);
    if (client == nullptr) {
        EMSTraceMessage("%s - sessionID %d not found", handler, static_cast<int>(sessionID));
        return nullptr;
    }
    // The ROUTING check comes after the lookup, so a missing session only gets a trace and never a
    // failure message.
    if (needsRouting && (client->GetServiceMask() & servicemask::ROUTING) == 0) {
        (void)SendControlFailure(sessionID, UINT32_MAX, kNoRouting, 0, nullptr);
        return nullptr;
    }
    // A trace needs both the caller's flag and the session's own session-trace bit. Select passes
    // false, so it never writes this line.
    if (traced && ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
        EMSTraceMessage("%s - sessionID %d", handler, static_cast<int>(sessionID));
    return client;
}

// The cause is sent as its 32-bit pattern, so a negative cause arrives as a large unsigned value.
// If ValidateMessage refuses the reply, nothing is written to the session.
void SendRegisterReply(int32_t sessionID, uint32_t invokeID, int32_t cause) {
    RouteRegisterReplyEventMSG reply;
    reply.SetUINT(el::InvokeID, invokeID);
    reply.SetUINT(el::RouteRegisterCause, static_cast<uint32_t>(cause));
    if (ValidateMessage(kRegister, reply)) (void)SessionProtocol::WriteMSG(sessionID, reply);
}

// ROUTE_REQUEST_EVENT for OPC's request; its ECC goes in with its counts, or, when the event
// cannot carry it, stays out with counts of 0.
void BuildRouteRequestEvent(const ACMIRouteRequestEventMsg& r, BaseMSG& event, bool traceECC) {
    event.SetUINT(el::CTIPeripheralID, r.GetPeripheralID());
    event.SetUINT(el::RoutingCrossRefID, r.GetxRefID());
    event.SetUINT(el::ConnectionCallID, r.GetCallID());
    event.SetUSHORT(el::ConnectionDeviceIDType, static_cast<uint16_t>(r.GetDeviceIDType()));
    // The value is widened through int32_t first, so a negative timeout keeps its sign in the
    // 32-bit pattern; -1 arrives as 0xFFFFFFFF.
    event.SetUINT(el::Timeout, static_cast<uint32_t>(static_cast<int32_t>(r.GetTimeOut())));
    event.SetSTRINGMax(el::CurrentRoute, r.GetCurrentRoute());
    event.SetSTRINGMax(el::CallingDeviceID, r.GetCallingDevice());
    event.SetSTRINGMax(el::ConnectionDeviceID, r.GetDeviceID());
    event.SetSTRINGMax(el::CEDField, r.GetCED());
    // There are ten slots of 41 chars, filled by GetCallVariables, and slot i goes to
    // kCallVariables[i].
    char variables[10][41];
    r.GetCallVariables(variables);
    for (size_t i = 0; i < 10; ++i) event.SetSTRINGMax(kCallVariables[i], variables[i]);
    uint32_t options = 0;
    // The flags start at 0, so only the bits RouteRequestOptionsToFlags sets from OPC's options
    // are sent.
    RouteRequestOptionsToFlags(r.GetOptions(), options);
    event.SetUINT(el::Options, options);
    event.SetUINT(el::COCConnectionCallID, r.GetCOCConnectionCallID());
    event.SetUSHORT(el::COCCallConnectionDeviceIDType, static_cast<uint16_t>(r.GetCOCConnectionDeviceIDType()));
    event.SetSTRINGMax(el::COCCallConnectionDeviceID, r.GetCOCConnectionDeviceID());

    // The counts stay 0 and the list empty unless OPC's data has a positive ECC size.
    uint16_t scalars = 0, arrays = 0;
    std::vector<NameValueStruct> list;
    int32_t size = 0;
    const uint8_t* data = r.GetExpandedCallContext(size);
    if (size > 0) {
        ExpandedCallContext context;
        (void)context.SetECCBindata(size, data);
        if (traceECC) (void)context.TraceByName();
        (void)context.GetListByName(list);
        // Only isArray == 1 counts as an array; any other value counts as a scalar. A list of
        // three scalars and one array gives 3 and 1.
        for (const NameValueStruct& v : list) ++(v.isArray == 1 ? arrays : scalars);
    }
    // The counts are written before the list so that a failed SetECCList can zero them again. An
    // event never claims variables it doesn't carry.
    event.SetUSHORT(el::NumNamedVariables, scalars);
    event.SetUSHORT(el::NumNamedArrays, arrays);
    if (list.empty()) return;
    // On any failure the whole ECC is cleared rather than kept in part. Only E_CTI_TOO_MUCH_DATA
    // is also reported to the application.
    if (const int failure = event.SetECCList(list); failure != 0) {
        EMSTraceMessage("%s: Error setting ECC variables with error %s.  ECC variables removed from message.",
                        kRequest, StatusCodeName(failure));
        event.ClearECC();
        event.SetUSHORT(el::NumNamedVariables, 0);
        event.SetUSHORT(el::NumNamedArrays, 0);
        if (failure == E_CTI_TOO_MUCH_DATA) CTIApplication::ReportECCTooMuchData();
    }
}

}  // namespace

// ---------------------------------------------------------------- registration

void CTIApplication::ProcessRouteRegisterEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    // A register needs an existing session with ROUTING. Otherwise nothing is recorded and no
    // register reply is sent.
    if (RoutingClient(sessionID, kRegister, true, true) == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    const auto peripheralID = static_cast<int32_t>(msg->GetUINT(el::CTIPeripheralID));
    const std::string dialedNumber = ElementText(*msg, el::DeviceID);
    // The flag is 1 exactly when ClientShareKey is present. Without it the key is kNoShareKey, and
    // both go to FindOrCreate and AddClient.
    const int32_t shareKeyFlag = msg->Present(el::ClientShareKey) ? 1 : 0;
    const int32_t shareKey =
        shareKeyFlag != 0 ? static_cast<int32_t>(msg->GetUINT(el::ClientShareKey)) : RouteDeviceInfo::kNoShareKey;
    // A missing EnableFlag means register. Only a present, false flag makes this a deregistration.
    const bool deregister = msg->Present(el::EnableFlag) && !msg->GetBOOL(el::EnableFlag);

    RouteDeviceDB& devices = RouteDevices();
    // The point table stays locked from lookup to the outstanding mark. The guard is released by
    // hand before any OPC send, but a refusal reply is still written under it.
    RouteDeviceDB::Guard lock(devices);
    RouteDeviceInfo* device = devices.FindOrCreate(peripheralID, dialedNumber, shareKeyFlag, shareKey);
    // While OPC has a request for this point, the message is kept with its receive time. The reply
    // handler later replays it through this same method.
    if (device->IsRequestOutstanding()) {
        EMSTraceMessage("%s - Queueing reg msg from client %d.", kRegister, static_cast<int>(sessionID));
        device->QueueMessage(sessionID, std::move(msg), received);
        lock.Release();
        EMSTraceMessage("%s - sessionID %d was queued for route point with periphID/DN %d/%s. Will try again when "
                        "OPC is ready.",
                        kRegister, static_cast<int>(sessionID), static_cast<int>(peripheralID), dialedNumber.c_str());
        return;
    }
    const auto clientInvokeID = static_cast<int32_t>(invokeID);
    // DisableClient reports success as a bool, and AddClient as a nonzero result.
    const bool accepted = deregister ? device->DisableClient(sessionID, clientInvokeID)
                                     : device->AddClient(sessionID, clientInvokeID, shareKeyFlag, shareKey) != 0;
    if (!accepted) {
        // The refusal is answered under the lock, the point as it stands.
        SendRegisterReply(sessionID, invokeID,
                          deregister ? RegisteredRouteClientSet::kInvalidDeviceID : device->getCauseCodeFor(sessionID));
        lock.Release();
        if (deregister)
            EMSTraceMessage("%s - sessionID %d wasn't deregistered from the route point with periphID/DN %d/%s because "
                            "it wasn't registered for it in the first place",
                            kRegister, static_cast<int>(sessionID), static_cast<int>(peripheralID),
                            dialedNumber.c_str());
        else
            EMSTraceMessage("%s - sessionID %d was not added to route point with periphID/DN %d/%s. Probably already "
                            "registered.",
                            kRegister, static_cast<int>(sessionID), static_cast<int>(peripheralID),
                            dialedNumber.c_str());
        return;
    }
    // This cause is read after AddClient or DisableClient, so it reflects the session's new entry
    // at the point.
    const int32_t cause = device->getCauseCodeFor(sessionID);
    // OPC hears of the point only while no client of it is ENABLED there.
    const bool toOPC = cause == RegisteredRouteClientSet::kAccepted && !device->HasEnabled();
    // The OPC invoke ID is stored on the point so that FindByOPCInvokeID can find it in the reply.
    // The outstanding mark is set before the lock goes, so a register arriving meanwhile is
    // queued.
    uint32_t opcInvokeID = 0;
    if (toOPC) {
        opcInvokeID = GetAppServerPort().GetUniqueID();
        (void)device->setOPCInvokeID(static_cast<int32_t>(opcInvokeID), sessionID);
        (void)device->SetRequestOutstanding();
    }
    lock.Release();
    // Without an OPC request the client is answered here. For example, a second client on a point
    // that already has an ENABLED client gets its cause at once and OPC is not asked.
    if (!toOPC) {
        SendRegisterReply(sessionID, invokeID, cause);
        return;
    }
    // The record is keyed by the OPC invoke ID. It carries the session, the client's InvokeID and
    // the action that the reply handler reads back.
    OPCReq* record = OPCReq::Allocate(sessionID, invokeID, opcInvokeID);
    record->ReceiveTime = received;
    record->SendTime = FileTimeNow();
    record->OtherCallID = deregister ? kActionDeregister : kActionRegister;
    ACMIRouteRegisterReqMsg request;
    request.SetInvokeID(opcInvokeID);
    request.SetClientInvokeID(invokeID);
    request.SetPeripheralID(static_cast<uint32_t>(peripheralID));
    // The action sent to OPC is the same word stored in OtherCallID, so the reply can tell ENABLE
    // from DISABLE.
    request.SetAction(static_cast<int16_t>(deregister ? kActionDeregister : kActionRegister));
    request.SetRoutePoint(dialedNumber);
    (void)SendOPCACMIMsg(request);
}

void CTIApplication::ProcessRouteRegisterReplyEventMsg(const uint8_t* data, size_t length) {
    // The response has no session of its own; the session and the client's InvokeID come only from
    // the OPCReq record.
    if (!HasServerNumber(length, kRegisterReply)) return;
    const ACMIRouteRegisterRespMsg response(data + 4, length - 4);
    if (SVRTraceON(RouteDialog)) EMSTraceMessage("%s - %s", kRegisterReply, response.ToString().c_str());
    if (Malformed(response.IsValid(), length, kRegisterReply)) return;
    const auto opcInvokeID = static_cast<int32_t>(response.GetInvokeID());
    // The record's fields are copied before Release, because the record can't be used after it
    // goes back.
    OPCReq* record = OPCReq::Find(response.GetInvokeID());
    if (record == nullptr) {
        EMSTraceMessage("%s - Received confirmation for unknown invocation %d", kRegisterReply,
                        static_cast<int>(opcInvokeID));
        return;
    }
    const int32_t sessionID = record->SessionID;
    const uint32_t clientInvokeID = record->ClientInvokeID;
    const bool enable = record->OtherCallID == kActionRegister;
    OPCReq::Release(record);
    // A dropped session ends the handling here, before the point is looked up or changed.
    if (ClientCB::Find(sessionID) == nullptr) {
        if (SVRTraceON(RouteRegister))
            EMSTraceMessage("%s - sessionID %d not found, may have been dropped.", kRegisterReply,
                            static_cast<int>(sessionID));
        return;
    }
    const int32_t cause = response.GetCause();
    std::optional<HeldRouteRegistration> held;
    int32_t peripheralID = 0;
    std::string dialedNumber;
    RouteDeviceDB& devices = RouteDevices();
    {
        RouteDeviceDB::Guard lock(devices);
        // The point is found by the OPC invoke ID stored when the request went out, not by
        // peripheral and DN.
        RouteDeviceInfo* device = devices.FindByOPCInvokeID(opcInvokeID);
        if (device == nullptr) {
            EMSTraceMessage("%s - No Routing Device found with OPC invoke ID %d", kRegisterReply,
                            static_cast<int>(opcInvokeID));
            return;
        }
        (void)device->setCause(cause, sessionID);
        if (cause != RegisteredRouteClientSet::kAccepted)
            EMSTraceMessage("%s - Route Register %s with OPC invoke id %d  and client invoke ID %d rejected for (%d) - %s",
                            kRegisterReply, enable ? "ENABLE" : "DISABLE", static_cast<int>(opcInvokeID),
                            static_cast<int>(clientInvokeID), static_cast<int>(cause), RouteRegistrationCauseName(cause));
        else
            (void)device->setState(enable ? RegisteredRouteClientSet::ENABLED : RegisteredRouteClientSet::DISABLED,
                                   sessionID);
        (void)device->resetClientInvokeID(sessionID);
        (void)device->ClearRequestOutstanding();
        peripheralID = device->GetPeripheralID();
        dialedNumber = device->GetDialedNumber();
        held = device->DequeueMessage();
        // The point is deleted only when no registration waits on it and no client is ENABLED
        // there. A held registration keeps the point alive for its replay.
        if (!held && !device->HasEnabled()) devices.Delete(device);
    }
    // The reply goes out after the lock is released, carrying OPC's cause unchanged.
    SendRegisterReply(sessionID, clientInvokeID, cause);
    // The held registrations go on in their order until one is a request to OPC again, which
    // waits for its own response; one answered at once must not leave the others waiting for
    // a response that may never come.
    while (held) {
        // The replay may delete or re-create the point, so it is looked up again by peripheral and
        // DN each time. Once it is gone, nothing is left to dequeue.
        ProcessRouteRegisterEventMSG(held->sessionID, std::move(held->msg), held->received);
        RouteDeviceDB::Guard lock(devices);
        RouteDeviceInfo* device = devices.Find(peripheralID, dialedNumber);
        if (device == nullptr || device->IsRequestOutstanding()) break;
        held = device->DequeueMessage();
    }
}

// ---------------------------------------------------------------- dialogs

void CTIApplication::ProcessRouteRequestEventMSG(const uint8_t* data, size_t length) {
    // On a server that isn't active, OPC's request is dropped without a route end.
    if (!MDSIO::IsServerActive()) return;
    if (!HasServerNumber(length, kRequest)) return;
    const ACMIRouteRequestEventMsg request(data + 4, length - 4);
    const bool traced = SVRTraceON(RouteDialog);
    if (traced) EMSTraceMessage("%s - %s", kRequest, request.ToString(IsPeriphVariablesTraceOn()).c_str());
    if (Malformed(request.IsValid(), length, kRequest)) return;
    const auto peripheralID = static_cast<int32_t>(request.GetPeripheralID());
    const auto routingCrossRefID = static_cast<int32_t>(request.GetxRefID());
    // The request's current route is the DN that registered the point.
    const std::string currentRoute = request.GetCurrentRoute();
    std::vector<int32_t> enabled;
    {
        // Only this thread changes a point: its clients are read here and used after.
        RouteDeviceDB& devices = RouteDevices();
        RouteDeviceDB::Guard lock(devices);
        RouteDeviceInfo* device = devices.Find(peripheralID, currentRoute);
        if (device == nullptr) {
            EMSTraceMessage("%s - No Routing Device found with per=%d dn=%s", kRequest, static_cast<int>(peripheralID),
                            currentRoute.c_str());
            lock.Release();
            // A request for an unknown point is ended at once with ROUTE_END_NO_CLIENT, after the
            // lock is released.
            SendACMIRouteEnd(routingCrossRefID, ROUTE_END_NO_CLIENT);
            return;
        }
        // The enabled session IDs are copied so the point lock can go before the dialog table is
        // locked; the two locks are never held together.
        enabled = device->GetEnabledSessionIDs();
    }
    std::vector<int32_t> sessions;
    {
        RouteDialogDB& dialogs = RouteDialogs();
        RouteDialogDB::Guard lock(dialogs);
        // The dialog is keyed by routingCrossRefID. The recipients are the sessions read back from
        // it, not the `enabled` list itself.
        RouteDialogInfo* dialog = dialogs.CreateAndOverwrite(routingCrossRefID);
        dialog->AddClients(enabled);
        sessions = dialog->getSessionIDs();
    }
    if (traced) {
        EMSTraceMessage("%s - Routing dialog %d added for sessions:", kRequest, static_cast<int>(routingCrossRefID));
        // Every session ID but the last is traced with a trailing comma.
        for (size_t i = 0; i < sessions.size(); ++i)
            EMSTraceMessage(i + 1 < sessions.size() ? "\t%d," : "\t%d", static_cast<int>(sessions[i]));
    }
    const bool eccTrace = IsECCVariablesTraceOn();
    RouteRequestEventMSG event(eccTrace, IsPeriphVariablesTraceOn());
    BuildRouteRequestEvent(request, event, traced && eccTrace);
    // An event that fails validation goes to no session, and the dialog just created stays in the
    // table.
    if (!ValidateMessage(kRequest, event)) return;
    // Every session of the dialog gets the same event; write results are not checked.
    for (const int32_t id : sessions) (void)SessionProtocol::WriteMSG(id, event);
}

void CTIApplication::ProcessRouteSelectEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    // The optional ControlFlags and EnterpriseQueueTime read as 0 when absent.
    const auto routingCrossRefID = static_cast<int32_t>(msg->GetUINT(el::RoutingCrossRefID));
    const uint32_t controlFlags = msg->Present(el::ControlFlags) ? msg->GetUINT(el::ControlFlags) : 0;
    const uint32_t queueTime = msg->Present(el::EnterpriseQueueTime) ? msg->GetUINT(el::EnterpriseQueueTime) : 0;
    // Select needs ROUTING but writes no session trace.
    ClientCB* client = RoutingClient(sessionID, kSelect, true, false);
    if (client == nullptr) return;
    bool first = false;
    {
        RouteDialogDB& dialogs = RouteDialogs();
        RouteDialogDB::Guard lock(dialogs);
        // An unknown dialog or an outsider is only traced: no failure goes to the client and the
        // dialog stays as it was.
        RouteDialogInfo* dialog = dialogs.Find(routingCrossRefID);
        if (dialog == nullptr) {
            EMSTraceMessage("%s - WARNING ROUTE_SELECT_EVENT message received for xref %d which has no routing dialog.",
                            kSelect, static_cast<int>(routingCrossRefID));
        } else if (!dialog->HasClient(sessionID)) {
            EMSTraceMessage("%s - WARNING ROUTE_SELECT_EVENT message received for xref %d by client with sessionID %d, "
                            "which is not a part of this routing dialog.",
                            kSelect, static_cast<int>(routingCrossRefID), static_cast<int>(sessionID));
        } else if (dialog->IsSelected()) {
            // Too late, the winner itself included: it leaves the dialog.
            (void)dialog->SetClientState(sessionID, RouteDialogClientInfo::Superseded);
            dialog->EndClient(sessionID);
            dialog->RemoveClient(sessionID);
        } else {
            // The dialog's Select decides whether this session is the winner. Only a true result
            // is forwarded to OPC.
            first = dialog->Select(sessionID);
        }
    }
    if (!first) return;
    ACMIRouteSelectEventMsg select;
    // The select gets a fresh invoke ID but no OPCReq record, so OPC's answers are not matched to
    // this session.
    select.SetInvokeID(GetAppServerPort().GetUniqueID());
    select.SetxRefID(static_cast<uint32_t>(routingCrossRefID));
    select.SetControlFlags(controlFlags);
    select.SetEnterpriseQueueTime(queueTime);
    select.SetRouteSelected(ElementText(*msg, el::RouteSelected));
    std::array<CString, 10> variables;
    for (size_t i = 0; i < variables.size(); ++i) variables[i] = ElementText(*msg, kCallVariables[i]);
    select.SetCallVariables(variables);
    ExpandedCallContext context;
    const uint8_t* data = nullptr;
    int32_t size = 0;
    // A context that does not merge goes with what merged.
    (void)MergeECCDataWithCallECC(&data, &size, context, *msg, nullptr, ClientCB::IsTressikClient(client));
    // With a size of 0 the select carries no ECC.
    if (size > 0) select.SetExpandedCallContext(size, data);
    (void)SendOPCACMIMsg(select);
}

void CTIApplication::ProcessRouteEndEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    // Ending needs only an existing session, not ROUTING.
    if (RoutingClient(sessionID, kClientEnd, false, true) == nullptr) return;
    const auto routingCrossRefID = static_cast<int32_t>(msg->GetUINT(el::RoutingCrossRefID));
    const uint32_t status = msg->GetUINT(el::RouteEndStatus);
    bool ended = false;
    {
        RouteDialogDB& dialogs = RouteDialogs();
        RouteDialogDB::Guard lock(dialogs);
        RouteDialogInfo* dialog = dialogs.Find(routingCrossRefID);
        if (dialog == nullptr) {
            EMSTraceMessage("%s - No Routing Dialog found for xref=%d session=%d", kClientEnd,
                            static_cast<int>(routingCrossRefID), static_cast<int>(sessionID));
        } else {
            // The dialog is deleted, and OPC is told, only when this removal leaves it with no
            // clients. Earlier ends just shrink it.
            dialog->RemoveClient(sessionID);
            if (!dialog->HasClients()) {
                dialogs.Delete(dialog);
                ended = true;
            }
        }
    }
    // The last client's status ends the dialog at OPC; a normal end tells OPC nobody routed it.
    if (ended)
        SendACMIRouteEnd(routingCrossRefID,
                         status == static_cast<uint32_t>(ROUTE_END_NORMAL) ? static_cast<int16_t>(ROUTE_END_NO_CLIENT)
                                                                           : static_cast<int16_t>(status));
}

// OPC's end needs no session: every client of the dialog is ended and the dialog is deleted, with
// nothing sent back to OPC.
void CTIApplication::ProcessOPCRouteEndEventMSG(const uint8_t* data, size_t length) {
    if (!HasServerNumber(length, kOPCEnd)) return;
    const ACMIRouteEndEventMsg end(data + 4, length - 4);
    if (SVRTraceON(RouteDialog)) EMSTraceMessage("%s - %s", kOPCEnd, end.ToString().c_str());
    if (Malformed(end.IsValid(), length, kOPCEnd)) return;
    const auto routingCrossRefID = static_cast<int32_t>(end.GetxRefID());
    {
        RouteDialogDB& dialogs = RouteDialogs();
        RouteDialogDB::Guard lock(dialogs);
        RouteDialogInfo* dialog = dialogs.Find(routingCrossRefID);
        if (dialog == nullptr) {
            EMSTraceMessage("%s - No Routing Dialog found for xref=%d", kOPCEnd, static_cast<int>(routingCrossRefID));
            return;
        }
        // EndAll runs before Delete, while the dialog still lists its clients.
        dialog->EndAll();
        dialogs.Delete(dialog);
    }
    EMSTraceMessage("%s - Routing dialog %d deleted.", kOPCEnd, static_cast<int>(routingCrossRefID));
}
