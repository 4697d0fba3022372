// Routing in a running application: OPC's side is the capture of the link's output and ACMI
// messages injected into the application's queue with the ServerNumber word 0x7FFFFFFF; the
// clients are real sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/servicemask.h"
#include "opcmsg/acmimsg.h"
#include "parlo/app/routedb.h"
#include "parlo/model/modelutil.h"
#include "peers/opc/arm_wire.h"
#include "peers/opc/opc_wire.h"
#include "tests/parlo/app/csta_app_fixture.h"

namespace {

namespace el = elementid;
using opclinktest::Sent;
using sesstest::Client;

constexpr uint32_t kServerNumber = 0x7FFFFFFF;

class RouteApp : public cstatest::CSTAAppTest {
protected:
    void SetUp() override {
        ClearRouting();
        CSTAAppTest::SetUp();
    }
    void TearDown() override {
        CSTAAppTest::TearDown();
        ClearRouting();
    }
    static void ClearRouting() {
        {
            RouteDeviceDB::Guard lock(RouteDevices());
            RouteDevices().Clear();
        }
        RouteDialogDB::Guard lock(RouteDialogs());
        RouteDialogs().Clear();
    }

    int32_t OpenRouter(Client& c, const std::string& uii) { return Open(c, uii, servicemask::ROUTING); }
    static void Register(Client& c, uint32_t invoke, const std::string& dialedNumber) {
        RouteRegisterEventMSG m;
        m.SetUINT(el::InvokeID, invoke);
        m.SetUINT(el::CTIPeripheralID, 5000);
        m.SetSTRING(el::DeviceID, dialedNumber);
        ASSERT_TRUE(c.Send(m));
    }
    // The next ACMI message of `type` the server sent, read as the stand-in reads it.
    opcpeer::ArmMessage SentAcmi(uint8_t type) {
        Sent sent;
        opcpeer::ArmMessage m;
        if (!capture_->WaitFor(type, &sent)) {
            ADD_FAILURE() << "no ACMI message " << int{type};
            return m;
        }
        std::string error;
        EXPECT_TRUE(opcpeer::ReadArm(*opcpeer::FindArmLayout(type), sent.payload.data() + 4, sent.payload.size() - 4, &m,
                                     &error))
            << error;
        return m;
    }
    // OPC's message, behind the ServerNumber word.
    void InjectAcmi(const opcpeer::ArmMessage& m) {
        std::vector<uint8_t> body;
        std::string error;
        ASSERT_TRUE(opcpeer::WriteArm(*opcpeer::FindArmLayout(m.type), m, &body, &error)) << error;
        std::vector<uint8_t> payload(4);
        opcpeer::PutLE32(payload, 0, kServerNumber);
        payload.insert(payload.end(), body.begin(), body.end());
        InjectPayload(m.type, payload);
    }
    static opcpeer::ArmMessage RouteRequest(uint32_t xref, const std::string& dialedNumber) {
        opcpeer::ArmMessage m = opcpeer::NewArmMessage(*opcpeer::FindArmLayout(ACMI_ROUTE_REQUEST_EVENT));
        m.SetWord(0, 9);
        m.SetWord(4, 5000);
        m.SetWord(8, xref);
        m.texts[0] = dialedNumber;
        return m;
    }
    // A registered route point with `c` its only, ENABLED client: the request answered by OPC.
    void RegisterAnswered(Client& c, const std::string& dialedNumber) {
        Register(c, 40, dialedNumber);
        const opcpeer::ArmMessage request = SentAcmi(ACMI_ROUTE_REGISTER_REQ);
        EXPECT_EQ(5000u, request.Word(8));
        opcpeer::ArmMessage answer = opcpeer::NewArmMessage(*opcpeer::FindArmLayout(ACMI_ROUTE_REGISTER_RESP));
        answer.SetWord(0, request.Word(0));
        answer.SetWord(4, request.Word(4));
        InjectAcmi(answer);
        sesstest::Received reply = c.Read();
        ASSERT_EQ(static_cast<uint32_t>(ROUTE_REGISTER_REPLY_EVENT), reply.type);
        EXPECT_EQ(40u, reply.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(0u, reply.msg->GetUINT(el::RouteRegisterCause));
    }
};

// The three ACMI messages from OPC are read behind the ServerNumber word: the response finds
// its record by InvokeID, the request its point by PeripheralID and its dialog by xRefID, and
// OPC's end that dialog again.
TEST_F(RouteApp, AcmiMessagesAreReadBehindTheServerNumberWord) {
    Client c(Port());
    ASSERT_GT(OpenRouter(c, "router-1"), 0);
    RegisterAnswered(c, "7001");
    opcpeer::ArmMessage fields = RouteRequest(0x01020304, "7001");
    fields.texts[5] = "first";
    fields.texts[14] = std::string(50, 'v');
    InjectAcmi(fields);
    sesstest::Received request = c.Read();
    ASSERT_EQ(static_cast<uint32_t>(ROUTE_REQUEST_EVENT), request.type);
    EXPECT_EQ(0x01020304u, request.msg->GetUINT(el::RoutingCrossRefID));
    EXPECT_EQ(5000u, request.msg->GetUINT(el::CTIPeripheralID));
    // OPC's Options 0 is flag 1.
    EXPECT_EQ(1u, request.msg->GetUINT(el::Options));
    EXPECT_STREQ("first", cstatest::Text(*request.msg, el::CallVariable1));
    // A call variable holds 40 characters.
    EXPECT_EQ(std::string(40, 'v'), cstatest::Text(*request.msg, el::CallVariable10));
    opcpeer::ArmMessage end = opcpeer::NewArmMessage(*opcpeer::FindArmLayout(ACMI_ROUTE_END_EVENT));
    end.SetWord(4, 0x01020304);
    InjectAcmi(end);
    sesstest::Received ended = c.Read();
    ASSERT_EQ(static_cast<uint32_t>(ROUTE_END_EVENT), ended.type);
    EXPECT_EQ(0x01020304u, ended.msg->GetUINT(el::RoutingCrossRefID));
    // Offered and never selected: ROUTE_END_TIMEOUT.
    EXPECT_EQ(static_cast<uint32_t>(ROUTE_END_TIMEOUT), ended.msg->GetUINT(el::RouteEndStatus));
}

// Data without its ServerNumber word, or a body that ends before its fields, is traced and
// dropped; the application serves on and nothing reaches OPC or the client.
TEST_F(RouteApp, ShortAndMalformedAcmiDataIsDropped) {
    Client c(Port());
    ASSERT_GT(OpenRouter(c, "router-2"), 0);
    RegisterAnswered(c, "7002");
    std::vector<uint8_t> requestBody;
    std::string error;
    ASSERT_TRUE(opcpeer::WriteArm(*opcpeer::FindArmLayout(ACMI_ROUTE_REQUEST_EVENT), RouteRequest(5, "7002"),
                                  &requestBody, &error));
    struct Case {
        const char* what;
        uint8_t type;
        size_t bodyBytes;  // of the full body, behind the word; npos: 3 bytes in all
    };
    const std::vector<Case> cases = {
        {"register response without its word", ACMI_ROUTE_REGISTER_RESP, std::string::npos},
        {"route request without its word", ACMI_ROUTE_REQUEST_EVENT, std::string::npos},
        {"route end without its word", ACMI_ROUTE_END_EVENT, std::string::npos},
        {"register response cut in its fixed part", ACMI_ROUTE_REGISTER_RESP, 6},
        {"route request cut in its texts", ACMI_ROUTE_REQUEST_EVENT, 40},
        {"route request cut in its ECC block", ACMI_ROUTE_REQUEST_EVENT, requestBody.size() - 2},
        {"route end cut in its fixed part", ACMI_ROUTE_END_EVENT, 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> payload(4, 0xFF);
        if (k.bodyBytes == std::string::npos) {
            payload.resize(3);
        } else if (k.type == ACMI_ROUTE_REQUEST_EVENT) {
            payload.insert(payload.end(), requestBody.begin(), requestBody.begin() + static_cast<long>(k.bodyBytes));
        } else {
            payload.resize(4 + k.bodyBytes, 0);
        }
        InjectPayload(k.type, payload);
        ASSERT_TRUE(Drain());
    }
    EXPECT_EQ(4u, Traced("malformed body"));
    EXPECT_TRUE(capture_->Take().empty());
    const std::string fence = Fence();
    EXPECT_TRUE(Until(c, fence).empty());
}

// While the OPC link is not server-active a route request is dropped: no dialog, no event, no
// answer to OPC. Active again, a request for a point nobody registered is ended at once.
TEST_F(RouteApp, RouteRequestsWhileNotActiveAreDropped) {
    Client c(Port());
    ASSERT_GT(OpenRouter(c, "router-3"), 0);
    RegisterAnswered(c, "7003");
    MDSIO::SetServerActive(0);
    InjectAcmi(RouteRequest(11, "7003"));
    InjectAcmi(RouteRequest(12, "7999"));
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(capture_->Take().empty());
    {
        RouteDialogDB::Guard lock(RouteDialogs());
        EXPECT_EQ(0, RouteDialogs().Count());
    }
    MDSIO::SetServerActive(1);
    InjectAcmi(RouteRequest(13, "7999"));
    const opcpeer::ArmMessage end = SentAcmi(ACMI_ROUTE_END_EVENT);
    EXPECT_EQ(13u, end.Word(4));
    EXPECT_EQ(ROUTE_END_NO_CLIENT, static_cast<int16_t>(end.Word(8) & 0xFFFF));
    const std::string fence = Fence();
    EXPECT_TRUE(Until(c, fence).empty());
}

// A session that ends without CLOSE_REQ: the session layer's hooks only queue its clean-up,
// which the application thread runs once; the dialog's end and the point's deregistration go
// to OPC once, and both databases are empty afterwards.
TEST_F(RouteApp, ASessionThatFailsIsCleanedUpOnceOnTheApplicationThread) {
    auto c = std::make_unique<Client>(Port());
    const int32_t sessionID = OpenRouter(*c, "router-4");
    ASSERT_GT(sessionID, 0);
    RegisterAnswered(*c, "7004");
    InjectAcmi(RouteRequest(21, "7004"));
    ASSERT_EQ(static_cast<uint32_t>(ROUTE_REQUEST_EVENT), c->Read().type);
    c.reset();
    const opcpeer::ArmMessage end = SentAcmi(ACMI_ROUTE_END_EVENT);
    EXPECT_EQ(21u, end.Word(4));
    EXPECT_EQ(ROUTE_END_NO_CLIENT, static_cast<int16_t>(end.Word(8) & 0xFFFF));
    const opcpeer::ArmMessage off = SentAcmi(ACMI_ROUTE_REGISTER_REQ);
    EXPECT_EQ(0, static_cast<int16_t>(off.Word(12) & 0xFFFF));
    EXPECT_EQ("7004", off.texts[0]);
    EXPECT_EQ(40u, off.Word(4));
    // Once the record is gone every entry for the session has been served.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        model::ServerLockGuard guard(model::ServerLock());
        return ClientCB::Find(sessionID) == nullptr;
    }));
    ASSERT_TRUE(Drain());
    ASSERT_TRUE(Drain());
    for (const Sent& s : capture_->Take()) EXPECT_NE(s.type, ACMI_ROUTE_END_EVENT) << "a second clean-up";
    RouteDeviceDB::Guard devices(RouteDevices());
    EXPECT_EQ(0, RouteDevices().Count());
    RouteDialogDB::Guard dialogs(RouteDialogs());
    EXPECT_EQ(0, RouteDialogs().Count());
}

}  // namespace
