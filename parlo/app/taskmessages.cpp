// OPC's own task messages (created, data update, offer, start, pause, resume, wrap-up, end):
// each becomes one task event for the all-task-events sessions, the monitors of the agent
// it names and those of its media routing domain. Nothing in the model changes.
#include <cstring>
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
#include "opcmsg/taskmsgs.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/taskcontext.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdomain.h"
#include "parlo/model/validate.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/session.h"

namespace el = elementid;

namespace {

// Number of leading characters cut from a disposition name before it is traced.
constexpr size_t kDispositionPrefix = 3;  // "CP_"

// Reads the current EMS trace mask on each call, so a change of the TR_PROC_6 bit applies from the
// next message on.
bool Proc6() { return (EMSGetTraceMask() & tracebit::TR_PROC_6) != 0; }
// Casts a uint32_t for a %d trace field, so a value above 2147483647 prints as a negative number.
int D(uint32_t v) { return static_cast<int>(v); }

// Returns a pointer into name just past its first n characters, whatever those characters are, or
// an empty literal when name is n characters or shorter. For example, with n = 3 a five-character
// name gives its last two characters and a three-character name gives "". name must not be null,
// since strlen reads it.
const char* WithoutPrefix(const char* name, size_t n) { return std::strlen(name) > n ? name + n : ""; }

// A body that does not fit is traced and dropped: nothing of it is used.
bool Accepted(const OPCBodyResult& parsed, const char* handler) {
    // A parsed body goes on unchanged to the handler's own trace and build steps.
    if (parsed.ok) return true;
    // The handler name and the parser's own text tell which message kind was dropped and why.
    EMSTraceMessage("*** CTIApplication::%s - malformed body dropped: %s", handler, parsed.Text().c_str());
    return false;
}

// To the all-task-events sessions, then the monitors of the agent with that SkillTargetID on
// the peripheral (none: skipped), then those of the domain (unknown: skipped).
void DeliverTaskEvent(BaseMSG& msg, uint32_t peripheralID, int32_t zurAgentID, int32_t mrdID) {
    (void)SessionProtocol::WriteMSG(nullptr, -1, msg, SessionProtocol::DistributeAllTaskEvents);
    // The look-ups and the writes under one hold, so neither object goes in between.
    model::ServerLockGuard guard(model::ServerLock(), "DeliverTaskEvent");
    // The agent is looked up by peripheral and by the event's ZURAgentID taken as a SkillTargetID.
    // The same message object is then written to the agent and to the domain under the lock taken
    // above.
    if (Agent* agent = Agent::FindAgentBySkillTargetID(static_cast<int32_t>(peripheralID), zurAgentID))
        agent->WriteMSG(msg);
    // Domain ID 0, or any ID not in the model, finds no domain, so only the earlier recipients get
    // the event.
    if (MRDomain* domain = MRDomain::FindMRDomain(mrdID)) domain->WriteMSG(msg);
}

// Fills the header shared by the offer, start, pause, resume, wrap-up and end events. The data
// update writes its own header, which converts the peripheral type and carries no ZURAgentID.
void SetHead(BaseMSG& msg, const OPCTaskEvent& e) {
    msg.SetUINT(el::MonitorID, 0);
    msg.SetUINT(el::CTIPeripheralID, e.PeripheralID);
    // OPC's word as it came: these events do not convert it (the data update does).
    msg.SetUSHORT(el::PeripheralType, e.PeripheralType);
    msg.SetINT(el::MRDID, e.MRDomainID);
    msg.SetINT(el::ZURAgentID, e.ZURAgentID);
    // The task ID travels as its three words in order.
    msg.SetTaskID(el::TaskID, e.TaskID.w[0], e.TaskID.w[1], e.TaskID.w[2]);
}

// Reads entries 0 to 9, so the variables must hold at least ten entries. Empty ones print as
// nothing after the equals sign.
void TraceVariables(const OPCTaskCallVariables& v) {
    EMSTraceMessage("              Var1=%s Var2=%s Var3=%s Var4=%s Var5=%s", v[0].c_str(), v[1].c_str(), v[2].c_str(),
                    v[3].c_str(), v[4].c_str());
    EMSTraceMessage("              Var6=%s Var7=%s Var8=%s Var9=%s Var10=%s", v[5].c_str(), v[6].c_str(),
                    v[7].c_str(), v[8].c_str(), v[9].c_str());
}

// TASK_DATA_UPDATE_EVENT of a created or updated task.
void SendTaskDataUpdate(const OPCTaskDataEvent& e, bool traced, const char* handler) {
    // The context is built from the event's ECC before the active check, so it is made even when
    // nothing is sent. Its ECC trace runs only when the handler traced and ECC variable tracing is
    // on.
    const TaskContext context(e.ECC, traced && CTIApplication::IsECCVariablesTraceOn());
    // On a server that is not active the event is only parsed and traced.
    if (!MDSIO::IsServerActive()) return;
    TaskDataUpdateEventMSG msg(CTIApplication::IsECCVariablesTraceOn(), CTIApplication::IsPeriphVariablesTraceOn());
    msg.SetUINT(el::MonitorID, 0);
    msg.SetUINT(el::CTIPeripheralID, e.PeripheralID);
    // Unlike SetHead, this converts OPC's peripheral type before writing it.
    msg.SetUSHORT(el::PeripheralType, static_cast<uint16_t>(ConvertPeripheralType(e.PeripheralType)));
    msg.SetINT(el::MRDID, e.MRDomainID);
    msg.SetTaskID(el::TaskID, e.TaskID.w[0], e.TaskID.w[1], e.TaskID.w[2]);
    msg.SetSTRINGMax(el::ScriptSelector, e.ScriptSelector);
    msg.SetSTRINGMax(el::ApplicationString1, e.ApplicationString1);
    msg.SetSTRINGMax(el::ApplicationString2, e.ApplicationString2);
    // Variable i goes to element CallVariable1 + i, so this relies on the call-variable ids
    // following CallVariable1 in order. For example, i = 0 gives CallVariable1 and i = 9 gives
    // CallVariable1 + 9. Empty variables are left out of the message.
    for (size_t i = 0; i < e.CallVariable.size(); ++i)
        if (!e.CallVariable[i].empty())
            msg.SetSTRINGMax(el::CallVariable1 + static_cast<uint32_t>(i), e.CallVariable[i]);
    // The ECC elements are added before validation, so a bad ECC entry can make ValidateMessage
    // reject the whole event.
    context.Put(msg, handler);
    // A message that fails validation is dropped, and no session receives it.
    if (ValidateMessage(handler, msg)) DeliverTaskEvent(msg, e.PeripheralID, e.ZURAgentID, e.MRDomainID);
}

}  // namespace

// Parses the created task, traces it, then sends it on as a task data update. Created and updated
// tasks reach clients as the same event kind.
void CTIApplication::ProcessTaskCreated(const uint8_t* body, size_t length) {
    OPCTaskDataEvent e;
    if (!Accepted(ParseTaskCreatedEvent(body, length, &e), "ProcessTaskCreated")) return;
    // The trace flag is passed on so that the ECC trace in SendTaskDataUpdate follows the same
    // switches.
    const bool traced = Proc6() || IsCallstateTraceOn();
    if (traced) {
        EMSTraceMessage("TASK_CREATED: TaskID=%d/%d/%d MRDomainID=%d ZURAgentID=%d SkillGroupID=%d              "
                        "ServiceSTID=%d TaskDisposition=%d(%s), PeripheralCallType=%d",
                        D(e.TaskID.w[0]), D(e.TaskID.w[1]), D(e.TaskID.w[2]), e.MRDomainID, e.ZURAgentID,
                        D(e.SkillGroupID), D(e.ServiceSTID), D(e.TaskDisposition),
                        WithoutPrefix(CalledPartyDispositionName(static_cast<int32_t>(e.TaskDisposition)),
                                      kDispositionPrefix),
                        D(e.PeripheralCallType));
        // Call variables are printed only when peripheral-variable tracing is on as well.
        if (IsPeriphVariablesTraceOn()) TraceVariables(e.CallVariable);
    }
    SendTaskDataUpdate(e, traced, "ProcessTaskCreated");
}

// Same path as a created task, with a shorter trace line.
void CTIApplication::ProcessTaskDataUpdate(const uint8_t* body, size_t length) {
    OPCTaskDataEvent e;
    if (!Accepted(ParseTaskDataUpdateEvent(body, length, &e), "ProcessTaskDataUpdate")) return;
    const bool traced = Proc6() || IsCallstateTraceOn();
    if (traced) {
        EMSTraceMessage("TASK_DATA_UPDATE: TaskID=%d/%d/%d MRDomainID=%d ", D(e.TaskID.w[0]), D(e.TaskID.w[1]),
                        D(e.TaskID.w[2]), e.MRDomainID);
        if (IsPeriphVariablesTraceOn()) TraceVariables(e.CallVariable);
    }
    SendTaskDataUpdate(e, traced, "ProcessTaskDataUpdate");
}

namespace {

// Offer and start: the same layout and event fields; the third trace line of the start also
// prints the ApplicationRouted flag.
template <class Msg>
void OfferOrStartTaskEvent(const uint8_t* body, size_t length, const char* handler, const char* name,
                           bool traceRouted) {
    // One event struct serves every task form; ParseTaskEvent fills the fields that the given form
    // carries.
    OPCTaskEvent e;
    if (!Accepted(ParseTaskEvent(body, length, OPCTaskForm::OfferOrStart, &e), handler)) return;
    // Only TR_PROC_6 turns this trace on; the call-state trace switch used by the data events does
    // not.
    if (Proc6()) {
        EMSTraceMessage("%s: PeripherlID=%d PeripherlType=%d MRDomainID=%d", name, D(e.PeripheralID), e.PeripheralType,
                        e.MRDomainID);
        EMSTraceMessage("                  TaskID=%d:%d:%d ZURAgentID=%d SkillGroupID=%d", D(e.TaskID.w[0]),
                        D(e.TaskID.w[1]), D(e.TaskID.w[2]), e.ZURAgentID, D(e.SkillGroupID));
        if (traceRouted)
            EMSTraceMessage("\t\t\t\t\tServiceID=%d ApplicationRouted=%s", D(e.ServiceID),
                            e.ApplicationRouted != 0 ? "TRUE" : "FALSE");
        else
            EMSTraceMessage("\t\t\t\t\tServiceID=%d ApplicationRouted", D(e.ServiceID));
    }
    // The trace above runs even on a server that is not active.
    if (!MDSIO::IsServerActive()) return;
    Msg msg;
    SetHead(msg, e);
    msg.SetUINT(el::SkillGroupID, e.SkillGroupID);
    msg.SetUINT(el::ServiceID, e.ServiceID);
    // ApplicationRouted goes into the offer event too, although only the start traces its value.
    msg.SetBOOL(el::ApplicationRouted, e.ApplicationRouted);
    if (ValidateMessage(handler, msg)) DeliverTaskEvent(msg, e.PeripheralID, e.ZURAgentID, e.MRDomainID);
}

}  // namespace

void CTIApplication::ProcessOfferTaskEvent(const uint8_t* body, size_t length) {
    // The offer's trace prints the ApplicationRouted label without its value.
    OfferOrStartTaskEvent<OfferTaskEventMSG>(body, length, "ProcessOfferTaskEvent", "OFFER_TASK_EVENT", false);
}

void CTIApplication::ProcessStartTaskEvent(const uint8_t* body, size_t length) {
    OfferOrStartTaskEvent<StartTaskEventMSG>(body, length, "ProcessStartTaskEvent", "START_TASK_EVENT", true);
}

namespace {

// Pause, resume and wrap-up: the same layout, trace and event fields.
template <class Msg>
void ReasonTaskEvent(const uint8_t* body, size_t length, const char* handler, const char* name) {
    // The reason form carries the event reason; SetHead fills the rest.
    OPCTaskEvent e;
    if (!Accepted(ParseTaskEvent(body, length, OPCTaskForm::Reason, &e), handler)) return;
    if (Proc6()) {
        EMSTraceMessage("%s: PeripherlID=%d PeripherlType=%d MRDomainID=%d", name, D(e.PeripheralID), e.PeripheralType,
                        e.MRDomainID);
        EMSTraceMessage("                  TaskID=%d:%d:%d ZURAgentID=%d Reason=%d", D(e.TaskID.w[0]),
                        D(e.TaskID.w[1]), D(e.TaskID.w[2]), e.ZURAgentID, e.Reason);
    }
    if (!MDSIO::IsServerActive()) return;
    Msg msg;
    SetHead(msg, e);
    // The reason is written as OPC sent it, with no conversion.
    msg.SetUSHORT(el::EventReasonCode, e.Reason);
    if (ValidateMessage(handler, msg)) DeliverTaskEvent(msg, e.PeripheralID, e.ZURAgentID, e.MRDomainID);
}

}  // namespace

void CTIApplication::ProcessPauseTaskEvent(const uint8_t* body, size_t length) {
    // Pause, resume and wrap-up differ only in message type and trace name.
    ReasonTaskEvent<PauseTaskEventMSG>(body, length, "ProcessPauseTaskEvent", "PAUSE_TASK_EVENT");
}

void CTIApplication::ProcessResumeTaskEvent(const uint8_t* body, size_t length) {
    ReasonTaskEvent<ResumeTaskEventMSG>(body, length, "ProcessResumeTaskEvent", "RESUME_TASK_EVENT");
}

void CTIApplication::ProcessWrapupTaskEvent(const uint8_t* body, size_t length) {
    ReasonTaskEvent<WrapupTaskEventMSG>(body, length, "ProcessWrapupTaskEvent", "WRAPUP_TASK_EVENT");
}

void CTIApplication::ProcessEndTaskEvent(const uint8_t* body, size_t length) {
    OPCTaskEvent e;
    // The end form adds the previous task ID, the dispositions and the wrap-up and application
    // data to the common fields.
    if (!Accepted(ParseTaskEvent(body, length, OPCTaskForm::End, &e), "ProcessEndTaskEvent")) return;
    if (Proc6()) {
        EMSTraceMessage("END_TASK_EVENT: PeripherlID=%d PeripherlType=%d MRDomainID=%d", D(e.PeripheralID),
                        e.PeripheralType, e.MRDomainID);
        EMSTraceMessage("                  TaskID=%d:%d:%d PreviousTaskID=%d:%d:%d ", D(e.TaskID.w[0]),
                        D(e.TaskID.w[1]), D(e.TaskID.w[2]), D(e.PreviousTaskID.w[0]), D(e.PreviousTaskID.w[1]),
                        D(e.PreviousTaskID.w[2]));
        EMSTraceMessage("\t\t\t\t\tZURAgentID=%d ", e.ZURAgentID);
    }
    // As with the other task events, the trace runs before the active check, and nothing is sent
    // on a server that is not active.
    if (!MDSIO::IsServerActive()) return;
    EndTaskEventMSG msg;
    SetHead(msg, e);
    // OPC's PreviousTaskID is written under the PreviousZURTaskID element, as three words like
    // TaskID.
    msg.SetTaskID(el::PreviousZURTaskID, e.PreviousTaskID.w[0], e.PreviousTaskID.w[1], e.PreviousTaskID.w[2]);
    msg.SetUSHORT(el::ZURDisposition, e.ZURDisposition);
    msg.SetUSHORT(el::ApplicationDisposition, e.ApplicationDisposition);
    // Both strings are written even when empty, unlike the data update's call variables.
    msg.SetSTRINGMax(el::WrapupData, e.WrapupData);
    msg.SetSTRINGMax(el::ApplicationData, e.ApplicationData);
    if (ValidateMessage("ProcessEndTaskEvent", msg)) DeliverTaskEvent(msg, e.PeripheralID, e.ZURAgentID, e.MRDomainID);
}
