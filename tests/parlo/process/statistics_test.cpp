// Agent and skill-group statistics end to end: a client's question reaches the stand-in OPC as
// its statistics request with the fields the session may send, and the stand-in's answer, in
// which every counter word holds its own byte offset, comes back with each counter under its
// own name; refusals send nothing to OPC, and OPC's result codes come back mapped.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/parlo/process/call_control_fixture.h"

namespace {

using parlotest::CallControl;

const std::string kAgentStats = "CTI_GET_AGENT_STATS_REQ";
const std::string kGroupStats = "CTI_GET_GROUP_STATS_REQ";
// How the stand-in prints a text the server sent as absent (the one byte 0xFF).
const std::string kAbsent = "\"\xff\"";

// Counter names with the byte offsets of their words in OPC's answer body, written from the
// answers' layouts: names in body order, a word now and then that nobody reads.
class CounterLayout {
public:
    explicit CounterLayout(uint32_t first) : next_(first) {}
    // `words` with `suffix`, each spelled as `spelling` says where the protocol misspells it.
    CounterLayout& Add(const std::vector<std::string>& words, const std::string& suffix = "",
                       const std::map<std::string, std::string>& spelling = {}) {
        for (const std::string& w : words) {
            const auto odd = spelling.find(w + suffix);
            at_.emplace_back(odd == spelling.end() ? w + suffix : odd->second, next_);
            next_ += 4;
        }
        return *this;
    }
    CounterLayout& Unread() {
        next_ += 4;
        return *this;
    }
    const std::vector<std::pair<std::string, uint32_t>>& Counters() const { return at_; }

private:
    uint32_t next_;
    std::vector<std::pair<std::string, uint32_t>> at_;
};

const std::vector<std::string> kAgentWords = {
    "AvailTime", "LoggedOnTime", "NotReadyTime", "ZURAvailableTime", "RoutableTime", "AgentOutCalls",
    "AgentOutCallsTalkTime", "AgentOutCallsTime", "AgentOutCallsHeld", "AgentOutCallsHeldTime", "HandledCalls",
    "HandledCallsTalkTime", "HandledCallsAfterCallTime", "HandledCallsTime", "IncomingCallsHeld",
    "IncomingCallsHeldTime", "InternalCalls", "InternalCallsTime", "InternalCallsRecvd", "InternalCallsRecvdTime",
    "InternalCallsHeld", "InternalCallsHeldTime", "AutoOutCalls", "AutoOutCallsTalkTime", "AutoOutCallsTime",
    "AutoOutCallsHeld", "AutoOutCallsHeldTime", "PreviewCalls", "PreviewCallsTalkTime", "PreviewCallsTime",
    "PreviewCallsHeld", "PreviewCallsHeldTime", "ReserveCalls", "ReserveCallsTalkTime", "ReserveCallsTime",
    "ReserveCallsHeld", "ReserveCallsHeldTime", "BargeInCalls", "InterceptCalls", "MonitorCalls", "WhisperCalls",
    "EmergencyCalls"};
const std::vector<std::string> kGroupWordsA = {
    "AvailTime", "LoggedOnTime", "NotReadyTime", "AgentOutCalls", "AgentOutCallsTalkTime", "AgentOutCallsTime",
    "AgentOutCallsHeld", "AgentOutCallsHeldTime", "HandledCalls", "HandledCallsTalkTime",
    "HandledCallsAfterCallTime", "HandledCallsTime", "IncomingCallsHeld", "IncomingCallsHeldTime",
    "InternalCallsRcvd", "InternalCallsRcvdTime", "InternalCallsHeld", "InternalCallsHeldTime"};
const std::vector<std::string> kGroupWordsB = {
    "AutoOutCalls", "AutoOutCallsTalkTime", "AutoOutCallsTime", "AutoOutCallsHeld", "AutoOutCallsHeldTime",
    "PreviewCalls", "PreviewCallsTalkTime", "PreviewCallsTime", "PreviewCallsHeld", "PreviewCallsHeldTime",
    "ReserveCalls", "ReserveCallsTalkTime", "ReserveCallsTime", "ReserveCallsHeld", "ReserveCallsHeldTime",
    "BargeInCalls", "InterceptCalls", "MonitorCalls", "WhisperCalls", "EmergencyCalls"};

CounterLayout AgentCounters() {
    CounterLayout l(16);
    l.Add(kAgentWords, "Session", {{"InternalCallsRecvdTimeSession", "InternalCallsRcvdTimeSession"}}).Unread();
    l.Add(kAgentWords, "Today").Unread();
    return l;
}

CounterLayout GroupCounters() {
    const std::map<std::string, std::string> spelling = {{"NotReadyTimeToHalf", "NotReadyTimetoHalf"},
                                                         {"InternalCallsHeldTimeToHalf", "InternalcallsHeldTimeToHalf"},
                                                         {"InternalCallsRcvdToday", "InternalCallsRecvdToday"},
                                                         {"InternalCallsRcvdTimeToday", "InternalCallsRecvdTimeToday"}};
    CounterLayout l(20);
    l.Add({"AgentsLoggedOn", "AgentsAvail", "AgentsNotReady", "AgentsReady", "AgentsTalkingIn", "AgentsTalkingOut",
           "AgentsTalkingOther", "AgentsWorkNotReady", "AgentsWorkReady", "AgentsBusyOther", "AgentsReserved",
           "AgentsHold", "AgentsZURAvailable", "AgentsApplicationAvailable", "CallsQNow", "RouterCallsQNow",
           "CallsQTimeNow", "LongestCallQNow", "LongestRouterCallQNow", "AgentsTalkingAutoOut",
           "AgentsTalkingPreview", "AgentsTalkingReservation"});
    l.Add(kGroupWordsA, "To5").Add({"CallsQ5", "CallsQTime5", "LongestCallQ5"}).Add(kGroupWordsB, "To5").Unread();
    l.Add(kGroupWordsA, "ToHalf", spelling).Add({"CallsQHalf", "CallsQTimeHalf", "LongestCallQHalf"});
    l.Add(kGroupWordsB, "ToHalf").Unread();
    l.Add(kGroupWordsA, "Today", spelling).Add({"CallsQToday", "CallsQTimeToday", "LongestCallQToday"});
    l.Add(kGroupWordsB, "Today");
    return l;
}

// The "Name:value" fields of a client's printed line.
std::map<std::string, std::string> FieldsOfLine(const std::string& line) {
    std::map<std::string, std::string> fields;
    const size_t open = line.find(" (");
    size_t at = open == std::string::npos ? line.size() : open + 2;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        const std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t colon = word.find(':');
        if (colon != std::string::npos) fields.emplace(word.substr(0, colon), word.substr(colon + 1));
        at = end == std::string::npos ? line.size() : end + 1;
    }
    return fields;
}

// Each counter carries its own offset; no word OPC leaves unread (all ones) shows up anywhere.
void ExpectCounters(const std::string& conf, const CounterLayout& layout, size_t count) {
    ASSERT_EQ(count, layout.Counters().size());
    const auto fields = FieldsOfLine(conf);
    for (const auto& [name, offset] : layout.Counters()) {
        const auto it = fields.find(name);
        if (it == fields.end()) {
            ADD_FAILURE() << name << " missing in " << conf;
            continue;
        }
        EXPECT_EQ(std::to_string(offset), it->second) << name;
    }
    for (const auto& [name, value] : fields) EXPECT_NE(value, "4294967295") << name << " in " << conf;
}

class Statistics : public CallControl {
protected:
    // The stand-in's field line of the nth (from 1) request of `type` it received, read whole;
    // "" when it did not come in time.
    std::string NthFields(const std::string& type, size_t n) {
        const std::string recv = "parlo-opc: recv " + type + " ";
        if (!opc_->WaitCountLines(recv, n)) return "";
        size_t at = std::string::npos;
        for (size_t i = 0; i < n; ++i) at = opc_->Output().find(recv, at == std::string::npos ? 0 : at + 1);
        const std::string key = "parlo-opc: fields ";
        for (;;) {
            const std::string& out = opc_->Output();
            const size_t p = out.find(key, at);
            if (p != std::string::npos && out.find('\n', p) != std::string::npos)
                return out.substr(p, out.find('\n', p) - p);
            if (!opc_->WaitCount("\n", opc_->Count("\n") + 1)) return "";
        }
    }
    size_t Received(const std::string& type) { return opc_->Count("parlo-opc: recv " + type + " "); }
};

// An all-events session's questions go to OPC as asked (texts it leaves out go absent) and
// come back with the client's InvokeID and every counter under its own name.
TEST_F(Statistics, AnswersCarryEveryCounterUnderItsName) {
    auto s = Open("stats", 0x10);
    ASSERT_TRUE(s);
    const uint32_t agent = s->Send("QUERY_AGENT_STATISTICS_REQ CTIPeripheralID=5000 AgentID=1002");
    ASSERT_NE(agent, 0u) << s->Error();
    const std::string asked = NthFields(kAgentStats, 1);
    EXPECT_NE(asked.find(" PeripheralID=5000 AgentExtension=" + kAbsent + " AgentID=\"1002\" AgentInstrument=" +
                         kAbsent),
              std::string::npos)
        << asked << opc_->Output();
    const std::string agentConf = s->Wait("QUERY_AGENT_STATISTICS_CONF", agent);
    ASSERT_NE(agentConf, "") << s->All() << parlo_->Output();
    auto fields = FieldsOfLine(agentConf);
    EXPECT_EQ("5000", fields["PeripheralID"]) << agentConf;
    EXPECT_EQ("\"1002\"", fields["AgentID"]) << agentConf;
    EXPECT_EQ("\"\"", fields["AgentExtension"]) << agentConf;
    ExpectCounters(agentConf, AgentCounters(), 84);

    const uint32_t group = s->Send("QUERY_SKILL_GROUP_STATISTICS_REQ CTIPeripheralID=5000 SkillGroupNumber=17 SkillGroupID=9101");
    ASSERT_NE(group, 0u) << s->Error();
    const std::string groupAsked = NthFields(kGroupStats, 1);
    EXPECT_NE(groupAsked.find(" PeripheralID=5000 SkillGroupID=9101 SkillGroupNumber=17"), std::string::npos)
        << groupAsked;
    const std::string groupConf = s->Wait("QUERY_SKILL_GROUP_STATISTICS_CONF", group);
    ASSERT_NE(groupConf, "") << s->All() << parlo_->Output();
    fields = FieldsOfLine(groupConf);
    EXPECT_EQ("17", fields["SkillGroupNumber"]) << groupConf;
    EXPECT_EQ("9101", fields["SkillGroupID"]) << groupConf;
    ExpectCounters(groupConf, GroupCounters(), 145);
    EXPECT_EQ(1u, s->Answers(agent).size()) << s->All();
    EXPECT_EQ(1u, s->Answers(group).size()) << s->All();
}

// An agent-mode session asks only about its own agent and its own skill groups: what it
// names must be its own, what it leaves out is filled in (agent) or matched against the
// agent's groups, whose entry word (priority in the top byte) is what OPC gets; anything
// else is refused before OPC hears of it.
TEST_F(Statistics, AnAgentModeSessionAsksAboutItsOwnAgentOnly) {
    auto desk = OpenAgent("1002");  // skill groups 17 (ID 9101, priority 1) and 18 (9102, priority 2)
    auto watcher = Open("fence", 0x10);
    ASSERT_TRUE(desk && watcher);
    struct Row {
        std::string request;
        const char* opcType;       // null: refused
        std::string opcFields;     // or the refusal's status
    };
    const std::string agentQ = "QUERY_AGENT_STATISTICS_REQ";
    const std::string groupQ = "QUERY_SKILL_GROUP_STATISTICS_REQ CTIPeripheralID=5000";
    const Row rows[] = {
        {agentQ + " CTIPeripheralID=5000 AgentExtension=4002", kAgentStats.c_str(),
         " PeripheralID=5000 AgentExtension=\"4002\" AgentID=" + kAbsent + " AgentInstrument=" + kAbsent},
        {agentQ + " CTIPeripheralID=-1", kAgentStats.c_str(),
         " PeripheralID=5000 AgentExtension=\"4002\" AgentID=\"1002\" AgentInstrument=\"4002\""},
        {agentQ + " CTIPeripheralID=5000 AgentID=1003", nullptr, "E_CTI_INVALID_AGENT_DATA"},
        {agentQ + " CTIPeripheralID=5001 AgentExtension=4002", nullptr, "E_CTI_INVALID_AGENT_DATA"},
        {groupQ + " SkillGroupID=-1 SkillGroupNumber=18", kGroupStats.c_str(),
         " SkillGroupID=4294967295 SkillGroupNumber=33554450"},
        {groupQ + " SkillGroupID=9102 SkillGroupNumber=-1", kGroupStats.c_str(),
         " SkillGroupID=9102 SkillGroupNumber=33554450"},
        {groupQ + " SkillGroupID=-1 SkillGroupNumber=-1", nullptr, "E_CTI_INVALID_SKILL_GROUP"},
        {groupQ + " SkillGroupID=9101 SkillGroupNumber=18", nullptr, "E_CTI_INVALID_SKILL_GROUP"},
        {groupQ + " SkillGroupID=-1 SkillGroupNumber=19", nullptr, "E_CTI_INVALID_SKILL_GROUP"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const size_t agentsBefore = Received(kAgentStats), groupsBefore = Received(kGroupStats);
        const uint32_t invoke = desk->Send(row.request);
        ASSERT_NE(invoke, 0u) << desk->Error();
        if (row.opcType != nullptr) {
            const std::string type = row.opcType;
            const std::string fields = NthFields(type, (type == kAgentStats ? agentsBefore : groupsBefore) + 1);
            EXPECT_NE(fields.find(row.opcFields), std::string::npos) << fields;
            const std::string conf = desk->Wait(type == kAgentStats ? "QUERY_AGENT_STATISTICS_CONF"
                                                                    : "QUERY_SKILL_GROUP_STATISTICS_CONF",
                                                invoke);
            EXPECT_NE(conf, "") << desk->All() << parlo_->Output();
            continue;
        }
        const std::string refused = desk->Wait("FAILURE_CONF", invoke);
        EXPECT_NE(refused.find(row.opcFields), std::string::npos) << desk->All();
        // The server writes to OPC in order: the watcher's question is the next one OPC hears.
        const uint32_t fence = watcher->Send(agentQ + " CTIPeripheralID=5000 AgentID=1001");
        ASSERT_NE(NthFields(kAgentStats, agentsBefore + 1).find("AgentID=\"1001\""), std::string::npos)
            << opc_->Output();
        EXPECT_NE(watcher->Wait("QUERY_AGENT_STATISTICS_CONF", fence), "") << watcher->All();
        EXPECT_EQ(agentsBefore + 1, Received(kAgentStats)) << opc_->Output();
        EXPECT_EQ(groupsBefore, Received(kGroupStats)) << opc_->Output();
    }
}

// A session that watches neither its own agent nor the peripheral may not ask (12), and OPC
// hears nothing of it; OPC's result codes reach the client through the one table.
TEST_F(Statistics, RefusalsAndResultCodes) {
    auto plain = Open("plain", 0x40);
    auto s = Open("codes", 0x10);
    ASSERT_TRUE(plain && s);
    const size_t agentsBefore = Received(kAgentStats), groupsBefore = Received(kGroupStats);
    for (const char* request : {"QUERY_AGENT_STATISTICS_REQ CTIPeripheralID=5000 AgentID=1002",
                                "QUERY_SKILL_GROUP_STATISTICS_REQ CTIPeripheralID=5000 SkillGroupNumber=17 "
                                "SkillGroupID=9101"}) {
        const uint32_t invoke = plain->Send(request);
        const std::string refused = plain->Wait("FAILURE_CONF", invoke);
        EXPECT_NE(refused.find("E_CTI_FUNCTION_NOT_AVAILABLE"), std::string::npos) << request << plain->All();
    }

    const std::string agentQ = "QUERY_AGENT_STATISTICS_REQ CTIPeripheralID=5000 AgentID=1002";
    const std::string groupQ = "QUERY_SKILL_GROUP_STATISTICS_REQ CTIPeripheralID=5000 SkillGroupNumber=17 SkillGroupID=9101";
    const struct {
        const char* rule;
        std::string request;
        const char* status;
    } rows[] = {
        {"answer-code 18 -6", agentQ, "E_CTI_INVALID_SKILL_GROUP"},
        {"answer-code 18 -10", agentQ, "E_CTI_UNSPECIFIED_FAILURE"},
        {"answer-code 20 3", groupQ, "E_CTI_UNSPECIFIED_FAILURE"},
        {"answer-code 20 -2", groupQ, "E_CTI_INVALID_PERIPHERAL_ID"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        OpcAgain(row.rule, "answer-code set");
        const uint32_t invoke = s->Send(row.request);
        ASSERT_NE(invoke, 0u) << s->Error();
        const std::string answer = s->Wait("FAILURE_CONF", invoke);
        EXPECT_NE(answer.find(row.status), std::string::npos) << s->All() << parlo_->Output();
        EXPECT_EQ(1u, s->Answers(invoke).size()) << s->All();
    }
    // Every question of the table reached OPC (two of each kind), and none of the refused ones.
    ASSERT_TRUE(opc_->WaitCount("parlo-opc: recv " + kAgentStats + " ", agentsBefore + 2)) << opc_->Output();
    ASSERT_TRUE(opc_->WaitCount("parlo-opc: recv " + kGroupStats + " ", groupsBefore + 2)) << opc_->Output();
    EXPECT_EQ(agentsBefore + 2, Received(kAgentStats)) << opc_->Output();
    EXPECT_EQ(groupsBefore + 2, Received(kGroupStats)) << opc_->Output();
}

}  // namespace
