// The requests about agents and their teams that are not about calls: an agent's desk
// settings (answered from the configuration), the greeting control (a CSTA request to OPC),
// a supervisor's team edits and team list, and user messages between clients.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/failurecodes.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "opcmsg/cstarequests.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/callhelpers.h"
#include "parlo/app/callroad.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/relayroad.h"
#include "parlo/app/resultcodes.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/agentconfig.h"
#include "parlo/model/agentdeskconfig.h"
#include "parlo/model/agentteam.h"
#include "parlo/model/modelutil.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// Refusal for a client that has none of the control or watching services, or whose greeting
// request is not allowed.
constexpr uint32_t kNotPrivileged = failurecode::Of("CF_PRIVILEGE_VIOLATION_ON_SPECIFIED_DEVICE");
constexpr uint32_t kNoControl = failurecode::Of("CF_PRIVILEGE_VIOLATION_ON_CALLING_DEVICE");
constexpr uint32_t kInvalidAgentID = failurecode::Of("CF_INVALID_AGENT_ID_SPECIFIED");
constexpr uint32_t kInvalidAgentAction = failurecode::Of("CF_INVALID_AGENT_ACTION_SPECIFIED");
// A CTIPeripheralID equal to this matches whatever peripheral the session is on, so
// NamesOnlyItself lets it through.
constexpr uint32_t kAnyPeripheral = 0xFFFFFFFF;
constexpr uint32_t kUserMessageEMS = 0x612E0015;
// Sender client IDs longer than this are cut to this many characters before they go into the event
// and the EMS log.
constexpr size_t kMaxSenderID = 63;
// LIST_AGENT_TEAM_CONF carries at most this many TeamIDs.
constexpr size_t kTeamsPerSegment = 64;
// The distributions of a user message; the session layer's "all sessions" list is 3 too.
enum Distribution : uint16_t { kToClient = 0, kToSupervisor = 1, kToTeam = 2, kToAll = 3 };

// Result codes of the desk-settings trace (the result-code table's names).
constexpr int32_t kDeskFound = 0, kNoPeripheralDefault = -2, kNoDefaultRecord = -3, kNoAgentRecord = -10;

// The settings a desk-settings answer carries: the record's, or "none" (mask 0, -1 each).
struct DeskSettings {
    // False means no record was copied, and FillDeskSettingsConf then sends the "none" values.
    bool found = false;
    AgentDeskSettingsConfig record;
};

// Fills every settings element of a desk-settings answer. When nothing was found, the mask is 0,
// each numeric element is 0xFFFFFFFF and the port address is empty, so one shape of answer serves
// both cases.
void FillDeskSettingsConf(BaseMSG& conf, const DeskSettings& s) {
    const AgentDeskSettingsConfig& r = s.record;
    // Returns the record's value only when one was found. This keeps a default-constructed
    // record's fields out of the answer.
    auto value = [&](uint32_t v) { return s.found ? v : 0xFFFFFFFF; };
    conf.SetUINT(el::DeckSettingsMask, s.found ? r.AgentDeskSettingsMask : 0);
    conf.SetUINT(el::WarpupDataIncomingMode, value(r.WrapupDataIncomingMode));
    conf.SetUINT(el::WarpupDataOutgoingMode, value(r.WrapupDataOutgoingMode));
    conf.SetUINT(el::LogoutNonActivityTime, value(r.LogoutNonActivityTime));
    conf.SetUINT(el::QualityRecordingRate, value(r.QualityRecordingRate));
    conf.SetUINT(el::RingNoAnswerTime, value(r.RingNoAnswerTime));
    conf.SetUINT(el::SilentMonitorWarningMessage, value(r.SilentMonitorWarningMessage));
    conf.SetUINT(el::SilentMonitorAudibleIndication, value(r.SilentMonitorAudibleIndication));
    conf.SetUINT(el::SupervisorAssistCallMethod, value(r.SupervisorAssistCallMethod));
    conf.SetUINT(el::EmergencyCallMethod, value(r.EmergencyCallMethod));
    conf.SetUINT(el::AutoRecordOnEmergency, value(r.AutoRecordOnEmergency));
    conf.SetUINT(el::RecordingMode, value(r.RecordingMode));
    conf.SetUINT(el::WorkModeTimer, value(r.WorkModeTimer));
    conf.SetUINT(el::RingNoAnswerDNId, value(r.RingNoAnswerDialedNumberID));
    conf.SetSTRINGMax(el::DefaultDevicePortAddress, s.found ? r.DefaultDevicePortAddress : std::string());
    conf.SetUINT(el::FltACDSharedLineUsage, value(r.ACDSharedLineUsage));
    conf.SetUINT(el::FltPlayZipTone, value(r.PlayZipTone));
}

// A copy of the desk-settings record of that ID, taken under the server lock.
bool CopyDeskSettings(AgentDeskSettingsConfig* record, DeskSettings& out) {
    // A null record leaves `out` untouched, so an earlier copy stays in place and `found` keeps
    // its value.
    if (record == nullptr) return false;
    out.record = *record;
    out.found = true;
    return true;
}

// The greeting request goes on call control's road once the agent checks passed.
callroad::Verdict GreetingControl(callroad::CallRequest& r) {
    // The first check wants any of these three services; the second wants the event services. A
    // client with only PERIPHERAL_MONITOR passes the first check and is refused kNotPrivileged by
    // the second.
    constexpr uint32_t kControlOrWatch =
        servicemask::CLIENT_CONTROL | servicemask::ALL_EVENTS | servicemask::PERIPHERAL_MONITOR;
    const uint32_t services = r.client.GetServiceMask();
    if ((services & kControlOrWatch) == 0) return callroad::Refuse(kNoControl);
    if ((services & (servicemask::CLIENT_EVENTS | servicemask::ALL_EVENTS)) == 0)
        return callroad::Refuse(kNotPrivileged);
    const uint16_t action = r.msg.GetUSHORT(el::AgentAction);
    // Only actions 1 and 2 are forwarded; any other value is refused before an OPC record is
    // opened.
    if (action != 1 && action != 2) return callroad::Refuse(kInvalidAgentAction);
    const std::string requested = r.Text(el::AgentID);
    // Definity peripherals look agents up differently, so the peripheral type is passed to
    // FindAgentByAgentID.
    const bool definity = IsDefinityPeripheralType(r.app.GetPeripheralType(r.peripheralID));
    std::string agentID;
    {
        // The agent is looked up again under the server lock, and its stored AgentID is copied
        // out. The request then carries the configured form of the ID, not the client's text, and
        // no Agent pointer is held after the lock is released.
        model::ServerLockGuard guard(model::ServerLock());
        const Agent* agent =
            Agent::FindAgentByAgentID(static_cast<int32_t>(r.peripheralID), requested.c_str(), definity);
        if (agent == nullptr) return callroad::Refuse(kInvalidAgentID);
        agentID = agent->GetAgentID();
    }
    // The OPC record is opened only after every refusal has been decided, so a refused request
    // leaves no pending record behind.
    OPCReq* record = r.Open();
    record->PeripheralID = static_cast<int32_t>(r.peripheralID);
    auto request = r.Make<TPCSTAAgentGreetingControlReqMsg>(record);
    request.SetAction(action);
    request.SetAgentID(agentID.c_str());
    // Send pairs the record with the request; the answer comes back through
    // ProcessAgentGreetingControlConf with that record.
    return r.Send(record, request, "");
}

// The route RunCallRequest follows for a greeting request: its name for tracing, and
// GreetingControl as the builder that checks and sends.
constexpr callroad::Route kGreetingRoute{"ProcessAgentGreetingControlRequest",
                                         "ProcessAgentGreetingControlRequest",
                                         0,      // the builder checks the services: any of them will do
                                         false,  // no WEXA CIL client ID
                                         true,   // the per-session trace
                                         false,  // no instrument of its own
                                         GreetingControl};

// The agent a user message of a session that is not agent-mode names: by extension, else
// instrument, else AgentID on the request's peripheral. `status` gets 6 when none is named,
// 8 when the named one is unknown.
Agent* NamedSender(BaseMSG& msg, int32_t peripheralID, bool definity, uint32_t* status) {
    const std::string extension = ElementText(msg, el::AgentExtension);
    const std::string instrument = ElementText(msg, el::AgentInstrument);
    const std::string agentID = ElementText(msg, el::AgentID);
    Agent* agent = nullptr;
    // Only the first non-empty element is searched. If an extension is given but unknown, the
    // instrument and AgentID are not tried.
    if (!extension.empty())
        agent = Agent::FindAgentByExtension(peripheralID, extension.c_str());
    else if (!instrument.empty())
        agent = Agent::FindAgentByInstrument(peripheralID, instrument.c_str());
    else if (!agentID.empty())
        agent = Agent::FindAgentByAgentID(peripheralID, agentID.c_str(), definity);
    else {
        *status = E_CTI_REQUIRED_DATA_MISSING;
        return nullptr;
    }
    if (agent == nullptr) *status = E_CTI_INVALID_AGENT_DATA;
    return agent;
}

// Whether an agent-mode session's request names only its own agent.
bool NamesOnlyItself(BaseMSG& msg, const ClientCB& client) {
    // An agent-mode client may leave the peripheral open (kAnyPeripheral) or name its own, but no
    // other one.
    const uint32_t periph = msg.GetUINT(el::CTIPeripheralID);
    if (periph != kAnyPeripheral && periph != static_cast<uint32_t>(client.GetPeripheralID())) return false;
    const std::pair<uint32_t, const std::string*> own[] = {{el::AgentID, &client.GetAgentID()},
                                                            {el::AgentExtension, &client.GetAgentExtension()},
                                                            {el::AgentInstrument, &client.GetAgentInstrument()}};
    // An element that is absent passes. Each one that is present must match the session's own
    // value exactly, so a session with agent "1001" sending AgentID "1002" is refused.
    for (const auto& [element, value] : own)
        if (msg.Present(element) && ElementText(msg, element) != *value) return false;
    return true;
}

}  // namespace

// Answers an agent's desk settings from the configuration: the agent's own record, else the
// peripheral's default record, else the "none" answer. Every client that passes the control check
// gets a confirmation, even for an unknown agent.
void CTIApplication::ProcessAgentDeskSettingsRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessAgentDeskSettingsRequest - sessionID %d not found",
                                              "ProcessAgentDeskSettingsRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    // Only clients with CLIENT_CONTROL get desk settings. Others get a control failure and no
    // settings answer.
    if ((client->GetServiceMask() & servicemask::CLIENT_CONTROL) == 0) {
        (void)SendControlFailure(sessionID, invokeID, kNoControl, 0, nullptr);
        return;
    }
    const auto periph = static_cast<int32_t>(msg->GetUINT(el::CTIPeripheralID));
    const std::string agentID = ElementText(*msg, el::AgentID);

    // Only the result of the lookups below leaves the lock, as copies held in these locals.
    DeskSettings settings;
    bool agentKnown = false;
    uint32_t defaultID = 0;
    bool hasDefault = false;
    {
        model::ServerLockGuard guard(model::ServerLock());
        // An agent whose settings ID finds no record, or a null result, leaves settings.found
        // false, so the default below can still apply.
        if (const Agent* agent = Agent::FindAgentByAgentID(periph, agentID.c_str(), false); agent != nullptr) {
            agentKnown = true;
            (void)CopyDeskSettings(AgentConfig::GetAgentDeskSettingsID(agent->GetSkillTargetID()), settings);
        }
        // The default is always looked up, even when the agent's own record was found, because the
        // trace result below depends on hasDefault.
        hasDefault = AgentDeskSettingsConfig::GetPeripheralDefault(periph, &defaultID);
        // An agent without settings of its own, or no such agent: the peripheral's default.
        if (!settings.found && hasDefault)
            (void)CopyDeskSettings(AgentDeskSettingsConfig::FindAgentDeskSettings(defaultID), settings);
    }

    if (EMSGetTraceMask() & tracebit::TR_PROC_6) {
        // Result for the trace, in order of precedence. Found wins. Otherwise a missing peripheral
        // default wins, and then the result depends on whether the agent was known. A known agent
        // with no record and an unusable default traces kNoAgentRecord; an unknown agent traces
        // kNoDefaultRecord.
        const int32_t result = settings.found ? kDeskFound
                               : !hasDefault  ? kNoPeripheralDefault
                               : agentKnown   ? kNoAgentRecord
                                              : kNoDefaultRecord;
        std::string line = "AGENT_DESK_SETTINGS_RESP: InvokeID=0x%x ResultCode=%d (%s) for peripheral=%d, agent=%s";
        // Without settings, only the base line is traced. With them, the format is extended so
        // that each field matches one argument, in order.
        if (!settings.found) {
            EMSTraceMessage(line.c_str(), invokeID, static_cast<int>(result), ResultCodeName(result),
                            static_cast<int>(periph), agentID.c_str());
        } else {
            const AgentDeskSettingsConfig& r = settings.record;
            line += " DeskSettingsMask=0x%x WrapupDataIncomingMode=0x%x WrapupDataOutgoingMode=%d, "
                    "LogoutNonActivityTime=%d, QualityRecordingRate=%d RingNoAnswerTime=%d, "
                    "SilentMonitorWarningMessage=%d, SilentMonitorAudibleIndication=%d "
                    "SupervisorAssistCallMethod=%d, EmergencyCallMethod=%d RingNoAnswerDialedNumberID=%d, "
                    "DefaultDevicePortAddress=%s, ACDSharedLineUsage=%d, PlayZipTone=%d";
            EMSTraceMessage(line.c_str(), invokeID, static_cast<int>(result), ResultCodeName(result),
                            static_cast<int>(periph), agentID.c_str(), r.AgentDeskSettingsMask,
                            r.WrapupDataIncomingMode, static_cast<int>(r.WrapupDataOutgoingMode),
                            static_cast<int>(r.LogoutNonActivityTime), static_cast<int>(r.QualityRecordingRate),
                            static_cast<int>(r.RingNoAnswerTime), static_cast<int>(r.SilentMonitorWarningMessage),
                            static_cast<int>(r.SilentMonitorAudibleIndication),
                            static_cast<int>(r.SupervisorAssistCallMethod), static_cast<int>(r.EmergencyCallMethod),
                            static_cast<int>(r.RingNoAnswerDialedNumberID), r.DefaultDevicePortAddress.c_str(),
                            static_cast<int>(r.ACDSharedLineUsage), static_cast<int>(r.PlayZipTone));
        }
    }

    // The confirmation echoes the request's InvokeID and peripheral; FillDeskSettingsConf adds the
    // settings elements.
    AgentDeskSettingsConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    conf.SetUINT(el::CTIPeripheralID, static_cast<uint32_t>(periph));
    FillDeskSettingsConf(conf, settings);
    // A confirmation that fails validation is not written, and the client gets no answer at all.
    if (ValidateMessage("ProcessAgentDeskSettingsResponse", conf)) (void)SessionProtocol::WriteMSG(sessionID, conf);
}

// Entry point for the greeting request. It refuses an empty or unknown AgentID with
// kInvalidAgentID; everything else goes to call control through kGreetingRoute, where
// GreetingControl repeats the agent lookup under the lock.
void CTIApplication::ProcessAgentGreetingControlRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    // The agent is checked before the session: an unknown session is still refused.
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    const uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    const std::string agentID = ElementText(*msg, el::AgentID);
    const char* refusal = nullptr;
    if (agentID.empty()) {
        refusal = "CTIApplication::ProcessAgentGreetingControlRequest - Agent ID is NULL, request cannot be filled";
    } else {
        // This first lookup takes no server lock and keeps no pointer; it only decides whether to
        // refuse.
        const bool definity = IsDefinityPeripheralType(GetPeripheralType(periph));
        if (Agent::FindAgentByAgentID(static_cast<int32_t>(periph), agentID.c_str(), definity) == nullptr)
            refusal = "CTIApplication::ProcessAgentGreetingControlRequest - Agent not found, request cannot be filled";
    }
    if (refusal != nullptr) {
        EMSTraceMessage("%s", refusal);
        (void)SendControlFailure(sessionID, invokeID, kInvalidAgentID, 0, nullptr);
        return;
    }
    // The message is moved into the call road, so it must not be used after this line.
    callroad::RunCallRequest(*this, sessionID, std::move(msg), received, kGreetingRoute);
}

// Runs when OPC confirms the greeting request. The reply carries only the client's original
// InvokeID, and it is answered against the receive time kept in the OPC record.
void CTIApplication::ProcessAgentGreetingControlConf(ClientCB* client, TPCSTAAgentGreetingControlConfMsg*,
                                                     OPCReq* request) {
    AgentGreetingControlConfMSG conf;
    conf.SetUINT(el::InvokeID, request->ClientInvokeID);
    if (ValidateMessage("ProcessAgentGreetingControlConf", conf))
        (void)SessionProtocol::SendResponseMSG(client->GetSessionID(), conf, request->ReceiveTime);
}

// Applies a supervisor's member edits to a team. Each named agent becomes a pending member record
// with the request's operation. The updated configuration goes to the supervisor, then the
// confirmation follows.
void CTIApplication::ProcessAgentTeamConfigRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessAgentTeamConfigRequest - sessionID %d not found",
                                              "ProcessAgentTeamConfigRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    // Only SUPERVISOR clients may edit teams; others get E_CTI_FUNCTION_NOT_AVAILABLE.
    if ((client->GetServiceMask() & servicemask::SUPERVISOR) == 0) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    const auto teamID = static_cast<int32_t>(msg->GetUINT(el::TeamID));
    const uint16_t operation = msg->GetUSHORT(el::ConfigOperation);
    // The class holds at most its group's entries; a larger count names no more of them.
    const uint32_t count = std::min<uint32_t>(msg->GetUSHORT(el::NumberOfAgents), AgentTeam::kAgentsPerMessage);
    {
        model::ServerLockGuard guard(model::ServerLock());
        // An unknown team changes nothing, yet the configuration send and the confirmation below
        // still happen.
        if (const AgentTeam* team = AgentTeam::FindAgentTeam(teamID); team != nullptr) {
            const int32_t periph = team->m_PeripheralID;
            const bool definity = IsDefinityPeripheralType(GetPeripheralType(static_cast<uint32_t>(periph)));
            for (uint32_t i = 0; i < count; ++i) {
                // A missing entry gives a null string, which becomes an empty AgentID. Such an
                // entry, like an unknown agent, is configured with SkillTargetID 0.
                const char* text = msg->GetSTRING(el::AtcAgentID, i);
                const std::string agentID = text != nullptr ? text : "";
                const Agent* agent = Agent::FindAgentByAgentID(periph, agentID.c_str(), definity);
                AgentTeamMemberRecord member;
                member.kind = AgentTeamRecord::Member;
                member.pending = true;
                member.Operation = operation;
                member.TeamID = teamID;
                member.SkillTargetID = agent != nullptr ? agent->GetSkillTargetID() : 0;
                member.name = agentID;
                (void)AgentTeam::ConfigureAgentTeamMember(member);
            }
        }
    }
    (void)SessionProtocol::SendAgentTeamConfigToSupervisor(sessionID);
    // The confirmation follows the configuration push, so the supervisor has the team data before
    // it sees the confirmation.
    ProcessAgentTeamConfigConf(sessionID, invokeID);
}

void CTIApplication::ProcessAgentTeamConfigConf(int32_t sessionID, uint32_t invokeID) {
    AgentTeamConfigConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    if (ValidateMessage("ProcessAgentTeamConfigConf", conf)) (void)SessionProtocol::WriteMSG(sessionID, conf);
}

// Lists a supervisor's teams in segments of at most kTeamsPerSegment IDs. All segments share the
// request's InvokeID, numbered from 0, with More set on every segment but the last.
void CTIApplication::ProcessListAgentTeamRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    ClientCB* client = relayroad::OpenRequest(sessionID, "ProcessListAgentTeamRequest - sessionID %d not found",
                                              "ProcessListAgentTeamRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    if ((client->GetServiceMask() & servicemask::SUPERVISOR) == 0) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    const std::vector<int32_t> teams =
        AgentTeam::GetSupervisorTeams(static_cast<int32_t>(msg->GetUINT(el::LatSupervisorID)));
    // No team still gets one (empty) segment.
    size_t at = 0;
    uint16_t segment = 0;
    // Example: 130 teams give segments 0 and 1 with 64 IDs each and More=1, then segment 2 with 2
    // IDs and More=0. With 128 teams, segment 1 already ends with at equal to 128, so it carries
    // More=0.
    do {
        // teams.size() - at never goes below zero, because the loop stops once at reaches the
        // size.
        const size_t n = std::min(kTeamsPerSegment, teams.size() - at);
        std::vector<int32_t> part(teams.begin() + static_cast<std::ptrdiff_t>(at),
                                  teams.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        ProcessListAgentTeamConf(sessionID, invokeID, segment++, part, at < teams.size());
    } while (at < teams.size());
}

// Builds one LIST_AGENT_TEAM_CONF. The IDs are indexed from 0 within the segment, and the caller
// keeps the count at or below kTeamsPerSegment, so the uint16_t count cannot overflow.
void CTIApplication::ProcessListAgentTeamConf(int32_t sessionID, uint32_t invokeID, uint16_t segment,
                                              const std::vector<int32_t>& teamIDs, bool more) {
    ListAgentTeamConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    conf.SetUSHORT(el::NumberOfAgentTeams, static_cast<uint16_t>(teamIDs.size()));
    conf.SetUSHORT(el::SegmentNumber, segment);
    conf.SetUSHORT(el::More, more ? 1 : 0);
    for (size_t i = 0; i < teamIDs.size(); ++i)
        conf.SetUINT(el::ListTeamID, static_cast<uint32_t>(teamIDs[i]), static_cast<uint32_t>(i));
    if (ValidateMessage("ProcessListAgentTeamConf", conf)) (void)SessionProtocol::WriteMSG(sessionID, conf);
}

// Relays a user message from a client to one client, its supervisor, its team or every session. It
// checks the sender, resolves the target sessions, writes the event, logs it to EMS, and confirms
// to clients that are not WEXA CIL.
void CTIApplication::ProcessUserMessageRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    ClientCB* client = ClientCB::Find(sessionID);
    if (client == nullptr) {
        EMSTraceMessage("ProcessUserMessageRequest - sessionID %d not found", static_cast<int>(sessionID));
        return;
    }
    // The event and the EMS log name the sender by client ID, not by the agent.
    std::string sender = client->GetClientID();
    if (sender.size() > kMaxSenderID) sender.resize(kMaxSenderID);
    if ((EMSGetTraceMask() & tracebit::TR_PROC_5) || ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
        EMSTraceMessage("ProcessUserMessageRequest - sessionID %d (%s)", static_cast<int>(sessionID), sender.c_str());

    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    const uint32_t services = client->GetServiceMask();
    // Only WEXA CIL clients have their CIL client ID echoed in failure confirmations; for others
    // the ID passed is empty.
    const std::string cilID =
        (services & servicemask::WEXA_CIL) != 0 ? ElementText(*msg, el::WEXACILClientID) : std::string();
    auto refuse = [&](uint32_t status) { (void)relayroad::SendFailureConf(sessionID, invokeID, status, cilID.c_str()); };
    // A session with CLIENT_EVENTS is treated as an agent session. It may only speak for its own
    // agent and always sends as that agent.
    const bool agentMode = (services & servicemask::CLIENT_EVENTS) != 0;
    if (agentMode && !NamesOnlyItself(*msg, *client)) return refuse(E_CTI_INVALID_AGENT_DATA);

    // Unknown values fall to the default case and are refused with
    // E_CTI_INVALID_DISTRIBUTION_TYPE.
    const uint16_t distribution = msg->GetUSHORT(el::Distribution);
    const auto periph = static_cast<int32_t>(msg->GetUINT(el::CTIPeripheralID));
    const bool definity = IsDefinityPeripheralType(GetPeripheralType(static_cast<uint32_t>(periph)));
    // The sender's agent (supervisor and team distributions).
    auto senderAgent = [&](uint32_t* status) -> Agent* {
        // An agent session without an attached agent has no team to reach, so it is refused as
        // E_CTI_TEAM_NOT_FOUND.
        if (agentMode) {
            Agent* own = client->GetAgent();
            if (own == nullptr) *status = E_CTI_TEAM_NOT_FOUND;
            return own;
        }
        return NamedSender(*msg, periph, definity, status);
    };

    std::string destination;
    std::vector<int32_t> targets;  // the sessions written to, in order (not for everybody)
    switch (distribution) {
        case kToClient: {
            // A ClientID element that is present but empty is not refused here; the session lookup
            // then decides.
            if (!msg->Present(el::ClientID)) return refuse(E_CTI_REQUIRED_DATA_MISSING);
            destination = ElementText(*msg, el::ClientID);
            uint32_t state = 0;
            const int32_t target = SessionProtocol::GetClientSessionID(destination.c_str(), &state);
            // The destination must have a session, and that session must be open; otherwise
            // E_CTI_CLIENT_NOT_FOUND.
            if (target == -1 || !SessionProtocol::IsOpenState(state)) return refuse(E_CTI_CLIENT_NOT_FOUND);
            targets.push_back(target);
            break;
        }
        case kToSupervisor:
        case kToTeam: {
            uint32_t status = 0;
            const Agent* agent = senderAgent(&status);
            if (agent == nullptr) return refuse(status);
            const AgentTeam* team = nullptr;
            int32_t primary = -1;
            std::vector<int32_t> members;
            {
                model::ServerLockGuard guard(model::ServerLock());
                // The primary supervisor and member IDs are copied under the lock and used after
                // it is released.
                team = AgentTeam::FindAgentTeam(agent->GetAgentTeamID());
                // A supervisor in no team of his own reaches the team he is primary supervisor of.
                if (team == nullptr && distribution == kToTeam)
                    team = AgentTeam::FindTeamByPrimarySupervisor(agent->GetSkillTargetID());
                if (team != nullptr) {
                    primary = team->m_PrimarySupervisorID;
                    members = team->m_MemberIDs;
                }
            }
            if (team == nullptr) return refuse(E_CTI_TEAM_NOT_FOUND);
            // The supervisor's session is needed in both cases: without it a supervisor message is
            // refused, while a team message only skips it.
            const int32_t supervisorSession = GetAgentSessionID(team, primary);
            if (distribution == kToSupervisor) {
                if (supervisorSession == -1) return refuse(E_CTI_SUPERVISOR_NOT_FOUND);
                destination = "SUPERVISOR";
                targets.push_back(supervisorSession);
            } else {
                destination = "TEAM";
                // The team is written to in this order: the supervisor first, then each member
                // that has a session. Members without one are skipped silently.
                if (supervisorSession != -1) targets.push_back(supervisorSession);
                for (int32_t member : members)
                    if (const int32_t s = GetAgentSessionID(team, member); s != -1) targets.push_back(s);
            }
            break;
        }
        // Everybody is reached in one broadcast write below, so no targets are collected.
        case kToAll: destination = "ALL"; break;
        default: return refuse(E_CTI_INVALID_DISTRIBUTION_TYPE);
    }

    // The text is read only once the distribution has been accepted, so a refused request never
    // builds an event.
    const std::string text = ElementText(*msg, el::CTIText);
    UserMessageEventMSG event;
    event.SetUINT(el::CCTimestamp, static_cast<uint32_t>(GetAppServerPort().GetPGTime()));
    event.SetUSHORT(el::Distribution, distribution);
    event.SetSTRINGMax(el::ClientID, sender);
    event.SetSTRINGMax(el::CTIText, text);
    // An event that fails validation reaches no one, but it is still logged to EMS and confirmed
    // below.
    if (ValidateMessage("UserMessageEvent", event)) {
        // The broadcast uses the session layer's "all sessions" distribution instead of a session
        // ID; -1 names no single session.
        if (distribution == kToAll) {
            (void)SessionProtocol::WriteMSG("", -1, event, kToAll);
        } else {
            for (int32_t target : targets) (void)SessionProtocol::WriteMSG(target, event);
        }
    }
    // Logged for every accepted distribution with sender, destination label and text; a client
    // destination is logged by its client ID.
    EMSEvent0I3S(kUserMessageEMS, 0, 0, sender.c_str(), destination.c_str(), text.c_str());

    // WEXA CIL clients get no confirmation, even though their failures above do reach them.
    if ((services & servicemask::WEXA_CIL) != 0) return;
    UserMessageConfMSG conf;
    conf.SetUINT(el::InvokeID, invokeID);
    if (ValidateMessage("UserMessageConf", conf)) (void)SessionProtocol::SendResponseMSG(sessionID, conf, received);
}
