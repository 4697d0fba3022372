// OPC's own call messages over the real application and client sessions: a private call taken
// over or released by its age on the fake clock, call data compared field by field (only a
// difference goes out), the call context merged or replaced, unknown calls, the state
// messages, reclassification onto another call's identity, the call-type change by the
// sessions' masks, and bodies that lie about their length.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/eventmasks.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "nuvlib/tracemeter.h"
#include "opcmsg/opctypes.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "tests/parlo/app/csta_app_fixture.h"

namespace {

using cstatest::Bytes;
using opctest::CallDataBuilder;
using sesstest::Client;
using sesstest::Received;
using cstatest::ConnectionAt;
using cstatest::First;
using cstatest::Text;
using cstatest::Types;

constexpr uint32_t kPeriph = 5000;
constexpr uint32_t kNone = 0xFFFFFFFF;  // device ID type: no device; CallID: every private call

// A call context of the given scalars, as BINDATA.
Bytes Context(const std::vector<std::pair<std::string, std::string>>& values) {
    ExpandedCallContext ecc;
    for (const auto& [name, value] : values) EXPECT_EQ(0, ecc.SetScalarValue(name, value));
    int32_t size = 0;
    const uint8_t* data = nullptr;
    EXPECT_EQ(0, ecc.GetECCBindata(size, data));
    return Bytes(data, data + size);
}

// The call's context as sorted "name=value".
std::vector<std::string> ContextOf(Call* call) {
    std::vector<NameValueStruct> list;
    int scalars = 0, arrays = 0;
    (void)call->GetECCData(list, scalars, arrays);
    std::vector<std::string> out;
    for (const NameValueStruct& v : list) out.push_back(v.name + "=" + v.value);
    std::sort(out.begin(), out.end());
    return out;
}

// A call created at "4001" towards "8000" with data in every text.
CallDataBuilder CallData(uint32_t callID, bool update = false) {
    CallDataBuilder b;
    b.update = update;
    b.peripheralID = kPeriph;
    b.callID = callID;
    b.active = 1;
    b.callType = 1;
    b.texts = {"4001", "8000", "6175551212", "uu", "800", "12345", "918005551212", "wrap", "555", "acct"};
    b.callVariables[0] = "pv1";
    return b;
}

class OPCCallMsgTest : public cstatest::CSTAAppTest {
protected:
    static constexpr int32_t kColorID = 7601, kCodeID = 7602;
    void SetUp() override {
        CSTAAppTest::SetUp();
        registry_->SetDynamic(CTIRegistry::MaxPrivateCallsPerAgent, 2);
        registry_->SetDynamic(CTIRegistry::PrivateCallReuseDelay, 10);
        ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(kColorID, "o.color", 5, 0, 0));
        ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(kCodeID, "o.code", 10, 0, 0));
    }
    void TearDown() override {
        (void)DeleteECCVariableDefinition(kColorID);
        (void)DeleteECCVariableDefinition(kCodeID);
        Call::RemovePeripheralCalls(kPeriph);
        Agent::RemoveAgent(kPeriph, nullptr);
        CSTAAppTest::TearDown();
    }
    void Send(OPCType type, const Bytes& body) {
        Bytes payload(4, 0);  // the ServerNumber word
        payload.insert(payload.end(), body.begin(), body.end());
        InjectPayload(static_cast<uint8_t>(type), payload);
    }
    void Send(const CallDataBuilder& b) { Send(b.update ? CTI_CALL_DATA_UPDATE_EVENT : CTI_CALL_CREATED_EVENT, b.Encode()); }
    // What the session received for everything sent so far.
    std::vector<Received> News(Client& c) { return Until(c, Fence()); }

    static Call* Find(uint32_t callID, int mode = 0) { return Call::FindCall(kPeriph, callID, -2, "", mode); }
    static CTICSTADevice* Device(const char* id) {
        CSTAExtendedDeviceID device;
        model::CopyDeviceID(device.deviceID, id);
        return FindOrCreateCTICSTADevice(kPeriph, &device, "", "test", false, true);
    }
    // An agent logged on at `instrument`, with the device of that ID.
    static Agent* AgentAt(const char* agentID, const char* instrument, int32_t skillTargetID) {
        auto* a = new Agent(static_cast<int32_t>(kPeriph), 30, skillTargetID, 0, agentID, instrument, instrument, false);
        (void)a->SetDevice(Device(instrument));
        return a;
    }
    // A private call of the agent at its instrument, as a confirmation of its request leaves it.
    static Call* PrivateCall(Agent* agent, uint32_t callID) {
        return agent->AddPrivateCall(2, 16, model::ConnectionID(callID, 0, agent->GetInstrumentNumber().c_str()), "",
                                     false);
    }
    // A reported call made by CALL_CREATED, its BEGIN_CALL_EVENT read.
    Call* ReportedCall(Client& c, const CallDataBuilder& b) {
        Send(b);
        EXPECT_TRUE(Drain());
        Call* call = Find(b.callID);
        EXPECT_NE(nullptr, call);
        if (call == nullptr) return nullptr;
        call->ReportCall();
        (void)News(c);
        return call;
    }
    // An active call of the peripheral's own with a connected source at `device`.
    static Call* OrdinaryCall(uint32_t callID, const char* device) {
        Call* call = Call::Alloc(kPeriph, callID, 0, device, 30, 1, 0, 0, 0);
        bool changed = false;
        EXPECT_NE(nullptr, SetConnection(Device(device), call, 3, 1, 0, device, "test", changed));
        return call;
    }
    // Opens a session with that ServiceMask and CallMsgMask; true when OPEN_CONF came.
    static bool OpenWithMask(Client& c, uint32_t services, uint32_t callMsgMask, const char* clientID) {
        auto open = sesstest::OpenReq(1, 30, services, clientID);
        open->SetUINT(elementid::CallMsgMask, callMsgMask);
        return c.Send(*open) && c.Read().type == cstatest::kOpenConfType;
    }
};

// A private call whose last event is younger than PrivateCallReuseDelay is taken over by
// CALL_CREATED (no longer the agent's, its differences reported); an older one is freed and
// the call made anew, with nothing but the private call's end reported. Without private
// calls allowed there is no look-up: the new call replaces the old one.
TEST_F(OPCCallMsgTest, APrivateCallIsTakenOverOrReleasedByItsAge) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    struct Row {
        const char* what;
        int64_t ageMs;
        uint32_t maxPrivateCalls;
        bool takenOver;
    };
    const Row rows[] = {
        {"9 s old: taken over", 9000, 2, true},
        {"9.999 s old: still taken over", 9999, 2, true},
        {"10 s old: released", 10000, 2, false},
        {"private calls off: made anew", 1000, 0, false},
    };
    uint32_t callID = 7100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        registry_->SetDynamic(CTIRegistry::MaxPrivateCallsPerAgent, 2);
        Agent* agent = AgentAt("2001", "4101", 2001);
        ASSERT_NE(nullptr, PrivateCall(agent, ++callID));
        (void)News(c);
        registry_->SetDynamic(CTIRegistry::MaxPrivateCallsPerAgent, row.maxPrivateCalls);
        clock_.AdvanceMs(row.ageMs);
        CallDataBuilder b = CallData(callID);
        b.texts[0] = "4101";
        Send(b);
        const std::vector<Received> got = News(c);
        Call* call = Find(callID);
        ASSERT_NE(nullptr, call);
        EXPECT_FALSE(call->IsPrivate());
        EXPECT_EQ(0, agent->NumPrivateCalls());
        EXPECT_EQ("6175551212", call->m_ANI);
        CTICSTAConnection* caller = ConnectionAt(call, "4101");
        ASSERT_NE(nullptr, caller);
        if (row.takenOver) {
            EXPECT_EQ((std::vector<uint32_t>{CALL_DATA_UPDATE_EVENT}), Types(got));
            EXPECT_EQ(3, caller->m_LocalConnectionState) << "the private call's own connection";
            EXPECT_EQ("6175551212", Text(got[0], elementid::ANIField));
        } else {
            EXPECT_EQ((std::vector<uint32_t>{END_CALL_EVENT}), Types(got));
            EXPECT_EQ(0, caller->m_LocalConnectionState) << "a new call's source connection";
        }
        Call::RemovePeripheralCalls(kPeriph);
        Agent::RemoveAgent(kPeriph, nullptr);
        (void)News(c);
    }
}


// A known call's data from CALL_CREATED (a take-over) or CALL_DATA_UPDATE: only what differs
// goes out, an empty text over a set one is a difference, a call context goes out every time,
// and at most 16 history entries are carried.
TEST_F(OPCCallMsgTest, OnlyADifferenceIsReported) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    struct Row {
        const char* what;
        void (*change)(CallDataBuilder&);
        int sends;
        std::vector<uint32_t> events;
        void (*check)(const std::vector<Received>& got);
    };
    const std::vector<Row> rows = {
        {"identical data", [](CallDataBuilder&) {}, 2, {}, nullptr},
        {"only the ANI", [](CallDataBuilder& b) { b.texts[2] = "6175550000"; }, 2, {CALL_DATA_UPDATE_EVENT},
         [](const std::vector<Received>& got) {
             EXPECT_EQ("6175550000", Text(got[0], elementid::ANIField));
             for (uint32_t unchanged : {elementid::DNISField, elementid::CallVariable1, elementid::CustomerPhoneNumber})
                 EXPECT_EQ("<absent>", Text(got[0], unchanged));
             EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumCTIClients));
         }},
        {"an empty ANI over a set one", [](CallDataBuilder& b) { b.texts[2] = ""; }, 1, {CALL_DATA_UPDATE_EVENT},
         [](const std::vector<Received>& got) { EXPECT_EQ("", Text(got[0], elementid::ANIField)); }},
        {"a call variable", [](CallDataBuilder& b) { b.callVariables[1] = "pv2"; }, 1, {CALL_DATA_UPDATE_EVENT},
         [](const std::vector<Received>& got) {
             EXPECT_EQ("pv2", Text(got[0], elementid::CallVariable1 + 1));
             EXPECT_EQ("<absent>", Text(got[0], elementid::CallVariable1));
         }},
        {"a call context, every time", [](CallDataBuilder& b) { b.ecc = Context({{"o.color", "red"}}); }, 2,
         {CALL_DATA_UPDATE_EVENT, CALL_DATA_UPDATE_EVENT},
         [](const std::vector<Received>& got) {
             for (const Received& r : got) EXPECT_EQ(1u, r.msg->GetUSHORT(elementid::NumNamedVariables));
         }},
        {"20 history entries carry 16",
         [](CallDataBuilder& b) {
             for (uint32_t i = 0; i < 20; ++i) b.history.push_back({"client" + std::to_string(i), 0x5F000000 + i});
         },
         2, {CALL_DATA_UPDATE_EVENT},
         [](const std::vector<Received>& got) {
             EXPECT_EQ(16u, got[0].msg->GetUSHORT(elementid::NumCTIClients));
             EXPECT_STREQ("client15", got[0].msg->GetSTRING(elementid::CTIClientSignature, 15));
             EXPECT_EQ(0x5F00000Fu, got[0].msg->GetUINT(elementid::CTIClientTimestamp, 15));
             EXPECT_EQ(nullptr, got[0].msg->FindElement(elementid::CTIClientSignature, 16, false));
         }},
    };
    uint32_t callID = 7200;
    for (bool update : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << (update ? "data update: " : "created: ") << row.what);
            CallDataBuilder b = CallData(++callID);
            Call* call = ReportedCall(c, b);
            ASSERT_NE(nullptr, call);
            b.update = update;
            row.change(b);
            for (int i = 0; i < row.sends; ++i) Send(b);
            const std::vector<Received> got = News(c);
            ASSERT_EQ(row.events, Types(got));
            for (const Received& r : got) {
                EXPECT_EQ(callID, r.msg->GetUINT(elementid::ConnectionCallID));
                EXPECT_EQ("4001", Text(r, elementid::ConnectionDeviceID));
            }
            if (row.check != nullptr) row.check(got);
            EXPECT_EQ(b.texts[2], call->m_ANI);
        }
    }
}

// The call context of CALL_CREATED on a known call is merged into the call's; that of
// CALL_DATA_UPDATE replaces it. The event carries the call's whole context with its count.
TEST_F(OPCCallMsgTest, CreatedMergesTheContextAndDataUpdateReplacesIt) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    struct Row {
        bool update;
        std::vector<std::string> context;
    } rows[] = {{false, {"o.code=c2", "o.color=red"}}, {true, {"o.code=c2"}}};
    uint32_t callID = 7250;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.update ? "data update" : "created");
        CallDataBuilder b = CallData(++callID);
        b.ecc = Context({{"o.color", "red"}});
        Call* call = ReportedCall(c, b);
        ASSERT_NE(nullptr, call);
        EXPECT_EQ((std::vector<std::string>{"o.color=red"}), ContextOf(call));
        b.update = row.update;
        b.ecc = Context({{"o.code", "c2"}});
        Send(b);
        const std::vector<Received> got = News(c);
        ASSERT_EQ((std::vector<uint32_t>{CALL_DATA_UPDATE_EVENT}), Types(got));
        EXPECT_EQ(row.context, ContextOf(call));
        EXPECT_EQ(row.context.size(), got[0].msg->GetUSHORT(elementid::NumNamedVariables));
    }
}

// CALL_DATA_UPDATE for a call the server does not know: an active one is made (and, never
// reported, gets no event) unless it is a transfer result; a non-active one is only traced.
// Conference parties and party lists of other-in calls change nothing.
TEST_F(OPCCallMsgTest, DataUpdatesOfUnknownCallsAndIgnoredHints) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    struct Row {
        const char* what;
        bool known;
        uint16_t active;
        uint32_t hint;
        uint16_t callType;
        bool callAfter;
        const char* trace;
    };
    const Row rows[] = {
        {"unknown, active, transfer result: dropped", false, 1, 3, 1, false, nullptr},
        {"unknown, active, no hint: made without an event", false, 1, 0, 1, true,
         "*** ProcessCallDataUpdate - Active callID 7302.4001(s) / 7302.8000(s) on periph 5000 not found, creating new call ***"},
        {"unknown, not active: traced", false, 0, 0, 1, false,
         "*** ProcessCallDataUpdate - Non-active CallID 7303.4001(s) / 7303.8000(s) on periph 5000 not found ***"},
        {"known, conference party: ignored", true, 1, 1, 1, true, nullptr},
        {"known, party list of an other-in call: ignored", true, 1, 4, 6, true, nullptr},
    };
    uint32_t callID = 7300;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CallDataBuilder b = CallData(++callID);
        if (row.known) {
            ASSERT_NE(nullptr, ReportedCall(c, b));
        }
        (void)srvtest::Events::Take();
        b.update = true;
        b.active = row.active;
        b.hint = row.hint;
        b.callType = row.callType;
        b.texts[2] = "6170000000";
        Send(b);
        EXPECT_TRUE(News(c).empty());
        Call* call = Find(callID);
        EXPECT_EQ(row.callAfter, call != nullptr);
        if (call != nullptr) {
            EXPECT_EQ(row.known ? "6175551212" : "6170000000", call->m_ANI);
            EXPECT_EQ(row.known, call->IsReported());
        }
        if (row.trace != nullptr) {
            EXPECT_EQ(1u, Traced(row.trace));
        }
    }
}


// CALL_DATA_UPDATE moves a call's source and destination only while it has fewer than three
// parties (a conference keeps its identity) and keeps a blind source of the same type; a
// moved source goes out as the new identity. A query response adds the parties the call
// lacks: at a device ID, or at the agent extension OPC names.
TEST_F(OPCCallMsgTest, DataUpdateMovesTheIdentityOnlyOfSmallCallsAndAddsQueriedParties) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    struct Row {
        const char* what;
        std::vector<const char*> moreParties;
        const char* source;  // the call's source before the update
        const char* newSource;
        const char* newDest;
        bool event;
    };
    const Row rows[] = {
        {"two parties: moved", {"4103"}, "4102", "4999", "8999", true},
        {"three parties: kept", {"4103", "4104"}, "4102", "4102", "8000", false},
        {"a blind source: kept, the destination moves", {}, "BLIND_CONNECTION", "BLIND_CONNECTION", "8999", false},
    };
    uint32_t callID = 7900;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Call* call = OrdinaryCall(++callID, "4102");
        for (const char* party : row.moreParties) {
            bool changed = false;
            ASSERT_NE(nullptr, SetConnection(Device(party), call, 3, 2, 0, party, "test", changed));
        }
        call->SetSrcDeviceID(0, row.source);
        call->SetDestDeviceID(0, "8000");
        call->ReportCall();
        (void)News(c);
        CallDataBuilder b = CallData(callID, true);
        b.texts = {"4999", "8999"};
        b.callVariables = {};
        b.callType = call->m_CallType;
        Send(b);
        const std::vector<Received> got = News(c);
        EXPECT_EQ(row.newSource, call->m_SrcDeviceID);
        EXPECT_EQ(row.newDest, call->m_DestDeviceID);
        ASSERT_EQ(row.event ? 1u : 0u, got.size());
        if (row.event) {
            EXPECT_EQ("4102", Text(got[0], elementid::ConnectionDeviceID));
            EXPECT_EQ("4999", Text(got[0], elementid::NewConnectionDeviceID));
        }
        Call::RemovePeripheralCalls(kPeriph);
    }

    SCOPED_TRACE("query response");
    AgentAt("2005", "4105", 2005);
    Call* call = OrdinaryCall(7950, "4102");
    CallDataBuilder b = CallData(7950, true);
    b.texts[0] = "4102";
    b.hint = 5;
    b.srcState = 3;
    b.srcAgentExtension = "4105";
    b.destState = 2;
    Send(b);
    ASSERT_TRUE(Drain());
    EXPECT_NE(nullptr, ConnectionAt(call, "4105")) << "at the source agent's extension";
    EXPECT_EQ("4105", call->m_SrcExtension);
    const CTICSTAConnection* dest = call->FindConnectionByDeviceID(0, "8000", 1, true);
    ASSERT_NE(nullptr, dest) << "at the destination's device ID";
    EXPECT_EQ(2, dest->m_LocalConnectionState);
    EXPECT_EQ("CallDataUpdate/QueryResponse", call->LastEvent());
}

// The state messages on a private call (7401, the agent's at 4101) and an ordinary one (7402
// at 4102): terminate -1 frees only private calls, a transfer primary that is still active
// and a conference party are left alone, deactivate and reactivate find only calls in the
// state they leave.
TEST_F(OPCCallMsgTest, StateMessagesChangeOnlyTheCallsTheyMay) {
    struct Message {
        OPCType type;
        uint32_t callID, deviceType, hint;
        const char* device;
    };
    struct Row {
        const char* what;
        std::vector<Message> messages;
        bool privateLeft;
        int ordinaryMode;  // the ordinary call is found with this look-up mode; -1: gone
        const char* trace;
    };
    const Row rows[] = {
        {"terminate -1: the private calls only", {{CTI_CALL_TERMINATED_EVENT, kNone, kNone, 0, ""}}, false, 1, nullptr},
        {"terminate an active transfer primary: nothing", {{CTI_CALL_TERMINATED_EVENT, 7402, 0, 2, "4102"}}, true, 1,
         nullptr},
        {"terminate a conference party: nothing", {{CTI_CALL_TERMINATED_EVENT, 7402, 0, 1, "4102"}}, true, 1, nullptr},
        {"terminate an active call", {{CTI_CALL_TERMINATED_EVENT, 7402, 0, 0, "4102"}}, true, -1, nullptr},
        {"terminate the private call: through its agent", {{CTI_CALL_TERMINATED_EVENT, 7401, 0, 0, "4101"}}, false, 1,
         nullptr},
        {"terminate a deactivated transfer primary",
         {{CTI_CALL_DEACTIVATED_EVENT, 7402, 0, 0, "4102"}, {CTI_CALL_TERMINATED_EVENT, 7402, 0, 2, "4102"}}, true, -1,
         nullptr},
        {"terminate an unknown call", {{CTI_CALL_TERMINATED_EVENT, 7499, 0, 0, "4102"}}, true, 1,
         "*** ProcessCallTerminated - CallID 7499.4102(s) on periph 5000 not found ***"},
        {"deactivate", {{CTI_CALL_DEACTIVATED_EVENT, 7402, 0, 0, "4102"}}, true, 2, nullptr},
        {"deactivate twice",
         {{CTI_CALL_DEACTIVATED_EVENT, 7402, 0, 0, "4102"}, {CTI_CALL_DEACTIVATED_EVENT, 7402, 0, 0, "4102"}}, true, 2,
         "*** ProcessCallDeactivated - callID 7402.4102(s) on periph 5000 not found ***"},
        {"reactivate an active call: not found", {{CTI_CALL_REACTIVATED_EVENT, 7402, 0, 0, "4102"}}, true, 1,
         "*** ProcessCallReactivated - callID 7402.4102(s) on periph 5000 not found ***"},
        {"deactivate, then reactivate",
         {{CTI_CALL_DEACTIVATED_EVENT, 7402, 0, 0, "4102"}, {CTI_CALL_REACTIVATED_EVENT, 7402, 0, 0, "4102"}}, true, 1,
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Agent* agent = AgentAt("2001", "4101", 2001);
        ASSERT_NE(nullptr, PrivateCall(agent, 7401));
        Call* ordinary = OrdinaryCall(7402, "4102");
        (void)srvtest::Events::Take();
        for (const Message& m : row.messages)
            Send(m.type, opctest::CallStateBody(kPeriph, m.callID, m.deviceType, m.hint, m.device));
        ASSERT_TRUE(Drain());
        EXPECT_EQ(row.privateLeft ? 1 : 0, agent->NumPrivateCalls());
        EXPECT_EQ(row.privateLeft, Find(7401) != nullptr);
        if (row.ordinaryMode < 0) {
            EXPECT_EQ(nullptr, Find(7402));
        } else {
            EXPECT_EQ(ordinary, Find(7402, row.ordinaryMode));
            EXPECT_EQ(row.ordinaryMode == 2, ordinary->IsDeactivated());
        }
        if (row.trace != nullptr) {
            EXPECT_EQ(1u, Traced(row.trace));
        }
        Call::RemovePeripheralCalls(kPeriph);
        Agent::RemoveAgent(kPeriph, nullptr);
    }
}

// A call reclassified onto an identity another call holds takes that call's connections; a
// private donor is freed, an ordinary one stays, emptied and not active. A call never reported
// is reported first; a changed identity goes out old to new, an unchanged one not at all.
TEST_F(OPCCallMsgTest, ReclassificationTakesOverTheConnectionsOfTheIdentitysHolder) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    enum class Donor { None, Private, Ordinary };
    struct Row {
        const char* what;
        Donor donor;
        bool reported;
        bool sameIdentity;
    };
    const Row rows[] = {
        {"onto a private call's identity", Donor::Private, true, false},
        {"onto an ordinary call's identity", Donor::Ordinary, true, false},
        {"a call never reported", Donor::None, false, false},
        {"the identity unchanged", Donor::None, true, true},
    };
    uint32_t oldID = 7500;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        oldID += 10;
        const uint32_t newID = row.sameIdentity ? oldID : oldID + 1;
        Agent* agent = AgentAt("2001", "4101", 2001);
        Call* donor = row.donor == Donor::Private    ? PrivateCall(agent, newID)
                      : row.donor == Donor::Ordinary ? OrdinaryCall(newID, "4101")
                                                     : nullptr;
        CallDataBuilder b = CallData(oldID);
        Call* call = nullptr;
        if (row.reported) {
            call = ReportedCall(c, b);
        } else {
            Send(b);
            ASSERT_TRUE(Drain());
            call = Find(oldID);
            (void)News(c);
        }
        ASSERT_NE(nullptr, call);
        const char* newSource = row.sameIdentity ? "4001" : "4101";
        Send(CTI_CALL_RECLASSIFIED_EVENT,
             opctest::CallReclassifiedBody(kPeriph, oldID, newID, 0, 0, 0, 0, "4001", newSource, "8000"));
        const std::vector<Received> got = News(c);

        EXPECT_EQ(call, Find(newID, 1));
        EXPECT_TRUE(call->IsReported());
        EXPECT_EQ(newSource, call->m_SrcDeviceID);
        if (!row.sameIdentity) {
            EXPECT_EQ(nullptr, Find(oldID));
        }
        const std::vector<uint32_t> types = Types(got);
        EXPECT_EQ(row.donor == Donor::Private ? 1 : 0,
                  std::count(types.begin(), types.end(), static_cast<uint32_t>(END_CALL_EVENT)))
            << "the private donor's end";
        if (row.donor != Donor::None) {
            EXPECT_NE(nullptr, ConnectionAt(call, "4101")) << "the donor's party moved";
            EXPECT_EQ(0, agent->NumPrivateCalls());
        }
        if (row.donor == Donor::Ordinary) {
            EXPECT_EQ(donor, Find(newID, 2)) << "the ordinary donor stays, deactivated";
            EXPECT_EQ(nullptr, donor->FirstConnection());
        }
        if (row.sameIdentity) {
            EXPECT_TRUE(got.empty()) << got.size() << " events, first " << got[0].type;
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(row.reported ? got.front().type : static_cast<uint32_t>(BEGIN_CALL_EVENT), got.front().type);
            const Received& last = got.back();
            ASSERT_EQ(static_cast<uint32_t>(CALL_DATA_UPDATE_EVENT), last.type);
            EXPECT_EQ(oldID, last.msg->GetUINT(elementid::ConnectionCallID));
            EXPECT_EQ(newID, last.msg->GetUINT(elementid::NewConnectionCallID));
            EXPECT_EQ(newSource, Text(last, elementid::NewConnectionDeviceID));
        }
        Call::RemovePeripheralCalls(kPeriph);
        Agent::RemoveAgent(kPeriph, nullptr);
        (void)News(c);
    }
}

// CALL_ATTRIBUTE_CHANGE_EVENT goes to every session whose CallMsgMask asks for it, all-events
// or not, and to no other, also while the server is not active; the call keeps its new type.
TEST_F(OPCCallMsgTest, ACallTypeChangeReachesTheSessionsThatAskForIt) {
    Client asks(Port()), ignores(Port()), monitor(Port());
    ASSERT_TRUE(OpenWithMask(asks, 0x10, 0xFFFFFFFF, "asks"));
    ASSERT_TRUE(OpenWithMask(ignores, 0x10, ~callmsgmask::CALL_ATTRIBUTE_CHANGE, "ignores"));
    ASSERT_TRUE(OpenWithMask(monitor, 0x20, callmsgmask::CALL_ATTRIBUTE_CHANGE, "monitor"));
    Call* call = OrdinaryCall(7601, "4102");
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "server active" : "server not active");
        (void)Until(asks, Fence());
        const uint32_t typeID = active ? 27 : 28;
        MDSIO::SetServerActive(active ? 1 : 0);
        Send(CTI_CALL_TYPE_CHANGED_EVENT, opctest::CallTypeChangedBody(kPeriph, 7601, 0, typeID, "4102"));
        Send(CTI_CALL_TYPE_CHANGED_EVENT, opctest::CallTypeChangedBody(kPeriph, 7699, 0, 99, "4102"));  // unknown
        ASSERT_TRUE(Drain());
        MDSIO::SetServerActive(1);
        EXPECT_EQ(static_cast<int32_t>(typeID), call->m_CallTypeID);
        EXPECT_EQ(1u, Traced("*** ProcessCallTypeChangeEvent - CallID 7699.4102(s) on periph 5000 not found ***"));
        const std::string fence = Fence();
        for (Client* c : {&asks, &ignores, &monitor}) {
            const std::vector<Received> got = Until(*c, fence);
            std::vector<uint32_t> attributeChanges;
            for (const Received& r : got)
                if (r.type == CALL_ATTRIBUTE_CHANGE_EVENT) attributeChanges.push_back(r.msg->GetUINT(elementid::CallTypeID));
            if (c == &ignores) {
                EXPECT_TRUE(attributeChanges.empty());
                continue;
            }
            ASSERT_EQ((std::vector<uint32_t>{typeID}), attributeChanges);
            const Received* event = First(got, CALL_ATTRIBUTE_CHANGE_EVENT);
            EXPECT_EQ(7601u, event->msg->GetUINT(elementid::ConnectionCallID));
            EXPECT_EQ("4102", Text(*event, elementid::ConnectionDeviceID));
        }
    }
}

// Bodies that lie about a string, the call context or the history are dropped whole with a
// trace naming what did not fit, and change nothing; the next good message is served.
TEST_F(OPCCallMsgTest, LyingBodiesAreDroppedAndTheNextGoodOneServed) {
    auto lyingCreated = [](void (*lie)(CallDataBuilder&)) {
        CallDataBuilder b = CallData(7701);
        lie(b);
        return b.Encode();
    };
    auto lyingUpdate = [](void (*lie)(CallDataBuilder&)) {
        CallDataBuilder b = CallData(7701, true);
        lie(b);
        return b.Encode();
    };
    auto withCount = [](Bytes b, size_t at, uint16_t count) {
        plat::StoreLE16(b.data() + at, count);
        return b;
    };
    const size_t createdANI = 56 + 8 + 8, stateDevice = 20, typeDevice = 16;
    struct Row {
        const char* what;
        OPCType type;
        Bytes lie;
        const char* trace;
    };
    const std::vector<Row> rows = {
        {"created: ANI past the end", CTI_CALL_CREATED_EVENT, withCount(CallData(7701).Encode(), createdANI, 0xFFFF),
         "*** ProcessCallCreated - string at offset 72 runs past the"},
        {"created: ECC past the end", CTI_CALL_CREATED_EVENT, lyingCreated([](CallDataBuilder& b) { b.eccLength = 4000; }),
         "*** ProcessCallCreated - ECC block"},
        {"created: history past the end", CTI_CALL_CREATED_EVENT,
         lyingCreated([](CallDataBuilder& b) { b.historyCount = 3; }), "*** ProcessCallCreated - history signature"},
        {"update: ECC past the end", CTI_CALL_DATA_UPDATE_EVENT,
         lyingUpdate([](CallDataBuilder& b) { b.eccLength = 0xFFFFFFF0; }), "*** ProcessCallDataUpdate - ECC block"},
        {"update: history past the end", CTI_CALL_DATA_UPDATE_EVENT,
         lyingUpdate([](CallDataBuilder& b) {
             b.history = {{"desk", 1}};
             b.historyCount = 0x7FFF;
         }),
         "*** ProcessCallDataUpdate - history signature"},
        {"terminated: device past the end", CTI_CALL_TERMINATED_EVENT,
         withCount(opctest::CallStateBody(kPeriph, 7702, 0, 0, "4102"), stateDevice, 200),
         "*** ProcessCallTerminated - string"},
        {"deactivated: fixed part cut", CTI_CALL_DEACTIVATED_EVENT, Bytes(12, 0), "*** ProcessCallDeactivated - fixed part"},
        {"reactivated: device past the end", CTI_CALL_REACTIVATED_EVENT,
         withCount(opctest::CallStateBody(kPeriph, 7702, 0, 0, "4102"), stateDevice, 9),
         "*** ProcessCallReactivated - string"},
        {"reclassified: destination missing", CTI_CALL_RECLASSIFIED_EVENT,
         [] {
             Bytes b = opctest::CallReclassifiedBody(kPeriph, 7702, 7703, 0, 0, 0, 0, "4102", "4103", "8000");
             b.resize(b.size() - 8);
             return b;
         }(),
         "*** ProcessCallReclassified - string"},
        {"type changed: device past the end", CTI_CALL_TYPE_CHANGED_EVENT,
         withCount(opctest::CallTypeChangedBody(kPeriph, 7702, 0, 27, "4102"), typeDevice, 0xFFFF),
         "*** ProcessCallTypeChangeEvent - string"},
    };
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Call* known = OrdinaryCall(7702, "4102");
        known->ReportCall();
        (void)News(c);
        (void)srvtest::Events::Take();
        Send(row.type, row.lie);
        EXPECT_TRUE(News(c).empty());
        EXPECT_EQ(1u, Traced(row.trace));
        EXPECT_EQ(nullptr, Find(7701));
        EXPECT_EQ(known, Find(7702, 1));
        EXPECT_EQ(-1, known->m_CallTypeID);
        // The next good message of the same kind is served.
        switch (row.type) {
        case CTI_CALL_CREATED_EVENT:
        case CTI_CALL_DATA_UPDATE_EVENT:
            Send(CallData(7701, row.type == CTI_CALL_DATA_UPDATE_EVENT));
            ASSERT_TRUE(Drain());
            EXPECT_NE(nullptr, Find(7701));
            break;
        case CTI_CALL_TYPE_CHANGED_EVENT:
            Send(row.type, opctest::CallTypeChangedBody(kPeriph, 7702, 0, 27, "4102"));
            ASSERT_TRUE(Drain());
            EXPECT_EQ(27, known->m_CallTypeID);
            break;
        case CTI_CALL_RECLASSIFIED_EVENT:
            Send(row.type, opctest::CallReclassifiedBody(kPeriph, 7702, 7703, 0, 0, 0, 0, "4102", "4103", "8000"));
            ASSERT_TRUE(Drain());
            EXPECT_EQ(known, Find(7703, 1));
            break;
        default:
            Send(CTI_CALL_DEACTIVATED_EVENT, opctest::CallStateBody(kPeriph, 7702, 0, 0, "4102"));
            ASSERT_TRUE(Drain());
            EXPECT_TRUE(known->IsDeactivated());
            break;
        }
        Call::RemovePeripheralCalls(kPeriph);
        (void)News(c);
    }
}

// Every CALL_CREATED counts on the trace meter "Application: calls", a dropped one too.
TEST_F(OPCCallMsgTest, EveryCallCreatedIsCountedOnItsMeter) {
    const bool wasEnabled = TraceMetersEnabled() != 0;
    EnableTraceMeters();
    auto count = [] {
        TraceMeterHeader* h = FindTraceMeterHeader(3262, "Application: calls");
        return h != nullptr ? h->m_Counts.grandTotal : 0u;
    };
    const uint32_t before = count();
    Send(CallData(7801));
    Send(CTI_CALL_CREATED_EVENT, Bytes(10, 0));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(before + 2, count());
    if (!wasEnabled) DisableTraceMeters();
}

// A call context that fits the call (variables by ID) but not the event (variables by name)
// goes without values, and with both counts 0 so that they match what the event carries.
TEST_F(OPCCallMsgTest, AContextTheEventCannotCarryGoesWithoutValuesAndCountsZero) {
    Client c(Port());
    ASSERT_GT(Open(c, "uii-a"), 0);
    const std::string prefix = "o.a-rather-long-variable-name-of-the-test-";
    std::vector<std::pair<std::string, std::string>> values;
    for (int32_t i = 0; i < 9; ++i) {
        const std::string name = prefix + std::to_string(i);
        ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(7610 + i, name, 210, 0, 0));
        values.push_back({name, std::string(200, static_cast<char>('a' + i))});
    }
    CallDataBuilder b = CallData(7620, true);
    Call* call = ReportedCall(c, CallData(7620));
    ASSERT_NE(nullptr, call);
    b.ecc = Context(values);
    Send(b);
    const std::vector<Received> got = News(c);
    EXPECT_EQ(9u, ContextOf(call).size()) << "the call keeps its context";
    for (int32_t i = 0; i < 9; ++i) (void)DeleteECCVariableDefinition(7610 + i);
    ASSERT_EQ((std::vector<uint32_t>{CALL_DATA_UPDATE_EVENT}), Types(got));
    EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumNamedVariables));
    EXPECT_EQ(0u, got[0].msg->GetUSHORT(elementid::NumNamedArrays));
    EXPECT_EQ(1u, Traced("CallDataUpdateEventMSG:  Error setting ECC variables with error"));
}

}  // namespace
