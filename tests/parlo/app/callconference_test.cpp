// Conferences and transfers as OPC reports them, over the real application and client
// sessions: a consultation becomes one call with the parties OPC lists, the parties the model
// lacks are added, a primary call never reported is made and reported, and a party list that
// does not lie within its private data is dropped without touching anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ctimsg/messages/messages.h"
#include "parlo/app/cstaeventnumbers.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "tests/parlo/app/csta_app_fixture.h"

namespace {

using cstatest::AddDevice;
using cstatest::Bytes;
using cstatest::CSTAMessageBuilder;
using sesstest::Client;
using sesstest::Received;
using cstatest::ConnectionAt;
using cstatest::First;
using cstatest::Types;

constexpr uint32_t kPeriph = 5000;
constexpr uint16_t kConferenced = CSTAEventNumber("CSTA_CONFERENCED");
constexpr uint16_t kTransferred = CSTAEventNumber("CSTA_TRANSFERRED");
constexpr uint32_t kEntrySize = 144;

struct Dev {
    std::string id;
    uint32_t status = 0;
};

// An ordinary call event: its main connection, the devices that follow it, LCS and cause.
CSTAMessageBuilder Event(uint16_t type, uint32_t callID, const std::string& mainDevice, const std::vector<Dev>& devices,
                         int32_t lcs, uint16_t peripheralType) {
    Bytes fields;
    opctest::AddConn(fields, callID, mainDevice, 0);
    for (const Dev& d : devices) AddDevice(fields, d.id, 0, d.status);
    opctest::Add32(fields, static_cast<uint32_t>(lcs));
    opctest::Add32(fields, 22);
    CSTAMessageBuilder m = cstatest::Unsolicited(type, fields);
    m.peripheralID = kPeriph;
    m.peripheralType = peripheralType;
    m.callID = callID;
    m.strings[1] = mainDevice;
    return m;
}

struct Conn {
    uint32_t callID;
    std::string device;
};
// One entry of OPC's party list: the party's connection and its static device (status 1: OPC
// does not know the device).
struct Party {
    uint32_t callID;
    std::string device;
    uint32_t status = 0;
};

Bytes PartyEntries(const std::vector<Party>& parties) {
    Bytes raw;
    for (const Party& p : parties) {
        opctest::AddConn(raw, p.callID, p.device, 0);
        AddDevice(raw, p.status == 0 ? p.device : "", 0, p.status);
    }
    return raw;
}

// A conferenced or transferred event: the two old calls, the controlling (transferring) and
// the added (transferred) device, the list in the first private data at offset 0, NumParties
// in the area. The message's own connection is the primary's.
CSTAMessageBuilder PartyEvent(uint16_t type, const Conn& primary, const Conn& secondary, const Dev& controller,
                              const Dev& added, const std::vector<Party>& parties, int32_t lcs, uint32_t numParties,
                              uint16_t peripheralType = 30) {
    Bytes fields;
    opctest::AddConn(fields, primary.callID, primary.device, 0);
    opctest::AddConn(fields, secondary.callID, secondary.device, 0);
    AddDevice(fields, controller.id, 0, controller.status);
    AddDevice(fields, added.id, 0, added.status);
    opctest::Add32(fields, static_cast<uint32_t>(parties.size()));
    opctest::Add32(fields, 0);
    opctest::Add32(fields, static_cast<uint32_t>(lcs));
    opctest::Add32(fields, 13);
    CSTAMessageBuilder m = cstatest::Unsolicited(type, fields);
    m.peripheralID = kPeriph;
    m.peripheralType = peripheralType;
    m.callID = primary.callID;
    m.strings[1] = primary.device;
    m.raw = PartyEntries(parties);
    m.area[0] = 1;  // Line
    m.area[1] = 2;  // LineType
    m.area[2] = 7;  // SkillGroupNumber
    m.area[3] = 77;
    m.area[4] = numParties;
    return m;
}

// The party count and list offset words of a party event's body.
void SetCountAndOffset(CSTAMessageBuilder& m, uint32_t count, uint32_t offset) {
    opctest::Set32(m.body, 292, count);
    opctest::Set32(m.body, 296, offset);
}

// The devices of the call's active connections ("-" for one without a device, then its OPC
// ID), sorted.
std::vector<std::string> Parties(Call* call) {
    std::vector<std::string> out;
    for (CTICSTAConnection* c = call->FirstConnection(); c != nullptr; c = call->NextConnection(c))
        if (c->IsActive()) out.push_back(c->m_Device != nullptr ? c->m_Device->m_DeviceID : "-" + std::string(c->m_OPCDeviceID));
    std::sort(out.begin(), out.end());
    return out;
}

// One step of a call's life: the event OPC sends, the events the all-events session gets for
// it, and what must hold afterwards.
struct Step {
    const char* what;
    CSTAMessageBuilder message;
    std::vector<uint32_t> events;
    std::function<void(const std::vector<Received>& got)> check;
};

class ConferenceTest : public cstatest::CSTAAppTest {
protected:
    void TearDown() override {
        Call::RemovePeripheralCalls(kPeriph);
        Agent::RemoveAgent(kPeriph, nullptr);
        CSTAAppTest::TearDown();
    }
    std::vector<Received> Play(Client& c, const std::vector<CSTAMessageBuilder>& messages) {
        for (const CSTAMessageBuilder& m : messages) Inject(m);
        return Until(c, Fence());
    }
    void PlaySteps(Client& c, const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            const auto got = Play(c, {s.message});
            ASSERT_EQ(s.events, Types(got));
            if (s.check) s.check(got);
        }
    }
    // A consultation as the switch reports it: on the primary call (made here) the agent talks
    // with `other` and holds; on the secondary (made once the primary is held) the agent has
    // reached `consulted`. `secondary` must outlive the steps.
    static std::vector<Step> ConsultationSteps(Call*& primary, Call*& secondary, uint32_t primaryID,
                                               uint32_t secondaryID, const std::string& agent,
                                               const std::string& other, const std::string& consulted,
                                               uint16_t peripheralType = 30) {
        const auto type = static_cast<int16_t>(peripheralType);
        primary = Call::Alloc(kPeriph, primaryID, 0, agent.c_str(), type, 1, 0, 0, 0);
        Call* held = primary;
        const auto talk = [&](const char* what, uint32_t callID, const std::string& party) {
            return std::vector<Step>{
                {what, Event(CSTAEventNumber("CSTA_ORIGINATED"), callID, agent, {{agent}, {party}}, 3, peripheralType),
                 {BEGIN_CALL_EVENT, CALL_ORIGINATED_EVENT}, nullptr},
                {what, Event(CSTAEventNumber("CSTA_ESTABLISHED"), callID, party, {{party}, {agent}, {party}, {""}}, 3,
                             peripheralType),
                 {CALL_ESTABLISHED_EVENT}, nullptr}};
        };
        std::vector<Step> steps = talk("primary", primaryID, other);
        steps.push_back({"held", Event(CSTAEventNumber("CSTA_HELD"), primaryID, agent, {{agent}}, 4, peripheralType),
                         {CALL_HELD_EVENT},
                         [held, &secondary, secondaryID, agent, type](const std::vector<Received>&) {
                             EXPECT_EQ(4, ConnectionAt(held, agent.c_str())->m_LocalConnectionState);
                             secondary = Call::Alloc(kPeriph, secondaryID, 0, agent.c_str(), type, 1, 0, 0, 0);
                         }});
        for (Step& step : talk("consultation", secondaryID, consulted)) steps.push_back(std::move(step));
        return steps;
    }
    std::pair<Call*, Call*> Consult(Client& c, uint32_t primaryID, uint32_t secondaryID, const std::string& agent,
                                    const std::string& other, const std::string& consulted,
                                    uint16_t peripheralType = 30) {
        Call* primary = nullptr;
        Call* secondary = nullptr;
        PlaySteps(c, ConsultationSteps(primary, secondary, primaryID, secondaryID, agent, other, consulted,
                                       peripheralType));
        return {primary, secondary};
    }
};

// Consultation, then conference: the agent talks with 6001, holds, consults 6002 on a second
// call and conferences. The consultation's parties join the primary call, which keeps its
// CallID and becomes a conference; the consultation call ends. The listed parties are all
// known, so none is added and the counts agree; the conference goes on as one call.
TEST_F(ConferenceTest, AConsultationThenConferenceLife) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    Call* primary = nullptr;
    Call* secondary = nullptr;
    PlaySteps(c, ConsultationSteps(primary, secondary, 8001, 8002, "5001", "6001", "6002"));
    (void)srvtest::Events::Take();
    const std::vector<Step> steps = {
        {"conferenced",
         PartyEvent(kConferenced, {8001, "5001"}, {8002, "5001"}, {"5001"}, {"6002"},
                    {{8001, "6002"}, {8001, "5001"}, {8001, "6001"}}, 3, 3),
         {CALL_CONFERENCED_EVENT, END_CALL_EVENT},
         [&](const std::vector<Received>& got) {
             BaseMSG& e = *got.front().msg;
             EXPECT_EQ(3u, e.GetUSHORT(elementid::NumParties));
             EXPECT_EQ(8001u, e.GetUINT(elementid::PrimaryCallID));
             EXPECT_EQ(8002u, e.GetUINT(elementid::SecondaryCallID));
             EXPECT_STREQ("5001", e.GetSTRING(elementid::ControllerDeviceID));
             EXPECT_STREQ("6002", e.GetSTRING(elementid::AddedPartyDeviceID));
             EXPECT_EQ(3u, e.GetUSHORT(elementid::LocalConnectionState));
             EXPECT_EQ(7u, e.GetUINT(elementid::SkillGroupNumber));
             for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(8001u, e.GetUINT(elementid::ConnectedPartyCallID, i)) << i;
             EXPECT_EQ(8002u, got.back().msg->GetUINT(elementid::ConnectionCallID));  // the consultation ended

             EXPECT_EQ(primary, Call::FindCall(kPeriph, 8001, -2, "", 1));
             EXPECT_EQ(nullptr, Call::FindCall(kPeriph, 8002, -2, "", 0));
             EXPECT_EQ((std::vector<std::string>{"5001", "6001", "6002"}), Parties(primary));
             EXPECT_EQ(3, ConnectionAt(primary, "5001")->m_LocalConnectionState);  // the controller talks again
             EXPECT_EQ(15, primary->m_CallType);
             EXPECT_EQ("conferenced/primary", primary->LastEvent());
             const auto traces = srvtest::Events::Take();
             EXPECT_EQ(0u, srvtest::Events::CountText(traces, "Adding"));
             EXPECT_EQ(0u, srvtest::Events::CountText(traces, "OPC has"));
         }},
        {"conference held", Event(CSTAEventNumber("CSTA_HELD"), 8001, "6002", {{"6002"}}, 4, 30), {CALL_HELD_EVENT},
         [&](const std::vector<Received>&) { EXPECT_EQ(4, ConnectionAt(primary, "6002")->m_LocalConnectionState); }},
    };
    PlaySteps(c, steps);
}

// Consultation, then transfer: the transferring agent leaves both calls, the held party moves
// to the consultation call, which is the result; the primary is left over, inactive. The
// result call goes on with the two other parties.
TEST_F(ConferenceTest, AConsultationThenTransferLife) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    Call* primary = nullptr;
    Call* secondary = nullptr;
    PlaySteps(c, ConsultationSteps(primary, secondary, 8101, 8102, "5001", "6001", "6002"));
    const std::vector<Step> steps = {
        {"transferred",
         PartyEvent(kTransferred, {8101, "5001"}, {8102, "5001"}, {"5001"}, {"6001"}, {{8102, "6001"}, {8102, "6002"}},
                    3, 0),
         // The agent's party was the call's reference: clients learn the new one.
         {CALL_TRANSFERRED_EVENT, CALL_DATA_UPDATE_EVENT},
         [&](const std::vector<Received>& got) {
             BaseMSG& update = *got.back().msg;
             EXPECT_STREQ("5001", update.GetSTRING(elementid::ConnectionDeviceID));
             EXPECT_EQ(8102u, update.GetUINT(elementid::NewConnectionCallID));
             EXPECT_STREQ("6002", update.GetSTRING(elementid::NewConnectionDeviceID));
             BaseMSG& e = *got.front().msg;
             EXPECT_EQ(8101u, e.GetUINT(elementid::PrimaryCallID));
             EXPECT_EQ(8102u, e.GetUINT(elementid::SecondaryCallID));
             EXPECT_STREQ("5001", e.GetSTRING(elementid::TransferringDeviceID));
             EXPECT_STREQ("6001", e.GetSTRING(elementid::TransferredDeviceID));

             EXPECT_EQ(secondary, Call::FindCall(kPeriph, 8102, -2, "", 1));
             EXPECT_EQ((std::vector<std::string>{"6001", "6002"}), Parties(secondary));
             EXPECT_EQ(nullptr, ConnectionAt(secondary, "5001"));
             EXPECT_EQ(13, secondary->m_CallType);
             EXPECT_EQ("transferred/result", secondary->LastEvent());
             EXPECT_EQ("6001", secondary->m_DestExtension);
             EXPECT_FALSE(primary->IsActive());
             EXPECT_TRUE(Parties(primary).empty());
             EXPECT_EQ("transferred/primary", primary->LastEvent());
         }},
        {"result held", Event(CSTAEventNumber("CSTA_HELD"), 8102, "6001", {{"6001"}}, 4, 30), {CALL_HELD_EVENT},
         [&](const std::vector<Received>&) { EXPECT_EQ(4, ConnectionAt(secondary, "6001")->m_LocalConnectionState); }},
    };
    PlaySteps(c, steps);
}

// The result call's type follows the transferred party's state: alerting is a transfer in,
// connected or held a consultation offered.
TEST_F(ConferenceTest, TheTransferredPartysStateSetsTheResultsCallType) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    uint32_t callID = 8150;
    for (const auto& [lcs, callType] : {std::pair{2, 4}, std::pair{3, 13}, std::pair{4, 13}}) {
        SCOPED_TRACE(lcs);
        callID += 2;
        auto [primary, secondary] = Consult(c, callID, callID + 1, "5001", "6001", "6002");
        Play(c, {PartyEvent(kTransferred, {callID, "5001"}, {callID + 1, "5001"}, {"5001"}, {"6001"},
                            {{callID + 1, "6001"}, {callID + 1, "6002"}}, lcs, 0)});
        EXPECT_EQ(callType, secondary->m_CallType);
        EXPECT_EQ(lcs, ConnectionAt(secondary, "6001")->m_LocalConnectionState);
    }
}

// A party neither call has joins the conference: at its device when OPC gives one, else
// without a device; a party either call has is not added twice. Each addition is traced, and
// a count that differs from OPC's is traced after the merge.
TEST_F(ConferenceTest, PartiesTheModelLacksAreAddedRealOrDummy) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    struct Case {
        const char* what;
        Party party;
        const char* trace;
        std::vector<std::string> parties;
    };
    const Case cases[] = {
        {"known", {0, "6001"}, nullptr, {"5001", "6001", "6002"}},
        {"real", {0, "7001"}, "*** ProcessCallConferencedEvent: Adding real conference party %u.7001(s) ***",
         {"5001", "6001", "6002", "7001"}},
        {"dummy", {0, "9001", 1}, "*** ProcessCallConferencedEvent: Adding dummy conference party %u.9001(s) ***",
         {"-9001", "5001", "6001", "6002"}},
    };
    uint32_t callID = 8200;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        callID += 2;
        auto [primary, secondary] = Consult(c, callID, callID + 1, "5001", "6001", "6002");
        (void)srvtest::Events::Take();
        Party listed = k.party;
        listed.callID = callID;
        const auto got = Play(c, {PartyEvent(kConferenced, {callID, "5001"}, {callID + 1, "5001"}, {"5001"}, {"6002"},
                                             {{callID, "6002"}, {callID, "5001"}, listed}, 3, 3)});
        ASSERT_NE(nullptr, First(got, CALL_CONFERENCED_EVENT));
        EXPECT_EQ(k.parties, Parties(primary));
        const auto traces = srvtest::Events::Take();
        if (k.trace != nullptr) {
            char text[128];
            std::snprintf(text, sizeof text, k.trace, callID);
            EXPECT_EQ(1u, srvtest::Events::CountText(traces, text));
            // OPC counted three, the model has four.
            EXPECT_EQ(1u, srvtest::Events::CountText(traces, "*** ProcessCallConferencedEvent: OPC has 3 parties, Parlo has 4 ***"));
            EXPECT_EQ(3, (k.party.status == 0 ? ConnectionAt(primary, "7001") : primary->FindConnectionByDeviceID(0, "9001", 1, true))
                             ->m_LocalConnectionState);
        } else {
            EXPECT_EQ(0u, srvtest::Events::CountText(traces, "Adding"));
            EXPECT_EQ(0u, srvtest::Events::CountText(traces, "OPC has"));
        }
    }
}

// Peripherals whose CTI type is 7 keep both calls and only join them: no party is added, no
// CallID changes, nothing is released.
TEST_F(ConferenceTest, CTIType7JoinsTheCallsOnly) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    auto [primary, secondary] = Consult(c, 8301, 8302, "5001", "6001", "6002", 11);
    const uint16_t callType = primary->m_CallType;
    (void)srvtest::Events::Take();
    const auto got = Play(c, {PartyEvent(kConferenced, {8301, "5001"}, {8302, "5001"}, {"5001"}, {"6002"},
                                         {{8301, "6002"}, {8301, "7001"}, {8301, "9001", 1}}, 3, 3, 11)});
    EXPECT_EQ(std::vector<uint32_t>{CALL_CONFERENCED_EVENT}, Types(got));
    EXPECT_EQ(secondary, primary->JoinedCall());
    EXPECT_EQ(primary, secondary->JoinedCall());
    EXPECT_EQ(primary, Call::FindCall(kPeriph, 8301, -2, "", 1));
    EXPECT_EQ(secondary, Call::FindCall(kPeriph, 8302, -2, "", 1));
    EXPECT_EQ((std::vector<std::string>{"5001", "6001"}), Parties(primary));
    EXPECT_EQ((std::vector<std::string>{"5001", "6002"}), Parties(secondary));
    EXPECT_EQ(callType, primary->m_CallType);
    EXPECT_EQ("conferenced/primary", primary->LastEvent());
    EXPECT_EQ("conferenced/secondary", secondary->LastEvent());
    EXPECT_EQ(0u, srvtest::Events::CountText(srvtest::Events::Take(), "Adding"));
}

// On CTI type 17, a conference that keeps the consultation's CallID goes on as the
// consultation call; the controller's held connection there is connected again unless its ID
// begins with a dot.
TEST_F(ConferenceTest, AConferenceKeepingTheConsultationsCallIDGoesOnAsTheConsultation) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    uint32_t callID = 8400;
    for (const auto& [controller, state] : {std::pair{"5001", 3}, std::pair{".5001", 4}}) {
        SCOPED_TRACE(controller);
        callID += 2;
        auto [primary, secondary] = Consult(c, callID, callID + 1, controller, "6001", "6002");
        Play(c, {Event(CSTAEventNumber("CSTA_HELD"), callID + 1, controller, {{controller}}, 4, 30)});
        const auto got = Play(c, {PartyEvent(kConferenced, {callID, controller}, {callID + 1, controller}, {controller},
                                             {"6002"}, {{callID + 1, "6001"}}, 3, 3)});
        ASSERT_NE(nullptr, First(got, CALL_CONFERENCED_EVENT));
        EXPECT_EQ(secondary, Call::FindCall(kPeriph, callID + 1, -2, "", 1));
        EXPECT_EQ(nullptr, Call::FindCall(kPeriph, callID, -2, "", 0));
        EXPECT_EQ(15, secondary->m_CallType);
        EXPECT_EQ(state, ConnectionAt(secondary, controller)->m_LocalConnectionState);
        EXPECT_EQ((std::vector<std::string>{controller, "6001", "6002"}), Parties(secondary));
        EXPECT_EQ("conferenced/secondary", secondary->LastEvent());
    }
}

// A transfer whose primary call OPC never reported, on internal type 30: the call is made with
// the transferred party as its source and the transferring agent as its destination, reported
// as delivered, established and held, then merged into the consultation call.
TEST_F(ConferenceTest, AnUnknownPrimaryOnType30IsMadeReportedAndMerged) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    Call* secondary = Call::Alloc(kPeriph, 8502, 0, "5001", 30, 1, 0, 0, 0);
    Play(c, {Event(CSTAEventNumber("CSTA_ORIGINATED"), 8502, "5001", {{"5001"}, {"6002"}}, 3, 30),
             Event(CSTAEventNumber("CSTA_ESTABLISHED"), 8502, "6002", {{"6002"}, {"5001"}, {"6002"}, {""}}, 3, 30)});
    (void)srvtest::Events::Take();
    const auto got = Play(c, {PartyEvent(kTransferred, {8501, "5001"}, {8502, "5001"}, {"5001"}, {"6001"},
                                         {{8502, "6001"}, {8502, "6002"}}, 3, 0)});
    const std::vector<uint32_t> head = {BEGIN_CALL_EVENT, CALL_DELIVERED_EVENT, CALL_ESTABLISHED_EVENT, CALL_HELD_EVENT,
                                        CALL_TRANSFERRED_EVENT};
    const std::vector<uint32_t> types = Types(got);
    ASSERT_GE(types.size(), head.size());
    EXPECT_EQ(head, std::vector<uint32_t>(types.begin(), types.begin() + static_cast<long>(head.size())));
    const struct {
        uint32_t lcs, callID;
        uint32_t deviceElement;
    } expected[] = {{2, 8502, elementid::AlertingDeviceID}, {3, 8502, elementid::AnsweringDeviceID},
                    {4, 8501, elementid::HoldingDeviceID}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        BaseMSG& e = *got[i + 1].msg;
        EXPECT_EQ(expected[i].lcs, e.GetUSHORT(elementid::LocalConnectionState));
        EXPECT_EQ(expected[i].callID, e.GetUINT(elementid::ConnectionCallID));
        EXPECT_STREQ("5001", e.GetSTRING(elementid::ConnectionDeviceID));
        EXPECT_STREQ("5001", e.GetSTRING(expected[i].deviceElement));
        EXPECT_EQ(13u, e.GetUSHORT(elementid::EventCause));
    }
    EXPECT_STREQ("6001", got[1].msg->GetSTRING(elementid::CallingDeviceID));
    EXPECT_EQ(0u, got[1].msg->GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(8501u, got[0].msg->GetUINT(elementid::ConnectionCallID));

    const auto traces = srvtest::Events::Take();
    EXPECT_EQ(1u, srvtest::Events::CountText(traces, "*** ProcessCallTransferredEvent - Periph 5000 PriCall(8501.5001(s)) not found ***"));
    EXPECT_EQ(1u, srvtest::Events::CountText(traces, "*** ProcessCallTransferredEvent - Created Periph 5000 PriCall(8501.5001(s)) ***"));
    EXPECT_EQ((std::vector<std::string>{"6001", "6002"}), Parties(secondary));
    EXPECT_EQ(13, secondary->m_CallType);
    Call* primary = Call::FindCall(kPeriph, 8501, -2, "", 0);
    ASSERT_NE(nullptr, primary);
    EXPECT_FALSE(primary->IsActive());
    EXPECT_EQ(10, primary->m_CallType);
    EXPECT_EQ("transferred/primary", primary->LastEvent());
}

// A party list that does not lie within the private data OPC sent drops the event before
// anything changes, with a trace; the next good event is served. A count below 1 is no lie:
// the message's own connection stands for the added party, whatever the offset says.
TEST_F(ConferenceTest, LyingPartyListsAreDroppedAndTheNextEventIsServed) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    struct Case {
        const char* what;
        uint16_t type;
        uint32_t count, offset, rawBytes;
        bool dropped;
    };
    const Case cases[] = {
        {"seven entries", kConferenced, 7, 0, 6 * kEntrySize, true},
        {"offset past the data", kConferenced, 1, 6 * kEntrySize, 6 * kEntrySize, true},
        {"entries past the data", kTransferred, 3, 0, 2 * kEntrySize, true},
        {"the last entry cut short", kConferenced, 2, 0, 2 * kEntrySize - 4, true},
        {"offset wrapping 32 bits", kTransferred, 1, 0xFFFFFFF0, 6 * kEntrySize, true},
        {"count wrapping 32 bits", kConferenced, 0x80000001, 0, 6 * kEntrySize, false},
        {"count 0, wild offset", kConferenced, 0, 0xFFFFFFF0, 0, false},
        {"count -1, wild offset", kTransferred, 0xFFFFFFFF, 0xFFFFFF00, 0, false},
    };
    uint32_t callID = 8600;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        callID += 2;
        auto [primary, secondary] = Consult(c, callID, callID + 1, "5001", "6001", "6002");
        (void)srvtest::Events::Take();
        const std::vector<Party> good = {{callID, "6002"}, {callID, "5001"}, {callID, "6001"}};
        CSTAMessageBuilder lying = PartyEvent(k.type, {callID, "5001"}, {callID + 1, "5001"}, {"5001"}, {"6002"}, good, 3, 3);
        SetCountAndOffset(lying, k.count, k.offset);
        lying.raw.resize(k.rawBytes, 0x41);
        lying.strings[1] = "6002";  // the own connection: the added party on the primary's CallID
        const auto got = Play(c, {lying});
        const auto traces = srvtest::Events::Take();
        const char* handler = k.type == kConferenced ? "ProcessCallConferencedEvent" : "ProcessCallTransferredEvent";
        if (k.dropped) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(1u, srvtest::Events::CountText(traces, std::string("*** ") + handler + " - Periph 5000 party list of "));
            EXPECT_EQ(primary, Call::FindCall(kPeriph, callID, -2, "", 1));
            EXPECT_EQ(secondary, Call::FindCall(kPeriph, callID + 1, -2, "", 1));
            EXPECT_EQ((std::vector<std::string>{"5001", "6001"}), Parties(primary));
            EXPECT_EQ((std::vector<std::string>{"5001", "6002"}), Parties(secondary));
            EXPECT_EQ(4, ConnectionAt(primary, "5001")->m_LocalConnectionState);

            const auto next = Play(c, {PartyEvent(k.type, {callID, "5001"}, {callID + 1, "5001"}, {"5001"}, {"6002"},
                                                  good, 3, 3)});
            EXPECT_NE(nullptr, First(next, k.type == kConferenced ? CALL_CONFERENCED_EVENT : CALL_TRANSFERRED_EVENT));
        } else {
            EXPECT_NE(nullptr, First(got, k.type == kConferenced ? CALL_CONFERENCED_EVENT : CALL_TRANSFERRED_EVENT));
            char text[128];
            std::snprintf(text, sizeof text, "%scount < 1 (%d), using %u.6002(s) ***",
                          k.type == kConferenced ? "conferenceConnections." : "transferredConnections.",
                          static_cast<int>(k.count), callID);
            EXPECT_EQ(1u, srvtest::Events::CountText(traces, text));
            EXPECT_EQ(0u, srvtest::Events::CountText(traces, "party list of"));
        }
        // The calls' ends reach the session before the next row's events.
        Call::RemovePeripheralCalls(kPeriph);
        (void)Until(c, Fence());
    }
}

}  // namespace
