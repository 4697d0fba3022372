// The application's dispatch of client and OPC messages, driven by dispatchtables.def, and
// the PG status handlers.
#include "parlo/app/appdispatch.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/names.h"
#include "ctimsg/statuscodes.h"
#include "ctimsg/valuenames.h"
#include "nuvlib/ems.h"
#include "opcmsg/agentmsgs.h"
#include "opcmsg/opcnames.h"
#include "opcmsg/opctypes.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/session.h"
#include "platform/clock.h"

namespace {

// Versions 1 through this value are accepted; a frame with version 0 or any higher version is
// refused by ProcessSessionMessage without an answer to the client.
constexpr uint32_t kMaxClientVersion = 24;
constexpr uint32_t kPGStatusEMS = 0x612EC007;
// SystemEventIDs the PG status report and SYSTEM_EVENT tell apart.
constexpr int32_t kPeripheralOnline = 3, kPeripheralOffline = 4, kTextMessage = 5,
                  kPGOffline = 6;

// One slot per type from 0 to the largest type of the rows: the row's index, or -1.
template <typename Row, size_t N>
constexpr size_t IndexSize(const std::array<Row, N>& rows) {
    // Starting at 0 keeps the size at least 1, so an empty row set still gets a one-slot index
    // holding -1. Example: types {2, 7, 5} give 8 slots.
    int32_t largest = 0;
    for (const Row& row : rows) largest = std::max(largest, row.type);
    return static_cast<size_t>(largest) + 1;
}
template <size_t Size, typename Row, size_t N>
constexpr std::array<int16_t, Size> IndexRows(const std::array<Row, N>& rows) {
    // Value-initialisation fills zeros, and 0 is a real row index, so every slot is reset to -1
    // before the rows are written.
    std::array<int16_t, Size> index{};
    for (auto& slot : index) slot = -1;
    // When two rows share a type, the later row's index overwrites the earlier one, so look-ups
    // find the last.
    for (size_t i = 0; i < N; ++i) index[static_cast<size_t>(rows[i].type)] = static_cast<int16_t>(i);
    return index;
}

}  // namespace

// ---------------------------------------------------------------- the tables

#define APP_CLIENT_FN_Built(handler) &CTIApplication::handler
#define APP_OPC_FN_Built(handler) &CTIApplication::handler
#define APP_OPC_FN_Ignored(handler) nullptr
#define APP_OPC_WHOLE_Body false
#define APP_OPC_WHOLE_Whole true

// Each table is built by including dispatchtables.def after defining the row macro that table
// reads. The state token picks the RowState and, through the APP_*_FN_ macros, the handler: a
// member pointer for Built, null for an ignored OPC row. The data token picks wholeData.
struct DispatchTables {
    static constexpr auto kClient = std::to_array<AppDispatch::ClientRow>({
#define CLIENT_ROW(name, handler, state)                                                   \
    {static_cast<int32_t>(CTIMsgType::name), #name, "CTIApplication::" #handler,            \
     AppDispatch::RowState::state, APP_CLIENT_FN_##state(handler)},
#include "parlo/app/dispatchtables.def"
    });
    static constexpr auto kOPC = std::to_array<AppDispatch::OPCRow>({
#define OPC_ROW(name, handler, state, data)                                                 \
    {static_cast<int32_t>(name), #name, "CTIApplication::" #handler, AppDispatch::RowState::state, \
     APP_OPC_WHOLE_##data, APP_OPC_FN_##state(handler)},
#include "parlo/app/dispatchtables.def"
    });
    // Both indexes are computed at compile time, so a look-up is a bounds check plus one array
    // read.
    static constexpr auto kClientIndex = IndexRows<IndexSize(kClient)>(kClient);
    static constexpr auto kOPCIndex = IndexRows<IndexSize(kOPC)>(kOPC);
};
using Tables = DispatchTables;

std::span<const AppDispatch::ClientRow> AppDispatch::ClientRows() { return Tables::kClient; }
std::span<const AppDispatch::OPCRow> AppDispatch::OPCRows() { return Tables::kOPC; }

// Types below 0 or past the index fall outside the table. Example: with 8 slots, type 8 returns
// null. Type 7 returns its row, or null if slot 7 holds -1.
const AppDispatch::ClientRow* AppDispatch::FindClientRow(int32_t type) {
    if (type < 0 || type >= static_cast<int32_t>(Tables::kClientIndex.size())) return nullptr;
    const int16_t i = Tables::kClientIndex[static_cast<size_t>(type)];
    return i < 0 ? nullptr : &Tables::kClient[static_cast<size_t>(i)];
}

const AppDispatch::OPCRow* AppDispatch::FindOPCRow(int32_t type) {
    if (type < 0 || type >= static_cast<int32_t>(Tables::kOPCIndex.size())) return nullptr;
    const int16_t i = Tables::kOPCIndex[static_cast<size_t>(type)];
    return i < 0 ? nullptr : &Tables::kOPC[static_cast<size_t>(i)];
}

// ---------------------------------------------------------------- client messages

AppDispatch::SessionInput AppDispatch::ProcessSessionMessage() {
    // The frame is owned here and freed on every return path. Its decoded message is moved out
    // first.
    std::unique_ptr<SessionMSG> frame = SessionProtocol::DequeueInputMessage();
    if (!frame) return SessionInput::None;
    const int32_t sessionID = static_cast<int32_t>(frame->SessionID());
    // The queue wait is clamped to INT32_MAX so that the cast to the meter's int32_t cannot go
    // negative.
    GetAppServerPort().UpdateMeter(meter::MessageQueue, static_cast<int32_t>(std::min<uint32_t>(frame->ElapsedSinceStamp(), INT32_MAX)));
    const int64_t started = plat::MonotonicNs();
    const uint32_t version = frame->ClientVersion();
    // A bad version is only traced and refused; the session gets no FAILURE_EVENT.
    if (version == 0 || version > kMaxClientVersion) {
        EMSTraceMessage("CTIApplication::ProcessSessionMessage() - The CTI Protocol version %d in the "
                        "message is invalid.",
                        static_cast<int>(version));
        return SessionInput::Refused;
    }
    const int32_t type = static_cast<int32_t>(frame->GetType());
    // The session layer decoded the frame once, when it read it.
    BaseMSGPtr msg = frame->TakeDecoded();
    if (!msg) {
        EMSTraceMessage("CTIApplication::ProcessSessionMessage - SessionID %d: %s without its decoded message, "
                        "dropped.",
                        static_cast<int>(sessionID), MsgTypeName(type));
        return SessionInput::Refused;
    }
    if (EMSGetTraceMask() & tracebit::TR_PROC_4) {
        EMSTraceMessage("CTIApplication::ProcessSessionMessage - SessionID %d: %s",
                        static_cast<int>(sessionID), MsgTypeName(type));
    }
    const CTIRegistry* registry = app_.GetRegistry();
    // With no registry, NIC-status failover counts as off, so failover never refuses a message.
    const bool nicFailover = registry != nullptr && registry->Dynamic(CTIRegistry::NICStatusBasedFailover) != 0;
    // This refusal passes false for the last argument, where the unknown-type refusal below passes
    // true. Per AppDispatch::SessionInput, only the unknown type fails the session.
    if (RefusedByFailover(nicFailover, GetAppServerPort().GetFailoverReported(), type)) {
        EMSTraceMessage("!WARNING! ProcessSessionMessage - Received MsgType=%d from SESSION-%d when Parlo failover "
                        "in progress",
                        static_cast<int>(type), static_cast<int>(sessionID));
        (void)SessionProtocol::SendFailureEventMSG(sessionID, E_CTI_UNSPECIFIED_FAILURE, false);
        return SessionInput::Refused;
    }
    const ClientRow* row = FindClientRow(type);
    if (row == nullptr) {
        // Not a type a client may send: the session goes.
        (void)SessionProtocol::SendFailureEventMSG(sessionID, E_CTI_UNSPECIFIED_FAILURE, true);
        UpdateMeterSince(meter::MessageProcessing, started);
        return SessionInput::Refused;
    }
    (app_.*(row->function))(sessionID, std::move(msg), frame->Stamp());
    UpdateMeterSince(meter::MessageProcessing, started);
    return SessionInput::Dispatched;
}

void AppDispatch::ProcessSessionFailedMsg(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    // The look-up and the failure are one step under the session layer's lock.
    const uint32_t status = msg->GetUINT(elementid::Status);
    if (EMSGetTraceMask() & tracebit::TR_PROC_4)
        EMSTraceMessage("ProcessSessionFailedMsg - sessionID %d, Status %s", static_cast<int>(sessionID),
                        StatusCodeName(static_cast<int32_t>(status)));
    // FailSessionByID does the look-up and the failure together. A missing session is traced only
    // when the default trace bit is set.
    if (!SessionProtocol::FailSessionByID(sessionID, status) && (EMSGetTraceMask() & tracebit::kDefault))
        EMSTraceMessage("ProcessSessionFailedMsg - sessionID %d not found", static_cast<int>(sessionID));
}

// ---------------------------------------------------------------- OPC messages

void AppDispatch::ProcessOPCMessage(int type, int length, const uint8_t* data) {
    const OPCRow* row = FindOPCRow(type);
    if (row == nullptr) {
        EMSFailMessage("*** CTIApplication::ProcessOPCMessage - Invalid OPC-CTI message type %d (%s) "
                       "received. ***",
                       type, OPCMessageTypeName(static_cast<uint32_t>(type)));
    }
    // An ignored row returns before the length check, so an ignored message of any length, even
    // one with null data, is consumed silently.
    if (row->state == RowState::Ignored) return;
    // Checking for at least 4 bytes also keeps the size_t subtraction below from wrapping.
    if (length < 4 || data == nullptr) {
        // Every OPC message carries the ServerNumber word.
        EMSTraceMessage("CTIApplication::ProcessOPCMessage - %s of %d bytes, dropped.", row->typeName,
                        length);
        return;
    }
    // Example: for a 20-byte message, a whole-data handler gets all 20 bytes, and a body handler
    // gets data+4 and 16 bytes.
    if (row->wholeData)
        (app_.*(row->function))(data, static_cast<size_t>(length));
    else
        (app_.*(row->function))(data + 4, static_cast<size_t>(length) - 4);
}

void AppDispatch::ProcessConfigMessage(const uint8_t* body, size_t length) {
    GetAppServerPort().ProcessConfigMessage(body, length);
}

void AppDispatch::ProcessPGStatusEvent(const uint8_t* body, size_t length) {
    OPCPGStatusEvent event;
    const OPCBodyResult parsed = ParsePGStatusEvent(body, length, &event);
    if (!parsed.ok) {
        EMSTraceMessage("CTIApplication::ProcessPGStatusEvent - malformed body of %d bytes, dropped.",
                        static_cast<int>(length));
        return;
    }
    AppServerPort& port = GetAppServerPort();
    // The PG and peripheral status are stored before the IsServerActive check, so they stay
    // current even when no SYSTEM_EVENT goes out.
    port.SetPGStatus(static_cast<int>(event.PGStatus));
    port.SetPeripheralStatus(event.SystemEventArg1, static_cast<int32_t>(event.SystemEventID));
    const int32_t id = static_cast<int32_t>(event.SystemEventID);
    std::string suffix;
    // Only peripheral online or offline events get " (PeripheralID n)", and only text events get
    // the text in parentheses; every other ID gets an empty suffix.
    if (id == kPeripheralOnline || id == kPeripheralOffline) {
        // BoundedSprintf writes at most 80 bytes, which holds the fixed text plus any int.
        char text[80];
        (void)BoundedSprintf(text, 80, " (PeripheralID %d)", static_cast<int>(event.SystemEventArg1));
        suffix = text;
    } else if (id == kTextMessage) {
        suffix = " (" + event.Text + ")";
    }
    EMSEvent0I3S(kPGStatusEMS, 0, 0, PGStatusEventName(id), suffix.c_str(),
                 PGStatusText(static_cast<int32_t>(event.PGStatus)));
    // The SYSTEM_EVENT to the sessions goes out only while the server is active; the report and
    // the stored status above do not depend on this check.
    if (!MDSIO::IsServerActive()) return;
    SystemEventMSG msg;
    msg.SetUINT(elementid::PGStatus, event.PGStatus);
    msg.SetUINT(elementid::CCTimestamp, static_cast<uint32_t>(port.GetPGTime()));
    msg.SetUINT(elementid::SystemEventID, event.SystemEventID);
    msg.SetUINT(elementid::SystemEventArg1, static_cast<uint32_t>(event.SystemEventArg1));
    msg.SetUINT(elementid::SystemEventArg2, static_cast<uint32_t>(event.SystemEventArg2));
    msg.SetUINT(elementid::SystemEventArg3, static_cast<uint32_t>(event.SystemEventArg3));
    msg.SetUSHORT(elementid::EventDeviceType, 0xFFFF);
    if (!event.Text.empty()) msg.SetSTRINGMax(elementid::CTIText, event.Text);
    if (ValidateMessage("ProcessPGStatusEvent", msg))
        (void)SessionProtocol::WriteMSG(nullptr, 0, msg, SessionProtocol::DistributeAllSessions);
}

void AppDispatch::ProcessPGFailure(const char* text) {
    if (!MDSIO::IsServerActive()) return;
    AppServerPort& port = GetAppServerPort();
    SystemEventMSG msg;
    // The low bit is ORed into the stored status for this event only (stored 4 gives 5). The
    // stored value itself is not changed.
    msg.SetUINT(elementid::PGStatus, static_cast<uint32_t>(port.GetPGStatus() | 1));
    msg.SetUINT(elementid::CCTimestamp, static_cast<uint32_t>(port.GetPGTime()));
    msg.SetUINT(elementid::SystemEventID, static_cast<uint32_t>(kPGOffline));
    msg.SetUINT(elementid::SystemEventArg1, 0);
    msg.SetUINT(elementid::SystemEventArg2, 0);
    msg.SetUINT(elementid::SystemEventArg3, 0);
    msg.SetUSHORT(elementid::EventDeviceType, 0xFFFF);
    // A null text is sent as an empty CTIText, so the element is always present, unlike in
    // ProcessPGStatusEvent.
    msg.SetSTRINGMax(elementid::CTIText, text ? text : "");
    if (ValidateMessage("ProcessPGFailure", msg)) (void)SessionProtocol::WriteMSG(nullptr, 0, msg, SessionProtocol::DistributeAllSessions);
}

// All three conditions must hold. failoverReported must be exactly 1. CLOSE_REQ is always let
// through so a client can still close. Example: (true, 1, CLOSE_REQ) returns false, and (true, 2,
// any type) returns false.
bool AppDispatch::RefusedByFailover(bool nicStatusBasedFailover, int failoverReported, int32_t type) {
    return nicStatusBasedFailover && failoverReported == 1 && type != static_cast<int32_t>(CLOSE_REQ);
}
