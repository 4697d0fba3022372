// Requests the server relays to OPC and OPC's answers, over real client sessions: the result
// codes as the client sees them, the response-time meter, answers for sessions that went or
// came back after a failover, malformed answer bodies; and the session services answered in
// the server (variable registration, refused requests, event reports).
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "parlo/app/resultcodes.h"
#include "parlo/server/meters.h"
#include "peers/opc/opc_wire.h"
#include "tests/parlo/app/callrequests_fixture.h"

namespace calltest {
namespace {

namespace sm = servicemask;
constexpr uint32_t kWatching = sm::ALL_EVENTS | sm::CALL_DATA_UPDATE | sm::CLIENT_CONTROL;

// The result codes as the owner's table lists them: name and the client's status.
TEST(ResultCodes, EachCodeHasItsNameAndStatusAndEveryOtherCodeIsUnknownAnd17) {
    const std::vector<std::tuple<int32_t, const char*, uint32_t>> rows = {
        {0, "OK", 0},
        {-1, "FAIL", 17},
        {-2, "INVALID_PERIPHERAL", 7},
        {-3, "INVALID_AGENT", 8},
        {-4, "INVALID_CALL", 13},
        {-5, "INVALID_GROUP", 72},
        {-6, "UNCONFIGURED_SKILL_GROUP", 72},
        {-7, "UNCONFIGURED_SERVICE", 84},
        {-8, "MISMATCH_SKILL_GROUP", 86},
        {-9, "MISMATCH_SERVICE", 85},
        {-10, "UNCONFIGURED_AGENT_DESK_SETTINGS", 17},
        {-11, "INVALID_DEVICE", 87},
        {-12, "INVALID_MR_DOMAIN", 88},
        {-13, "ECC_CTI_TOO_MUCH_DATA", 73},
    };
    for (const auto& [code, name, status] : rows) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(name, ResultCodeName(code));
        EXPECT_EQ(status, ResultCodeStatus(code));
    }
    for (int32_t code : {1, 3, -14, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ("(?\?UNKNOWN_RESULT_CODE?\?)", ResultCodeName(code));
        EXPECT_EQ(17u, ResultCodeStatus(code));
    }
}

// OPC's answer body as OPC lays it out: InvokeID, ResultCode, [Flags], client InvokeID, then
// the unique instance ID as a padded string.
std::vector<uint8_t> AnswerBody(uint32_t invokeID, int32_t result, std::optional<uint32_t> flags,
                                uint32_t clientInvokeID, const std::string& uii) {
    std::vector<uint8_t> b;
    auto word = [&](uint32_t v) {
        b.resize(b.size() + 4);
        opcpeer::PutLE32(b, b.size() - 4, v);
    };
    word(invokeID);
    word(static_cast<uint32_t>(result));
    if (flags) word(*flags);
    word(clientInvokeID);
    opcpeer::AppendPadded(b, uii);
    return b;
}

// The request types and what OPC answers them with.
struct Relay {
    const char* name;
    uint32_t requestType;
    uint8_t opcRequest, opcAnswer;
    bool flags;          // the answer carries Flags
    uint32_t confType;   // the client's confirmation
};
constexpr Relay kRelease{"release call", RELEASE_CALL_REQ, 32, 33, false, 29};
constexpr Relay kCallData{"set call data", SET_CALL_DATA_REQ, 30, 31, true, 27};
constexpr Relay kAttributes{"device attributes", SET_DEVICE_ATTRIBUTES_REQ, 45, 46, false, 142};
constexpr Relay kPrecall{"pre-call messages", GET_PRECALL_MESSAGES_REG, 86, 87, false, 188};
constexpr Relay kAppData{"application data", SET_APP_DATA_REQ, 41, 42, true, 130};
constexpr Relay kBadCall{"bad call", BAD_CALL_REQ, 47, 48, false, 140};

BaseMSGPtr RequestOf(const Relay& relay, uint32_t invokeID) {
    if (relay.requestType == SET_APP_DATA_REQ) {
        BaseMSGPtr app = catalog::CreateMessage(SET_APP_DATA_REQ);
        app->SetUINT(el::InvokeID, invokeID);
        app->SetINT(el::ApplicationPathID, 3);
        return app;
    }
    BaseMSGPtr m = CallRequestOf(relay.requestType, invokeID);
    auto has = [&](uint32_t id) { return m->FindElement(id, 0, false) != nullptr; };
    for (uint32_t id : {el::CtiCallType, el::CalledPartyDisposition, el::CallingDeviceType, el::SkillGroupPriority})
        if (has(id)) m->SetUSHORT(id, 0);
    for (uint32_t id : {el::CampaignID, el::QueryRuleID, el::ServiceNumber, el::ServiceID, el::SkillGroupID})
        if (has(id)) m->SetUINT(id, 0);
    if (has(el::MRDID)) m->SetINT(el::MRDID, 1);
    if (has(el::CallingDeviceID)) m->SetSTRING(el::CallingDeviceID, "4600");
    return m;
}

class RelayedRequestTest : public CallRequestTest {
protected:
    static int32_t SessionIDOf(const std::string& uii) {
        SessionProtocol* master = SessionProtocol::Master();
        if (master == nullptr) return -1;
        LockGuard<CTILockObject> hold(master->SessionLock(), "test");
        SessionProtocol* s = SessionProtocol::FindSessionByUniqueInstanceID(uii);
        return s != nullptr ? s->GetSessionID() : -1;
    }
    // An open session with that unique instance ID; its SessionID.
    int32_t OpenWith(Client& c, uint32_t services, const char* clientID, const std::string& uii) {
        auto open = sesstest::OpenReq(1, 30, services, clientID);
        open->SetSTRING(el::UniqueInstanceID, uii);
        EXPECT_TRUE(c.Send(*open));
        EXPECT_EQ(kOpenConf, c.Read().type);
        return SessionIDOf(uii);
    }
    // Sends the request and reads back the OPC request it became.
    opcpeer::ServerRequest Relayed(Client& c, const Relay& relay, uint32_t invokeID) {
        EXPECT_TRUE(c.Send(*RequestOf(relay, invokeID)));
        opcpeer::ServerRequest r;
        opclinktest::Sent sent;
        if (!capture_->WaitFor(relay.opcRequest, &sent)) {
            ADD_FAILURE() << "no OPC request " << int(relay.opcRequest);
            return r;
        }
        std::string error;
        EXPECT_TRUE(opcpeer::ReadServerRequest(relay.opcRequest, sent.payload.data() + 4, sent.payload.size() - 4, &r,
                                               &error))
            << error;
        return r;
    }
    static uint32_t Field(const opcpeer::ServerRequest& r, const char* name) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(r.Number(name, &v)) << name;
        return v;
    }
    int32_t OPCResponseMin() { return server_->GetMeter(meterindex::OPCResponseMin); }
};

// Each relayed request's answer reaches its client as the result code says, after the time
// OPC took (meter 39), and the record goes.
TEST_F(RelayedRequestTest, AnswersReachTheClientAsTheirResultCodesSay) {
    Client c(Port());
    const int32_t session = OpenWith(c, kWatching, "relay", "uii-r");
    ASSERT_GT(session, 0);
    (void)capture_->Take();
    server_->ResetMeters();
    const int live = OPCReq::CountLive();
    struct Case {
        Relay relay;
        int32_t result;
        uint32_t flags;
        uint32_t type;    // the answer's type
        uint32_t status;  // FAILURE_CONF's
    };
    const std::vector<Case> cases = {
        {kRelease, -6, 0, kFailureConf, 72},       {kRelease, -10, 0, kFailureConf, 17},
        {kRelease, 3, 0, kFailureConf, 17},        {kRelease, 0, 0, kRelease.confType, 0},
        {kCallData, -4, 0, kFailureConf, 13},      {kCallData, 0, 1, kFailureConf, 14},
        {kCallData, INT_MIN, 0, kFailureConf, 17}, {kCallData, 0, 0, kCallData.confType, 0},
        {kAttributes, -13, 0, kFailureConf, 73},   {kAttributes, 0, 0, kAttributes.confType, 0},
        {kAppData, -7, 0, kFailureConf, 17},       {kAppData, 0, 2, kFailureConf, 14},
        {kAppData, 0, 0, kAppData.confType, 0},
        // The pre-call and bad-call answers confirm whatever their result.
        {kPrecall, -1, 0, kPrecall.confType, 0},   {kPrecall, 0, 0, kPrecall.confType, 0},
        {kBadCall, -1, 0, kBadCall.confType, 0},   {kBadCall, 0, 0, kBadCall.confType, 0},
    };
    uint32_t invokeID = 700;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.relay.name) + " " + std::to_string(k.result));
        const opcpeer::ServerRequest sent = Relayed(c, k.relay, ++invokeID);
        EXPECT_EQ(invokeID, Field(sent, "ClientInvokeID"));
        clock_.AdvanceMs(250);
        Inject(k.relay.opcAnswer,
               AnswerBody(Field(sent, "InvokeID"), k.result, k.relay.flags ? std::optional<uint32_t>(k.flags) : std::nullopt,
                          invokeID, "uii-r"));
        const Received got = c.Read();
        EXPECT_EQ(k.type, got.type);
        ASSERT_NE(nullptr, got.msg);
        EXPECT_EQ(invokeID, got.msg->GetUINT(el::InvokeID));
        if (k.type == kFailureConf) EXPECT_EQ(k.status, got.msg->GetUINT(el::Status));
        EXPECT_TRUE(testsupport::WaitFor([&] { return OPCReq::CountLive() == live; }));
    }
    EXPECT_EQ(250, OPCResponseMin());
}

// An answer for a session that is gone is dropped and its record released, the time
// metered; an answer whose record is gone (after a failover) reaches the live session its
// unique instance ID names, unmetered; an answer for neither is only traced.
TEST_F(RelayedRequestTest, AnswersOfClosedSessionsGoAndFailoverAnswersFindTheirSession) {
    Client a(Port());
    ASSERT_GT(OpenWith(a, kWatching, "stays", "uii-a"), 0);
    server_->ResetMeters();
    const int live = OPCReq::CountLive();
    // A session that went without its records going with it (its close releases them).
    OPCReq* orphan = OPCReq::Allocate(999, 31, 0x7FFF0000);
    orphan->SendTime = orphan->ReceiveTime = plat::FileTimeNow();
    clock_.AdvanceMs(120);
    Inject(33, AnswerBody(0x7FFF0000, 0, std::nullopt, 31, "uii-gone"));
    // After a failover: no record, but the unique instance ID of a live session.
    Inject(33, AnswerBody(0x7FFF0001, -4, std::nullopt, 77, "uii-a"));
    Inject(31, AnswerBody(0x7FFF0002, 0, 0, 78, "uii-a"));
    // Neither a record nor a session.
    Inject(46, AnswerBody(0x7FFF0003, 0, std::nullopt, 79, "uii-nobody"));
    const std::vector<Received> got = Until(a, Fence());
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kFailureConf, got[0].type);
    EXPECT_EQ(77u, got[0].msg->GetUINT(el::InvokeID));
    EXPECT_EQ(13u, got[0].msg->GetUINT(el::Status));
    EXPECT_EQ(kCallData.confType, got[1].type);
    EXPECT_EQ(78u, got[1].msg->GetUINT(el::InvokeID));
    EXPECT_TRUE(testsupport::WaitFor([&] { return OPCReq::CountLive() == live; }));
    // Only the closed session's answer had a time to measure.
    EXPECT_EQ(120, OPCResponseMin());
    EXPECT_EQ(1u, srvtest::Events::CountText(
                      srvtest::Events::Take(),
                      "*** ProcessSetDeviceAttributesResponse: No pending request with uniqueID 0x7fff0003 "
                      "clientInvokeID 0x4f ***"));
}

// Answer bodies that end before their fixed part or whose text runs past their end are
// dropped with a trace; the record they would have answered stays, and the good answer
// after them is still delivered.
TEST_F(RelayedRequestTest, MalformedAnswerBodiesAreDroppedAndTheServerKeepsAnswering) {
    Client c(Port());
    ASSERT_GT(OpenWith(c, kWatching, "relay", "uii-m"), 0);
    (void)srvtest::Events::Take();
    for (const Relay& relay : {kRelease, kCallData, kAttributes, kPrecall, kAppData, kBadCall}) {
        SCOPED_TRACE(relay.name);
        const uint32_t opcInvokeID = Field(Relayed(c, relay, 900), "InvokeID");
        const std::optional<uint32_t> flags = relay.flags ? std::optional<uint32_t>(0) : std::nullopt;
        const std::vector<uint8_t> good = AnswerBody(opcInvokeID, 0, flags, 900, "uii-m");
        std::vector<uint8_t> lying = good;
        lying[relay.flags ? 16 : 12] = 200;  // the text claims 200 characters
        const std::vector<std::vector<uint8_t>> bad = {
            {},
            std::vector<uint8_t>(good.begin(), good.begin() + (relay.flags ? 15 : 11)),
            std::vector<uint8_t>(good.begin(), good.begin() + (relay.flags ? 16 : 12)),
            lying,
        };
        const int live = OPCReq::CountLive();
        for (const auto& body : bad) Inject(relay.opcAnswer, body);
        Inject(relay.opcAnswer, good);
        const Received got = c.Read();
        EXPECT_EQ(relay.confType, got.type);
        EXPECT_TRUE(testsupport::WaitFor([&] { return OPCReq::CountLive() == live - 1; }));
        EXPECT_EQ(bad.size(), srvtest::Events::CountText(srvtest::Events::Take(), "malformed body dropped"));
    }
    // The persistent-data answer is only traced, a short one dropped.
    Inject(11, {7, 0, 0, 0, 0, 16, 0, 0});
    Inject(11, {7, 0, 0});
    (void)Until(c, Fence());
    const auto events = srvtest::Events::Take();
    EXPECT_EQ(1u, srvtest::Events::CountText(events, "ProcessGetPersistentDataResponse - UNSUPPORTED Handle:7 NumBytes:4096"));
    EXPECT_EQ(1u, srvtest::Events::CountText(events, "malformed body dropped"));
}

// What reaches OPC: the skill-group word of the device attributes, the unknown call relayed
// with the client's values, UserToUser cut to 130 bytes, an absent text as the marker; and
// the refusals, which send nothing.
TEST_F(RelayedRequestTest, RequestsCarryTheirFieldsAndRefusalsSendNothing) {
    Client c(Port()), monitor(Port());
    ASSERT_GT(OpenWith(c, kWatching, "relay", "uii-f"), 0);
    ASSERT_GT(OpenWith(monitor, sm::ALL_EVENTS, "monitor", "uii-g"), 0);
    (void)capture_->Take();

    for (const auto& [number, priority, word] : std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{
             {5, 3, 0x03000005}, {0xFFFFFFFF, 3, 0xFFFFFFFF}, {0x01234567, 0, 0x00234567}}) {
        BaseMSGPtr m = RequestOf(kAttributes, 11);
        m->SetUINT(el::SkillGroupNumber, number);
        m->SetUSHORT(el::SkillGroupPriority, priority);
        ASSERT_TRUE(c.Send(*m));
        opclinktest::Sent sent;
        ASSERT_TRUE(capture_->WaitFor(45, &sent));
        opcpeer::ServerRequest r;
        std::string error;
        ASSERT_TRUE(opcpeer::ReadServerRequest(45, sent.payload.data() + 4, sent.payload.size() - 4, &r, &error));
        EXPECT_EQ(word, Field(r, "SkillGroupAndPri"));
    }

    BaseMSGPtr data = RequestOf(kCallData, 12);
    std::vector<uint8_t> u2u(200, 'u');
    data->SetUNSPEC(el::UserToUserField, u2u.data(), static_cast<int>(u2u.size()));
    ASSERT_TRUE(c.Send(*data));
    opclinktest::Sent sent;
    ASSERT_TRUE(capture_->WaitFor(30, &sent));
    opcpeer::ServerRequest r;
    std::string error;
    ASSERT_TRUE(opcpeer::ReadServerRequest(30, sent.payload.data() + 4, sent.payload.size() - 4, &r, &error)) << error;
    std::string text;
    EXPECT_TRUE(r.String("UserToUser", &text));
    EXPECT_EQ(std::string(130, 'u'), text);
    EXPECT_TRUE(r.String("ANI", &text));
    EXPECT_EQ("\xFF", text);
    EXPECT_TRUE(r.String("ConnectionDeviceID", &text));
    EXPECT_EQ("7777", text);
    EXPECT_EQ(9999u, Field(r, "CallID"));
    EXPECT_EQ(0u, Field(r, "Srch"));

    // Without CALL_DATA_UPDATE: 12 (the application data is relayed all the same).
    for (const Relay& relay : {kRelease, kCallData, kAttributes, kBadCall}) {
        SCOPED_TRACE(relay.name);
        ExpectRefused(monitor, RequestOf(relay, 13), kFailureConf, 12);
        EXPECT_TRUE(capture_->Take(relay.opcRequest).empty());
    }
    ASSERT_TRUE(monitor.Send(*RequestOf(kAppData, 14)));
    ASSERT_TRUE(capture_->WaitFor(41, nullptr));
    // A calling device type outside 0, 70, 71 and 78: 27.
    BaseMSGPtr badType = RequestOf(kAttributes, 15);
    badType->SetUSHORT(el::CallingDeviceType, 72);
    ExpectRefused(c, std::move(badType), kFailureConf, 27);
}

// The services answered in the server, called through the dispatch table as the session
// layer would: the refused requests, the variables a session registers, its event reports.
TEST_F(RelayedRequestTest, SessionServicesAnswerInTheServer) {
    Client control(Port()), watch(Port());
    const int32_t withControl = OpenWith(control, kWatching, "control", "uii-c");
    const int32_t without = OpenWith(watch, sm::ALL_EVENTS, "watch", "uii-w");
    ASSERT_GT(withControl, 0);
    ASSERT_GT(without, 0);
    auto run = [&](int32_t sessionID, BaseMSGPtr msg) {
        const CTIApplication::ClientRow* row = CTIApplication::FindClientRow(static_cast<int32_t>(msg->GetMsgType()));
        ASSERT_NE(nullptr, row);
        (app_.get()->*(row->function))(sessionID, std::move(msg), 0);
    };
    // The refused requests read only the InvokeID: any decoded message with one stands in.
    for (int32_t type : {66, 68, 70, 72, 74, 76, 80, 87, 89}) {
        SCOPED_TRACE(type);
        const CTIApplication::ClientRow* row = CTIApplication::FindClientRow(type);
        ASSERT_NE(nullptr, row);
        EXPECT_EQ(CTIApplication::RowState::Built, row->state);
        for (const auto& [sessionID, client, code] :
             {std::tuple{withControl, &control, 8u}, std::tuple{without, &watch, 10u}}) {
            auto stand = std::make_unique<HeartbeatReqMSG>();
            stand->SetUINT(el::InvokeID, static_cast<uint32_t>(type));
            (app_.get()->*(row->function))(sessionID, std::move(stand), 0);
            const Received got = client->Read();
            EXPECT_EQ(kControlFailureConf, got.type);
            ASSERT_NE(nullptr, got.msg);
            EXPECT_EQ(static_cast<uint32_t>(type), got.msg->GetUINT(el::InvokeID));
            EXPECT_EQ(code, got.msg->GetUSHORT(el::FailureCode));
        }
    }

    // A mask beyond the ten call variables: 69.
    BaseMSGPtr mask = catalog::CreateMessage(REGISTER_VARIABLES_REQ);
    mask->SetUINT(el::InvokeID, 21);
    mask->SetUSHORT(el::CallVariableMask, 0x0400);
    run(withControl, std::move(mask));
    Received got = control.Read();
    EXPECT_EQ(kFailureConf, got.type);
    EXPECT_EQ(69u, got.Status());
    // Two names, the first not configured: the second is registered, the answer is 67.
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9101, "rv.missing", 10, 0, 0));
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(9102, "rv.known", 10, 0, 0));
    BaseMSGPtr names = catalog::CreateMessage(REGISTER_VARIABLES_REQ);
    names->SetUINT(el::InvokeID, 22);
    names->SetUSHORT(el::CallVariableMask, 0x03FF);
    names->SetUSHORT(el::NumNamedVariables, 2);
    ASSERT_EQ(0, names->SetECC(el::ExpandedCallContxt, "rv.missing", ""));
    ASSERT_EQ(0, names->SetECC(el::ExpandedCallContxt, "rv.known", ""));
    ASSERT_EQ(ECC_SUCCESS, DeleteECCVariableDefinition(9101));
    run(withControl, std::move(names));
    got = control.Read();
    EXPECT_EQ(kFailureConf, got.type);
    EXPECT_EQ(67u, got.Status());
    std::vector<std::string> registered;
    app_->GetECCVariableClients(9102, registered);
    EXPECT_EQ((std::vector<std::string>{"control"}), registered);
    BaseMSGPtr fine = catalog::CreateMessage(REGISTER_VARIABLES_REQ);
    fine->SetUINT(el::InvokeID, 23);
    fine->SetUSHORT(el::CallVariableMask, 0x03FF);
    run(withControl, std::move(fine));
    got = control.Read();
    EXPECT_EQ(111u, got.type);
    ASSERT_NE(nullptr, got.msg);
    EXPECT_EQ(23u, got.msg->GetUINT(el::InvokeID));
    (void)DeleteECCVariableDefinition(9102);

    // The client's own count report, over the socket.
    ClientEventReportReqMSG report;
    report.SetUINT(el::InvokeID, 24);
    report.SetUSHORT(el::ObjectState, 0);
    report.SetSTRING(el::ObjectName, "HARNIX_NUM_CLIENTS");
    report.SetSTRING(el::CTIText, "12");
    ASSERT_TRUE(watch.Send(report));
    got = watch.Read();
    EXPECT_EQ(33u, got.type);
    ASSERT_NE(nullptr, got.msg);
    EXPECT_EQ(24u, got.msg->GetUINT(el::InvokeID));
    const ClientCB* record = ClientCB::Find(without);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(12, record->GetHARNIXNumClients());

    // Pre-call messages need an agent-mode or watching session: 12.
    Client plain(Port());
    ASSERT_GT(OpenWith(plain, sm::CLIENT_MONITOR, "plain", "uii-p"), 0);
    ExpectRefused(plain, RequestOf(kPrecall, 25), kFailureConf, 12);
    EXPECT_TRUE(capture_->Take(86).empty());
}

// OPC's legacy pre-call event as OPC lays it out: the five words, fifteen strings, the ECC.
std::vector<uint8_t> PreCallBody(uint32_t day, uint32_t callID, uint32_t sequence, const std::string& variable,
                                 const std::vector<uint8_t>& ecc) {
    std::vector<uint8_t> b;
    auto word = [&](uint32_t v) {
        b.resize(b.size() + 4);
        opcpeer::PutLE32(b, b.size() - 4, v);
    };
    for (uint32_t v : {day, callID, sequence, 61u, 62u}) word(v);
    for (const char* t : {"route-9", "5551000", "u2u", "8000", ""}) opcpeer::AppendPadded(b, t);
    opcpeer::AppendPadded(b, variable);
    for (int i = 2; i <= 10; ++i) opcpeer::AppendPadded(b, "");
    word(static_cast<uint32_t>(ecc.size()));
    b.insert(b.end(), ecc.begin(), ecc.end());
    b.resize((b.size() + 3) & ~size_t{3}, 0);
    return b;
}

// The event reaches the all-events sessions only: call variables cut to 40 characters, no
// router call key when it is 0, 0, 0 (the words the message requires as zeros), the call
// context by name.
TEST_F(RelayedRequestTest, TheLegacyPreCallEventReachesTheAllEventsSessions) {
    Client all(Port()), other(Port());
    ASSERT_GT(OpenWith(all, sm::ALL_EVENTS, "all", "uii-e"), 0);
    ASSERT_GT(OpenWith(other, sm::CLIENT_MONITOR, "other", "uii-o"), 0);
    ContextVariables context(9201, "pc.");
    ExpandedCallContext ecc;
    ASSERT_EQ(0, ecc.SetScalarValue("pc.color", "blue"));
    int32_t size = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(0, ecc.GetECCBindata(size, data));
    const std::vector<uint8_t> block(data, data + size);

    Inject(88, PreCallBody(0, 0, 0, std::string(55, 'v'), {}));
    Inject(88, PreCallBody(151, 152, 153, "short", block));
    const std::string fence = Fence();
    const std::vector<Received> got = Until(all, fence);
    ASSERT_EQ(2u, got.size());
    for (const Received& r : got) EXPECT_EQ(189u, r.type);
    BaseMSG& first = *got[0].msg;
    EXPECT_EQ(std::string(40, 'v'), first.GetSTRING(el::CallVariable1));
    // A key of 0, 0, 0 is none: the message's required words go as zeros, no sequence number.
    EXPECT_EQ(0u, first.GetUINT(el::RouterCallKeyDay));
    EXPECT_EQ(0u, first.GetUINT(el::RouterCallKeyCallID));
    EXPECT_EQ(0, first.Present(el::RouterCallKeySequenceNum));
    EXPECT_EQ(0, first.Present(el::CEDField));
    EXPECT_STREQ("route-9", first.GetSTRING(el::RouteSelected));
    EXPECT_STREQ("8000", first.GetSTRING(el::DialedNumberField));
    EXPECT_EQ(61u, first.GetUINT(el::PreCallInvokeID));
    EXPECT_EQ(62u, first.GetUINT(el::FltCallTypeID));
    EXPECT_EQ(0u, first.GetUSHORT(el::NumNamedVariables));
    BaseMSG& second = *got[1].msg;
    EXPECT_EQ(151u, second.GetUINT(el::RouterCallKeyDay));
    EXPECT_EQ(152u, second.GetUINT(el::RouterCallKeyCallID));
    EXPECT_EQ(153u, second.GetUINT(el::RouterCallKeySequenceNum));
    EXPECT_EQ(1u, second.GetUSHORT(el::NumNamedVariables));
    std::string value;
    EXPECT_TRUE(second.GetECC(el::ExpandedCallContxt, "pc.color", value));
    EXPECT_EQ("blue", value);
    for (const Received& r : Until(other, fence)) EXPECT_NE(189u, r.type);
}

}  // namespace
}  // namespace calltest
