// Agent and skill-group statistics: the server keeps none, so a client's question goes to OPC
// with an outstanding record and OPC's answer comes back counter by counter.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "opcmsg/statsmsgs.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/relayroad.h"
#include "parlo/app/resultcodes.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/ports.h"
#include "parlo/model/validate.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

// A session that is not in agent mode may ask for statistics only if its service mask holds at
// least one of these bits. Without one, the request is refused with E_CTI_FUNCTION_NOT_AVAILABLE.
constexpr uint32_t kWatchesPeripheral = servicemask::ALL_EVENTS | servicemask::PERIPHERAL_MONITOR;
constexpr uint32_t kSessionPeripheral = 0xFFFFFFFF;  // an agent-mode request's "my peripheral"
// An entry word with every bit set names no skill group. EntryNumber maps it to kNone instead of
// masking it down to 0xFFFFFF.
constexpr uint32_t kNoSkillGroup = 0xFFFFFFFF;
// Means "not given" in the match rules, both for a requested ID or number and for an entry with no
// skill group.
constexpr int32_t kNone = -1;

// Agent mode depends only on the CLIENT_EVENTS bit. Such a session may ask only about its own
// agent and the skill groups of that agent.
bool IsAgentMode(const ClientCB& client) { return (client.GetServiceMask() & servicemask::CLIENT_EVENTS) != 0; }

// The handler's opening: the session's record (the table's), or null after the trace
// "<handler> - sessionID %d not found"; either trace keyword traces the request.
ClientCB* OpenStatisticsRequest(int32_t sessionID, const char* handler, bool traced) {
    ClientCB* client = ClientCB::Find(sessionID);
    if (client == nullptr) {
        EMSTraceMessage("%s - sessionID %d not found", handler, static_cast<int>(sessionID));
        return nullptr;
    }
    if (traced) EMSTraceMessage("%s - sessionID %d", handler, static_cast<int>(sessionID));
    return client;
}

// FAILURE_CONF with a refusal (null returned, nothing for OPC), else the request's record.
OPCReq* RecordUnlessRefused(int32_t sessionID, uint32_t invokeID, uint32_t refusal, uint64_t received) {
    // With no refusal, the record keeps the client's invoke ID and receipt time, so OPC's answer
    // can be matched back through the record's OPCInvokeID. A refused request opens no record.
    if (refusal == 0) return relayroad::OpenRecord(sessionID, invokeID, received);
    (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, refusal);
    return nullptr;
}

// A request's text, or nothing when the request leaves it out (not the same as empty).
std::optional<std::string> Given(BaseMSG& msg, uint32_t element) {
    // A null from GetSTRING marks an absent element. An element sent as "" becomes an engaged
    // empty string and counts as given in the agent-mode checks.
    const char* text = msg.GetSTRING(element);
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// A skill-group entry word as the match rules read it: the number (-1 for none) and the
// priority (128 read as 0).
int32_t EntryNumber(uint32_t word) { return word == kNoSkillGroup ? kNone : static_cast<int32_t>(word & 0xFFFFFF); }
// The priority is the top byte. A word of 0x05000012 gives number 18 and priority 5; 0x80000012
// gives number 18 and priority 0.
int32_t EntryPriority(uint32_t word) {
    const auto priority = static_cast<int32_t>(word >> 24);
    return priority == 128 ? 0 : priority;
}

// The agent's entry word for the skill group a request names, or nothing (72). Each entry
// passed over is traced with the session's trace switch.
std::optional<uint32_t> MatchSkillGroup(const ClientCB& client, const Agent& agent, int32_t groupID,
                                        int32_t groupNumber) {
    const bool traced = ClientCB::IsTraceOn(&client, ClientCB::kTraceSession);
    // The guard holds the server lock for the whole scan, including the traces, until the function
    // returns.
    model::ServerLockGuard guard(model::ServerLock());
    for (int i = 0; i < agent.NumSkillGroups(); ++i) {
        const uint32_t word = agent.GetSkillGroupNumber(i);
        const int32_t entryID = agent.GetSkillGroupID(i);
        const int32_t number = EntryNumber(word);
        // When a group ID is given, only the entry with that ID decides. A matching ID with a
        // different given number ends the search with nothing, and later entries are not tried.
        // Example: groupID 7 and number 18 against an entry with ID 7 and number 20 gives nothing.
        // With no number given, a matching ID alone is a match.
        if (groupID != kNone) {
            if (entryID == groupID) {
                if (groupNumber != kNone && groupNumber != number) {
                    if (traced)
                        EMSTraceMessage("*** ProcessQuerySkillGroupStatisticsRequest - groupID %d MATCH, groupNo %d "
                                        "NOT A MATCH %d (pri %d)",
                                        groupID, groupNumber, number, EntryPriority(word));
                    return std::nullopt;
                }
                return word;
            }
        } else if (groupNumber != kNone && groupNumber == number) {
            return word;
        }
        // Reached for every entry that did not decide the search, including entries passed over
        // because their ID differs.
        if (traced)
            EMSTraceMessage("*** ProcessQuerySkillGroupStatisticsRequest - NO MATCH FOR [%d] groupID %d groupNo %d "
                            "pri %d",
                            i, entryID, number, EntryPriority(word));
    }
    // Also the result for an agent with no skill groups.
    return std::nullopt;
}

// Reads an answer body; a malformed one is traced under the handler's name and dropped.
bool BodyRead(const OPCBodyResult& parsed, const char* handler) {
    if (!parsed.ok)
        EMSTraceMessage("CTIApplication::%s - malformed body dropped: %s", handler, parsed.Text().c_str());
    return parsed.ok;
}

// The counters of an answer into the confirmation's fields of the same names.
template <size_t N>
void SetCounters(BaseMSG& conf, std::span<const OPCStatsCounter, N> table, const std::array<uint32_t, N>& values) {
    // Element i of the confirmation gets values[i]. The same N sizes both the table and the array.
    for (size_t i = 0; i < N; ++i) conf.SetUINT(table[i].element, values[i]);
}

// The road of a statistics answer, only while the application is active: the record of the
// OPC invoke ID (none: traced), meter 39 unless the record has no session, and for a session
// that is still there FAILURE_CONF for a failed result or else the confirmation `fill`
// completes. The record is released on every path.
template <typename Fill>
void AnswerStatistics(const CTIApplication& app, uint32_t invokeID, int32_t resultCode, const char* handler,
                      BaseMSG& conf, const Fill& fill) {
    if (!app.IsActive()) return;
    // The invoke ID in OPC's answer is the one the request sent from record->OPCInvokeID. A found
    // record therefore leads back to the client's session and to the client's own invoke ID.
    OPCReq* record = OPCReq::Find(invokeID);
    if (record == nullptr) {
        EMSTraceMessage("*** %s: No pending request with uniqueID 0x%x ***", handler, invokeID);
        return;
    }
    // A session ID of 0 marks a record with no client. Such a record gets no meter update and no
    // reply; it is only released.
    const int32_t sessionID = record->SessionID;
    if (sessionID != 0) {
        const uint64_t now = FileTimeNow();
        // The value recorded is the tick difference since SendTime divided by 10000. A difference
        // of 25000 records 2. A clock at or before SendTime records 0 instead of wrapping the
        // unsigned difference.
        model::Server().UpdateMeter(meter::OPCResponse,
                                    now > record->SendTime ? static_cast<int>((now - record->SendTime) / 10000) : 0);
        // The meter is updated even when the client session has gone; only the reply is skipped.
        if (ClientCB::Find(sessionID) == nullptr) {
            EMSTraceMessage("*** %s: Client session %d not found ***", handler, static_cast<int>(sessionID));
        } else if (resultCode != 0) {
            (void)SessionProtocol::SendFailureConfMSG(sessionID, record->ClientInvokeID, ResultCodeStatus(resultCode));
        } else {
            // The confirmation carries the client's own invoke ID, not OPC's, so the client can
            // pair it with its request.
            conf.SetUINT(el::InvokeID, record->ClientInvokeID);
            // fill runs only on a successful result. It runs after the invoke ID is set and before
            // validation, so its fields are checked with the rest.
            fill();
            // If the confirmation fails validation, it is not written, and the client receives
            // neither a confirmation nor FAILURE_CONF.
            if (ValidateMessage(handler, conf)) (void)SessionProtocol::WriteMSG(sessionID, conf);
        }
    }
    // Release comes only after the last use of record's fields.
    OPCReq::Release(record);
}

}  // namespace

void CTIApplication::ProcessQueryAgentStatisticsRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const ClientCB* client =
        OpenStatisticsRequest(sessionID, "ProcessQueryAgentStatisticsRequest",
                              SVRTraceON(ClientAgentStatisticsBrief) || SVRTraceON(ClientAgentStatisticsFull));
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    // Not const: an agent-mode request that names "my peripheral" has this value replaced with the
    // session's own peripheral ID.
    uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    std::optional<std::string> extension = Given(*msg, el::AgentExtension);
    std::optional<std::string> agentID = Given(*msg, el::AgentID);
    std::optional<std::string> instrument = Given(*msg, el::AgentInstrument);

    uint32_t refusal = 0;
    // In agent mode, a request naming none of extension, agent ID and instrument asks about the
    // session's own agent. A request naming any of them must match the session on each field it
    // names and on the peripheral. Example: peripheral 0xFFFFFFFF plus only the session's agent ID
    // passes. The same request with a different extension added is refused.
    if (IsAgentMode(*client)) {
        const auto own = static_cast<uint32_t>(client->GetPeripheralID());
        if (periph == kSessionPeripheral) periph = own;
        // When all three fields come from the session, the peripheral is not compared. An explicit
        // peripheral ID goes to OPC as given.
        if (!extension && !agentID && !instrument) {
            extension = client->GetAgentExtension();
            agentID = client->GetAgentID();
            instrument = client->GetAgentInstrument();
        } else if (periph != own || (extension && *extension != client->GetAgentExtension()) ||
                   (agentID && *agentID != client->GetAgentID()) ||
                   (instrument && *instrument != client->GetAgentInstrument())) {
            refusal = E_CTI_INVALID_AGENT_DATA;
        }
    } else if ((client->GetServiceMask() & kWatchesPeripheral) == 0) {
        refusal = E_CTI_FUNCTION_NOT_AVAILABLE;
    }
    OPCReq* record = RecordUnlessRefused(sessionID, invokeID, refusal, received);
    // On refusal FAILURE_CONF has already gone out. Fields still absent are sent to OPC as
    // kAbsentValue, not as text.
    if (record == nullptr) return;
    (void)SendGetAgentStatisticsReq(record->OPCInvokeID, periph, extension.value_or(kAbsentValue),
                                    agentID.value_or(kAbsentValue), instrument.value_or(kAbsentValue));
}

void CTIApplication::ProcessQuerySkillGroupStatisticsRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const ClientCB* client =
        OpenStatisticsRequest(sessionID, "ProcessQuerySkillGroupStatisticsRequest",
                              SVRTraceON(ClientSkillStatisticsBrief) || SVRTraceON(ClientSkillStatisticsFull));
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    const uint32_t periph = msg->GetUINT(el::CTIPeripheralID);
    // Not const: in agent mode it is replaced by the whole entry word of the matched skill group.
    uint32_t number = msg->GetUINT(el::SkillGroupNumber);
    const uint32_t groupID = msg->GetUINT(el::SkillGroupID);

    uint32_t refusal = 0;
    if (IsAgentMode(*client)) {
        // Casting a requested 0xFFFFFFFF to int32_t gives -1, which is kNone, so that field counts
        // as not given in MatchSkillGroup.
        const Agent* agent = client->GetAgent();
        // An agent-mode session with no agent object is refused with E_CTI_INVALID_AGENT_DATA
        // before any match is tried. One whose agent has no matching entry is refused with
        // E_CTI_INVALID_SKILL_GROUP.
        const std::optional<uint32_t> word =
            agent != nullptr
                ? MatchSkillGroup(*client, *agent, static_cast<int32_t>(groupID), static_cast<int32_t>(number))
                : std::nullopt;
        // OPC receives the full entry word, priority byte included. For entry 0x05000012 it gets
        // 0x05000012, not 18. groupID goes as the client sent it.
        if (word)
            number = *word;
        else
            refusal = agent == nullptr ? E_CTI_INVALID_AGENT_DATA : E_CTI_INVALID_SKILL_GROUP;
    } else if ((client->GetServiceMask() & kWatchesPeripheral) == 0) {
        refusal = E_CTI_FUNCTION_NOT_AVAILABLE;
    }
    OPCReq* record = RecordUnlessRefused(sessionID, invokeID, refusal, received);
    if (record == nullptr) return;
    (void)SendGetGroupStatisticsReq(record->OPCInvokeID, periph, number, groupID);
}

void CTIApplication::ProcessAgentStatisticsResponse(const uint8_t* body, size_t length) {
    static constexpr const char* kHandler = "ProcessAgentStatisticsResponse";
    OPCAgentStatsResp r;
    // For a malformed body nothing below runs: no trace, no record lookup, no reply.
    if (!BodyRead(ParseAgentStatsResp(body, length, &r), kHandler)) return;
    if (SVRTraceON(OPCAgentStatistics))
        EMSTraceMessage("AGENT_STATS_RESPONSE: InvokeID=0x%x ID=%s Periph=%d Ext=%s Inst=%s SkillTargetID=%d",
                        r.InvokeID, r.AgentID.c_str(), static_cast<int>(r.PeripheralID), r.AgentExtension.c_str(),
                        r.AgentInstrument.c_str(), static_cast<int>(r.SkillTargetID));
    QueryAgentStatisticsConfMSG conf;
    // These fields are set only inside fill, so they are never set for a failed result or a
    // missing record.
    AnswerStatistics(*this, r.InvokeID, r.ResultCode, kHandler, conf, [&] {
        conf.SetUINT(el::CTIPeripheralID, r.PeripheralID);
        SetCounters(conf, AgentStatsCounters(), r.Counters);
        conf.SetSTRINGMax(el::AgentExtension, r.AgentExtension);
        conf.SetSTRINGMax(el::AgentID, r.AgentID);
        conf.SetSTRINGMax(el::AgentInstrument, r.AgentInstrument);
    });
}

void CTIApplication::ProcessSkillGroupStatisticsResponse(const uint8_t* body, size_t length) {
    static constexpr const char* kHandler = "ProcessSkillGroupStatisticsResponse";
    OPCGroupStatsResp r;
    if (!BodyRead(ParseGroupStatsResp(body, length, &r), kHandler)) return;
    QuerySkillGroupStatisticsConfMSG conf;
    // Unlike the agent answer, the counters go in before AnswerStatistics, so the trace below can
    // read AgentsLoggedOn and CallsQNow back from the confirmation. They are set even when the
    // answer ends in FAILURE_CONF or is dropped.
    SetCounters(conf, GroupStatsCounters(), r.Counters);
    if (SVRTraceON(OPCSkillStatistics))
        EMSTraceMessage("GROUP_STATS_RESPONSE: InvokeID=0x%x Periph=%d SkillGroupID=%d SkillGroupNo=0x%x LoggedOn=%d "
                        "CallsQNow=%d",
                        r.InvokeID, static_cast<int>(r.PeripheralID), static_cast<int>(r.SkillGroupID),
                        r.SkillGroupNumber, static_cast<int>(conf.GetUINT(el::AgentsLoggedOn)),
                        static_cast<int>(conf.GetUINT(el::CallsQNow)));
    AnswerStatistics(*this, r.InvokeID, r.ResultCode, kHandler, conf, [&] {
        conf.SetUINT(el::CTIPeripheralID, r.PeripheralID);
        // The skill-group number goes back exactly as OPC returned it, with no masking of the
        // priority byte.
        conf.SetUINT(el::SkillGroupNumber, r.SkillGroupNumber);
        conf.SetUINT(el::SkillGroupID, r.SkillGroupID);
    });
}
