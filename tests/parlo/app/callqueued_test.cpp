// A call in queues and out of them, and the party updates OPC states outright, over the real
// application and client sessions: the "Q<n>" queue devices the queue lists name, the counts
// as clients see them, the party update's call creation and its replayed state event, and the
// lying counts and short private messages that are cut or dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "parlo/app/cstaeventnumbers.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "tests/parlo/app/csta_app_fixture.h"

namespace {

using cstatest::AddDevice;
using cstatest::Bytes;
using cstatest::ConnectionAt;
using cstatest::CSTAMessageBuilder;
using cstatest::Text;
using cstatest::Types;
using sesstest::Client;
using sesstest::Received;

constexpr uint32_t kPeriph = 5000;
constexpr uint32_t kDequeued = 8, kPartyUpdate = 13;
constexpr uint32_t kAllEvents = 0x10, kWEXA = 0x200;

struct Dev {
    std::string id;
    uint32_t type = 0, status = 0;
};

// A queued event of the caller's call: the queued connection at the caller, the queue, the
// calling, called and last redirection devices, the 16-bit count OPC leaves unread, LCS and
// cause; area: service, ServiceID, NumQueued, NumSkillGroups and the pairs.
CSTAMessageBuilder Queued(uint32_t callID, const Dev& queue, int32_t numQueued = 1,
                          const std::vector<std::pair<uint32_t, uint32_t>>& groups = {},
                          const Dev& lastRedirect = {"", 0, 1}) {
    Bytes fields;
    opctest::AddConn(fields, callID, "5001", 0);
    AddDevice(fields, queue.id, queue.type, queue.status);
    AddDevice(fields, "5001", 0);
    AddDevice(fields, "8000", 0);
    AddDevice(fields, lastRedirect.id, lastRedirect.type, lastRedirect.status);
    opctest::Add32(fields, 0xABCD);
    opctest::Add32(fields, 5);   // CS_QUEUED
    opctest::Add32(fields, 22);
    CSTAMessageBuilder m = cstatest::Unsolicited(CSTAEventNumber("CSTA_QUEUED"), fields);
    m.peripheralID = kPeriph;
    m.callID = callID;
    m.strings[1] = "5001";
    m.area[0] = 11;
    m.area[1] = 12;
    m.area[2] = static_cast<uint32_t>(numQueued);
    m.area[3] = static_cast<uint32_t>(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        m.area[4 + 2 * i] = groups[i].first;
        m.area[5 + 2 * i] = groups[i].second;
    }
    return m;
}

// The private dequeued message: the connection and the LCS, cut to `length` bytes when given.
CSTAMessageBuilder Dequeued(uint32_t callID, const std::vector<uint32_t>& groups, size_t length = 76) {
    Bytes data;
    opctest::AddConn(data, callID, "5001", 0);
    opctest::Add32(data, 3);
    data.resize(length, 0);
    CSTAMessageBuilder m = cstatest::PrivateEvent(kDequeued, data);
    m.peripheralID = kPeriph;
    m.callID = callID;
    m.strings[1] = "5001";
    m.area[0] = 11;
    m.area[1] = 12;
    m.area[2] = 0;
    m.area[3] = static_cast<uint32_t>(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        m.area[4 + 2 * i] = groups[i];
        m.area[5 + 2 * i] = 900 + static_cast<uint32_t>(i);
    }
    return m;
}

struct Party {
    uint32_t callID = 0;
    std::string device{};
    int32_t src = 0, lcs = 2;
    std::string agentExt{};
    int32_t skillGroup = 0, line = 1, lineType = 0;
    uint32_t connectedCallID = 0xFFFFFFFF;
    std::string connectedDevice{};
};

// CALL_PARTY_UPDATE_IND, cut to `length` bytes when given.
CSTAMessageBuilder PartyUpdate(const Party& p, size_t length = 364) {
    Bytes data;
    opctest::AddConn(data, p.callID, p.device, 0);
    opctest::Add32(data, static_cast<uint32_t>(p.src));
    opctest::Add32(data, static_cast<uint32_t>(p.lcs));
    opctest::AddText(data, p.agentExt, 64);
    opctest::Add32(data, static_cast<uint32_t>(p.skillGroup));
    opctest::Add32(data, static_cast<uint32_t>(p.line));
    opctest::Add32(data, static_cast<uint32_t>(p.lineType));
    data.resize(292, 0);
    opctest::AddConn(data, p.connectedCallID, p.connectedDevice, 0);
    data.resize(length, 0);
    CSTAMessageBuilder m = cstatest::PrivateEvent(kPartyUpdate, data);
    m.peripheralID = kPeriph;
    m.area[0] = 1;  // CallType
    return m;
}

class CallQueuedTest : public cstatest::CSTAAppTest {
protected:
    void TearDown() override {
        Call::RemovePeripheralCalls(kPeriph);
        CSTAAppTest::TearDown();
    }
    std::vector<Received> Play(Client& c, const std::vector<CSTAMessageBuilder>& messages) {
        for (const CSTAMessageBuilder& m : messages) Inject(m);
        return Until(c, Fence());
    }
    static Call* NewCall(uint32_t callID, int16_t peripheralType = 30) {
        Call* call = Call::Alloc(kPeriph, callID, 0, "5001", peripheralType, 1, 0, 0, 0);
        call->MarkReported();
        return call;
    }
};

// The queue ID is a list of queue numbers: each names a "Q<n>" device that the call waits at,
// and the event reports the list of those devices.
TEST_F(CallQueuedTest, AQueueListConnectsTheCallAtEachQueueDevice) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-q"), 0);
    struct Case {
        const char* what;
        int16_t peripheralType;
        std::string queue;
        std::string reported;
        std::vector<std::string> connected;  // devices the call is connected at
    };
    const Case cases[] = {
        {"two queues", 30, "5001 5002", "Q5001 Q5002", {"Q5001", "Q5002"}},
        {"blanks between", 30, "  61   62 ", "Q61 Q62", {"Q61", "Q62"}},
        // The top byte carries bits: the low 24 bits are the queue.
        {"top byte", 30, "16777221 -1", "Q5 Q-1", {"Q5", "Q-1"}},
        // This switch follows each queue with two words of its own, as its second word says.
        {"two words skipped", 12, "7 3 x 8 3 y", "Q7 Q8", {}},
        {"second word outside 1 to 20", 12, "7 21 8", "Q7 Q21 Q8", {}},
    };
    uint32_t callID = 7300;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Call* call = NewCall(++callID, k.peripheralType);
        CSTAMessageBuilder m = Queued(callID, {k.queue});
        m.peripheralType = static_cast<uint16_t>(k.peripheralType);
        const auto got = Play(c, {m});
        ASSERT_EQ(std::vector<uint32_t>{CALL_QUEUED_EVENT}, Types(got));
        BaseMSG& e = *got[0].msg;
        EXPECT_EQ(0u, e.GetUSHORT(elementid::QueueDeviceType));
        EXPECT_STREQ(k.reported.c_str(), Text(e, elementid::QueueDeviceID));
        for (const std::string& device : k.connected) {
            CTICSTAConnection* queued = ConnectionAt(call, device.c_str());
            ASSERT_NE(nullptr, queued) << device;
            EXPECT_EQ(1, queued->m_ConnectionType);
            EXPECT_EQ(5, queued->m_LocalConnectionState);
            EXPECT_STREQ("5001", queued->m_OPCDeviceID);
        }
        EXPECT_EQ("queued", call->LastEvent());
    }
}

// A queue that is not a list goes as it stands; on internal type 51 the last redirection device
// is the queue the call waits at.
TEST_F(CallQueuedTest, AQueueThatIsNoListIsReportedAsItStands) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-q"), 0);
    Call* call = NewCall(7311, 51);
    CSTAMessageBuilder m = Queued(7311, {"", 0, 1}, 1, {}, {"4100", 77, 0});
    m.peripheralType = 51;
    const auto got = Play(c, {m});
    ASSERT_EQ(std::vector<uint32_t>{CALL_QUEUED_EVENT}, Types(got));
    EXPECT_EQ(0xFFFFu, got[0].msg->GetUSHORT(elementid::QueueDeviceType));
    EXPECT_EQ(nullptr, got[0].msg->GetSTRING(elementid::QueueDeviceID));
    ASSERT_NE(nullptr, ConnectionAt(call, "4100"));
    EXPECT_EQ(1, ConnectionAt(call, "4100")->m_ConnectionType);

    // A device queue on another switch: reported, no queue connection.
    Call* other = NewCall(7312);
    const auto plain = Play(c, {Queued(7312, {"Q77", 77, 0})});
    ASSERT_EQ(std::vector<uint32_t>{CALL_QUEUED_EVENT}, Types(plain));
    EXPECT_STREQ("Q77", Text(*plain[0].msg, elementid::QueueDeviceID));
    EXPECT_EQ(nullptr, ConnectionAt(other, "Q77"));
}

// NumQueued goes clamped to 16 bits; the skill-group pairs go as floating fields, the number
// word split into number and priority.
TEST_F(CallQueuedTest, CountsAndSkillGroupsAsClientsSeeThem) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-q"), 0);
    const struct {
        int32_t numQueued;
        uint16_t reported;
    } counts[] = {{70000, 0xFFFF}, {65535, 0xFFFF}, {65534, 65534}, {-3, 0}, {0, 0}, {4, 4}};
    uint32_t callID = 7320;
    for (const auto& k : counts) {
        SCOPED_TRACE(k.numQueued);
        NewCall(++callID);
        const auto got = Play(c, {Queued(callID, {"61"}, k.numQueued, {{0x05000007, 77}, {0x80000008, 78}, {0xFFFFFFFF, 79}})});
        ASSERT_EQ(1u, got.size());
        BaseMSG& e = *got[0].msg;
        EXPECT_EQ(k.reported, e.GetUSHORT(elementid::NumQueued));
        EXPECT_EQ(3u, e.GetUSHORT(elementid::NumSkillGroups));
        EXPECT_EQ(7, e.GetINT(elementid::FltSkillGroupNumber, 0));
        EXPECT_EQ(5u, e.GetUSHORT(elementid::FltSkillGroupPriority, 0));
        EXPECT_EQ(77u, e.GetUINT(elementid::FltSkillGroupID, 0));
        EXPECT_EQ(8, e.GetINT(elementid::FltSkillGroupNumber, 1));
        EXPECT_EQ(0u, e.GetUSHORT(elementid::FltSkillGroupPriority, 1));  // 128 means 0
        EXPECT_EQ(-1, e.GetINT(elementid::FltSkillGroupNumber, 2));
        EXPECT_EQ(11u, e.GetUINT(elementid::ServiceNumber));
        EXPECT_EQ(12u, e.GetUINT(elementid::ServiceID));
        EXPECT_EQ(5u, e.GetUSHORT(elementid::LocalConnectionState));
        EXPECT_EQ(22u, e.GetUSHORT(elementid::EventCause));
    }
}

// Dequeued: the queue connections of the groups it names take the new state, a -1 group
// names none; without groups the call leaves every queue.
TEST_F(CallQueuedTest, DequeuedUpdatesTheQueuesItNamesAndReportsThem) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-q"), 0);
    Call* call = NewCall(7330);
    Play(c, {Queued(7330, {"5 6"})});
    ASSERT_NE(nullptr, ConnectionAt(call, "Q5"));
    ASSERT_NE(nullptr, ConnectionAt(call, "Q6"));

    const auto got = Play(c, {Dequeued(7330, {5, 0xFFFFFFFF})});
    ASSERT_EQ(std::vector<uint32_t>{CALL_DEQUEUED_EVENT}, Types(got));
    BaseMSG& e = *got[0].msg;
    EXPECT_STREQ("Q5", Text(e, elementid::QueueDeviceID));
    EXPECT_EQ(0u, e.GetUSHORT(elementid::QueueDeviceType));
    EXPECT_EQ(0xFFFFu, e.GetUSHORT(elementid::EventCause));
    EXPECT_EQ(2u, e.GetUSHORT(elementid::NumSkillGroups));
    EXPECT_EQ(900u, e.GetUINT(elementid::FltSkillGroupID, 0));
    EXPECT_EQ(-1, e.GetINT(elementid::FltSkillGroupNumber, 1));
    ASSERT_NE(nullptr, ConnectionAt(call, "Q5"));
    EXPECT_EQ(3, ConnectionAt(call, "Q5")->m_LocalConnectionState);
    ASSERT_NE(nullptr, ConnectionAt(call, "Q6"));
    EXPECT_EQ(5, ConnectionAt(call, "Q6")->m_LocalConnectionState);
    EXPECT_EQ("dequeued", call->LastEvent());

    const auto none = Play(c, {Dequeued(7330, {})});
    ASSERT_EQ(std::vector<uint32_t>{CALL_DEQUEUED_EVENT}, Types(none));
    EXPECT_STREQ("", Text(*none[0].msg, elementid::QueueDeviceID));
    EXPECT_EQ(nullptr, ConnectionAt(call, "Q6"));
}

// Events of calls the model does not know are traced and dropped.
TEST_F(CallQueuedTest, QueuedAndDequeuedOfAnUnknownCallAreDropped) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-q"), 0);
    (void)srvtest::Events::Take();
    EXPECT_TRUE(Play(c, {Queued(7340, {"61"}), Dequeued(7340, {61})}).empty());
    const auto traced = srvtest::Events::Take();
    EXPECT_EQ(1u, srvtest::Events::CountText(traced, "*** ProcessCallQueuedEvent - Periph 5000 CallID 7340.5001(s) not found ***"));
    EXPECT_EQ(1u, srvtest::Events::CountText(traced, "*** ProcessCallDeQueuedEvent - Periph 5000 CallID 7340.5001(s) not found ***"));
}

// Lying input: a skill-group count beyond the area's twenty pairs (or below 0) is cut with a
// trace; a private message shorter than its fields is dropped with a trace. The next good
// event is handled as ever.
TEST_F(CallQueuedTest, LyingCountsAreCutAndShortPrivateMessagesDropped) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-q"), 0);
    NewCall(7350);
    struct Case {
        const char* what;
        CSTAMessageBuilder message;
        std::vector<uint32_t> events;
        int numSkillGroups;  // reported, -1: no event
        const char* trace;
    };
    const auto withGroups = [](CSTAMessageBuilder m, uint32_t count) {
        m.area[3] = count;
        return m;
    };
    const Party good{.callID = 7350, .device = "6001", .agentExt = "6001"};
    const Case cases[] = {
        {"queued with 21 groups", withGroups(Queued(7350, {"61"}), 21), {CALL_QUEUED_EVENT}, 20,
         "*** ProcessCallQueuedEvent - NumSkillGroups 21 outside 0 to 20, 20 used ***"},
        {"queued with -1 groups", withGroups(Queued(7350, {"61"}), 0xFFFFFFFF), {CALL_QUEUED_EVENT}, 0,
         "*** ProcessCallQueuedEvent - NumSkillGroups -1 outside 0 to 20, 0 used ***"},
        {"dequeued with 1000 groups", withGroups(Dequeued(7350, {}), 1000), {CALL_DEQUEUED_EVENT}, 20,
         "*** ProcessCallDeQueuedEvent - NumSkillGroups 1000 outside 0 to 20, 20 used ***"},
        {"dequeued of 75 bytes", Dequeued(7350, {61}, 75), {}, -1,
         "*** ProcessCallDeQueuedEvent - private message of 75 bytes, 76 expected ... ignored ***"},
        {"dequeued without a body", Dequeued(7350, {61}, 0), {}, -1,
         "*** ProcessCallDeQueuedEvent - private message of 0 bytes, 76 expected ... ignored ***"},
        {"party update of 363 bytes", PartyUpdate(good, 363), {}, -1,
         "*** ProcessCallPartyUpdate - private message of 363 bytes, 364 expected ... ignored ***"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        (void)srvtest::Events::Take();
        const auto got = Play(c, {k.message});
        EXPECT_EQ(k.events, Types(got));
        EXPECT_EQ(1u, Traced(k.trace));
        if (k.numSkillGroups >= 0 && !got.empty()) {
            EXPECT_EQ(static_cast<uint32_t>(k.numSkillGroups), got[0].msg->GetUSHORT(elementid::NumSkillGroups));
        }
        // The next good event goes through.
        EXPECT_EQ(std::vector<uint32_t>{CALL_QUEUED_EVENT}, Types(Play(c, {Queued(7350, {"61"})})));
    }
}

// A party update for a call the model does not know creates it, reports it with
// BEGIN_CALL_EVENT and replays the party's state to the all-events sessions; the same update
// again changes nothing and is replayed to the WEXA sessions only.
TEST_F(CallQueuedTest, APartyUpdateCreatesAnUnknownCallAndReplaysOnlyChanges) {
    Client all(Port()), wexa(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    ASSERT_GT(Open(wexa, "uii-wexa", kWEXA), 0);
    (void)srvtest::Events::Take();
    const Party alerting{.callID = 7360, .device = "6001", .agentExt = "6001", .line = 2, .connectedCallID = 7360, .connectedDevice = "5001"};
    Inject(PartyUpdate(alerting));
    std::string fence;
    fence = Fence();
    auto got = Until(all, fence);
    ASSERT_EQ((std::vector<uint32_t>{BEGIN_CALL_EVENT, CALL_DELIVERED_EVENT}), Types(got));
    EXPECT_TRUE(Until(wexa, fence).empty());
    EXPECT_EQ(1u, Traced("*** ProcessCallPartyUpdate - Active callID 7360.6001(s) on periph 5000 not found, creating new call ***"));
    BaseMSG& d = *got[1].msg;
    EXPECT_EQ(7360u, d.GetUINT(elementid::ConnectionCallID));
    EXPECT_STREQ("6001", Text(d, elementid::ConnectionDeviceID));
    EXPECT_STREQ("6001", Text(d, elementid::AlertingDeviceID));
    EXPECT_STREQ("5001", Text(d, elementid::CallingDeviceID));
    EXPECT_STREQ("6001", Text(d, elementid::CalledDeviceID));
    EXPECT_EQ(0xFFFFu, d.GetUSHORT(elementid::LastRedirectDeviceType));
    EXPECT_EQ(50u, d.GetUSHORT(elementid::EventCause));
    EXPECT_EQ(2u, d.GetUSHORT(elementid::LineHandle));
    EXPECT_EQ(0xFFFFFFFFu, d.GetUINT(elementid::ServiceNumber));
    EXPECT_EQ(0xFFFFFFFFu, d.GetUINT(elementid::SkillGroupID));

    Call* call = Call::FindCall(kPeriph, 7360, 0, "6001", 1);
    ASSERT_NE(nullptr, call);
    EXPECT_TRUE(call->IsReported());
    ASSERT_NE(nullptr, ConnectionAt(call, "6001"));
    EXPECT_EQ(2, ConnectionAt(call, "6001")->m_ConnectionType);
    EXPECT_EQ(2, ConnectionAt(call, "6001")->m_LocalConnectionState);
    EXPECT_EQ("6001", call->m_DestExtension);
    EXPECT_NE(nullptr, call->FindConnectionByDeviceID(0, "5001", 1, true));  // the connected party
    EXPECT_EQ("callPartyUpdate", call->LastEvent());

    Inject(PartyUpdate(alerting));
    fence = Fence();
    EXPECT_TRUE(Until(all, fence).empty());
    EXPECT_EQ(std::vector<uint32_t>{CALL_DELIVERED_EVENT}, Types(Until(wexa, fence)));

    // Answered: a change, to the all-events sessions, with the parties as the answering side
    // sees them.
    Party answered = alerting;
    answered.lcs = 3;
    Inject(PartyUpdate(answered));
    fence = Fence();
    got = Until(all, fence);
    ASSERT_EQ(std::vector<uint32_t>{CALL_ESTABLISHED_EVENT}, Types(got));
    EXPECT_TRUE(Until(wexa, fence).empty());
    EXPECT_STREQ("6001", Text(*got[0].msg, elementid::AnsweringDeviceID));
    EXPECT_STREQ("6001", Text(*got[0].msg, elementid::CalledDeviceID));
    EXPECT_STREQ("5001", Text(*got[0].msg, elementid::CallingDeviceID));
}

// The state event replayed for each state a party update can carry; other states are not
// replayed.
TEST_F(CallQueuedTest, EachPartyStateReplaysItsEvent) {
    Client all(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    struct Case {
        int32_t lcs, src;
        std::vector<uint32_t> events;
        uint32_t deviceElement;  // holds the party's device, 0 none
    };
    const Case cases[] = {
        {1, 1, {CALL_SERVICE_INITIATED_EVENT}, 0},
        {2, 0, {CALL_DELIVERED_EVENT}, elementid::AlertingDeviceID},
        {3, 1, {CALL_ESTABLISHED_EVENT}, elementid::CallingDeviceID},
        {4, 1, {CALL_HELD_EVENT}, elementid::HoldingDeviceID},
        {0, 1, {}, 0},
        {5, 1, {}, 0},
    };
    uint32_t callID = 7370;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lcs);
        NewCall(++callID);
        const Party p{.callID = callID, .device = "6001", .src = k.src, .lcs = k.lcs, .agentExt = "6001"};
        const auto got = Play(all, {PartyUpdate(p)});
        ASSERT_EQ(k.events, Types(got));
        if (got.empty()) continue;
        EXPECT_EQ(static_cast<uint32_t>(k.lcs), got[0].msg->GetUSHORT(elementid::LocalConnectionState));
        EXPECT_EQ(50u, got[0].msg->GetUSHORT(elementid::EventCause));
        if (k.deviceElement != 0) {
            EXPECT_STREQ("6001", Text(*got[0].msg, k.deviceElement));
        }
    }
}

// A non-ACD line: the call's connection at the extension takes the party's full device ID, and
// the replay names that device.
TEST_F(CallQueuedTest, ANonACDPartyUpdatesTheConnectionAtItsExtension) {
    Client all(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    Call* call = NewCall(7380);
    ASSERT_NE(nullptr, call->UpdateConnection(3, 2, 0, "6001", "test", true));
    const Party p{.callID = 7380, .device = "1234.6001", .lcs = 4, .lineType = 10};
    const auto got = Play(all, {PartyUpdate(p)});
    ASSERT_EQ(std::vector<uint32_t>{CALL_HELD_EVENT}, Types(got));
    EXPECT_STREQ("1234.6001", Text(*got[0].msg, elementid::HoldingDeviceID));
    CTICSTAConnection* party = call->FindConnectionByDeviceID(0, "1234.6001", 1, true);
    ASSERT_NE(nullptr, party);
    EXPECT_EQ(4, party->m_LocalConnectionState);
}

// A call whose context the event cannot hold is reported without it, and its counts say so.
TEST_F(CallQueuedTest, APartyUpdateReportsACallWhoseContextDoesNotFitWithoutIt) {
    const std::string name(32, 'm');
    struct Definition {
        ~Definition() { (void)DeleteECCVariableDefinition(9611); }
    } definition;
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9611, name, 1, 200, 1));
    Client all(Port());
    ASSERT_GT(Open(all, "uii-all", kAllEvents), 0);
    Call* call = Call::Alloc(kPeriph, 7390, 0, "5001", 30, 1, 0, 0, 0);
    ExpandedCallContext context;
    for (int i = 0; i < 150; ++i) ASSERT_EQ(0, context.SetArrayValue(name, i, "x"));
    int32_t size = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(0, context.GetECCBindata(size, data));
    ASSERT_EQ(0, call->SetECCBinData(size, data));
    const auto got = Play(all, {PartyUpdate({.callID = 7390, .device = "5001", .src = 1, .lcs = 3, .agentExt = "5001"})});
    ASSERT_EQ((std::vector<uint32_t>{BEGIN_CALL_EVENT, CALL_ESTABLISHED_EVENT}), Types(got));
    EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumNamedArrays));
    std::string value;
    EXPECT_FALSE(got[0].msg->GetECC(elementid::ExpandedCallContxt, name, 0, value));
}

}  // namespace
