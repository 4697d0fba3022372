// OPC's task messages and indications over the real application and client sessions: who
// hears each, the fields each event takes (the peripheral type converted or not, call
// variables cut, texts and router keys left out when empty), the device-target rules, the
// half-hour notification, the stale-call audit's answer, the client's stopping indication
// and bodies that lie about their length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "opcmsg/opctypes.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdomain.h"
#include "parlo/server/meters.h"
#include "peers/opc/task_events.h"
#include "tests/parlo/app/csta_app_fixture.h"

namespace {

using cstatest::Bytes;
using cstatest::Text;
using cstatest::Types;
using opctest::Add16;
using opctest::Add32;
using opctest::AddECC;
using opctest::AddString;
using sesstest::Client;
using sesstest::Received;

constexpr uint32_t kPeriph = 5000;
constexpr uint16_t kInternalType = 30;  // converted for the data update, as it is elsewhere
constexpr int32_t kDomain = 5, kAgentSTID = 4242, kUnknownSTID = 4343;
constexpr uint32_t kAllEvents = 0x10, kPeripheralMonitor = 0x20, kAllTaskEvents = 0x800, kTaskMonitor = 0x1000;
// Ten call variables shared by every body: the first is 45 characters and the events are expected
// to carry only 40 of them, the empty ones are expected absent, and the tenth, "ten", shows the
// cut leaves later slots in place.
const std::vector<std::string> kVariables = {std::string(45, 'v'), "", "three", "", "", "", "", "", "", "ten"};

// The bodies as OPC lays them out, written here from the message tables.
void AddVariables(Bytes& b, const std::vector<std::string>& vars) {
    // Each value goes through AddString in order, empty ones included, so the variable slots keep
    // their positions on the link.
    for (const std::string& v : vars) AddString(b, v);
}

// Task-created and data-update share this layout. Created puts one 0 word before the domain and
// five words after the agent, and update has neither. Then come three texts, the ten call
// variables and the context. In the update layout the fixed part is 4+2+2+12+4+4 = 28 bytes, so
// offset 28 is where the script selector string starts, and the lying row overwrites it there.
Bytes TaskData(bool created, int32_t agent, const Bytes& ecc = {}) {
    Bytes b;
    Add32(b, kPeriph);
    Add16(b, kInternalType);
    Add16(b, 0);
    // Task ID words 1/2/3; the tests check the third part, 3, on every task event.
    for (uint32_t w : {1u, 2u, 3u}) Add32(b, w);
    // For created, the fixed part grows to 4+2+2+12+4+4+4+20 = 52 bytes, so the 40-byte lying body
    // falls short of it.
    if (created) {
        Add32(b, 0);
        Add32(b, kDomain);
        Add32(b, static_cast<uint32_t>(agent));
        for (uint32_t w : {7u, 9u, 3u, 2u, 0u}) Add32(b, w);  // skill group, service, disposition, call type, unread
    } else {
        Add32(b, kDomain);
        Add32(b, static_cast<uint32_t>(agent));
    }
    AddString(b, "script");
    AddString(b, "app one");
    // The third text is sent empty, so it is expected absent on the event.
    AddString(b, "");
    AddVariables(b, kVariables);
    // The context is last, and empty by default, which leaves the event's named-variable and
    // named-array counts at 0.
    AddECC(b, ecc);
    return b;
}

// Serves both offer and start. After the task ID come the domain, the agent, skill group 7 and
// service 9, which the start event's fields are checked against. Then come the routed flag and a
// trailing 16-bit word, 40 bytes in all. Cutting 3 bytes removes the trailing word and half of the
// flag.
Bytes OfferOrStart(int32_t agent) {
    Bytes b;
    Add32(b, kPeriph);
    Add16(b, kInternalType);
    Add16(b, 0);
    for (uint32_t w : {1u, 2u, 3u, static_cast<uint32_t>(kDomain), static_cast<uint32_t>(agent), 7u, 9u}) Add32(b, w);
    Add16(b, 1);  // ApplicationRouted
    Add16(b, 0);
    return b;
}

// Pause, resume and wrap-up share this 28-byte layout, with reason 12 right after the type.
// Cutting one byte leaves 27, which is also the size of the wrap-up lying row.
Bytes WithReason(int32_t agent) {
    Bytes b;
    Add32(b, kPeriph);
    Add16(b, kInternalType);
    Add16(b, 12);  // reason
    for (uint32_t w : {1u, 2u, 3u, static_cast<uint32_t>(kDomain), static_cast<uint32_t>(agent)}) Add32(b, w);
    return b;
}

// Words 1/2/3 are the task ID and 4/5/6 the previous one, whose second part is checked as 5. Then
// come the domain and the agent, dispositions 7 and 8, and two texts. Cutting 8 bytes ends the
// body inside the last text.
Bytes EndTask(int32_t agent) {
    Bytes b;
    Add32(b, kPeriph);
    Add16(b, kInternalType);
    Add16(b, 0);
    for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 6u, static_cast<uint32_t>(kDomain), static_cast<uint32_t>(agent)}) Add32(b, w);
    Add16(b, 7);
    Add16(b, 8);
    AddString(b, "wrapped");
    AddString(b, "data");
    return b;
}

// A pre-route body whose fields the tests change before encoding: the bare variant zeroes the key,
// empties dialed and ANI, and drops the groups.
struct PreRoute {
    // The third key word, 153, is expected back as the router call key's sequence number; an
    // all-zero key makes the event leave the key out.
    uint32_t key[3] = {151, 152, 153};
    std::string dialed = "5551000", ani = "4085550000", dnis = "8000", ced = "";
    std::vector<std::string> vars = kVariables;
    Bytes ecc;
    std::vector<std::pair<uint32_t, std::string>> groups = {{66, "first"}, {77, "last"}};
    Bytes Encode() const {
        Bytes b;
        // The trunk group count is the first 16 bits of the body, so the lying rows rewrite offset
        // 0 to claim 3 groups or 0xFFFF.
        Add16(b, static_cast<uint32_t>(groups.size()));
        // Ten zero bytes fill the space between the count and the key.
        b.resize(b.size() + 10, 0);
        for (uint32_t k : key) Add32(b, k);
        // CED is empty by default and expected absent on the event.
        for (const std::string* s : {&dialed, &ani, &dnis, &ced}) AddString(b, *s);
        // This text is not read back by any test; the empty one after it is likewise never
        // checked.
        AddString(b, "unread");
        AddString(b, "");
        AddVariables(b, vars);
        AddECC(b, ecc);
        // Each trunk group is a 0 word, its number and its text. They are written after the
        // context, so the ECC length word's offset is found by counting back from the end.
        for (const auto& [number, text] : groups) {
            Add32(b, 0);
            Add32(b, number);
            AddString(b, text);
        }
        return b;
    }
};

// A device-target pre-call body. Its 32-bit words come first: index 13 is the agent, 14 the
// domain, and 17, at offset 17 × 4 = 68, is the service count that the lying rows overwrite. After
// them come five texts, the variables, the context, two more texts and then the services.
struct PreCall {
    std::string instrument = "4001";
    int32_t mrd = kDomain;
    uint32_t key[3] = {151, 152, 153};
    // The tests expect 0x03000005 to give number 5 and priority 3. 0x80000005 gives number 5 and
    // priority 0, and 0xFFFFFFFF gives number 0xFFFFFFFF and priority 0.
    uint32_t skillGroupWord = 0x03000005;
    int32_t agent = kAgentSTID;
    // 0x10001 is expected as enabled service 1, by its low 16 bits, and 2 as 2.
    std::vector<uint32_t> services = {0x10001, 2};
    Bytes ecc;
    Bytes Encode() const {
        Bytes b;
        // 6001 and 61 come back as the service ID and the service number, and 99 is never checked.
        for (uint32_t w : {kPeriph, 0u, 0u, key[0], key[1], key[2], 99u, 6001u, 61u, 0u, 0u, 7001u, skillGroupWord,
                           static_cast<uint32_t>(agent), static_cast<uint32_t>(mrd), 321u, 12u,
                           static_cast<uint32_t>(services.size())})
            Add32(b, w);
        for (const std::string& s : {instrument, std::string("5551000"), std::string("4085550000"), std::string(""),
                                     std::string("unread")})
            AddString(b, s);
        AddVariables(b, kVariables);
        AddECC(b, ecc);
        AddString(b, "guid-1");
        AddString(b, "config");
        for (uint32_t s : services) Add32(b, s);
        return b;
    }
};

// Six words of 4 bytes put the instrument string at offset 24, where the lying row writes 300 so
// that it claims more bytes than the body has.
Bytes Abort(const std::string& instrument, int32_t mrd) {
    Bytes b;
    for (uint32_t w : {kPeriph, 151u, 152u, 153u, static_cast<uint32_t>(mrd), 99u}) Add32(b, w);
    AddString(b, instrument);
    return b;
}

// The inService word chooses the event: 0 gives SYSTEM_EVENT 10 and 1 gives 11. The 99 comes back
// as the event's second argument.
Bytes OutOfService(const std::string& instrument, uint32_t inService) {
    Bytes b;
    for (uint32_t w : {kPeriph, 99u, inService}) Add32(b, w);
    AddString(b, instrument);
    return b;
}

// Only the second word matters to the tests: 1 marks a new half hour and yields SYSTEM_EVENT 9,
// while 0 yields nothing.
Bytes TimeNotification(uint32_t newHalfHour) {
    Bytes b;
    Add32(b, 1765400000);
    Add32(b, newHalfHour);
    return b;
}

// The second word is the validation result, where -4 frees the call and 0 marks it validated. The
// call ID is the fourth word and the device text follows the words. Cutting 4 bytes runs that text
// past the end.
Bytes ValidateAnswer(uint32_t callID, int32_t result, uint32_t active, const std::string& device) {
    Bytes b;
    for (uint32_t w : {0x01000001u, static_cast<uint32_t>(result), kPeriph, callID, 0u, 0xFFFFFFFFu, 0u, active})
        Add32(b, w);
    AddString(b, device);
    AddString(b, "");
    return b;
}

// A context of `n` elements of a long-named array: a few hundred bytes on the link, more than
// an event holds with the name at each element.
Bytes LargeContext(const std::string& name, int n) {
    // Every element carries the 32-character name, so 150 of them overflow what the event can
    // hold.
    ExpandedCallContext large;
    for (int i = 0; i < n; ++i) EXPECT_EQ(0, large.SetArrayValue(name, i, "x"));
    int32_t size = 0;
    const uint8_t* data = nullptr;
    EXPECT_EQ(0, large.GetECCBindata(size, data));
    // The bytes are copied out before `large` is destroyed, because `data` points into it.
    return Bytes(data, data + size);
}

class TaskIndicationTest : public cstatest::CSTAAppTest {
protected:
    // Registers the scalar "ti.color", the array "ti.list" and the long-named array before any
    // test builds a context that uses those names.
    void SetUp() override {
        CSTAAppTest::SetUp();
        ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9701, "ti.color", 10, 0, 0));
        ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9702, "ti.list", 10, 5, 1));
        ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9703, kLongName, 1, 200, 1));
    }
    // Deleting the definitions and removing this peripheral's calls and agents keeps one test's
    // model state, including agents made with new, out of the next test.
    void TearDown() override {
        for (int32_t id : {9701, 9702, 9703}) (void)DeleteECCVariableDefinition(id);
        Call::RemovePeripheralCalls(kPeriph);
        Agent::RemoveAgent(kPeriph, nullptr);
        CSTAAppTest::TearDown();
    }
    void Send(OPCType type, const Bytes& body) {
        // The handlers read the body after this word, so every lying offset below counts from the
        // body's own start. The audit test likewise skips these 4 bytes of each captured request.
        Bytes payload(4, 0);  // the ServerNumber word
        payload.insert(payload.end(), body.begin(), body.end());
        InjectPayload(static_cast<uint8_t>(type), payload);
    }
    // A monitor of `subject` for the session.
    static void Watch(int32_t type, int32_t sessionID, void* subject) {
        model::ServerLockGuard guard(model::ServerLock());
        ASSERT_NE(nullptr, CTICSTAMonitor::Alloc(type, sessionID, subject));
    }
    static CTICSTADevice* Device(const char* id) {
        CSTAExtendedDeviceID device;
        model::CopyDeviceID(device.deviceID, id);
        model::ServerLockGuard guard(model::ServerLock());
        // Finds the device "4001" on this peripheral, creating it if needed, so a device monitor
        // can be attached before any indication names it.
        return FindOrCreateCTICSTADevice(kPeriph, &device, "", "test", false, true);
    }
    // One scalar and one array element, so events carrying this context are expected to report 1
    // named variable and 1 named array.
    static Bytes Context() {
        ExpandedCallContext ecc;
        EXPECT_EQ(0, ecc.SetScalarValue("ti.color", "red"));
        EXPECT_EQ(0, ecc.SetArrayValue("ti.list", 0, "a"));
        int32_t size = 0;
        const uint8_t* data = nullptr;
        EXPECT_EQ(0, ecc.GetECCBindata(size, data));
        return Bytes(data, data + size);
    }
    static size_t ECCReports() {
        size_t n = 0;
        // Take drains the recorded events, so each call counts only the reports made since the
        // last one.
        for (const auto& e : srvtest::Events::Take())
            if (e.id == 0xA12EC00Eu) ++n;
        return n;
    }
    const std::string kLongName = std::string(32, 'n');
};

// Every task message reaches the all-task-events sessions, the monitors of the agent it names
// and those of its domain, in that order of delivery; the voice sessions hear nothing. An
// agent the server does not know is skipped, nobody else.
TEST_F(TaskIndicationTest, TaskMessagesReachTheTaskSessionsTheAgentAndTheDomain) {
    // Four sessions: voice with all events, tasks with all task events, and two task monitors that
    // get an agent or domain subject below.
    Client voice(Port()), tasks(Port()), agentWatch(Port()), domainWatch(Port());
    ASSERT_GT(Open(voice, "uii-voice", kAllEvents), 0);
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);
    const int32_t agentSession = Open(agentWatch, "uii-agent", kTaskMonitor);
    const int32_t domainSession = Open(domainWatch, "uii-domain", kTaskMonitor);
    ASSERT_GT(agentSession, 0);
    ASSERT_GT(domainSession, 0);
    Agent* agent = nullptr;
    {
        model::ServerLockGuard guard(model::ServerLock());
        // Only STID 4242 is made known to the server; kUnknownSTID never is, so its messages must
        // skip the agent monitor alone.
        agent = new Agent(static_cast<int32_t>(kPeriph), kInternalType, kAgentSTID, 0, "4001", "", "", false);
    }
    Watch(CTICSTAMonitor::AgentMRD, agentSession, agent);
    Watch(CTICSTAMonitor::MRD, domainSession, MRDomain::FindOrCreateMRDomain(kDomain, "test"));

    struct Row {
        OPCType type;
        // The captureless lambdas in the table convert to this plain function pointer.
        Bytes (*body)(int32_t agent);
        uint32_t event;
    };
    const Row rows[] = {
        {CTI_TASK_CREATED_EVENT, [](int32_t a) { return TaskData(true, a); }, TASK_DATA_UPDATE_EVENT},
        {CTI_TASK_DATA_UPDATE_EVENT, [](int32_t a) { return TaskData(false, a); }, TASK_DATA_UPDATE_EVENT},
        {CTI_OFFER_TASK_EVENT, OfferOrStart, OFFER_TASK_EVENT},
        {CTI_START_TASK_EVENT, OfferOrStart, START_TASK_EVENT},
        {CTI_PAUSE_TASK_EVENT, WithReason, PAUSE_TASK_EVENT},
        {CTI_RESUME_TASK_EVENT, WithReason, RESUME_TASK_EVENT},
        {CTI_WRAPUP_TASK_EVENT, WithReason, WRAPUP_TASK_EVENT},
        {CTI_END_TASK_EVENT, EndTask, END_TASK_EVENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        // Each message goes once for the known agent and once for the unknown one, so the agent
        // monitor's share can be compared against the others.
        for (int32_t stid : {kAgentSTID, kUnknownSTID}) {
            SCOPED_TRACE(stid);
            Send(row.type, row.body(stid));
            // Until reads each client up to the fence, so every check sees exactly what these
            // sends produced and nothing from the next turn.
            const std::string fence = Fence();
            EXPECT_TRUE(Until(voice, fence).empty());
            const auto got = Until(tasks, fence);
            ASSERT_EQ(std::vector<uint32_t>{row.event}, Types(got));
            EXPECT_EQ(std::vector<uint32_t>{row.event}, Types(Until(domainWatch, fence)));
            EXPECT_EQ(stid == kAgentSTID ? std::vector<uint32_t>{row.event} : std::vector<uint32_t>{},
                      Types(Until(agentWatch, fence)));
            // The common fields are checked on the all-task-events copy only.
            BaseMSG& e = *got[0].msg;
            EXPECT_EQ(kPeriph, e.GetUINT(elementid::CTIPeripheralID));
            EXPECT_EQ(kDomain, e.GetINT(elementid::MRDID));
            EXPECT_EQ(3u, e.GetTaskID(elementid::TaskID).third);
            // Only the data update converts OPC's word.
            EXPECT_EQ(row.event == TASK_DATA_UPDATE_EVENT ? ConvertPeripheralType(kInternalType) : kInternalType,
                      e.GetUSHORT(elementid::PeripheralType));
        }
    }
}

// The fields of each task event, the data update's texts, cut call variables and context.
TEST_F(TaskIndicationTest, TaskEventsCarryTheirFields) {
    Client tasks(Port());
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);
    // Only the created event carries a context, so the update that follows must report zero
    // counts.
    Send(CTI_TASK_CREATED_EVENT, TaskData(true, kAgentSTID, Context()));
    Send(CTI_TASK_DATA_UPDATE_EVENT, TaskData(false, kAgentSTID));
    Send(CTI_START_TASK_EVENT, OfferOrStart(kAgentSTID));
    Send(CTI_WRAPUP_TASK_EVENT, WithReason(kAgentSTID));
    Send(CTI_END_TASK_EVENT, EndTask(kAgentSTID));
    const auto got = Until(tasks, Fence());
    ASSERT_EQ((std::vector<uint32_t>{TASK_DATA_UPDATE_EVENT, TASK_DATA_UPDATE_EVENT, START_TASK_EVENT,
                                     WRAPUP_TASK_EVENT, END_TASK_EVENT}),
              Types(got));

    BaseMSG& created = *got[0].msg;
    EXPECT_STREQ("script", Text(created, elementid::ScriptSelector));
    EXPECT_STREQ("app one", Text(created, elementid::ApplicationString1));
    // The 45-character first variable arrives cut to 40.
    EXPECT_EQ(std::string(40, 'v'), Text(created, elementid::CallVariable1));
    EXPECT_STREQ("<absent>", Text(created, elementid::CallVariable2));
    EXPECT_STREQ("ten", Text(created, elementid::CallVariable10));
    EXPECT_EQ(1u, created.GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(1u, created.GetUSHORT(elementid::NumNamedArrays));
    std::string value;
    EXPECT_TRUE(created.GetECC(elementid::ExpandedCallContxt, "ti.color", value));
    EXPECT_EQ("red", value);
    EXPECT_EQ(0u, got[1].msg->GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(0u, got[1].msg->GetUSHORT(elementid::NumNamedArrays));

    BaseMSG& start = *got[2].msg;
    // These map to words of OfferOrStart: agent, skill group 7, service 9 and the routed flag 1.
    EXPECT_EQ(kAgentSTID, start.GetINT(elementid::ZURAgentID));
    EXPECT_EQ(7u, start.GetUINT(elementid::SkillGroupID));
    EXPECT_EQ(9u, start.GetUINT(elementid::ServiceID));
    EXPECT_EQ(1u, start.GetUSHORT(elementid::ApplicationRouted));
    EXPECT_EQ(12u, got[3].msg->GetUSHORT(elementid::EventReasonCode));
    BaseMSG& end = *got[4].msg;
    // Words 4/5/6 of EndTask are the previous task ID.
    EXPECT_EQ(5u, end.GetTaskID(elementid::PreviousZURTaskID).second);
    EXPECT_EQ(7u, end.GetUSHORT(elementid::ZURDisposition));
    EXPECT_EQ(8u, end.GetUSHORT(elementid::ApplicationDisposition));
    EXPECT_STREQ("wrapped", Text(end, elementid::WrapupData));
    EXPECT_STREQ("data", Text(end, elementid::ApplicationData));
}

// The pre-route indication reaches the all-events and the peripheral-monitor sessions only,
// with what it holds: empty texts and a router call key of 0/0/0 left out, call variables cut.
TEST_F(TaskIndicationTest, PreRouteIndicationKeepsOnlyWhatItHolds) {
    // The tasks session is opened to show that pre-route indications never reach the task
    // subscribers.
    Client all(Port()), periph(Port()), tasks(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    ASSERT_GT(Open(periph, "uii-periph", kPeripheralMonitor), 0);
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);
    PreRoute full;
    full.ecc = Context();
    PreRoute bare;
    // A zero key together with empty dialed and ANI texts shows which fields the event leaves out.
    bare.key[0] = bare.key[1] = bare.key[2] = 0;
    bare.dialed = bare.ani = "";
    bare.groups.clear();
    Send(CTI_CALL_PRE_ROUTE_IND, full.Encode());
    Send(CTI_CALL_PRE_ROUTE_IND, bare.Encode());
    const std::string fence = Fence();
    EXPECT_TRUE(Until(tasks, fence).empty());
    EXPECT_EQ((std::vector<uint32_t>{CALL_TRANSLATION_ROUTE_EVENT, CALL_TRANSLATION_ROUTE_EVENT}),
              Types(Until(periph, fence)));
    const auto got = Until(all, fence);
    ASSERT_EQ((std::vector<uint32_t>{CALL_TRANSLATION_ROUTE_EVENT, CALL_TRANSLATION_ROUTE_EVENT}), Types(got));

    BaseMSG& f = *got[0].msg;
    EXPECT_STREQ("5551000", Text(f, elementid::DialedNumberField));
    EXPECT_STREQ("4085550000", Text(f, elementid::ANIField));
    EXPECT_STREQ("8000", Text(f, elementid::DNISField));
    EXPECT_STREQ("<absent>", Text(f, elementid::CEDField));
    EXPECT_EQ(153u, f.GetUINT(elementid::RouterCallKeySequenceNum));
    EXPECT_EQ(std::string(40, 'v'), Text(f, elementid::CallVariable1));
    EXPECT_STREQ("<absent>", Text(f, elementid::CallVariable2));
    EXPECT_EQ(1u, f.GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(1u, f.GetUSHORT(elementid::NumNamedArrays));

    BaseMSG& b = *got[1].msg;
    EXPECT_STREQ("<absent>", Text(b, elementid::DialedNumberField));
    EXPECT_STREQ("<absent>", Text(b, elementid::ANIField));
    // With the key all zero, even its day part is absent.
    EXPECT_FALSE(b.Present(elementid::RouterCallKeyDay));
    EXPECT_EQ(0u, b.GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(0u, b.GetUSHORT(elementid::NumNamedArrays));
}

// A context the event cannot carry: the event goes without it, its counts 0, and the report
// of too much data comes at most once an hour on the clock.
TEST_F(TaskIndicationTest, AContextTooLargeForTheEventGoesWithoutItAndIsReportedHourly) {
    Client all(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    PreRoute m;
    // 150 elements with the 32-character name are too large for the event.
    m.ecc = LargeContext(kLongName, 150);
    clock_.AdvanceMs(3600001);  // past any earlier report of the process
    (void)srvtest::Events::Take();
    // Two sends give two error traces but only one hourly report.
    for (int i = 0; i < 2; ++i) Send(CTI_CALL_PRE_ROUTE_IND, m.Encode());
    auto got = Until(all, Fence());
    ASSERT_EQ((std::vector<uint32_t>{CALL_TRANSLATION_ROUTE_EVENT, CALL_TRANSLATION_ROUTE_EVENT}), Types(got));
    std::string value;
    EXPECT_FALSE(got[0].msg->GetECC(elementid::ExpandedCallContxt, kLongName, 0, value));
    EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumNamedArrays));
    const auto events = srvtest::Events::Take();
    EXPECT_EQ(2u, srvtest::Events::CountText(events, "ProcessPreRouteIndication: Error setting ECC variables with error "
                                                     "E_CTI_TOO_MUCH_DATA.  ECC variables removed from message."));
    size_t reports = 0;
    // 0xA12EC00E is the event ID counted as the too-much-data report, here and in ECCReports.
    for (const auto& e : events) reports += e.id == 0xA12EC00Eu;
    EXPECT_EQ(1u, reports);

    // One more hour on the test clock allows a second report, which ECCReports counts on its own
    // because the earlier ones were already taken.
    clock_.AdvanceMs(3600001);
    Send(CTI_CALL_PRE_ROUTE_IND, m.Encode());
    EXPECT_EQ(1u, Until(all, Fence()).size());
    EXPECT_EQ(1u, ECCReports());
}

// Pre-call and abort: nothing for an empty instrument of domain 1; another domain reaches
// the all-events sessions, and with an instrument also the monitors of its device.
TEST_F(TaskIndicationTest, DeviceTargetIndicationsReachTheInstrumentsMonitors) {
    Client all(Port()), desk(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    const int32_t deskSession = Open(desk, "uii-desk", kTaskMonitor);
    ASSERT_GT(deskSession, 0);
    // The desk session watches device "4001", the instrument of the third row.
    Watch(CTICSTAMonitor::Device, deskSession, Device("4001"));
    struct Row {
        const char* what;
        std::string instrument;
        int32_t mrd;
        bool toAll, toDesk;
    };
    const Row rows[] = {
        {"empty instrument, domain 1", "", 1, false, false},
        {"empty instrument, domain 5", "", 5, true, false},
        {"instrument, domain 1", "4001", 1, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PreCall m;
        m.instrument = row.instrument;
        m.mrd = row.mrd;
        // Both pre-call and abort are sent for each row, so both must follow the same delivery
        // rule.
        Send(CTI_DEVICE_TARGET_PRE_CALL_IND, m.Encode());
        Send(CTI_DEVICE_TARGET_ABORT_IND, Abort(row.instrument, row.mrd));
        const std::string fence = Fence();
        const std::vector<uint32_t> both = {AGENT_PRE_CALL_EVENT, AGENT_PRE_CALL_ABORT_EVENT};
        EXPECT_EQ(row.toAll ? both : std::vector<uint32_t>{}, Types(Until(all, fence)));
        EXPECT_EQ(row.toDesk ? both : std::vector<uint32_t>{}, Types(Until(desk, fence)));
    }
}

// The pre-call event's fields: the skill group word's number and priority (0x80 and -1 give
// priority 0), the agent's ID when known, the enabled services by their low 16 bits.
TEST_F(TaskIndicationTest, PreCallEventTakesTheSkillGroupWordAndTheServices) {
    Client all(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    {
        model::ServerLockGuard guard(model::ServerLock());
        (void)new Agent(static_cast<int32_t>(kPeriph), kInternalType, kAgentSTID, 0, "4001", "", "", false);
    }
    struct Row {
        uint32_t word;
        uint32_t number;
        uint16_t priority;
    };
    // Each row is a skill group word with the number and priority the event is expected to take
    // from it.
    const Row rows[] = {{0x03000005, 5, 3}, {0x80000005, 5, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        PreCall m;
        m.skillGroupWord = row.word;
        // The context is added so the named-array count is checked alongside the other fields.
        m.ecc = Context();
        Send(CTI_DEVICE_TARGET_PRE_CALL_IND, m.Encode());
        const auto got = Until(all, Fence());
        ASSERT_EQ(std::vector<uint32_t>{AGENT_PRE_CALL_EVENT}, Types(got));
        BaseMSG& e = *got[0].msg;
        EXPECT_EQ(row.number, e.GetUINT(elementid::SkillGroupNumber));
        EXPECT_EQ(row.priority, e.GetUSHORT(elementid::SkillGroupPriority));
        EXPECT_STREQ("4001", Text(e, elementid::AgentID));
        EXPECT_EQ(6001u, e.GetUINT(elementid::ServiceID));
        EXPECT_EQ(61u, e.GetUINT(elementid::ServiceNumber));
        EXPECT_EQ(2u, e.GetUSHORT(elementid::NumOfEnabledServices));
        EXPECT_EQ(1u, e.GetUSHORT(elementid::FltEnabledServices, 0));
        EXPECT_EQ(2u, e.GetUSHORT(elementid::FltEnabledServices, 1));
        EXPECT_STREQ("guid-1", Text(e, elementid::ProtocolReferenceGUID));
        EXPECT_STREQ("config", Text(e, elementid::TessalyConfigId));
        EXPECT_EQ(1u, e.GetUSHORT(elementid::NumNamedArrays));
        EXPECT_STREQ("<absent>", Text(e, elementid::CEDField));
        EXPECT_EQ(std::string(40, 'v'), Text(e, elementid::CallVariable1));
    }
}

// Out of service and back: SYSTEM_EVENT 10 and 11 with the peripheral and the target. The
// time notification gives SYSTEM_EVENT 9 to every session, and only for a new half hour.
TEST_F(TaskIndicationTest, SystemEventsOfTheInstrumentAndTheHalfHour) {
    Client all(Port()), tasks(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);
    // The first two sends are out-of-service (0) then back in service (1) with an empty
    // instrument, which is expected absent as text. The next two are time notifications, and only
    // the second, flag 1, counts.
    Send(CTI_DEVICE_TARGET_OTS_IND, OutOfService("4001", 0));
    Send(CTI_DEVICE_TARGET_OTS_IND, OutOfService("", 1));
    Send(CTI_TIME_NOTIFICATION_EVENT, TimeNotification(0));
    Send(CTI_TIME_NOTIFICATION_EVENT, TimeNotification(1));
    const std::string fence = Fence();
    const auto got = Until(all, fence);
    // Three SYSTEM_EVENTs reach the all-events session: 10, 11 and 9. The 0-flag time notification
    // adds nothing.
    ASSERT_EQ(3u, got.size());
    for (const Received& r : got) EXPECT_EQ(static_cast<uint32_t>(SYSTEM_EVENT), r.type);
    EXPECT_EQ(10u, got[0].msg->GetUINT(elementid::SystemEventID));
    EXPECT_EQ(kPeriph, got[0].msg->GetUINT(elementid::SystemEventArg1));
    EXPECT_EQ(99u, got[0].msg->GetUINT(elementid::SystemEventArg2));
    EXPECT_STREQ("4001", Text(*got[0].msg, elementid::CTIText));
    EXPECT_EQ(11u, got[1].msg->GetUINT(elementid::SystemEventID));
    EXPECT_STREQ("<absent>", Text(*got[1].msg, elementid::CTIText));
    EXPECT_EQ(9u, got[2].msg->GetUINT(elementid::SystemEventID));
    // The task session hears only the half-hour event.
    const auto halfHour = Until(tasks, fence);
    ASSERT_EQ(1u, halfHour.size());
    EXPECT_EQ(9u, halfHour[0].msg->GetUINT(elementid::SystemEventID));
}

// The stale-call audit asks OPC about two calls past CallEventTimeout; the stand-in answers
// 0 for one (it is marked validated) and -4 for the other (it is freed and counted on meter
// 14). An answer about a call the server does not know changes nothing.
TEST_F(TaskIndicationTest, TheAuditsAnswerValidatesOrFreesTheCall) {
    // Call 7801 is to come back validated and 7802 to be freed by a -4 answer.
    Call* kept = Call::Alloc(kPeriph, 7801, 0, "4101", kInternalType, 1, 0, 0, 0);
    ASSERT_NE(nullptr, Call::Alloc(kPeriph, 7802, 0, "4102", kInternalType, 1, 0, 0, 0));
    ASSERT_TRUE(Drain());
    // The meter is read before the audit so that exactly one more error can be checked.
    const int32_t before = server_->GetMeter(meterindex::ValidateCallErrors);
    // Advancing the clock by a little over an hour moves both calls past the audit's timeout.
    clock_.AdvanceMs(3601000);
    std::vector<opclinktest::Sent> requests;
    // Each fence lets the audit thread take one more turn, and requests of type 37 are collected
    // until both calls have been asked about.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        (void)Fence();  // each turn of the thread audits one bucket
        for (auto& r : capture_->Take(37)) requests.push_back(std::move(r));
        return requests.size() >= 2;
    }));
    opcpeer::TaskEvents opc;
    std::vector<opcpeer::Outgoing> answers;
    std::string error, line;
    // The peer is set to answer -4 for call 7802; the other call gets the answer expected to
    // validate it.
    ASSERT_TRUE(opc.RunCommand({"validate-result", "-4", "call=7802"}, &answers, &error)) << error;
    for (const opclinktest::Sent& r : requests)
        ASSERT_TRUE(opc.Answer(37, r.payload.data() + 4, r.payload.size() - 4, &line, &answers));
    ASSERT_EQ(2u, answers.size()) << line;
    for (const opcpeer::Outgoing& a : answers) Send(CTI_VALIDATE_CALL_RESP, a.body);
    // An answer about 7899, which the server never allocated, must free nothing and leave the
    // meter alone.
    Send(CTI_VALIDATE_CALL_RESP, ValidateAnswer(7899, -4, 0, "4199"));
    ASSERT_TRUE(Drain());
    Call* found = Call::FindCall(kPeriph, 7801, -2, "", 0);
    ASSERT_EQ(kept, found);
    EXPECT_EQ("CallValidated", found->LastEvent());
    EXPECT_EQ(nullptr, Call::FindCall(kPeriph, 7802, -2, "", 0));
    // Only the freed call adds to the error meter.
    EXPECT_EQ(before + 1, server_->GetMeter(meterindex::ValidateCallErrors));
}

// The client's stopping indication goes to the server's maintenance bookkeeping, which
// ignores it when no maintenance is pending; the session stays.
TEST_F(TaskIndicationTest, TheStoppingIndicationGoesToTheServersBookkeeping) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-stop", kAllEvents), 0);
    (void)srvtest::Events::Take();
    // A default-built indication sent on an open session with no maintenance pending.
    StoppingRequestsToThisSideInd ind;
    ASSERT_TRUE(c.Send(ind));
    EXPECT_TRUE(testsupport::WaitFor([] {
        // The server records the indication it did not expect exactly once, and the session then
        // sees no events.
        return Traced("Stopping Reqs to this Side Indication received when it is not expected") == 1;
    }));
    EXPECT_TRUE(Until(c, Fence()).empty());
}

// Bodies whose counts, texts or context run past their end are dropped with a trace, and the
// next good message is served.
TEST_F(TaskIndicationTest, LyingBodiesAreDroppedAndTheNextGoodOneServed) {
    // These helpers take the body by value, so each row's lie leaves the encoder's output
    // untouched.
    auto cut = [](Bytes b, size_t drop) {
        b.resize(b.size() - drop);
        return b;
    };
    auto with16 = [](Bytes b, size_t at, uint16_t v) {
        plat::StoreLE16(b.data() + at, v);
        return b;
    };
    auto with32 = [](Bytes b, size_t at, uint32_t v) {
        plat::StoreLE32(b.data() + at, v);
        return b;
    };
    PreRoute preRoute;
    PreCall preCall;
    // This subtracts the ECC length word itself and the trailing data from the end of the default
    // body, giving the offset where the lying row writes -4.
    const size_t preRouteECC = preRoute.Encode().size() - 4 - 2 * 12 - 8;  // the ECC length word
    struct Row {
        const char* what;
        OPCType type;
        Bytes lie;
        const char* handler;
    };
    // Each fixed-part row is shorter than its layout: 40 < 52 for created, 20 < 40 for start, and
    // 27 < 28 for wrap-up. OTS gets three words and no instrument, and the time notification gets
    // only its first word.
    const std::vector<Row> rows = {
        {"created: fixed part cut", CTI_TASK_CREATED_EVENT, Bytes(40, 0), "ProcessTaskCreated"},
        {"created: ECC past the end", CTI_TASK_CREATED_EVENT, cut(TaskData(true, 1, Bytes(8, 1)), 4),
         "ProcessTaskCreated"},
        {"update: script selector past the end", CTI_TASK_DATA_UPDATE_EVENT, with16(TaskData(false, 1), 28, 0xFFFF),
         "ProcessTaskDataUpdate"},
        {"offer: routed flag cut", CTI_OFFER_TASK_EVENT, cut(OfferOrStart(1), 3), "ProcessOfferTaskEvent"},
        {"start: fixed part cut", CTI_START_TASK_EVENT, Bytes(20, 0), "ProcessStartTaskEvent"},
        {"pause: fixed part cut", CTI_PAUSE_TASK_EVENT, cut(WithReason(1), 1), "ProcessPauseTaskEvent"},
        {"resume: empty", CTI_RESUME_TASK_EVENT, Bytes(), "ProcessResumeTaskEvent"},
        {"wrap-up: fixed part cut", CTI_WRAPUP_TASK_EVENT, Bytes(27, 0), "ProcessWrapupTaskEvent"},
        {"end: application data past the end", CTI_END_TASK_EVENT, cut(EndTask(1), 8), "ProcessEndTaskEvent"},
        {"pre-route: more trunk groups than sent", CTI_CALL_PRE_ROUTE_IND, with16(preRoute.Encode(), 0, 3),
         "ProcessPreRouteIndication"},
        {"pre-route: negative trunk group count", CTI_CALL_PRE_ROUTE_IND, with16(preRoute.Encode(), 0, 0xFFFF),
         "ProcessPreRouteIndication"},
        {"pre-route: negative ECC length", CTI_CALL_PRE_ROUTE_IND, with32(preRoute.Encode(), preRouteECC, 0xFFFFFFFC),
         "ProcessPreRouteIndication"},
        {"pre-call: more services than sent", CTI_DEVICE_TARGET_PRE_CALL_IND, with32(preCall.Encode(), 68, 3),
         "ProcessDeviceTargetPreCallIndication"},
        {"pre-call: negative service count", CTI_DEVICE_TARGET_PRE_CALL_IND, with32(preCall.Encode(), 68, 0xFFFFFFFF),
         "ProcessDeviceTargetPreCallIndication"},
        {"abort: instrument past the end", CTI_DEVICE_TARGET_ABORT_IND, with16(Abort("4001", 5), 24, 300),
         "ProcessDeviceTargetAbortIndication"},
        {"ots: instrument missing", CTI_DEVICE_TARGET_OTS_IND, Bytes(12, 0), "ProcessDeviceTargetOTSIndication"},
        {"time: flag missing", CTI_TIME_NOTIFICATION_EVENT, Bytes(4, 0), "ProcessTimeNotificationEvent"},
        {"validate: destination past the end", CTI_VALIDATE_CALL_RESP, cut(ValidateAnswer(7801, -4, 0, "4101"), 4),
         "ProcessValidateCallResponse"},
    };
    Client all(Port()), tasks(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    ASSERT_GT(Open(tasks, "uii-tasks", kAllTaskEvents), 0);
    // Call 7801 exists so the lying validate answer about it can be shown to free nothing.
    Call* call = Call::Alloc(kPeriph, 7801, 0, "4101", kInternalType, 1, 0, 0, 0);
    ASSERT_NE(nullptr, call);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        (void)srvtest::Events::Take();
        Send(row.type, row.lie);
        // A good end-task after each lie shows the handler kept serving. The task session must
        // hear only that event, and the all-events session nothing.
        Send(CTI_END_TASK_EVENT, EndTask(1));
        const std::string fence = Fence();
        EXPECT_TRUE(Until(all, fence).empty());
        EXPECT_EQ(std::vector<uint32_t>{END_TASK_EVENT}, Types(Until(tasks, fence)));
        // Each lie must leave exactly one malformed-body trace from its own handler.
        EXPECT_EQ(1u, Traced(std::string("*** CTIApplication::") + row.handler + " - malformed body dropped: "));
    }
    EXPECT_EQ(call, Call::FindCall(kPeriph, 7801, -2, "", 0)) << "the lying answer freed nothing";
}

}  // namespace
