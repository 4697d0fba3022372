// A session's own services and the texts of its call data, end to end: the variables it
// registers (an unconfigured name refused), the event reports it makes, its SET_CALL_DATA_REQ
// texts as OPC receives them (user data cut to OPC's 130 bytes, a Tressik client's call
// variables converted), and an answer for a session that still waits for its agent's login.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ctimsg/servicemask.h"
#include "peers/opc/relay_answers.h"
#include "tests/parlo/process/call_control_fixture.h"

namespace {

using parlotest::CallControl;
using parlotest::CtiSession;
namespace sm = servicemask;

class ServiceRequests : public CallControl {
protected:
    // The stand-in's field line of the OPC request that carried ClientInvokeID `invoke`.
    std::string OpcFields(uint32_t invoke) {
        const std::string key = " ClientInvokeID=" + std::to_string(invoke) + " ";
        if (!opc_->WaitCountLines(key, 1)) return "";
        const std::string& out = opc_->Output();
        const size_t at = out.find(key);
        const size_t start = out.rfind('\n', at) + 1;
        return out.substr(start, out.find('\n', at) - start);
    }
    // A SYSTEM_EVENT with its own text from the stand-in, seen by the ALL_EVENTS session `s`:
    // OPC's messages before it have been handled.
    void OpcFence(CtiSession& s, const std::string& text) {
        OpcAgain("pg-status status=0 id=5 text=" + text, "send CTI_PG_STATUS_EVENT");
        ASSERT_NE("", s.WaitFor([&](const std::string& l) { return l.find(text) != std::string::npos; })) << s.All();
    }
};

// A name a session registers that the configuration lacks is refused with 67. (That the
// configured one is taken all the same is checked in-process, and so is the 69 for a mask
// beyond the ten call variables, which the client's own encoder refuses to send.)
TEST_F(ServiceRequests, RegisterVariablesRefusesAnUnconfiguredName) {
    EccVariables({"5/10/0/0/1/0/user.known"});
    auto picky = Open("vars-picky", sm::ALL_EVENTS);
    ASSERT_TRUE(picky);
    const uint32_t invoke = picky->Send("REGISTER_VARIABLES_REQ CallVariableMask=0x0001 ECC.user.unknown= ECC.user.known=");
    ASSERT_NE(0u, invoke) << picky->Error();
    EXPECT_NE(std::string::npos,
              picky->Wait("FAILURE_CONF", invoke).find("E_CTI_NAMED_VARIABLE_NOT_CONFIGURED"))
        << picky->All();
}

TEST_F(ServiceRequests, ClientEventReportsAreConfirmedAndTheClientCountsTaken) {
    auto s = Open("evrep", sm::ALL_EVENTS);
    ASSERT_TRUE(s);
    const struct {
        const char* words;
        const char* traced;  // in the server's output
    } rows[] = {
        {"ObjectName=HARNIX_NUM_CLIENTS CTIText=12", "HARNIX_NUM_CLIENT:12"},
        {"CTIText=all-is-well", "Client evrep: all-is-well"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words);
        const uint32_t invoke = s->Send(std::string("CLIENT_EVENT_REPORT_REQ ObjectState=0 ") + row.words);
        ASSERT_NE(0u, invoke) << s->Error();
        EXPECT_NE("", s->Wait("CLIENT_EVENT_REPORT_CONF", invoke)) << s->All();
        EXPECT_TRUE(parlo_->WaitText(row.traced)) << parlo_->Output();
    }
}

// OPC's user data holds 130 bytes (131 is the most a client can send, one byte gives an empty
// text), and only a Tressik client's call variables are converted from UTF-8.
TEST_F(ServiceRequests, CallDataTextsReachOpcCutAndConverted) {
    auto plain = Open("cd-plain", sm::ALL_EVENTS | sm::CALL_DATA_UPDATE);
    auto tressik = Open("cd-tressik", sm::ALL_EVENTS | sm::CALL_DATA_UPDATE, {"ClientSignature=Tressik"});
    ASSERT_TRUE(plain && tressik);
    const std::string req =
        "SET_CALL_DATA_REQ CTIPeripheralID=5000 ConnectionCallID=7801 ConnectionDeviceIDType=0 "
        "ConnectionDeviceID=6801 NumNamedVariables=0 NumNamedArrays=0 CallType=0 CalledPartyDisposition=0 "
        "CampaignID=0 QueryRuleID=0";
    const std::string accented = "\xc3\xa9t\xc3\xa9";
    const struct {
        CtiSession* session;
        std::string words;
        std::string expected;
    } rows[] = {
        {plain.get(), " UserToUser=" + std::string(131, 'u'), " UserToUser=\"" + std::string(130, 'u') + "\" "},
        {plain.get(), " UserToUser=u", " UserToUser=\"\" "},
        {plain.get(), " CallVariable1=" + accented, " CallVariable1=\"" + accented + "\""},
        {tressik.get(), " CallVariable1=" + accented, " CallVariable1=\"\xe9t\xe9\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        const uint32_t invoke = row.session->Send(req + row.words);
        ASSERT_NE(0u, invoke) << row.session->Error();
        const std::string fields = OpcFields(invoke);
        EXPECT_NE(std::string::npos, (fields + " ").find(row.expected)) << fields << "\n" << opc_->Output();
        EXPECT_NE("", row.session->Wait("SET_CALL_DATA_CONF", invoke)) << row.session->All();
    }
}

// Agent 1001 is logged out: its desk's open waits for the login. An answer OPC gives for that
// session meanwhile (found by its unique instance ID) is not delivered, then or later.
TEST_F(ServiceRequests, AnAnswerForASessionWaitingForItsLoginIsDropped) {
    auto watcher = Open("login-watch", sm::ALL_EVENTS);
    ASSERT_TRUE(watcher);
    const size_t questions = opc_->Count("send CTI_GET_AGENT_STATE_RESP");
    CtiSession desk(port_, {"ClientID=wait1001", "UniqueInstanceID=wait-uii", "ClientSignature=wait1001",
                            "ServiceMask=" + parlotest::HexOf(sm::CLIENT_EVENTS | sm::CLIENT_CONTROL),
                            "CTIPeripheralID=5000", "AgentID=1001", "IdleTimeout=0xFFFFFFFF"});
    ASSERT_TRUE(opc_->WaitCount("send CTI_GET_AGENT_STATE_RESP", questions + 1)) << opc_->Output();
    opcpeer::RelayedAnswer a;
    a.invokeID = 0x7FFF0101;
    a.clientInvokeID = 0x4444;
    a.uniqueInstanceID = "wait-uii";
    const std::vector<uint8_t> body = opcpeer::WriteRelayedAnswer(33, a);
    OpcAgain("raw 33 " + opcpeer::HexOf(body.data(), body.size()), "raw body " + std::to_string(body.size()) + " bytes");
    OpcFence(*watcher, "after-answer");

    OpcAgain("agent-event 5000 1001 state=3", "send CTI_AGENT_EVENT");
    // Had the answer been delivered, it would have come before OPEN_CONF.
    ASSERT_NE("", desk.Opened()) << desk.All() << parlo_->Output();
    EXPECT_TRUE(desk.Answers(0x4444).empty()) << desk.All();
}

}  // namespace
