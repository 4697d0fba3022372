// Recording servers over real client sessions: registration and its refusals, the relay of
// start and stop requests to the servers by their mode and of the servers' answers back to
// the requester, a server whose session ends, and network recording through OPC.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "peers/opc/opc_wire.h"
#include "tests/parlo/app/callrequests_fixture.h"
#include "tests/support/wait.h"

namespace calltest {
namespace {

namespace sm = servicemask;
constexpr uint32_t kServer = sm::SERVER;
constexpr uint32_t kDesk = sm::ALL_EVENTS | sm::CLIENT_CONTROL;
constexpr uint32_t kRegisterConf = 144, kUnregisterConf = 146, kStartReq = 147, kStartConf = 148, kStopReq = 149,
                   kStopConf = 150, kStartNetConf = 269;

class RecordingTest : public CallRequestTest {
protected:
    // The next message of that type, passing over the others; type 0 when none came.
    static Received Next(Client& c, uint32_t type) {
        Received r;
        do r = c.Read();
        while (r.type != 0 && r.type != type && r.type != kFailureConf && r.type != kControlFailureConf);
        return r;
    }
    // REGISTER_SERVICE_REQ; the answer (REGISTER_SERVICE_CONF or FAILURE_CONF).
    static Received Register(Client& c, uint16_t mode, const char* name, uint32_t invokeID = 5) {
        RegisterServiceReqMSG m;
        m.SetUINT(el::InvokeID, invokeID);
        m.SetUSHORT(el::ServerMode, mode);
        m.SetSTRING(el::ServiceName, name);
        EXPECT_TRUE(c.Send(m));
        return Next(c, kRegisterConf);
    }
    static void Start(Client& c, uint32_t invokeID) {
        StartRecordingReqMSG m;
        m.SetUINT(el::InvokeID, invokeID);
        m.SetUINT(el::CTIPeripheralID, kPeriph);
        m.SetUINT(el::ConnectionCallID, 9999);
        m.SetUINT(el::ClientPort, 0);
        for (uint32_t id : {el::BitRate, el::PacketSize}) m.SetUINT(id, 0);
        for (uint32_t id : {el::ConnectionDeviceIDType, el::RTPDirection, el::RTPType, el::EchoCancellation,
                            el::PayloadType})
            m.SetUSHORT(id, 0);
        m.SetSTRING(el::ConnectionDeviceID, "7777");
        m.SetSTRING(el::AgentInstrument, "4100");
        EXPECT_TRUE(c.Send(m));
    }
    static void Stop(Client& c, uint32_t invokeID, uint32_t serverSession) {
        StopRecordingReqMSG m;
        m.SetUINT(el::InvokeID, invokeID);
        m.SetUINT(el::CTIPeripheralID, kPeriph);
        m.SetUINT(el::ConnectionCallID, 9999);
        m.SetUINT(el::ClientPort, 0);
        m.SetUINT(el::SessionID, serverSession);
        m.SetUINT(el::ServerData, 0);
        m.SetUSHORT(el::ConnectionDeviceIDType, 0);
        m.SetUSHORT(el::RTPDirection, 0);
        m.SetSTRING(el::ConnectionDeviceID, "7777");
        m.SetSTRING(el::AgentInstrument, "4100");
        EXPECT_TRUE(c.Send(m));
    }
    // What each client received before a fence, by type.
    static std::vector<uint32_t> TypesBefore(Client& c, const std::string& fence) {
        std::vector<uint32_t> out;
        for (const Received& r : Until(c, fence)) out.push_back(r.type);
        return out;
    }
    static size_t CountOf(const std::vector<uint32_t>& types, uint32_t type) {
        return static_cast<size_t>(std::count(types.begin(), types.end(), type));
    }
};

// Who may register what: SERVER is needed (12); a name other than the two accepted ones, a
// second registration of a session under its own name or in another mode, and any second
// registration of an Exclusive name are refused with 84, and nothing is registered.
TEST_F(RecordingTest, RegistrationRefusalsAnswer84AndRegisterNothing) {
    Client plain(Port()), a(Port()), b(Port()), x(Port()), y(Port());
    ASSERT_TRUE(Open(plain, kDesk, "desk"));
    ASSERT_TRUE(Open(a, kServer, "rec-a"));
    ASSERT_TRUE(Open(b, kServer, "rec-b"));
    ASSERT_TRUE(Open(x, kServer, "rec-x"));
    ASSERT_TRUE(Open(y, kServer, "rec-y"));

    Received r = Register(plain, 1, "Recording");
    ASSERT_EQ(kFailureConf, r.type);
    EXPECT_EQ(12u, r.msg->GetUINT(el::Status));

    // a: Round-Robin "recording" (any case); then the other accepted name in the same mode.
    r = Register(a, 1, "recording");
    ASSERT_EQ(kRegisterConf, r.type);
    EXPECT_NE(0u, r.msg->GetUINT(el::RegisteredServiceID));
    ASSERT_EQ(kRegisterConf, Register(a, 1, "QUENLO:CallRecording").type);
    const size_t registered = app_->AppServerCount();
    EXPECT_EQ(2u, registered);

    const struct {
        Client* client;
        uint16_t mode;
        const char* name;
    } refused[] = {
        {&b, 1, "Playback"},          // not an accepted name
        {&a, 1, "RECORDING"},         // the session's own name again
        {&a, 2, "Recording"},         // the session in another mode
        {&b, 2, "Recording"},         // the name is held in another mode
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        r = Register(*c.client, c.mode, c.name);
        ASSERT_EQ(kFailureConf, r.type);
        EXPECT_EQ(84u, r.msg->GetUINT(el::Status));
    }
    EXPECT_EQ(registered, app_->AppServerCount());

    // An Exclusive name takes no second server, in any mode; nor does an Exclusive session.
    Client e1(Port()), e2(Port());
    ASSERT_TRUE(Open(e1, kServer, "rec-e1"));
    ASSERT_TRUE(Open(e2, kServer, "rec-e2"));
    UnRegisterServiceReqMSG drop;
    for (uint32_t id = 1; id <= 2; ++id) {
        drop.SetUINT(el::InvokeID, 40 + id);
        drop.SetUINT(el::RegisteredServiceID, id);
        ASSERT_TRUE(b.Send(drop));  // any SERVER session may unregister any registration
        EXPECT_EQ(kUnregisterConf, Next(b, kUnregisterConf).type);
    }
    EXPECT_EQ(0u, app_->AppServerCount());
    ASSERT_EQ(kRegisterConf, Register(e1, 0, "Recording").type);
    for (uint16_t mode : {0, 2}) {
        r = Register(e2, mode, "recording");
        ASSERT_EQ(kFailureConf, r.type);
        EXPECT_EQ(84u, r.msg->GetUINT(el::Status));
    }
    r = Register(e1, 0, "Quenlo:CallRecording");
    ASSERT_EQ(kFailureConf, r.type);
    EXPECT_EQ(84u, r.msg->GetUINT(el::Status));

    drop.SetUINT(el::RegisteredServiceID, 999);
    ASSERT_TRUE(b.Send(drop));
    r = Next(b, kUnregisterConf);
    ASSERT_EQ(kFailureConf, r.type);
    EXPECT_EQ(84u, r.msg->GetUINT(el::Status));
    EXPECT_EQ(1u, app_->AppServerCount());
}

// Two Round-Robin servers take the start requests in turn. Each copy has a fresh InvokeID
// and the requester's ClientID; each server's answer reaches the requester with its own
// InvokeID and the server's session.
TEST_F(RecordingTest, RoundRobinServersAlternateAndTheirAnswersReachTheRequester) {
    Client desk(Port()), a(Port()), b(Port());
    ASSERT_TRUE(Open(a, kServer, "rec-a"));
    ASSERT_TRUE(Open(b, kServer, "rec-b"));
    ASSERT_TRUE(Open(desk, kDesk, "desk"));
    ASSERT_EQ(kRegisterConf, Register(a, 1, "Recording").type);
    ASSERT_EQ(kRegisterConf, Register(b, 1, "recording").type);

    std::vector<uint32_t> forwarded;
    for (uint32_t invokeID : {101u, 102u, 103u}) {
        SCOPED_TRACE(invokeID);
        Start(desk, invokeID);
        Client& server = invokeID == 102 ? b : a;
        Received got = Next(server, kStartReq);
        ASSERT_EQ(kStartReq, got.type);
        EXPECT_STREQ("desk", got.msg->GetSTRING(el::ClientID));
        EXPECT_NE(nullptr, got.msg->GetSTRING(el::ClientAddress));
        EXPECT_NE(0u, got.msg->GetUINT(el::ClientPort)) << "the requester's own port";
        EXPECT_STREQ("4100", got.msg->GetSTRING(el::AgentInstrument));
        const uint32_t fresh = got.msg->GetUINT(el::InvokeID);
        EXPECT_NE(invokeID, fresh);
        for (uint32_t earlier : forwarded) EXPECT_NE(earlier, fresh);
        forwarded.push_back(fresh);

        StartRecordingConfMSG conf;
        conf.SetUINT(el::InvokeID, fresh);
        conf.SetUINT(el::SessionID, 0);
        conf.SetUINT(el::ServerData, invokeID * 10);
        ASSERT_TRUE(server.Send(conf));
        Received answer = Next(desk, kStartConf);
        ASSERT_EQ(kStartConf, answer.type);
        EXPECT_EQ(invokeID, answer.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(invokeID * 10, answer.msg->GetUINT(el::ServerData));
        EXPECT_STREQ(&server == &a ? "rec-a" : "rec-b", answer.msg->GetSTRING(el::ClientID));
    }
    const std::string fence = Fence();
    EXPECT_EQ(0u, CountOf(TypesBefore(a, fence), kStartReq));
    EXPECT_EQ(0u, CountOf(TypesBefore(b, fence), kStartReq));
    EXPECT_EQ(0u, app_->AppServerReqCount());
}

// Exclusive and Parallel: a start reaches every Parallel server; an Exclusive one takes it
// alone. A stop with SessionID 0 reaches every server, and the first STOP_RECORDING_CONF
// answers every pending stop; a later one finds nothing to answer.
TEST_F(RecordingTest, ParallelAndExclusiveRelayAndOneStopAnswerForEveryPendingStop) {
    Client desk(Port()), p1(Port()), p2(Port()), solo(Port());
    ASSERT_TRUE(Open(p1, kServer, "rec-p1"));
    ASSERT_TRUE(Open(p2, kServer, "rec-p2"));
    ASSERT_TRUE(Open(desk, kDesk, "desk"));
    ASSERT_EQ(kRegisterConf, Register(p1, 2, "Recording").type);
    ASSERT_EQ(kRegisterConf, Register(p2, 2, "recording").type);

    Start(desk, 201);
    ASSERT_EQ(kStartReq, Next(p1, kStartReq).type);
    const Received toP2 = Next(p2, kStartReq);
    ASSERT_EQ(kStartReq, toP2.type);
    EXPECT_EQ(2u, app_->AppServerReqCount());
    // p2 answers first; the first pending start takes it, the other still waits.
    StartRecordingConfMSG started;
    started.SetUINT(el::InvokeID, toP2.msg->GetUINT(el::InvokeID));
    started.SetUINT(el::SessionID, 0);
    started.SetUINT(el::ServerData, 7);
    ASSERT_TRUE(p2.Send(started));
    const Received answer = Next(desk, kStartConf);
    ASSERT_EQ(kStartConf, answer.type);
    EXPECT_EQ(201u, answer.msg->GetUINT(el::InvokeID));
    const uint32_t p2Session = answer.msg->GetUINT(el::SessionID);
    EXPECT_NE(0u, p2Session);
    EXPECT_EQ(1u, app_->AppServerReqCount());

    // An Exclusive server of its own name stands behind them: the Parallel ones before it
    // get the start, and it does too.
    ASSERT_TRUE(Open(solo, kServer, "rec-solo"));
    ASSERT_EQ(kRegisterConf, Register(solo, 0, "Quenlo:CallRecording").type);
    Start(desk, 202);
    for (Client* c : {&p1, &p2, &solo}) EXPECT_EQ(kStartReq, Next(*c, kStartReq).type);

    Stop(desk, 301, 0);
    Received s1 = Next(p1, kStopReq), s2 = Next(p2, kStopReq);
    ASSERT_EQ(kStopReq, s1.type);
    ASSERT_EQ(kStopReq, s2.type);
    EXPECT_EQ(s1.msg->GetUINT(el::InvokeID), s2.msg->GetUINT(el::InvokeID)) << "copies of one request";
    EXPECT_NE(301u, s1.msg->GetUINT(el::InvokeID));
    ASSERT_EQ(kStopReq, Next(solo, kStopReq).type);
    EXPECT_EQ(7u, app_->AppServerReqCount()) << "four starts and three stops wait";

    StopRecordingConfMSG stopped;
    stopped.SetUINT(el::InvokeID, s2.msg->GetUINT(el::InvokeID));
    ASSERT_TRUE(p2.Send(stopped));
    for (int i = 0; i < 3; ++i) {  // every pending stop answered by the first answer
        const Received r = Next(desk, kStopConf);
        ASSERT_EQ(kStopConf, r.type);
        EXPECT_EQ(301u, r.msg->GetUINT(el::InvokeID));
        EXPECT_STREQ("rec-p2", r.msg->GetSTRING(el::ClientID));
    }
    EXPECT_EQ(4u, app_->AppServerReqCount()) << "the starts still wait";
    // A late answer finds nothing to answer; p1's next request is served after it.
    ASSERT_TRUE(p1.Send(stopped));
    ASSERT_EQ(kFailureConf, Register(p1, 2, "Recording").type);
    EXPECT_EQ(0u, CountOf(TypesBefore(desk, Fence()), kStopConf));

    // A stop naming one server reaches only it.
    Stop(desk, 302, p2Session);
    ASSERT_EQ(kStopReq, Next(p2, kStopReq).type);
    const std::string fence = Fence();
    EXPECT_EQ(0u, CountOf(TypesBefore(p1, fence), kStopReq));
    EXPECT_EQ(0u, CountOf(TypesBefore(solo, fence), kStopReq));
}

// A server whose session ends is no longer one: the turn passes on, the next start reaches
// the other server, and what the ended session itself waited on is dropped.
TEST_F(RecordingTest, AServerWhoseSessionEndsTakesNoFurtherRequests) {
    Client desk(Port()), b(Port());
    auto a = std::make_unique<Client>(Port());
    ASSERT_TRUE(Open(*a, kServer | kDesk, "rec-a"));
    ASSERT_TRUE(Open(b, kServer, "rec-b"));
    ASSERT_TRUE(Open(desk, kDesk, "desk"));
    ASSERT_EQ(kRegisterConf, Register(*a, 1, "Recording").type);
    ASSERT_EQ(kRegisterConf, Register(b, 1, "Recording").type);
    // a serves the first start (its own request), b the second; the turn is a's again.
    Start(*a, 401);
    ASSERT_EQ(kStartReq, Next(*a, kStartReq).type);
    Start(desk, 402);
    ASSERT_EQ(kStartReq, Next(b, kStartReq).type);
    ASSERT_EQ(2u, app_->AppServerReqCount());
    a.reset();
    // Only the desk's request still waits.
    ASSERT_TRUE(testsupport::WaitFor([&] { return app_->AppServerCount() == 1 && app_->AppServerReqCount() == 1; }));

    Start(desk, 403);
    ASSERT_EQ(kStartReq, Next(b, kStartReq).type);
    Start(desk, 404);
    ASSERT_EQ(kStartReq, Next(b, kStartReq).type) << "the only server keeps the turn";
}

BaseMSGPtr NetworkRecording(uint32_t type, uint32_t invokeID, uint32_t periph) {
    BaseMSGPtr m = CallRequestOf(type, invokeID);
    m->SetUINT(el::CTIPeripheralID, periph);
    return m;
}

// Network recording only on the peripherals that record in the network: elsewhere 12 before
// any look-up, nothing to OPC. On one of them the CSTA request carries the invocation type
// and play-tone direction (defaults when absent) and the instrument, and OPC's
// confirmation comes back with the client's InvokeID.
TEST_F(RecordingTest, NetworkRecordingGoesToOPCOnlyForTheRecordingPeripheralTypes) {
    Client c(Port());
    ASSERT_TRUE(Open(c, kDesk, "desk"));
    app_->AddPeripheral(6000, 12);
    app_->AddPeripheral(kPeriph, 30);
    for (uint32_t type : {START_NETWORK_RECORDING_REQ, STOP_NETWORK_RECORDING_REQ}) {
        SCOPED_TRACE(type);
        ExpectRefused(c, NetworkRecording(type, 7, 6000), kFailureConf, 12);
        ExpectRefused(c, NetworkRecording(type, 8, 7000), kFailureConf, 12);  // a peripheral never seen
    }
    Client plain(Port());
    ASSERT_TRUE(Open(plain, sm::ALL_EVENTS, "watcher"));
    ExpectRefused(plain, NetworkRecording(START_NETWORK_RECORDING_REQ, 9, kPeriph), kFailureConf, 12);

    const struct {
        uint32_t type;
        bool given;
        uint16_t cstaType, confType;
        uint32_t invocation, tone;
    } cases[] = {
        {START_NETWORK_RECORDING_REQ, false, 209, kStartNetConf, 1, 3},
        {START_NETWORK_RECORDING_REQ, true, 209, kStartNetConf, 2, 1},
        {STOP_NETWORK_RECORDING_REQ, false, 211, 271, 0, 0},
        {STOP_NETWORK_RECORDING_REQ, true, 211, 271, 2, 0},
    };
    uint32_t invokeID = 20;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type * 10 + (k.given ? 1 : 0));
        BaseMSGPtr m = NetworkRecording(k.type, ++invokeID, kPeriph);
        m->SetSTRING(el::AgentInstrument, "4100");
        if (k.given) {
            m->SetUSHORT(el::InvocationType, static_cast<uint16_t>(k.invocation));
            if (k.type == START_NETWORK_RECORDING_REQ) m->SetUSHORT(el::PlayToneDirection, static_cast<uint16_t>(k.tone));
        }
        const opcpeer::CstaRequest sent = ExpectSent(c, std::move(m));
        EXPECT_EQ(k.cstaType, sent.eventType);
        EXPECT_EQ(invokeID, sent.clientInvokeID);
        EXPECT_EQ(9999, BodyConnection(sent, 0).callID);
        if (k.type == START_NETWORK_RECORDING_REQ) {
            EXPECT_EQ(k.tone, PDWord(sent, 0));
            EXPECT_EQ(k.invocation, PDWord(sent, 4));
            EXPECT_EQ("4100", PDText(sent, 8, 64));
        } else {
            EXPECT_EQ(k.invocation, PDWord(sent, 0));
            EXPECT_EQ("4100", PDText(sent, 4, 64));
        }
        uint32_t nextCall = 1;
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(opcpeer::WriteEvent(opcpeer::BuildConfirmation(sent, &nextCall), &bytes, &error)) << error;
        Inject(kCstaMessage, bytes);
        const Received conf = Next(c, k.confType);
        ASSERT_EQ(k.confType, conf.type);
        EXPECT_EQ(invokeID, conf.msg->GetUINT(el::InvokeID));
    }
}

}  // namespace
}  // namespace calltest
