// Requests parlo relays to OPC for its clients, end to end: each reaches the stand-in OPC
// with its fields, each answer comes back as its result code says, an answer out of turn
// finds its session by unique instance ID, OPC's legacy pre-call event reaches the
// all-events sessions, and malformed answer bodies are dropped while the server goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/opc/precall_event.h"
#include "peers/opc/relay_answers.h"
#include "tests/parlo/process/call_control_fixture.h"

namespace {

using parlotest::CallControl;
using parlotest::CtiSession;

const std::string kP = " PeripheralID=5000";

class Requests : public CallControl {
protected:
    // The stand-in's field line of the OPC request of `type` that carried ClientInvokeID
    // `invoke`; "" when none came in time.
    std::string FieldsOf(const std::string& type, uint32_t invoke, int ms = 20000) {
        const std::string key = " ClientInvokeID=" + std::to_string(invoke) + " ";
        if (!opc_->WaitCountLines(key, 1, ms)) return "";
        return Find(type, key);
    }
    std::string Find(const std::string& type, const std::string& key) {
        const std::string& out = opc_->Output();
        for (size_t at = out.find("parlo-opc: fields "); at != std::string::npos;
             at = out.find("parlo-opc: fields ", at + 1)) {
            const size_t end = out.find('\n', at);
            if (end == std::string::npos) break;
            const std::string line = out.substr(at, end - at);
            // The field line follows the request's own "recv TYPE" line.
            const size_t recv = out.rfind("parlo-opc: recv ", at);
            if (line.find(key) != std::string::npos && recv != std::string::npos &&
                out.compare(recv + 16, type.size() + 1, type + " ") == 0)
                return line;
        }
        return "";
    }
    // Sends one script line to the stand-in's control pipe: `raw TYPE HEX` of `body`.
    void Raw(uint8_t type, const std::vector<uint8_t>& body) {
        OpcAgain("raw " + std::to_string(type) + " " + opcpeer::HexOf(body.data(), body.size()),
                 "raw body " + std::to_string(body.size()) + " bytes");
    }
};

// Agent state through OPC: a state without a mode of its own goes as NOT_READY with the
// agent group "-1" and no additional groups, the client's reason code in the private data,
// and its confirmation comes back; a logout with a client-status reason is confirmed at once
// and OPC hears only the set-client-status request; a refusal sends nothing.
TEST_F(Requests, AgentStateRequestsReachOpcOrAreAnsweredAtOnce) {
    auto s = Open("states", 0x14);
    ASSERT_TRUE(s);
    const std::string common = kP + " AgentWorkMode=1 NumSkillGroups=0 ForcedFlag=0 AgentServiceReq=0";
    const uint32_t login = s->Send("SET_AGENT_STATE_REQ" + common + " AgentState=12 EventReasonCode=7 AgentInstrument=4201 AgentID=2201");
    ASSERT_NE(login, 0u) << s->Error();
    const auto c = CstaOf(login);
    ASSERT_TRUE(c.found()) << opc_->Output();
    for (const char* piece : {"Device=\"4201\" AgentMode=2 AgentID=\"2201\" AgentGroup=\"-1\" ", "EventReasonCode=7 ",
                              "NumAdditionalGroups=0 "})
        EXPECT_NE(c.fields.find(piece), std::string::npos) << piece << "\n" << c.fields;
    EXPECT_NE(s->Wait("SET_AGENT_STATE_CONF", login), "") << s->All() << parlo_->Output();

    // An agent-mode session may not act on another agent (8); nothing reaches OPC.
    auto desk = OpenAgent("1002");
    ASSERT_TRUE(desk);
    const size_t cstaBefore = CstaCount();
    const uint32_t other =
        desk->Send("SET_AGENT_STATE_REQ" + common + " AgentState=3 EventReasonCode=0 AgentInstrument=4003 AgentID=1003");
    const std::string refused = desk->Wait("CONTROL_FAILURE_CONF", other);
    EXPECT_NE(refused.find("FailureCode:CF_PRIVILEGE_VIOLATION_ON_SPECIFIED_DEVICE "), std::string::npos)
        << desk->All();

    // The watcher logs the desk's agent out with a client-status reason.
    // The desk's own open named it to OPC first (status 1); the logout's request comes after.
    ASSERT_TRUE(opc_->WaitCountLines("Status=1 NumMRDomainIDs=1 AgentID=\"1002\"", 1)) << opc_->Output();
    const std::string key = "parlo-opc: fields InvokeID=";
    const size_t fieldLines = opc_->Count(key);
    const uint32_t logout =
        s->Send("SET_AGENT_STATE_REQ" + common + " AgentState=1 EventReasonCode=50001 AgentInstrument= AgentID=1002");
    ASSERT_NE(logout, 0u) << s->Error();
    EXPECT_NE(s->Wait("SET_AGENT_STATE_CONF", logout), "") << s->All() << parlo_->Output();
    ASSERT_TRUE(opc_->WaitCountLines(key, fieldLines + 1)) << opc_->Output();
    const std::string& out = opc_->Output();
    const size_t at = out.rfind(key);
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(out.rfind("recv CTI_SET_CLIENT_STATUS_REQ"), std::string::npos) << out;
    EXPECT_GT(at, out.rfind("recv CTI_SET_CLIENT_STATUS_REQ")) << out;
    EXPECT_NE(line.find(" Status=0 "), std::string::npos) << line;
    EXPECT_NE(line.find("AgentID=\"1002\""), std::string::npos) << line;
    EXPECT_EQ(cstaBefore, CstaCount()) << out;
}

// Every relayed request reaches OPC with its own layout's fields (a skill group number with
// its priority in the top byte, -1 as all ones), the session's unique instance ID and the
// client's InvokeID, and the stand-in's answer comes back as the request's confirmation.
TEST_F(Requests, RelayedRequestsReachOpcAndTheirAnswersComeBack) {
    auto s = Open("relay", 0x12);
    ASSERT_TRUE(s);
    struct Row {
        std::string request;
        const char* opcType;
        std::vector<std::string> expected;
        const char* answer;
    };
    const Row rows[] = {
        {"RELEASE_CALL_REQ" + kP + " ConnectionCallID=7101 ConnectionDeviceIDType=0 ConnectionDeviceID=6101",
         "CTI_RELEASE_CALL_REQ", {"PeripheralID=5000 CallID=7101 ", "Srch=0 ", "ConnectionDeviceID=\"6101\""},
         "RELEASE_CALL_CONF"},
        {"SET_CALL_DATA_REQ" + kP +
             " ConnectionCallID=7102 ConnectionDeviceIDType=0 ConnectionDeviceID=6102 NumNamedVariables=0 "
             "NumNamedArrays=0 CallType=4 CalledPartyDisposition=0 CampaignID=9 QueryRuleID=0 CallVariable1=first",
         "CTI_SET_CALL_DATA_REQ", {"CallID=7102 ", "CallType=4 ", "CampaignID=9 ", "CallVariable1=\"first\""},
         "SET_CALL_DATA_CONF"},
        {"SET_APP_DATA_REQ ApplicationPathID=3 CallVariable2=second", "CTI_SET_APP_DATA_REQ",
         {"ApplicationPathID=3 ", "CallVariable2=\"second\""}, "SET_APP_DATA_CONF"},
        {"SET_DEVICE_ATTRIBUTES_REQ" + kP +
             " ServiceNumber=11 ServiceID=12 SkillGroupNumber=5 SkillGroupID=13 SkillGroupPriority=3 CallType=0 "
             "CallingDeviceType=0 CallingDeviceID=4600",
         "CTI_SET_DEVICE_ATTRIBUTES_REQ",
         {"ServiceNumber=11 ServiceID=12 SkillGroupAndPri=50331653 SkillGroupID=13 ", "CallingDeviceID=\"4600\""},
         "SET_DEVICE_ATTRIBUTES_CONF"},
        {"SET_DEVICE_ATTRIBUTES_REQ" + kP +
             " ServiceNumber=11 ServiceID=12 SkillGroupNumber=-1 SkillGroupID=13 SkillGroupPriority=3 CallType=0 "
             "CallingDeviceType=70 CallingDeviceID=4601",
         "CTI_SET_DEVICE_ATTRIBUTES_REQ", {"SkillGroupAndPri=4294967295 ", "CallingDeviceType=70"},
         "SET_DEVICE_ATTRIBUTES_CONF"},
        {"BAD_CALL_REQ" + kP + " ConnectionCallID=7105 ConnectionDeviceIDType=0 ConnectionDeviceID=6105",
         "CTI_BAD_CALL_REQ", {"CallID=7105 ", "ConnectionDeviceID=\"6105\""}, "BAD_CALL_CONF"},
        {"GET_PRECALL_MESSAGES_REG" + kP + " MRDID=1", "CTI_GET_PRE_CALL_REQ",
         {"PeripheralID=5000 MRDomainID=1 "}, "GET_PRECALL_MESSAGES_CONF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const uint32_t invoke = s->Send(row.request);
        ASSERT_NE(invoke, 0u) << s->Error();
        const std::string fields = FieldsOf(row.opcType, invoke);
        ASSERT_NE(fields, "") << opc_->Output() << parlo_->Output();
        for (const std::string& piece : row.expected) EXPECT_NE(fields.find(piece), std::string::npos) << piece << "\n" << fields;
        EXPECT_NE(fields.find("UniqueInstanceID=\"relay-uii\""), std::string::npos) << fields;
        EXPECT_NE(s->Wait(row.answer, invoke), "") << s->All() << parlo_->Output();
        EXPECT_EQ(1u, s->Answers(invoke).size()) << s->All();
    }
}

// The result codes OPC gives reach the client mapped through the one table; a code outside
// it is an unspecified failure; Flags on an application-data answer mean a protected
// variable; a bad call is confirmed whatever the code, and so are the pre-call messages.
TEST_F(Requests, OpcResultCodesReachTheClientMapped) {
    auto s = Open("codes", 0x12);
    ASSERT_TRUE(s);
    struct Row {
        const char* rule;
        std::string request;
        const char* answer;
        const char* status;  // the FAILURE_CONF's status, or null
    };
    const std::string release = "RELEASE_CALL_REQ" + kP + " ConnectionCallID=7201 ConnectionDeviceIDType=0 ConnectionDeviceID=6201";
    const std::string attributes = "SET_DEVICE_ATTRIBUTES_REQ" + kP +
                                   " ServiceNumber=0 ServiceID=0 SkillGroupNumber=5 SkillGroupID=0 SkillGroupPriority=0 "
                                   "CallType=0 CallingDeviceType=0 CallingDeviceID=4600";
    const Row rows[] = {
        {"answer-code 32 -3", release, "FAILURE_CONF", "E_CTI_INVALID_AGENT_DATA"},
        {"answer-code 45 -6", attributes, "FAILURE_CONF", "E_CTI_INVALID_SKILL_GROUP"},
        {"answer-code 45 -10", attributes, "FAILURE_CONF", "E_CTI_UNSPECIFIED_FAILURE"},
        {"answer-code 45 3", attributes, "FAILURE_CONF", "E_CTI_UNSPECIFIED_FAILURE"},
        {"answer-code 45 -14", attributes, "FAILURE_CONF", "E_CTI_UNSPECIFIED_FAILURE"},
        {"answer-code 30 -13",
         "SET_CALL_DATA_REQ" + kP +
             " ConnectionCallID=7202 ConnectionDeviceIDType=0 ConnectionDeviceID=6202 NumNamedVariables=0 "
             "NumNamedArrays=0 CallType=0 CalledPartyDisposition=0 CampaignID=0 QueryRuleID=0",
         "FAILURE_CONF", "E_CTI_TOO_MUCH_DATA"},
        {"answer-code 41 -1", "SET_APP_DATA_REQ ApplicationPathID=3", "FAILURE_CONF", "E_CTI_UNSPECIFIED_FAILURE"},
        {"answer-code 41 0 flags=1", "SET_APP_DATA_REQ ApplicationPathID=3", "FAILURE_CONF", "E_CTI_PROTECTED_VARIABLE"},
        {"answer-code 47 -1",
         "BAD_CALL_REQ" + kP + " ConnectionCallID=7203 ConnectionDeviceIDType=0 ConnectionDeviceID=6203",
         "BAD_CALL_CONF", nullptr},
        {"answer-code 86 -2", "GET_PRECALL_MESSAGES_REG" + kP + " MRDID=1", "GET_PRECALL_MESSAGES_CONF", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        OpcAgain(row.rule, "answer-code set");
        const uint32_t invoke = s->Send(row.request);
        ASSERT_NE(invoke, 0u) << s->Error();
        const std::string answer = s->Wait(row.answer, invoke);
        ASSERT_NE(answer, "") << s->All() << parlo_->Output();
        if (row.status) EXPECT_NE(answer.find(row.status), std::string::npos) << answer;
        EXPECT_EQ(1u, s->Answers(invoke).size()) << s->All();
    }
}

// A WEXA CIL session gets no RELEASE_CALL_CONF, but does get a failure; a request the
// stand-in leaves unanswered leaves the client waiting without a wrong answer.
TEST_F(Requests, WexaCilReleaseIsNotConfirmedButFailuresAre) {
    auto cil = Open("cil", 0x200012);
    auto other = Open("plain", 0x12);
    ASSERT_TRUE(cil && other);
    const std::string release = "RELEASE_CALL_REQ" + kP +
                                " ConnectionCallID=7301 ConnectionDeviceIDType=0 ConnectionDeviceID=6301 WEXACILClientID=cil7";
    const uint32_t quiet = cil->Send(release);
    ASSERT_NE(quiet, 0u) << cil->Error();
    ASSERT_TRUE(opc_->WaitText("send CTI_RELEASE_CALL_RESP")) << opc_->Output();
    // The next answer of the plain session comes after the CIL one was handled.
    const uint32_t plain = other->Send("RELEASE_CALL_REQ" + kP +
                                       " ConnectionCallID=7302 ConnectionDeviceIDType=0 ConnectionDeviceID=6302");
    ASSERT_NE(other->Wait("RELEASE_CALL_CONF", plain), "") << other->All();
    EXPECT_TRUE(cil->Answers(quiet).empty()) << cil->All();

    OpcAgain("answer-code 32 -4", "answer-code set");
    const uint32_t failed = cil->Send(release);
    const std::string answer = cil->Wait("FAILURE_CONF", failed);
    EXPECT_NE(answer.find("E_CTI_INVALID_CALLID"), std::string::npos) << cil->All();
}

// An answer with an InvokeID the server never issued reaches the live session named by its
// unique instance ID (as after a failover); one naming no session goes nowhere.
TEST_F(Requests, AnswerOutOfTurnFindsItsSessionByUniqueInstanceID) {
    auto s = Open("late", 0x12);
    ASSERT_TRUE(s);
    opcpeer::RelayedAnswer a;
    a.invokeID = 0x7FFF0001;
    a.clientInvokeID = 0x4242;
    a.uniqueInstanceID = "nobody-uii";
    Raw(33, opcpeer::WriteRelayedAnswer(33, a));
    a.uniqueInstanceID = "late-uii";
    Raw(33, opcpeer::WriteRelayedAnswer(33, a));
    a.clientInvokeID = 0x4243;
    Raw(48, opcpeer::WriteRelayedAnswer(48, a));
    EXPECT_NE(s->Wait("RELEASE_CALL_CONF", 0x4242), "") << s->All() << parlo_->Output();
    EXPECT_NE(s->Wait("BAD_CALL_CONF", 0x4243), "") << s->All();
    EXPECT_EQ(1u, s->Answers(0x4242).size()) << s->All();
}

// OPC's legacy pre-call event, long call variables and all, goes to the all-events sessions
// only (a client's printout hides call variables; the cut to 40 is checked in-process); a key of 0, 0, 0 is no key: zeros where the message needs them, and no
// sequence number.
TEST_F(Requests, LegacyPreCallEventReachesTheAllEventsSessions) {
    auto all = Open("all", 0x10);
    auto none = Open("none", 0x22);
    ASSERT_TRUE(all && none);
    const std::string longText(55, 'v');
    OpcAgain("precall ani=5551 dnis=8000 var1=" + longText + " var10=ten calltype=7 invoke=21",
             "send CTI_AGENT_LEGACY_PRE_CALL_EVENT");
    const std::string first = all->Wait("AGENT_LEGACY_PRE_CALL_EVENT", 0);
    ASSERT_NE(first, "") << all->All() << parlo_->Output();
    EXPECT_NE(first.find("FltCallTypeID:7 PreCallInvokeID:21 "), std::string::npos) << first;
    EXPECT_NE(first.find("DialedNumber:\"8000\""), std::string::npos) << first;
    EXPECT_NE(first.find("ANI:\"5551\""), std::string::npos) << first;
    EXPECT_NE(first.find("RouterCallKeyDay:0 RouterCallKeyCallID:0 "), std::string::npos) << first;
    EXPECT_EQ(first.find("RouterCallKeySequenceNum"), std::string::npos) << first;

    OpcAgain("precall key=3/4/5 route=R1", "send CTI_AGENT_LEGACY_PRE_CALL_EVENT");
    ASSERT_NE(all->WaitFor([](const std::string& l) {
        return CtiSession::Is(l, "AGENT_LEGACY_PRE_CALL_EVENT") && l.find("RouterCallKeyDay:3 RouterCallKeyCallID:4 RouterCallKeySequenceNum:5") != std::string::npos;
    }),
              "")
        << all->All();
    EXPECT_EQ(0u, none->Count("AGENT_LEGACY_PRE_CALL_EVENT")) << none->All();
}

// Answer bodies that are short, or whose text or ECC length runs past their end, are
// dropped with a trace; the server keeps answering.
TEST_F(Requests, MalformedAnswerBodiesAreDroppedAndTheServerGoesOn) {
    auto s = Open("bad", 0x12);
    ASSERT_TRUE(s);
    opcpeer::RelayedAnswer a;
    a.invokeID = 0x7FFF0002;
    a.uniqueInstanceID = "bad-uii";
    auto textPastEnd = [&](uint8_t type) {
        std::vector<uint8_t> b = opcpeer::WriteRelayedAnswer(type, a);
        b.resize(b.size() - 4);  // the text's length now names bytes that are not there
        return b;
    };
    opcpeer::LegacyPreCall e;
    e.ecc = {1, 0, 0, 0, 'x', 0};
    std::vector<uint8_t> eccPastEnd = opcpeer::WriteLegacyPreCall(e);
    eccPastEnd.resize(eccPastEnd.size() - 3);
    std::vector<uint8_t> precallTextPastEnd = opcpeer::WriteLegacyPreCall(e);
    precallTextPastEnd.resize(24);
    struct Row {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> body;
    };
    const Row rows[] = {
        {"persistent data, short", 11, {1, 2, 3}},
        {"call data, short", 31, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"call data, text", 31, textPastEnd(31)},
        {"release, short", 33, {1, 2, 3}},
        {"release, text", 33, textPastEnd(33)},
        {"application data, text", 42, textPastEnd(42)},
        {"device attributes, short", 46, {}},
        {"device attributes, text", 46, textPastEnd(46)},
        {"bad call, text", 48, textPastEnd(48)},
        {"pre-call, text", 87, textPastEnd(87)},
        {"legacy pre-call, short", 88, {0, 0, 0, 0}},
        {"legacy pre-call, text", 88, precallTextPastEnd},
        {"legacy pre-call, ECC", 88, eccPastEnd},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = parlo_->Count("malformed body dropped");
        Raw(row.type, row.body);
        EXPECT_TRUE(parlo_->WaitCount("malformed body dropped", before + 1)) << parlo_->Output();
    }
    EXPECT_EQ(0u, s->Count("RELEASE_CALL_CONF") + s->Count("SET_CALL_DATA_CONF") + s->Count("BAD_CALL_CONF"))
        << s->All();
    const uint32_t invoke = s->Send("BAD_CALL_REQ" + kP + " ConnectionCallID=7401 ConnectionDeviceIDType=0 ConnectionDeviceID=6401");
    EXPECT_NE(s->Wait("BAD_CALL_CONF", invoke), "") << s->All() << parlo_->Output();
}

}  // namespace
