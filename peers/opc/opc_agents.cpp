/*
 * Plays the agent side of an OPC peer: it keeps a table of agents per peripheral, answers the
 * server's agent-state and client-status requests from that table, and turns script commands into
 * outgoing agent messages. Script words are split by the small helpers at the top, stored through
 * AgentTable, and encoded by the Write functions into byte bodies carried in Outgoing values.
 * AgentSide guards the table with one mutex, so commands and answers read and update it under that
 * lock. Paced load messages carry a send time and a stamp callback that builds their body only
 * when SendPaced reaches them, so they have to go out through SendPaced or SendInOrder.
 */
#include "peers/opc/opc_agents.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "peers/opc/answer_rules.h"
#include "peers/opc/opc_wire.h"
#include "platform/clock.h"

namespace opcpeer {

// Thin wrapper so script parsing here goes through the shared number rules of ParseScriptNumber;
// its result and *out follow that function.
bool ScriptNumber(const std::string& s, uint32_t* out) { return ParseScriptNumber(s, out); }

// Splits a script word at its first '=': "sig=a=b" gives key "sig" and value "a=b", and "ext="
// gives an empty value. A word with no '=' or starting with '=' is refused and leaves key and
// value untouched.
bool ScriptKeyValue(const std::string& word, std::string* key, std::string* value) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *key = word.substr(0, eq);
    *value = word.substr(eq + 1);
    return true;
}

// Parses comma-separated groups of slash-separated parts: "1/2/3,4/5/6" with size 3 gives two
// groups of three. The word "none" yields no groups; a nonzero size demands exactly that many
// parts in every group, while size 0 accepts any count.
bool ScriptGroups(const std::string& text, size_t size, std::vector<std::vector<std::string>>* out) {
    out->clear();
    if (text == "none") return true;
    size_t start = 0;
    // "<=" makes the text after the last comma a group too, so "a," gives groups "a" and "", and
    // an empty text gives one group holding one empty part, which fails any size above 1.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string group = text.substr(start, end - start);
        std::vector<std::string> parts;
        size_t from = 0;
        while (true) {
            const size_t slash = group.find('/', from);
            // When no slash remains, the rest of the group is its last part, so every group has at
            // least one part.
            parts.push_back(group.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        // On failure out keeps the groups accepted before the bad one; callers treat false as the
        // whole value being bad and use none of it.
        if (size && parts.size() != size) return false;
        out->push_back(std::move(parts));
        start = end + 1;
    }
    return true;
}

// Decodes pairs of hex digits in either case into bytes, so "0aFF" becomes {0x0a, 0xff}. An odd
// length fails before out is touched; a bad digit fails after the earlier pairs are stored.
bool ParseHex(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        // Both characters were checked as hex digits, so strtoul reads exactly this two-character
        // substring and the value is at most 0xff.
        out->push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

namespace {

// Passing the current size as the offset lays each field right after the previous one, so the
// order of the Append calls is the order on the wire.
void Append32(std::vector<uint8_t>& b, uint32_t v) { PutLE32(b, b.size(), v); }
void Append16(std::vector<uint8_t>& b, uint16_t v) { PutLE16(b, b.size(), v); }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Encodes a state response as a fixed header, eight 32-bit words, five padded strings, then one
// 12-byte entry per skill group and one entry per line. The group and line counts sit in the
// header, so they must describe the entries written after the strings.
std::vector<uint8_t> WriteAgentStateResp(const AgentStateResp& r) {
    std::vector<uint8_t> b;
    Append32(b, r.invokeID);
    Append32(b, r.peripheralID);
    Append16(b, static_cast<uint16_t>(r.peripheralType));
    Append16(b, static_cast<uint16_t>(r.agentState));
    Append32(b, r.stateDuration);
    Append32(b, r.skillTargetID);
    Append32(b, r.teamID);
    Append32(b, r.sgSkillTargetID);
    Append32(b, r.sgNumberWord);
    // The counts are cast to 16 bits, so more than 65535 lines or groups would no longer match the
    // entries that follow.
    Append16(b, static_cast<uint16_t>(r.lines.size()));
    Append16(b, static_cast<uint16_t>(r.currentLine));
    Append32(b, 0);  // 36: four bytes the server does not read
    Append16(b, static_cast<uint16_t>(r.skillGroups.size()));
    Append16(b, static_cast<uint16_t>(r.online));
    for (uint32_t v : {r.supervisor, r.mrDomainID, r.numTasks, r.maxTaskLimit, r.maxBeyondTaskLimit,
                       r.agentMode, r.availability, r.clientInvokeID})
        Append32(b, v);
    for (const std::string* s : {&r.uniqueInstanceID, &r.extension, &r.agentID, &r.instrument, &r.signature})
        AppendPadded(b, *s);
    for (const AgentSkillGroup& g : r.skillGroups) {
        Append32(b, g.numberWord);
        Append32(b, g.skillTargetID);
        // Each group entry is number word, skill target, 16-bit state and two zero bytes, keeping
        // every entry 12 bytes long.
        Append16(b, static_cast<uint16_t>(g.state));
        Append16(b, 0);
    }
    for (const AgentLine& l : r.lines) {
        for (uint32_t v : {l.index, l.type, l.callID, l.sourceType, l.destType}) Append32(b, v);
        AppendPadded(b, l.source);
        AppendPadded(b, l.dest);
    }
    return b;
}

// Encodes an agent event: a 32-bit record count, then for each record its fixed 16- and 32-bit
// fields and six padded strings. A count of zero or more is written as given, even when it differs
// from the number of records; a negative count writes records.size().
std::vector<uint8_t> WriteAgentEvent(const std::vector<AgentEventRecord>& records, int64_t count) {
    std::vector<uint8_t> b;
    Append32(b, count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(records.size()));
    for (const AgentEventRecord& r : records) {
        Append32(b, r.peripheralID);
        Append16(b, r.peripheralType);
        Append16(b, static_cast<uint16_t>(r.sgState));
        Append16(b, static_cast<uint16_t>(r.state));
        Append16(b, r.reason);
        for (uint32_t v : {r.sgDuration, r.duration, r.skillTargetID, r.teamID, r.sgSkillTargetID,
                           r.sgNumberWord})
            Append32(b, v);
        Append16(b, static_cast<uint16_t>(r.numLines));
        Append16(b, static_cast<uint16_t>(r.currentLine));
        for (uint32_t v : {r.clientStatus, r.mrDomainID, r.numTasks, r.maxTaskLimit, r.maxBeyondTaskLimit,
                           r.agentMode, r.availability, r.direction})
            Append32(b, v);
        for (const std::string* s : {&r.extension, &r.agentID, &r.instrument, &r.signature, &r.terminal,
                                     &r.uniqueInstanceID})
            AppendPadded(b, *s);
    }
    return b;
}

// Body for a removed-agent indication: the peripheral and the AgentID, which is empty when every
// agent of the peripheral was removed.
std::vector<uint8_t> WriteAgentRemovedInd(uint32_t peripheralID, const std::string& agentID) {
    std::vector<uint8_t> b;
    Append32(b, peripheralID);
    AppendPadded(b, agentID);
    return b;
}

std::vector<uint8_t> WritePGStatusEvent(uint32_t status, uint32_t id, uint32_t arg1, uint32_t arg2,
                                        uint32_t arg3, const std::string& text) {
    std::vector<uint8_t> b;
    // Five 32-bit words in argument order, followed by the padded text.
    for (uint32_t v : {status, id, arg1, arg2, arg3}) Append32(b, v);
    AppendPadded(b, text);
    return b;
}

std::vector<uint8_t> WriteSetClientStatusResp(uint32_t invokeID, uint32_t result) {
    std::vector<uint8_t> b;
    Append32(b, invokeID);
    Append32(b, result);
    return b;
}

// Builds the starting table: peripheral 5000 with type 30 and three agents on team 7, namely 1001
// logged out, 1002 talking with two skill groups and two lines, and 1003 an available supervisor.
// Each agent's skill group states match its agent state.
AgentTable AgentTable::Defaults() {
    AgentTable t;
    // Registered before the agents so Put finds a known peripheral and does not give it type 0.
    t.SetPeripheral(5000, 30);
    AgentEntry out;
    out.peripheralID = 5000;
    out.skillTargetID = 9001;
    out.agentID = "1001";
    out.extension = out.instrument = "4001";
    out.state = 1;  // LOGOUT
    out.teamID = 7;
    out.skillGroups = {{0x01000011, 9101, 1}};
    out.lines = {{0, 3, 0xFFFFFFFF, 0, 0, "", ""}};
    t.Put(out);

    AgentEntry talking;
    talking.peripheralID = 5000;
    talking.skillTargetID = 9002;
    talking.agentID = "1002";
    talking.extension = talking.instrument = "4002";
    talking.state = 4;  // TALKING
    talking.teamID = 7;
    talking.skillGroups = {{0x01000011, 9101, 4}, {0x02000012, 9102, 4}};
    talking.lines = {{0, 0, 3001, 0, 0, "4002", "5551234"}, {1, 3, 0xFFFFFFFF, 0, 0, "", ""}};
    t.Put(talking);

    AgentEntry supervisor;
    supervisor.peripheralID = 5000;
    supervisor.skillTargetID = 9003;
    supervisor.agentID = "1003";
    supervisor.extension = supervisor.instrument = "4003";
    supervisor.state = 3;  // AVAILABLE
    supervisor.supervisor = 1;
    supervisor.teamID = 7;
    supervisor.skillGroups = {{0x01000011, 9101, 3}};
    supervisor.lines = {{0, 3, 0xFFFFFFFF, 0, 0, "", ""}};
    t.Put(supervisor);
    return t;
}

// Peripherals live in a small vector in insertion order; an existing entry has its type replaced,
// so no peripheral appears twice.
void AgentTable::SetPeripheral(uint32_t peripheralID, int16_t type) {
    for (auto& p : peripherals_)
        if (p.first == peripheralID) {
            p.second = type;
            return;
        }
    peripherals_.emplace_back(peripheralID, type);
}

// -1 marks a peripheral that was never registered; Answer and the event commands test for that
// value.
int16_t AgentTable::PeripheralType(uint32_t peripheralID) const {
    for (const auto& p : peripherals_)
        if (p.first == peripheralID) return p.second;
    return -1;
}

// Index key joining peripheral and AgentID: 5000 and "1001" give "5000/1001", so the same AgentID
// can exist on different peripherals.
std::string AgentTable::Key(uint32_t peripheralID, const std::string& agentID) {
    return std::to_string(peripheralID) + '/' + agentID;
}

// Rebuilds the index from positions after an erase shifts agents down; without it byAgentID_ would
// point at the wrong or past-the-end entries.
void AgentTable::Reindex() {
    byAgentID_.clear();
    for (size_t i = 0; i < agents_.size(); ++i) byAgentID_.emplace(Key(agents_[i].peripheralID, agents_[i].agentID), i);
}

// Adds or replaces an agent keyed by peripheral and AgentID; an unknown peripheral is first
// registered with type 0.
void AgentTable::Put(const AgentEntry& agent) {
    if (PeripheralType(agent.peripheralID) == -1) SetPeripheral(agent.peripheralID, 0);
    // emplace never overwrites, so for a duplicate key it returns the old position and the entry
    // is replaced there, keeping its place in the order Range walks.
    const auto [it, added] = byAgentID_.emplace(Key(agent.peripheralID, agent.agentID), agents_.size());
    if (added)
        agents_.push_back(agent);
    else
        agents_[it->second] = agent;
}

// Returns up to limit agents of one peripheral in table order, starting at agent from inclusive,
// or at the beginning when from is empty. A from that is not in the table gives an empty list
// rather than a full scan.
std::vector<AgentEntry*> AgentTable::Range(uint32_t peripheralID, const std::string& from, size_t limit) {
    std::vector<AgentEntry*> out;
    size_t i = 0;
    if (!from.empty()) {
        const auto it = byAgentID_.find(Key(peripheralID, from));
        if (it == byAgentID_.end()) return out;
        i = it->second;
    }
    for (; i < agents_.size() && out.size() < limit; ++i)
        if (agents_[i].peripheralID == peripheralID) out.push_back(&agents_[i]);
    return out;
}

// Lookup order: a nonempty agentID decides alone through the index, even when it misses. Otherwise
// the first agent on the peripheral matching extension, then instrument, then a nonzero skill
// target is returned; with nothing given the result is null.
AgentEntry* AgentTable::Find(uint32_t peripheralID, const std::string& agentID, const std::string& extension,
                             const std::string& instrument, uint32_t skillTargetID) {
    // match scans in table order, so among agents sharing an extension or instrument the earliest
    // added one wins.
    auto match = [&](auto field) -> AgentEntry* {
        for (auto& a : agents_)
            if (a.peripheralID == peripheralID && field(a)) return &a;
        return nullptr;
    };
    if (!agentID.empty()) {
        const auto it = byAgentID_.find(Key(peripheralID, agentID));
        return it == byAgentID_.end() ? nullptr : &agents_[it->second];
    }
    if (!extension.empty()) return match([&](const AgentEntry& a) { return a.extension == extension; });
    if (!instrument.empty()) return match([&](const AgentEntry& a) { return a.instrument == instrument; });
    if (skillTargetID != 0)
        return match([&](const AgentEntry& a) { return a.skillTargetID == skillTargetID; });
    return nullptr;
}

// Removes one agent, or every agent of the peripheral when agentID is empty or "-1", and returns
// how many left the table, 0 when none matched.
size_t AgentTable::Remove(uint32_t peripheralID, const std::string& agentID) {
    const bool all = agentID.empty() || agentID == "-1";
    const size_t before = agents_.size();
    agents_.erase(std::remove_if(agents_.begin(), agents_.end(),
                                 [&](const AgentEntry& a) {
                                     return a.peripheralID == peripheralID && (all || a.agentID == agentID);
                                 }),
                  agents_.end());
    Reindex();
    return before - agents_.size();
}

// Builds a state response that echoes the request's invoke IDs, instance ID, peripheral, domain,
// skill target and device strings, then overlays the stored agent when one is found. The
// peripheral type is looked up first, so an unknown peripheral answers with type -1.
AgentStateResp AgentTable::Answer(const GetAgentStateReq& q) {
    AgentStateResp r;
    r.invokeID = q.invokeID;
    r.clientInvokeID = q.clientInvokeID;
    r.uniqueInstanceID = q.uniqueInstanceID;
    r.peripheralID = q.peripheralID;
    r.peripheralType = PeripheralType(q.peripheralID);
    r.mrDomainID = q.mrDomainID;
    r.skillTargetID = q.skillTargetID;
    r.extension = q.extension;
    r.instrument = q.instrument;
    // No lookup is made for an unregistered peripheral, so nothing there can be found by any key.
    const AgentEntry* a = r.peripheralType == -1 ? nullptr
                                                 : Find(q.peripheralID, q.agentID, q.extension, q.instrument,
                                                        q.skillTargetID);
    if (a == nullptr) return r;  // empty AgentID, state UNKNOWN
    r.agentState = a->state;
    r.skillTargetID = a->skillTargetID;
    r.teamID = a->teamID;
    r.supervisor = a->supervisor;
    r.agentID = a->agentID;
    r.extension = a->extension;
    r.instrument = a->instrument;
    r.signature = a->signature;
    r.skillGroups = a->skillGroups;
    r.lines = a->lines;
    // The request's domain stays unless the agent was stored with mrd=.
    if (a->hasMrDomainID) r.mrDomainID = a->mrDomainID;
    r.numTasks = a->numTasks;
    r.maxTaskLimit = a->maxTaskLimit;
    r.maxBeyondTaskLimit = a->maxBeyondTaskLimit;
    r.agentMode = a->agentMode;
    r.availability = a->availability;
    // The header's skill group fields come from the first group; an agent with no groups leaves
    // them at their defaults.
    if (!a->skillGroups.empty()) {
        r.sgNumberWord = a->skillGroups.front().numberWord;
        r.sgSkillTargetID = a->skillGroups.front().skillTargetID;
    }
    return r;
}

// Skill target of the agent found in Find's order of keys, or 0 when none matches.
uint32_t AgentSide::SkillTargetID(uint32_t peripheralID, const std::string& agentID, const std::string& extension,
                                  const std::string& instrument) {
    std::lock_guard<std::mutex> g(mu_);
    const AgentEntry* a = table_.Find(peripheralID, agentID, extension, instrument);
    return a != nullptr ? a->skillTargetID : 0;
}

// Answers a server request of a handled type with one message; any other type gives an empty list.
// Fields missing from the request read as 0 or empty text because the results of the lookups are
// ignored.
std::vector<Outgoing> AgentSide::Answer(uint8_t sender, uint8_t type, const ServerRequest& request) {
    std::vector<Outgoing> answers;
    auto number = [&](const char* field) {
        uint32_t v = 0;
        (void)request.Number(field, &v);
        return v;
    };
    auto text = [&](const char* field) {
        std::string v;
        (void)request.String(field, &v);
        return v;
    };
    if (type == kGetAgentStateReq) {
        GetAgentStateReq q;
        q.invokeID = number("InvokeID");
        q.peripheralID = number("PeripheralID");
        q.mrDomainID = number("MRDomainID");
        q.skillTargetID = number("SkillTarID");
        q.clientInvokeID = number("ClientInvokeID");
        q.uniqueInstanceID = text("UniqueInstanceID");
        q.extension = text("AgentExtension");
        q.agentID = text("AgentID");
        q.instrument = text("AgentInstrument");
        AgentStateResp r;
        {
            // Only the table read is under the lock; encoding and formatting the log line run
            // after it is released.
            std::lock_guard<std::mutex> g(mu_);
            r = table_.Answer(q);
        }
        Outgoing o{kGetAgentStateResp, WriteAgentStateResp(r), ""};
        o.line = Format("parlo-opc: send CTI_GET_AGENT_STATE_RESP to %d invoke 0x%x client 0x%x periph %d "
                        "type %d agent %s state %d uii %s groups %zu lines %zu",
                        sender, r.invokeID, r.clientInvokeID, static_cast<int32_t>(r.peripheralID),
                        r.peripheralType, Quoted(r.agentID).c_str(), r.agentState,
                        Quoted(r.uniqueInstanceID).c_str(), r.skillGroups.size(), r.lines.size());
        answers.push_back(std::move(o));
    } else if (type == kSetClientStatusReq) {
        const uint32_t invokeID = number("InvokeID");
        uint32_t result;
        {
            std::lock_guard<std::mutex> g(mu_);
            // The result is whatever client-status-result last set; a nonzero result leaves the
            // agent unchanged.
            result = clientStatusResult_;
            // A granted change is what OPC then reports of the agent's client.
            AgentEntry* a = table_.Find(number("PeripheralID"), text("AgentID"));
            // A Status of zero clears the client and its signature; any other value stores the
            // request's Signature.
            if (a && result == 0) {
                a->hasClient = number("Status") != 0;
                a->signature = a->hasClient ? text("Signature") : std::string();
            }
        }
        Outgoing o{kSetClientStatusResp, WriteSetClientStatusResp(invokeID, result), ""};
        o.line = Format("parlo-opc: send CTI_SET_CLIENT_STATUS_RESP to %d invoke 0x%x result %u", sender,
                        invokeID, result);
        answers.push_back(std::move(o));
    }
    return answers;
}

// Every name listed here is dispatched by RunCommand.
bool AgentSide::Takes(const std::string& command) {
    for (const char* c : {"agent", "agent-event", "agent-state", "agent-removed", "pg-status",
                          "client-status-result", "raw", "agents", "agent-events"})
        if (command == c) return true;
    return false;
}

// Script "agent PERIPH AGENTID key=value ...": builds a whole entry and puts it, replacing any
// stored agent of the same key, so fields not given return to their defaults. Nothing is stored
// when a word is bad, since the table is touched only after every word has parsed.
bool AgentSide::CmdAgent(const std::vector<std::string>& args, std::string* error) {
    AgentEntry a;
    if (args.size() < 3 || !ScriptNumber(args[1], &a.peripheralID))
        return *error = "agent needs a peripheral and an AgentID", false;
    a.agentID = args[2];
    int16_t type = -1;
    for (size_t i = 3; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!ScriptKeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        // Text keys are matched before the number check because their values are not numbers; sig=
        // with a nonempty value also marks the agent as having a client, reported as client status
        // 1 in event records.
        if (k == "ext") a.extension = v;
        else if (k == "inst") a.instrument = v;
        else if (k == "sig") a.signature = v, a.hasClient = !v.empty();
        else if (k == "groups") {
            // groups= takes NUMBERWORD/SKILLTARGET/STATE per group, as in
            // "groups=17/9101/3,18/9102/3"; "groups=none" gives an agent with no groups.
            std::vector<std::vector<std::string>> groups;
            if (!ScriptGroups(v, 3, &groups)) return *error = "bad skill groups " + v, false;
            for (const auto& g : groups) {
                AgentSkillGroup sg;
                uint32_t state = 0;
                if (!ScriptNumber(g[0], &sg.numberWord) || !ScriptNumber(g[1], &sg.skillTargetID) || !ScriptNumber(g[2], &state))
                    return *error = "bad skill groups " + v, false;
                sg.state = static_cast<int16_t>(state);
                a.skillGroups.push_back(sg);
            }
        } else if (k == "lines") {
            std::vector<std::vector<std::string>> lines;
            if (!ScriptGroups(v, 7, &lines)) return *error = "bad lines " + v, false;
            for (const auto& l : lines) {
                AgentLine line;
                if (!ScriptNumber(l[0], &line.index) || !ScriptNumber(l[1], &line.type) || !ScriptNumber(l[2], &line.callID) ||
                    !ScriptNumber(l[3], &line.sourceType) || !ScriptNumber(l[5], &line.destType))
                    return *error = "bad lines " + v, false;
                line.source = l[4];
                line.dest = l[6];
                a.lines.push_back(line);
            }
        } else if (!ScriptNumber(v, &n)) {
            return *error = "bad number in " + args[i], false;
        } else if (k == "type") type = static_cast<int16_t>(n);
        else if (k == "stid") a.skillTargetID = n;
        else if (k == "state") a.state = static_cast<int16_t>(n);
        else if (k == "supervisor") a.supervisor = n;
        else if (k == "team") a.teamID = n;
        else if (k == "mrd") a.mrDomainID = n, a.hasMrDomainID = true;
        else if (k == "tasks") a.numTasks = n;
        else if (k == "maxtasks") a.maxTaskLimit = n;
        else if (k == "maxbeyond") a.maxBeyondTaskLimit = n;
        else if (k == "mode") a.agentMode = n;
        else if (k == "avail") a.availability = n;
        else return *error = "unknown key " + k, false;
    }
    // A type= word is held until here, so a bad later word leaves the peripheral's type unchanged.
    std::lock_guard<std::mutex> g(mu_);
    // Applied before Put so Put sees the peripheral as registered and keeps this type instead of
    // 0.
    if (type != -1) table_.SetPeripheral(a.peripheralID, type);
    table_.Put(a);
    return true;
}

// Script "agent-event [count=N] PERIPH AGENTID key=value ... + PERIPH AGENTID ...": each record
// starts from the stored agent's fields when there is one and then takes the given overrides. The
// lock is held for the whole parse so the records and the table changes agree.
bool AgentSide::CmdAgentEvent(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                              std::string* error) {
    std::vector<AgentEventRecord> records;
    std::vector<std::pair<size_t, int16_t>> states;  // record, state for the table
    int64_t count = -1;
    std::lock_guard<std::mutex> g(mu_);
    size_t i = 1;
    while (i < args.size()) {
        // "+" only separates records; leading or repeated ones are skipped.
        if (args[i] == "+") {
            ++i;
            continue;
        }
        std::string k, v;
        uint32_t n = 0;
        // count= may come before or between records and sets the header count; the last one given
        // wins.
        if (ScriptKeyValue(args[i], &k, &v) && k == "count") {
            if (!ScriptNumber(v, &n)) return *error = "bad count " + v, false;
            count = n;
            ++i;
            continue;
        }
        // A record: PERIPH AGENTID, then its fields up to the next "+".
        AgentEventRecord r;
        // A record needs both a peripheral and an AgentID, so a lone trailing peripheral is
        // refused.
        if (i + 1 >= args.size() || !ScriptNumber(args[i], &r.peripheralID))
            return *error = "agent-event needs a peripheral and an AgentID", false;
        r.agentID = args[i + 1];
        i += 2;
        // An unknown agent still gives a record, with default fields apart from its peripheral,
        // peripheral type and AgentID.
        const AgentEntry* a = table_.Find(r.peripheralID, r.agentID);
        const int16_t type = table_.PeripheralType(r.peripheralID);
        r.peripheralType = static_cast<uint16_t>(type == -1 ? 0 : type);
        if (a) {
            r.state = a->state;
            r.skillTargetID = a->skillTargetID;
            r.teamID = a->teamID;
            r.extension = a->extension;
            r.instrument = a->instrument;
            r.signature = a->signature;
            r.clientStatus = a->hasClient ? 1 : 0;
            r.numLines = static_cast<int16_t>(a->lines.size());
            if (!a->skillGroups.empty()) {
                r.sgNumberWord = a->skillGroups.front().numberWord;
                r.sgSkillTargetID = a->skillGroups.front().skillTargetID;
            }
        }
        bool stateGiven = false;
        for (; i < args.size() && args[i] != "+"; ++i) {
            if (!ScriptKeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
            // Meeting count= ends the record without consuming the word, so the outer loop reads
            // it as the header count.
            if (k == "count") break;
            std::string* texts[] = {&r.extension, &r.instrument, &r.signature, &r.terminal, &r.uniqueInstanceID};
            const char* textKeys[] = {"ext", "inst", "sig", "term", "uii"};
            bool done = false;
            for (size_t t = 0; t < 5; ++t)
                if (k == textKeys[t]) *texts[t] = v, done = true;
            if (done) continue;
            if (!ScriptNumber(v, &n)) return *error = "bad number in " + args[i], false;
            const struct {
                const char* key;
                uint32_t* at;
            } words[] = {{"sgdur", &r.sgDuration},         {"dur", &r.duration},
                         {"stid", &r.skillTargetID},       {"team", &r.teamID},
                         {"sgstid", &r.sgSkillTargetID},   {"sg", &r.sgNumberWord},
                         {"clientstatus", &r.clientStatus}, {"mrd", &r.mrDomainID},
                         {"tasks", &r.numTasks},           {"maxtasks", &r.maxTaskLimit},
                         {"maxbeyond", &r.maxBeyondTaskLimit}, {"mode", &r.agentMode},
                         {"avail", &r.availability},       {"dir", &r.direction}};
            for (const auto& w : words)
                if (k == w.key) *w.at = n, done = true;
            if (done) continue;
            if (k == "type") r.peripheralType = static_cast<uint16_t>(n);
            else if (k == "sgstate") r.sgState = static_cast<int16_t>(n);
            else if (k == "state") r.state = static_cast<int16_t>(n), stateGiven = true;
            else if (k == "reason") r.reason = static_cast<uint16_t>(n);
            else if (k == "numlines") r.numLines = static_cast<int16_t>(n);
            else if (k == "curline") r.currentLine = static_cast<int16_t>(n);
            else return *error = "unknown key " + k, false;
        }
        // Only records that set state= and carry domain 1 change the table; the record's domain
        // comes from mrd= or its default, never from the stored agent.
        if (stateGiven && r.mrDomainID == 1) states.emplace_back(records.size(), r.state);
        records.push_back(std::move(r));
    }
    // Checked after the loop so "agent-event count=2" alone is refused; the table is written only
    // below, so any error above leaves every stored state unchanged.
    if (records.empty()) return *error = "agent-event needs a record", false;
    // The voice state of each agent follows the records, so later answers agree with them.
    for (const auto& [index, state] : states)
        if (AgentEntry* a = table_.Find(records[index].peripheralID, records[index].agentID)) a->state = state;
    Outgoing o{kAgentEvent, WriteAgentEvent(records, count), ""};
    std::string list;
    for (const auto& r : records)
        list += Format(" [periph %d agent %s state %d mrd %u]", static_cast<int32_t>(r.peripheralID),
                       Quoted(r.agentID).c_str(), r.state, r.mrDomainID);
    // The logged count is the one written in the header.
    o.line = Format("parlo-opc: send CTI_AGENT_EVENT count %lld records %zu%s",
                    static_cast<long long>(count >= 0 ? count : static_cast<int64_t>(records.size())),
                    records.size(), list.c_str());
    out->push_back(std::move(o));
    return true;
}

// Script "agent-state PERIPH AGENTID [uii=] [invoke=] [client=] [state=]": answers as if the
// server had asked, with invoke ID 0xFFFFFFFF and domain 1 unless overridden.
bool AgentSide::CmdAgentState(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                              std::string* error) {
    GetAgentStateReq q;
    q.invokeID = 0xFFFFFFFF;
    q.mrDomainID = 1;
    if (args.size() < 3 || !ScriptNumber(args[1], &q.peripheralID))
        return *error = "agent-state needs a peripheral and an AgentID", false;
    q.agentID = args[2];
    bool hasState = false;
    uint32_t state = 0;
    for (size_t i = 3; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!ScriptKeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        if (k == "uii") q.uniqueInstanceID = v;
        else if (!ScriptNumber(v, &n)) return *error = "bad number in " + args[i], false;
        else if (k == "invoke") q.invokeID = n;
        else if (k == "client") q.clientInvokeID = n;
        else if (k == "state") state = n, hasState = true;
        else return *error = "unknown key " + k, false;
    }
    AgentStateResp r;
    {
        std::lock_guard<std::mutex> g(mu_);
        r = table_.Answer(q);
    }
    // Applied after Answer so it wins over the stored state, even for an agent that was not found,
    // and it changes only this response, not the table.
    if (hasState) r.agentState = static_cast<int16_t>(state);
    Outgoing o{kGetAgentStateResp, WriteAgentStateResp(r), ""};
    o.line = Format("parlo-opc: send CTI_GET_AGENT_STATE_RESP invoke 0x%x client 0x%x periph %d type %d "
                    "agent %s state %d uii %s groups %zu lines %zu",
                    r.invokeID, r.clientInvokeID, static_cast<int32_t>(r.peripheralID), r.peripheralType,
                    Quoted(r.agentID).c_str(), r.agentState, Quoted(r.uniqueInstanceID).c_str(),
                    r.skillGroups.size(), r.lines.size());
    out->push_back(std::move(o));
    return true;
}

// Waits until the message's send time, lets its stamp callback fill it in, then sends it; a
// notBeforeNs of zero or less sends at once.
void SendPaced(Outgoing& o, const std::function<void(const Outgoing&)>& send) {
    if (o.notBeforeNs > 0) plat::SleepUntil(o.notBeforeNs);
    // The stamp runs after the sleep so the time it records is the moment of sending, not of
    // scheduling.
    if (o.stamp) o.stamp(o, plat::MonotonicNs());
    send(o);
}

// Sends in vector order, each message waiting for its own time, so a slow send delays all later
// ones and shows up in their late figure.
void SendInOrder(std::vector<Outgoing>& out, const std::function<void(const Outgoing&)>& send) {
    for (Outgoing& o : out) SendPaced(o, send);
}

// Marker stamped into each paced record's terminal field: "@@", sixteen lowercase hex digits of
// the monotonic time, then "-"; 255 ns gives "@@00000000000000ff-".
std::string SendStamp(int64_t nowNs) {
    return Format("@@%016llx-", static_cast<unsigned long long>(nowNs));
}

namespace {

// Bounds of the load commands: enough for the connection cap's worth of agent sessions
// and a two-minute run at the highest rate.
constexpr uint32_t kMaxGeneratedAgents = 100000;
constexpr uint32_t kMaxPacedRecords = 200000;
constexpr uint32_t kMaxRate = kMaxPacedRate;
// Bounds per= in agent-events; kAvailable is the same value Defaults uses for an available agent,
// and agent-events toggles between these two states.
constexpr uint32_t kMaxRecordsPerMessage = 16;
constexpr int16_t kNotReady = 2;
constexpr int16_t kAvailable = 3;

}  // namespace

// Script "agents COUNT FIRST [periph=] [ext=] [stid=] [state=] [team=]": puts COUNT agents with
// consecutive AgentIDs, extensions and skill targets. Without ext= or stid= they start at
// FIRST+500000 and FIRST+1000000, so "agents 3 2000" gives AgentIDs 2000 to 2002, extensions
// 502000 to 502002 and skill targets 1002000 to 1002002 on peripheral 5000 in state 3.
bool AgentSide::CmdAgents(const std::vector<std::string>& args, std::string* error) {
    uint32_t count = 0, first = 0;
    if (args.size() < 3 || !ScriptNumber(args[1], &count) || !ScriptNumber(args[2], &first) || count == 0 ||
        count > kMaxGeneratedAgents)
        return *error = Format("agents needs a count (1-%u) and a first AgentID", kMaxGeneratedAgents), false;
    uint32_t periph = 5000, ext = 0, stid = 0, state = static_cast<uint32_t>(kAvailable), team = 0;
    bool hasExt = false, hasStid = false;
    for (size_t i = 3; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!ScriptKeyValue(args[i], &k, &v) || !ScriptNumber(v, &n)) return *error = "bad word " + args[i], false;
        if (k == "periph") periph = n;
        else if (k == "ext") ext = n, hasExt = true;
        else if (k == "stid") stid = n, hasStid = true;
        else if (k == "state") state = n;
        else if (k == "team") team = n;
        else return *error = "unknown key " + k, false;
    }
    // The sums are done in 64 bits before anything is stored, so a range past 0x7FFFFFFF is
    // refused instead of wrapping: first 0x7FFFFFFF with count 2 gives last 0x80000000.
    const uint64_t last = uint64_t{first} + count - 1;
    const uint64_t lastExt = (hasExt ? uint64_t{ext} : uint64_t{first} + 500000) + count - 1;
    const uint64_t lastStid = (hasStid ? uint64_t{stid} : uint64_t{first} + 1000000) + count - 1;
    if (last > 0x7FFFFFFF || lastExt > 0x7FFFFFFF || lastStid > 0x7FFFFFFF)
        return *error = "agents: the numbers run past 0x7FFFFFFF", false;
    if (!hasExt) ext = first + 500000;
    if (!hasStid) stid = first + 1000000;
    std::lock_guard<std::mutex> g(mu_);
    // Put replaces agents that already have these AgentIDs, so running the command twice gives no
    // duplicates; each agent gets one skill group whose state equals its own.
    for (uint32_t k = 0; k < count; ++k) {
        AgentEntry a;
        a.peripheralID = periph;
        a.agentID = std::to_string(first + k);
        a.extension = a.instrument = std::to_string(ext + k);
        a.skillTargetID = stid + k;
        a.state = static_cast<int16_t>(state);
        a.teamID = team;
        a.skillGroups = {{0x01000011, 9101, a.state}};
        a.lines = {{0, 3, 0xFFFFFFFF, 0, 0, "", ""}};
        table_.Put(a);
    }
    return true;
}

// Script "agent-events RATE COUNT [periph=] [agents=] [per=] [from=]": prepares COUNT event
// records for the chosen agents, per records to a message, timed at RATE records a second. The
// messages carry a send time and a stamp callback but no body; the body is built when SendPaced
// runs the stamp.
bool AgentSide::CmdAgentEvents(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                               std::string* error) {
    uint32_t rate = 0, count = 0;
    if (args.size() < 3 || !ScriptNumber(args[1], &rate) || !ScriptNumber(args[2], &count) || rate == 0 || rate > kMaxRate ||
        count == 0 || count > kMaxPacedRecords)
        return *error = Format("agent-events needs a rate (1-%u a second) and a count (1-%u)", kMaxRate,
                               kMaxPacedRecords),
               false;
    uint32_t periph = 5000, limit = kMaxGeneratedAgents, per = 1;
    std::string from;
    for (size_t i = 3; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!ScriptKeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        if (k == "from") {
            from = v;
            continue;
        }
        // Zero for agents= or per=, or per= above 16, falls through to the bad word error below.
        if (!ScriptNumber(v, &n)) return *error = "bad number in " + args[i], false;
        if (k == "periph") periph = n;
        else if (k == "agents" && n > 0) limit = n;
        else if (k == "per" && n > 0 && n <= kMaxRecordsPerMessage) per = n;
        else return *error = "bad word " + args[i], false;
    }
    std::lock_guard<std::mutex> g(mu_);
    // Range gives the agents in table order starting at from; the records then cycle through them.
    const std::vector<AgentEntry*> agents = table_.Range(periph, from, limit);
    if (agents.empty()) return *error = "agent-events: no agent to report", false;
    const int16_t type = table_.PeripheralType(periph);
    const int64_t start = plat::MonotonicNs();
    // Ceiling division: count 10 with per 4 gives 3 messages of 4, 4 and 2 records.
    const uint32_t messages = (count + per - 1) / per;
    std::vector<Outgoing> paced;
    paced.reserve(messages);
    for (uint32_t m = 0, k = 0; m < messages; ++m) {
        std::vector<AgentEventRecord> records;
        std::string list;
        for (; k < count && records.size() < per; ++k) {
            // Records go round the agents by k modulo their number, so with three agents record 4
            // goes to the second agent again.
            AgentEntry& a = *agents[k % agents.size()];
            // The stored state flips now, while the messages are built, not when they are sent, so
            // state answers already reflect every toggle; any state other than available becomes
            // available.
            a.state = a.state == kAvailable ? kNotReady : kAvailable;
            AgentEventRecord r;
            r.peripheralID = periph;
            r.peripheralType = static_cast<uint16_t>(type == -1 ? 0 : type);
            r.state = a.state;
            // Not-ready records get a reason from 1 to 900 that follows the record number, so k
            // 901 gives 2; available records get 0.
            r.reason = static_cast<uint16_t>(a.state == kNotReady ? 1 + k % 900 : 0);
            r.skillTargetID = a.skillTargetID;
            r.teamID = a.teamID;
            r.agentID = a.agentID;
            r.extension = a.extension;
            r.instrument = a.instrument;
            r.signature = a.signature;
            r.clientStatus = a.hasClient ? 1 : 0;
            r.numLines = static_cast<int16_t>(a.lines.size());
            if (!a.skillGroups.empty()) {
                r.sgNumberWord = a.skillGroups.front().numberWord;
                r.sgSkillTargetID = a.skillGroups.front().skillTargetID;
            }
            list += Format(" [agent %s state %d reason %u]", Quoted(a.agentID).c_str(), r.state, r.reason);
            records.push_back(std::move(r));
        }
        Outgoing o;
        o.type = kAgentEvent;
        // Message m is due m*per records after the start at RATE records a second: rate 100 with
        // per 4 puts message 2 at start plus 80 ms. The product is formed in 64 bits, and within
        // the command's bounds it stays far below that range.
        o.notBeforeNs = start + static_cast<int64_t>(uint64_t{m} * per * 1000000000ULL / rate);
        o.line = Format("parlo-opc: send CTI_AGENT_EVENT paced %u/%u records %zu%s", m + 1, messages,
                        records.size(), list.c_str());
        // The records move into the callback, which stamps each record's terminal with the send
        // time, encodes the body and adds to the log line how late the send was, in microseconds.
        o.stamp = [records = std::move(records)](Outgoing& self, int64_t nowNs) mutable {
            const std::string stamp = SendStamp(nowNs);
            for (AgentEventRecord& r : records) r.terminal = stamp;
            self.body = WriteAgentEvent(records);
            self.line += Format(" stamp %s late %lld us", stamp.c_str(),
                                static_cast<long long>((nowNs - self.notBeforeNs) / 1000));
        };
        paced.push_back(std::move(o));
    }
    for (Outgoing& o : paced) out->push_back(std::move(o));
    return true;
}

// Dispatches a split script line by its first word; each command changes the table, adds messages
// to out, or both. On false, error holds the reason and out has gained nothing.
bool AgentSide::RunCommand(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                           std::string* error) {
    if (args.empty()) return *error = "no command", false;
    const std::string& c = args[0];
    if (c == "agent") return CmdAgent(args, error);
    if (c == "agent-event") return CmdAgentEvent(args, out, error);
    if (c == "agent-state") return CmdAgentState(args, out, error);
    if (c == "agents") return CmdAgents(args, error);
    if (c == "agent-events") return CmdAgentEvents(args, out, error);
    if (c == "agent-removed") {
        uint32_t peripheral = 0;
        if (args.size() < 2 || args.size() > 3 || !ScriptNumber(args[1], &peripheral))
            return *error = "agent-removed needs a peripheral", false;
        // Without an AgentID every agent of the peripheral is removed; the indication goes out
        // with the given AgentID, empty included, even when nothing left the table.
        const std::string agentID = args.size() == 3 ? args[2] : std::string();
        size_t removed;
        {
            std::lock_guard<std::mutex> g(mu_);
            removed = table_.Remove(peripheral, agentID);
        }
        out->push_back({kAgentRemovedInd, WriteAgentRemovedInd(peripheral, agentID),
                        Format("parlo-opc: send CTI_AGENT_REMOVED_IND periph %d agent %s (%zu left the table)",
                               static_cast<int32_t>(peripheral), Quoted(agentID).c_str(), removed)});
        return true;
    }
    if (c == "pg-status") {
        uint32_t status = 0, id = 0, arg1 = 0, arg2 = 0, arg3 = 0;
        std::string text;
        // Every key is optional; missing numbers stay zero and missing text stays empty.
        for (size_t i = 1; i < args.size(); ++i) {
            std::string k, v;
            uint32_t n = 0;
            if (!ScriptKeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
            if (k == "text") text = v;
            else if (!ScriptNumber(v, &n)) return *error = "bad number in " + args[i], false;
            else if (k == "status") status = n;
            else if (k == "id") id = n;
            else if (k == "arg1") arg1 = n;
            else if (k == "arg2") arg2 = n;
            else if (k == "arg3") arg3 = n;
            else return *error = "unknown key " + k, false;
        }
        if (text.size() > 0xFFFF) return *error = "text too long", false;
        out->push_back({kPGStatusEvent, WritePGStatusEvent(status, id, arg1, arg2, arg3, text),
                        Format("parlo-opc: send CTI_PG_STATUS_EVENT status 0x%x id %u arg1 %d arg2 %d arg3 %d "
                               "text %s",
                               status, id, static_cast<int32_t>(arg1), static_cast<int32_t>(arg2),
                               static_cast<int32_t>(arg3), Quoted(text).c_str())});
        return true;
    }
    // Sets the result later SetClientStatus requests receive; a nonzero result also stops those
    // requests from changing any agent's client.
    if (c == "client-status-result") {
        uint32_t n = 0;
        if (args.size() != 2 || !ScriptNumber(args[1], &n)) return *error = "client-status-result needs a number", false;
        std::lock_guard<std::mutex> g(mu_);
        clientStatusResult_ = n;
        return true;
    }
    // "raw TYPE [HEX]" sends any message type up to 0xFF with the given bytes as its body; without
    // hex the body is empty.
    if (c == "raw") {
        uint32_t type = 0;
        if (args.size() < 2 || args.size() > 3 || !ScriptNumber(args[1], &type) || type > 0xFF)
            return *error = "raw needs an OPC type and hex bytes", false;
        const std::string hex = args.size() == 3 ? args[2] : std::string();
        // The length is checked before decoding, so a body above kMaxBody is refused without being
        // built.
        if (hex.size() % 2 || hex.size() / 2 > kMaxBody) return *error = "bad hex length", false;
        std::vector<uint8_t> body;
        if (!ParseHex(hex, &body)) return *error = "bad hex in raw", false;
        // The size is read before the body is moved into the message.
        const size_t size = body.size();
        out->push_back({static_cast<uint8_t>(type), std::move(body),
                        Format("parlo-opc: send %s raw body %zu bytes", OpcTypeName(type).c_str(), size)});
        return true;
    }
    return *error = "unknown command " + c, false;
}

}  // namespace opcpeer
