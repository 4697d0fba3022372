// Greeting control and user messages end to end: the greeting request reaches the stand-in
// OPC as its CSTA request and the confirmation comes back; a user message to everybody
// reaches every open session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/parlo/process/call_control_fixture.h"

namespace {

using parlotest::CallControl;
using parlotest::CtiSession;

TEST_F(CallControl, GreetingControlReachesOpcAndItsConfirmationComesBack) {
    auto agent = OpenAgent("1002");  // parlo knows the agent once its desk is open
    auto s = Open("greeter", 0x14);
    ASSERT_TRUE(agent && s);
    const uint32_t invoke = s->Send("AGENT_GREETING_CONTROL_REQ CTIPeripheralID=5000 AgentAction=2 AgentID=1002");
    ASSERT_NE(invoke, 0u) << s->Error();
    EXPECT_NE("", s->Wait("AGENT_GREETING_CONTROL_CONF", invoke)) << s->All() << parlo_->Output();
    const auto c = CstaOf(invoke);
    ASSERT_TRUE(c.found()) << opc_->Output();
    EXPECT_NE(c.fields.find("1002"), std::string::npos) << c.fields;
    EXPECT_EQ(1u, s->Answers(invoke).size()) << s->All();

    // An unknown agent is refused by parlo: nothing more reaches the stand-in.
    const uint32_t refused = s->Send("AGENT_GREETING_CONTROL_REQ CTIPeripheralID=5000 AgentAction=1 AgentID=1999");
    const std::string answer = s->Wait("CONTROL_FAILURE_CONF", refused);
    EXPECT_NE(answer.find("CF_INVALID_AGENT_ID_SPECIFIED"), std::string::npos) << s->All();
}

TEST_F(CallControl, UserMessageToEverybodyReachesEveryOpenSession) {
    std::vector<std::unique_ptr<CtiSession>> sessions;
    sessions.push_back(OpenAgent("1002"));
    sessions.push_back(Open("um-watch", 0x10));
    sessions.push_back(Open("um-plain", 0x40));
    for (const auto& s : sessions) ASSERT_TRUE(s);
    CtiSession& from = *sessions[1];
    const uint32_t invoke = from.Send("USER_MESSAGE_REQ CTIPeripheralID=5000 Distribution=3 CTIText=hello-all");
    ASSERT_NE(invoke, 0u) << from.Error();
    EXPECT_NE("", from.Wait("USER_MESSAGE_CONF", invoke)) << from.All();
    for (const auto& s : sessions) {
        const std::string event = s->Wait("USER_MESSAGE_EVENT", 0);
        EXPECT_NE(event.find("hello-all"), std::string::npos) << s->All();
        EXPECT_NE(event.find("um-watch"), std::string::npos) << event;
    }
}

}  // namespace
