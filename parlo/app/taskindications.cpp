// OPC's indications beside the calls: the pre-route indication, the three device-target
// indications (a call about to reach a desktop, one that will not, an instrument out of or
// back in service), the half-hour time notification and OPC's answer to the stale-call audit;
// and the client's word that it stopped sending requests to this side.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "nuvlib/ems.h"
#include "opcmsg/taskmsgs.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/resultcodes.h"
#include "parlo/app/taskcontext.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/validate.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/session.h"

namespace el = elementid;

namespace {

constexpr int32_t kNoTrunkGroup = -1;       // traced when the indication has none
constexpr int32_t kDefaultTaskDomain = 1;   // pre-call and abort without an instrument: not sent
constexpr uint32_t kNoSkillGroup = 0xFFFFFFFF;
constexpr uint32_t kPriorityNone = 0x80;    // a top byte that means no priority
// System event IDs placed in SystemEventID by SetSystemEventHead.
constexpr uint32_t kHalfHourChange = 9, kInstrumentOutOfService = 10, kInstrumentBackInService = 11;
constexpr uint16_t kNoEventDevice = 0xFFFF;
constexpr size_t kMaxEnabledServices = 32;  // the event's occurrences
// Instruments and source devices are cut to this many characters before a device copy or a call
// lookup. An instrument of 70 characters becomes its first 63.
constexpr size_t kMaxDeviceID = 63;
// The selector passed to Call::FindCall, chosen by the answer's Active flag.
constexpr int kSelectActive = 1, kSelectNotActive = 3;

// The trace mask is read again on every call, so a change takes effect with the next indication.
bool Proc6() { return (EMSGetTraceMask() & tracebit::TR_PROC_6) != 0; }
int D(uint32_t v) { return static_cast<int>(v); }

// A malformed body is traced with the handler's name and then dropped.
bool Accepted(const OPCBodyResult& parsed, const char* handler) {
    if (parsed.ok) return true;
    EMSTraceMessage("*** CTIApplication::%s - malformed body dropped: %s", handler, parsed.Text().c_str());
    return false;
}

// An empty call variable is left out of the message, not set empty. Variable i goes to
// CallVariable1 + i.
void SetCallVariables(BaseMSG& msg, const OPCTaskCallVariables& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (!v[i].empty()) msg.SetSTRINGMax(el::CallVariable1 + static_cast<uint32_t>(i), v[i]);
}

void SetIfNotEmpty(BaseMSG& msg, uint32_t element, const std::string& text) {
    if (!text.empty()) msg.SetSTRINGMax(element, text);
}

// The router call key: day and call ID are required by the pre-call events, so a key of
// 0, 0, 0 (none) goes as zeros without its sequence number, or the event would reach nobody.
void SetRouterCallKey(BaseMSG& msg, uint32_t day, uint32_t callID, uint32_t sequence) {
    msg.SetUINT(el::RouterCallKeyDay, day);
    msg.SetUINT(el::RouterCallKeyCallID, callID);
    // Only the key 0, 0, 0 drops the sequence number. Day 0, call ID 0 and sequence 5 sets all
    // three.
    if (day != 0 || callID != 0 || sequence != 0) msg.SetUINT(el::RouterCallKeySequenceNum, sequence);
}

// The monitors of the instrument's device (created when new); nothing for an empty one.
void ToInstrumentMonitors(BaseMSG& msg, uint32_t peripheralID, const std::string& instrument, bool definity,
                          const char* label) {
    // An empty instrument reaches no device and creates none.
    if (instrument.empty()) return;
    CSTAExtendedDeviceID id;
    model::CopyDeviceID(id.deviceID, instrument.substr(0, kMaxDeviceID).c_str());
    // The server lock is held across the find-or-create and the write.
    model::ServerLockGuard guard(model::ServerLock(), label);
    if (CTICSTADevice* device = FindOrCreateCTICSTADevice(peripheralID, &id, "", label, definity, true))
        device->WriteMSG(msg, nullptr);
}

void SetSystemEventHead(SystemEventMSG& msg, uint32_t id, uint32_t arg1, uint32_t arg2) {
    // Every system event carries the app server port's PG status and time, arg3 0, and no event
    // device.
    AppServerPort& port = GetAppServerPort();
    msg.SetUINT(el::PGStatus, static_cast<uint32_t>(port.GetPGStatus()));
    msg.SetUINT(el::CCTimestamp, static_cast<uint32_t>(port.GetPGTime()));
    msg.SetUINT(el::SystemEventID, id);
    msg.SetUINT(el::SystemEventArg1, arg1);
    msg.SetUINT(el::SystemEventArg2, arg2);
    msg.SetUINT(el::SystemEventArg3, 0);
    msg.SetUSHORT(el::EventDeviceType, kNoEventDevice);
}

}  // namespace

void CTIApplication::ProcessPreRouteIndication(const uint8_t* body, size_t length) {
    OPCPreRouteInd e;
    if (!Accepted(ParsePreRouteInd(body, length, &e), "ProcessPreRouteIndication")) return;
    const bool traced = Proc6();
    if (traced) {
        // The trace shows the last trunk group of the indication, or -1 when it has none.
        const int32_t trunkGroup =
            e.TrunkGroups.empty() ? kNoTrunkGroup : static_cast<int32_t>(e.TrunkGroups.back().Number);
        EMSTraceMessage("CALL_PRE_ROUTE_IND - TG=%d DNIS=%s RouterCallKey=%d %d ANI=%s CED=%s", trunkGroup,
                        e.DNIS.c_str(), D(e.RouterCallKeyDay), D(e.RouterCallKeyCallID), e.ANI.c_str(), e.CED.c_str());
        if (IsPeriphVariablesTraceOn()) {
            const auto& v = e.CallVariable;
            EMSTraceMessage("                     Var1=%s Var2=%s Var3=%s Var4=%s Var5=%s \t\t\t\tVar6=%s Var7=%s "
                            "Var8=%s Var9=%s Var10=%s",
                            v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(), v[5].c_str(),
                            v[6].c_str(), v[7].c_str(), v[8].c_str(), v[9].c_str());
        }
    }
    // The context is loaded, and traced when asked, before the active check. On an inactive server
    // it is traced and then discarded.
    const TaskContext context(e.ECC, traced && IsECCVariablesTraceOn());
    if (!MDSIO::IsServerActive()) return;
    CallTranslationRouteEventMSG msg(IsECCVariablesTraceOn(), IsPeriphVariablesTraceOn());
    SetIfNotEmpty(msg, el::ANIField, e.ANI);
    SetIfNotEmpty(msg, el::DNISField, e.DNIS);
    SetIfNotEmpty(msg, el::DialedNumberField, e.DialedNumber);
    SetIfNotEmpty(msg, el::CEDField, e.CED);
    // Unlike the device-target events, a pre-route event with key 0, 0, 0 leaves out all three key
    // fields.
    if (e.RouterCallKeyDay != 0 || e.RouterCallKeyCallID != 0 || e.RouterCallKeySequenceNum != 0) {
        msg.SetUINT(el::RouterCallKeyDay, e.RouterCallKeyDay);
        msg.SetUINT(el::RouterCallKeyCallID, e.RouterCallKeyCallID);
        msg.SetUINT(el::RouterCallKeySequenceNum, e.RouterCallKeySequenceNum);
    }
    SetCallVariables(msg, e.CallVariable);
    // Sets both counts and, when it fits, the context.
    context.Put(msg, "ProcessPreRouteIndication");
    if (ValidateMessage("ProcessPreRouteIndication", msg))
        (void)SessionProtocol::WriteMSG(nullptr, -1, msg, SessionProtocol::DistributeAllEventsAndPeripheralMonitor);
}

void CTIApplication::ProcessDeviceTargetPreCallIndication(const uint8_t* body, size_t length) {
    OPCDeviceTargetPreCallInd e;
    if (!Accepted(ParseDeviceTargetPreCallInd(body, length, &e), "ProcessDeviceTargetPreCallIndication")) return;
    std::string serviceText;
    // Each service type is followed by a space. Types 3 and 7 give "3 7 ", which the trace shows
    // as [ 3 7 ].
    for (uint16_t type : e.EnabledServices) serviceText += std::to_string(type) + " ";
    const bool traced = Proc6();
    if (traced) {
        EMSTraceMessage("DEVICE_TARGET_PRE_CALL_IND - Instrument=%s RouterCallKey=%d %d %d NetworkTargetID=%d "
                        "SvSkTargID=%d(%d) SkGroupSkTarID=%d(%d) AgSkTargID=%d ANI=%s CED=%s CallTypeID=%ld "
                        "PreCallInvokeID=%ld ProtocolReferenceGUID=%s NumEnabledServices=%ld "
                        "EnabledServiceTypes=[ %s] TESSALYConfigParam=%s",
                        e.AgentInstrument.c_str(), D(e.RouterCallKeyDay), D(e.RouterCallKeyCallID),
                        D(e.RouterCallKeySequenceNum), D(e.NetworkTargetID), D(e.ServiceSkillTargetID),
                        D(e.ServiceNumber), D(e.SkillGroupSkillTargetID), D(e.SkillGroupNumber), e.AgentSkillTargetID,
                        e.ANI.c_str(), e.CED.c_str(), static_cast<long>(e.CallTypeID),
                        static_cast<long>(e.PreCallInvokeID), e.ProtocolReferenceGUID.c_str(),
                        static_cast<long>(e.EnabledServices.size()), serviceText.c_str(),
                        e.TESSALYConfigParam.c_str());
        if (IsPeriphVariablesTraceOn()) {
            const auto& v = e.CallVariable;
            EMSTraceMessage("Var1=%s Var2=%s Var3=%s Var4=%s Var5=%s Var6 = %s Var7 = %s Var8 = %s Var9 = %s "
                            "Var10 = %s",
                            v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(), v[5].c_str(),
                            v[6].c_str(), v[7].c_str(), v[8].c_str(), v[9].c_str());
        }
    }
    const TaskContext context(e.ECC, traced && IsECCVariablesTraceOn());
    if (!MDSIO::IsServerActive()) return;
    // With no instrument in domain 1 nothing is sent. With no instrument in another domain the
    // event still goes to sessions but reaches no instrument monitor.
    if (e.AgentInstrument.empty() && e.MRDomainID == kDefaultTaskDomain) return;

    AgentPreCallEventMSG msg(IsECCVariablesTraceOn(), IsPeriphVariablesTraceOn());
    msg.SetUINT(el::MonitorID, 0);
    msg.SetUINT(el::ServiceNumber, e.ServiceNumber);
    msg.SetUINT(el::ServiceID, e.ServiceSkillTargetID);
    msg.SetUINT(el::AgentSkillTargetID, static_cast<uint32_t>(e.AgentSkillTargetID));
    {
        // The lock covers only the agent lookup and the copy of its ID. An unknown agent leaves
        // AgentID unset.
        model::ServerLockGuard guard(model::ServerLock(), "ProcessDeviceTargetPreCallIndication");
        if (const Agent* agent =
                Agent::FindAgentBySkillTargetID(static_cast<int32_t>(e.PeripheralID), e.AgentSkillTargetID))
            msg.SetSTRINGMax(el::AgentID, agent->GetAgentID());
    }
    // A word of 0x05000012 sends number 18 and priority 5. A word of 0x80000012 sends 18 and
    // priority 0. 0xFFFFFFFF goes as it is, with priority 0.
    if (e.SkillGroupNumber != kNoSkillGroup) {
        const uint32_t priority = e.SkillGroupNumber >> 24;
        msg.SetUINT(el::SkillGroupNumber, e.SkillGroupNumber & 0x00FFFFFF);
        msg.SetUSHORT(el::SkillGroupPriority, static_cast<uint16_t>(priority == kPriorityNone ? 0 : priority));
    } else {
        msg.SetUINT(el::SkillGroupNumber, kNoSkillGroup);
        msg.SetUSHORT(el::SkillGroupPriority, 0);
    }
    msg.SetUINT(el::SkillGroupID, e.SkillGroupSkillTargetID);
    msg.SetINT(el::MRDID, e.MRDomainID);
    msg.SetSTRINGMax(el::AgentInstrument, e.AgentInstrument);
    SetRouterCallKey(msg, e.RouterCallKeyDay, e.RouterCallKeyCallID, e.RouterCallKeySequenceNum);
    SetIfNotEmpty(msg, el::ANIField, e.ANI);
    SetIfNotEmpty(msg, el::DialedNumberField, e.DialedNumber);
    SetIfNotEmpty(msg, el::CEDField, e.CED);
    SetCallVariables(msg, e.CallVariable);
    context.Put(msg, "ProcessDeviceTargetPreCallIndication");
    msg.SetUINT(el::FltCallTypeID, e.CallTypeID);
    msg.SetUINT(el::PreCallInvokeID, e.PreCallInvokeID);
    SetIfNotEmpty(msg, el::ProtocolReferenceGUID, e.ProtocolReferenceGUID);
    SetIfNotEmpty(msg, el::TessalyConfigId, e.TESSALYConfigParam);
    // The count says what the event carries: at most its occurrences.
    const size_t services = std::min(e.EnabledServices.size(), kMaxEnabledServices);
    msg.SetUSHORT(el::NumOfEnabledServices, static_cast<uint16_t>(services));
    for (size_t i = 0; i < services; ++i)
        msg.SetUSHORT(el::FltEnabledServices, e.EnabledServices[i], static_cast<uint32_t>(i));
    if (!ValidateMessage("ProcessDeviceTargetPreCallIndication", msg)) return;
    (void)SessionProtocol::WriteMSG(nullptr, -1, msg, SessionProtocol::DistributeAllEvents);
    ToInstrumentMonitors(msg, e.PeripheralID, e.AgentInstrument,
                         IsDefinityPeripheralType(GetPeripheralType(e.PeripheralID)), "DevTgtPreCall");
}

void CTIApplication::ProcessDeviceTargetAbortIndication(const uint8_t* body, size_t length) {
    OPCDeviceTargetAbortInd e;
    if (!Accepted(ParseDeviceTargetAbortInd(body, length, &e), "ProcessDeviceTargetAbortIndication")) return;
    if (Proc6())
        EMSTraceMessage("DEVICE_TARGET_ABORT_IND - Instrument=%s RouterCallKey=%d %d NetworkTargetID=%d",
                        e.AgentInstrument.c_str(), D(e.RouterCallKeyDay), D(e.RouterCallKeyCallID),
                        D(e.NetworkTargetID));
    if (!MDSIO::IsServerActive()) return;
    // The same rule as the pre-call indication: no instrument in domain 1 means no abort event.
    if (e.AgentInstrument.empty() && e.MRDomainID == kDefaultTaskDomain) return;
    AgentPreCallAbortEventMSG msg;
    msg.SetUINT(el::MonitorID, 0);
    msg.SetINT(el::MRDID, e.MRDomainID);
    msg.SetSTRINGMax(el::AgentInstrument, e.AgentInstrument);
    SetRouterCallKey(msg, e.RouterCallKeyDay, e.RouterCallKeyCallID, e.RouterCallKeySequenceNum);
    if (!ValidateMessage("ProcessDeviceTargetAbortIndication", msg)) return;
    (void)SessionProtocol::WriteMSG(nullptr, -1, msg, SessionProtocol::DistributeAllEvents);
    ToInstrumentMonitors(msg, e.PeripheralID, e.AgentInstrument,
                         IsDefinityPeripheralType(GetPeripheralType(e.PeripheralID)), "DevTgtAbort");
}

void CTIApplication::ProcessDeviceTargetOTSIndication(const uint8_t* body, size_t length) {
    OPCDeviceTargetOTSInd e;
    if (!Accepted(ParseDeviceTargetOTSInd(body, length, &e), "ProcessDeviceTargetOTSIndication")) return;
    if (Proc6())
        EMSTraceMessage("DEVICE_TARGET_OTS_IND - Instrument=%s %s NetworkTargetID=%d", e.AgentInstrument.c_str(),
                        e.InService != 0 ? "Back-In-Service" : "Out-Of-Service", D(e.NetworkTargetID));
    if (!MDSIO::IsServerActive()) return;
    SystemEventMSG msg;
    // A nonzero InService sends back-in-service, and otherwise out-of-service. Arg1 is the
    // peripheral ID and arg2 the network target ID.
    SetSystemEventHead(msg, e.InService != 0 ? kInstrumentBackInService : kInstrumentOutOfService, e.PeripheralID,
                       e.NetworkTargetID);
    SetIfNotEmpty(msg, el::CTIText, e.AgentInstrument);
    if (!ValidateMessage("ProcessDeviceTargetOTSIndication", msg)) return;
    (void)SessionProtocol::WriteMSG(nullptr, -1, msg, SessionProtocol::DistributeAllEvents);
    ToInstrumentMonitors(msg, e.PeripheralID, e.AgentInstrument,
                         IsDefinityPeripheralType(GetPeripheralType(e.PeripheralID)), "DevTgtOTS");
}

void CTIApplication::ProcessTimeNotificationEvent(const uint8_t* body, size_t length) {
    OPCTimeNotification e;
    if (!Accepted(ParseTimeNotification(body, length, &e), "ProcessTimeNotificationEvent")) return;
    if (Proc6()) {
        // Time is read as seconds since the epoch and traced as a UTC time of day.
        const time_t seconds = static_cast<time_t>(e.Time);
        struct tm parts {};
        gmtime_r(&seconds, &parts);
        char text[64];
        // strftime returns 0 when the text does not fit, and the trace then shows " UTC" alone.
        const size_t n = std::strftime(text, sizeof text, "%X", &parts);
        EMSTraceMessage("CTIApplication::ProcessTimeNotificationEvent - Time=%s NewHalfHour=%s",
                        (std::string(text, n) + " UTC").c_str(), e.NewHalfHour != 0 ? "TRUE" : "FALSE");
    }
    // The trace runs for every notification. The event is sent only at a new half hour on an
    // active server.
    if (e.NewHalfHour == 0 || !MDSIO::IsServerActive()) return;
    SystemEventMSG msg;
    SetSystemEventHead(msg, kHalfHourChange, 0, 0);
    if (ValidateMessage("ProcessTimeNotificationEvent", msg))
        (void)SessionProtocol::WriteMSG(nullptr, -1, msg, SessionProtocol::DistributeAllSessions);
}

void CTIApplication::ProcessValidateCallResponse(const uint8_t* body, size_t length) {
    OPCValidateCallResp r;
    if (!Accepted(ParseValidateCallResp(body, length, &r), "ProcessValidateCallResponse")) return;
    // A failed result is always traced; a success is traced only when tracing is on.
    if (IsCallstateTraceOn() || Proc6() || r.ResultCode != 0)
        EMSTraceMessage("VALIDATE_CALL_RESP: InvokeID=0x%x Periph=%d CallID=%s Dest=%s Active=%c ResultCode=%d (%s)",
                        r.InvokeID, D(r.PeripheralID),
                        CallMessageConnectionText(r.ConnectionCallID, r.SrcDeviceIDType, r.SrcDeviceID).c_str(),
                        CallMessageConnectionText(r.ConnectionCallID, r.DestDeviceIDType, r.DestDeviceID).c_str(),
                        r.Active != 0 ? 'T' : 'F', static_cast<int>(r.ResultCode), ResultCodeName(r.ResultCode));
    // The call is looked up by peripheral, connection call ID and source device. The source device
    // is cut to 63 characters, and the Active flag selects active or inactive calls.
    Call* call = Call::FindCall(r.PeripheralID, r.ConnectionCallID, static_cast<int32_t>(r.SrcDeviceIDType),
                                r.SrcDeviceID.substr(0, kMaxDeviceID).c_str(),
                                r.Active != 0 ? kSelectActive : kSelectNotActive);
    // An answer for a call that is no longer known changes nothing and counts nothing.
    if (call == nullptr) return;
    // On success the call is kept and its last event marked. On failure the call is traced, freed
    // and counted in the meter.
    if (r.ResultCode == 0) {
        call->SetLastEvent("CallValidated");
        return;
    }
    call->TraceCallState();
    // A private call is freed through FreeCall; any other call through Call::Free with true.
    if (call->IsPrivate())
        FreeCall(call, "ValidateCallResponse");
    else
        Call::Free(call, true);
    GetAppServerPort().UpdateMeter(meter::ValidateCallErrors, 1);
}

void CTIApplication::ProcessStoppingRequestsToThisSideInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    (void)received;
    // The message is released before the port handles the session's indication; the receipt time
    // is not used.
    msg.reset();
    GetAppServerPort().ProcessStoppingRequestsInd(sessionID);
}
