// The ordinary life of a call as OPC reports it: originated or service initiated, delivered,
// established, held and retrieved, diverted, failed, network reached; and the agent greeting.
// Each handler mirrors the switch in the model first and then reports the event.
#include <cstring>
#include <memory>
#include <string>

#include "ctimsg/basemsg.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/valuenames.h"
#include "nuvlib/ems.h"
#include "opcmsg/cstaeventpd.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/cstaeventbody.h"
#include "parlo/app/cstaintake.h"
#include "parlo/app/cstatrace.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/importmetrics.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/validate.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/session.h"
#include "platform/byteorder.h"

using cstaevent::Area;
using cstaevent::BodyWord;
using cstaevent::Device;

// ---------------------------------------------------------------- shared event fields

namespace cstaevent {

// Reads the connection that names the event's call, stored at the cstabody::kMain offset of the
// event body.
ConnectionID MainConnection(const CSTAMessage& message) {
    return ConnectionID::Read(message.Record().EventBody() + cstabody::kMain);
}

// Reads the extended device ID stored at a byte offset of the event body.
CSTAExtendedDeviceID Device(const CSTAMessage& message, uint32_t offset) {
    CSTAExtendedDeviceID id = ReadExtendedDeviceID(message.Record().EventBody() + offset);
    // Forces a terminator into the last byte of the device text, so a record that fills the whole
    // field still yields a terminated string.
    id.deviceID[sizeof id.deviceID - 1] = '\0';
    return id;
}

// Loads the little-endian 32-bit word at a byte offset of the event body and treats it as signed,
// so -1 sentinels compare as -1.
int32_t BodyWord(const CSTAMessage& message, uint32_t offset) {
    return static_cast<int32_t>(plat::LoadLE32(message.Record().EventBody() + offset));
}

// Turns an offset measured from cstamsg::kArea into an area word index, one word per 4 bytes; an
// offset 8 bytes past kArea reads word 2.
int32_t Area(const CSTAMessage& message, uint32_t messageOffset) {
    return static_cast<int32_t>(message.AreaWord(static_cast<int>((messageOffset - cstamsg::kArea) / 4)));
}

// A number word of -1 passes through unchanged as 0xFFFFFFFF with priority 0; any other word
// carries the priority in its top byte and the group number in its low 24 bits.
void SetSkillGroup(BaseMSG& msg, int32_t numberWord, int32_t skillGroupID) {
    uint32_t number = static_cast<uint32_t>(numberWord);
    uint16_t priority = 0;
    if (numberWord != -1) {
        // Shifting the unsigned copy keeps the top byte in 0..255; 0x02000015 gives priority 2 and
        // number 21, while 0x80000007 gives number 7 and, because top is 128, priority 0.
        const uint32_t top = number >> 24;
        number &= 0x00FFFFFF;
        priority = static_cast<uint16_t>(top == 128 ? 0 : top);
    }
    msg.SetUINT(elementid::SkillGroupNumber, number);
    msg.SetUINT(elementid::SkillGroupID, static_cast<uint32_t>(skillGroupID));
    msg.SetUSHORT(elementid::SkillGroupPriority, priority);
}

// Both trunk elements are left out only when both words are -1; if just one is -1 it is still
// sent, as 0xFFFFFFFF.
void SetTrunks(BaseMSG& msg, int32_t trunkNumber, int32_t trunkGroupNumber) {
    if (trunkNumber == -1 && trunkGroupNumber == -1) return;
    msg.SetUINT(elementid::TrunkNumber, static_cast<uint32_t>(trunkNumber));
    msg.SetUINT(elementid::TrunkGroupNumber, static_cast<uint32_t>(trunkGroupNumber));
}

// Both values are narrowed to 16 bits for the message elements.
void SetStateAndCause(BaseMSG& msg, int32_t localConnectionState, int32_t cause) {
    msg.SetUSHORT(elementid::LocalConnectionState, static_cast<uint16_t>(localConnectionState));
    msg.SetUSHORT(elementid::EventCause, static_cast<uint16_t>(cause));
}

}  // namespace cstaevent

namespace {

// Local connection state values compared against the event's lcs word and passed as target states
// to the model.
constexpr int32_t kInitiate = 1, kAlerting = 2, kConnect = 3, kHold = 4;
// Line type that marks a silent-monitor line; it drives m_SilentMonitorStatus on the connection.
constexpr int32_t kSilentMonitorLine = 9;

void SetLine(BaseMSG& msg, int32_t line, int32_t lineType) {
    msg.SetUSHORT(elementid::LineHandle, static_cast<uint16_t>(line));
    msg.SetUSHORT(elementid::LineTypeField, static_cast<uint16_t>(lineType));
}

void SetService(BaseMSG& msg, int32_t serviceNumber, int32_t serviceID) {
    msg.SetUINT(elementid::ServiceNumber, static_cast<uint32_t>(serviceNumber));
    msg.SetUINT(elementid::ServiceID, static_cast<uint32_t>(serviceID));
}

// Copies the alerting device text into the connection's subject field; it is truncated to fit and
// always terminated. A null connection is ignored.
void SetAlertingText(CTICSTAConnection* connection, const CSTAExtendedDeviceID& alerting) {
    if (connection == nullptr) return;
    std::strncpy(connection->m_SubjectDeviceID, alerting.deviceID, sizeof connection->m_SubjectDeviceID - 1);
    connection->m_SubjectDeviceID[sizeof connection->m_SubjectDeviceID - 1] = '\0';
}

// The area words the call-establishing events share.
struct LineArea {
    // Three pairs of area words, each pair read from two consecutive words.
    int32_t line, lineType, serviceNumber, serviceID, skillGroup, skillGroupID;
};
// Each pair's second word sits 4 bytes after its first, so ReadLineArea(m, 32, 40, 48) reads
// offsets 32, 36, 40, 44, 48 and 52.
LineArea ReadLineArea(const CSTAMessage& m, uint32_t lineAt, uint32_t serviceAt, uint32_t skillGroupAt) {
    return {Area(m, lineAt), Area(m, lineAt + 4), Area(m, serviceAt), Area(m, serviceAt + 4),
            Area(m, skillGroupAt), Area(m, skillGroupAt + 4)};
}

// Held and retrieved differ only in their texts, elements, expected state and the counter's
// direction.
struct HoldSide {
    // The name for the event frame, followed by the hint passed to both FindDevice and
    // SetConnection and the format texts for a missing call and an unexpected state.
    const char* handler;
    const char* hint;
    const char* notFound;
    const char* unexpected;
    // State the event is checked against; expected is kHold for held and kConnect for retrieved.
    int32_t expected;
    uint32_t typeElement, idElement;
    // Label passed to Finish. raisesOnHold chooses between incrementing and decrementing
    // PARLO_ONHOLD_AGENTS.
    const char* lastEvent;
    bool raisesOnHold;
};

// Shared body of the held and retrieved handlers. It reads the two-ID event layout and sanitizes
// the values, then looks up the device and the call. It checks the state, updates the device's
// connection, distributes the event and finishes the frame. Only after Finish does it move the
// on-hold counter.
template <class Msg>
void HoldOrRetrieve(const CTIApplication& app, const CSTAMessage& m, const HoldSide& side) {
    CallEventFrame frame(app, m, side.handler);
    ConnectionID connection = cstaevent::MainConnection(m);
    // Held and retrieved events use the two-ID body layout, so LCS and cause sit at the kTwoId
    // offsets.
    int32_t lcs = BodyWord(m, cstabody::kTwoIdLCS), cause = BodyWord(m, cstabody::kTwoIdCause);
    // Sanitize can rewrite the connection, state and cause in place, so every later lookup and
    // message uses the sanitized values.
    frame.Sanitize(&connection, &lcs, &cause);
    const CSTAExtendedDeviceID party = Device(m, cstabody::kSecond);
    CTICSTADevice* device = frame.FindDevice(party, side.hint);
    Call* call = frame.FindCall(false, side.notFound);
    // A missing call ends the handler before any event is sent and before the counter moves; only
    // a found call changes the on-hold count.
    if (call == nullptr) return;
    // CheckState takes lcs by pointer and compares it with side.expected; whatever lcs holds
    // afterwards is what the model and the message receive.
    frame.CheckState(&lcs, side.expected, side.unexpected);
    if (device != nullptr) {
        // The changed flag that SetConnection reports is not used here.
        bool changed = false;
        (void)SetConnection(device, call, lcs, 3, static_cast<int32_t>(connection.deviceIDType), connection.deviceID,
                            side.hint, changed);
    }
    // When NewEvent yields nothing, no message is built, but Finish and the counter update still
    // run.
    if (auto msg = frame.NewEvent<Msg>(connection)) {
        CopyDeviceIDToMSG(party, *msg, side.typeElement, side.idElement);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        frame.Distribute(*msg);
    }
    frame.Finish(side.lastEvent);
    // Counted for the switch's view of the call, sent or not.
    if (side.raisesOnHold)
        ImportMetrics::Instance().Increment(PARLO_ONHOLD_AGENTS);
    else
        ImportMetrics::Instance().Decrement(PARLO_ONHOLD_AGENTS);
}

}  // namespace

// Forwards to the global function of the same name; the :: qualifier keeps the call from resolving
// back to this member.
void CTIApplication::SetCallDestAgent(int32_t peripheralID, const CSTAExtendedDeviceID& device, Call* call) {
    ::SetCallDestAgent(peripheralID, device, call);
}

// ---------------------------------------------------------------- delivered

void CTIApplication::ProcessCallDeliveredEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallDeliveredEvent");
    ConnectionID connection = cstaevent::MainConnection(m);
    // A delivered event carries five device IDs: the connection plus the alerting, calling, called
    // and last-redirect parties.
    const CSTAExtendedDeviceID alerting = Device(m, cstabody::kSecond), calling = Device(m, cstabody::kThird),
                               called = Device(m, cstabody::kFourth), lastRedirect = Device(m, cstabody::kFifth);
    // Five-ID layout, so LCS and cause are read at the kFiveId offsets.
    int32_t lcs = BodyWord(m, cstabody::kFiveIdLCS), cause = BodyWord(m, cstabody::kFiveIdCause);
    // Delivered area words sit at fixed offsets from 32 to 68; line, service, skill group and
    // trunk values are read one word each.
    const int32_t serviceNumber = Area(m, 32), serviceID = Area(m, 36), incoming = Area(m, 40), line = Area(m, 44);
    int32_t lineType = Area(m, 48);
    // Any nonzero word counts as multi-alert.
    const bool multiAlert = Area(m, 52) != 0;
    const int32_t skillGroup = Area(m, 56), skillGroupID = Area(m, 60), trunk = Area(m, 64), trunkGroup = Area(m, 68);
    // The trace runs before Sanitize and SanitizeLineType, so it shows the values exactly as
    // received.
    if (frame.AreaTraceOn())
        EMSTraceMessage("                 Line=%d LineType=%s Service=%d(%d) Incoming=%d MultiAlert=%c "
                        "SkillGroup=%d(%d) TrunkNum=%d TrunkGroupNum=%d",
                        line, LineTypeName(lineType), serviceNumber, serviceID, incoming, multiAlert ? 'T' : 'F',
                        skillGroup, skillGroupID, trunk, trunkGroup);
    frame.Sanitize(&connection, &lcs, &cause);
    SanitizeLineType(lineType);

    // The alerting device is looked up only for an alerting state; for any other state
    // alertingDevice stays null.
    CTICSTADevice* alertingDevice =
        lcs == kAlerting ? frame.FindDevice(alerting, "delivered(alerting)->alertingDevice") : nullptr;
    CTICSTADevice* callingDevice = frame.FindDevice(calling, "delivered->callingDevice");
    Call* call = frame.FindCall(true, "*** ProcessCallDeliveredEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;

    // When the event reports alerting, the calling side is taken as connected; otherwise the
    // calling connection gets the reported state, such as kInitiate.
    const int32_t callingState = lcs == kAlerting ? kConnect : lcs;
    const std::string mainID = m.MainDeviceID();
    const int32_t mainType = m.ConnectionDeviceIDType();
    const int32_t connectionType = static_cast<int32_t>(connection.deviceIDType);
    bool changed = false;

    // The calling party.
    CTICSTAConnection* callingConnection = nullptr;
    // If the calling device already has a connection on the call, that connection is updated.
    // Otherwise a deviceless role-1 connection adopts the device and callingConnection stays null.
    // Only when neither applies and no connection matches the event's device ID is a new
    // connection set.
    if (callingDevice != nullptr) {
        if (call->FindConnection(callingDevice) != nullptr) {
            callingConnection = SetConnection(callingDevice, call, callingState, 1, mainType, mainID.c_str(),
                                              "Del:callingDev", changed);
        } else if (CTICSTAConnection* deviceless = call->FindDevicelessConnection(1)) {
            deviceless->SetDevice(callingDevice);
        } else if (call->FindConnectionByDeviceID(connectionType, connection.deviceID, 1, true) == nullptr) {
            callingConnection = SetConnection(callingDevice, call, callingState, 1, mainType, mainID.c_str(),
                                              "Del:callingDev", changed);
        }
    } else if (callingState == kInitiate) {
        callingConnection = call->UpdateConnection(kInitiate, 1, mainType, mainID.c_str(), "Del:callingDev", false);
    }

    // The alerting party (the connection types are OPC's own choice per branch).
    CTICSTAConnection* alertingConnection = nullptr;
    // Equal pointers take this branch, including the case where both lookups returned null. A
    // fresh connection is allocated rather than looked up, so the alerting role does not overwrite
    // the caller's connection on the same device.
    if (alertingDevice == callingDevice) {
        alertingConnection = CTICSTAConnection::Alloc(alertingDevice, call, kAlerting, 2, connectionType,
                                                      alerting.deviceID, "alertingDev");
        SetAlertingText(alertingConnection, alerting);
    } else if (alertingDevice != nullptr) {
        alertingConnection = SetConnection(alertingDevice, call, kAlerting, 1, connectionType, connection.deviceID,
                                           "Del:alertingDev", changed);
        SetAlertingText(alertingConnection, alerting);
    } else if (callingDevice != nullptr && lcs == kAlerting) {
        alertingConnection =
            call->UpdateConnection(kAlerting, 1, connectionType, connection.deviceID, "alertingDev", true);
    }

    // On alerting, other alerting connections are cleared unless multi-alert is set, sparing the
    // one just set, and the destination agent is taken from the alerting party. Without
    // multi-alert, a non-alerting event clears alerting connections with none spared.
    if (lcs == kAlerting) {
        if (!multiAlert) call->ClearAlertingConnections(alertingConnection);
        SetCallDestAgent(static_cast<int32_t>(m.PeripheralID()), alerting, call);
    } else if (!multiAlert) {
        call->ClearAlertingConnections(nullptr);
    }
    // The sweep can drop the calling connection, so the pointer is cleared unless the call still
    // holds it; the later SetState must not reach a removed connection.
    call->RemoveInactiveConnections();
    if (callingConnection != nullptr && !call->HasConnection(callingConnection)) callingConnection = nullptr;

    if (auto msg = frame.NewEvent<CallDeliveredEventMSG>(connection)) {
        SetLine(*msg, line, lineType);
        SetService(*msg, serviceNumber, serviceID);
        cstaevent::SetTrunks(*msg, trunk, trunkGroup);
        cstaevent::SetSkillGroup(*msg, skillGroup, skillGroupID);
        CopyDeviceIDToMSG(alerting, *msg, elementid::AlertingDeviceType, elementid::AlertingDeviceID);
        CopyDeviceIDToMSG(calling, *msg, elementid::CallingDeviceType, elementid::CallingDeviceID);
        CopyDeviceIDToMSG(called, *msg, elementid::CalledDeviceType, elementid::CalledDeviceID);
        CopyDeviceIDToMSG(lastRedirect, *msg, elementid::LastRedirectDeviceType, elementid::LastRedirectDeviceID);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        // Delivered events are sent with no named variables or arrays.
        msg->SetUSHORT(elementid::NumNamedVariables, 0);
        msg->SetUSHORT(elementid::NumNamedArrays, 0);
        frame.Distribute(*msg);
    }
    // Any state other than alerting is labelled as the initiate case.
    frame.Finish(lcs == kAlerting ? "delivered/alerting" : "delivered/initiate");
    // The event carried the initiating state; from here the caller is connected.
    if (callingState == kInitiate && callingConnection != nullptr && call->HasConnection(callingConnection))
        callingConnection->SetState(kConnect, nullptr);
}

// ---------------------------------------------------------------- established

void CTIApplication::ProcessCallEstablishedEvent(const CSTAMessage& m) {
    // Only media routing domain 1 is handled as a voice call here; every other domain goes to the
    // task event path.
    if (m.MRDomainID() != 1) {
        // Task events of the non-voice domains have their own road.
        ProcessTaskEvent(m, TaskEventOf::Established);
        return;
    }
    CallEventFrame frame(*this, m, "ProcessCallEstablishedEvent");
    ConnectionID connection = cstaevent::MainConnection(m);
    const CSTAExtendedDeviceID answering = Device(m, cstabody::kSecond), calling = Device(m, cstabody::kThird),
                               called = Device(m, cstabody::kFourth), lastRedirect = Device(m, cstabody::kFifth);
    int32_t lcs = BodyWord(m, cstabody::kFiveIdLCS), cause = BodyWord(m, cstabody::kFiveIdCause);
    // Established area: line pair at 32, service pair at 40, skill group pair at 48, the
    // remove-queued flag at 56 and the trunk words at 60 and 64.
    LineArea a = ReadLineArea(m, 32, 40, 48);
    const bool removeQueued = Area(m, 56) != 0;
    const int32_t trunk = Area(m, 60), trunkGroup = Area(m, 64);
    if (frame.AreaTraceOn())
        EMSTraceMessage("                   Line=%d LineType=%s Service=%d(%d) SkillGroup=%d(%d) RemQd=%c "
                        "TrunkNum=%d TrunkGroupNum=%d",
                        a.line, LineTypeName(a.lineType), a.serviceNumber, a.serviceID, a.skillGroup,
                        a.skillGroupID, removeQueued ? 'T' : 'F', trunk, trunkGroup);
    frame.Sanitize(&connection, &lcs, &cause);
    SanitizeLineType(a.lineType);

    CTICSTADevice* answeringDevice = frame.FindDevice(answering, "established->answeringDevice");
    CTICSTADevice* callingDevice = frame.FindDevice(calling, "established->callingDevice");
    Call* call = frame.FindCall(true, "*** ProcessCallEstablishedEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;
    // CheckState compares lcs with kConnect and may adjust it before the model sees it.
    frame.CheckState(&lcs, kConnect,
                     "*** ProcessCallEstablishedEvent - Periph %d CallID %s localConnectionInfo %s, expected CS_CONNECT ***");

    // A calling device with no connection of its own is attached to a deviceless role-1 connection
    // if there is one; nothing is created here.
    if (callingDevice != nullptr && call->FindConnection(callingDevice) == nullptr)
        if (CTICSTAConnection* deviceless = call->FindDevicelessConnection(1)) deviceless->SetDevice(callingDevice);

    const int32_t connectionType = static_cast<int32_t>(connection.deviceIDType);
    CTICSTAConnection* answeringConnection = nullptr;
    bool sourceRedirected = false;
    bool changed = false;
    // The answering connection is resolved in order. A found device goes through SetConnection and
    // is looked up again. Next is a role-4 connection matching the call's source ID, which is
    // reclassified to role 2 under this call ID. A blind-connection source comes after that, and
    // the last resort is a generic update by device ID.
    if (answeringDevice != nullptr) {
        (void)SetConnection(answeringDevice, call, lcs, 2, connectionType, connection.deviceID, "Estab:answeringDev",
                            changed);
        answeringConnection = call->FindConnection(answeringDevice);
    } else if (CTICSTAConnection* c = call->FindConnectionByDeviceID(call->m_SrcDeviceIDType,
                                                                     call->m_SrcDeviceID.c_str(), 4, true)) {
        c->Reclassify(2, static_cast<uint32_t>(m.CallID()), connectionType, connection.deviceID);
        c->SetState(lcs, "Estab:answeringDev(Unk)");
        answeringConnection = c;
    } else if (call->m_SrcDeviceID == "BLIND_CONNECTION") {
        // A blind transfer's source: the answering party is the call's source now.
        call->SetSrcDeviceID(static_cast<uint16_t>(connection.deviceIDType), connection.deviceID);
        (void)call->UpdateConnection(lcs, 1, connectionType, connection.deviceID, "Estab:SrcRedirected", true);
        sourceRedirected = true;
    } else {
        (void)call->UpdateConnection(lcs, 2, connectionType, connection.deviceID, "Estab:answeringDev", true);
        answeringConnection = call->FindConnectionByDeviceID(connectionType, connection.deviceID, 1, true);
    }
    // A silent-monitor line gives the answering connection status 2, any other line type gives 0.
    // This handler writes 2 where service initiated writes 1.
    if (answeringConnection != nullptr)
        answeringConnection->m_SilentMonitorStatus = a.lineType == kSilentMonitorLine ? 2 : 0;
    // When the source was redirected, the answering party became the call's source, so the
    // destination agent, agent line and destination device ID are left unchanged.
    if (!sourceRedirected) {
        SetCallDestAgent(static_cast<int32_t>(m.PeripheralID()), answering, call);
        UpdateAgentLineForDevice(static_cast<int32_t>(m.PeripheralID()), answering, m.CallID(),
                                 m.ConnectionDeviceIDType(), m.MainDeviceID().c_str(), a.line, a.lineType);
        call->SetDestDeviceID(static_cast<uint16_t>(connection.deviceIDType), connection.deviceID);
    }
    // A nonzero remove-queued word drops queued connections before the inactive sweep.
    if (removeQueued) call->RemoveQueuedConnections();
    call->RemoveInactiveConnections();

    // The model is fully updated before the event is built, so distribution reflects the new
    // connections.
    if (auto msg = frame.NewEvent<CallEstablishedEventMSG>(connection)) {
        SetLine(*msg, a.line, a.lineType);
        SetService(*msg, a.serviceNumber, a.serviceID);
        cstaevent::SetTrunks(*msg, trunk, trunkGroup);
        cstaevent::SetSkillGroup(*msg, a.skillGroup, a.skillGroupID);
        CopyDeviceIDToMSG(answering, *msg, elementid::AnsweringDeviceType, elementid::AnsweringDeviceID);
        CopyDeviceIDToMSG(calling, *msg, elementid::CallingDeviceType, elementid::CallingDeviceID);
        CopyDeviceIDToMSG(called, *msg, elementid::CalledDeviceType, elementid::CalledDeviceID);
        CopyDeviceIDToMSG(lastRedirect, *msg, elementid::LastRedirectDeviceType, elementid::LastRedirectDeviceID);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        frame.Distribute(*msg);
    }
    frame.Finish("established");
}

// ---------------------------------------------------------------- originated

void CTIApplication::ProcessCallOriginatedEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallOriginatedEvent");
    ConnectionID connection = cstaevent::MainConnection(m);
    // An originated event carries three device IDs, so LCS and cause are read at the kThreeId
    // offsets.
    const CSTAExtendedDeviceID calling = Device(m, cstabody::kSecond), called = Device(m, cstabody::kThird);
    int32_t lcs = BodyWord(m, cstabody::kThreeIdLCS), cause = BodyWord(m, cstabody::kThreeIdCause);
    // Same line, service and skill group area positions as the established event.
    LineArea a = ReadLineArea(m, 32, 40, 48);
    if (frame.AreaTraceOn())
        EMSTraceMessage("                  Line=%d LineType=%s Service=%d(%d) SkillGroup=%d(%d)", a.line,
                        LineTypeName(a.lineType), a.serviceNumber, a.serviceID, a.skillGroup, a.skillGroupID);
    frame.Sanitize(&connection, &lcs, &cause);
    SanitizeLineType(a.lineType);

    CTICSTADevice* callingDevice = frame.FindDevice(calling, "originated->callingDevice");
    Call* call = frame.FindCall(true, "*** ProcessCallOriginatedEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;
    // kInitiate is accepted without a check; any other state is checked against kConnect.
    if (lcs != kInitiate)
        frame.CheckState(&lcs, kConnect,
                         "*** ProcessCallOriginatedEvent - Periph %d CallID %s localConnectionInfo %s, expected "
                         "CS_INITIATE or CS_CONNECT ***");

    const std::string mainID = m.MainDeviceID();
    CTICSTAConnection* originating = nullptr;
    if (callingDevice != nullptr) {
        bool changed = false;
        // The connection is keyed by the message's main device ID and type, not by the calling
        // device text.
        originating = SetConnection(callingDevice, call, lcs, 1, m.ConnectionDeviceIDType(), mainID.c_str(),
                                    "Orig:callingDev", changed);
    }
    const auto peripheralID = static_cast<int32_t>(m.PeripheralID());
    // Source agent and agent line are updated from the calling party even when no device was found
    // for it.
    SetCallSourceAgent(peripheralID, calling, call);
    UpdateAgentLineForDevice(peripheralID, calling, m.CallID(), m.ConnectionDeviceIDType(), mainID.c_str(), a.line,
                             a.lineType);

    if (auto msg = frame.NewEvent<CallOriginatedEventMSG>(connection)) {
        SetLine(*msg, a.line, a.lineType);
        SetService(*msg, a.serviceNumber, a.serviceID);
        cstaevent::SetSkillGroup(*msg, a.skillGroup, a.skillGroupID);
        CopyDeviceIDToMSG(calling, *msg, elementid::CallingDeviceType, elementid::CallingDeviceID);
        CopyDeviceIDToMSG(called, *msg, elementid::CalledDeviceType, elementid::CalledDeviceID);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        frame.Distribute(*msg);
    }
    frame.Finish("originated");
    // After the event has reported the originating state, the model moves the caller's connection
    // to connect; this happens only when a device was found.
    if (originating != nullptr) originating->SetState(kConnect, nullptr);
}

// ---------------------------------------------------------------- service initiated

void CTIApplication::ProcessCallServiceInitiatedEvent(const CSTAMessage& m) {
    // Private data is parsed only when OPC attached some; privateData stays null otherwise, and
    // the COC elements are then skipped.
    std::unique_ptr<CSTAServiceInitiatedEvent_PD> privateData;
    if (m.OPCPrivateDataLength() > 0)
        privateData = std::make_unique<CSTAServiceInitiatedEvent_PD>(m.Record().OPCBlock());
    CallEventFrame frame(*this, m, "ProcessCallServiceInitiatedEvent");
    ConnectionID connection = cstaevent::MainConnection(m);
    // Service initiated uses the one-ID layout: the connection alone plus LCS and cause.
    int32_t lcs = BodyWord(m, cstabody::kOneIdLCS), cause = BodyWord(m, cstabody::kOneIdCause);
    LineArea a = ReadLineArea(m, 32, 40, 48);
    // AgentExtension: a terminated text from area offset 56, of which 63 characters are used.
    char extension[64] = {};
    // Sixteen words of 4 bytes fill the 64-byte buffer. Each word is stored back little-endian so
    // its bytes return to text order after Area returned them as a number.
    for (uint32_t i = 0; i < 16; ++i) {
        uint8_t word[4];
        plat::StoreLE32(word, static_cast<uint32_t>(Area(m, 56 + 4 * i)));
        std::memcpy(extension + 4 * i, word, 4);
    }
    // Overwrites the last byte, so even a full 64-byte field yields a terminated string of at most
    // 63 characters.
    extension[63] = '\0';
    if (frame.AreaTraceOn())
        EMSTraceMessage("                         Line=%d LineType=%s Service=%d(%d) SkillGroup=%d(%d) AgentExtension=%s",
                        a.line, LineTypeName(a.lineType), a.serviceNumber, a.serviceID, a.skillGroup,
                        a.skillGroupID, extension);
    frame.Sanitize(&connection, &lcs, &cause);
    SanitizeLineType(a.lineType);

    Call* call = frame.FindCall(true, "*** ProcessCallServiceInitiatedEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;
    frame.CheckState(&lcs, kInitiate,
                     "*** ProcessCallServiceInitiatedEvent - Periph %d CallID %s localConnectionInfo %s, expected "
                     "CS_INITIATE ***");

    CSTAExtendedDeviceID calling;
    // An empty extension or the text "-1" leaves the caller unknown; the ID then carries status 1
    // and no device text.
    const bool known = extension[0] != '\0' && std::strcmp(extension, "-1") != 0;
    if (known)
        std::memcpy(calling.deviceID, extension, sizeof calling.deviceID);
    else
        calling.deviceIDStatus = 1;
    // Silent-monitor line gives the initiating connection status 1 here, otherwise 0.
    const int32_t silentMonitor = a.lineType == kSilentMonitorLine ? 1 : 0;
    const std::string mainID = m.MainDeviceID();
    const auto peripheralID = static_cast<int32_t>(m.PeripheralID());
    CTICSTAConnection* initiating = nullptr;
    if (known) {
        // A known extension that matches a device sets that device's connection to kInitiate.
        // Source agent and agent line are updated for any known extension, with device type 0 and
        // the extension text as the line's device.
        if (CTICSTADevice* device = frame.FindDevice(calling, "serviceInitiated->callingDevice")) {
            bool changed = false;
            initiating = SetConnection(device, call, kInitiate, 1, m.ConnectionDeviceIDType(), mainID.c_str(),
                                       "SvcInit:callingDev", changed);
        }
        SetCallSourceAgent(peripheralID, calling, call);
        UpdateAgentLineForDevice(peripheralID, calling, m.CallID(), 0, extension, a.line, a.lineType);
    }
    // If the extension was unknown or matched no device, the connection is updated by the
    // message's main device ID instead.
    if (initiating == nullptr)
        initiating = call->UpdateConnection(kInitiate, 1, m.ConnectionDeviceIDType(), mainID.c_str(),
                                            "SvcInit:callingDev", false);
    if (initiating != nullptr) initiating->m_SilentMonitorStatus = silentMonitor;

    if (auto msg = frame.NewEvent<CallServiceInitiatedEventMSG>(connection)) {
        SetLine(*msg, a.line, a.lineType);
        SetService(*msg, a.serviceNumber, a.serviceID);
        cstaevent::SetSkillGroup(*msg, a.skillGroup, a.skillGroupID);
        CSTAExtendedDeviceID reported = calling;
        // For peripheral types 30 and 51, the reported ID is rebuilt from the connection's device
        // text. It gets type 78 only when the text splits into both a non-empty instrument and a
        // non-empty extension, and type 0 otherwise.
        if (m.PeripheralType() == 30 || m.PeripheralType() == 51) {
            // These switches name the caller by the composite ID of the connection.
            reported = CSTAExtendedDeviceID{};
            // The ID was value-initialised just above, so copying one byte short of the field
            // leaves the last byte as a terminator.
            std::memcpy(reported.deviceID, connection.deviceID, sizeof reported.deviceID - 1);
            char instrument[64] = {}, ext[16] = {};
            (void)BaseMSG::DisassembleDeviceID(reported.deviceID, instrument, ext, nullptr);
            reported.deviceIDType = instrument[0] != '\0' && ext[0] != '\0' ? 78 : 0;
        }
        CopyDeviceIDToMSG(reported, *msg, elementid::CallingDeviceType, elementid::CallingDeviceID);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        // The COC elements are added only when private data exists and its call ID is not
        // negative.
        if (privateData != nullptr && privateData->COC.callID >= 0) {
            msg->SetUINT(elementid::COCConnectionCallID, static_cast<uint32_t>(privateData->COC.callID));
            msg->SetUSHORT(elementid::COCCallConnectionDeviceIDType, static_cast<uint16_t>(privateData->COC.deviceIDType));
            msg->SetSTRINGMax(elementid::COCCallConnectionDeviceID, privateData->COC.deviceID);
        }
        frame.Distribute(*msg);
    }
    frame.Finish("service initiated");
    // As in originated, the initiating connection moves to connect only after the event has gone
    // out.
    if (initiating != nullptr) initiating->SetState(kConnect, nullptr);
}

// ---------------------------------------------------------------- held and retrieved

void CTIApplication::ProcessCallHeldEvent(const CSTAMessage& m) {
    // Built once on the first call. kHold is the expected state, and true makes each held call
    // found raise the on-hold counter.
    static const HoldSide kHeld{
        "ProcessCallHeldEvent",
        "Held:holdingDev",
        "*** ProcessCallHeldEvent - Periph %d CallID %s not found ***",
        "*** ProcessCallHeldEvent - Periph %d CallID %s localConnectionInfo %s, expected CS_HOLD ***",
        kHold,
        elementid::HoldingDeviceType,
        elementid::HoldingDeviceID,
        "held",
        true};
    HoldOrRetrieve<CallHeldEventMSG>(*this, m, kHeld);
}

void CTIApplication::ProcessCallRetrievedEvent(const CSTAMessage& m) {
    // The retrieved table expects kConnect, and false makes each retrieved call found lower the
    // on-hold counter.
    static const HoldSide kRetrieved{
        "ProcessCallRetrievedEvent",
        "Retrieved:retrievingDev",
        "*** ProcessCallRetrievedEvent - Periph %d CallID %s not found ***",
        "*** ProcessCallRetrievedEvent - Periph %d CallID %s localConnectionInfo %s, expected CS_CONNECT ***",
        kConnect,
        elementid::RetrievingDeviceType,
        elementid::RetrievingDeviceID,
        "retrieved",
        false};
    HoldOrRetrieve<CallRetrievedEventMSG>(*this, m, kRetrieved);
}

// ---------------------------------------------------------------- diverted, failed, network reached

void CTIApplication::ProcessCallDivertedEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallDivertedEvent");
    ConnectionID connection = cstaevent::MainConnection(m);
    // A diverted event carries the connection, the diverting device and the new destination, so
    // LCS and cause are read at the kThreeId offsets.
    const CSTAExtendedDeviceID diverting = Device(m, cstabody::kSecond), destination = Device(m, cstabody::kThird);
    int32_t lcs = BodyWord(m, cstabody::kThreeIdLCS), cause = BodyWord(m, cstabody::kThreeIdCause);
    // Only the service pair is read from the area for this event.
    const int32_t serviceNumber = Area(m, 32), serviceID = Area(m, 36);
    if (frame.AreaTraceOn()) EMSTraceMessage("                Service=%d(%d)", serviceNumber, serviceID);
    frame.Sanitize(&connection, &lcs, &cause);
    CTICSTADevice* divertingDevice = frame.FindDevice(diverting, "diverted->divertingDevice");
    CTICSTADevice* destinationDevice = frame.FindDevice(destination, "diverted->newDestination");
    // A missing call stops the handler after both device lookups and before any model change.
    Call* call = frame.FindCall(false, "*** ProcessCallDivertedEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;

    bool changed = false;
    CTICSTAConnection* diverted = nullptr;
    // The diverting device's connection is set with state 0, role 0, type 0 and an empty ID.
    if (divertingDevice != nullptr)
        (void)SetConnection(divertingDevice, call, 0, 0, 0, "", "Div:divertingDev", changed);
    // The new destination gets a role-2 connection in the reported state, keyed by the event's
    // device ID; its pointer is the connection spared when alerting connections are cleared.
    if (destinationDevice != nullptr)
        diverted = SetConnection(destinationDevice, call, lcs, 2, static_cast<int32_t>(connection.deviceIDType),
                                 connection.deviceID, "Div:diverted", changed);

    // This event is built before the model cleanup, unlike delivered, so the alerting and inactive
    // sweeps below come after distribution.
    if (auto msg = frame.NewEvent<CallDivertedEventMSG>(connection)) {
        SetService(*msg, serviceNumber, serviceID);
        CopyDeviceIDToMSG(diverting, *msg, elementid::DivertingDeviceType, elementid::DivertingDeviceID);
        CopyDeviceIDToMSG(destination, *msg, elementid::CalledDeviceType, elementid::CalledDeviceID);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        frame.Distribute(*msg);
    }
    // Alerting connections are cleared, sparing the diverted one, only when at least one of the
    // two devices was found.
    if (divertingDevice != nullptr || destinationDevice != nullptr) call->ClearAlertingConnections(diverted);
    call->RemoveInactiveConnections();
    frame.Finish("diverted");
}

void CTIApplication::ProcessCallFailedEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallFailedEvent");
    ConnectionID connection = cstaevent::MainConnection(m);
    const CSTAExtendedDeviceID failing = Device(m, cstabody::kSecond), called = Device(m, cstabody::kThird);
    // A failed event carries the connection, the failing device and the called party in the
    // three-ID layout.
    int32_t lcs = BodyWord(m, cstabody::kThreeIdLCS), cause = BodyWord(m, cstabody::kThreeIdCause);
    frame.Sanitize(&connection, &lcs, &cause);
    CTICSTADevice* failingDevice = frame.FindDevice(failing, "failed->failingDevice");
    Call* call = frame.FindCall(false, "*** ProcessCallFailedEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;

    if (failingDevice != nullptr) {
        bool changed = false;
        (void)SetConnection(failingDevice, call, lcs, 2, static_cast<int32_t>(connection.deviceIDType),
                            connection.deviceID, "Fail:failingDev", changed);
    }
    // Alerting connections are cleared, with none spared, before the event is built; the inactive
    // sweep follows distribution.
    call->ClearAlertingConnections(nullptr);
    if (auto msg = frame.NewEvent<CallFailedEventMSG>(connection)) {
        CopyDeviceIDToMSG(failing, *msg, elementid::FailingDeviceType, elementid::FailingDeviceID);
        CopyDeviceIDToMSG(called, *msg, elementid::CalledDeviceType, elementid::CalledDeviceID);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        frame.Distribute(*msg);
    }
    call->RemoveInactiveConnections();
    frame.Finish("failed");
}

void CTIApplication::ProcessCallReachedNetworkEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallReachedNetworkEvent");
    ConnectionID connection = cstaevent::MainConnection(m);
    // A network-reached event names the trunk used and the called party.
    const CSTAExtendedDeviceID trunkUsed = Device(m, cstabody::kSecond), called = Device(m, cstabody::kThird);
    int32_t lcs = BodyWord(m, cstabody::kThreeIdLCS), cause = BodyWord(m, cstabody::kThreeIdCause);
    // line and lineType stay mutable because a -1 line is replaced from the call when the message
    // is built.
    int32_t line = Area(m, 32), lineType = Area(m, 36);
    const int32_t trunk = Area(m, 40), trunkGroup = Area(m, 44);
    if (frame.AreaTraceOn())
        EMSTraceMessage("                       Line=%d LineType=%s TrunkNum=%d TrunkGroupNum=%d", line,
                        LineTypeName(lineType), trunk, trunkGroup);
    frame.Sanitize(&connection, &lcs, &cause);
    SanitizeLineType(lineType);
    CTICSTADevice* trunkDevice = frame.FindDevice(trunkUsed, "networkReached->trunkUsed");
    Call* call = frame.FindCall(false, "*** ProcessCallReachedNetworkEvent - Periph %d CallID %s not found ***");
    if (call == nullptr) return;

    if (trunkDevice != nullptr) {
        bool changed = false;
        // The trunk device's connection is keyed by the message's main device ID and type.
        const std::string mainID = m.MainDeviceID();
        (void)SetConnection(trunkDevice, call, lcs, 1, m.ConnectionDeviceIDType(), mainID.c_str(), "Net:trunkUsed",
                            changed);
    }
    if (auto msg = frame.NewEvent<CallReachedNetworkEventMSG>(connection)) {
        // The replacement lives only in the outgoing message; the model is not changed. It uses
        // the line and line type the call records for its own call ID.
        if (line == -1) {
            // OPC left the line to us: the agent line that carries the call.
            line = call->GetLineNumber(call->m_CallID);
            lineType = call->GetLineType(call->m_CallID);
        }
        SetLine(*msg, line, lineType);
        cstaevent::SetTrunks(*msg, trunk, trunkGroup);
        CopyDeviceIDToMSG(trunkUsed, *msg, elementid::TrunkUsedDeviceType, elementid::TrunkUsedDeviceID);
        CopyDeviceIDToMSG(called, *msg, elementid::CalledDeviceType, elementid::CalledDeviceID);
        cstaevent::SetStateAndCause(*msg, lcs, cause);
        frame.Distribute(*msg);
    }
    frame.Finish("network reached");
}

// ---------------------------------------------------------------- agent greeting

void CTIApplication::ProcessCallAgentGreetingEvent(const CSTAMessage& m) {
    CallEventFrame frame(*this, m, "ProcessCallAgentGreetingEvent");
    const ConnectionID connection = cstaevent::MainConnection(m);
    const uint8_t* body = m.Record().EventBody();
    // One byte longer than the field and zero-filled, so the fixed-size greeting type copied in is
    // always terminated.
    char greetingType[cstabody::kGreetingTypeSize + 1] = {};
    std::memcpy(greetingType, body + cstabody::kGreetingType, cstabody::kGreetingTypeSize);
    // Both codes are kept unsigned; eventCode is later narrowed to 16 bits for its element.
    const auto eventCode = static_cast<uint32_t>(BodyWord(m, cstabody::kGreetingEventCode));
    const auto peripheralError = static_cast<uint32_t>(BodyWord(m, cstabody::kGreetingPeripheralErrorCode));

    CSTAExtendedDeviceID id;
    // The agent device is looked up by the connection's own device text and type, copied one byte
    // short of the field.
    std::memcpy(id.deviceID, connection.deviceID, sizeof id.deviceID - 1);
    id.deviceIDType = static_cast<int32_t>(connection.deviceIDType);
    CTICSTADevice* device = frame.FindDevice(id, "agentGreetingEvent");
    // The greeting is dropped, with a trace, when no device matches. It is also dropped when the
    // device has no agent, because the message needs the agent's ID.
    if (device == nullptr) {
        EMSTraceMessage("*** ProcessCallAgentGreetingEvent - AgentDevice (PID=%d DeviceID=%s DeviceType=%s "
                        "DeviseStatus=%d) not found, Event dropped ***",
                        static_cast<int>(m.PeripheralID()), id.deviceID,
                        cstatrace::CSTADeviceIDTypeText(id.deviceIDType).c_str(), id.deviceIDStatus);
        return;
    }
    Agent* agent = device->GetAgent();
    if (agent == nullptr) {
        EMSTraceMessage("*** ProcessCallAgentGreetingEvent - PID=%d DeviceID=%s is not associated with any agent, "
                        "Event dropped***",
                        static_cast<int>(m.PeripheralID()), id.deviceID);
        return;
    }
    // Nothing is built or sent while the MDSIO server is not active.
    if (MDSIO::IsServerActive() == 0) return;
    // This event is built directly rather than through a CallEventFrame, with monitor ID 0 and the
    // connection fields set by hand.
    CallAgentGreetingEventMSG msg;
    msg.SetUINT(elementid::MonitorID, 0);
    msg.SetUINT(elementid::CTIPeripheralID, m.PeripheralID());
    CopyConnectionIDToMSG(connection, msg, elementid::ConnectionDeviceIDType, elementid::ConnectionDeviceID);
    msg.SetUINT(elementid::ConnectionCallID, static_cast<uint32_t>(connection.callID));
    msg.SetUSHORT(elementid::EventCode, static_cast<uint16_t>(eventCode));
    msg.SetUINT(elementid::PeripheralErrorCode, peripheralError);
    msg.SetSTRINGMax(elementid::GreetingType, greetingType);
    msg.SetSTRINGMax(elementid::AgentID, agent->GetAgentID());
    // A message that fails validation is sent to neither the session nor the device.
    if (!ValidateMessage("ProcessCallAgentGreetingEvent", msg)) return;
    (void)SessionProtocol::WriteMSG(connection.deviceID, static_cast<int32_t>(m.PeripheralID()), msg,
                                    SessionProtocol::DistributeAllEvents);
    device->WriteMSG(msg, nullptr);
}
