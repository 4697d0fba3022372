// A client's agent-state change and query: the change goes to OPC as the CSTA set-agent-state
// request (or, for the two client-status reason codes of a session watching the peripheral,
// as a client-status request answered at once), the query as an agent-state request whose
// answer the agent-state response completes here.
#include <algorithm>
#include <cstdint>
#include <string>

#include "ctimsg/elementids.h"
#include "ctimsg/eventmasks.h"
#include "ctimsg/failurecodes.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "nuvlib/ems.h"
#include "opcmsg/agentmsgs.h"
#include "opcmsg/cstarequests.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/callhelpers.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/clientseams.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/relayroad.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/agentteam.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// Failure codes are resolved by name at compile time and sent through SendControlFailure when a
// request is refused.
constexpr uint32_t kNotPrivileged = failurecode::Of("CF_PRIVILEGE_VIOLATION_ON_SPECIFIED_DEVICE");
constexpr uint32_t kNoControl = failurecode::Of("CF_PRIVILEGE_VIOLATION_ON_CALLING_DEVICE");
constexpr uint32_t kInvalidAgentID = failurecode::Of("CF_INVALID_AGENT_ID_SPECIFIED");
// A session with either bit counts as watching the peripheral and takes the association path of
// ProcessSetAgentStateRequest.
constexpr uint32_t kWatchesPeripheral = servicemask::ALL_EVENTS | servicemask::PERIPHERAL_MONITOR;
// An all-ones group number passes through RequestSkillGroup and SetSkillGroupFields unchanged and
// is given no priority.
constexpr uint32_t kNoSkillGroup = 0xFFFFFFFF;
// The media routing domain used for the associate lists and client-status changes, and the lowest
// MRDID a query is sent with.
constexpr int32_t kVoiceMRD = 1;
constexpr int kMaxSkillGroups = 99;        // the request's and the confirmation's group
constexpr int kMaxAdditionalGroups = 19;   // the private data's additional-group slots
// Longer instruments are cut to this length before being copied into the device id.
constexpr size_t kMaxInstrument = 63;
// The reason codes that make a request of a watching session a client-status change.
constexpr uint16_t kLogoutReasons[] = {255, 50001};
// A watching session's NOT_READY request with this reason becomes client status 1, confirmed at
// once.
constexpr uint16_t kClientStatusNotReady = 50045;

// The CSTA agent mode of each CTI agent state 0 to 10 (LOGIN .. HOLD); a state past the table
// has no mode of its own and goes as not ready.
constexpr uint32_t kAgentModeNotReady = 2;
// Indexed directly by state; for example, states 3 and 4 both give mode 3, and state 11 or higher
// gives mode 2.
constexpr uint32_t kAgentModes[] = {0, 1, 2, 3, 3, 4, 5, 2, 2, 2, 3};
uint32_t AgentModeOf(uint16_t state) {
    return state < std::size(kAgentModes) ? kAgentModes[state] : kAgentModeNotReady;
}

// The requesting session's record, or null (traced); with EMS trace bit 0x08 the request
// is traced.
ClientCB* FindRequestClient(int32_t sessionID, const char* handler) {
    ClientCB* client = ClientCB::Find(sessionID);
    if (client == nullptr) {
        EMSTraceMessage("%s - sessionID %d not found", handler, static_cast<int>(sessionID));
        return nullptr;
    }
    // A session that is found is traced only under TR_PROC_4; a missing one is always traced.
    if (EMSGetTraceMask() & tracebit::TR_PROC_4)
        EMSTraceMessage("%s - sessionID %d", handler, static_cast<int>(sessionID));
    return client;
}

// True only when the member's team id is among the teams the supervisor's skill target supervises;
// a supervisor with no teams supervises nobody.
bool TeamSupervisedBy(const Agent& supervisor, const Agent& member) {
    const std::vector<int32_t> teams = AgentTeam::GetSupervisorTeams(supervisor.GetSkillTargetID());
    return std::find(teams.begin(), teams.end(), member.GetAgentTeamID()) != teams.end();
}

// A skill-group entry of the request: the number with a positive priority in its top byte.
uint32_t RequestSkillGroup(BaseMSG& msg, uint32_t index) {
    // For example, number 0x123 with priority 5 becomes 0x05000123. A priority of 0 or below
    // leaves the number as sent, top byte included. Only the low byte of the priority is kept, so
    // 300 packs as 0x2C.
    const auto number = static_cast<uint32_t>(msg.GetINT(el::FltSkillGroupNumber, index));
    const auto priority = static_cast<int16_t>(msg.GetUSHORT(el::FltSkillGroupPriority, index));
    if (number == kNoSkillGroup || priority <= 0) return number;
    return (number & 0xFFFFFF) | (static_cast<uint32_t>(priority & 0xFF) << 24);
}

// The confirmation carries only the invoke id and is sent only when it validates.
void SendSetAgentStateConf(int32_t sessionID, uint32_t invokeID, uint64_t received, const char* label) {
    SetAgentStateConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    if (ValidateMessage(label, conf)) (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}

// The agent's association with a session that watches the peripheral moves to `client`.
void AssociateAgent(ClientCB& client, Agent& agent) {
    model::ServerLockGuard guard(model::ServerLock());
    model::ClientInfo current;
    // The other session's list entry is removed only when the association belongs to a different
    // session that still exists; the agent is then bound to the requester.
    if (agent.GetAssociateClientCB(current) && current.sessionID != client.GetSessionID()) {
        if (ClientCB* other = ClientCB::Find(current.sessionID))
            RemoveFromAssociateAgentList(other, agent.GetAgentID().c_str(), agent.GetPeripheralID(), kVoiceMRD);
    }
    const model::ClientInfo info = client.Info();
    agent.SetAssociateClientCB(&info);
}

// The client-status request of a watching session's logout or not-ready: the agent leaves the
// session it was associated with (logout) and the requester is confirmed at once.
void SendClientStatusChange(ClientCB& client, Agent& agent, uint32_t status, const std::string& signature) {
    // Callers pass status 0 with an empty signature for a logout and status 1 with the session's
    // signature for not-ready.
    GetClientSeams().SendSetClientStatusRequest(
        client.GetSessionID(), status, NewAssociatedAgent(agent.GetAgentID(), agent.GetPeripheralID(), {kVoiceMRD}),
        signature.c_str());
}

// The response's skill-group entry word in the confirmation's fields at `index`.
void SetSkillGroupFields(BaseMSG& conf, uint32_t index, uint32_t word, uint32_t id, int32_t state) {
    // Reverses RequestSkillGroup's packing. For example, 0x05000123 gives number 291 and priority
    // 5. A kNoSkillGroup word gives number -1 and priority 0, and a priority byte of 0x80 gives 0.
    uint32_t priority = word == kNoSkillGroup ? 0 : word >> 24;
    if (priority == 0x80) priority = 0;
    conf.SetINT(el::FltSkillGroupNumber, static_cast<int32_t>(word == kNoSkillGroup ? word : word & 0xFFFFFF), index);
    conf.SetUINT(el::FltSkillGroupID, id, index);
    conf.SetUSHORT(el::FltSkillGroupPriority, static_cast<uint16_t>(priority), index);
    conf.SetUSHORT(el::FltSkillGroupState, static_cast<uint16_t>(state), index);
}

}  // namespace

// The agent is found before the session is checked, so a missing target is traced even for refused
// requests. An accepted request goes to OPC and is confirmed later by ProcessSetAgentStateConf.
// The two client-status paths confirm at once without an OPC request.
void CTIApplication::ProcessSetAgentStateRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const auto periph = static_cast<int32_t>(msg->GetUINT(el::CTIPeripheralID));
    const auto state = msg->GetUSHORT(el::CTIAgentState);
    const uint16_t workMode = msg->GetUSHORT(el::AgentWorkMode);
    const uint16_t numGroups = msg->GetUSHORT(el::NumSkillGroups);
    const uint16_t reason = msg->GetUSHORT(el::EventReasonCode);
    const bool hasAgentID = msg->Present(el::AgentID) != 0;
    const std::string requestAgentID = ElementText(*msg, el::AgentID);
    const std::string supervisorID = ElementText(*msg, el::SupervisorID);
    std::string instrument = ElementText(*msg, el::AgentInstrument);
    const bool definity = IsDefinityPeripheralType(GetPeripheralType(static_cast<uint32_t>(periph)));

    // The agent acted on: by its AgentID, else by the instrument.
    std::string targetID = requestAgentID;
    // An AgentID is tried first; failing that, the agent at the instrument is taken, and its id
    // becomes targetID.
    Agent* target = requestAgentID.empty() ? nullptr : Agent::FindAgentByAgentID(periph, requestAgentID.c_str(), definity);
    if (target == nullptr) {
        target = Agent::FindAgentByInstrument(periph, instrument.c_str());
        if (target != nullptr) targetID = target->GetAgentID();
    }
    const bool agentFound = target != nullptr;
    // A missing agent is only traced; the request goes on with a null target.
    if (!agentFound)
        EMSTraceMessage("CTIApplication::ProcessSetAgentState - Agent not found for request by AgentID or instrument");

    ClientCB* client = FindRequestClient(sessionID, "ProcessSetAgentStateRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    auto refuse = [&](uint32_t code) { (void)SendControlFailure(sessionID, invokeID, code, 0, nullptr); };
    const uint32_t services = client->GetServiceMask();
    // The refuse lambda returns void, so return refuse(...) sends the failure and ends the
    // request.
    if ((services & servicemask::CLIENT_CONTROL) == 0) return refuse(kNoControl);

    uint32_t groups[kMaxSkillGroups];
    // Groups past the 99th are dropped without notice.
    const int groupCount = std::min<int>(numGroups, kMaxSkillGroups);
    for (int i = 0; i < groupCount; ++i) groups[i] = RequestSkillGroup(*msg, static_cast<uint32_t>(i));

    // May the session act on the agent?
    const bool watches = (services & kWatchesPeripheral) != 0;
    bool bySupervisor = false;
    // A non-watching session needs CLIENT_EVENTS and must own the agent at the instrument. The two
    // exceptions are logging in at an instrument with no agent, or supervising the target's team.
    if (!watches) {
        if ((services & servicemask::CLIENT_EVENTS) == 0) return refuse(kNotPrivileged);
        bool authorised;
        if (const Agent* at = Agent::FindAgentByInstrument(periph, instrument.c_str()); at == nullptr) {
            authorised = state == agentstate::LOGIN;
        } else {
            model::ServerLockGuard guard(model::ServerLock());
            // Instrument, AgentID and extension must all match the session's own.
            authorised = client->GetAgentInstrument() == at->GetInstrumentNumber() &&
                         client->GetAgentID() == at->GetAgentID() && client->GetAgentExtension() == at->m_Extension;
        }
        // When the session's own agent is a supervisor, the team check decides alone: a failed
        // check refuses even if the instrument matched. A passed check acts at the target's
        // instrument.
        if (client->GetAgentID() != targetID) {
            const Agent* own = Agent::FindAgentByAgentID(periph, client->GetAgentID().c_str(), definity);
            if (own != nullptr && own->IsSupervisor() && target != nullptr) {
                if (!TeamSupervisedBy(*own, *target)) return refuse(kNotPrivileged);
                authorised = true;
                bySupervisor = true;
                instrument = target->GetInstrumentNumber();
            }
        }
        if (!authorised) return refuse(kNotPrivileged);
    } else {
        // The watching session always drops the agent from its list. A logout with no groups, a
        // known target and one of kLogoutReasons becomes a client-status change: the association
        // is cleared and the requester is confirmed without an OPC request.
        if (state == agentstate::LOGOUT) {
            RemoveFromAssociateAgentList(client, targetID.c_str(), periph, kVoiceMRD);
            if (numGroups == 0 && target != nullptr &&
                std::find(std::begin(kLogoutReasons), std::end(kLogoutReasons), reason) != std::end(kLogoutReasons)) {
                SendClientStatusChange(*client, *target, 0, "");
                {
                    model::ServerLockGuard guard(model::ServerLock());
                    model::ClientInfo associated;
                    if (target->GetAssociateClientCB(associated))
                        if (ClientCB* other = ClientCB::Find(associated.sessionID))
                            RemoveFromAssociateAgentList(other, target->GetAgentID().c_str(), target->GetPeripheralID(),
                                                         kVoiceMRD);
                    target->SetAssociateClientCB(nullptr);
                }
                return SendSetAgentStateConf(sessionID, invokeID, received, "ProcessSetAgentStateConf");
            }
        } else {
            // Any other state adds the agent to the session's list, passing its session-trace
            // flag, and moves the agent's association to this session.
            if (!targetID.empty())
                AddToAssociateAgentList(client, targetID.c_str(), periph, kVoiceMRD,
                                        ClientCB::IsTraceOn(client, ClientCB::kTraceSession) ? 1 : 0);
            if (target != nullptr) AssociateAgent(*client, *target);
            if (state == agentstate::NOT_READY && reason == kClientStatusNotReady) {
                // The client-status path needs a known agent; without one the request fails as an
                // invalid agent id.
                if (target == nullptr) return refuse(kInvalidAgentID);
                SendClientStatusChange(*client, *target, 1, client->GetClientSignature());
                return SendSetAgentStateConf(sessionID, invokeID, received, "ProcessSetAgentStateConf");
            }
        }
        // A supervisor named in the request must supervise the agent's team.
        const Agent* supervisor =
            supervisorID.empty() ? nullptr : Agent::FindAgentByAgentID(periph, supervisorID.c_str(), definity);
        // A SupervisorID naming an unknown agent or a non-supervisor is ignored, and the request
        // goes on as the session's own.
        if (supervisor != nullptr && supervisor->IsSupervisor() && target != nullptr) {
            if (!TeamSupervisedBy(*supervisor, *target)) return refuse(kNotPrivileged);
            bySupervisor = true;
            instrument = target->GetInstrumentNumber();
        }
    }

    // The device the request acts at; an agent-mode session's own agent is bound to it.
    if (instrument.size() > kMaxInstrument) instrument.resize(kMaxInstrument);
    CSTAExtendedDeviceID id;
    model::CopyDeviceID(id.deviceID, instrument.c_str());
    CTICSTADevice* device =
        FindOrCreateCTICSTADevice(static_cast<uint32_t>(periph), &id, "", "SetAgentStateRequest", definity, true);
    // The session's own agent is bound to the device only when no target was found or the target
    // is that agent.
    if (Agent* own = client->GetAgent(); own != nullptr && (target == nullptr || target == own))
        SetAgentDevice(own, device);

    // The record keeps the session, invoke id and receive time. Its OPCInvokeID goes into the
    // request, and ProcessSetAgentStateConf answers from the record's ClientInvokeID and
    // ReceiveTime.
    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received);
    TPCSTASetAgentStateMsg request(static_cast<uint16_t>(periph), record->OPCInvokeID, invokeID);
    request.SetDevice(instrument.c_str());
    request.SetAgentMode(AgentModeOf(state));
    // The request's own AgentID element takes precedence; otherwise the found agent's id is used,
    // and with neither no agent id is set.
    if (hasAgentID && !targetID.empty())
        request.SetAgentID(targetID.c_str());
    else if (target != nullptr)
        request.SetAgentID(target->GetAgentID().c_str());
    request.SetPDWorkMode(workMode);
    // The first packed group is sent in decimal as a signed value, and no groups sends "-1".
    request.SetAgentGroup(groupCount > 0 ? std::to_string(static_cast<int32_t>(groups[0])).c_str() : "-1");
    // For example, 25 groups send the first plus 19 additional, dropping the last 5; a single
    // group sends no additional ones.
    const int additional = std::clamp(groupCount - 1, 0, kMaxAdditionalGroups);
    for (int i = 0; i < additional; ++i)
        request.SetPDAdditionalGroup(i, std::to_string(static_cast<int32_t>(groups[i + 1])).c_str());
    request.SetPDNumAdditionalGroups(static_cast<uint32_t>(additional));
    if (msg->Present(el::AgentPassword)) request.SetAgentPassword(ElementText(*msg, el::AgentPassword).c_str());
    request.SetSSOEnabled(msg->Present(el::SSOEnabled) ? msg->GetUSHORT(el::SSOEnabled) : 0);
    if (msg->Present(el::TerminalDeviceName))
        request.SetTerminalName(ElementText(*msg, el::TerminalDeviceName).c_str());
    request.SetPDEventReasonCode(reason);
    if (msg->Present(el::PositionID)) request.SetPDPositionID(ElementText(*msg, el::PositionID).c_str());
    // The SupervisorID element is used when the request carried one; otherwise the session's own
    // agent is the supervisor.
    if (bySupervisor)
        request.SetPDSupervisorID(msg->Present(el::SupervisorID) ? supervisorID.c_str() : client->GetAgentID().c_str());
    // The client address is sent only for sessions with CLIENT_EVENTS.
    if ((services & servicemask::CLIENT_EVENTS) != 0) request.SetPDClientAddress(client->GetHostAddress().c_str());

    record->SendTime = FileTimeNow();
    (void)SendCSTAMessage(nullptr, -1, nullptr, request, request.OPCBlock(), sessionID);
    if (EMSGetTraceMask() & tracebit::TR_PROC_6)
        request.Trace(MakeSessionTraceTag("ProcessSetAgentStateRequest", sessionID).c_str(), 1, agentFound ? 1 : 0);
}

// Only the record is used: OPC's confirmation content is ignored, and the client gets its own
// invoke id back.
void CTIApplication::ProcessSetAgentStateConf(ClientCB* client, TPCSTASetAgentStateConfEventMsg*, OPCReq* request) {
    SendSetAgentStateConf(client->GetSessionID(), request->ClientInvokeID, request->ReceiveTime,
                          "ProcessSetAgentStateConf");
}

void CTIApplication::ProcessQueryAgentStateRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    ClientCB* client = FindRequestClient(sessionID, "ProcessQueryAgentStateRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    // Any session with client control may ask after any agent.
    if ((client->GetServiceMask() & servicemask::CLIENT_CONTROL) == 0) {
        (void)SendControlFailure(sessionID, invokeID, kNoControl, 0, nullptr);
        return;
    }
    const uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    // An MRDID of 0 or below is sent as 1.
    const int32_t mrdID = std::max(msg->GetINT(el::MRDID), kVoiceMRD);
    const auto zurAgentID = static_cast<uint32_t>(msg->GetINT(el::ZURAgentID));
    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received);
    // This kind makes ProcessAgentStateResponse complete the request through
    // CompleteAgentStateQuery.
    record->PrivateCallFlags = openroad::kWaitingQuery;
    (void)SendGetAgentStateReq(record->OPCInvokeID, periph, static_cast<uint32_t>(mrdID), zurAgentID,
                               ElementText(*msg, el::AgentExtension), ElementText(*msg, el::AgentID),
                               ElementText(*msg, el::AgentInstrument),
                               MakeSessionTraceTag("ProcessQueryAgentStateRequest", sessionID).c_str(), invokeID,
                               sessionID);
}

// Answers from the response's own values, taking only the department id from the model, and so
// needs a non-null agent.
void CTIApplication::CompleteAgentStateQuery(int32_t sessionID, const OPCAgentStateResp& r, uint32_t clientInvokeID,
                                             const Agent* agent, uint64_t received) {
    // Without an agent the response carries nothing to answer with: the model's form answers
    // UNKNOWN instead of leaving the client without an answer.
    if (agent == nullptr)
        return CompleteAgentStateQuery(sessionID, nullptr, clientInvokeID, static_cast<int32_t>(r.MRDomainID),
                                       r.NumTasks, r.MaxTaskLimit, r.MaxBeyondTaskLimit, r.AgentMode,
                                       r.AgentAvailabilityStatus, received);
    QueryAgentStateConfMSG conf;
    conf.SetUINT(el::InvokeID, clientInvokeID);
    conf.SetUSHORT(el::CTIAgentState, static_cast<uint16_t>(r.AgentState));
    conf.SetINT(el::MRDID, static_cast<int32_t>(r.MRDomainID));
    {
        model::ServerLockGuard guard(model::ServerLock());
        conf.SetINT(el::DepartmentID, agent->GetDepartmentID());
    }
    conf.SetUINT(el::NumTasks, r.NumTasks);
    conf.SetUSHORT(el::AgentMode, static_cast<uint16_t>(r.AgentMode));
    conf.SetUINT(el::AgentAvailabilityStatus, r.AgentAvailabilityStatus);
    conf.SetUINT(el::MaxTaskLimit, r.MaxTaskLimit);
    conf.SetINT(el::ZURAgentID, static_cast<int32_t>(r.SkillTargetID));
    conf.SetSTRINGMax(el::AgentID, r.AgentID);
    conf.SetSTRINGMax(el::AgentExtension, r.AgentExtension);
    conf.SetSTRINGMax(el::AgentInstrument, r.AgentInstrument);
    conf.SetUINT(el::MaxBeyondTaskLimit, r.MaxBeyondTaskLimit);
    uint32_t count = 0;
    // Entries whose word is kNoSkillGroup are skipped without using a slot, and at most 99 are
    // written.
    for (const OPCAgentSkillGroup& g : r.SkillGroups) {
        if (count == kMaxSkillGroups) break;
        if (g.NumberWord == kNoSkillGroup) continue;
        SetSkillGroupFields(conf, count++, g.NumberWord, g.SkillTargetID, g.State);
    }
    conf.SetUSHORT(el::NumSkillGroups, static_cast<uint16_t>(count));
    if (ValidateMessage("CompleteAgentStateQuery", conf)) (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}

// Answers the state from the model, reporting the agent's overall state and skill groups. With a
// null agent it answers UNKNOWN, no groups, ZURAgentID 0, department -1 and no id strings.
void CTIApplication::CompleteAgentStateQuery(int32_t sessionID, const Agent* agent, uint32_t clientInvokeID,
                                             int32_t mrdID, uint32_t numTasks, uint32_t maxTaskLimit,
                                             uint32_t maxBeyondTaskLimit, uint32_t agentMode,
                                             uint32_t availability, uint64_t received) {
    QueryAgentStateConfMSG conf;
    conf.SetUINT(el::InvokeID, clientInvokeID);
    conf.SetINT(el::MRDID, mrdID);
    conf.SetUINT(el::NumTasks, numTasks);
    conf.SetUSHORT(el::AgentMode, static_cast<uint16_t>(agentMode));
    conf.SetUINT(el::AgentAvailabilityStatus, availability);
    conf.SetUINT(el::MaxTaskLimit, maxTaskLimit);
    conf.SetUINT(el::MaxBeyondTaskLimit, maxBeyondTaskLimit);
    if (agent == nullptr) {
        conf.SetUSHORT(el::CTIAgentState, agentstate::UNKNOWN);
        conf.SetUSHORT(el::NumSkillGroups, 0);
        conf.SetINT(el::ZURAgentID, 0);
        conf.SetINT(el::DepartmentID, -1);
    } else {
        // The lock is held while every agent field and skill group is read, so the answer reflects
        // one state of the agent.
        model::ServerLockGuard guard(model::ServerLock());
        conf.SetUSHORT(el::CTIAgentState, static_cast<uint16_t>(agent->GetOverallState()));
        conf.SetINT(el::ZURAgentID, agent->GetSkillTargetID());
        conf.SetSTRINGMax(el::AgentID, agent->GetAgentID());
        conf.SetSTRINGMax(el::AgentExtension, agent->m_Extension);
        conf.SetSTRINGMax(el::AgentInstrument, agent->GetInstrumentNumber());
        conf.SetINT(el::DepartmentID, agent->GetDepartmentID());
        // An agent with more than 99 groups is answered with its first 99.
        const int count = std::min(agent->NumSkillGroups(), kMaxSkillGroups);
        for (int i = 0; i < count; ++i)
            SetSkillGroupFields(conf, static_cast<uint32_t>(i), agent->GetSkillGroupNumber(i),
                                static_cast<uint32_t>(agent->GetSkillGroupID(i)), agent->GetSkillGroupState(i));
        conf.SetUSHORT(el::NumSkillGroups, static_cast<uint16_t>(count));
    }
    if (ValidateMessage("CompleteAgentStateQuery", conf)) (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}
