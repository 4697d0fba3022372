// OPC's ARM responses, failures and agent events, turned into the CTI messages of the sessions
// they belong to: the responses on one road driven by one row per type, and their builders.
#include <optional>
#include <string>

#include "ctimsg/basemsg.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "opcmsg/armagent.h"
#include "opcmsg/armagentinit.h"
#include "opcmsg/armapppath.h"
#include "opcmsg/armtask.h"
#include "opcmsg/armtasklist.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/armroad.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/ports.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// The ARM types of indications: OPC's failure of one has no record behind it.
constexpr uint32_t kIndicationTypes[] = {
    ARM_MEDIA_LOGOUT_IND, ARM_MAKE_AGENT_ROUTABLE_IND, ARM_MAKE_AGENT_READY_IND, ARM_OFFER_TASK_IND,
    ARM_START_TASK_IND, ARM_PAUSE_TASK_IND, ARM_RESUME_TASK_IND, ARM_WRAPUP_TASK_IND, ARM_END_TASK_IND,
    ARM_AGENT_INTERRUPT_ACCEPTED_IND, ARM_AGENT_INTERRUPT_UNACCEPTED_IND, ARM_AGENT_INTERRUPT_DONE_ACCEPTED_IND,
    ARM_UPDATE_TASK_CONTEXT_IND, ARM_BEGIN_AGENT_INIT_IND, ARM_END_AGENT_INIT_IND, ARM_TASK_INIT_IND,
    ARM_APP_PATH_DOWN_IND, ARM_SET_APP_PATH_DATA_IND, ARM_DESKTOP_CONNECTED_IND};

// A linear scan of kIndicationTypes. ProcessARMFailureRespMsg uses it to decide whether a failed
// message is found by session rather than by its pending OPCReq record.
bool IsIndicationType(uint32_t type) {
    for (uint32_t t : kIndicationTypes)
        if (t == type) return true;
    return false;
}

// Milliseconds from a record's send time to now, on server meter 39.
void MeterSince(uint64_t sendTime) {
    // The elapsed tick count is divided by 10000 to get milliseconds, so 25,000,000 ticks meter as
    // 2500. If the clock reads at or before sendTime, 0 is metered instead of letting the unsigned
    // subtraction wrap.
    const uint64_t now = FileTimeNow();
    model::Server().UpdateMeter(meter::OPCResponse, now > sendTime ? static_cast<int>((now - sendTime) / 10000) : 0);
}

// An empty unique instance ID gives -1 without a lookup. Every caller treats -1 as "no session",
// so a response without the ID goes to its not-found branch.
int32_t SessionOfUniqueInstanceID(const std::string& uii) {
    return uii.empty() ? -1 : model::Sessions().FindSessionByUniqueInstanceID(uii.c_str());
}

// The message is sent only if ValidateMessage accepts it under the given label, and the send
// result is dropped. The received time is passed through so SendResponseMSG can relate the answer
// to the original request.
void SendValid(BaseMSG& msg, const char* label, int32_t sessionID, uint64_t received) {
    if (ValidateMessage(label, msg)) (void)SessionProtocol::SendResponseMSG(sessionID, msg, received);
}

// Fills the invoke ID, ARM status and three-part task ID shared by several task responses. M must
// offer GetStatus and GetTaskID(int32_t&, int32_t&, int32_t&). The parts start at zero and are
// cast to unsigned for SetTaskID, so negative parts keep their bit pattern.
template <class M>
void SetStatusAndTask(BaseMSG& msg, uint32_t clientInvokeID, const M& response) {
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(response.GetStatus()));
    int32_t a = 0, b = 0, c = 0;
    response.GetTaskID(a, b, c);
    msg.SetTaskID(el::TaskID, static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c));
}

// ---- the response road ----
// What a response row does after its builder, for a record whose session answered.
enum class After : uint8_t { None, AssociateOnSuccess, Associate };

// ResponseRow is declared ahead because the Answer pointer type takes a reference to it.
struct ResponseRow;
using Answer = void (*)(CTIApplication& app, const ResponseRow& row, const uint8_t* data, size_t length);
// One row per ARM response type. armType is the lookup key, after picks what follows a successful
// build, and answer is the AnswerResponse instance for that message class and builder.
struct ResponseRow {
    uint32_t armType;
    const char* handler;  // the frame's trace
    const char* pending;  // the no-pending-request trace
    After after;
    Answer answer;
};

// Decodes the response, then finds its pending OPCReq record by the response's invoke ID. With a
// record, the meter is updated whether or not the client answers. The builder runs only when
// armroad::Answers accepts the client, using the record's client invoke ID and receive time.
// Without a record, the session is found by unique instance ID. The response's own client invoke
// ID is used and the current time stands in as the receive time.
template <class M, void (*Build)(int32_t, uint32_t, const M&, uint64_t)>
void AnswerResponse(CTIApplication& app, const ResponseRow& row, const uint8_t* data, size_t length) {
    std::optional<M> response;
    if (!armroad::Receive(response, data, length, row.handler, tracebit::TR_PROC_6)) return;
    if (OPCReq* record = OPCReq::Find(static_cast<uint32_t>(response->GetInvokeID()))) {
        ClientCB* client = ClientCB::Find(record->SessionID);
        MeterSince(record->SendTime);
        if (armroad::Answers(client)) {
            Build(client->GetSessionID(), record->ClientInvokeID, *response, record->ReceiveTime);
            // Associate always links the non-voice client to the record's device, peripheral and
            // call IDs. AssociateOnSuccess does so only for status 0, so a media login answered
            // with a non-zero status is sent to the client but not associated.
            if (row.after == After::Associate || (row.after == After::AssociateOnSuccess && response->GetStatus() == 0))
                app.AssociateNonVoiceClient(client, record->DeviceID.c_str(), static_cast<int32_t>(record->PeripheralID),
                                            static_cast<int32_t>(record->OtherCallID));
        }
        // The record is released in every branch once it was found, including when ClientCB::Find
        // gives nothing or the client does not answer, so each record is used by one response at
        // most.
        OPCReq::Release(record);
        return;
    }
    // After a failover the record is gone: the session of the unique instance ID is answered.
    const int32_t sessionID = SessionOfUniqueInstanceID(response->GetUniqueInstanceID());
    if (sessionID != -1) {
        // now is filled by GetFileTimeNow, and that call's result is what the builder gets as the
        // receive time.
        uint64_t now = 0;
        Build(sessionID, static_cast<uint32_t>(response->GetClientInvokeID()), *response, GetFileTimeNow(now));
        return;
    }
    // The "no pending request" trace is written only while the application is active. Otherwise
    // the unmatched response is dropped without a trace.
    if (app.IsActive())
        EMSTraceMessage(" *** %s: No pending request with uniqueID 0x%x clientInvokeID 0x%x ***", row.pending,
                        static_cast<unsigned>(response->GetInvokeID()),
                        static_cast<unsigned>(response->GetClientInvokeID()));
}

using App = CTIApplication;
// Each row ties an ARM response type to its builder. The GetAgentTasks and SnapshotTask rows reuse
// the handler name as the pending trace. The static_cast in the MakeAgentNotReady row picks the
// overload that takes the response message, because SendMakeAgentNotReadyResp is also overloaded
// on a bare status. Failure responses have no row; ProcessARMFailureRespMsg handles them.
constexpr ResponseRow kResponseRows[] = {
    {ARM_MEDIA_LOGIN_RESP, "ProcessARMMediaLoginRespMsg", "ProcessMediaLoginResp", After::AssociateOnSuccess,
     AnswerResponse<ARMMediaLoginRespMsg, &App::SendMediaLoginResp>},
    {ARM_MAKE_AGENT_NOT_ROUTABLE_RESP, "ProcessARMMakeAgentNotRoutableRespMsg", "ProcessMakeAgentNotRoutableResp",
     After::None, AnswerResponse<ARMMakeAgentNotRoutableRespMsg, &App::SendMakeAgentNotRoutableResp>},
    {ARM_MAKE_AGENT_NOT_READY_RESP, "ProcessARMMakeAgentNotReadyRespMsg", "ProcessMakeAgentNotReadyResp",
     After::Associate,
     AnswerResponse<ARMMakeAgentNotReadyRespMsg,
                    static_cast<void (*)(int32_t, uint32_t, const ARMMakeAgentNotReadyRespMsg&, uint64_t)>(
                        &App::SendMakeAgentNotReadyResp)>},
    {ARM_OFFER_APPLICATION_TASK_RESP, "ProcessARMOfferApplicationTaskRespMsg", "ProcessOfferApplicationTaskResp",
     After::None, AnswerResponse<ARMOfferApplicationTaskRespMsg, &App::SendOfferApplicationTaskResp>},
    {ARM_START_APPLICATION_TASK_RESP, "ProcessARMStartApplicationTaskRespMsg", "ProcessStartApplicationTaskResp",
     After::None, AnswerResponse<ARMStartApplicationTaskRespMsg, &App::SendStartApplicationTaskResp>},
    {ARM_CHANGE_MAX_TASK_LIMIT_RESP, "ProcessARMChangeMaxTaskLimitRespMsg", "ProcessChangeMaxTaskLimitResp",
     After::None, AnswerResponse<ARMChangeMaxTaskLimitRespMsg, &App::SendChangeMaxTaskLimitResp>},
    {ARM_OVERRIDE_LIMIT_RESP, "ProcessARMOverrideLimitRespMsg", "ProcessOverrideLimitResp", After::None,
     AnswerResponse<ARMOverrideLimitRespMsg, &App::SendOverrideLimitResp>},
    {ARM_AGENT_INIT_RESP, "ProcessARMAgentInitRespMsg", "ProcessAgentInitResp", After::None,
     AnswerResponse<ARMAgentInitRespMsg, &App::SendAgentInitResp>},
    {ARM_TASK_INIT_RESP, "ProcessARMTaskInitRespMsg", "ProcessTaskInitResp", After::None,
     AnswerResponse<ARMTaskInitRespMsg, &App::SendTaskInitResp>},
    {ARM_GET_AGENT_TASKS_RESP, "ProcessARMGetAgentTasksRespMsg", "ProcessARMGetAgentTasksRespMsg",
     After::AssociateOnSuccess, AnswerResponse<ARMGetAgentTasksRespMsg, &App::SendGetAgentTasksResp>},
    {ARM_SNAPSHOT_TASK_RESP, "ProcessARMSnapshotTaskRespMsg", "ProcessARMSnapshotTaskRespMsg", After::None,
     AnswerResponse<ARMSnapshotTaskRespMsg, &App::SendSnapshotTaskResp>},
};

// Calls the first row whose armType matches. A type with no row is ignored without a trace.
void AnswerARMResponse(CTIApplication& app, uint32_t armType, const uint8_t* data, size_t length) {
    for (const ResponseRow& row : kResponseRows)
        if (row.armType == armType) return row.answer(app, row, data, length);
}

// An agent event to the AGENT_REPORTING sessions whose path holds the MRD and the agent's
// peripheral.
void SendAgentEvent(BaseMSG& event, const char* label, int32_t mrdID, int32_t skillTargetID) {
    // The event is sent only if ValidateMessage accepts it. WriteMSG receives the MRD ID cast to
    // unsigned plus the agent's skill target ID, and its result is dropped.
    if (ValidateMessage(label, event)) (void)SessionProtocol::WriteMSG(static_cast<uint32_t>(mrdID), skillTargetID, event);
}

}  // namespace

// Maps three contiguous ARM ranges onto CTI types by offset, which relies on both enums keeping
// the same order within each range. For example, ARM_MEDIA_LOGIN_REQ + 3 becomes MEDIA_LOGIN_REQ +
// 3. ARM_FAILURE_RESP maps on its own. Any other type is traced and reported as FAILURE_RESP.
uint32_t CTIApplication::ConvertToCTIType(uint32_t armType) {
    if (armType >= ARM_MEDIA_LOGIN_REQ && armType <= ARM_AGENT_INIT_READY_EVENT)
        return armType - ARM_MEDIA_LOGIN_REQ + MEDIA_LOGIN_REQ;
    if (armType == ARM_FAILURE_RESP) return FAILURE_RESP;
    if (armType >= ARM_GET_AGENT_TASKS_REQ && armType <= ARM_SNAPSHOT_TASK_RESP)
        return armType - ARM_GET_AGENT_TASKS_REQ + GET_AGENT_TASKS_REQ;
    if (armType >= ARM_AGENT_TASKS_REQUEST_EVENT && armType <= ARM_DESKTOP_CONNECTED_IND)
        return armType - ARM_AGENT_TASKS_REQUEST_EVENT + AGENT_TASKS_REQUEST_EVENT;
    EMSTraceMessage("CTIApplication::ConvertToCTIType Unmapped OPC Message type received");
    return FAILURE_RESP;
}

// ---- the builders ----
void CTIApplication::SendMediaLoginResp(int32_t sessionID, uint32_t clientInvokeID,
                                        const ARMMediaLoginRespMsg& response, uint64_t received) {
    // The media login answer carries only the client invoke ID and the ARM status.
    MediaLoginRespMSG msg;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(response.GetStatus()));
    SendValid(msg, "MediaLoginResp", sessionID, received);
}

void CTIApplication::SendMakeAgentNotRoutableResp(int32_t sessionID, uint32_t clientInvokeID,
                                                  const ARMMakeAgentNotRoutableRespMsg& response, uint64_t received) {
    MakeAgentNotRoutableRespMSG msg;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(response.GetStatus()));
    SendValid(msg, "MakeAgentNotRoutableResp", sessionID, received);
}

void CTIApplication::SendMakeAgentNotReadyResp(int32_t sessionID, uint32_t clientInvokeID, int32_t status,
                                               uint64_t received) {
    // Builds the not-ready answer from a bare status. The overload taking the response message
    // delegates to this one.
    MakeAgentNotReadyRespMSG msg;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(status));
    SendValid(msg, "MakeAgentNotReadyResp", sessionID, received);
}

void CTIApplication::SendMakeAgentNotReadyResp(int32_t sessionID, uint32_t clientInvokeID,
                                               const ARMMakeAgentNotReadyRespMsg& response, uint64_t received) {
    // Only the status is taken from the response.
    SendMakeAgentNotReadyResp(sessionID, clientInvokeID, response.GetStatus(), received);
}

void CTIApplication::SendOfferApplicationTaskResp(int32_t sessionID, uint32_t clientInvokeID,
                                                  const ARMOfferApplicationTaskRespMsg& response, uint64_t received) {
    OfferApplicationTaskRespMSG msg;
    SetStatusAndTask(msg, clientInvokeID, response);
    SendValid(msg, "OfferApplicationTaskResp", sessionID, received);
}

void CTIApplication::SendStartApplicationTaskResp(int32_t sessionID, uint32_t clientInvokeID,
                                                  const ARMStartApplicationTaskRespMsg& response, uint64_t received) {
    StartApplicationTaskRespMSG msg;
    SetStatusAndTask(msg, clientInvokeID, response);
    SendValid(msg, "StartApplicationTaskResp", sessionID, received);
}

void CTIApplication::SendChangeMaxTaskLimitResp(int32_t sessionID, uint32_t clientInvokeID,
                                                const ARMChangeMaxTaskLimitRespMsg& response, uint64_t received) {
    // Besides the status, the answer echoes the MRD ID and the DoThisWithTaskOnTheWay flag,
    // narrowed to 16 bits for SetBOOL.
    ChangeMaxTaskLimitRespMSG msg;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetINT(el::MRDID, response.GetMRDID());
    msg.SetBOOL(el::DoThisWithTaskOnTheWay, static_cast<uint16_t>(response.GetDoThisWithTaskOnTheWay()));
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(response.GetStatus()));
    SendValid(msg, "ChangeMaxTaskLimitResp", sessionID, received);
}

void CTIApplication::SendOverrideLimitResp(int32_t sessionID, uint32_t clientInvokeID,
                                           const ARMOverrideLimitRespMsg& response, uint64_t received) {
    // Echoes the MRD ID and the ZUR agent ID back to the client alongside the status.
    OverrideLimitRespMSG msg;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetINT(el::MRDID, response.GetMRDID());
    msg.SetINT(el::ZURAgentID, response.GetZURAgentID());
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(response.GetStatus()));
    SendValid(msg, "OverrideLimitResp", sessionID, received);
}

void CTIApplication::SendAgentInitResp(int32_t sessionID, uint32_t clientInvokeID, const ARMAgentInitRespMsg& response,
                                       uint64_t received) {
    AgentInitRespMSG msg;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(response.GetStatus()));
    SendValid(msg, "AgentInitResp", sessionID, received);
}

void CTIApplication::SendFailureResp(int32_t sessionID, uint32_t clientInvokeID, const ARMFailureRespMsg& response,
                                     uint64_t received) {
    // Used when a failure has no live ClientCB but its session was found by unique instance ID.
    // The Type element carries the CTI form of the failed ARM message's type.
    FailureRespMSG msg;
    msg.SetUINT(el::InvokeID, clientInvokeID);
    msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(response.GetStatus()));
    msg.SetUINT(el::Type, ConvertToCTIType(static_cast<uint32_t>(response.GetType())));
    SendValid(msg, "FailureResp", sessionID, received);
}

void CTIApplication::SendTaskInitResp(int32_t sessionID, uint32_t clientInvokeID, const ARMTaskInitRespMsg& response,
                                      uint64_t received) {
    TaskInitRespMSG msg;
    SetStatusAndTask(msg, clientInvokeID, response);
    SendValid(msg, "TaskInitResp", sessionID, received);
}

// ---- the handlers the dispatch rows name ----
#define ARM_RESPONSE(Handler, Type)                                          \
    void CTIApplication::Handler(const uint8_t* data, size_t length) {       \
        AnswerARMResponse(*this, Type, data, length);                        \
    }
// Each macro line defines a CTIApplication handler that passes its fixed ARM type to
// AnswerARMResponse. A type without a row in kResponseRows would make its handler do nothing.
ARM_RESPONSE(ProcessARMMediaLoginRespMsg, ARM_MEDIA_LOGIN_RESP)
ARM_RESPONSE(ProcessARMMakeAgentNotRoutableRespMsg, ARM_MAKE_AGENT_NOT_ROUTABLE_RESP)
ARM_RESPONSE(ProcessARMMakeAgentNotReadyRespMsg, ARM_MAKE_AGENT_NOT_READY_RESP)
ARM_RESPONSE(ProcessARMOfferApplicationTaskRespMsg, ARM_OFFER_APPLICATION_TASK_RESP)
ARM_RESPONSE(ProcessARMStartApplicationTaskRespMsg, ARM_START_APPLICATION_TASK_RESP)
ARM_RESPONSE(ProcessARMChangeMaxTaskLimitRespMsg, ARM_CHANGE_MAX_TASK_LIMIT_RESP)
ARM_RESPONSE(ProcessARMOverrideLimitRespMsg, ARM_OVERRIDE_LIMIT_RESP)
ARM_RESPONSE(ProcessARMAgentInitRespMsg, ARM_AGENT_INIT_RESP)
ARM_RESPONSE(ProcessARMTaskInitRespMsg, ARM_TASK_INIT_RESP)
ARM_RESPONSE(ProcessARMGetAgentTasksRespMsg, ARM_GET_AGENT_TASKS_RESP)
ARM_RESPONSE(ProcessARMSnapshotTaskRespMsg, ARM_SNAPSHOT_TASK_RESP)
#undef ARM_RESPONSE

void CTIApplication::ProcessARMFailureRespMsg(const uint8_t* data, size_t length) {
    std::optional<ARMFailureRespMsg> failure;
    if (!armroad::Receive(failure, data, length, "ProcessARMFailureRespMsg", tracebit::TR_PROC_6)) return;
    // The unique-instance lookup runs before either branch. Indications use it to pick the
    // session, and the fallback after a lost record uses it too.
    const int32_t found = SessionOfUniqueInstanceID(failure->GetUniqueInstanceID());
    OPCReq* record = nullptr;
    ClientCB* client = nullptr;
    // Indications have no record. Their client is found by the unique-instance session, or by the
    // failure's own session ID when that lookup gives -1.
    if (IsIndicationType(static_cast<uint32_t>(failure->GetType()))) {
        client = ClientCB::Find(found != -1 ? found : failure->GetSessionID());
    } else if ((record = OPCReq::Find(static_cast<uint32_t>(failure->GetInvokeID()))) != nullptr) {
        client = ClientCB::Find(record->SessionID);
    }
    if (client != nullptr) {
        // Without a record there is no send time, so 0 is metered.
        if (record != nullptr) MeterSince(record->SendTime); else model::Server().UpdateMeter(meter::OPCResponse, 0);
        if (armroad::Answers(client)) {
            FailureRespMSG msg;
            // With a record, the client's own invoke ID is restored. Without one, the invoke ID
            // from OPC is passed on as it arrived.
            msg.SetUINT(el::InvokeID,
                        record != nullptr ? record->ClientInvokeID : static_cast<uint32_t>(failure->GetInvokeID()));
            msg.SetUINT(el::ARMStatus, static_cast<uint32_t>(failure->GetStatus()));
            msg.SetUINT(el::Type, ConvertToCTIType(static_cast<uint32_t>(failure->GetType())));
            if (ValidateMessage("FailureResp", msg)) {
                // A failure matched to a record goes out as a response timed from the record's
                // receive time. A failure for an indication is written as a plain message to the
                // client's session.
                if (record != nullptr)
                    (void)SessionProtocol::SendResponseMSG(client->GetSessionID(), msg, record->ReceiveTime);
                else
                    (void)SessionProtocol::WriteMSG(client->GetSessionID(), msg);
            }
        }
        // Only a found record is released. Indications never hold one.
        if (record != nullptr) OPCReq::Release(record);
        return;
    }
    // A record whose session has no ClientCB any more stays (it goes with the session's end).
    if (found != -1) {
        uint64_t now = 0;
        SendFailureResp(found, static_cast<uint32_t>(failure->GetClientInvokeID()), *failure, GetFileTimeNow(now));
    } else if (IsActive()) {
        EMSTraceMessage(" *** ProcessFailureResp: No pending request with uniqueID 0x%x and no clientCB with ID 0x%x "
                        "clientInvokeID 0x%x ***",
                        static_cast<unsigned>(failure->GetInvokeID()), static_cast<unsigned>(failure->GetSessionID()),
                        static_cast<unsigned>(failure->GetClientInvokeID()));
    }
}

void CTIApplication::ProcessARMAgentMadeNotRoutableEventMsg(const uint8_t* data, size_t length) {
    std::optional<ARMAgentMadeNotRoutableEventMsg> e;
    if (!armroad::Receive(e, data, length, "ProcessARMAgentMadeNotRoutableEventMsg", tracebit::TR_PROC_7)) return;
    // The event mirrors the MRD ID and ZUR agent ID and is routed by the same pair.
    AgentMadeNotRoutableEventMSG event;
    event.SetINT(el::MRDID, e->GetMRDID());
    event.SetINT(el::ZURAgentID, e->GetZURAgentID());
    SendAgentEvent(event, "AgentMadeNotRoutableEvent", e->GetMRDID(), e->GetZURAgentID());
}

void CTIApplication::ProcessARMAgentInterruptAdvisoryEventMsg(const uint8_t* data, size_t length) {
    std::optional<ARMAgentInterruptAdvisoryEventMsg> e;
    if (!armroad::Receive(e, data, length, "ProcessARMAgentInterruptAdvisoryEventMsg", tracebit::TR_PROC_7)) return;
    // The invoke ID from OPC is copied as it arrived. The event is routed by the primary MRD ID,
    // not the interrupting one.
    AgentInterruptAdvisoryEventMSG event;
    event.SetUINT(el::InvokeID, static_cast<uint32_t>(e->GetInvokeID()));
    event.SetINT(el::MRDID, e->GetMRDID());
    event.SetINT(el::InterruptingMRDID, e->GetInterruptingMRDID());
    event.SetINT(el::ZURAgentID, e->GetZURAgentID());
    SendAgentEvent(event, "AgentInterruptAdvisoryEvent", e->GetMRDID(), e->GetZURAgentID());
}

void CTIApplication::ProcessARMAgentInterruptDoneAdvisoryEventMsg(const uint8_t* data, size_t length) {
    std::optional<ARMAgentInterruptDoneAdvisoryEventMsg> e;
    if (!armroad::Receive(e, data, length, "ProcessARMAgentInterruptDoneAdvisoryEventMsg", tracebit::TR_PROC_7))
        return;
    // Like the interrupt advisory, but without an interrupting MRD ID.
    AgentInterruptDoneAdvisoryEventMSG event;
    event.SetUINT(el::InvokeID, static_cast<uint32_t>(e->GetInvokeID()));
    event.SetINT(el::MRDID, e->GetMRDID());
    event.SetINT(el::ZURAgentID, e->GetZURAgentID());
    SendAgentEvent(event, "AgentInterruptDoneAdvisoryEvent", e->GetMRDID(), e->GetZURAgentID());
}

void CTIApplication::ProcessARMMaxTaskLifetimeExceededEvent(const uint8_t* data, size_t length) {
    std::optional<ARMMaxTaskLifetimeExceededEventMsg> e;
    if (!armroad::Receive(e, data, length, "ProcessARMMaxTaskLifetimeExceededEvent", tracebit::TR_PROC_7)) return;
    MaxTaskLifetimeExceededEventMSG event;
    int32_t a = 0, b = 0, c = 0;
    e->GetTaskID(a, b, c);
    event.SetTaskID(el::TaskID, static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c));
    // The agent ID from GetAgentID fills the ZURAgentID element and is also the routing ID.
    event.SetINT(el::ZURAgentID, e->GetAgentID());
    event.SetINT(el::MRDID, e->GetMRDID());
    SendAgentEvent(event, "MaxTaskLifetimeExceededEvent", e->GetMRDID(), e->GetAgentID());
}

void CTIApplication::ProcessARMAgentInitReadyEventMsg(const uint8_t* data, size_t length) {
    std::optional<ARMAgentInitReadyEventMsg> e;
    if (!armroad::Receive(e, data, length, "ProcessARMAgentInitReadyEventMsg", tracebit::TR_PROC_7)) return;
    // Unlike the other agent events, this one is written straight to the session ID carried in the
    // OPC event, and the ready count is narrowed to 16 bits.
    AgentInitReadyEventMSG event;
    event.SetUSHORT(el::ReadyCount, static_cast<uint16_t>(e->GetReadyCount()));
    if (ValidateMessage("AgentInitReadyEvent", event)) (void)SessionProtocol::WriteMSG(e->GetSessionID(), event);
}

void CTIApplication::ProcessARMAppPathRemovedEventMsg(const uint8_t* data, size_t length) {
    std::optional<ARMAppPathRemovedEventMsg> e;
    if (!armroad::Receive(e, data, length, "ProcessARMAppPathRemovedEventMsg", tracebit::TR_PROC_7)) return;
    // The guard holds the server lock for the whole walk of the app-path clients and every
    // KillClientSession call. Each client on the removed path is killed with
    // E_CTI_INVALID_MR_DOMAIN, and the kill results are dropped.
    model::ServerLockGuard guard(model::ServerLock());
    for (ClientCB* client : ClientCB::GetAppPathClients(static_cast<uint32_t>(e->GetApplicationPathID())))
        (void)KillClientSession(client, E_CTI_INVALID_MR_DOMAIN);
}
