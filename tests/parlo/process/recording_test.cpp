// Recording end to end: two parlo-client recording servers registered in Round-Robin mode
// take turns at the start requests parlo relays to them and answer them with their own data,
// a stop for every server reaches both, a dropped server leaves its turns to the other, and
// network recording goes to the stand-in OPC only on a peripheral that records.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ctimsg/servicemask.h"
#include "tests/parlo/process/call_control_fixture.h"
#include "tests/parlo/process/printed_field.h"

namespace {

using parlotest::CallControl;
using parlotest::CtiSession;
using parlotest::PrintedField;
using parlotest::HexOf;
using parlotest::Process;

constexpr uint32_t kRequester = servicemask::CLIENT_CONTROL | servicemask::ALL_EVENTS;
const std::string kCall =
    " CTIPeripheralID=5000 ConnectionCallID=7601 ConnectionDeviceIDType=0 ConnectionDeviceID=6601 ClientPort=0";
const std::string kStart = "START_RECORDING_REQ" + kCall +
                           " BitRate=0 PacketSize=0 RTPDirection=0 RTPType=0 EchoCancellation=0 PayloadType=0"
                           " AgentInstrument=4601";
const std::string kStopAll = "STOP_RECORDING_REQ" + kCall + " SessionID=0 ServerData=0 RTPDirection=0 AgentInstrument=4601";

class Recording : public CallControl {
protected:
    // A recording server: parlo-client with SERVER, running its script from the open on.
    std::unique_ptr<Process> Server(const std::string& clientID, const std::string& script) {
        return Client({"ClientID=" + clientID, "ServiceMask=" + HexOf(servicemask::SERVER), "IdleTimeout=0xFFFFFFFF"},
                      script);
    }
    // The n-th (from 1) line `p` printed for a message of `type`; "" when it did not come.
    static std::string NthLine(Process& p, const std::string& type, size_t n) {
        const std::string head = type + " MsgType:";
        if (!p.WaitCountLines(head, n)) return "";
        const std::string& out = p.Output();
        size_t at = out.find(head);
        for (size_t k = 1; k < n; ++k) at = out.find(head, at + 1);
        return out.substr(at, out.find('\n', at) - at);
    }
    // A request every session gets answered on the application's road: what the session was
    // sent before it has arrived once its answer has.
    static void Fence(CtiSession& s) {
        const uint32_t invoke = s.Send("REGISTER_VARIABLES_REQ CallVariableMask=0 NumNamedVariables=0 NumNamedArrays=0");
        ASSERT_NE("", s.Wait("REGISTER_VARIABLES_CONF", invoke)) << s.All();
    }
};

// ServerMode 1 is Round-Robin. Each server answers a start with its own ServerData and the
// InvokeID the server received, and a stop once both stops have reached it.
TEST_F(Recording, RoundRobinServersTakeTurnsAndOneStopAnswerServesEveryPendingStop) {
    auto a = Server("rec-a",
                    "REGISTER_SERVICE_REQ ServerMode=1 ServiceName=Recording\n"
                    "wait START_RECORDING_REQ InvokeID\n"
                    "START_RECORDING_CONF SessionID=0 ServerData=101\n"
                    "wait START_RECORDING_REQ InvokeID\n"
                    "START_RECORDING_CONF SessionID=0 ServerData=103\n"
                    "wait STOP_RECORDING_REQ\n"
                    "wait STOP_RECORDING_REQ InvokeID\n"
                    "STOP_RECORDING_CONF\n"
                    "wait START_RECORDING_REQ InvokeID timeout=60000\n"
                    "START_RECORDING_CONF SessionID=0 ServerData=104\n");
    // The first Round-Robin registration holds the token: b registers once a has.
    ASSERT_NE("", NthLine(*a, "REGISTER_SERVICE_CONF", 1)) << a->Output() << parlo_->Output();
    auto b = Server("rec-b",
                    "REGISTER_SERVICE_REQ ServerMode=1 ServiceName=recording\n"
                    "wait START_RECORDING_REQ InvokeID\n"
                    "START_RECORDING_CONF SessionID=0 ServerData=202\n"
                    "wait STOP_RECORDING_REQ\n"
                    "wait STOP_RECORDING_REQ InvokeID\n"
                    "STOP_RECORDING_CONF\n"
                    // Refused (no such registration), and so answered behind the stop answer.
                    "UNREGISTER_SERVICE_REQ RegisteredServiceID=999\n"
                    // Never comes: the test drops this server first.
                    "wait START_RECORDING_REQ timeout=600000\n");
    ASSERT_NE("", NthLine(*b, "REGISTER_SERVICE_CONF", 1)) << b->Output() << parlo_->Output();

    // Registrations that clash with these two, or name no service, are refused with 84.
    auto other = Open("rec-x", servicemask::SERVER);
    ASSERT_TRUE(other);
    for (const char* line : {"REGISTER_SERVICE_REQ ServerMode=1 ServiceName=Playback",
                             "REGISTER_SERVICE_REQ ServerMode=0 ServiceName=Recording",
                             "REGISTER_SERVICE_REQ ServerMode=2 ServiceName=RECORDING",
                             "UNREGISTER_SERVICE_REQ RegisteredServiceID=999"}) {
        SCOPED_TRACE(line);
        const uint32_t invoke = other->Send(line);
        ASSERT_NE(0u, invoke) << other->Error();
        EXPECT_NE(std::string::npos, other->Wait("FAILURE_CONF", invoke).find("E_CTI_INVALID_SERVICE")) << other->All();
    }

    auto r1 = Open("rec-r1", kRequester);
    auto r2 = Open("rec-r2", kRequester);
    ASSERT_TRUE(r1 && r2);
    struct Turn {
        CtiSession* requester;
        const char* clientID;
        Process* server;
        size_t nth;  // of the server's start requests
        const char* serverData;
        const char* serverID;
    };
    const Turn turns[] = {{r1.get(), "rec-r1", a.get(), 1, "101", "rec-a"},
                          {r2.get(), "rec-r2", b.get(), 1, "202", "rec-b"},
                          {r1.get(), "rec-r1", a.get(), 2, "103", "rec-a"}};
    std::set<std::string> relayedIDs;
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.serverData);
        const uint32_t invoke = t.requester->Send(kStart);
        ASSERT_NE(0u, invoke) << t.requester->Error();
        const std::string relayed = NthLine(*t.server, "START_RECORDING_REQ", t.nth);
        ASSERT_NE("", relayed) << t.server->Output() << parlo_->Output();
        // A fresh InvokeID of the server's, and the requester's identity.
        const std::string relayedID = PrintedField(relayed, "InvokeID");
        EXPECT_NE(HexOf(invoke), relayedID) << relayed;
        EXPECT_TRUE(relayedIDs.insert(relayedID).second) << relayed;
        EXPECT_EQ("\"" + std::string(t.clientID) + "\"", PrintedField(relayed, "ClientID")) << relayed;
        EXPECT_EQ("\"127.0.0.1\"", PrintedField(relayed, "ClientAddress")) << relayed;
        const std::string conf = t.requester->Wait("START_RECORDING_CONF", invoke);
        ASSERT_NE("", conf) << t.requester->All() << parlo_->Output();
        EXPECT_EQ(t.serverData, PrintedField(conf, "ServerData")) << conf;
        EXPECT_EQ("\"" + std::string(t.serverID) + "\"", PrintedField(conf, "ClientID")) << conf;
    }

    // Stops for every server (SessionID 0) reach both servers; whichever answers first answers
    // all four pending stops, so each requester hears back although each server answers once.
    const uint32_t stop1 = r1->Send(kStopAll);
    const uint32_t stop2 = r2->Send(kStopAll);
    for (Process* server : {a.get(), b.get()})
        EXPECT_NE("", NthLine(*server, "STOP_RECORDING_REQ", 2)) << server->Output() << parlo_->Output();
    EXPECT_NE("", r1->Wait("STOP_RECORDING_CONF", stop1)) << r1->All() << parlo_->Output();
    EXPECT_NE("", r2->Wait("STOP_RECORDING_CONF", stop2)) << r2->All() << parlo_->Output();
    ASSERT_NE("", NthLine(*b, "FAILURE_CONF", 1)) << b->Output();  // b's stop answer was taken

    // b's socket goes without a close: its registration goes, and the token with it.
    const size_t released = parlo_->Count("CTIApplication::ReleaseAppServers - sessionID");
    b.reset();
    ASSERT_TRUE(parlo_->WaitCount("CTIApplication::ReleaseAppServers - sessionID", released + 1)) << parlo_->Output();
    const uint32_t last = r2->Send(kStart);
    ASSERT_NE("", NthLine(*a, "START_RECORDING_REQ", 3)) << a->Output() << parlo_->Output();
    EXPECT_EQ("104", PrintedField(r2->Wait("START_RECORDING_CONF", last), "ServerData")) << r2->All();

    // Both stop answers have been handled by now: the second found no stop left to answer.
    Fence(*r1);
    Fence(*r2);
    EXPECT_EQ(2u, r1->Answers(stop1).size()) << r1->All();
    EXPECT_EQ(2u, r2->Answers(stop2).size()) << r2->All();
}

// Network recording is the switch's: parlo sends the CSTA record request (with the client's
// InvocationType and PlayToneDirection) only for a peripheral whose type it has learnt from
// an agent message and that records; any other peripheral is refused with 12.
TEST_F(Recording, NetworkRecordingGoesToOpcOnlyOnARecordingPeripheral) {
    auto s = Open("netrec", kRequester);
    ASSERT_TRUE(s);
    const std::string call = " ConnectionCallID=7701 ConnectionDeviceIDType=0 ConnectionDeviceID=6701";
    const std::string start = "START_NETWORK_RECORDING_REQ CTIPeripheralID=5000" + call + " InvocationType=2 PlayToneDirection=1";
    const size_t cstaBefore = CstaCount();

    // No agent message has named peripheral 5000 yet.
    uint32_t invoke = s->Send(start);
    ASSERT_NE(0u, invoke) << s->Error();
    EXPECT_NE(std::string::npos, s->Wait("FAILURE_CONF", invoke).find("E_CTI_FUNCTION_NOT_AVAILABLE")) << s->All();

    // Peripheral 6000 is of a type that does not record (12); the agent event names it.
    Opc("agent 6000 2601 type=12 stid=9601 ext=4601 inst=4601", "agent set");
    OpcAgain("agent-event 6000 2601", "send CTI_AGENT_EVENT");
    OpcAgain("pg-status status=0 id=5 text=after-6000", "send CTI_PG_STATUS_EVENT");
    ASSERT_NE("", s->WaitFor([](const std::string& l) { return l.find("after-6000") != std::string::npos; }))
        << s->All() << parlo_->Output();
    invoke = s->Send("START_NETWORK_RECORDING_REQ CTIPeripheralID=6000" + call);
    EXPECT_NE(std::string::npos, s->Wait("FAILURE_CONF", invoke).find("E_CTI_FUNCTION_NOT_AVAILABLE")) << s->All();
    EXPECT_EQ(cstaBefore, CstaCount()) << opc_->Output();

    // An agent-mode open asks OPC for the agent's state: the answer names 5000 as type 30.
    auto desk = OpenAgent("1002");
    ASSERT_TRUE(desk);
    const struct {
        std::string request;
        std::vector<std::string> fields;
        const char* conf;
    } rows[] = {
        {start, {"PlayToneDirection=1 ", "InvocationType=2 "}, "START_NETWORK_RECORDING_CONF"},
        {"STOP_NETWORK_RECORDING_REQ CTIPeripheralID=5000" + call + " InvocationType=1", {"InvocationType=1 "},
         "STOP_NETWORK_RECORDING_CONF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        invoke = s->Send(row.request);
        ASSERT_NE(0u, invoke) << s->Error();
        const auto c = CstaOf(invoke);
        ASSERT_TRUE(c.found()) << opc_->Output() << parlo_->Output();
        EXPECT_NE(std::string::npos, c.fields.find("ActiveCall=")) << c.fields;
        EXPECT_NE(std::string::npos, c.fields.find("7701")) << c.fields;
        for (const std::string& f : row.fields) EXPECT_NE(std::string::npos, (c.fields + " ").find(f)) << f << "\n" << c.fields;
        EXPECT_NE("", s->Wait(row.conf, invoke)) << s->All() << parlo_->Output();
        EXPECT_EQ(1u, s->Answers(invoke).size()) << s->All();
    }
}

}  // namespace
