// Agent reporting end to end inside one process: real client sessions on loopback, OPC's side
// the link's captured output (read back with the stand-in's own ARM reader, an independent
// transcription of the layouts) and ARM messages injected into the application's queue.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/msgclass.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/statuscodes.h"
#include "opcmsg/armapppath.h"
#include "parlo/model/agent.h"
#include "peers/opc/arm_wire.h"
#include "tests/parlo/arm_requests.h"
#include "tests/parlo/app/csta_app_fixture.h"

namespace {

namespace el = elementid;
using cstatest::Bytes;
using cstatest::CSTAAppTest;
using opcpeer::ArmLayout;
using opcpeer::ArmMessage;
using opcpeer::ArmRole;
using opcpeer::FindArmLayout;

constexpr uint32_t kAgentReporting = 0x400;
constexpr int32_t kPath = 33;
constexpr int32_t kPeriph = 5000;
constexpr int32_t kAgentSTID = 4401;
constexpr const char* kAgentID = "2201";
constexpr uint32_t kFailureConf = FAILURE_CONF, kFailureEvent = FAILURE_EVENT;

class ARMTest : public CSTAAppTest {
protected:
    void SetUp() override {
        CSTAAppTest::SetUp();
        MDSIO::SetServerActive(1);
    }
    void TearDown() override {
        Agent::RemoveAgent(-1, "");
        CSTAAppTest::TearDown();
    }

    // An ARM or ACMI message as OPC sends it (ServerNumber word first) into the queue.
    void InjectARM(uint8_t type, const ArmMessage& m) {
        std::vector<uint8_t> body;
        std::string error;
        ASSERT_TRUE(opcpeer::WriteArm(*FindArmLayout(type), m, &body, &error)) << error;
        Bytes payload(4, 0);
        payload.insert(payload.end(), body.begin(), body.end());
        InjectPayload(type, payload);
    }
    // Opens a session with `services` on application path `path`, answering its path request
    // with (MRDID, PeripheralID) members; -1 when the open failed.
    int32_t OpenARM(sesstest::Client& c, const std::string& uii, uint32_t services = kAgentReporting,
                    const char* signature = nullptr, std::vector<std::pair<uint32_t, uint32_t>> members = {
                                                         {5, kPeriph}, {6, kPeriph}, {7, kPeriph}}) {
        auto open = sesstest::OpenReq(1, 30, services, uii.c_str());
        open->SetSTRING(el::UniqueInstanceID, uii);
        open->SetINT(el::ApplicationPathID, kPath);
        if (signature != nullptr) open->SetSTRING(el::ClientSignature, signature);
        if (!c.Send(*open)) return -1;
        opclinktest::Sent up;
        if (!capture_->WaitFor(98, &up)) return -1;
        const ArmLayout& l = *FindArmLayout(99);
        ArmMessage resp = opcpeer::NewArmMessage(l);
        resp.SetWord(0, up.Word(1));      // InvokeID
        resp.SetWord(8, kPath);           // ApplicationPathID
        resp.SetWord(12, up.Word(3));     // SessionID
        resp.fixed[16] = static_cast<uint8_t>(up.Word(4) & 0xFF);  // side
        for (const auto& p : members) resp.list.push_back(p.first);
        for (const auto& p : members) resp.list.push_back(p.second);
        InjectARM(99, resp);
        if (c.Read().type != cstatest::kOpenConfType) return -1;
        return SessionIDOf(uii);
    }
    // The next message of `type` the link sent to OPC, read with the stand-in's reader.
    ArmMessage ToOPC(uint8_t type) {
        opclinktest::Sent s;
        ArmMessage m;
        if (!capture_->WaitFor(type, &s)) {
            ADD_FAILURE() << "no ARM type " << int(type) << " reached OPC";
            return m;
        }
        std::string error;
        EXPECT_TRUE(opcpeer::ReadArm(*FindArmLayout(type), s.payload.data() + 4, s.payload.size() - 4, &m, &error))
            << error;
        return m;
    }
    // ARM and ACMI messages the link sent so far (every other type left out).
    size_t ARMSent() {
        size_t n = 0;
        for (const opclinktest::Sent& s : capture_->Take())
            if (FindArmLayout(s.type) != nullptr) ++n;
        return n;
    }
    // The next message the client got, other than fences.
    static sesstest::Received Next(sesstest::Client& c) {
        for (;;) {
            sesstest::Received r = c.Read();
            const char* text = r.type == cstatest::kSystemEventType ? r.msg->GetSTRING(el::CTIText) : nullptr;
            if (text == nullptr || std::string(text).rfind("fence ", 0) != 0) return r;
        }
    }
    static Agent* NewAgent(int32_t stid = kAgentSTID, const char* agentID = kAgentID) {
        return new Agent(kPeriph, 30, stid, 0, agentID, "", nullptr, false);
    }
};

BaseMSGPtr ARMRequest(uint32_t type, uint32_t invokeID) {
    return armtest::ARMRequest(type, invokeID, kAgentSTID, kPath);
}
using armtest::kRelays;

// Each of the thirty: a request carries a new OPC invoke ID with the client's in
// ClientInvokeID and leaves a record with both times; an indication carries the client's in
// both; the session's ID and unique instance ID where the message has them; the texts the
// client left out as the marker, and no ECC without named variables.
TEST_F(ARMTest, EachMessageReachesOPCWithItsIdsAndTheSessionsInstance) {
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-relay");
    ASSERT_GT(session, 0);
    uint32_t invokeID = 0x100;
    for (const auto& [ctiType, armType] : kRelays) {
        SCOPED_TRACE(ctiType);
        const ArmLayout& l = *FindArmLayout(armType);
        ++invokeID;
        BaseMSGPtr request = ARMRequest(ctiType, invokeID);
        ASSERT_TRUE(c.Send(*request));
        const ArmMessage m = ToOPC(armType);
        if (l.uii) {
            EXPECT_EQ("arm-relay", m.uniqueInstanceID);
        }
        if (l.sessionAt >= 0) {
            EXPECT_EQ(static_cast<uint32_t>(session), m.Word(l.sessionAt));
        }
        if (l.clientAt >= 0) {
            EXPECT_EQ(invokeID, m.Word(l.clientAt));
        }
        if (l.role == ArmRole::kRequest) {
            EXPECT_NE(invokeID, m.Word(l.invokeAt));
            const OPCReq* record = OPCReq::Find(m.Word(l.invokeAt));
            ASSERT_NE(nullptr, record) << "the request's record";
            EXPECT_EQ(session, record->SessionID);
            EXPECT_EQ(invokeID, record->ClientInvokeID);
            EXPECT_NE(0u, record->ReceiveTime);
            EXPECT_NE(0u, record->SendTime);
        } else if (l.invokeAt >= 0) {
            EXPECT_EQ(invokeID, m.Word(l.invokeAt));
        }
        if (l.texts == 13) {
            for (const std::string& t : m.texts) {
                EXPECT_EQ("\xFF", t);
            }
            EXPECT_EQ(0, m.eccSize);
        }
    }
    EXPECT_EQ(0u, ARMSent());
}

// The session's path goes with the login and the tasks request; the session's ALL_TASK_EVENTS
// asks for the tasks in every MRD; a logout passes disposition 65 on and turns any other into
// 40; an application task without XferInWhileLoggedOut sends 0.
TEST_F(ARMTest, FieldsTheServerWorksOut) {
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-fields", kAgentReporting | 0x800);
    ASSERT_GT(session, 0);
    BaseMSGPtr login = ARMRequest(MEDIA_LOGIN_REQ, 1);
    ASSERT_TRUE(c.Send(*login));
    EXPECT_EQ(static_cast<uint32_t>(kPath), ToOPC(49).Word(28));
    BaseMSGPtr tasks = ARMRequest(AGENT_TASKS_REQUEST_EVENT, 2);
    ASSERT_TRUE(c.Send(*tasks));
    const ArmMessage t = ToOPC(116);
    EXPECT_EQ(static_cast<uint32_t>(kPath), t.Word(8));
    EXPECT_EQ(1u, t.Word(12));

    const struct {
        bool present;
        uint16_t given;
        uint32_t sent;
    } logouts[] = {{true, 65, 65}, {true, 64, 40}, {false, 0, 40}};
    for (const auto& k : logouts) {
        BaseMSGPtr logout = ARMRequest(MEDIA_LOGOUT_IND, 3);
        if (k.present) logout->SetUSHORT(el::FltZURDisposition, k.given);
        logout->SetUSHORT(el::FltApplicationDisposition, 9);
        ASSERT_TRUE(c.Send(*logout));
        EXPECT_EQ(k.sent | (9u << 16), ToOPC(51).Word(20)) << k.given;
    }
    BaseMSGPtr offer = ARMRequest(OFFER_APPLICATION_TASK_REQ, 4);
    offer->SetSTRING(el::ScriptSelector, "");
    offer->SetSTRING(el::CallVariable3, "v3");
    ASSERT_TRUE(c.Send(*offer));
    const ArmMessage o = ToOPC(59);
    EXPECT_EQ(0u, o.Word(36));
    EXPECT_EQ("", o.texts[0]) << "an empty text is sent as it is";
    EXPECT_EQ("\xFF", o.texts[1]);
    EXPECT_EQ("v3", o.texts[5]);
}

// The refusals answer once and send nothing to OPC.
TEST_F(ARMTest, RefusalsAnswerOnceAndSendNothing) {
    NewAgent()->SetAgentMRDState(5, 3);
    sesstest::Client plain(Port());
    const int32_t plainSession = Open(plain, "arm-plain");
    ASSERT_GT(plainSession, 0);
    sesstest::Client arm(Port());
    ASSERT_GT(OpenARM(arm, "arm-refused"), 0);
    struct Case {
        const char* what;
        sesstest::Client* client;
        BaseMSGPtr msg;
        uint32_t answer, status;
    };
    BaseMSGPtr endTask = ARMRequest(END_TASK_IND, 21);
    endTask->SetUSHORT(el::ZURDisposition, 36);
    BaseMSGPtr unknownAgent = ARMRequest(MAKE_AGENT_NOT_READY_REQ, 22);
    unknownAgent->SetINT(el::Reason, 50045);
    unknownAgent->SetINT(el::ZURAgentID, 9999);
    BaseMSGPtr otherPath = ARMRequest(SET_APP_PATH_DATA_IND, 23);
    otherPath->SetINT(el::ApplicationPathID, kPath + 1);
    Case cases[] = {
        {"no AGENT_REPORTING: a request", &plain, ARMRequest(MEDIA_LOGIN_REQ, 11), kFailureConf, 12},
        {"no AGENT_REPORTING: an indication", &plain, ARMRequest(OFFER_TASK_IND, 12), kFailureConf, 12},
        {"no AGENT_REPORTING: task init indication", &plain, ARMRequest(TASK_INIT_IND, 13), kFailureEvent, 12},
        {"no AGENT_REPORTING: task init request", &plain, ARMRequest(TASK_INIT_REQ, 14), kFailureEvent, 12},
        {"end task with disposition 36", &arm, std::move(endTask), kFailureConf, E_CTI_INVALID_EVENT_CAUSE},
        {"reason 50045 of an unknown agent", &arm, std::move(unknownAgent), kFailureConf, E_CTI_INVALID_AGENT_DATA},
        {"another path's data", &arm, std::move(otherPath), FAILURE_RESP, E_CTI_BAD_MESSAGE_FORMAT},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(k.client->Send(*k.msg));
        sesstest::Received r = Next(*k.client);
        ASSERT_EQ(k.answer, r.type);
        if (k.answer == FAILURE_RESP) {
            EXPECT_EQ(23u, r.msg->GetUINT(el::InvokeID));
            EXPECT_EQ(k.status, r.msg->GetUINT(el::ARMStatus));
            EXPECT_EQ(static_cast<uint32_t>(SET_APP_PATH_DATA_IND), r.msg->GetUINT(el::Type));
        } else {
            EXPECT_EQ(k.status, r.msg->GetUINT(el::Status));
        }
        if (k.answer == kFailureConf) {
            EXPECT_EQ(k.msg->GetUINT(el::InvokeID), r.msg->GetUINT(el::InvokeID));
        }
        EXPECT_EQ(0u, ARMSent());
    }
    // The tasks request of a session without the service gets its begin and end at once.
    ASSERT_TRUE(plain.Send(*ARMRequest(AGENT_TASKS_REQUEST_EVENT, 15)));
    sesstest::Received begin = Next(plain), end = Next(plain);
    EXPECT_EQ(static_cast<uint32_t>(AGENT_TASKS_BEGIN_EVENT), begin.type);
    ASSERT_EQ(static_cast<uint32_t>(AGENT_TASKS_END_EVENT), end.type);
    EXPECT_EQ(0u, end.msg->GetUINT(el::ARMStatus));
    EXPECT_EQ(kAgentSTID, end.msg->GetINT(el::ZURAgentID));
    EXPECT_EQ(0u, ARMSent());
}

// A call context that does not merge refuses the request before its record is made.
TEST_F(ARMTest, AContextThatDoesNotMergeLeavesNoRecord) {
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(7601, "a.list", 10, 2, 1));
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-ecc");
    ASSERT_GT(session, 0);
    const int live = OPCReq::CountLive();
    BaseMSGPtr offer = ARMRequest(OFFER_APPLICATION_TASK_REQ, 31);
    ASSERT_EQ(0, offer->SetECC(el::ExpandedCallContxt, "a.list", 5, "x"));  // past the array's end
    offer->SetUSHORT(el::NumNamedArrays, 1);
    ASSERT_TRUE(c.Send(*offer));
    sesstest::Received r = Next(c);
    EXPECT_EQ(kFailureConf, r.type);
    EXPECT_NE(0u, r.Status());
    EXPECT_EQ(live, OPCReq::CountLive());
    EXPECT_EQ(0u, ARMSent());

    // One that merges travels with the request.
    BaseMSGPtr good = ARMRequest(START_APPLICATION_TASK_REQ, 32);
    ASSERT_EQ(0, good->SetECC(el::ExpandedCallContxt, "a.list", 1, "y"));
    good->SetUSHORT(el::NumNamedArrays, 1);
    ASSERT_TRUE(c.Send(*good));
    const ArmMessage m = ToOPC(62);
    EXPECT_GT(m.eccSize, 0);
    (void)DeleteECCVariableDefinition(7601);
}

// Reason 50045 of a known agent is answered here with status 0 and associates the session
// with the path's MRDs where the agent is neither logged out nor unknown; a second session's
// association takes the MRD from the first.
TEST_F(ARMTest, NotReadyAnsweredHereAssociatesAndTheNewestSessionWins) {
    Agent* agent = NewAgent();
    agent->SetAgentMRDState(5, 3);   // in the path, ready
    agent->SetAgentMRDState(6, 1);   // in the path, logged out
    agent->SetAgentMRDState(9, 3);   // not in the path
    sesstest::Client first(Port()), second(Port());
    const int32_t one = OpenARM(first, "arm-one");
    const int32_t two = OpenARM(second, "arm-two");
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    for (auto* c : {&first, &second}) {
        BaseMSGPtr notReady = ARMRequest(MAKE_AGENT_NOT_READY_REQ, 41);
        notReady->SetINT(el::Reason, 50045);
        ASSERT_TRUE(c->Send(*notReady));
        sesstest::Received r = Next(*c);
        ASSERT_EQ(static_cast<uint32_t>(MAKE_AGENT_NOT_READY_RESP), r.type);
        EXPECT_EQ(41u, r.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(0u, r.msg->GetUINT(el::ARMStatus));
    }
    EXPECT_EQ(0u, ARMSent());
    EXPECT_EQ(two, agent->GetAssociateNonVoiceSessionID(5));
    EXPECT_EQ(-1, agent->GetAssociateNonVoiceSessionID(6));
    EXPECT_EQ(-1, agent->GetAssociateNonVoiceSessionID(9));
    auto mrdsOf = [](int32_t session) {
        std::vector<int32_t> mrds;
        for (const auto& e : ClientCB::Find(session)->GetAssociatedAgents())
            if (e->AgentID == kAgentID) mrds = e->MRDIDs;
        return mrds;
    };
    EXPECT_TRUE(mrdsOf(one).empty()) << "taken over by the newer session";
    EXPECT_EQ(std::vector<int32_t>{5}, mrdsOf(two));

    // A logout undoes it on both sides.
    ASSERT_TRUE(second.Send(*ARMRequest(MEDIA_LOGOUT_IND, 42)));
    (void)ToOPC(51);
    EXPECT_TRUE(testsupport::WaitFor([&] { return agent->GetAssociateNonVoiceSessionID(5) == -1; }));
    EXPECT_TRUE(mrdsOf(two).empty());
}

// The client's MRD count is not trusted: only the occurrences the message holds are read and
// sent, with their count; those the agent is in are associated.
TEST_F(ARMTest, DesktopConnectedSendsTheMRDsTheMessageHolds) {
    Agent* agent = NewAgent();
    agent->SetAgentMRDState(5, 3);
    agent->SetAgentMRDState(8, 9);
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-desk");
    ASSERT_GT(session, 0);
    const struct {
        uint16_t announced;
        std::vector<int32_t> held;
    } cases[] = {{0, {}}, {2, {5, 8}}, {40, {5, 8}}, {1, {5, 8}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.announced);
        BaseMSGPtr desk = ARMRequest(DESKTOP_CONNECTED_IND, 51);
        desk->SetUSHORT(el::NumMRDs, k.announced);
        for (size_t i = 0; i < k.held.size(); ++i) desk->SetINT(el::FltAgentMRDID, k.held[i], static_cast<uint32_t>(i));
        ASSERT_TRUE(c.Send(*desk));
        const ArmMessage m = ToOPC(121);
        const size_t n = std::min<size_t>(k.announced, k.held.size());
        EXPECT_EQ(n, m.list.size());
        for (size_t i = 0; i < m.list.size(); ++i) {
            EXPECT_EQ(static_cast<uint32_t>(k.held[i]), m.list[i]);
        }
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return agent->GetAssociateNonVoiceSessionID(5) == session; }));
    EXPECT_EQ(-1, agent->GetAssociateNonVoiceSessionID(8)) << "unknown state";
}

// ACTIVE_MAINTENANCE_RESP reaches the server's bookkeeping from a session without the
// service too (with no request pending the server says so).
TEST_F(ARMTest, MaintenanceAnswerReachesTheServer) {
    sesstest::Client c(Port());
    ASSERT_GT(Open(c, "arm-maint"), 0);
    (void)srvtest::Events::Take();
    BaseMSGPtr resp = catalog::CreateMessage(ACTIVE_MAINTENANCE_RESP);
    resp->SetUINT(el::InvokeID, 5);
    resp->SetBOOL(el::MaintenanceModeAccepted, 1);
    ASSERT_TRUE(c.Send(*resp));
    EXPECT_TRUE(testsupport::WaitFor([] { return Traced("Maintenance mode response received") > 0; }));
}

// ---- answers ----

// The response types, the CTI response each becomes and what follows it.
struct ResponseCase {
    uint8_t armType;
    uint32_t ctiType;
};
const ResponseCase kResponses[] = {
    {50, MEDIA_LOGIN_RESP},          {54, MAKE_AGENT_NOT_ROUTABLE_RESP}, {57, MAKE_AGENT_NOT_READY_RESP},
    {60, OFFER_APPLICATION_TASK_RESP}, {63, START_APPLICATION_TASK_RESP}, {75, CHANGE_MAX_TASK_LIMIT_RESP},
    {77, OVERRIDE_LIMIT_RESP},       {81, AGENT_INIT_RESP},               {104, TASK_INIT_RESP},
    {113, AGENT_TASKS_RESP},         {115, SNAPSHOT_TASK_RESP},
};

ArmMessage Response(uint8_t type, uint32_t opcInvokeID, uint32_t clientInvokeID, const std::string& uii,
                    uint32_t status = 4) {
    const ArmLayout& l = *FindArmLayout(type);
    ArmMessage m = opcpeer::NewArmMessage(l);
    m.SetWord(l.invokeAt, opcInvokeID);
    m.SetWord(l.clientAt, clientInvokeID);
    m.SetWord(l.statusAt, status);
    if (l.texts == 13) m.texts.assign(13, "\xFF");
    m.uniqueInstanceID = uii;
    return m;
}

// Every response comes back to its requester with the client's InvokeID and its Status, and
// its record goes; after a failover (no record) the session of the unique instance ID gets
// it with the response's own ClientInvokeID.
TEST_F(ARMTest, EachResponseReachesItsRequester) {
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-answers");
    ASSERT_GT(session, 0);
    uint32_t opc = 0x9100;
    for (const ResponseCase& k : kResponses) {
        SCOPED_TRACE(int(k.armType));
        ++opc;
        Outstanding(session, 0x40, opc);
        InjectARM(k.armType, Response(k.armType, opc, 0x41, ""));
        sesstest::Received r = Next(c);
        ASSERT_EQ(k.ctiType, r.type);
        EXPECT_EQ(0x40u, r.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(4u, r.msg->GetUINT(el::ARMStatus));
        ASSERT_TRUE(Drain());  // the record goes after the answer is out
        EXPECT_EQ(nullptr, OPCReq::Find(opc));

        InjectARM(k.armType, Response(k.armType, 0xDEAD, 0x42, "arm-answers"));
        sesstest::Received failover = Next(c);
        ASSERT_EQ(k.ctiType, failover.type);
        EXPECT_EQ(0x42u, failover.msg->GetUINT(el::InvokeID));
    }
}

// AGENT_LOGIN_WAIT is answered; OPEN_VALIDATION is not, and its record goes all the same.
TEST_F(ARMTest, OnlyOpenAndLoginWaitSessionsAreAnswered) {
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-states");
    ASSERT_GT(session, 0);
    ClientCB* client = ClientCB::Find(session);
    const struct {
        ClientCB::State state;
        bool answered;
    } cases[] = {{ClientCB::AGENT_LOGIN_WAIT, true}, {ClientCB::OPEN_VALIDATION, false}};
    uint32_t opc = 0x9200;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.state);
        Outstanding(session, 0x50, ++opc);
        client->SetState(k.state);
        InjectARM(50, Response(50, opc, 0x51, ""));
        ASSERT_TRUE(Drain());
        client->SetState(ClientCB::OPEN);
        const auto got = Until(c, Fence());
        EXPECT_EQ(k.answered ? 1u : 0u, got.size());
        EXPECT_EQ(nullptr, OPCReq::Find(opc));
    }
}

// A media login with Status 0 associates the session with the agent for the request's MRD;
// another Status does not; a not-ready response associates either way.
TEST_F(ARMTest, ResponsesAssociateAsTheirRowsSay) {
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-assoc");
    ASSERT_GT(session, 0);
    const struct {
        uint8_t type;
        uint32_t status;
        int32_t mrd;
        bool associated;
    } cases[] = {{50, 3, 5, false}, {50, 0, 6, true}, {57, 3, 7, true}, {113, 1, 8, false}, {113, 0, 9, true}};
    uint32_t opc = 0x9300;
    Agent* agent = NewAgent();
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.type) * 100 + k.mrd);
        OPCReq* record = Outstanding(session, 0x60, ++opc);
        record->DeviceID = kAgentID;
        record->PeripheralID = kPeriph;
        record->OtherCallID = static_cast<uint32_t>(k.mrd);
        InjectARM(k.type, Response(k.type, opc, 0, "", k.status));
        (void)Next(c);
        ASSERT_TRUE(Drain());  // the association follows the answer
        EXPECT_EQ(k.associated ? session : -1, agent->GetAssociateNonVoiceSessionID(k.mrd));
    }
}

// ARM_FAILURE_RESP: an indication's reaches the session of its unique instance ID (else its
// SessionID) with its own InvokeID; a request's reaches the record's session with the client's;
// the Type is the CTI type (157 for 55, 190 for 103). A record whose session has no ClientCB
// is kept.
TEST_F(ARMTest, FailureResponsesFindTheirSession) {
    sesstest::Client a(Port()), b(Port());
    const int32_t sa = OpenARM(a, "arm-fa"), sb = OpenARM(b, "arm-fb");
    ASSERT_GT(sa, 0);
    ASSERT_GT(sb, 0);
    auto failure = [](uint32_t invokeID, uint32_t type, int32_t session, uint32_t client, const std::string& uii) {
        ArmMessage m = opcpeer::NewArmMessage(*FindArmLayout(85));
        m.SetWord(0, invokeID);
        m.SetWord(4, 6);
        m.SetWord(8, type);
        m.SetWord(12, static_cast<uint32_t>(session));
        m.SetWord(16, client);
        m.uniqueInstanceID = uii;
        return m;
    };
    const struct {
        const char* what;
        ArmMessage msg;
        sesstest::Client* to;
        uint32_t invokeID, type;
        uint32_t record;  // the record's OPC invoke ID (0: none)
    } cases[] = {
        {"indication by its instance", failure(0x71, 55, sb, 0x72, "arm-fa"), &a, 0x71, 157, 0},
        {"indication by its session", failure(0x73, 55, sb, 0x74, ""), &b, 0x73, 157, 0},
        {"request by its record", failure(0x9401, 49, 0, 0x75, ""), &b, 0x76, 151, 0x9401},
        {"task init request", failure(0x9402, 103, 0, 0x77, ""), &a, 0x78, 190, 0x9402},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.record != 0) Outstanding(k.to == &a ? sa : sb, k.invokeID, k.record);
        InjectARM(85, k.msg);
        sesstest::Received r = Next(*k.to);
        ASSERT_EQ(static_cast<uint32_t>(FAILURE_RESP), r.type);
        EXPECT_EQ(k.invokeID, r.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(k.type, r.msg->GetUINT(el::Type));
        EXPECT_EQ(6u, r.msg->GetUINT(el::ARMStatus));
        ASSERT_TRUE(Drain());
        if (k.record != 0) {
            EXPECT_EQ(nullptr, OPCReq::Find(k.record));
        }
    }
    // Kept: the record of a session without a ClientCB stays for the session's end.
    Outstanding(4242, 1, 0x9403);
    InjectARM(85, failure(0x9403, 49, 0, 1, ""));
    ASSERT_TRUE(Drain());
    EXPECT_NE(nullptr, OPCReq::Find(0x9403));
    OPCReq::ReleaseByInvokeID(0x9403);
}

TEST(ARMTypes, ConvertToCTIType) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {49, MEDIA_LOGIN_REQ}, {55, MAKE_AGENT_READY_IND}, {84, AGENT_INIT_READY_EVENT}, {85, FAILURE_RESP},
        {112, GET_AGENT_TASKS_REQ}, {115, SNAPSHOT_TASK_RESP}, {116, AGENT_TASKS_REQUEST_EVENT},
        {121, DESKTOP_CONNECTED_IND}, {86, FAILURE_RESP}, {103, FAILURE_RESP}, {0, FAILURE_RESP}};
    for (const auto& [arm, cti] : cases) {
        EXPECT_EQ(cti, CTIApplication::ConvertToCTIType(arm)) << arm;
    }
}

// Agent events reach the AGENT_REPORTING sessions whose path holds the MRD and the agent's
// peripheral; the path's removal ends them with FAILURE_EVENT 88; the init-ready event
// reaches the session it names.
TEST_F(ARMTest, AgentEventsAndThePathsRemoval) {
    NewAgent();
    // Signed "Tressik", so that the path's removal walks on past the first.
    sesstest::Client in(Port()), out(Port());
    const int32_t sIn = OpenARM(in, "arm-in", kAgentReporting, "Tressik");
    const int32_t sOut = OpenARM(out, "arm-out", kAgentReporting, "Tressik", {{5, kPeriph + 1}});
    ASSERT_GT(sIn, 0);
    ASSERT_GT(sOut, 0);
    const struct {
        uint8_t arm;
        uint32_t cti;
        int mrdAt, agentAt;
    } events[] = {{68, AGENT_MADE_NOT_ROUTABLE_EVENT, 0, 4},
                  {69, AGENT_INTERRUPT_ADVISORY_EVENT, 4, 12},
                  {72, AGENT_INTERRUPT_DONE_ADVISORY_EVENT, 4, 8},
                  {101, MAX_TASK_LIFETIME_EXCEEDED_EVENT, 16, 12}};
    for (const auto& k : events) {
        SCOPED_TRACE(int(k.arm));
        ArmMessage m = opcpeer::NewArmMessage(*FindArmLayout(k.arm));
        m.SetWord(k.mrdAt, 5);
        m.SetWord(k.agentAt, kAgentSTID);
        InjectARM(k.arm, m);
        const std::string fence = Fence();
        const auto gotIn = Until(in, fence), gotOut = Until(out, fence);
        ASSERT_EQ(1u, gotIn.size());
        EXPECT_EQ(k.cti, gotIn[0].type);
        EXPECT_EQ(5, gotIn[0].msg->GetINT(el::MRDID));
        EXPECT_EQ(kAgentSTID, gotIn[0].msg->GetINT(el::ZURAgentID));
        EXPECT_TRUE(gotOut.empty()) << "the path holds the MRD on another peripheral";
    }
    ArmMessage ready = opcpeer::NewArmMessage(*FindArmLayout(84));
    ready.SetWord(0, 2);
    ready.SetWord(4, static_cast<uint32_t>(sOut));
    InjectARM(84, ready);
    sesstest::Received r = Next(out);
    ASSERT_EQ(static_cast<uint32_t>(AGENT_INIT_READY_EVENT), r.type);
    EXPECT_EQ(2u, r.msg->GetUSHORT(el::ReadyCount));

    ArmMessage removed = opcpeer::NewArmMessage(*FindArmLayout(105));
    removed.SetWord(0, kPath);
    InjectARM(105, removed);
    sesstest::Received ended = Next(in);
    ASSERT_EQ(kFailureEvent, ended.type);
    EXPECT_EQ(static_cast<uint32_t>(E_CTI_INVALID_MR_DOMAIN), ended.Status());
    EXPECT_TRUE(in.SeesEof());
}

// Six Tressik sessions on the path: four are ended. A non-Tressik session first ends the walk
// after it (the order is the hash's, so only the count is checked here).
TEST_F(ARMTest, ThePathsRemovalEndsAtMostFourTressikSessions) {
    std::vector<std::unique_ptr<sesstest::Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<sesstest::Client>(Port()));
        ASSERT_GT(OpenARM(*clients.back(), "arm-t" + std::to_string(i), kAgentReporting, "Tressik"), 0);
    }
    ArmMessage removed = opcpeer::NewArmMessage(*FindArmLayout(105));
    removed.SetWord(0, kPath);
    InjectARM(105, removed);
    ASSERT_TRUE(Drain());
    const std::string fence = Fence();
    size_t ended = 0;
    for (auto& c : clients) {
        const auto got = Until(*c, fence);
        for (const auto& r : got)
            if (r.type == kFailureEvent) ++ended;
    }
    EXPECT_EQ(4u, ended);
}

// ---- task lists and snapshots ----

// The four task-list events reach the session they name, in order; a list is cut to 256.
TEST_F(ARMTest, TaskListEventsReachTheNamedSessionInOrder) {
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-lists");
    ASSERT_GT(session, 0);
    for (uint32_t count : {300u, 0u}) {
        SCOPED_TRACE(count);
        ArmMessage begin = opcpeer::NewArmMessage(*FindArmLayout(117));
        begin.SetWord(0, kAgentSTID);
        begin.SetWord(4, static_cast<uint32_t>(session));
        ArmMessage list = opcpeer::NewArmMessage(*FindArmLayout(118));
        list.SetWord(0, static_cast<uint32_t>(session));
        list.SetWord(4, 5);
        list.SetWord(8, kAgentSTID);
        for (uint32_t i = 0; i < count; ++i) list.list.insert(list.list.end(), {i, i + 1, i + 2});
        ArmMessage snap = opcpeer::NewArmMessage(*FindArmLayout(119));
        snap.SetWord(0, static_cast<uint32_t>(session));
        snap.texts.assign(13, "\xFF");
        ArmMessage end = opcpeer::NewArmMessage(*FindArmLayout(120));
        end.SetWord(0, kAgentSTID);
        end.SetWord(4, static_cast<uint32_t>(session));
        end.SetWord(8, 7);
        InjectARM(117, begin);
        InjectARM(118, list);
        InjectARM(119, snap);
        InjectARM(120, end);
        std::vector<uint32_t> types;
        sesstest::Received got[4];
        for (auto& r : got) {
            r = Next(c);
            types.push_back(r.type);
        }
        EXPECT_EQ((std::vector<uint32_t>{AGENT_TASKS_BEGIN_EVENT, AGENT_TASKS_EVENT, SNAPSHOT_TASK_EVENT,
                                         AGENT_TASKS_END_EVENT}),
                  types);
        const uint32_t n = std::min(count, 256u);
        EXPECT_EQ(n, got[1].msg->GetUINT(el::NumTasks));
        if (n > 0) {
            EXPECT_NE(0, got[1].msg->Present(el::FltTaskID, n - 1));
        }
        EXPECT_EQ(0, got[1].msg->Present(el::FltTaskID, n));
        EXPECT_EQ(7u, got[3].msg->GetUINT(el::ARMStatus));
    }
}

// A snapshot leaves the marker texts out and keeps an empty one; its context counts scalars
// and array elements; a context that does not load sends nothing and releases the record.
TEST_F(ARMTest, SnapshotTextsAndContext) {
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(7701, "s.one", 10, 0, 0));
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(7702, "s.two", 10, 0, 0));
    ASSERT_EQ(ECC_SUCCESS, AddECCVariableDefinition(7703, "s.arr", 10, 3, 1));
    ExpandedCallContext context;
    ASSERT_EQ(0, context.SetScalarValue("s.one", "1"));
    ASSERT_EQ(0, context.SetScalarValue("s.two", "2"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, context.SetArrayValue("s.arr", i, "a" + std::to_string(i)));
    }
    int32_t size = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(0, context.GetECCBindata(size, data));

    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-snap");
    ASSERT_GT(session, 0);
    Outstanding(session, 0x80, 0x9501);
    ArmMessage resp = Response(115, 0x9501, 0, "");
    resp.texts[1] = "";              // ApplicationString1 empty
    resp.texts[3] = "cv1";           // CallVariable1
    resp.ecc.assign(data, data + size);
    InjectARM(115, resp);
    sesstest::Received r = Next(c);
    ASSERT_EQ(static_cast<uint32_t>(SNAPSHOT_TASK_RESP), r.type);
    EXPECT_EQ(0, r.msg->Present(el::ScriptSelector));
    ASSERT_NE(0, r.msg->Present(el::ApplicationString1));
    EXPECT_STREQ("", r.msg->GetSTRING(el::ApplicationString1));
    EXPECT_STREQ("cv1", r.msg->GetSTRING(el::CallVariable1));
    EXPECT_EQ(0, r.msg->Present(el::CallVariable2));
    EXPECT_EQ(2u, r.msg->GetUSHORT(el::NumNamedVariables));
    EXPECT_EQ(3u, r.msg->GetUSHORT(el::NumNamedArrays));

    // Broken: the block's first record runs past its end.
    Outstanding(session, 0x81, 0x9502);
    ArmMessage broken = Response(115, 0x9502, 0, "");
    broken.ecc = {0x01, 0x40, 0x00};
    InjectARM(115, broken);
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(Until(c, Fence()).empty());
    EXPECT_EQ(nullptr, OPCReq::Find(0x9502));
    for (int32_t id : {7701, 7702, 7703}) (void)DeleteECCVariableDefinition(id);
}

// An AGENT_REPORTING session without its ARM record gets the end event with status 25.
TEST_F(ARMTest, TasksRequestWithoutARMRecord) {
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-norecord");
    ASSERT_GT(session, 0);
    ClientCB::Find(session)->SetARMClientInfo(ARMClientInfoPtr());
    ASSERT_TRUE(c.Send(*ARMRequest(AGENT_TASKS_REQUEST_EVENT, 1)));
    EXPECT_EQ(static_cast<uint32_t>(AGENT_TASKS_BEGIN_EVENT), Next(c).type);
    sesstest::Received end = Next(c);
    ASSERT_EQ(static_cast<uint32_t>(AGENT_TASKS_END_EVENT), end.type);
    EXPECT_EQ(static_cast<uint32_t>(E_CTI_BAD_MESSAGE_FORMAT), end.msg->GetUINT(el::ARMStatus));
    EXPECT_EQ(0u, ARMSent());
}

// Bodies that do not fit their layout are dropped with a trace, and the server goes on.
TEST_F(ARMTest, MalformedBodiesAreDropped) {
    sesstest::Client c(Port());
    const int32_t session = OpenARM(c, "arm-bad");
    ASSERT_GT(session, 0);
    (void)srvtest::Events::Take();
    const struct {
        uint8_t type;
        Bytes body;
    } cases[] = {
        {50, Bytes(3, 0)},                                // shorter than its fixed part
        {113, {0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},  // tasks past it
        {118, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}},  // nine tasks announced, none there
        {115, Bytes(68, 0)},                              // its texts missing
        {85, Bytes(8, 0)},
    };
    for (const auto& k : cases) {
        Bytes payload(4, 0);
        payload.insert(payload.end(), k.body.begin(), k.body.end());
        InjectPayload(k.type, payload);
    }
    InjectPayload(50, Bytes(2, 0));  // not even the ServerNumber word
    ASSERT_TRUE(Drain());
    EXPECT_GE(Traced("malformed body"), 1u);
    // Still serving.
    Outstanding(session, 0x90, 0x9601);
    InjectARM(54, Response(54, 0x9601, 0, ""));
    EXPECT_EQ(static_cast<uint32_t>(MAKE_AGENT_NOT_ROUTABLE_RESP), Next(c).type);
}

}  // namespace
