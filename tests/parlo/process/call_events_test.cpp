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

// A scenario file of peers/opc/scenarios and what an ALL_EVENTS session gets from it.
struct ScenarioRow {
    const char* file;
    std::vector<Expected> events;
};

const ScenarioRow kRows[] = {
    {"basic-life.opc",
     {{"BEGIN_CALL_EVENT", {"ConnectionCallID:2001", "PeripheralID:5000", "ANI:\"4001\"", "CallVariable1:\"basic\""}},
      {"CALL_SERVICE_INITIATED_EVENT", {"ConnectionCallID:2001", "ConnectionDeviceID:\"4001\"", "CallingDeviceID:\"4001\""}},
      {"CALL_ORIGINATED_EVENT", {"ConnectionCallID:2001", "CallingDeviceID:\"4001\"", "CalledDeviceID:\"4002\""}},
      // lastRedirectionDevice "not known": type 0xFFFF and no ID.
      {"CALL_DELIVERED_EVENT",
       {"ConnectionDeviceID:\"4002\"", "AlertingDeviceID:\"4002\"", "CallingDeviceID:\"4001\"", "CalledDeviceID:\"4002\"",
        "LastRedirectDeviceType:0xffff"},
       {"LastRedirectDeviceID:"}},
      {"CALL_ESTABLISHED_EVENT", {"AnsweringDeviceID:\"4002\"", "CallingDeviceID:\"4001\""}},
      // Cause 1000 is no cause: 0xFFFF.
      {"CALL_HELD_EVENT", {"HoldingDeviceID:\"4002\"", "EventCause:0xffff"}},
      {"CALL_RETREIVED_EVENT", {"RetrievingDeviceID:\"4002\""}},
      {"CALL_CONNECTION_CLEARED_EVENT", {"ConnectionDeviceID:\"4002\"", "ReleasingDeviceID:\"4002\""}},
      {"CALL_CLEARED_EVENT", {"ConnectionCallID:2001"}}}},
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
    Opc(script, command == "csta" ? "CTI_CSTA_MESSAGE " + form + " call " + call : "parlo-opc: send");

    const std::string lastType = row.events.back().type;
    bool arrived = false;
    for (int waited = 0; waited < 20000 && !arrived; waited += 100) {
        arrived = watcher->WaitText(lastType + " ", 100);
        (void)parlo_->WaitText("\x01never", 1);
        (void)opc_->WaitText("\x01never", 1);
        // A message of this scenario that this build does not serve yet: the row waits for it.
        const size_t notServed = parlo_->Output().find("is not served yet");
        if (!arrived && notServed != std::string::npos) {
            const size_t from = parlo_->Output().rfind('\n', notServed) + 1;
            GTEST_SKIP() << parlo_->Output().substr(from, parlo_->Output().find('\n', notServed) - from);
        }
    }
    ASSERT_TRUE(arrived) << watcher->Output() << parlo_->Output() << opc_->Output();

    const std::vector<std::string> got = EventLines(watcher->Output());
    ASSERT_EQ(got.size(), row.events.size()) << watcher->Output();
    for (size_t i = 0; i < got.size(); ++i) {
        const Expected& want = row.events[i];
        SCOPED_TRACE(got[i]);
        EXPECT_EQ(got[i].rfind(std::string(want.type) + " ", 0), 0u) << "event " << i << " is not " << want.type;
        for (const std::string& f : want.fields)
            EXPECT_NE(got[i].find(" " + f + " "), std::string::npos) << f;
        for (const std::string& f : want.absent) EXPECT_EQ(got[i].find(" " + f), std::string::npos) << f;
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
