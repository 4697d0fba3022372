// The ARM messages a client with AGENT_REPORTING sends, relayed to OPC on one road driven by
// one row per message type, with the agent associations they leave and the client's answer
// to the maintenance request.
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/element.h"
#include "ctimsg/elementids.h"
#include "ctimsg/eventmasks.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "opcmsg/armagent.h"
#include "opcmsg/armagentinit.h"
#include "opcmsg/armapppath.h"
#include "opcmsg/armtask.h"
#include "opcmsg/armtasklist.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/model/agent.h"
#include "parlo/model/agentconfig.h"
#include "parlo/model/modelutil.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// A MAKE_AGENT_NOT_READY_REQ with this Reason never reaches OPC, because the NotReadyReason check
// answers it here.
constexpr int32_t kReasonAnsweredHere = 50045;   // not-ready reason the server answers itself
constexpr uint16_t kLogoutDispositionKept = 65;  // the one ZUR disposition a logout passes on
constexpr uint16_t kLogoutDispositionDefault = 40;
// These are the only ZURDisposition values an END_TASK_IND may carry; any other value is refused
// with E_CTI_INVALID_EVENT_CAUSE before anything is sent.
constexpr uint16_t kEndTaskDispositions[] = {15, 37, 38, 63};
// The MRD states in which an agent is not associated: logged out and unknown.
constexpr uint16_t kMRDStateLogout = agentstate::LOGOUT;
constexpr uint16_t kMRDStateUnknown = agentstate::UNKNOWN;

// One relayed message on its way: the session, the client's message and what the road
// works out for the builders.
struct Relay {
    // The InvokeID is read only when the element is found, so a message without one carries 0 as
    // its client invoke ID into every answer and ARM message.
    Relay(CTIApplication& a, ClientCB& c, int32_t s, BaseMSG& m)
        : app(a), client(c), sessionID(s), msg(m),
          clientInvokeID(m.FindElement(elementid::InvokeID, 0, false) != nullptr ? m.GetUINT(elementid::InvokeID)
                                                                                : 0) {}
    CTIApplication& app;
    ClientCB& client;
    int32_t sessionID;
    BaseMSG& msg;
    uint32_t clientInvokeID;
    int32_t armInvokeID = 0;  // requests: the new OPC invoke ID; indications: the client's
    int32_t pathID = -1;      // the ARM record's path, -1 without one
    std::string uii;          // the session's unique instance ID, empty without a session object
    // Filled only by the MergeECC check, when the message has named variables or arrays; eccData
    // and eccSize then describe the merged bytes, and an eccSize of 0 means no ECC is set.
    std::optional<ExpandedCallContext> ecc;
    const uint8_t* eccData = nullptr;
    int32_t eccSize = 0;
    // Filled by the MRDList check in message order, then read by the DesktopConnected builder and
    // by RunAfter.
    std::vector<int32_t> mrds;  // desktop connected: the MRDs the message holds
};

// ---- field readers of the client's message ----
int32_t Int(Relay& r, uint32_t e) { return r.msg.GetINT(e); }
// The unsigned value is reinterpreted as int32_t, so 0xFFFFFFFF is passed on to the builders as
// -1.
int32_t UInt(Relay& r, uint32_t e) { return static_cast<int32_t>(r.msg.GetUINT(e)); }
int32_t UShort(Relay& r, uint32_t e) { return r.msg.GetUSHORT(e); }
int32_t Bool(Relay& r, uint32_t e) { return r.msg.GetBOOL(e); }
CString Text(Relay& r, uint32_t e) { return ElementText(r.msg, e); }
// A text the client left out travels as the one-character marker.
CString TextOrMarker(Relay& r, uint32_t e) {
    // A string that is present but empty stays empty; only a missing element becomes
    // kARMTextLeftOut.
    const char* text = r.msg.GetSTRING(e);
    return text != nullptr ? CString(text) : kARMTextLeftOut;
}

// The three words of a task ID, as int32_t, in the order the setters take them.
struct TaskWords {
    int32_t a, b, c;
};
TaskWords Task(Relay& r, uint32_t e) {
    const BaseMSG::TaskIDWords t = r.msg.GetTaskID(e);
    return {static_cast<int32_t>(t.first), static_cast<int32_t>(t.second), static_cast<int32_t>(t.third)};
}
// Script selector, application strings, the ten call variables and the merged ECC.
template <class M>
void SetTaskTexts(M& m, Relay& r) {
    m.SetScriptSelector(TextOrMarker(r, el::ScriptSelector));
    m.SetApplicationString1(TextOrMarker(r, el::ApplicationString1));
    m.SetApplicationString2(TextOrMarker(r, el::ApplicationString2));
    // The ten call variables are read as std::string and converted one by one into the CString
    // array the setter takes.
    std::string variables[10];
    GetCallVariables(r.msg, variables);
    std::array<CString, 10> values;
    for (size_t i = 0; i < values.size(); ++i) values[i] = variables[i];
    m.SetCallVariables(values);
    // The merged ECC is set only when the MergeECC check produced bytes; otherwise the field is
    // left untouched.
    if (r.eccSize > 0) m.SetExpandedCallContext(r.eccSize, r.eccData);
}

using ARMPtr = std::unique_ptr<ARMMsgBase>;

// A message of class M with the fields the layouts share, each where M has it: InvokeID,
// MRDID and ZURAgentID from the request, the SessionID, ClientInvokeID and the unique
// instance ID. The builders below add each message's own fields; the bytes do not depend on
// the order in which fields are set.
template <class M>
std::unique_ptr<M> Make(Relay& r) {
    auto m = std::make_unique<M>();
    // Each requires-clause tests at compile time whether M has that setter, so a layout without
    // the field is never asked to set it. armInvokeID must already be set when a builder runs, and
    // RelayARMMessage sets it before calling build.
    if constexpr (requires { m->SetInvokeID(0); }) m->SetInvokeID(r.armInvokeID);
    if constexpr (requires { m->SetMRDID(0); }) m->SetMRDID(Int(r, el::MRDID));
    if constexpr (requires { m->SetZURAgentID(0); }) m->SetZURAgentID(Int(r, el::ZURAgentID));
    if constexpr (requires { m->SetSessionID(0); }) m->SetSessionID(r.sessionID);
    if constexpr (requires { m->SetClientInvokeID(0); })
        m->SetClientInvokeID(static_cast<int32_t>(r.clientInvokeID));
    if constexpr (requires { m->SetUniqueInstanceID(CString()); }) m->SetUniqueInstanceID(r.uii);
    return m;
}
// Messages of the shared fields alone: make agent not routable, override limit, pause,
// resume and wrap-up (with their task), the interrupt indications, get agent tasks, snapshot
// task, end agent init.
template <class M>
ARMPtr Plain(Relay& r) {
    auto m = Make<M>(r);
    // Only layouts that have a TaskID get one, taken from the message's TaskID element.
    if constexpr (requires { m->SetTaskID(0, 0, 0); }) {
        const TaskWords t = Task(r, el::TaskID);
        m->SetTaskID(t.a, t.b, t.c);
    }
    return m;
}

// ---- one builder per ARM layout with fields of its own ----
ARMPtr MediaLogin(Relay& r) {
    auto m = Make<ARMMediaLoginReqMsg>(r);
    m->SetAgentMode(UShort(r, el::AgentMode));
    m->SetIsAvailable(Bool(r, el::IsAvailable));
    m->SetMaxTaskLimit(UInt(r, el::MaxTaskLimit));
    m->SetMaxBeyondTaskLimit(UInt(r, el::MaxBeyondTaskLimit));
    // This is -1 when the session has no ARM record.
    m->SetApplicationPathID(r.pathID);
    m->SetAgentInfo(Text(r, el::AgentInfo));
    // The agent's peripheral and ID go into the record; the message's own PeripheralID, the
    // word before it and AgentID stay 0, 0 and empty.
    return m;
}
ARMPtr MediaLogout(Relay& r) {
    auto m = Make<ARMMediaLogoutIndMsg>(r);
    m->SetEventReasonCode(static_cast<uint16_t>(UShort(r, el::EventReasonCode)));
    // Only a disposition that is present and equal to 65 passes; an absent disposition or any
    // other value becomes 40. Example: if the client sends 12, OPC gets 40.
    const bool kept = r.msg.Present(el::FltZURDisposition) != 0 &&
                      r.msg.GetUSHORT(el::FltZURDisposition) == kLogoutDispositionKept;
    m->SetZURDisposition(kept ? kLogoutDispositionKept : kLogoutDispositionDefault);
    // An absent application disposition is sent as 0.
    m->SetApplicationDisposition(r.msg.Present(el::FltApplicationDisposition) != 0
                                     ? r.msg.GetUSHORT(el::FltApplicationDisposition)
                                     : uint16_t{0});
    return m;
}
ARMPtr MakeAgentRoutable(Relay& r) {
    auto m = Make<ARMMakeAgentRoutableIndMsg>(r);
    m->SetMaxTasks(UInt(r, el::MaxTasks));
    return m;
}
ARMPtr MakeAgentReady(Relay& r) {
    auto m = Make<ARMMakeAgentReadyIndMsg>(r);
    m->SetMakeRoutable(Bool(r, el::MakeRoutable));
    return m;
}
ARMPtr MakeAgentNotReady(Relay& r) {
    auto m = Make<ARMMakeAgentNotReadyReqMsg>(r);
    m->SetReason(Int(r, el::Reason));
    return m;
}
template <class M>
ARMPtr TaskIndication(Relay& r) {  // offer task, start task
    auto m = Plain<M>(r);
    // Plain returns the base pointer, and this cast goes back to the M that Plain<M> built.
    auto* t = static_cast<M*>(m.get());
    t->SetSkillGroupID(Int(r, el::ARMSkillGroupID));
    t->SetServiceID(Int(r, el::ARMServiceID));
    return m;
}
template <class M>
ARMPtr ApplicationTask(Relay& r) {  // offer and start application task
    auto m = Make<M>(r);
    const TaskWords t = Task(r, el::PreviousZURTaskID);
    m->SetPreviousZURTaskID(t.a, t.b, t.c);
    m->SetSkillGroupID(Int(r, el::ARMSkillGroupID));
    m->SetServiceID(Int(r, el::ARMServiceID));
    m->SetXferInWhileLoggedOut(Bool(r, el::XferInWhileLoggedOut));
    SetTaskTexts(*m, r);
    return m;
}
ARMPtr EndTask(Relay& r) {
    auto m = Plain<ARMEndTaskIndMsg>(r);
    auto* e = static_cast<ARMEndTaskIndMsg*>(m.get());
    // The disposition has already passed the EndDisposition check, so only 15, 37, 38 or 63 arrive
    // here; the end-task flag is always 1.
    e->SetZURDisposition(r.msg.GetUSHORT(el::ZURDisposition));
    e->SetApplicationDisposition(r.msg.GetUSHORT(el::ApplicationDisposition));
    e->SetEndTaskFlag(1);
    e->SetWrapupData(Text(r, el::WrapupData));
    e->SetApplicationData(Text(r, el::ApplicationData));
    return m;
}
ARMPtr ChangeMaxTaskLimit(Relay& r) {
    auto m = Make<ARMChangeMaxTaskLimitReqMsg>(r);
    m->SetMaxTasks(UInt(r, el::MaxTasks));
    return m;
}
ARMPtr UpdateTaskContext(Relay& r) {
    auto m = Make<ARMUpdateTaskContextIndMsg>(r);
    const TaskWords t = Task(r, el::TaskID);
    m->SetTaskID(t.a, t.b, t.c);
    SetTaskTexts(*m, r);
    return m;
}
ARMPtr BeginAgentInit(Relay& r) {
    auto m = Make<ARMBeginAgentInitIndMsg>(r);
    // The path ID comes from the client record itself, not from the ARM record as it does in
    // MediaLogin.
    m->SetApplicationPathID(static_cast<int32_t>(r.client.GetApplicationPathID()));
    return m;
}
ARMPtr AgentInit(Relay& r) {
    auto m = Make<ARMAgentInitReqMsg>(r);
    // The agent ID sent is the message's ZURAgentID.
    m->SetAgentID(Int(r, el::ZURAgentID));
    m->SetAgentMode(UShort(r, el::AgentMode));
    m->SetIsInterrupted(Bool(r, el::IsInterrupted));
    m->SetInterruptingMRDID(Int(r, el::InterruptingMRDID));
    m->SetInterruptingInvokeID(UInt(r, el::InterruptingInvokeID));
    m->SetIsNotReady(Bool(r, el::IsNotReady));
    m->SetMaxTaskLimit(UInt(r, el::MaxTaskLimit));
    m->SetMaxBeyondTaskLimit(UInt(r, el::MaxBeyondTaskLimit));
    m->SetAvailableDuration(UInt(r, el::AvailableDuration));
    m->SetLogonDuration(UInt(r, el::LogonDuration));
    m->SetNotReadyDuration(UInt(r, el::NotReadyDuration));
    m->SetRoutableDuration(UInt(r, el::RoutableDuration));
    m->SetNumTasks(UInt(r, el::NumTasks));
    m->SetAgentInfo(Text(r, el::AgentInfo));
    return m;
}
// Task init indication (its TaskID) and request (PreviousZURTaskID in the same place).
template <class M>
ARMPtr TaskInit(Relay& r) {
    auto m = Make<M>(r);
    // The request layout has PreviousZURTaskID and takes it from that element, while the
    // indication takes TaskID instead; all the other fields are the same for both.
    if constexpr (requires { m->SetPreviousZURTaskID(0, 0, 0); }) {
        const TaskWords t = Task(r, el::PreviousZURTaskID);
        m->SetPreviousZURTaskID(t.a, t.b, t.c);
    } else {
        const TaskWords t = Task(r, el::TaskID);
        m->SetTaskID(t.a, t.b, t.c);
    }
    m->SetAgentID(Int(r, el::ZURAgentID));
    m->SetSkillGroupID(Int(r, el::ARMSkillGroupID));
    m->SetServiceID(Int(r, el::ARMServiceID));
    m->SetPaused(Bool(r, el::Paused));
    m->SetTaskState(UInt(r, el::TaskState));
    m->SetOfferDuration(UInt(r, el::OfferDuration));
    m->SetBeginDuration(UInt(r, el::BeginDuration));
    m->SetInterruptDuration(UInt(r, el::InterruptDuration));
    m->SetPauseDuration(UInt(r, el::PauseDuration));
    m->SetWrapupDuration(UInt(r, el::WrapupDuration));
    m->SetApplicationRouted(Bool(r, el::ApplicationRouted));
    SetTaskTexts(*m, r);
    return m;
}
ARMPtr SetAppPathData(Relay& r) {
    auto m = Make<ARMSetAppPathDataIndMsg>(r);
    m->SetApplicationPathID(Int(r, el::ApplicationPathID));
    // Setters and element IDs are parallel arrays of ten, where index i pairs each setter with the
    // element of the same number, so a new text must be added to both at the same position.
    void (ARMSetAppPathDataIndMsg::*const setters[])(const CString&) = {
        &ARMSetAppPathDataIndMsg::SetApplicationText1, &ARMSetAppPathDataIndMsg::SetApplicationText2,
        &ARMSetAppPathDataIndMsg::SetApplicationText3, &ARMSetAppPathDataIndMsg::SetApplicationText4,
        &ARMSetAppPathDataIndMsg::SetApplicationText5, &ARMSetAppPathDataIndMsg::SetApplicationText6,
        &ARMSetAppPathDataIndMsg::SetApplicationText7, &ARMSetAppPathDataIndMsg::SetApplicationText8,
        &ARMSetAppPathDataIndMsg::SetApplicationText9, &ARMSetAppPathDataIndMsg::SetApplicationText10};
    const uint32_t elements[] = {el::ApplicationText1, el::ApplicationText2, el::ApplicationText3,
                                 el::ApplicationText4, el::ApplicationText5, el::ApplicationText6,
                                 el::ApplicationText7, el::ApplicationText8, el::ApplicationText9,
                                 el::ApplicationText10};
    for (size_t i = 0; i < std::size(elements); ++i) ((*m).*setters[i])(Text(r, elements[i]));
    return m;
}
ARMPtr AgentTasksRequest(Relay& r) {
    auto m = Make<ARMAgentTasksReqEventMSG>(r);
    m->SetApplicationPathID(r.pathID);
    // The flag is 1 when the client's service mask includes ALL_TASK_EVENTS, and 0 otherwise.
    m->SetSendTasksInAllMRDs((r.client.GetServiceMask() & servicemask::ALL_TASK_EVENTS) != 0 ? 1 : 0);
    m->SetDesktopConnectedFlag(Bool(r, el::DesktopConnectedFlag));
    return m;
}
ARMPtr DesktopConnected(Relay& r) {
    auto m = Make<ARMDesktopConnectedIndMSG>(r);
    // NumMRDs is the number of MRDs the MRDList check actually read, not the count the client
    // announced: announcing 5 with only 3 present sends 3.
    m->SetNumMRDs(static_cast<uint16_t>(r.mrds.size()));
    m->SetEventReasonCode(static_cast<uint16_t>(UShort(r, el::EventReasonCode)));
    m->SetApplicationPathID(r.pathID);
    m->SetMRDIDs(r.mrds);
    return m;
}

// ---- the table ----
enum class Kind : uint8_t { Request, Indication };
// How a session without AGENT_REPORTING, and a call context that does not merge, are answered.
enum class Refusal : uint8_t { FailureConf, FailureEvent, TasksBeginEnd };
// The handler's own checks before anything is allocated or sent.
enum class Check : uint8_t {
    None,
    MergeECC,        // the request's call context merged (FAILURE_CONF / FAILURE_EVENT with its status)
    EndDisposition,  // ZURDisposition 15, 37, 38 or 63, else 29
    NotReadyReason,  // reason 50045 answered here
    AppPathID,       // the session's own path, else FAILURE_RESP 25 / 208
    MRDList,         // desktop connected: the MRDs the message holds
    ARMClientInfo,   // agent tasks request: none answers with the immediate begin and end
};
enum class After : uint8_t { None, Logout, DesktopConnected };
// The ARM record's path is traced as missing for these (sent with -1 then).
enum class PathTrace : uint8_t { No, Yes };

// RelayARMMessage drives every step from one row. kind decides whether an OPC record and a new
// invoke ID are made, and refusal sets how failures are answered. check is the handler's own test,
// and pathTrace decides whether a missing ARM record is traced. agentInfo decides whether the
// record gets the agent's identity, after names the association work done after sending, and build
// makes the ARM message.
struct RelayRow {
    int32_t ctiType;
    const char* handler;
    Kind kind;
    Refusal refusal;
    Check check;
    PathTrace pathTrace;
    bool agentInfo;  // the record keeps the agent's identity (SetOPCReqAgentInfo)
    After after;
    ARMPtr (*build)(Relay&);
};

using K = Kind;
using R = Refusal;
using C = Check;
using A = After;
using P = PathTrace;
// The handler names are used only in traces. Each type should appear once, because FindRelayRow
// returns the first row that matches.
constexpr RelayRow kRelayRows[] = {
    {MEDIA_LOGIN_REQ, "ProcessMediaLoginReq", K::Request, R::FailureConf, C::None, P::Yes, true, A::None, MediaLogin},
    {MEDIA_LOGOUT_IND, "ProcessMediaLogoutInd", K::Indication, R::FailureConf, C::None, P::No, false, A::Logout,
     MediaLogout},
    {MAKE_AGENT_ROUTABLE_IND, "ProcessMakeAgentRoutableInd", K::Indication, R::FailureConf, C::None, P::No, false,
     A::None, MakeAgentRoutable},
    {MAKE_AGENT_NOT_ROUTABLE_REQ, "ProcessMakeAgentNotRoutableReq", K::Request, R::FailureConf, C::None, P::No, false,
     A::None, Plain<ARMMakeAgentNotRoutableReqMsg>},
    {MAKE_AGENT_READY_IND, "ProcessMakeAgentReadyInd", K::Indication, R::FailureConf, C::None, P::No, false, A::None,
     MakeAgentReady},
    {MAKE_AGENT_NOT_READY_REQ, "ProcessMakeAgentNotReadyReq", K::Request, R::FailureConf, C::NotReadyReason, P::No,
     true, A::None, MakeAgentNotReady},
    {OFFER_TASK_IND, "ProcessOfferTaskInd", K::Indication, R::FailureConf, C::None, P::No, false, A::None,
     TaskIndication<ARMOfferTaskIndMsg>},
    {OFFER_APPLICATION_TASK_REQ, "ProcessOfferApplicationTaskReq", K::Request, R::FailureConf, C::MergeECC, P::No,
     false, A::None, ApplicationTask<ARMOfferApplicationTaskReqMsg>},
    {START_TASK_IND, "ProcessStartTaskInd", K::Indication, R::FailureConf, C::None, P::No, false, A::None,
     TaskIndication<ARMStartTaskIndMsg>},
    {START_APPLICATION_TASK_REQ, "ProcessStartApplicationTaskReq", K::Request, R::FailureConf, C::MergeECC, P::No,
     false, A::None, ApplicationTask<ARMStartApplicationTaskReqMsg>},
    {PAUSE_TASK_IND, "ProcessPauseTaskInd", K::Indication, R::FailureConf, C::None, P::No, false, A::None,
     Plain<ARMPauseTaskIndMsg>},
    {RESUME_TASK_IND, "ProcessResumeTaskInd", K::Indication, R::FailureConf, C::None, P::No, false, A::None,
     Plain<ARMResumeTaskIndMsg>},
    {WRAPUP_TASK_IND, "ProcessWrapupTaskInd", K::Indication, R::FailureConf, C::None, P::No, false, A::None,
     Plain<ARMWrapupTaskIndMsg>},
    {END_TASK_IND, "ProcessEndTaskInd", K::Indication, R::FailureConf, C::EndDisposition, P::No, false, A::None,
     EndTask},
    {AGENT_INTERRUPT_ACCEPTED_IND, "ProcessAgentInterruptAcceptedInd", K::Indication, R::FailureConf, C::None, P::No,
     false, A::None, Plain<ARMAgentInterruptAcceptedIndMsg>},
    {AGENT_INTERRUPT_UNACCEPTED_IND, "ProcessAgentInterruptUnacceptedInd", K::Indication, R::FailureConf, C::None,
     P::No, false, A::None, Plain<ARMAgentInterruptUnacceptedIndMsg>},
    {AGENT_INTERRUPT_DONE_ACCEPTED_IND, "ProcessAgentInterruptDoneAcceptedInd", K::Indication, R::FailureConf,
     C::None, P::No, false, A::None, Plain<ARMAgentInterruptDoneAcceptedIndMsg>},
    {CHANGE_MAX_TASK_LIMIT_REQ, "ProcessChangeMaxTaskLimitReq", K::Request, R::FailureConf, C::None, P::No, false,
     A::None, ChangeMaxTaskLimit},
    {OVERRIDE_LIMIT_REQ, "ProcessOverrideLimitReq", K::Request, R::FailureConf, C::None, P::No, false, A::None,
     Plain<ARMOverrideLimitReqMsg>},
    {UPDATE_TASK_CONTEXT_IND, "ProcessUpdateTaskContextInd", K::Indication, R::FailureConf, C::MergeECC, P::No, false,
     A::None, UpdateTaskContext},
    {BEGIN_AGENT_INIT_IND, "ProcessBeginAgentInitInd", K::Indication, R::FailureConf, C::None, P::No, false, A::None,
     BeginAgentInit},
    {AGENT_INIT_REQ, "ProcessAgentInitReq", K::Request, R::FailureConf, C::None, P::No, false, A::None, AgentInit},
    {END_AGENT_INIT_IND, "ProcessEndAgentInitInd", K::Indication, R::FailureConf, C::None, P::No, false, A::None,
     Plain<ARMEndAgentInitIndMsg>},
    {TASK_INIT_IND, "ProcessTaskInitInd", K::Indication, R::FailureEvent, C::MergeECC, P::No, false, A::None,
     TaskInit<ARMTaskInitIndMsg>},
    {SET_APP_PATH_DATA_IND, "ProcessSetAppPathDataInd", K::Indication, R::FailureConf, C::AppPathID, P::No, false,
     A::None, SetAppPathData},
    {TASK_INIT_REQ, "ProcessTaskInitReq", K::Request, R::FailureEvent, C::MergeECC, P::No, false, A::None,
     TaskInit<ARMTaskInitReqMsg>},
    {GET_AGENT_TASKS_REQ, "ProcessGetAgentTasksReqMSG", K::Request, R::FailureConf, C::None, P::No, true, A::None,
     Plain<ARMGetAgentTasksReqMsg>},
    {SNAPSHOT_TASK_REQ, "ProcessSnapshotTaskReqMSG", K::Request, R::FailureConf, C::None, P::No, false, A::None,
     Plain<ARMSnapshotTaskReqMsg>},
    {AGENT_TASKS_REQUEST_EVENT, "ProcessAgentTasksReqEventMSG", K::Indication, R::TasksBeginEnd, C::ARMClientInfo,
     P::No, false, A::None, AgentTasksRequest},
    {DESKTOP_CONNECTED_IND, "ProcessDesktopConnectedIndMSG", K::Indication, R::FailureConf, C::MRDList, P::Yes, false,
     A::DesktopConnected, DesktopConnected},
};

// Scans the thirty rows in order and returns null for a type that has no row.
const RelayRow* FindRelayRow(int32_t ctiType) {
    for (const RelayRow& row : kRelayRows)
        if (row.ctiType == ctiType) return &row;
    return nullptr;
}

// An MRD the agent is in (neither logged out nor unknown) is associated with the session.
void AssociateIfLoggedIn(Relay& r, Agent& agent, int32_t mrdID) {
    // Both callers hold the server lock when they call this, and AssociateNonVoiceClient takes
    // that lock again inside.
    const uint16_t state = agent.GetAgentMRDState(mrdID);
    if (state == kMRDStateLogout || state == kMRDStateUnknown) return;
    r.app.AssociateNonVoiceClient(&r.client, agent.GetAgentID().c_str(), agent.GetPeripheralID(), mrdID);
}

// Answers a refusal the row's way.
void Refuse(Relay& r, const RelayRow& row, uint32_t status) {
    // Example: a session without AGENT_REPORTING that sends PAUSE_TASK_IND gets a FAILURE_CONF
    // with E_CTI_FUNCTION_NOT_AVAILABLE and its own invoke ID, while a TASK_INIT_REQ gets a
    // failure event, which carries no invoke ID.
    switch (row.refusal) {
        case Refusal::FailureConf:
            (void)SessionProtocol::SendFailureConfMSG(r.sessionID, r.clientInvokeID, status);
            break;
        case Refusal::FailureEvent:
            (void)SessionProtocol::SendFailureEventMSG(r.sessionID, status, false);
            break;
        case Refusal::TasksBeginEnd:
            CTIApplication::SendAgentTasksBeginAndEndEvents(r.sessionID, r.msg, status);
            break;
    }
}

// The row's own check: true when the message goes on to OPC; false when it was answered here.
bool RunCheck(Relay& r, const RelayRow& row, uint64_t received) {
    switch (row.check) {
        case Check::None:
            return true;
        case Check::MergeECC: {
            // A message with no named variables or arrays needs no merge, so ecc stays empty,
            // eccSize stays 0 and no ECC is set on the ARM message.
            if (r.msg.GetUSHORT(el::NumNamedVariables) == 0 && r.msg.GetUSHORT(el::NumNamedArrays) == 0) return true;
            r.ecc.emplace();
            const uint32_t status =
                r.app.MergeECCData(&r.eccData, &r.eccSize, *r.ecc, r.msg, ClientCB::IsTressikClient(&r.client));
            // A nonzero status from the merge is sent back to the client as the refusal's status,
            // and nothing goes to OPC.
            if (status == 0) return true;
            Refuse(r, row, status);
            return false;
        }
        case Check::EndDisposition: {
            const uint16_t disposition = r.msg.GetUSHORT(el::ZURDisposition);
            for (uint16_t allowed : kEndTaskDispositions)
                if (disposition == allowed) return true;
            Refuse(r, row, E_CTI_INVALID_EVENT_CAUSE);
            return false;
        }
        case Check::NotReadyReason: {
            // Any other reason goes on to OPC unchanged.
            if (r.msg.GetINT(el::Reason) != kReasonAnsweredHere) return true;
            bool known = false;
            {
                // Under the server lock the agent is looked up by its skill target ID. Each MRD of
                // the session's application path in which that agent is neither logged out nor
                // unknown is then associated with this session.
                model::ServerLockGuard guard(model::ServerLock());
                Agent* agent = Agent::FindAgentBySkillTargetID(-1, r.msg.GetINT(el::ZURAgentID));
                known = agent != nullptr;
                ARMClientInfoPtr info = ClientCB::GetARMClientInfo(&r.client);
                AppPathMemberListPtr members = info ? info->GetAppPathMemberList() : AppPathMemberListPtr();
                if (agent != nullptr && members) {
                    for (int32_t i = 0; i < members->Count; ++i)
                        AssociateIfLoggedIn(r, *agent, members->MRDIDs.At(i));
                }
            }
            // An unknown agent is refused. A known agent gets a success response here with status
            // 0, even when the session has no path members, and OPC never sees the request.
            if (!known) {
                Refuse(r, row, E_CTI_INVALID_AGENT_DATA);
                return false;
            }
            CTIApplication::SendMakeAgentNotReadyResp(r.sessionID, r.clientInvokeID, 0, received);
            return false;
        }
        case Check::AppPathID: {
            const int32_t named = r.msg.GetINT(el::ApplicationPathID);
            const auto own = static_cast<int32_t>(r.client.GetApplicationPathID());
            if (named == own) return true;
            EMSTraceMessage("ProcessSetAppPathDataInd - invalid applicationPathID %d -- should be %d",
                            static_cast<int>(named), static_cast<int>(own));
            // This refusal does not go through Refuse: it writes a FailureRespMSG that carries the
            // message type instead of the row's FAILURE_CONF.
            FailureRespMSG failure;
            failure.SetUINT(el::InvokeID, r.clientInvokeID);
            failure.SetUINT(el::ARMStatus, E_CTI_BAD_MESSAGE_FORMAT);
            failure.SetUINT(el::Type, SET_APP_PATH_DATA_IND);
            (void)SessionProtocol::WriteMSG(r.sessionID, failure);
            return false;
        }
        case Check::MRDList: {
            // The count is the client's: only the occurrences the message holds are read.
            const uint16_t announced = r.msg.GetUSHORT(el::NumMRDs);
            for (uint32_t i = 0; i < announced; ++i) {
                const BaseElement* e = r.msg.FindElement(el::FltAgentMRDID, i, false);
                // Reading stops at the first missing occurrence: if 4 are announced and only
                // occurrences 0 and 1 are present, two MRDs are read.
                if (e == nullptr || !e->IsPresent()) break;
                r.mrds.push_back(r.msg.GetINT(el::FltAgentMRDID, i));
            }
            return true;
        }
        case Check::ARMClientInfo:
            // If the ARM record is present the request goes on; if not, the client gets the begin
            // and end events with E_CTI_BAD_MESSAGE_FORMAT.
            if (r.client.HasARMClientInfo()) return true;
            CTIApplication::SendAgentTasksBeginAndEndEvents(r.sessionID, r.msg, E_CTI_BAD_MESSAGE_FORMAT);
            EMSTraceMessage("ProcessAgentTasksReqEventMSG -- internal error, no ARMClientInfoPtr");
            return false;
    }
    // This line is reached only for a check value outside the enum, and it lets the message go on.
    return true;
}

// Runs after the ARM message is sent. Each case that does work takes the server lock, and if the
// agent is not found, associations stay as they were.
void RunAfter(Relay& r, const RelayRow& row) {
    switch (row.after) {
        case After::None:
            return;
        case After::Logout: {
            model::ServerLockGuard guard(model::ServerLock());
            const int32_t mrdID = r.msg.GetINT(el::MRDID);
            Agent* agent = Agent::FindAgentBySkillTargetID(-1, r.msg.GetINT(el::ZURAgentID));
            if (agent == nullptr) return;
            // The MRD's association is removed from both sides: from the client's list and from
            // the agent's session for that MRD.
            RemoveFromAssociateAgentList(&r.client, agent->GetAgentID().c_str(), agent->GetPeripheralID(), mrdID);
            agent->RemoveAssociateNonVoiceClient(mrdID);
            return;
        }
        case After::DesktopConnected: {
            model::ServerLockGuard guard(model::ServerLock());
            Agent* agent = Agent::FindAgentBySkillTargetID(-1, r.msg.GetINT(el::ZURAgentID));
            if (agent == nullptr) return;
            // Only MRDs the agent is logged in to are associated, and a session that held one of
            // them before loses it (see AssociateNonVoiceClient).
            for (int32_t mrdID : r.mrds) AssociateIfLoggedIn(r, *agent, mrdID);
            return;
        }
    }
}

}  // namespace

// The steps run in a fixed order: row, client record, service check, the row's own check, path ID,
// OPC record and invoke ID, unique instance ID, build, record times and agent info, send, and then
// the after-work. A message refused at any step before the build sends nothing to OPC and
// allocates no record.
void CTIApplication::RelayARMMessage(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const RelayRow* row = FindRelayRow(static_cast<int32_t>(msg->GetMsgType()));
    if (row == nullptr) return;  // only the table's types are dispatched here
    ClientCB* client = ClientCB::Find(sessionID);
    if (client == nullptr) {
        EMSTraceMessage("%s - sessionID %d not found", row->handler, static_cast<int>(sessionID));
        return;
    }
    if (ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
        EMSTraceMessage("%s - sessionID %d", row->handler, static_cast<int>(sessionID));
    Relay r(*this, *client, sessionID, *msg);
    // Without AGENT_REPORTING every row is refused. The agent tasks request event is answered with
    // begin and end events with status 0 and is traced, while every other type gets
    // E_CTI_FUNCTION_NOT_AVAILABLE.
    if ((client->GetServiceMask() & servicemask::AGENT_REPORTING) == 0) {
        Refuse(r, *row, row->refusal == Refusal::TasksBeginEnd ? 0 : E_CTI_FUNCTION_NOT_AVAILABLE);
        if (row->refusal == Refusal::TasksBeginEnd)
            EMSTraceMessage("ProcessAgentTasksReqEventMSG - sessionID %d does not have agent reporting service enabled",
                            static_cast<int>(sessionID));
        return;
    }
    // The check runs before any record is allocated, so a message answered here leaves no
    // outstanding OPC request.
    if (!RunCheck(r, *row, received)) return;

    if (ARMClientInfoPtr info = ClientCB::GetARMClientInfo(client)) {
        r.pathID = info->ApplicationPathID;
    } else if (row->pathTrace == PathTrace::Yes) {
        EMSTraceMessage("%s -- internal error, no ARMClientInfoPtr", row->handler);
    }
    OPCReq* record = nullptr;
    // A request gets a record allocated with the session, the client's invoke ID and a new unique
    // ID, and the record's OPCInvokeID is sent as the message's invoke ID. An indication gets no
    // record and passes the client's own invoke ID through.
    if (row->kind == Kind::Request) {
        record = OPCReq::Allocate(sessionID, r.clientInvokeID, GetAppServerPort().GetUniqueID());
        r.armInvokeID = static_cast<int32_t>(record->OPCInvokeID);
    } else {
        r.armInvokeID = static_cast<int32_t>(r.clientInvokeID);
    }
    SessionFacts facts;
    // Without session facts the unique instance ID stays empty.
    if (FindSessionFacts(sessionID, facts)) r.uii = facts.uniqueInstanceID;
    const ARMPtr arm = row->build(r);
    if (record != nullptr) {
        record->ReceiveTime = received;
        record->SendTime = FileTimeNow();
        // Only rows with agentInfo (media login, make agent not ready and get agent tasks) fill
        // the record with the agent's identity, which is read from the client's message.
        if (row->agentInfo) SetOPCReqAgentInfo(record, *msg);
    }
    (void)SendARMMsg(*arm);
    // The after-work runs even when SendARMMsg fails, because its result is not checked.
    RunAfter(r, *row);
}

// Fills the record's DeviceID and PeripheralID with the agent's login ID and peripheral, and
// OtherCallID with the MRDID.
void CTIApplication::SetOPCReqAgentInfo(OPCReq* record, BaseMSG& request) {
    if (record == nullptr) return;
    // An agent the client names needs no look-up (media login).
    if (request.GetMsgType() == MEDIA_LOGIN_REQ) {
        if (request.Present(elementid::AgentID_Long) != 0)
            record->DeviceID = ElementText(request, elementid::AgentID_Long);
        if (request.Present(elementid::FltPeripheralID) != 0)
            record->PeripheralID = request.GetUINT(elementid::FltPeripheralID);
    }
    const int32_t skillTargetID = request.GetINT(elementid::ZURAgentID);
    // The look-up runs when the ID is still empty or the peripheral is below 1 as int32_t, so a
    // media login that names both skips it, but peripheral 0 or a value with the top bit set does
    // not. AgentConfig is tried first and the Agent object is the fallback; if neither is found,
    // the fields stay as they were.
    if (record->DeviceID.empty() || static_cast<int32_t>(record->PeripheralID) < 1) {
        model::ServerLockGuard guard(model::ServerLock());
        if (const AgentConfig* config = AgentConfig::FindAgentConfig(skillTargetID)) {
            record->DeviceID = config->LoginID;
            record->PeripheralID = static_cast<uint32_t>(config->PeripheralID);
        } else if (const Agent* agent = Agent::FindAgentBySkillTargetID(-1, skillTargetID)) {
            record->DeviceID = agent->GetAgentID();
            record->PeripheralID = static_cast<uint32_t>(agent->GetPeripheralID());
        }
    }
    // The MRDID is stored as unsigned, so -1 becomes 0xFFFFFFFF.
    record->OtherCallID = static_cast<uint32_t>(request.GetINT(elementid::MRDID));
}

void CTIApplication::AssociateNonVoiceClient(ClientCB* client, const char* agentID, int32_t peripheralID,
                                             int32_t mrdID) {
    // Adds the association to the client's own list first; then, if the agent is found, moves the
    // agent's session for that MRD to this client.
    if (client == nullptr || agentID == nullptr) return;
    model::ServerLockGuard guard(model::ServerLock());
    AddToAssociateAgentList(client, agentID, peripheralID, mrdID, 1);
    Agent* agent = Agent::FindAgentByAgentID(peripheralID, agentID,
                                             IsDefinityPeripheralType(GetPeripheralType(static_cast<uint32_t>(peripheralID))));
    if (agent == nullptr) return;
    // One session per agent and MRD: the newest takes it from the one before.
    const int32_t previous = agent->GetAssociateNonVoiceSessionID(mrdID);
    // Example: session 7 held MRD 3 and session 9 now associates it, so 7's list drops the entry
    // and the agent records 9. The same session associating again removes nothing, and -1 means no
    // session held the MRD.
    if (previous != -1 && previous != client->GetSessionID()) {
        if (ClientCB* before = ClientCB::Find(previous)) RemoveFromAssociateAgentList(before, agentID, peripheralID, mrdID);
    }
    agent->AddAssociateNonVoiceClient(mrdID, client->GetSessionID());
}

void CTIApplication::ProcessActiveMaintenanceResp(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    // The accepted flag is narrowed to 1 or 0 before it reaches the port.
    GetAppServerPort().ProcessMaintenanceModeResponse(sessionID, msg->GetUINT(elementid::InvokeID),
                                                      msg->GetBOOL(elementid::MaintenanceModeAccepted) != 0 ? 1 : 0);
}

// The handlers the dispatch rows name, each on the one road.
#define ARM_RELAY(Handler)                                                                       \
    void CTIApplication::Handler(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {         \
        RelayARMMessage(sessionID, std::move(msg), received);                                    \
    }
// Each expansion defines one handler that forwards its message to RelayARMMessage; a type without
// a table row does nothing there.
ARM_RELAY(ProcessMediaLoginReq)
ARM_RELAY(ProcessMediaLogoutInd)
ARM_RELAY(ProcessMakeAgentRoutableInd)
ARM_RELAY(ProcessMakeAgentNotRoutableReq)
ARM_RELAY(ProcessMakeAgentReadyInd)
ARM_RELAY(ProcessMakeAgentNotReadyReq)
ARM_RELAY(ProcessOfferTaskInd)
ARM_RELAY(ProcessOfferApplicationTaskReq)
ARM_RELAY(ProcessStartTaskInd)
ARM_RELAY(ProcessStartApplicationTaskReq)
ARM_RELAY(ProcessPauseTaskInd)
ARM_RELAY(ProcessResumeTaskInd)
ARM_RELAY(ProcessWrapupTaskInd)
ARM_RELAY(ProcessEndTaskInd)
ARM_RELAY(ProcessAgentInterruptAcceptedInd)
ARM_RELAY(ProcessAgentInterruptUnacceptedInd)
ARM_RELAY(ProcessAgentInterruptDoneAcceptedInd)
ARM_RELAY(ProcessChangeMaxTaskLimitReq)
ARM_RELAY(ProcessOverrideLimitReq)
ARM_RELAY(ProcessUpdateTaskContextInd)
ARM_RELAY(ProcessBeginAgentInitInd)
ARM_RELAY(ProcessAgentInitReq)
ARM_RELAY(ProcessEndAgentInitInd)
ARM_RELAY(ProcessTaskInitInd)
ARM_RELAY(ProcessSetAppPathDataInd)
ARM_RELAY(ProcessTaskInitReq)
ARM_RELAY(ProcessGetAgentTasksReqMSG)
ARM_RELAY(ProcessSnapshotTaskReqMSG)
ARM_RELAY(ProcessAgentTasksReqEventMSG)
ARM_RELAY(ProcessDesktopConnectedIndMSG)
#undef ARM_RELAY
