// The events of a non-voice media routing domain: OPC reports a task's life with the same CSTA
// events as a call's (established, queued, dequeued, call cleared), but no call is touched;
// the task clients hear of it as task events.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/elementids.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "parlo/app/cstaeventbody.h"
#include "parlo/app/cstaintake.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdomain.h"
#include "parlo/model/validate.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/session/session.h"

namespace {

// The text of a record string: up to its first NUL.
std::string_view Text(std::string_view s) { return s.substr(0, s.find('\0')); }

// A call variable is cut to this many characters after being trimmed at its first NUL. A
// 50-character variable goes out as its first 40.
constexpr size_t kCallVariableLength = 40;

// MonitorID, PeripheralID, PeripheralType and MRDID: every task event starts so.
void SetTaskHeader(const CSTAMessage& m, BaseMSG& msg) {
    // MonitorID is set to 0 for every task event.
    msg.SetUINT(elementid::MonitorID, 0);
    msg.SetUINT(elementid::CTIPeripheralID, m.PeripheralID());
    // OPC's peripheral type passes through ConvertPeripheralType before it is narrowed to a
    // USHORT.
    msg.SetUSHORT(elementid::PeripheralType, static_cast<uint16_t>(ConvertPeripheralType(m.PeripheralType())));
    msg.SetINT(elementid::MRDID, static_cast<int32_t>(m.MRDomainID()));
}

void SetTaskID(const CSTAMessage& m, BaseMSG& msg) {
    // The task ID is the message's three task-ID words, taken in the order 0, 1, 2.
    msg.SetTaskID(elementid::TaskID, m.TaskID(0), m.TaskID(1), m.TaskID(2));
}

void SetPreviousTaskID(const CSTAMessage& m, BaseMSG& msg) {
    msg.SetTaskID(elementid::PreviousZURTaskID, m.PreviousTaskID(0), m.PreviousTaskID(1), m.PreviousTaskID(2));
}

// Builds, validates and sends one task event; the agent only for the events that name one.
template <class Msg>
void SendTaskEvent(const CSTAMessage& m, Msg& msg, bool (*build)(const CSTAMessage&, BaseMSG&), const char* handler,
                   MRDomain* domain, Agent* agent) {
    // A build that returns false ends the event before validation. A message that fails validation
    // reaches no one.
    if (!build(m, msg)) return;
    if (!ValidateMessage(handler, msg)) return;
    (void)SessionProtocol::WriteMSG(nullptr, -1, msg, SessionProtocol::DistributeAllTaskEvents);
    domain->WriteMSG(msg);
    if (agent != nullptr) agent->WriteMSG(msg);
}

}  // namespace

void CTIApplication::ProcessTaskEvent(const CSTAMessage& m, TaskEventOf which) {
    const auto mrdID = static_cast<int32_t>(m.MRDomainID());
    // The domain is found or created, and an agent possibly created, before the active check. The
    // model therefore gains them even when no event is sent.
    MRDomain* domain = MRDomain::FindOrCreateMRDomain(mrdID, "");
    Agent* agent = nullptr;
    // Only the established and cleared events look up an agent. A negative skill target ID leaves
    // agent null.
    const bool namesAgent = which == TaskEventOf::Established || which == TaskEventOf::Cleared;
    if (namesAgent && m.SkillTargetID() >= 0) {
        const auto peripheralID = static_cast<int32_t>(m.PeripheralID());
        model::ServerLockGuard guard(model::ServerLock(), "ProcessTaskEvent");
        agent = Agent::FindAgentBySkillTargetID(peripheralID, m.SkillTargetID());
        // OPC's agent message for it may arrive after the task's events; the task clients need it now.
        if (agent == nullptr) agent = new Agent(peripheralID, m.PeripheralType(), m.SkillTargetID(), 0, "", "", "", false);
    }
    // Events go out only while the server is active.
    if (MDSIO::IsServerActive() == 0) return;

    // BEGIN_TASK_EVENT first while the task was not reported.
    const auto beginUnlessBegun = [&](const char* handler, Agent* to) {
        // A nonzero TaskBegun means the task was already reported. Established and queued may each
        // send BEGIN first, and only established passes the agent. Dequeued and cleared never send
        // it.
        if (m.TaskBegun() != 0) return;
        BeginTaskEventMSG begin(SVRTraceON(ECCVariables), SVRTraceON(PeriphVariables));
        SendTaskEvent(m, begin, BuildBeginTaskEventMsg, handler, domain, to);
    };
    switch (which) {
        case TaskEventOf::Established: {
            // BEGIN is sent before START so that a client sees the task begin first. A BEGIN whose
            // build fails does not stop the START.
            beginUnlessBegun("ProcessCallEstablishedEvent", agent);
            StartTaskEventMSG start;
            SendTaskEvent(m, start, BuildStartTaskEventMsg, "ProcessCallEstablishedEvent", domain, agent);
            break;
        }
        case TaskEventOf::Queued: {
            beginUnlessBegun("ProcessCallQueuedEvent", nullptr);
            QueuedTaskEventMSG queued;
            SendTaskEvent(m, queued, BuildQueuedTaskEventMsg, "ProcessCallQueuedEvent", domain, nullptr);
            break;
        }
        case TaskEventOf::Dequeued: {
            DeQueuedTaskEventMSG dequeued;
            SendTaskEvent(m, dequeued, BuildDequeuedTaskEventMsg, "ProcessCallDeQueuedEvent", domain, nullptr);
            break;
        }
        case TaskEventOf::Cleared: {
            EndTaskEventMSG end;
            SendTaskEvent(m, end, BuildEndTaskEventMsg, "ProcessCallClearedEvent", domain, agent);
            break;
        }
    }
}

bool CTIApplication::BuildBeginTaskEventMsg(const CSTAMessage& m, BaseMSG& msg) {
    SetTaskHeader(m, msg);
    SetPreviousTaskID(m, msg);
    SetTaskID(m, msg);
    const CSTAEventRecord& record = m.Record();
    msg.SetSTRINGMax(elementid::ScriptSelector, Text(record.ScriptSelector));
    msg.SetSTRINGMax(elementid::ApplicationString1, Text(record.ApplicationString1));
    msg.SetSTRINGMax(elementid::ApplicationString2, Text(record.ApplicationString2));
    // Ten call variables go into consecutive element IDs starting at CallVariable1.
    for (uint32_t i = 0; i < 10; ++i)
        msg.SetSTRINGMax(elementid::CallVariable1 + i, Text(record.CallVariables[i]).substr(0, kCallVariableLength));

    uint16_t scalars = 0, arrays = 0;
    // With no ECC block the event carries no context and both counts go as 0.
    if (!record.ECC.empty()) {
        // The unpacker bounded the block by the message and by the BINDATA limit.
        const auto length = static_cast<int32_t>(record.ECC.size());
        ExpandedCallContext ecc;
        int code = ecc.SetECCBindata(length, record.ECC.data());
        // A block that fails to load or list fails the whole build, so no BEGIN_TASK_EVENT is
        // sent.
        if (code != 0) {
            EMSTraceMessage("CTIApplication::ProcessCallQueuedEvent - Error code %d setting ECCBindata, length %d", code,
                            length);
            return false;
        }
        std::vector<NameValueStruct> list;
        code = ecc.GetListByName(list);
        if (code != 0) {
            EMSTraceMessage("CTIApplication::ProcessCallQueuedEvent - Error code %d getting ListOfValues", code);
            return false;
        }
        // Each variable is counted as an array or a scalar. Three scalars and one array give
        // NumNamedVariables 3 and NumNamedArrays 1.
        for (const NameValueStruct& v : list) (v.isArray ? arrays : scalars)++;
        const int status = msg.SetECCList(list);
        // A list the message cannot hold does not fail the build; the event goes without its
        // context.
        if (status != 0) {
            EMSTraceMessage("BeginTaskEvent: Error setting ECC variables with error %s.  ECC variables removed from "
                            "message.",
                            StatusCodeName(status));
            msg.ClearECC();
            // The counts say what the event carries: nothing.
            scalars = arrays = 0;
            if (status == E_CTI_TOO_MUCH_DATA) ReportECCTooMuchData();
        }
    }
    // The counts are set last so that they reflect whether the context stayed in the message.
    msg.SetUSHORT(elementid::NumNamedVariables, scalars);
    msg.SetUSHORT(elementid::NumNamedArrays, arrays);
    return true;
}

bool CTIApplication::BuildQueuedTaskEventMsg(const CSTAMessage& m, BaseMSG& msg) {
    SetTaskHeader(m, msg);
    SetTaskID(m, msg);
    return true;
}

bool CTIApplication::BuildDequeuedTaskEventMsg(const CSTAMessage& m, BaseMSG& msg) {
    SetTaskHeader(m, msg);
    SetTaskID(m, msg);
    return true;
}

bool CTIApplication::BuildStartTaskEventMsg(const CSTAMessage& m, BaseMSG& msg) {
    SetTaskHeader(m, msg);
    // The raw skill target ID is sent, even when it is negative.
    msg.SetINT(elementid::ZURAgentID, m.SkillTargetID());
    SetTaskID(m, msg);
    msg.SetUINT(elementid::SkillGroupID, static_cast<uint32_t>(cstaevent::Area(m, 52)));
    msg.SetUINT(elementid::ServiceID, static_cast<uint32_t>(cstaevent::Area(m, 44)));
    // ApplicationRouted is set to false on every task start.
    msg.SetBOOL(elementid::ApplicationRouted, 0);
    return true;
}

bool CTIApplication::BuildEndTaskEventMsg(const CSTAMessage& m, BaseMSG& msg) {
    SetTaskHeader(m, msg);
    msg.SetINT(elementid::ZURAgentID, m.SkillTargetID());
    SetPreviousTaskID(m, msg);
    SetTaskID(m, msg);
    msg.SetUSHORT(elementid::ZURDisposition, m.Disposition());
    msg.SetUSHORT(elementid::ApplicationDisposition, m.ApplicationDisposition());
    const CSTAEventRecord& record = m.Record();
    // The wrapup data is taken from the record's DeviceID field, trimmed at its first NUL.
    msg.SetSTRINGMax(elementid::WrapupData, Text(record.DeviceID));
    msg.SetSTRINGMax(elementid::ApplicationData, Text(record.ApplicationData));
    return true;
}
