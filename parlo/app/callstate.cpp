// OPC's call state messages: a call deactivated, reactivated, terminated, reclassified under
// a new identity, or given a new call type.
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/eventmasks.h"
#include "ctimsg/messages/messages.h"
#include "nuvlib/ems.h"
#include "opcmsg/callmsgs.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/cstatrace.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/call.h"
#include "parlo/model/modelutil.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/session.h"

namespace {

// A terminated message carrying this ConnectionCallID hands its peripheral to
// Call::RemovePrivateCalls instead of looking up one call.
constexpr uint32_t kAllPrivateCalls = 0xFFFFFFFF;
// Given to Call::TransferConnections as its call-ID argument when another call's connections move
// onto the reclassified call.
constexpr uint32_t kKeepCallID = 0xFFFFFFFF;

// Only the traces of terminations that are deliberately ignored depend on this bit.
bool TraceMaskProc6() { return (EMSGetTraceMask() & tracebit::TR_PROC_6) != 0; }

// The connection text is built at each trace call, so it costs nothing unless a trace or a
// not-found message is written.
std::string StateText(const OPCCallStateEvent& e) {
    return CTIApplication::CallMessageConnectionText(e.ConnectionCallID, e.ConnectionDeviceIDType,
                                                     e.ConnectionDeviceID);
}

// The mode picks which calls are searched; callers pass 1 and 3 as described on
// ActivityChange::mode, and 0 as the wider fallback.
Call* FindStateCall(const OPCCallStateEvent& e, int mode) {
    return Call::FindCall(e.PeripheralID, e.ConnectionCallID, static_cast<int32_t>(e.ConnectionDeviceIDType),
                          e.ConnectionDeviceID.c_str(), mode);
}

// Reads a state message; a lying one is traced under the handler's name and refused.
bool ReadState(const char* handler, const uint8_t* body, size_t length, OPCCallStateEvent* e) {
    // On false the event is left half-filled, so every caller returns at once without reading it.
    const OPCBodyResult r = ParseCallStateEvent(body, length, e);
    if (!r) EMSTraceMessage("*** %s - %s, dropped ***", handler, r.Text().c_str());
    return r.ok;
}

}  // namespace

// ---------------------------------------------------------------- deactivated, reactivated

namespace {

// Deactivation and reactivation differ only in their texts, the calls they look at and the
// change they make.
struct ActivityChange {
    const char* handler;
    // A printf format whose conversions must match, in order, the three arguments ChangeActivity
    // passes after it.
    const char* trace;     // hint text, connection text, PeripheralID
    const char* notFound;  // connection text, PeripheralID
    int mode;              // the look-up: 1 active calls, 3 calls that are not active
    // Called on the found call; it is the only change the handler makes to the model.
    void (Call::*apply)();
    // Stored on the call by SetLastEvent after apply has run.
    const char* lastEvent;
};

// Parses, traces, finds and changes the call in that order; a call that is not found is traced
// whatever the tracing flags and left unchanged.
void ChangeActivity(const CTIApplication& app, const ActivityChange& change, const uint8_t* body, size_t length) {
    OPCCallStateEvent e;
    if (!ReadState(change.handler, body, length, &e)) return;
    if (app.IsCallTracingOn())
        EMSTraceMessage(change.trace, cstatrace::CTIHintText(static_cast<int32_t>(e.CTIHint)), StateText(e).c_str(),
                        static_cast<int>(e.PeripheralID));
    Call* call = FindStateCall(e, change.mode);
    if (call == nullptr) {
        EMSTraceMessage(change.notFound, StateText(e).c_str(), static_cast<int>(e.PeripheralID));
        return;
    }
    (call->*change.apply)();
    call->SetLastEvent(change.lastEvent);
    if (app.IsCallstateTraceOn()) call->TraceCallState();
}

}  // namespace

void CTIApplication::ProcessCallDeactivated(const uint8_t* body, size_t length) {
    // Deactivation searches mode 1 and reactivation mode 3, so a call is only deactivated from the
    // first set and only reactivated from the second.
    static constexpr ActivityChange kDeactivate = {
        "ProcessCallDeactivated", "CALL_DEACTIVATED%s: CallID=%s Periph=%d",
        "*** ProcessCallDeactivated - callID %s on periph %d not found ***", 1, &Call::Deactivate, "deactivated"};
    ChangeActivity(*this, kDeactivate, body, length);
}

void CTIApplication::ProcessCallReactivated(const uint8_t* body, size_t length) {
    static constexpr ActivityChange kReactivate = {
        "ProcessCallReactivated", "CALL_REACTIVATED%s: CallID=%s Periph=%d",
        "*** ProcessCallReactivated - callID %s on periph %d not found ***", 3, &Call::Reactivate, "reactivated"};
    ChangeActivity(*this, kReactivate, body, length);
}

// ---------------------------------------------------------------- terminated

void CTIApplication::ProcessCallTerminated(const uint8_t* body, size_t length) {
    OPCCallStateEvent e;
    if (!ReadState("ProcessCallTerminated", body, length, &e)) return;
    if (IsCallTracingOn())
        EMSTraceMessage("CALL TERMINATED%s: CallID=%s Periph=%d", cstatrace::CTIHintText(static_cast<int32_t>(e.CTIHint)),
                        StateText(e).c_str(), static_cast<int>(e.PeripheralID));
    // A conference party leaving does not end the call, so nothing is looked up or freed.
    if (e.CTIHint == OPC_HINT_CONFERENCE_PARTY) {
        if (TraceMaskProc6()) EMSTraceMessage("ProcessCallTerminated - CONF PARTY IGNORED");
        return;
    }
    if (e.ConnectionCallID == kAllPrivateCalls) {
        Call::RemovePrivateCalls(e.PeripheralID);
        return;
    }
    // Mode 3 is tried first; only when that fails does the hint decide between giving up and
    // searching mode 0.
    Call* call = FindStateCall(e, 3);
    // Example: a TRANSFER_PRIMARY message whose call is absent from mode 3 returns here even if
    // mode 0 would find it; any other hint falls back to mode 0.
    if (call == nullptr && e.CTIHint == OPC_HINT_TRANSFER_PRIMARY) {
        // The transfer's primary lives on in the transferred call.
        if (TraceMaskProc6()) EMSTraceMessage("ProcessCallTerminated - TRANSFER PRI IGNORED");
        return;
    }
    if (call == nullptr) call = FindStateCall(e, 0);
    if (call == nullptr) {
        EMSTraceMessage("*** ProcessCallTerminated - CallID %s on periph %d not found ***", StateText(e).c_str(),
                        static_cast<int>(e.PeripheralID));
        return;
    }
    if (IsCallstateTraceOn()) call->TraceCallState();
    // Private calls are freed through the application with the reason "CallTerminated"; every
    // other call goes straight to Call::Free.
    if (call->IsPrivate())
        FreeCall(call, "CallTerminated");
    else
        Call::Free(call, true);
}

// ---------------------------------------------------------------- reclassified

void CTIApplication::ProcessCallReclassified(const uint8_t* body, size_t length) {
    OPCCallReclassifiedEvent e;
    if (const OPCBodyResult r = ParseCallReclassifiedEvent(body, length, &e); !r) {
        EMSTraceMessage("*** ProcessCallReclassified - %s, dropped ***", r.Text().c_str());
        return;
    }
    // Built once because both the trace and the not-found message use it.
    const std::string oldText = CallMessageConnectionText(e.OldConnectionCallID, e.OldDeviceIDType, e.OldDeviceID);
    if (IsCallTracingOn())
        EMSTraceMessage("CALL_RECLASSIFIED%s: oldCallID=%s newSource=%s newDest=%s Periph=%d",
                        cstatrace::CTIHintText(static_cast<int32_t>(e.CTIHint)), oldText.c_str(),
                        CallMessageConnectionText(e.NewConnectionCallID, e.NewSrcDeviceIDType, e.NewSrcDeviceID).c_str(),
                        CallMessageConnectionText(e.NewConnectionCallID, e.NewDestDeviceIDType, e.NewDestDeviceID).c_str(),
                        static_cast<int>(e.PeripheralID));
    // Only mode 1 is searched for the call being reclassified.
    Call* call = Call::FindCall(e.PeripheralID, e.OldConnectionCallID, static_cast<int32_t>(e.OldDeviceIDType),
                                e.OldDeviceID.c_str(), 1);
    if (call == nullptr) {
        EMSTraceMessage("*** ProcessCallReclassified - oldCallID %s on periph %d not found ***", oldText.c_str(),
                        static_cast<int>(e.PeripheralID));
        return;
    }
    // The old identity is saved before any transfer or ChangeCallID alters it, so the final
    // comparison and the update event can name it.
    const uint32_t oldCallID = call->m_CallID;
    uint16_t oldType = call->GetCallConnectionDeviceIDType();
    std::string oldID = call->GetCallConnectionDeviceID();
    // The reference binds to the event's own strings, which outlive the loop over the braced list.
    struct Identity {
        uint32_t type;
        const std::string& id;
    };
    // New source first, then new destination: each other call already holding that identity gives
    // its connections to this call.
    for (const Identity& n : {Identity{e.NewSrcDeviceIDType, e.NewSrcDeviceID}, Identity{e.NewDestDeviceIDType, e.NewDestDeviceID}}) {
        Call* holder = Call::FindCall(e.PeripheralID, e.NewConnectionCallID, static_cast<int32_t>(n.type), n.id.c_str(), 0);
        // The new identity may be the call's own already: nothing to take over then.
        if (holder == nullptr || holder == call) continue;
        Call* emptied = holder->TransferConnections(call, kKeepCallID, oldType, oldID);
        // A holder left empty by the transfer is freed only if it is private.
        if (emptied != nullptr && emptied->IsPrivate()) FreeCall(emptied, "CallReclassified");
        // The transfer can change this call's connection identity, so the next transfer is given
        // the current one.
        oldType = call->GetCallConnectionDeviceIDType();
        oldID = call->GetCallConnectionDeviceID();
    }
    // Reported before ChangeCallID, while the call still carries its old call ID.
    call->ReportCall();
    call->ChangeCallID(e.NewConnectionCallID, static_cast<uint16_t>(e.NewSrcDeviceIDType), e.NewSrcDeviceID.c_str(),
                       static_cast<uint16_t>(e.NewDestDeviceIDType), e.NewDestDeviceID.c_str());
    // The update event is sent only while MDSIO reports the server active; the model change above
    // happens either way.
    if (!MDSIO::IsServerActive()) return;
    const uint16_t newType = call->GetCallConnectionDeviceIDType();
    const std::string newID = call->GetCallConnectionDeviceID();
    // Example: same call ID, type and device ID as before reclassification means no update is
    // sent.
    if (call->m_CallID == oldCallID && newType == oldType && newID == oldID) return;
    call->SendCallDataUpdateEvent(model::ConnectionID(oldCallID, oldType, oldID.c_str()),
                                  model::ConnectionID(call->m_CallID, newType, newID.c_str()),
                                  "Call::TransferConnections", true);
}

// ---------------------------------------------------------------- call type changed

void CTIApplication::ProcessCallTypeChangeEvent(const uint8_t* body, size_t length) {
    OPCCallTypeChangedEvent e;
    if (const OPCBodyResult r = ParseCallTypeChangedEvent(body, length, &e); !r) {
        EMSTraceMessage("*** ProcessCallTypeChangeEvent - %s, dropped ***", r.Text().c_str());
        return;
    }
    // Mode 0 is searched.
    Call* call = Call::FindCall(e.PeripheralID, e.ConnectionCallID, static_cast<int32_t>(e.ConnectionDeviceIDType),
                                e.ConnectionDeviceID.c_str(), 0);
    if (call == nullptr) {
        EMSTraceMessage("*** ProcessCallTypeChangeEvent - CallID %s on periph %d not found ***",
                        CallMessageConnectionText(e.ConnectionCallID, e.ConnectionDeviceIDType, e.ConnectionDeviceID).c_str(),
                        static_cast<int>(e.PeripheralID));
        return;
    }
    // The call type is stored before validation, so it stays changed even if the message below is
    // refused.
    call->m_CallTypeID = static_cast<int32_t>(e.CallTypeID);
    CallAttributeChangeEventMSG msg;
    // MonitorID, PeripheralType and ServiceNumber are sent as zero.
    msg.SetUINT(elementid::MonitorID, 0);
    msg.SetUINT(elementid::CTIPeripheralID, e.PeripheralID);
    msg.SetUSHORT(elementid::PeripheralType, 0);
    msg.SetUSHORT(elementid::ConnectionDeviceIDType, static_cast<uint16_t>(e.ConnectionDeviceIDType));
    msg.SetUINT(elementid::ConnectionCallID, e.ConnectionCallID);
    msg.SetUINT(elementid::CallTypeID, e.CallTypeID);
    msg.SetUINT(elementid::ServiceNumber, 0);
    msg.SetSTRINGMax(elementid::ConnectionDeviceID, e.ConnectionDeviceID);
    // A refused message reaches no client.
    if (!ValidateMessage("ProcessCallTypeChangeEvent", msg)) return;
    // Sent whether or not the server is active: the sessions asked for it by their mask.
    model::ServerLockGuard guard(model::ServerLock());
    // Only clients whose call message mask has CALL_ATTRIBUTE_CHANGE receive it; a failed write to
    // one client does not stop the others.
    for (ClientCB* client : ClientCB::GetAllClients())
        if ((client->GetCallMsgMask() & callmsgmask::CALL_ATTRIBUTE_CHANGE) != 0)
            (void)SessionProtocol::WriteMSG(client->GetSessionID(), msg);
}
