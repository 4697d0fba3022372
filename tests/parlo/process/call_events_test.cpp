// Call scenarios of the stand-in OPC played against the real parlo: an ALL_EVENTS session
// receives BEGIN_CALL_EVENT and then each call event in the order the stand-in sent them,
// with the key fields each one carries (sanitised values as clients see them).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/parlo/process/active_parlo.h"

namespace {

using parlotest::Process;

// One event the session must receive: its type, "Field:value" words its line holds, and
// "Field:" words it must not hold (an element left absent).
struct Expected {
    const char* type;
    std::vector<std::string> fields;
    std::vector<std::string> absent = {};
};

// A scenario file of peers/opc/scenarios and what an ALL_EVENTS session gets from it. A
// row whose messages this build does not serve yet is skipped with the server's line.
struct ScenarioRow {
    const char* file;
    std::vector<Expected> events;
};

const ScenarioRow kRows[] = {
    {"basic-life.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2001", "PeripheralID:5000", "ANI:\"4001\"", "DialedNumber:\"4002\""}},
      {"CALL_SERVICE_INITIATED_EVENT", {"ConnectionCallID:2001", "ConnectionDeviceID:\"4001\"", "CallingDeviceID:\"4001\""}},
      {"CALL_ORIGINATED_EVENT", {"ConnectionCallID:2001", "CallingDeviceID:\"4001\"", "CalledDeviceID:\"4002\""}},
      // lastRedirectionDevice "not known": type 0xFFFF and no ID.
      {"CALL_DELIVERED_EVENT",
       {"ConnectionDeviceID:\"4002\"", "AlertingDeviceID:\"4002\"", "CallingDeviceID:\"4001\"",
        "CalledDeviceID:\"4002\"", "LastRedirectDeviceType:DEVID_NONE", "LocalConnectionState:LCS_ALERTING",
        "EventCause:CEC_NEW_CALL"},
       {"LastRedirectDeviceID:"}},
      {"CALL_ESTABLISHED_EVENT", {"AnsweringDeviceID:\"4002\"", "CallingDeviceID:\"4001\"", "LocalConnectionState:LCS_CONNECT"}},
      // Cause 1000 is none of OPC's causes: 0xFFFF, which clients print as CEC_NONE.
      {"CALL_HELD_EVENT", {"HoldingDeviceID:\"4002\"", "LocalConnectionState:LCS_HOLD", "EventCause:CEC_NONE"}},
      {"CALL_RETREIVED_EVENT", {"RetrievingDeviceID:\"4002\"", "LocalConnectionState:LCS_CONNECT"}},
      // The delivered event named 4002's connection, and the caller's connection took that
      // identity with it. 4002 leaving while the call persists makes the caller's connection
      // the reference: the call's identity moves to it, and its own clear reports it.
      {"CALL_DATA_UPDATE_EVENT", {"ConnectionDeviceID:\"4001\"", "NewConnectionDeviceID:\"4002\""}},
      {"CALL_CONNECTION_CLEARED_EVENT", {"ConnectionDeviceID:\"4002\"", "ReleasingDeviceID:\"4002\""}},
      {"CALL_CONNECTION_CLEARED_EVENT", {"ConnectionDeviceID:\"4002\"", "ReleasingDeviceID:\"4001\""}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2001", "LocalConnectionState:LCS_NULL"}}}},
    {"diverted-failed-network.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2101"}},
      {"CALL_DELIVERED_EVENT", {"ConnectionCallID:2101", "AlertingDeviceID:\"4002\""}},
      {"CALL_DIVERTED_EVENT",
       {"ConnectionCallID:2101", "ServiceNumber:6001", "DivertingDeviceID:\"4002\"", "CalledDeviceID:\"4003\"",
        "EventCause:CEC_REDIRECTED"}},
      {"CALL_ESTABLISHED_EVENT", {"AnsweringDeviceID:\"4003\""}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2101"}},
      {"BEGIN_CALL_EVENT", {"ConnectionCallID:2102"}},
      {"CALL_ORIGINATED_EVENT", {"CallingDeviceID:\"4001\"", "LocalConnectionState:LCS_INITIATE"}},
      {"CALL_FAILED_EVENT", {"FailingDeviceID:\"4009\"", "LocalConnectionState:LCS_FAIL", "EventCause:CEC_BUSY"}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2102"}},
      {"BEGIN_CALL_EVENT", {"ConnectionCallID:2103"}},
      {"CALL_REACHED_NETWORK_EVENT",
       {"ConnectionCallID:2103", "TrunkUsedDeviceType:DEVID_TRUNK_IDENTIFIER", "TrunkUsedDeviceID:\"T12\""}},
      {"CALL_ESTABLISHED_EVENT", {"AnsweringDeviceID:\"95551234\""}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2103"}}}},
    {"consult-conference.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2201"}},
      {"CALL_HELD_EVENT", {"HoldingDeviceID:\"4002\""}},
      {"BEGIN_CALL_EVENT", {"ConnectionCallID:2202"}},
      {"CALL_ESTABLISHED_EVENT", {"ConnectionCallID:2202", "AnsweringDeviceID:\"4003\""}},
      {"CALL_CONFERENCED_EVENT", {"PrimaryCallID:2201", "SecondaryCallID:2202"}},
      {"END_CALL_EVENT", {"ConnectionCallID:2202"}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2201"}}}},
    {"consult-transfer.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2301"}},
      {"BEGIN_CALL_EVENT", {"ConnectionCallID:2302"}},
      {"CALL_TRANSFERRED_EVENT", {"PrimaryCallID:2301", "SecondaryCallID:2302"}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2302"}}}},
    {"queued-dequeued.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2401"}},
      {"CALL_QUEUED_EVENT",
       {"QueueDeviceID:\"Q5001 Q5002\"", "NumQueued:2", "NumSkillGroups:2", "FltSkillGroupNumber:18",
        "LocalConnectionState:LCS_QUEUED"}},
      {"CALL_DEQUEUED_EVENT", {"QueueDeviceID:\"Q17\"", "NumSkillGroups:2"}},
      {"CALL_DEQUEUED_EVENT", {"QueueDeviceID:\"Q18\"", "NumQueued:0"}},
      {"CALL_DELIVERED_EVENT", {"AlertingDeviceID:\"4002\"", "SkillGroupNumber:17"}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2401"}}}},
    {"party-updates.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2501"}},
      {"CALL_ESTABLISHED_EVENT", {"ConnectionCallID:2501", "SkillGroupNumber:17"}},
      // The call OPC never told of is made and reported first.
      {"BEGIN_CALL_EVENT", {"ConnectionCallID:2502", "CallType:CALLTYPE_OTHER_IN"}},
      {"CALL_DELIVERED_EVENT", {"ConnectionCallID:2502", "LineType:LINETYPE_NON_ACD_IN"}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2501"}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2502"}}}},
    {"call-messages.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2601", "NumCTIClients:2", "ANI:\"5551000\""}},
      {"CALL_DATA_UPDATE_EVENT", {"ANI:\"5551001\""}},
      {"CALL_DATA_UPDATE_EVENT", {"ANI:\"5551002\"", "NumCTIClients:3"}},
      {"CALL_DATA_UPDATE_EVENT", {"ConnectionCallID:2601", "NewConnectionCallID:2602"}},
      {"CALL_ATTRIBUTE_CHANGE_EVENT", {"ConnectionCallID:2602", "CallTypeID:77"}},
      {"END_CALL_EVENT", {"ConnectionCallID:2602"}}}},
    {"media.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2701"}},
      {"RTP_STARTED_EVENT", {"ConnectionCallID:2701", "ConnectionDeviceID:\"4002\"", "ClientAddress:\"10.0.0.12\""}},
      // A device without an agent: the device ID as the instrument, no agent fields.
      {"RTP_STARTED_EVENT", {"ConnectionDeviceID:\"4777\"", "AgentInstrument:\"4777\""}, {"AgentID:", "AgentExtension:"}},
      {"NETWORK_RECORDING_STARTED_EVENT", {"RecordingDeviceID:\"REC1\""}},
      {"NETWORK_RECORDING_TARGET_INFO_EVENT", {"RecordingType:1", "RecorderAddress:\"10.0.0.50\""}},
      {"RTP_STOPPED_EVENT", {"ConnectionDeviceID:\"4002\""}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2701"}},
      // Reported on the call that has cleared.
      {"NETWORK_RECORDING_ENDED_EVENT", {"ConnectionCallID:2701"}},
      {"NETWORK_RECORDING_FAILED_EVENT", {"RecordFailureCause:8"}}}},
};

class CallEventsProcess : public parlotest::ActiveParlo,
                          public ::testing::WithParamInterface<ScenarioRow> {
protected:
    static std::string Scenario(const std::string& file) {
        std::ifstream in(std::string(PARLO_SCENARIO_DIR) + "/" + file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The session's lines from its first BEGIN_CALL_EVENT on.
    static std::vector<std::string> EventLines(const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        bool begun = false;
        for (std::string line; std::getline(in, line);) {
            begun = begun || line.rfind("BEGIN_CALL_EVENT ", 0) == 0;
            if (begun && line.find("_EVENT ") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

TEST_P(CallEventsProcess, AnAllEventsSessionGetsTheScenarioInOrder) {
    const ScenarioRow& row = GetParam();
    auto watcher = Client({"ClientID=watcher", "ServiceMask=0x10", "IdleTimeout=30"});
    ASSERT_TRUE(watcher->WaitText("OPEN_CONF")) << watcher->Output() << parlo_->Output();

    const std::string script = Scenario(row.file);
    ASSERT_FALSE(script.empty()) << row.file;
    // The stand-in has sent the scenario once it printed its last message's line.
    std::string last;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') last = line;
    std::istringstream words(last);
    std::string command, form, call;
    words >> command >> form >> call;
    const size_t before = parlo_->Output().size();
    Opc(script, command == "csta" ? "CTI_CSTA_MESSAGE " + form + " call " + call : "parlo-opc: send");

    const std::string lastType = std::string(row.events.back().type) + " ";
    size_t times = 0;
    for (const Expected& e : row.events) times += lastType == std::string(e.type) + " ";
    bool arrived = false;
    for (int waited = 0; waited < 20000 && !arrived; waited += 100) {
        arrived = watcher->WaitCountLines("\n" + lastType, times, 100);
        (void)parlo_->WaitText("\x01never", 1);
        (void)opc_->WaitText("\x01never", 1);
        // A message of this scenario that this build does not serve yet: the row waits for it.
        const size_t notServed = parlo_->Output().find("is not served yet", before);
        if (!arrived && notServed != std::string::npos) {
            const size_t from = parlo_->Output().rfind('\n', notServed) + 1;
            GTEST_SKIP() << parlo_->Output().substr(from, parlo_->Output().find('\n', notServed) - from);
        }
    }
    ASSERT_TRUE(arrived) << watcher->Output() << parlo_->Output() << opc_->Output();

    // Each expected event in order; the model's own events (data updates, the connections a
    // clear takes with it) may come between them.
    const std::vector<std::string> got = EventLines(watcher->Output());
    size_t next = 0;
    for (const Expected& want : row.events) {
        while (next < got.size() && got[next].rfind(std::string(want.type) + " ", 0) != 0) ++next;
        ASSERT_LT(next, got.size()) << want.type << " missing or out of order:\n" << watcher->Output();
        const std::string& line = got[next++];
        SCOPED_TRACE(line);
        for (const std::string& f : want.fields) EXPECT_NE(line.find(" " + f + " "), std::string::npos) << f;
        for (const std::string& f : want.absent) EXPECT_EQ(line.find(" " + f), std::string::npos) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CallEventsProcess, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ScenarioRow>& info) {
                             std::string name;
                             for (const char* c = info.param.file; *c && *c != '.'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
