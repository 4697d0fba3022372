/*
 * Builds agent configuration records for table 5 and packs them, in order, into as many
 * CTI_CONFIGURE_REQ bodies as the size limit needs. A table-10 record holding the configuration
 * key follows them. RunConfigAgents parses the script line, checks the number ranges before
 * building anything, and returns the messages in send order with a summary line.
 */
#include "peers/opc/config_agents.h"

#include <cstring>

namespace opcpeer {

namespace {

constexpr uint32_t kMaxConfigAgents = 100000;
constexpr size_t kEnvelope = 16;      // Op, Table, Num, Update
constexpr size_t kKeyOffset = 40;     // the key's place in a table-10 record
constexpr size_t kAgentFixedPart = 48;  // the numbers before the strings
constexpr size_t kAgentPeripheralAt = 32;

// A 48-byte table-10 record, zero except the key's double bit pattern: low word at 40, high word
// at 44. Key 1 is 1.0, so the low word is 0 and the high word 0x3FF00000.
std::vector<uint8_t> KeyRecord(double key) {
    uint64_t bits = 0;
    std::memcpy(&bits, &key, sizeof bits);
    std::vector<uint8_t> b(kKeyOffset + 8, 0);
    PutLE32(b, kKeyOffset, static_cast<uint32_t>(bits));
    PutLE32(b, kKeyOffset + 4, static_cast<uint32_t>(bits >> 32));
    return b;
}

// Reads the four envelope words for the log line, so the body needs at least 16 bytes; every body
// from PageConfigRecords has them.
Outgoing ConfigMessage(std::vector<uint8_t> body) {
    const std::string line = Format("parlo-opc: send CTI_CONFIGURE_REQ op %u table %u num %u update %u body %zu",
                                    LoadLE32(body.data()), LoadLE32(body.data() + 4), LoadLE32(body.data() + 8),
                                    LoadLE32(body.data() + 12), body.size());
    return Outgoing(kConfigureReq, std::move(body), line);
}

}  // namespace

// A zeroed 48-byte fixed part with only SkillTargetID and PeripheralID set, then nine padded
// strings. LoginID "42" gives LastName "42" and LoginName "agent42".
void AppendAgentConfigRecord(std::vector<uint8_t>& b, const AgentConfigRecord& r) {
    const size_t at = b.size();
    b.resize(at + kAgentFixedPart, 0);
    PutLE32(b, at, r.skillTargetID);
    PutLE32(b, at + kAgentPeripheralAt, r.peripheralID);
    for (const std::string& s : {std::string(), std::string(), r.loginID, std::string(), std::string("Agent"),
                                 r.loginID, "agent" + r.loginID, std::string(), std::string()})
        AppendPadded(b, s);
}

// Fills each body greedily. No records give no pages, and a record too large for a fresh body
// empties the whole result rather than dropping it.
std::vector<std::vector<uint8_t>> PageConfigRecords(uint32_t op, uint32_t table, uint32_t update,
                                                    const std::vector<std::vector<uint8_t>>& records,
                                                    size_t maxBody) {
    std::vector<std::vector<uint8_t>> pages;
    size_t next = 0;
    while (next < records.size()) {
        std::vector<uint8_t> body(kEnvelope, 0);
        uint32_t num = 0;
        PutLE32(body, 0, op);
        PutLE32(body, 4, table);
        PutLE32(body, 12, update);
        for (; next < records.size() && body.size() + records[next].size() <= maxBody; ++next, ++num)
            body.insert(body.end(), records[next].begin(), records[next].end());
        if (num == 0) return {};
        // Num is known only once the page is full, so it goes in last.
        PutLE32(body, 8, num);
        pages.push_back(std::move(body));
    }
    return pages;
}

bool TakesConfigAgents(const std::string& command) { return command == "config-agents"; }

bool RunConfigAgents(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* done,
                     std::string* error) {
    uint32_t count = 0, first = 0;
    // Count must be 1 to 100000; both numbers come before any key=value words.
    if (args.size() < 3 || !ScriptNumber(args[1], &count) || !ScriptNumber(args[2], &first) || count == 0 ||
        count > kMaxConfigAgents)
        return *error = Format("config-agents needs a count (1-%u) and a first AgentID", kMaxConfigAgents), false;
    uint32_t periph = 5000, stid = 0, update = 1, key = 1;
    bool hasStid = false;
    for (size_t i = 3; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        // Every further word must be key=value with a numeric value.
        if (!ScriptKeyValue(args[i], &k, &v) || !ScriptNumber(v, &n)) return *error = "bad word " + args[i], false;
        if (k == "periph") periph = n;
        else if (k == "stid") stid = n, hasStid = true;
        else if (k == "update") update = n;
        else if (k == "key") key = n;
        else return *error = "unknown key " + k, false;
    }
    // The same identities as the `agents` line, so that the server's agents and OPC's agree.
    if (!hasStid) stid = first + 1000000;
    // Summed in 64 bits so the last id cannot wrap: first 0x7FFFFFFF passes with count 1 and fails
    // with count 2.
    if (uint64_t{first} + count - 1 > 0x7FFFFFFF || uint64_t{stid} + count - 1 > 0x7FFFFFFF)
        return *error = "config-agents: the numbers run past 0x7FFFFFFF", false;
    std::vector<std::vector<uint8_t>> records(count);
    for (uint32_t k = 0; k < count; ++k)
        AppendAgentConfigRecord(records[k], {stid + k, periph, std::to_string(first + k)});
    std::vector<std::vector<uint8_t>> pages = PageConfigRecords(1, kConfigTableAgents, update, records);
    if (pages.empty()) return *error = "config-agents: a record does not fit in a message", false;
    // Cleared only after every check, so a failed run leaves `*out` as it was.
    out->clear();
    for (auto& body : pages) out->push_back(ConfigMessage(std::move(body)));
    // The key record goes last, with the same Update flag as the agent pages.
    std::vector<std::vector<uint8_t>> keyPage =
        PageConfigRecords(1, kConfigTableKeys, update, {KeyRecord(static_cast<double>(key))});
    out->push_back(ConfigMessage(std::move(keyPage.front())));
    *done = Format("parlo-opc: config-agents set %u agents in %zu messages, then key %u", count, pages.size(), key);
    return true;
}

}  // namespace opcpeer
