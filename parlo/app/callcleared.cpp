// The end of parties and calls: a connection cleared (OPC says whether the call must end, must
// persist, or leaves it to us) and a call cleared.
#include <cstdint>
#include <string>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "nuvlib/ems.h"
#include "parlo/app/cstaeventbody.h"
#include "parlo/app/cstaintake.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/instrument.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/ports.h"

namespace {

// Local connection state null. It is also sent as the LCS of the call-cleared event that ends a
// call.
constexpr int32_t kNull = 0;
// A redirected cause keeps the call alive when OPC leaves the decision to us, and it skips the
// reference update.
constexpr int32_t kRedirected = 28;      // EC_REDIRECTED
// A connection carrying this flag is not freed when it clears, and the flag is never cleared in
// this file.
constexpr uint32_t kWrapupKept = 0x1;    // connection flag: kept for the agent's wrap-up

// The call's reference identity as the events' ConnectionID.
ConnectionID ReferenceConnection(Call* call) {
    // Built from the call's current reference device, not from the event's connection. At most
    // sizeof deviceID - 1 characters are copied, and std::string::copy writes no terminator.
    ConnectionID id;
    id.callID = static_cast<int32_t>(call->m_CallID);
    id.deviceIDType = call->GetCallConnectionDeviceIDType();
    const std::string device = call->GetCallConnectionDeviceID();
    device.copy(id.deviceID, sizeof id.deviceID - 1);
    return id;
}

// CALL_CLEARED_EVENT of the call, with the connection of `connection`, passed on to each
// device's monitors with its connection.
void SendCallCleared(const CallEventFrame& frame, const ConnectionID& connection, int32_t lcs, int32_t cause) {
    // NewEvent may yield nothing, in which case no event is built or distributed.
    if (auto msg = frame.NewEvent<CallClearedEventMSG>(connection)) {
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        frame.Distribute(*msg, true, true);
    }
}

// OPC's call action: 0 ends the call, 1 keeps it, and anything else, including -1, leaves the
// decision to the handler.
const char* CallActionText(int32_t action) {
    return action == 0 ? "must clear" : action == 1 ? "must persist" : "unknown";
}

// Whether an agent's line still carries the call at the connection's device.
bool AgentLineCarries(CTICSTAConnection* connection, uint32_t callID) {
    // The server lock is held for the whole lookup. A connection without a device, or a device
    // without an agent, gives false.
    model::ServerLockGuard guard(model::ServerLock(), "ProcessConnectionClearedEvent");
    Agent* agent = connection->m_Device != nullptr ? connection->m_Device->GetAgent() : nullptr;
    return agent != nullptr && agent->m_Instrument->FindLineByCallID(static_cast<int32_t>(callID)) != nullptr;
}

}  // namespace

// Clears every matching call: connections, then the call-cleared event, then the call itself.
void CTIApplication::ProcessCallClearedEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallClearedEvent");
    if (frame.AreaTraceOn())
        EMSTraceMessage("ProcessCallClearedEvent -  peripheralID %d CallID %d", static_cast<int>(m.PeripheralID()),
                        m.CallID());
    // Only MRDomainID 1 is handled as a voice call here.
    if (m.MRDomainID() != 1) {
        // Task events of the non-voice domains have their own road.
        ProcessTaskEvent(m, TaskEventOf::Cleared);
        return;
    }
    // The one-device body layout supplies the LCS and cause, and Sanitize may adjust the
    // connection, LCS and cause together.
    ConnectionID connection = cstaevent::MainConnection(m);
    int32_t lcs = cstaevent::BodyWord(m, cstabody::kOneIdLCS), cause = cstaevent::BodyWord(m, cstabody::kOneIdCause);
    frame.Sanitize(&connection, &lcs, &cause);

    // Order matters: the call is unjoined before its connections clear. CALL_CLEARED goes out only
    // when IsCleared is still false, so a call cleared earlier gets no second event.
    const auto clear = [&](Call* call) {
        frame.UseCall(call);
        if (call->JoinedCall() != nullptr) call->Unjoin();
        call->ClearAllConnections(cause);
        if (!call->IsCleared()) SendCallCleared(frame, connection, lcs, cause);
        call->ClearCall(cause);
        frame.Finish("cleared");
    };
    const auto peripheralID = m.PeripheralID();
    const auto callID = static_cast<uint32_t>(m.CallID());
    const std::string mainID = m.MainDeviceID();
    // A match under FindCall's selector 2 at the message's own device is cleared alone, and the
    // active-call sweep below is skipped.
    if (Call* deactivated = Call::FindCall(peripheralID, callID, m.ConnectionDeviceIDType(), mainID.c_str(), 2)) {
        clear(deactivated);
        return;
    }
    // Every active call with this CallID, whatever its devices. A call that stays active
    // after clearing would be found again: stop there rather than loop.
    Call* previous = nullptr;
    while (Call* call = Call::FindCall(peripheralID, callID, -2, "", 1)) {
        if (call == previous) break;
        clear(call);
        previous = call;
    }
}

// Drops one party and decides from OPC's call action and the remaining connections whether the
// whole call ends.
void CTIApplication::ProcessConnectionClearedEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessConnectionClearedEvent");
    const int32_t callAction = cstaevent::Area(m, 32);
    if (frame.AreaTraceOn()) EMSTraceMessage(" callAction=%s", CallActionText(callAction));
    ConnectionID dropped = cstaevent::MainConnection(m);
    // The two-device body layout: the main connection is the dropped one, and the second device is
    // the releasing device.
    int32_t lcs = cstaevent::BodyWord(m, cstabody::kTwoIdLCS), cause = cstaevent::BodyWord(m, cstabody::kTwoIdCause);
    frame.Sanitize(&dropped, &lcs, &cause);
    const CSTAExtendedDeviceID releasing = cstaevent::Device(m, cstabody::kSecond);
    CTICSTADevice* releasingDevice = frame.FindDevice(releasing, "connectionCleared->releasingDevice", false);

    const std::string mainID = m.MainDeviceID();
    Call* call = Call::FindCall(m.PeripheralID(), static_cast<uint32_t>(m.CallID()), m.ConnectionDeviceIDType(),
                                mainID.c_str(), 1);
    // A missing call is traced only when OPC's call action is not -1; either way the handler
    // stops.
    if (call == nullptr) {
        if (callAction != -1)
            EMSTraceMessage("*** ProcessConnectionClearedEvent - Periph %d CallID %s not found ***",
                            static_cast<int>(m.PeripheralID()), frame.ConnectionText().c_str());
        return;
    }
    frame.UseCall(call);
    const bool traceState = IsCallstateTraceOn();
    bool stateTraced = false;
    if (traceState) {
        call->TraceCallState();
        stateTraced = true;
    }
    // The reference identity is saved before any connection changes, for the reference update made
    // when the call survives.
    uint16_t referenceType = call->GetCallConnectionDeviceIDType();
    std::string referenceID = call->GetCallConnectionDeviceID();

    // The connection is found by the releasing device's pointer first, then by the dropped device
    // ID with selector 1. If both fail, the call state is traced at most once for this event.
    CTICSTAConnection* connection = releasingDevice != nullptr ? call->FindConnection(releasingDevice) : nullptr;
    const bool verbose = model::Server().VerboseLevel() >= 1;
    if (connection != nullptr) {
        if (verbose)
            EMSTraceMessage("ProcessConnectionClearedEvent - Found a valid connection using releasing device pointer "
                            "for CallID %s",
                            frame.ConnectionText().c_str());
    } else if ((connection = call->FindConnectionByDeviceID(static_cast<int32_t>(dropped.deviceIDType),
                                                            dropped.deviceID, 1, false)) != nullptr) {
        if (verbose)
            EMSTraceMessage("ProcessConnectionClearedEvent - Found a valid OPC connection using device ID and device "
                            "Type for CallID %s",
                            frame.ConnectionText().c_str());
    } else {
        EMSTraceMessage("*** ProcessConnectionClearedEvent - Periph %d CallID %s Connection %s not found ***",
                        static_cast<int>(m.PeripheralID()), frame.ConnectionText().c_str(), dropped.deviceID);
        if (!stateTraced) call->TraceCallState();
    }

    bool suppressed = false;
    CTICSTAConnection* duplicate = nullptr;
    if (connection != nullptr) {
        // The duplicate connection is nulled too. If the main connection was already null,
        // suppressed stops a second connection-cleared event going to clients.
        duplicate = call->FindDuplicateConnection(connection);
        if (duplicate != nullptr && duplicate->m_LocalConnectionState != kNull)
            duplicate->SetState(kNull, "clearedConnection");
        // Already cleared: its clients heard of it.
        if (connection->m_LocalConnectionState == kNull)
            suppressed = true;
        else
            connection->SetState(kNull, "clearedConnection");
    }

    // Action 0 always ends the call and 1 never does. Otherwise the call ends when fewer than 2
    // connections stay active and the cause is not 28. With 1 active left, cause 0 ends the call;
    // cause 28 keeps it.
    bool ends = false;
    if (callAction == 0)
        ends = true;
    else if (callAction != 1)
        ends = call->ActiveConnections() < 2 && cause != kRedirected;
    // Surviving calls that were not redirected announce their reference connection, using the
    // identity saved before the state changes.
    if (!ends && cause != kRedirected) call->NotifyReferenceConnectionUpdate(referenceType, referenceID);

    if (!suppressed) {
        // The event names the dropped connection, with the releasing device in its ReleasingDevice
        // elements.
        if (auto msg = frame.NewEvent<CallConnectionClearedEventMSG>(dropped)) {
            CopyDeviceIDToMSG(releasing, *msg, elementid::ReleasingDeviceType, elementid::ReleasingDeviceID);
            cstaevent::SetStateAndCause(*msg, lcs, cause);
            frame.Distribute(*msg, true, false);
        }
    }

    const char* lastEvent = nullptr;
    // The call-cleared event uses the call's reference connection and LCS kNull, not the event's
    // values.
    if (ends) {
        call->ClearAllConnections(cause);
        SendCallCleared(frame, ReferenceConnection(call), kNull, cause);
        call->ClearCall(cause);
        lastEvent = "last connection cleared";
    } else if (connection != nullptr) {
        // An agent line still holding the CallID marks the connection for wrap-up, so it survives
        // below.
        if (AgentLineCarries(connection, call->m_CallID)) {
            EMSTraceMessage("CTIApplication::ProcessConnectionClearedEvent - Setting wrapup for the dest connection. "
                            "Num of device connection = %d",
                            connection->m_Device->GetNumConnections());
            connection->m_Flags |= kWrapupKept;
        }
        // Only connections without the wrap-up flag are freed, after any redirect update; the
        // duplicate is freed in every case.
        if ((connection->m_Flags & kWrapupKept) == 0) {
            if (cause == kRedirected) call->UpdateCallOnRedirect(connection);
            CTICSTAConnection::Free(connection);
        }
        if (duplicate != nullptr) CTICSTAConnection::Free(duplicate);
        lastEvent = "connection cleared";
    }
    // With no call end and no connection found, there is no Finish, only a second state trace when
    // tracing is on.
    if (lastEvent != nullptr)
        frame.Finish(lastEvent);
    else if (traceState)
        call->TraceCallState();
}
