// The CSTA events of a non-voice media routing domain, over the real application and client
// sessions: no call is touched, the task sessions and the monitors of the domain and of the
// agent hear of the task, with the message's task fields and its call context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "parlo/app/cstaeventnumbers.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdomain.h"
#include "tests/parlo/app/csta_app_fixture.h"

namespace {

using cstatest::Bytes;
using cstatest::CSTAMessageBuilder;
using cstatest::Text;
using cstatest::Types;
using sesstest::Client;
using sesstest::Received;

constexpr uint32_t kPeriph = 5000;
constexpr uint32_t kTaskDomain = 5;
constexpr int32_t kSkillTarget = 4242;
constexpr uint32_t kAllEvents = 0x10, kAllTaskEvents = 0x800, kTaskMonitor = 0x1000;

// A task event: the CSTA event `type` (a private dequeued message for 0) of the task domain,
// task 1.2.3 of the agent, its strings and area words set.
CSTAMessageBuilder TaskEvent(uint16_t type, uint16_t taskBegun = 0) {
    CSTAMessageBuilder m = type != 0 ? cstatest::Unsolicited(type) : cstatest::PrivateEvent(8);
    m.peripheralID = kPeriph;
    m.peripheralType = 30;
    m.taskBegun = taskBegun;
    m.mrDomainID = kTaskDomain;
    m.callID = 9100;
    m.skillTargetID = kSkillTarget;
    m.taskID = {1, 2, 3};
    m.area[3] = 44;  // ServiceID
    m.area[5] = 52;  // SkillGroupID
    m.strings[1] = "wrapped up";
    m.strings[2] = "app data";
    m.strings[3] = "script";
    m.strings[4] = "one";
    m.strings[5] = "two";
    m.strings[6] = std::string(45, 'v');
    m.strings[15] = "ten";
    return m;
}

// The call context `values` (name, value) in its binary form.
Bytes Context(const std::vector<std::pair<std::string, std::string>>& values) {
    ExpandedCallContext context;
    for (const auto& [name, value] : values) EXPECT_EQ(0, context.SetScalarValue(name, value)) << name;
    int32_t size = 0;
    const uint8_t* data = nullptr;
    EXPECT_EQ(0, context.GetECCBindata(size, data));
    return Bytes(data, data + size);
}

class TaskEventTest : public cstatest::CSTAAppTest {
protected:
    void TearDown() override {
        Call::RemovePeripheralCalls(kPeriph);
        Agent::RemoveAgent(kPeriph, nullptr);
        CSTAAppTest::TearDown();
    }
    // Injects the message with the previous task ID 4.5.6 and the dispositions 7 and 8, which
    // follow the area in the fixed part.
    void InjectTask(const CSTAMessageBuilder& m) {
        Bytes payload = m.Payload();
        for (uint32_t i = 0; i < 3; ++i) opctest::Set32(payload, 4 + 224 + 4 * i, 4 + i);
        plat::StoreLE16(payload.data() + 4 + 236, 7);
        plat::StoreLE16(payload.data() + 4 + 238, 8);
        InjectPayload(cstatest::kCSTAMessageType, payload);
    }
    static void ExpectTaskHeader(BaseMSG& e) {
        EXPECT_EQ(kPeriph, e.GetUINT(elementid::CTIPeripheralID));
        EXPECT_EQ(ConvertPeripheralType(30), e.GetUSHORT(elementid::PeripheralType));
        EXPECT_EQ(static_cast<int32_t>(kTaskDomain), e.GetINT(elementid::MRDID));
        const auto task = e.GetTaskID(elementid::TaskID);
        EXPECT_EQ(1u, task.first);
        EXPECT_EQ(2u, task.second);
        EXPECT_EQ(3u, task.third);
    }
};

// A task's life: each CSTA event of the domain becomes its task events for the task sessions
// and the domain's monitors, and, where the event names the agent, the agent's monitors. The
// voice sessions hear nothing and no call is made.
TEST_F(TaskEventTest, ATasksLifeReachesTheTaskClientsOnly) {
    Client voice(Port()), tasks(Port()), domainWatch(Port()), agentWatch(Port());
    ASSERT_GT(Open(voice, "uii-voice", kAllEvents), 0);
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);
    const int32_t domainSession = Open(domainWatch, "uii-domain", kTaskMonitor);
    const int32_t agentSession = Open(agentWatch, "uii-agent", kTaskMonitor);
    ASSERT_GT(domainSession, 0);
    ASSERT_GT(agentSession, 0);
    {
        model::ServerLockGuard guard(model::ServerLock());
        Agent* agent = new Agent(static_cast<int32_t>(kPeriph), 30, kSkillTarget, 0, "4001", "", "", false);
        ASSERT_NE(nullptr, CTICSTAMonitor::Alloc(CTICSTAMonitor::AgentMRD, agentSession, agent));
        MRDomain* domain = MRDomain::FindOrCreateMRDomain(static_cast<int32_t>(kTaskDomain), "test");
        ASSERT_NE(nullptr, CTICSTAMonitor::Alloc(CTICSTAMonitor::MRD, domainSession, domain));
    }
    struct Step {
        const char* what;
        CSTAMessageBuilder message;
        std::vector<uint32_t> toTasks;  // the task sessions and the domain's monitors
        std::vector<uint32_t> toAgent;
    };
    const Step steps[] = {
        {"queued", TaskEvent(CSTAEventNumber("CSTA_QUEUED")), {BEGIN_TASK_EVENT, QUEUED_TASK_EVENT}, {}},
        {"dequeued", TaskEvent(0, 1), {DEQUEUED_TASK_EVENT}, {}},
        {"established, begun", TaskEvent(CSTAEventNumber("CSTA_ESTABLISHED"), 1), {START_TASK_EVENT}, {START_TASK_EVENT}},
        {"established, not begun", TaskEvent(CSTAEventNumber("CSTA_ESTABLISHED"), 0),
         {BEGIN_TASK_EVENT, START_TASK_EVENT}, {BEGIN_TASK_EVENT, START_TASK_EVENT}},
        {"call cleared", TaskEvent(CSTAEventNumber("CSTA_CALL_CLEARED")), {END_TASK_EVENT}, {END_TASK_EVENT}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        InjectTask(s.message);
        const std::string fence = Fence();
        EXPECT_TRUE(Until(voice, fence).empty());
        const auto got = Until(tasks, fence);
        EXPECT_EQ(s.toTasks, Types(got));
        EXPECT_EQ(s.toTasks, Types(Until(domainWatch, fence)));
        EXPECT_EQ(s.toAgent, Types(Until(agentWatch, fence)));
        for (const Received& r : got) ExpectTaskHeader(*r.msg);
    }
    EXPECT_EQ(nullptr, Call::FindCall(kPeriph, 9100, -2, "", 0));
}

// The fields each task event takes from the message.
TEST_F(TaskEventTest, TaskEventsCarryTheMessagesTaskFields) {
    Client tasks(Port());
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);
    InjectTask(TaskEvent(CSTAEventNumber("CSTA_ESTABLISHED")));
    InjectTask(TaskEvent(CSTAEventNumber("CSTA_CALL_CLEARED")));
    const auto got = Until(tasks, Fence());
    ASSERT_EQ((std::vector<uint32_t>{BEGIN_TASK_EVENT, START_TASK_EVENT, END_TASK_EVENT}), Types(got));

    BaseMSG& begin = *got[0].msg;
    EXPECT_EQ(4u, begin.GetTaskID(elementid::PreviousZURTaskID).first);
    EXPECT_EQ(6u, begin.GetTaskID(elementid::PreviousZURTaskID).third);
    EXPECT_STREQ("script", Text(begin, elementid::ScriptSelector));
    EXPECT_STREQ("one", Text(begin, elementid::ApplicationString1));
    EXPECT_STREQ("two", Text(begin, elementid::ApplicationString2));
    EXPECT_EQ(std::string(40, 'v'), Text(begin, elementid::CallVariable1));  // cut to 40
    EXPECT_STREQ("ten", Text(begin, elementid::CallVariable10));
    EXPECT_EQ(0u, begin.GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(0u, begin.GetUSHORT(elementid::NumNamedArrays));

    BaseMSG& start = *got[1].msg;
    EXPECT_EQ(kSkillTarget, start.GetINT(elementid::ZURAgentID));
    EXPECT_EQ(52u, start.GetUINT(elementid::SkillGroupID));
    EXPECT_EQ(44u, start.GetUINT(elementid::ServiceID));
    EXPECT_EQ(0u, start.GetUSHORT(elementid::ApplicationRouted));

    BaseMSG& end = *got[2].msg;
    EXPECT_EQ(kSkillTarget, end.GetINT(elementid::ZURAgentID));
    EXPECT_EQ(5u, end.GetTaskID(elementid::PreviousZURTaskID).second);
    EXPECT_EQ(7u, end.GetUSHORT(elementid::ZURDisposition));
    EXPECT_EQ(8u, end.GetUSHORT(elementid::ApplicationDisposition));
    EXPECT_STREQ("wrapped up", Text(end, elementid::WrapupData));
    EXPECT_STREQ("app data", Text(end, elementid::ApplicationData));
}

// The agent and the domain a task names are made when unknown, also while the server is not
// active; the events wait for an active server.
TEST_F(TaskEventTest, UnknownAgentsAndDomainsAreMadeEvenWhileInactive) {
    Client tasks(Port());
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);
    MDSIO::SetServerActive(0);
    CSTAMessageBuilder m = TaskEvent(CSTAEventNumber("CSTA_ESTABLISHED"));
    m.mrDomainID = 77;
    m.skillTargetID = 4343;
    InjectTask(m);
    CSTAMessageBuilder noAgent = TaskEvent(CSTAEventNumber("CSTA_CALL_CLEARED"));
    noAgent.mrDomainID = 78;
    noAgent.skillTargetID = 0xFFFFFFFF;
    InjectTask(noAgent);
    EXPECT_TRUE(Until(tasks, Fence()).empty());
    model::ServerLockGuard guard(model::ServerLock());
    EXPECT_NE(nullptr, MRDomain::FindMRDomain(77));
    EXPECT_NE(nullptr, MRDomain::FindMRDomain(78));
    Agent* agent = Agent::FindAgentBySkillTargetID(kPeriph, 4343);
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(30, agent->GetPeripheralType());
}

// The call context of position 17 reaches BEGIN_TASK_EVENT's named variables. One that does
// not load stops BEGIN_TASK_EVENT only; one the event cannot hold goes without values, the
// counts 0 as the event carries none.
TEST_F(TaskEventTest, TheCallContextReachesBeginTaskEvent) {
    const std::string longName(32, 'n');
    struct Definitions {
        ~Definitions() {
            for (int32_t id : {9601, 9602, 9603}) (void)DeleteECCVariableDefinition(id);
        }
    } definitions;
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9601, "tev.color", 10, 0, 0));
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9602, "tev.code", 10, 0, 0));
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9603, longName, 1, 200, 1));
    Client tasks(Port());
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);

    CSTAMessageBuilder withContext = TaskEvent(CSTAEventNumber("CSTA_QUEUED"));
    withContext.ecc = Context({{"tev.color", "red"}, {"tev.code", "c1"}});
    InjectTask(withContext);
    auto got = Until(tasks, Fence());
    ASSERT_EQ((std::vector<uint32_t>{BEGIN_TASK_EVENT, QUEUED_TASK_EVENT}), Types(got));
    std::string value;
    EXPECT_TRUE(got[0].msg->GetECC(elementid::ExpandedCallContxt, "tev.color", value));
    EXPECT_EQ("red", value);
    EXPECT_TRUE(got[0].msg->GetECC(elementid::ExpandedCallContxt, "tev.code", value));
    EXPECT_EQ("c1", value);
    EXPECT_EQ(2u, got[0].msg->GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumNamedArrays));

    // A record without its terminating NUL.
    CSTAMessageBuilder broken = TaskEvent(CSTAEventNumber("CSTA_QUEUED"));
    broken.ecc = {0x81, 0x25, 0, 0, 'r', 'e', 'd'};  // tev.color
    (void)srvtest::Events::Take();
    InjectTask(broken);
    got = Until(tasks, Fence());
    EXPECT_EQ(std::vector<uint32_t>{QUEUED_TASK_EVENT}, Types(got));
    EXPECT_EQ(1u, Traced("CTIApplication::ProcessCallQueuedEvent - Error code "));

    // 150 array elements of one character: 305 bytes on the link, more than the event holds
    // with the variable's name at each.
    ExpandedCallContext large;
    for (int i = 0; i < 150; ++i) ASSERT_EQ(0, large.SetArrayValue(longName, i, "x"));
    int32_t size = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(0, large.GetECCBindata(size, data));
    CSTAMessageBuilder tooMuch = TaskEvent(CSTAEventNumber("CSTA_QUEUED"));
    tooMuch.ecc = Bytes(data, data + size);
    (void)srvtest::Events::Take();
    InjectTask(tooMuch);
    got = Until(tasks, Fence());
    ASSERT_EQ((std::vector<uint32_t>{BEGIN_TASK_EVENT, QUEUED_TASK_EVENT}), Types(got));
    EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumNamedArrays));
    EXPECT_FALSE(got[0].msg->GetECC(elementid::ExpandedCallContxt, longName, 0, value));
    EXPECT_EQ(1u, Traced("BeginTaskEvent: Error setting ECC variables with error E_CTI_TOO_MUCH_DATA.  ECC variables "
                         "removed from message."));

}

}  // namespace
