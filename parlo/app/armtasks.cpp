// An agent's task lists and task snapshots: OPC's task-list events for the session that asked,
// the agent-tasks and snapshot responses, and the snapshot with its call context.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/elementids.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "opcmsg/armtask.h"
#include "opcmsg/armtasklist.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/armroad.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/svrtrace.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// Third bound in SetTaskList's min. A list of 300 IDs with NumTasks 300 still writes only
// occurrences 0 to 255 and sends NumTasks as 256.
constexpr size_t kMaxTaskIDs = 256;  // FltTaskID occurrences a task list holds

// The session the event names, when it takes events.
ClientCB* NamedSession(int32_t sessionID) {
    // Null when no session has this ID, or when its state is neither OPEN nor AGENT_LOGIN_WAIT.
    // The handlers then drop OPC's event without a trace.
    ClientCB* client = ClientCB::Find(sessionID);
    return armroad::Answers(client) ? client : nullptr;
}

// Sends only what ValidateMessage accepts, stamped with the current file time rather than a
// request's arrival time. The result of SendResponseMSG is ignored, so a failed send goes
// unreported here.
void SendNow(BaseMSG& msg, const char* label, int32_t sessionID) {
    if (ValidateMessage(label, msg)) (void)SessionProtocol::SendResponseMSG(sessionID, msg, FileTimeNow());
}

// The first min(NumTasks, list, 256) task IDs, then NumTasks.
void SetTaskList(BaseMSG& msg, uint32_t numTasks, const std::vector<ARMTaskID>& tasks) {
    // Takes the smallest of OPC's count, the IDs actually present and 256. With NumTasks 5 and 3
    // IDs, n is 3, the IDs go into FltTaskID occurrences 0 to 2, and NumTasks is sent as 3, not 5.
    const size_t n = std::min({static_cast<size_t>(numTasks), tasks.size(), kMaxTaskIDs});
    for (size_t i = 0; i < n; ++i)
        msg.SetTaskID(el::FltTaskID, static_cast<uint32_t>(tasks[i].Word1), static_cast<uint32_t>(tasks[i].Word2),
                      static_cast<uint32_t>(tasks[i].Word3), static_cast<uint32_t>(i));
    // NumTasks is written from n, not from OPC's count, so it always equals the number of
    // FltTaskID occurrences just set.
    msg.SetUINT(el::NumTasks, static_cast<uint32_t>(n));
}

// A text equal to kARMTextLeftOut means OPC left the field out. FillSnapshot then omits the
// element instead of sending the marker as text.
bool IsMarker(const CString& text) { return text == kARMTextLeftOut; }

// The snapshot's fields after MRDID, ZURAgentID (and ARMStatus); `who` names the builder in
// the ECC traces, `setter` the ECC list failure.
template <class M>
bool FillSnapshot(const M& s, BaseMSG& msg, const char* who, const char* setter) {
    // The three words of OPC's task ID are cast to unsigned, so a negative word goes out as its
    // two's-complement uint32 value.
    int32_t a = 0, b = 0, c = 0;
    s.GetTaskID(a, b, c);
    msg.SetTaskID(el::TaskID, static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c));
    msg.SetINT(el::ARMSkillGroupID, s.GetSkillGroupID());
    msg.SetINT(el::ARMServiceID, s.GetServiceID());
    msg.SetUINT(el::TaskState, static_cast<uint32_t>(s.GetTaskState()));
    msg.SetUINT(el::OfferDuration, static_cast<uint32_t>(s.GetOfferDuration()));
    msg.SetUINT(el::BeginDuration, static_cast<uint32_t>(s.GetBeginDuration()));
    msg.SetUINT(el::InterruptDuration, static_cast<uint32_t>(s.GetInterruptDuration()));
    msg.SetUINT(el::PauseDuration, static_cast<uint32_t>(s.GetPauseDuration()));
    msg.SetUINT(el::WrapupDuration, static_cast<uint32_t>(s.GetWrapupDuration()));
    msg.SetBOOL(el::ApplicationRouted, static_cast<uint16_t>(s.GetApplicationRouted()));
    // Each of the three strings is set only when it is not the left-out marker. The element is
    // otherwise absent from the message, not sent empty.
    const std::pair<uint32_t, CString> texts[] = {{el::ScriptSelector, s.GetScriptSelector()},
                                                  {el::ApplicationString1, s.GetApplicationString1()},
                                                  {el::ApplicationString2, s.GetApplicationString2()}};
    for (const auto& [element, text] : texts)
        if (!IsMarker(text)) msg.SetSTRING(element, text);
    // Ten variables of up to 41 bytes each, filled by GetCallVariables. Variable i goes into
    // element CallVariable1 + i, so the ten element IDs are taken as consecutive; marker entries
    // are skipped.
    char variables[10][41];
    s.GetCallVariables(variables);
    for (uint32_t i = 0; i < 10; ++i)
        if (!IsMarker(variables[i])) msg.SetSTRING(el::CallVariable1 + i, variables[i]);

    // A size of zero or less skips decoding, so NumNamedVariables and NumNamedArrays are sent as 0
    // and no ECC list is set.
    int32_t size = 0;
    const uint8_t* bindata = s.GetExpandedCallContext(size);
    std::vector<NameValueStruct> list;
    uint16_t scalars = 0, arrays = 0;
    if (size > 0) {
        ExpandedCallContext context;
        // A decode or list failure returns false after tracing. Both callers then send nothing, so
        // the client gets neither the event nor the response.
        if (const int code = context.SetECCBindata(size, bindata); code != 0) {
            EMSTraceMessage("CTIApplication::%s - Error code %d setting ECCBindata, length %d", who, code,
                            static_cast<int>(size));
            return false;
        }
        if (const int code = context.GetListByName(list); code != 0) {
            EMSTraceMessage("CTIApplication::%s - Error code %d getting ListOfValues", who, code);
            return false;
        }
        // An array counts once per element.
        for (const NameValueStruct& v : list) ++(v.isArray == 1 ? arrays : scalars);
    }
    // Counts come from the decoded list: an entry with isArray 1 adds to the arrays and any other
    // value to the scalars. Three scalars and two arrays give 3 and 2.
    msg.SetUSHORT(el::NumNamedVariables, scalars);
    msg.SetUSHORT(el::NumNamedArrays, arrays);
    // A SetECCList failure is not fatal. It is traced, and E_CTI_TOO_MUCH_DATA is also reported to
    // the application. The message still goes out, with the counts already set, and the function
    // returns true.
    if (!list.empty()) {
        if (const int status = msg.SetECCList(list); status != 0) {
            EMSTraceMessage("%s: Error setting ECC variables with error %s.  ECC variables removed from message.",
                            setter, StatusCodeName(status));
            if (status == E_CTI_TOO_MUCH_DATA) CTIApplication::ReportECCTooMuchData();
        }
    }
    return true;
}

// Both flags are read each time a snapshot message is constructed, so a trace change takes effect
// on the next event or response.
bool TraceFlagECC() { return CTIApplication::IsECCVariablesTraceOn(); }
bool TraceFlagCallVariables() { return CTIApplication::IsPeriphVariablesTraceOn(); }

}  // namespace

// The event form carries no ARMStatus; the response builder adds it between ZURAgentID and the
// shared fields.
bool CTIApplication::BuildSnapshotTaskEventMsg(const ARMSnapshotTaskEventMSG& snapshot, BaseMSG& msg) {
    msg.SetINT(el::MRDID, snapshot.GetMRDID());
    msg.SetINT(el::ZURAgentID, snapshot.GetZURAgentID());
    return FillSnapshot(snapshot, msg, "BuildSnapshotTaskEventMsg", "snapshotTaskEventMsg");
}

// Same shared fields as the event builder, with ARMStatus from OPC's response inserted first. The
// labels name the response form in ECC failure traces.
bool CTIApplication::BuildSnapshotTaskRespMsg(const ARMSnapshotTaskRespMsg& snapshot, BaseMSG& msg) {
    msg.SetINT(el::MRDID, snapshot.GetMRDID());
    msg.SetINT(el::ZURAgentID, snapshot.GetZURAgentID());
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(snapshot.GetStatus()));
    return FillSnapshot(snapshot, msg, "BuildSnapshotTaskRespMsg", "SnapshotTaskResp");
}

// InvokeID is the client's own, echoed back, and `received` is passed through as the send stamp.
// The task list is bounded as SetTaskList describes.
void CTIApplication::SendGetAgentTasksResp(int32_t sessionID, uint32_t clientInvokeID,
                                           const ARMGetAgentTasksRespMsg& response, uint64_t received) {
    AgentTasksRespMSG msg;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetINT(el::MRDID, response.GetMRDID());
    msg.SetINT(el::ZURAgentID, response.GetZURAgentID());
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(response.GetStatus()));
    SetTaskList(msg, response.GetNumTasks(), response.GetTaskIDs());
    if (ValidateMessage("GetAgentTasksResp", msg)) (void)SessionProtocol::SendResponseMSG(sessionID, msg, received);
}

void CTIApplication::SendSnapshotTaskResp(int32_t sessionID, uint32_t clientInvokeID,
                                          const ARMSnapshotTaskRespMsg& response, uint64_t received) {
    // The message is built before the InvokeID is set. If the ECC data cannot be decoded, nothing
    // at all is sent for this invoke ID.
    SnapshotTaskRespMSG msg(TraceFlagECC(), TraceFlagCallVariables());
    if (!BuildSnapshotTaskRespMsg(response, msg)) return;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    if (ValidateMessage("SnapshotTaskResp", msg)) (void)SessionProtocol::SendResponseMSG(sessionID, msg, received);
}

// The session only has to exist, in any state, unlike the event handlers. The begin event goes
// first and the end event, with the caller's status, second, both naming the request's ZURAgentID.
void CTIApplication::SendAgentTasksBeginAndEndEvents(int32_t sessionID, BaseMSG& request, uint32_t status) {
    if (ClientCB::Find(sessionID) == nullptr) {
        EMSTraceMessage("SendAgentTasksBeginAndEndEvents - sessionID %d not found", static_cast<int>(sessionID));
        return;
    }
    const int32_t agent = request.GetINT(el::ZURAgentID);
    AgentTasksBeginEventMSG begin;
    begin.SetINT(el::ZURAgentID, agent);
    SendNow(begin, "ProcessARMAgentTasksBeginEventMSG", sessionID);
    AgentTasksEndEventMSG end;
    end.SetINT(el::ZURAgentID, agent);
    end.SetUINT(el::ARMStatus, status);
    SendNow(end, "ProcessARMAgentTasksEndEventMSG", sessionID);
}

// Receive returning false covers a short or malformed body and an inactive OPC link. The event's
// SessionID picks the one session that receives the begin event.
void CTIApplication::ProcessARMAgentTasksBeginEventMSG(const uint8_t* data, size_t length) {
    std::optional<ARMAgentTasksBeginEventMSG> e;
    if (!armroad::Receive(e, data, length, "ProcessARMAgentTasksBeginEventMSG", tracebit::TR_PROC_6)) return;
    ClientCB* client = NamedSession(e->GetSessionID());
    if (client == nullptr) return;
    AgentTasksBeginEventMSG event;
    event.SetINT(el::ZURAgentID, e->GetZURAgentID());
    SendNow(event, "ProcessARMAgentTasksBeginEventMSG", client->GetSessionID());
}

// OPC's MRDID, agent and task list go only to the session named by the event.
void CTIApplication::ProcessARMAgentTasksEventMSG(const uint8_t* data, size_t length) {
    std::optional<ARMAgentTasksEventMSG> e;
    if (!armroad::Receive(e, data, length, "ProcessARMAgentTasksEventMSG", tracebit::TR_PROC_6)) return;
    ClientCB* client = NamedSession(e->GetSessionID());
    if (client == nullptr) return;
    AgentTasksEventMSG event;
    event.SetINT(el::MRDID, e->GetMRDID());
    event.SetINT(el::ZURAgentID, e->GetZURAgentID());
    SetTaskList(event, e->GetNumTasks(), e->GetTaskIDs());
    SendNow(event, "ProcessARMAgentTasksEventMSG", client->GetSessionID());
}

// The snapshot event reaches the named session only if FillSnapshot succeeds. An undecodable ECC
// block drops it after the trace.
void CTIApplication::ProcessARMSnapshotTaskEventMSG(const uint8_t* data, size_t length) {
    std::optional<ARMSnapshotTaskEventMSG> e;
    if (!armroad::Receive(e, data, length, "ProcessARMSnapshotTaskEventMSG", tracebit::TR_PROC_6)) return;
    ClientCB* client = NamedSession(e->GetSessionID());
    if (client == nullptr) return;
    SnapshotTaskEventMSG event(TraceFlagECC(), TraceFlagCallVariables());
    if (!BuildSnapshotTaskEventMsg(*e, event)) return;
    SendNow(event, "ProcessARMSnapshotTaskEventMSG", client->GetSessionID());
}

// Closes the list started by the begin event, carrying OPC's ARMStatus to the named session.
void CTIApplication::ProcessARMAgentTasksEndEventMSG(const uint8_t* data, size_t length) {
    std::optional<ARMAgentTasksEndEventMSG> e;
    if (!armroad::Receive(e, data, length, "ProcessARMAgentTasksEndEventMSG", tracebit::TR_PROC_6)) return;
    ClientCB* client = NamedSession(e->GetSessionID());
    if (client == nullptr) return;
    AgentTasksEndEventMSG event;
    event.SetINT(el::ZURAgentID, e->GetZURAgentID());
    event.SetUINT(el::ARMStatus, static_cast<uint32_t>(e->GetStatus()));
    SendNow(event, "ProcessARMAgentTasksEndEventMSG", client->GetSessionID());
}
