#pragma once
// Agent configuration records (table 5 of CTI_CONFIGURE_REQ) by the thousand, for the
// configuration query figures and tests:
//   config-agents N FIRSTID [periph=5000] [stid=S] [update=1] [key=K]
// N records (1 to 100000), Op 1 (added), for the agents with LoginIDs FIRSTID.. and
// SkillTargetIDs S.. (FIRSTID + 1000000 by default: the agents of the `agents` line), as
// many to a message as its body holds, then a table-10 record with configuration key K (1
// by default) and the same Update flag, on which an ACTIVE server applies the batch at once
// instead of after its 3-second timer. update=0 belongs before table 0: once the load has
// ended the server takes updates only.
//
// Table-5 record as written here (offsets from its start, little-endian): SkillTargetID,
// AgentDeskSettingsID 0, skill-group count 0, media routing domain count 0, a kept word 0,
// Supervisor 0, two kept words 0, PeripheralID, DepartmentID 0 (u32 each to 40); SSOEnabled
// 0, VerificationStatus 0, enabled-service count 0 (i16), two bytes 0; then nine padded
// strings: two kept ones (empty), LoginID, a kept one (empty), FirstName "Agent", LastName
// (the LoginID), LoginName "agent" and the LoginID, Description and TerminalDeviceName
// (empty).
#include <cstdint>
#include <string>
#include <vector>

#include "peers/opc/opc_agents.h"

namespace opcpeer {

constexpr uint8_t kConfigTableAgents = 5;
constexpr uint8_t kConfigTableKeys = 10;

// One agent of table 5, with the fields the records above vary.
struct AgentConfigRecord {
    uint32_t skillTargetID = 0;
    uint32_t peripheralID = 0;
    std::string loginID;
};
// Appends the record's bytes to `b`.
void AppendAgentConfigRecord(std::vector<uint8_t>& b, const AgentConfigRecord& r);

// The CTI_CONFIGURE_REQ bodies (after the ServerNumber word) that carry `records` of one
// table in order, each body at most `maxBody` bytes: a message takes records while the next
// one still fits. Empty when a single record does not fit.
std::vector<std::vector<uint8_t>> PageConfigRecords(uint32_t op, uint32_t table, uint32_t update,
                                                    const std::vector<std::vector<uint8_t>>& records,
                                                    size_t maxBody = kMaxBody);

// Whether `command` is the script command above.
bool TakesConfigAgents(const std::string& command);
// Runs it: the messages to send, in order, in `*out` and the line to print once they went
// in `*done`; false with `error` for a bad line (nothing to send).
[[nodiscard]] bool RunConfigAgents(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                                   std::string* done, std::string* error);

}  // namespace opcpeer
