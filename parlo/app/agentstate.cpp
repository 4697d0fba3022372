// OPC's answer to an agent-state request: the agent, its device, skill groups and the calls
// on its lines are updated, then the request that waited for the answer is completed.
#include "parlo/app/openroad.h"

#include <string>

#include "ctimsg/elementids.h"
#include "ctimsg/eventmasks.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/valuenames.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "opcmsg/agentmsgs.h"
#include "opcmsg/opcnames.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appperipherals.h"
#include "parlo/app/appqueue.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/agentconfig.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/ports.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

using namespace openroad;

namespace {

// The all-ones value marks an absent id: an answer whose InvokeID is kNone is unsolicited, a line
// CallID or skill-group word of kNone is skipped, and a Waiting field holding it has no value.
constexpr uint32_t kNone = 0xFFFFFFFF;

// The call type of a call found on an agent's line, by the line's type; a type past the
// table is treated as an unknown line.
uint16_t CallTypeOfLine(uint32_t lineType) {
    // Indexed directly by line type. For example, a line of type 3 gives call type 6 and type 9
    // gives 21. The table has 12 entries, so type 12 or higher falls back to 6.
    static constexpr uint16_t kCallTypes[] = {1, 9, 10, 6, 19, 10, 10, 8, 6, 21, 38, 38};
    return lineType < std::size(kCallTypes) ? kCallTypes[lineType] : 6;
}

// What waited for the answer, taken from its outstanding record.
struct Waiting {
    // Set only when a requester was identified, from the outstanding record or by
    // UniqueInstanceID; while false, the response only updates the model and nothing is completed.
    bool found = false;
    // Selects the completion in the final switch; for a found record it is the record's
    // PrivateCallFlags.
    uint32_t kind = kWaitingOpen;  // AgentStateWaiter
    int32_t sessionID = -1;
    uint32_t clientInvokeID = kNone;
    // The client request's receive time, handed on with the answer sent back to the session.
    uint64_t received = 0;
    uint32_t mrdID = kNone;        // a task monitor start's MRDID (the record's CallID)
    uint32_t skillTargetID = 0;    // its ZURAgentID (OtherCallID); a rebuilt record's: the answer's
};

// Only called when trace bit TR_PROC_6 is set. The peripheral type is traced through
// ConvertPeripheralType and the online flag as Y or N.
void TraceResponse(const OPCAgentStateResp& r) {
    EMSTraceMessage("AGENT_STATE_RESPONSE: InvokeID=0x%x ID=%s Periph=%d ClientType=%d Online=%c Ext=%s Inst=%s St=%s "
                    "Dur=%d Sig=%s STID=%d SGID=0x%x SGSTID=%d NumGroups=%d NumLines=%d CurLine=%d MRDID=%d "
                    "NumTasks=%d MaxTaskLimit=%d MaxBeyondTaskLimit=%d AgentMode=%d AgtAvailStatus=%d, "
                    "UniqueInstanceID=%s",
                    r.InvokeID, r.AgentID.c_str(), r.PeripheralID, static_cast<int>(ConvertPeripheralType(r.PeripheralType)),
                    r.PeripheralOnline != 0 ? 'Y' : 'N', r.AgentExtension.c_str(), r.AgentInstrument.c_str(),
                    AgentStateASName(r.AgentState), static_cast<int>(r.StateDuration), r.ClientSignature.c_str(),
                    static_cast<int>(r.SkillTargetID), r.SkillGroupNumberWord, static_cast<int>(r.SkillGroupSkillTargetID),
                    r.NumSkillGroups, r.NumLines, r.CurrentLine, static_cast<int>(r.MRDomainID),
                    static_cast<int>(r.NumTasks), static_cast<int>(r.MaxTaskLimit), static_cast<int>(r.MaxBeyondTaskLimit),
                    static_cast<int>(r.AgentMode), static_cast<int>(r.AgentAvailabilityStatus), r.UniqueInstanceID.c_str());
}

void TraceSkillGroups(const OPCAgentStateResp& r) {
    std::string line;
    for (size_t i = 0; i < r.SkillGroups.size(); ++i) {
        const OPCAgentSkillGroup& g = r.SkillGroups[i];
        // The top byte of a NumberWord holds the priority and the low 24 bits the group number,
        // and a priority byte of 0x80 is shown as 0. For example, 0x05000123 traces as ID=291
        // Pri=5.
        uint32_t priority = g.NumberWord >> 24;
        if (priority == 0x80) priority = 0;
        line += model::Format("SG[%d]: ID=%d STID=%d Pri=%d St=%s; ", static_cast<int>(i),
                              static_cast<int>(g.NumberWord & 0xFFFFFF), static_cast<int>(g.SkillTargetID),
                              static_cast<int>(priority), AgentStateASName(g.State));
        if ((i > 0 && i % 20 == 0) || i + 1 == r.SkillGroups.size()) {
            EMSTraceMessage("%s", line.c_str());
            line.clear();
        }
    }
}

}  // namespace

// Steps run in a fixed order: parse, find who waited, update peripherals, then the agent, its
// device, skill groups and line calls. Only then is the waiting request completed, so the
// completion sees the updated model.
void OpenRoad::ProcessAgentStateResponse(const uint8_t* body, size_t length) {
    OPCAgentStateResp r;
    const OPCBodyResult parsed = ParseAgentStateResp(body, length, &r);
    if (!parsed.ok) {
        EMSTraceMessage("CTIApplication::ProcessAgentStateResponse - malformed CTI_GET_AGENT_STATE_RESP: %s, dropped.",
                        parsed.Text().c_str());
        return;
    }
    // A standby side applies unsolicited answers to its model; an active side applies only answers
    // to its own requests.
    const bool unsolicited = r.InvokeID == kNone;
    // The active side keeps its own picture; a standby side learns from these.
    if (unsolicited && queue_.IsActive()) return;
    const bool trace = (EMSGetTraceMask() & tracebit::TR_PROC_6) != 0;
    if (trace) TraceResponse(r);

    Waiting waiting;
    // Unsolicited answers skip the lookup; an InvokeID with no outstanding record falls to the
    // UniqueInstanceID search below.
    if (OPCReq* record = unsolicited ? nullptr : OPCReq::Find(r.InvokeID)) {
        const uint64_t now = FileTimeNow();
        // Meters the gap between send and now divided by 10000; for example, a gap of 2,500,000
        // meters 250. A clock that went backwards meters 0.
        model::Server().UpdateMeter(meter::OPCResponse,
                                    now > record->SendTime ? static_cast<int>((now - record->SendTime) / 10000) : 0);
        // Every field used later is copied out of the record here, because the record is released
        // on the next line. CallID carries the task monitor's MRDID and OtherCallID its skill
        // target.
        waiting = {true,           record->PrivateCallFlags, record->SessionID, record->ClientInvokeID,
                   record->ReceiveTime, record->CallID,        record->OtherCallID};
        OPCReq::Release(record);
    } else if (!r.UniqueInstanceID.empty()) {
        // After a failover the record is gone: the session that asked is found by its id.
        const int32_t sessionID = model::Sessions().FindSessionByUniqueInstanceID(r.UniqueInstanceID.c_str());
        // A session found this way is always answered as a query, with the answer's own
        // ClientInvokeID, the current time as received time and no MRDID.
        if (sessionID != -1)
            waiting = {true, kWaitingQuery, sessionID, r.ClientInvokeID, FileTimeNow(), kNone, r.SkillTargetID};
    }

    // A peripheral is registered only when both its id and its type are known, meaning neither is
    // -1.
    if (r.PeripheralID != -1 && r.PeripheralType != -1)
        peripherals_.Add(static_cast<uint32_t>(r.PeripheralID), static_cast<uint16_t>(r.PeripheralType));
    // Answers of type 30 beside a first peripheral of type 12 do not list the skill groups.
    const bool keepSkillGroups = r.PeripheralType == 30 && peripherals_.GetFirstType() == 12;

    // Stays null when the answer has no peripheral id or no AgentID; the completion below then
    // runs with a null agent.
    Agent* agent = nullptr;
    if (r.PeripheralID != -1 && !r.AgentID.empty()) {
        const int32_t peripheralID = r.PeripheralID;
        const bool definity = IsDefinityPeripheralType(peripherals_.GetType(static_cast<uint32_t>(peripheralID)));
        const bool loggedOn = r.AgentState != agentstate::UNKNOWN && r.AgentState != agentstate::LOGOUT;
        // A leading '-' marks the instrument or extension as absent. Only the cleaned extension
        // goes to device creation; the new Agent and SetExtension get the raw r.AgentExtension.
        const bool instrumentUsable = !r.AgentInstrument.empty() && r.AgentInstrument[0] != '-';
        const std::string extension =
            !r.AgentExtension.empty() && r.AgentExtension[0] == '-' ? std::string() : r.AgentExtension;
        CTICSTADevice* device = nullptr;
        // A device is found or created only for a logged-on agent with a usable instrument;
        // otherwise device stays null and is passed as null to SetAgentDevice.
        if (loggedOn && instrumentUsable) {
            CSTAExtendedDeviceID id;
            model::CopyDeviceID(id.deviceID, r.AgentInstrument.c_str());
            device = FindOrCreateCTICSTADevice(static_cast<uint32_t>(peripheralID), &id, extension.c_str(),
                                               "AgentStateResponse", definity, true);
        }
        // The lookup runs outside the server lock; creation and field updates happen under it.
        agent = Agent::FindAgentByAgentID(peripheralID, r.AgentID.c_str(), definity);
        const AgentConfig* config = AgentConfig::FindAgentConfig(static_cast<int32_t>(r.SkillTargetID));
        // A missing configuration is only traced, and the agent's department id is then left as it
        // was.
        if (config == nullptr)
            EMSTraceMessage("No Agent Configuration available for SkillTargetID %d", static_cast<int>(r.SkillTargetID));
        {
            model::ServerLockGuard guard(model::ServerLock());
            if (agent == nullptr) {
                agent = new Agent(peripheralID, r.PeripheralType, static_cast<int32_t>(r.SkillTargetID),
                                  static_cast<int32_t>(r.AgentTeamID), r.AgentID.c_str(), r.AgentExtension.c_str(),
                                  r.AgentInstrument.c_str(), r.Supervisor != 0);
                if (config != nullptr) agent->SetDepartmentID(config->DepartmentID);
            } else {
                // The SkillTargetID keys one of the agent's tables: it stays as first reported.
                agent->SetAgentTeamID(static_cast<int32_t>(r.AgentTeamID));
                if (config != nullptr) agent->SetDepartmentID(config->DepartmentID);
            }
            agent->SetSupervisor(r.Supervisor != 0);
        }
        SetAgentDevice(agent, device);
        if (loggedOn) {
            // The comparison is made under the lock and the setters run after it is released.
            // Extension and instrument are set only when they differ or the agent has none.
            bool sameExtension, sameInstrument;
            {
                model::ServerLockGuard guard(model::ServerLock());
                sameExtension = agent->HasExtension() && agent->m_Extension == r.AgentExtension;
                sameInstrument = agent->HasInstrument() && agent->GetInstrumentNumber() == r.AgentInstrument;
            }
            if (!sameExtension) agent->SetExtension(r.AgentExtension.c_str());
            if (!sameInstrument) agent->SetInstrument(r.AgentInstrument.c_str());
        }
        (void)agent->UpdateAgentState(r.AgentState, static_cast<int32_t>(r.StateDuration),
                                      static_cast<int32_t>(r.MRDomainID), agentstate::UNKNOWN, 0,
                                      static_cast<int32_t>(r.SkillGroupSkillTargetID), r.SkillGroupNumberWord,
                                      r.NumLines, r.CurrentLine, r.ClientSignature.c_str(),
                                      r.UniqueInstanceID.c_str(), unsolicited);
        // When keepSkillGroups is true, the agent's groups are left untouched. Otherwise they are
        // cleared and rebuilt from the entries whose word is not kNone.
        if (!keepSkillGroups) {
            agent->InitSkillGroups();
            for (const OPCAgentSkillGroup& g : r.SkillGroups)
                if (g.NumberWord != kNone)
                    (void)agent->UpdateSkillGroupState(g.State, 0, g.NumberWord,
                                                       static_cast<int32_t>(g.SkillTargetID));
        }
        if (trace && !r.SkillGroups.empty()) TraceSkillGroups(r);

        // A kNone result here stops new calls from triggering a call-data request and a
        // BeginCallEvent.
        const uint32_t clientInvokeID = waiting.found ? waiting.clientInvokeID : r.ClientInvokeID;
        for (const OPCAgentLine& line : r.Lines) {
            // A line without a call skips the call lookup but is still recorded on the agent
            // below, with a CallID of -1.
            if (line.CallID != kNone) {
                if (trace) {
                    std::string source, dest;
                    AppendConnectionIDText(source, static_cast<int32_t>(line.CallID),
                                           static_cast<int32_t>(line.SourceDeviceIDType), line.SourceDeviceID.c_str());
                    AppendConnectionIDText(dest, static_cast<int32_t>(line.CallID),
                                           static_cast<int32_t>(line.DestDeviceIDType), line.DestDeviceID.c_str());
                    EMSTraceMessage("                      Line[%d]: Type=%s SrcCallID=%s DestCallID=%s",
                                    static_cast<int>(line.LineIndex), LineTypeName(static_cast<int32_t>(line.LineType)),
                                    source.c_str(), dest.c_str());
                }
                const auto sourceType = static_cast<uint16_t>(line.SourceDeviceIDType);
                const auto destType = static_cast<uint16_t>(line.DestDeviceIDType);
                // A call is matched by peripheral, call id and source device; a miss allocates one
                // whose call type comes from the line type through CallTypeOfLine.
                Call* call = Call::FindCall(static_cast<uint32_t>(peripheralID), line.CallID, sourceType,
                                            line.SourceDeviceID.c_str(), 0);
                if (call == nullptr) {
                    call = Call::Alloc(static_cast<uint32_t>(peripheralID), line.CallID, sourceType,
                                       line.SourceDeviceID.c_str(), r.PeripheralType, CallTypeOfLine(line.LineType), 0,
                                       0, 0);
                    call->SetDestDeviceID(destType, line.DestDeviceID.c_str());
                    // Only the active server with a known client invoke id asks OPC for the call's
                    // data. It also distributes a BeginCallEvent, built from the new call's
                    // context, to all sessions.
                    if (MDSIO::IsServerActive() && clientInvokeID != kNone) {
                        (void)SendGetCallDataReq(static_cast<uint32_t>(peripheralID), line.CallID, sourceType,
                                                 line.SourceDeviceID);
                        BeginCallEventMSG begin(model::Server().TraceECCVariables(),
                                                model::Server().TracePeriphVariables());
                        call->GetCallContext(begin);
                        if (ValidateMessage("ProcessAgentStateResponse", begin))
                            (void)SessionProtocol::WriteMSG(nullptr, peripheralID, begin, SessionProtocol::DistributeAllEvents);
                    }
                    // Marked reported whether or not the begin event was sent.
                    call->MarkReported();
                }
            }
            agent->AddCallToLine(static_cast<int32_t>(line.CallID), static_cast<int32_t>(line.SourceDeviceIDType),
                                 line.SourceDeviceID.c_str(), static_cast<int32_t>(line.LineIndex),
                                 static_cast<int32_t>(line.LineType));
        }
    }

    // A standby server or an answer nobody waited for ends here, after the model update.
    if (!waiting.found || !MDSIO::IsServerActive()) return;
    ClientCB* client = ClientCB::Find(waiting.sessionID);
    if (client == nullptr) return;  // the session went meanwhile: only the model changed
    switch (waiting.kind) {
        case kWaitingOpen:
            // PeripheralOnline is passed on as 1 or 0.
            OpenValidAgent(client, agent, static_cast<uint16_t>(r.PeripheralType), r.PeripheralOnline != 0 ? 1 : 0);
            break;
        case kWaitingQuery:
            // Answers that keep the agent's skill groups carry the state themselves.
            if (keepSkillGroups)
                CTIApplication::CompleteAgentStateQuery(waiting.sessionID, r, waiting.clientInvokeID, agent,
                                                        waiting.received);
            else
                CTIApplication::CompleteAgentStateQuery(waiting.sessionID, agent, waiting.clientInvokeID,
                                                        static_cast<int32_t>(r.MRDomainID), r.NumTasks,
                                                        r.MaxTaskLimit, r.MaxBeyondTaskLimit, r.AgentMode,
                                                        r.AgentAvailabilityStatus, waiting.received);
            break;
        case kWaitingTaskMonitor: {
            // The agent's current skill target id wins; the id saved in the waiting record is used
            // only when no agent was found.
            int32_t skillTargetID = static_cast<int32_t>(waiting.skillTargetID);
            if (agent != nullptr) {
                model::ServerLockGuard guard(model::ServerLock());
                skillTargetID = agent->GetSkillTargetID();
            }
            CTIApplication::CompleteTaskMonitorStartRequest(client, agent, waiting.clientInvokeID,
                                                            CTICSTAMonitor::AgentMRD,
                                                            static_cast<int32_t>(waiting.mrdID), skillTargetID,
                                                            waiting.received);
            break;
        }
        default:
            // An unknown kind is only traced, so the client gets no answer.
            EMSTraceMessage("CTIApplication::ProcessAgentStateResponse - SessionID %d: unknown request kind %u.",
                            static_cast<int>(waiting.sessionID), waiting.kind);
            break;
    }
}
