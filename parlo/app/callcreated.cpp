// OPC's call created and call data update messages: the call's data kept in step with OPC's,
// a private call taken over or released by its age, and CALL_DATA_UPDATE_EVENT with what
// changed.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/elementids.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/statuscodes.h"
#include "ctimsg/valuenames.h"
#include "nuvlib/ems.h"
#include "nuvlib/tracemeter.h"
#include "opcmsg/callmsgs.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/cstaintake.h"
#include "parlo/app/cstatrace.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/opclink/mdsio.h"
#include "platform/clock.h"

namespace {

// The CallType for which ProcessCallDataUpdate drops a party list hint without touching the call.
constexpr uint16_t kCallTypeOtherIn = 6;
// Compared with the call's source device ID type after a destination change; only with this type
// does a new destination count as a new identity for the call.
constexpr uint16_t kNoDevice = 0xFFFF;
constexpr size_t kCallTypePrefix = 9;     // "CALLTYPE_"
constexpr size_t kDispositionPrefix = 3;  // "CP_"

// Drops the first n characters, whatever they are. A name of n or fewer characters gives an empty
// string, not a pointer past its end; with n = 9 a 12-character name leaves its last 3 characters.
const char* WithoutPrefix(const char* name, size_t n) { return std::strlen(name) > n ? name + n : ""; }

// Gates the building of CALL_DATA_UPDATE_EVENTs. When this is false, both handlers still update
// the call but send nothing.
bool ServerActive() { return MDSIO::IsServerActive() != 0; }

// Lets the "IGNORED" traces and IsCallTracingOn follow the process trace mask as well as the call
// state trace setting.
bool TraceMaskProc6() { return (EMSGetTraceMask() & tracebit::TR_PROC_6) != 0; }

// The device ID type and ID as the call look-ups take them; a bad type becomes 0 with no ID.
void SanitizeCallDevice(uint32_t& type, std::string& id) {
    // One byte more than the limit leaves room for the terminator after a full-length ID.
    char text[kOPCCallDeviceIDLength + 1];
    // An ID longer than kOPCCallDeviceIDLength is cut to that length before sanitizing, so the
    // caller's string may come back shorter.
    const size_t n = id.size() < kOPCCallDeviceIDLength ? id.size() : kOPCCallDeviceIDLength;
    std::memcpy(text, id.data(), n);
    text[n] = '\0';
    // SanitizeDeviceID works on a signed type, so the type is passed through int32_t and written
    // back.
    int32_t t = static_cast<int32_t>(type);
    SanitizeDeviceID(t, text);
    type = static_cast<uint32_t>(t);
    id = text;
}

// "%X" of a time stamp in local time by the clock's bias.
std::string HistoryTimeText(uint32_t stamp) {
    // The bias in minutes becomes seconds and is subtracted. gmtime_r of the shifted value then
    // gives the local wall clock without the process's time zone. With a bias of 60 and a stamp of
    // 7200, the local value is 3600, which renders as one o'clock.
    const time_t local = static_cast<time_t>(static_cast<int64_t>(stamp) - plat::LocalBiasMinutes() * 60LL);
    struct tm parts {};
    gmtime_r(&local, &parts);
    char text[64];
    // strftime returns 0 when the text does not fit in 64 bytes, and the result is then an empty
    // string.
    const size_t n = std::strftime(text, sizeof text, "%X", &parts);
    return std::string(text, n);
}

// Prints only under the peripheral variables trace setting, and only the first ten call variables,
// as PV1 to PV10.
void TracePeriphVariables(const OPCCallData& d) {
    if (!CTIApplication::IsPeriphVariablesTraceOn()) return;
    const auto& v = d.CallVariable;
    EMSTraceMessage("PV1=%s PV2=%s PV3=%s PV4=%s PV5=%s PV6=%s PV7=%s PV8=%s PV9=%s PV10=%s", v[0].c_str(),
                    v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(), v[5].c_str(), v[6].c_str(),
                    v[7].c_str(), v[8].c_str(), v[9].c_str());
}

// Empty when the source device ID type is -1, because CallMessageConnectionText appends nothing
// for that type.
std::string SourceText(const OPCCallData& d) {
    return CTIApplication::CallMessageConnectionText(d.ConnectionCallID, d.SrcDeviceIDType, d.SrcDeviceID);
}
std::string DestText(const OPCCallData& d) {
    return CTIApplication::CallMessageConnectionText(d.ConnectionCallID, d.DestDeviceIDType, d.DestDeviceID);
}

// The texts a call message carries beside the call variables and UserToUser: the call's
// field, the message's and the event's element.
struct TextField {
    std::string Call::*call;
    std::string OPCCallData::*data;
    uint32_t element;
};
// Both the change check in UpdateCallFields and the first fill of a new call in ProcessCallCreated
// walk this table. A text added here takes part in both.
constexpr TextField kTextFields[] = {
    {&Call::m_ANI, &OPCCallData::ANI, elementid::ANIField},
    {&Call::m_DNIS, &OPCCallData::DNIS, elementid::DNISField},
    {&Call::m_DialedNumber, &OPCCallData::DialedNumber, elementid::DialedNumberField},
    {&Call::m_CED, &OPCCallData::CED, elementid::CEDField},
    {&Call::m_CallWrapupData, &OPCCallData::CallWrapupData, elementid::CallWrapupData},
    {&Call::m_CustomerPhoneNumber, &OPCCallData::CustomerPhoneNumber, elementid::CustomerPhoneNumber},
    {&Call::m_CustomerAccountNumber, &OPCCallData::CustomerAccountNumber, elementid::CustomerAccountNumber},
};

// UserToUser goes into the event as unspecified bytes with an explicit length, not through
// SetSTRINGMax like the other texts.
void SetUserToUser(BaseMSG& msg, const std::string& text) {
    msg.SetUNSPEC(elementid::UserToUserField, reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<int>(text.size()));
}

// CallType, CalledPartyDisposition, CampaignID, QueryRuleID, the texts, the router call key
// and the call variables: each that differs is copied to the call and, given a message, set
// in it (the four numbers the caller set already). An empty text over a set one differs too.
// True when any differed.
bool UpdateCallFields(Call* call, const OPCCallData& d, BaseMSG* msg) {
    // Starts false, so a message whose fields all match the call reports no change.
    bool changed = false;
    // The comma operator keeps the copy and the flag in one statement. These four numbers are not
    // set in msg here because SetUpdateHead already put them there.
    if (call->m_CallType != d.CallType) call->m_CallType = d.CallType, changed = true;
    if (call->m_CalledPartyDisposition != d.CalledPartyDisposition)
        call->m_CalledPartyDisposition = d.CalledPartyDisposition, changed = true;
    if (call->m_CampaignID != d.CampaignID) call->m_CampaignID = d.CampaignID, changed = true;
    if (call->m_QueryRuleID != d.QueryRuleID) call->m_QueryRuleID = d.QueryRuleID, changed = true;
    for (const TextField& f : kTextFields) {
        // Equal texts are skipped, so the event carries only the texts that changed.
        if (call->*f.call == d.*f.data) continue;
        call->*f.call = d.*f.data;
        if (msg != nullptr) msg->SetSTRINGMax(f.element, d.*f.data);
        changed = true;
    }
    if (call->m_UserToUser != d.UserToUser) {
        call->m_UserToUser = d.UserToUser;
        if (msg != nullptr) SetUserToUser(*msg, d.UserToUser);
        changed = true;
    }
    // The three parts form one key. If any part differs, all three are copied and all three go
    // into the message.
    if (call->m_RouterCallKeyDay != d.RouterCallKeyDay || call->m_RouterCallKeyCallID != d.RouterCallKeyCallID ||
        call->m_RouterCallKeySequenceNum != d.RouterCallKeySequenceNum) {
        call->m_RouterCallKeyDay = d.RouterCallKeyDay;
        call->m_RouterCallKeyCallID = d.RouterCallKeyCallID;
        call->m_RouterCallKeySequenceNum = d.RouterCallKeySequenceNum;
        if (msg != nullptr) {
            msg->SetUINT(elementid::RouterCallKeyDay, d.RouterCallKeyDay);
            msg->SetUINT(elementid::RouterCallKeyCallID, d.RouterCallKeyCallID);
            msg->SetUINT(elementid::RouterCallKeySequenceNum, d.RouterCallKeySequenceNum);
        }
        changed = true;
    }
    // Element IDs run on from CallVariable1, so variable i goes to CallVariable1 + i; index 4, for
    // example, goes to CallVariable1 + 4.
    for (size_t i = 0; i < kOPCCallVariables; ++i) {
        if (call->m_CallVariable[i] == d.CallVariable[i]) continue;
        call->m_CallVariable[i] = d.CallVariable[i];
        if (msg != nullptr) msg->SetSTRINGMax(elementid::CallVariable1 + static_cast<uint32_t>(i), d.CallVariable[i]);
        changed = true;
    }
    return changed;
}

// The message's history entries into the call where they differ, each traced under call
// tracing. When any was set and a message is given, it carries the call's history (at most
// 16 entries) with NumCTIClients. True when any was set.
bool UpdateHistory(Call* call, const OPCCallData& d, BaseMSG* msg, bool tracing) {
    bool set = false;
    // Entries are matched by index, so the message's n-th entry is compared with the call's n-th.
    for (size_t n = 0; n < d.History.size(); ++n) {
        const OPCCallHistoryEntry& e = d.History[n];
        if (tracing)
            EMSTraceMessage("                  CTIClientHistory[%d] Timestamp:0x%x (%s) Signature:\"%s\"",
                            static_cast<int>(n), e.CTIClientTimestamp, HistoryTimeText(e.CTIClientTimestamp).c_str(),
                            e.CTIClientSignature.c_str());
        // An entry is skipped only when the call already has that index with the same stamp and
        // signature. An index past the call's list is always set, which grows it.
        if (n < call->m_CTIClientSignatures.size() && call->GetCTIClientTimestamp(n) == e.CTIClientTimestamp &&
            call->GetCTIClientSignature(n) == e.CTIClientSignature)
            continue;
        // The signature is set before the time stamp at the same index.
        call->SetCTIClientSignature(n, e.CTIClientSignature);
        call->SetCTIClientTimestamp(n, e.CTIClientTimestamp);
        set = true;
    }
    // Once anything changed, the whole history goes out and not just the changed entries, because
    // clients index the entries.
    if (set && msg != nullptr) {
        // A call with more signatures than kMaxCTIClients sends only the first kMaxCTIClients.
        // NumCTIClients counts what was sent.
        const size_t put = std::min<size_t>(call->m_CTIClientSignatures.size(), Call::kMaxCTIClients);
        for (size_t i = 0; i < put; ++i) {
            // The third argument is the entry's index, so each signature and time stamp takes its
            // own slot of the repeated element.
            msg->SetSTRINGMax(elementid::CTIClientSignature, call->GetCTIClientSignature(i), static_cast<uint32_t>(i));
            msg->SetUINT(elementid::CTIClientTimestamp, call->GetCTIClientTimestamp(i), static_cast<uint32_t>(i));
        }
        // Replaces the 0 that SetUpdateHead put in NumCTIClients.
        msg->SetUSHORT(elementid::NumCTIClients, static_cast<uint16_t>(put));
    }
    return set;
}

// The call's whole context into the event with its counts. A context the event cannot carry
// goes without values and with both counts 0, so the counts match what the event holds.
void PutECC(BaseMSG& msg, const std::vector<NameValueStruct>& list, int scalars, int arrays) {
    // The counts are set before the list is tried, so a successful SetECCList leaves them matching
    // the list.
    msg.SetUSHORT(elementid::NumNamedVariables, static_cast<uint16_t>(scalars));
    msg.SetUSHORT(elementid::NumNamedArrays, static_cast<uint16_t>(arrays));
    const int status = msg.SetECCList(list);
    // Status 0 means the list was accepted.
    if (status == 0) return;
    EMSTraceMessage("CallDataUpdateEventMSG:  Error setting ECC variables with error %s.  ECC variables removed "
                    "from message.",
                    StatusCodeName(status));
    msg.ClearECC();
    // Besides the trace, a context that was too large is reported to the application.
    if (status == E_CTI_TOO_MUCH_DATA) CTIApplication::ReportECCTooMuchData();
}

// The event takes the ECC and peripheral variables trace settings when it is built.
std::unique_ptr<CallDataUpdateEventMSG> NewDataUpdateEvent() {
    return std::make_unique<CallDataUpdateEventMSG>(CTIApplication::IsECCVariablesTraceOn(),
                                                    CTIApplication::IsPeriphVariablesTraceOn());
}

// The fields every CALL_DATA_UPDATE_EVENT of these handlers opens with: the call's identity
// as clients know it now, the message's call type and campaign data, no history and no
// context until they are set.
void SetUpdateHead(BaseMSG& msg, Call* call, const OPCCallData& d) {
    // These events are sent with MonitorID 0.
    msg.SetUINT(elementid::MonitorID, 0);
    msg.SetUINT(elementid::CTIPeripheralID, call->m_PeripheralID);
    msg.SetUSHORT(elementid::PeripheralType, static_cast<uint16_t>(ConvertPeripheralType(call->m_PeripheralType)));
    // Zero counts let an event without history or context still be complete. UpdateHistory and
    // PutECC overwrite them when they add entries.
    msg.SetUSHORT(elementid::NumCTIClients, 0);
    msg.SetUSHORT(elementid::NumNamedVariables, 0);
    msg.SetUSHORT(elementid::NumNamedArrays, 0);
    msg.SetUSHORT(elementid::CtiCallType, d.CallType);
    msg.SetUSHORT(elementid::CalledPartyDisposition, d.CalledPartyDisposition);
    msg.SetUINT(elementid::CampaignID, d.CampaignID);
    msg.SetUINT(elementid::QueryRuleID, d.QueryRuleID);
    // The Connection fields are taken from the call as it stands when this runs.
    // ProcessCallCreated calls it before ChangeCallID, so there they hold the old identity and the
    // New fields hold the message's.
    msg.SetUINT(elementid::ConnectionCallID, call->m_CallID);
    msg.SetUSHORT(elementid::ConnectionDeviceIDType, call->GetCallConnectionDeviceIDType());
    msg.SetSTRINGMax(elementid::ConnectionDeviceID, call->GetCallConnectionDeviceID());
}

// Carries the identity clients should use from this event on.
void SetNewIdentity(BaseMSG& msg, uint32_t callID, uint16_t type, const std::string& id) {
    msg.SetUINT(elementid::NewConnectionCallID, callID);
    msg.SetUSHORT(elementid::NewConnectionDeviceIDType, type);
    msg.SetSTRINGMax(elementid::NewConnectionDeviceID, id);
}

// The call is made with the source device as its own. The destination, the texts and the rest are
// left to the caller.
Call* AllocCall(const OPCCallData& d) {
    return Call::Alloc(d.PeripheralID, d.ConnectionCallID, static_cast<uint16_t>(d.SrcDeviceIDType),
                       d.SrcDeviceID.c_str(), static_cast<int16_t>(d.PeripheralType), d.CallType,
                       d.CalledPartyDisposition, d.CampaignID, d.QueryRuleID);
}

// Looks up the device by ID alone, with an empty name. The peripheral type decides the Definity
// flag, and origin labels where the device was asked for.
CTICSTADevice* FindOrCreateDevice(uint32_t peripheralID, const std::string& deviceID, uint16_t peripheralType,
                                  const char* origin) {
    CSTAExtendedDeviceID id;
    model::CopyDeviceID(id.deviceID, deviceID.c_str());
    return FindOrCreateCTICSTADevice(peripheralID, &id, "", origin,
                                     IsDefinityPeripheralType(static_cast<int16_t>(peripheralType)), true);
}

// Types are compared as uint16_t because the call keeps them in that width.
bool SourceDiffers(const Call* call, const OPCCallData& d) {
    return call->m_SrcDeviceIDType != static_cast<uint16_t>(d.SrcDeviceIDType) || call->m_SrcDeviceID != d.SrcDeviceID;
}
bool DestDiffers(const Call* call, const OPCCallData& d) {
    return call->m_DestDeviceIDType != static_cast<uint16_t>(d.DestDeviceIDType) ||
           call->m_DestDeviceID != d.DestDeviceID;
}

}  // namespace

// Either the call state trace setting or the process trace mask bit turns call tracing on.
bool CTIApplication::IsCallTracingOn() const { return IsCallstateTraceOn() || TraceMaskProc6(); }

std::string CTIApplication::CallMessageConnectionText(uint32_t callID, uint32_t deviceIDType,
                                                      const std::string& deviceID) {
    std::string text;
    // A device ID type of -1, once read as signed, marks no device and leaves the text empty.
    if (static_cast<int32_t>(deviceIDType) != -1)
        AppendConnectionIDText(text, static_cast<int32_t>(callID), static_cast<int32_t>(deviceIDType), deviceID.c_str());
    return text;
}

// ---------------------------------------------------------------- call created

void CTIApplication::ProcessCallCreated(const uint8_t* body, size_t length) {
    // Counts every call created message, including those dropped below.
    TraceMeterCount("Application: calls", "", "CTIAPPL", 3262, 1);
    OPCCallCreatedEvent d;
    // A body that does not parse drops the whole message before any call is looked up.
    if (const OPCBodyResult r = ParseCallCreatedEvent(body, length, &d); !r) {
        EMSTraceMessage("*** ProcessCallCreated - %s, dropped ***", r.Text().c_str());
        return;
    }
    const bool tracing = IsCallTracingOn();
    // The ECC trace setting counts only while call tracing is on.
    const bool traceECC = tracing && IsECCVariablesTraceOn();
    if (tracing) {
        EMSTraceMessage("CALL_CREATED%s: CallID=%s Dest=%s Periph=%d Type=%d(%s) ECCsize=%d Disposition=%d(%s) "
                        "CampaignID=%d QueryRuleID=%d TrunkGroup=%d DNIS:%s ANI:%s CED:%s Dialed=%s UserToUser=%s "
                        "Wrapup=%s CustomerPhoneNumber=%s CustomerAccountNumber=%s",
                        cstatrace::CTIHintText(static_cast<int32_t>(d.CTIHint)), SourceText(d).c_str(),
                        DestText(d).c_str(), static_cast<int>(d.PeripheralID), d.CallType,
                        WithoutPrefix(CallTypeName(d.CallType), kCallTypePrefix), static_cast<int>(d.ECC.size()),
                        d.CalledPartyDisposition,
                        WithoutPrefix(CalledPartyDispositionName(d.CalledPartyDisposition), kDispositionPrefix),
                        static_cast<int>(d.CampaignID), static_cast<int>(d.QueryRuleID),
                        static_cast<int>(d.TrunkGroup), d.DNIS.c_str(), d.ANI.c_str(), d.CED.c_str(),
                        d.DialedNumber.c_str(), d.UserToUser.c_str(), d.CallWrapupData.c_str(),
                        d.CustomerPhoneNumber.c_str(), d.CustomerAccountNumber.c_str());
        TracePeriphVariables(d);
    }
    // Sanitizing comes before the look-ups, so the searches and every ID copied to the call use
    // the sanitized form.
    SanitizeCallDevice(d.SrcDeviceIDType, d.SrcDeviceID);
    SanitizeCallDevice(d.DestDeviceIDType, d.DestDeviceID);
    AddPeripheral(d.PeripheralID, d.PeripheralType);

    // A call OPC creates may be one this server made for an agent's request already.
    Call* call = nullptr;
    // With no registry, or a limit below 1, no search is made and a new call is always allocated.
    const int maxPrivate = m_Registry != nullptr ? static_cast<int>(m_Registry->Dynamic(CTIRegistry::MaxPrivateCallsPerAgent)) : 0;
    if (maxPrivate >= 1) {
        // Search order: the source device, then the destination device. Then, when the peripheral
        // type has unique call IDs, the last call with this call ID, with device type -2 and an
        // empty ID.
        call = Call::FindCall(d.PeripheralID, d.ConnectionCallID, static_cast<int32_t>(d.SrcDeviceIDType),
                              d.SrcDeviceID.c_str(), 1);
        if (call == nullptr)
            call = Call::FindCall(d.PeripheralID, d.ConnectionCallID, static_cast<int32_t>(d.DestDeviceIDType),
                                  d.DestDeviceID.c_str(), 1);
        if (call == nullptr && Call::IsCallIDUnique(static_cast<int16_t>(d.PeripheralType)))
            call = Call::FindLastCall(d.PeripheralID, d.ConnectionCallID, -2, "", 1);
    }
    // A found call that is not private goes straight to the takeover below. A private one is
    // either freed or detached first.
    if (call != nullptr && call->IsPrivate()) {
        const int64_t delay = m_Registry != nullptr ? static_cast<int64_t>(m_Registry->Dynamic(CTIRegistry::PrivateCallReuseDelay)) : 0;
        // Age in seconds since the call's last event. With a delay of 5, a call last heard of 100
        // seconds ago is freed and a new one allocated, and one heard of 2 seconds ago is detached
        // and taken over.
        const int64_t age = plat::RealtimeNs() / 1000000000 - call->LastEventTime();
        if (age >= delay) {
            FreeCall(call, "CallCreated");
            call = nullptr;
        } else {
            // Detached, the call stays in place and is taken over with its identity and data
            // updated from the message.
            DetachPrivateCall(call);
        }
    }

    if (call == nullptr) {
        // New call: the message's data is stored directly and no event is sent.
        call = AllocCall(d);
        call->m_TrunkGroup = static_cast<int32_t>(d.TrunkGroup);
        call->SetDestDeviceID(static_cast<uint16_t>(d.DestDeviceIDType), d.DestDeviceID.c_str());
        call->m_RouterCallKeyDay = d.RouterCallKeyDay;
        call->m_RouterCallKeyCallID = d.RouterCallKeyCallID;
        call->m_RouterCallKeySequenceNum = d.RouterCallKeySequenceNum;
        // Only non-empty texts and variables are copied, so an empty one leaves whatever Alloc
        // gave the call.
        for (const TextField& f : kTextFields)
            if (!(d.*f.data).empty()) call->*f.call = d.*f.data;
        if (!d.UserToUser.empty()) call->m_UserToUser = d.UserToUser;
        for (size_t i = 0; i < kOPCCallVariables; ++i)
            if (!d.CallVariable[i].empty()) call->m_CallVariable[i] = d.CallVariable[i];
        // For a new call, the message's context becomes the call's context whole.
        if (!d.ECC.empty()) {
            (void)call->SetECCBinData(static_cast<int32_t>(d.ECC.size()), d.ECC.data());
            if (traceECC) call->TraceECC();
        }
        (void)UpdateHistory(call, d, nullptr, tracing);
        // A calling device connection is set up only for a source of type 0 whose ID is neither
        // empty nor "-1".
        if (d.SrcDeviceIDType == 0 && !d.SrcDeviceID.empty() && d.SrcDeviceID != "-1") {
            if (CTICSTADevice* device =
                    FindOrCreateDevice(d.PeripheralID, d.SrcDeviceID, d.PeripheralType, "CallCreated->callingDevice")) {
                bool changed = false;
                (void)SetConnection(device, call, 0, 1, static_cast<int32_t>(d.SrcDeviceIDType), d.SrcDeviceID.c_str(),
                                    "CallCreated:callingDev", changed);
            }
        }
        // A new call is reported with its first event.
        if (IsCallstateTraceOn()) call->TraceCallState();
        // Returns before any CALL_DATA_UPDATE_EVENT is built; the takeover path below is never
        // reached for a new call.
        return;
    }

    // Taken over: the differences go out.
    std::unique_ptr<CallDataUpdateEventMSG> msg = ServerActive() ? NewDataUpdateEvent() : nullptr;
    std::vector<NameValueStruct> ecc;
    int scalars = 0, arrays = 0;
    if (!d.ECC.empty()) {
        // Merged into the call's context, not put in its place.
        ExpandedCallContext incoming;
        // A read error is traced but not fatal: whatever incoming holds is still merged into the
        // call.
        if (const int code = incoming.SetECCBindata(static_cast<int32_t>(d.ECC.size()), d.ECC.data()); code != 0)
            EMSTraceMessage("*** ProcessCallCreated - error %d reading the call context of %d bytes ***", code,
                            static_cast<int>(d.ECC.size()));
        if (traceECC) (void)incoming.TraceByName();
        std::vector<NameValueStruct> list;
        (void)incoming.GetListByName(list);
        (void)call->SetECCData(list);
        (void)call->GetECCData(ecc, scalars, arrays);
    }
    if (msg) {
        // The head goes in before the identity changes. The Connection fields carry the call's old
        // identity, and the New fields carry the message's call ID and source.
        SetUpdateHead(*msg, call, d);
        SetNewIdentity(*msg, d.ConnectionCallID, static_cast<uint16_t>(d.SrcDeviceIDType), d.SrcDeviceID);
    }
    bool changed = false;
    // Checked before anything is copied. The connection found under the call's old source device
    // is moved to the message's source device while the server lock is held.
    if (call->m_CallID != d.ConnectionCallID || SourceDiffers(call, d)) {
        model::ServerLockGuard guard(model::ServerLock());
        if (CTICSTAConnection* c =
                call->FindConnectionByDeviceID(call->m_SrcDeviceIDType, call->m_SrcDeviceID.c_str(), 1, true))
            c->SetOPCDevice(1, static_cast<int32_t>(d.SrcDeviceIDType), d.SrcDeviceID.c_str());
        changed = true;
    }
    // The trunk group is always overwritten and does not count as a change by itself.
    call->m_TrunkGroup = static_cast<int32_t>(d.TrunkGroup);
    // The source is copied to the call and counts as a change.
    if (SourceDiffers(call, d)) {
        call->SetSrcDeviceID(static_cast<uint16_t>(d.SrcDeviceIDType), d.SrcDeviceID.c_str());
        changed = true;
    }
    // A destination change is stored but does not make an event by itself.
    if (DestDiffers(call, d)) call->SetDestDeviceID(static_cast<uint16_t>(d.DestDeviceIDType), d.DestDeviceID.c_str());
    changed |= UpdateCallFields(call, d, msg.get());
    // Any incoming context counts as a change, even if merging it left the call's context as it
    // was.
    if (!d.ECC.empty()) {
        if (msg) PutECC(*msg, ecc, scalars, arrays);
        changed = true;
    }
    changed |= UpdateHistory(call, d, msg.get(), tracing);
    // An event is written only on an active server, only when something changed, and only when the
    // message validates.
    if (msg && changed && ValidateMessage("ProcessCallCreated", *msg)) call->WriteMSG(*msg, false, true);
    // Re-evaluated against the call's fields as they now stand, after the event has gone out with
    // the old identity in its Connection fields.
    if (call->m_CallID != d.ConnectionCallID || SourceDiffers(call, d))
        call->ChangeCallID(d.ConnectionCallID, static_cast<uint16_t>(d.SrcDeviceIDType), d.SrcDeviceID.c_str(),
                           static_cast<uint16_t>(d.DestDeviceIDType), d.DestDeviceID.c_str());
    if (IsCallstateTraceOn()) call->TraceCallState();
}

// ---------------------------------------------------------------- call data update

void CTIApplication::ProcessCallDataUpdate(const uint8_t* body, size_t length) {
    OPCCallDataUpdateEvent d;
    // A body that does not parse is dropped before any call look-up.
    if (const OPCBodyResult r = ParseCallDataUpdateEvent(body, length, &d); !r) {
        EMSTraceMessage("*** ProcessCallDataUpdate - %s, dropped ***", r.Text().c_str());
        return;
    }
    const bool tracing = IsCallTracingOn();
    const bool active = d.Active != 0;
    if (tracing) {
        EMSTraceMessage(
            "CALL_DATA_UPDATE%s: CID=%s Dest=%s Active=%c Periph=%d ECCsize=%d CallType=%d(%s) CPDisposition=%d(%s) "
            "TrunkGroup=%d RouterCallKey=%d %d CampaignID=%d QueryRuleID=%d DNIS:%s ANI:%s CED:%s Dialed=%s "
            "CustPhone#=%s CustAccount#=%s SrcAgentExt=%s(%s) DestAgentExt=%s(%s)",
            cstatrace::CTIHintText(static_cast<int32_t>(d.CTIHint)), SourceText(d).c_str(), DestText(d).c_str(),
            active ? 'Y' : 'N', static_cast<int>(d.PeripheralID), static_cast<int>(d.ECC.size()), d.CallType,
            WithoutPrefix(CallTypeName(d.CallType), kCallTypePrefix), d.CalledPartyDisposition,
            WithoutPrefix(CalledPartyDispositionName(d.CalledPartyDisposition), kDispositionPrefix),
            static_cast<int>(d.TrunkGroup), static_cast<int>(d.RouterCallKeyDay),
            static_cast<int>(d.RouterCallKeyCallID), static_cast<int>(d.CampaignID),
            static_cast<int>(d.QueryRuleID), d.DNIS.c_str(), d.ANI.c_str(), d.CED.c_str(), d.DialedNumber.c_str(),
            d.CustomerPhoneNumber.c_str(), d.CustomerAccountNumber.c_str(), d.SrcAgentExtension.c_str(),
            cstatrace::CSTALocalConnectionStateText(d.SrcConnectionState), d.DestAgentExtension.c_str(),
            cstatrace::CSTALocalConnectionStateText(d.DestConnectionState));
        TracePeriphVariables(d);
    }
    // Conference party hints are dropped before the IDs are sanitized or any call is looked up.
    if (d.CTIHint == OPC_HINT_CONFERENCE_PARTY) {
        if (TraceMaskProc6()) EMSTraceMessage("ProcessCallDataUpdate - CONF PARTY IGNORED");
        return;
    }
    // A party list hint is dropped only for calls of type kCallTypeOtherIn; other call types go
    // on.
    if (d.CTIHint == OPC_HINT_PARTY_LIST && d.CallType == kCallTypeOtherIn) {
        if (TraceMaskProc6()) EMSTraceMessage("ProcessCallDataUpdate - PARTY LIST CHANGE IGNORED");
        return;
    }
    SanitizeCallDevice(d.SrcDeviceIDType, d.SrcDeviceID);
    SanitizeCallDevice(d.DestDeviceIDType, d.DestDeviceID);
    // The active flag picks the selector given to both FindCall look-ups: 1 when active, 3 when
    // not.
    const int selector = active ? 1 : 3;
    Call* call = Call::FindCall(d.PeripheralID, d.ConnectionCallID, static_cast<int32_t>(d.SrcDeviceIDType),
                                d.SrcDeviceID.c_str(), selector);
    if (call == nullptr)
        call = Call::FindCall(d.PeripheralID, d.ConnectionCallID, static_cast<int32_t>(d.DestDeviceIDType),
                              d.DestDeviceID.c_str(), selector);
    bool changed = false;
    // Not found: an inactive call is only traced and a transfer result is dropped. Any other
    // active call is allocated, and being new counts as a change.
    if (call == nullptr) {
        if (!active) {
            EMSTraceMessage("*** ProcessCallDataUpdate - Non-active CallID %s / %s on periph %d not found ***",
                            SourceText(d).c_str(), DestText(d).c_str(), static_cast<int>(d.PeripheralID));
            return;
        }
        if (d.CTIHint == OPC_HINT_TRANSFER_RESULT) {
            if (TraceMaskProc6()) EMSTraceMessage("ProcessCallDataUpdate - TRANSFER RESULT IGNORED");
            return;
        }
        EMSTraceMessage("*** ProcessCallDataUpdate - Active callID %s / %s on periph %d not found, creating new "
                        "call ***",
                        SourceText(d).c_str(), DestText(d).c_str(), static_cast<int>(d.PeripheralID));
        call = AllocCall(d);
        changed = true;
    }
    // Only a call clients know of hears of its changes.
    std::unique_ptr<CallDataUpdateEventMSG> msg =
        ServerActive() && call->IsReported() ? NewDataUpdateEvent() : nullptr;
    // The New fields start as the call's current identity. The block below overwrites the device
    // type and ID when source or destination move the identity.
    if (msg) SetNewIdentity(*msg, call->m_CallID, call->GetCallConnectionDeviceIDType(), call->GetCallConnectionDeviceID());

    // Copies are sanitized, so the message's own states stay as received.
    int32_t srcState = d.SrcConnectionState, destState = d.DestConnectionState;
    SanitizeLocalConnectionState(srcState);
    SanitizeLocalConnectionState(destState);
    // On a query response both sides' connections are brought in line with the message, the source
    // side first.
    if (d.CTIHint == OPC_HINT_QUERY_RESPONSE) {
        // The sides refer to the message's strings, so they stay valid only while d does, which is
        // within this block.
        struct Side {
            int32_t state, type;
            uint32_t deviceIDType;
            const std::string& deviceID;
            const std::string& extension;
            const char *connectionLabel, *extensionLabel;
            bool includeAlerting;
            std::string Call::*callExtension;
        };
        const Side sides[] = {
            {srcState, 1, d.SrcDeviceIDType, d.SrcDeviceID, d.SrcAgentExtension, "CallDataUpdt:srcConnection",
             "CallDataUpdt:srcAgentExt", false, &Call::m_SrcExtension},
            {destState, 2, d.DestDeviceIDType, d.DestDeviceID, d.DestAgentExtension, "CallDataUpdt:destConnection",
             "CallDataUpdt:destAgentExt", true, &Call::m_DestExtension},
        };
        for (const Side& s : sides) {
            const int32_t type = static_cast<int32_t>(s.deviceIDType);
            // Without an agent extension, a connection is added only for a non-empty device ID the
            // call has no connection for yet.
            if (s.extension.empty()) {
                if (!s.deviceID.empty() && call->FindConnectionByDeviceID(type, s.deviceID.c_str(), 1, true) == nullptr)
                    (void)call->UpdateConnection(s.state, s.type, type, s.deviceID.c_str(), s.connectionLabel,
                                                 s.includeAlerting);
                continue;
            }
            // With an extension, a device connection is made only when the call lacks one. The
            // extension is stored on the call either way.
            if (!call->HasDeviceConnection(s.extension.c_str())) {
                if (CTICSTADevice* device =
                        FindOrCreateDevice(d.PeripheralID, s.extension, d.PeripheralType, s.extensionLabel)) {
                    bool made = false;
                    (void)SetConnection(device, call, s.state, s.type, type, s.deviceID.c_str(), s.extensionLabel, made);
                }
            }
            call->*s.callExtension = s.extension;
        }
        // Only query responses mark the call's last event here.
        call->SetLastEvent("CallDataUpdate/QueryResponse");
        if (IsCallstateTraceOn()) call->TraceCallState();
    }

    std::vector<NameValueStruct> ecc;
    int scalars = 0, arrays = 0;
    // Unlike the takeover in ProcessCallCreated, the context replaces the call's rather than
    // merging into it.
    if (!d.ECC.empty()) {
        // The message's context replaces the call's.
        (void)call->SetECCBinData(static_cast<int32_t>(d.ECC.size()), d.ECC.data());
        if (tracing && IsECCVariablesTraceOn()) call->TraceECC();
        (void)call->GetECCData(ecc, scalars, arrays);
    }
    // The head comes after the query response handling but before the source and destination
    // updates, so its Connection fields hold the identity clients already know.
    if (msg) SetUpdateHead(*msg, call, d);
    // The trunk group is always overwritten and does not count as a change.
    call->m_TrunkGroup = static_cast<int32_t>(d.TrunkGroup);
    // A conference's identity is its reference connection's: its parties do not move it.
    if (call->ActiveConnections() < 3) {
        bool newIdentity = false;
        // A source of BLIND_CONNECTION keeps its ID unless the type differs. Any other source
        // follows the message's ID.
        if (call->m_SrcDeviceIDType != static_cast<uint16_t>(d.SrcDeviceIDType) ||
            (call->m_SrcDeviceID != "BLIND_CONNECTION" && call->m_SrcDeviceID != d.SrcDeviceID)) {
            call->SetSrcDeviceID(static_cast<uint16_t>(d.SrcDeviceIDType), d.SrcDeviceID.c_str());
            changed = newIdentity = true;
        }
        if (DestDiffers(call, d)) {
            call->SetDestDeviceID(static_cast<uint16_t>(d.DestDeviceIDType), d.DestDeviceID.c_str());
            // The destination is always stored, but it changes the identity only when the call's
            // source device ID type is kNoDevice.
            if (call->m_SrcDeviceIDType == kNoDevice) changed = newIdentity = true;
        }
        // The New device fields are replaced with the call's connection identity as it stands
        // after the update.
        if (newIdentity && msg) {
            msg->SetUSHORT(elementid::NewConnectionDeviceIDType, call->GetCallConnectionDeviceIDType());
            msg->SetSTRINGMax(elementid::NewConnectionDeviceID, call->GetCallConnectionDeviceID());
        }
    }
    changed |= UpdateCallFields(call, d, msg.get());
    if (!d.ECC.empty()) {
        if (msg) PutECC(*msg, ecc, scalars, arrays);
        changed = true;
    }
    changed |= UpdateHistory(call, d, msg.get(), tracing);
    // Nothing is sent when the server is inactive, the call is unreported, or nothing changed.
    if (!msg || !changed) return;
    // CED always goes out from the call's own field, whether it changed or not.
    msg->SetSTRINGMax(elementid::CEDField, call->m_CED);
    // The event is written only when the message validates.
    if (ValidateMessage("ProcessCallDataUpdate", *msg)) call->WriteMSG(*msg, false, true);
}
