#pragma once
// The stand-in's answers to the server's statistics requests, written from the message
// tables on their own: CTI_GET_AGENT_STATS_RESP to CTI_GET_AGENT_STATS_REQ and
// CTI_GET_GROUP_STATS_RESP to CTI_GET_GROUP_STATS_REQ. So that a test can check every field,
// each counter word carries its own byte offset in the body; the words nobody reads carry
// 0xFFFFFFFF.
#include <cstdint>
#include <vector>

#include "peers/opc/answer_rules.h"
#include "peers/opc/opc_agents.h"
#include "peers/opc/opc_wire.h"

namespace opcpeer {

constexpr uint8_t kGetAgentStatsReq = 18;
constexpr uint8_t kGetAgentStatsResp = 19;
constexpr uint8_t kGetGroupStatsReq = 20;
constexpr uint8_t kGetGroupStatsResp = 21;

// The answer to `sender`'s request of `type` (as ReadServerRequest read it) with the rule's
// ResultCode; none for other types or when the rule says not to answer. The agent answer
// echoes PeripheralID and the three texts (the absent marker as empty) and carries the
// SkillTargetID of `agents`' table (0 for an agent it does not know); the group answer echoes
// PeripheralID, SkillGroupID and SkillGroupNumber.
std::vector<Outgoing> AnswerStatistics(uint8_t sender, uint8_t type, const ServerRequest& request,
                                       const AnswerRule& rule, AgentSide& agents);

}  // namespace opcpeer
