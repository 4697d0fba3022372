// Routing end to end: ROUTING sessions register route points, the stand-in OPC registers
// them, sends route requests and ends them, and prints every ACMI message the server sends
// ("parlo-opc: acmi NAME InvokeID=0x.. Field=value ..."). The stand-in runs with the
// ServerNumber 0x7FFFFFFF, a word unlike any field, so a handler that read the word as a
// field would show it.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "peers/opc/opc_wire.h"
#include "tests/parlo/process/call_control_fixture.h"
#include "tests/support/wait.h"

namespace {

using parlotest::CtiSession;

constexpr uint32_t kRouting = 0x10000;
const std::string kRegisterAt = "parlo-opc: acmi ACMI_ROUTE_REGISTER_EVENT ";
const std::string kSelectAt = "parlo-opc: acmi ACMI_ROUTE_SELECT_EVENT ";
const std::string kEndAt = "parlo-opc: acmi ACMI_ROUTE_END_EVENT ";

class Routing : public parlotest::CallControl {
protected:
    std::vector<std::string> MoreOpcArgs() override { return {"--server", "0x7FFFFFFF"}; }
    // The route trace keywords on: route_table (8), lock_route (9), route_register (10) and
    // route_dialog (11).
    void BeforeStart() override {
        const uint8_t bits[2] = {0x01, 0xE0};
        parlotest::SetValue(parlotest::kCompany + parlotest::kBase + "\\EMS\\CurrentVersion\\Library\\Processes\\parlo",
                            "EMSUserData", plat::REG_BINARY, bits, sizeof bits);
    }

    std::unique_ptr<CtiSession> Router(const std::string& name) { return Open(name, kRouting); }

    // ROUTE_REGISTER_EVENT for peripheral 5000's `dialedNumber`; its InvokeID.
    static uint32_t Register(CtiSession& s, const std::string& dialedNumber, const std::string& more = "") {
        const uint32_t invoke = s.Send("ROUTE_REGISTER_EVENT PeripheralID=5000 DeviceID=" + dialedNumber + more);
        EXPECT_NE(0u, invoke) << s.Error();
        return invoke;
    }
    // The register reply's cause; -1 when none came.
    static int ReplyCause(CtiSession& s, uint32_t invoke, int ms = 20000) {
        const std::string line = s.Wait("ROUTE_REGISTER_REPLY_EVENT", invoke, ms);
        const std::string value = Field(line, "RouteRegisterCause");
        return value.empty() ? -1 : std::stoi(value);
    }
    // "Name:value" of a client line, or the value of "Name=value" of a stand-in line; "".
    static std::string Field(const std::string& line, const std::string& name) {
        for (const char before : {' ', '('})
            for (const char sep : {':', '='}) {
                const std::string key = before + name + sep;
                const size_t at = line.find(key);
                if (at == std::string::npos) continue;
                const size_t start = at + key.size();
                return line.substr(start, line.find(' ', start) - start);
            }
        return "";
    }
    // The stand-in's ACMI lines that hold every piece, in order.
    std::vector<std::string> AcmiLines(const std::string& head, const std::vector<std::string>& pieces) {
        std::vector<std::string> found;
        const std::string& out = opc_->Output();
        for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
            const size_t end = out.find('\n', at);
            if (end == std::string::npos) break;
            const std::string line = out.substr(at, end - at);
            bool all = true;
            for (const std::string& p : pieces) all = all && line.find(p) != std::string::npos;
            if (all) found.push_back(line);
        }
        return found;
    }
    // Waits until `n` such lines came.
    bool WaitAcmi(const std::string& head, const std::vector<std::string>& pieces, size_t n = 1) {
        for (;;) {
            const size_t seen = opc_->Count(head);
            // The lines counted so far have ended before they are read.
            if (seen > 0 && !opc_->WaitCountLines(head, seen, 20000)) return false;
            if (AcmiLines(head, pieces).size() >= n) return true;
            if (!opc_->WaitCountLines(head, seen + 1, 20000)) return AcmiLines(head, pieces).size() >= n;
        }
    }
    // OPC's route request for peripheral 5000's `dialedNumber`.
    void RouteRequest(int32_t xref, const std::string& dialedNumber, const std::string& more = "") {
        OpcAgain("arm-event 108 u32@0=1 u32@4=5000 u32@8=" + std::to_string(xref) + " u16@26=3 t1=" + dialedNumber +
                     " t2=5551234 t3=4001" + more,
                 "send ACMI_ROUTE_REQUEST_EVENT (108)");
    }
    void OpcRouteEnd(int32_t xref) {
        OpcAgain("arm-event 110 u32@0=2 u32@4=" + std::to_string(xref) + " u16@8=0", "send ACMI_ROUTE_END_EVENT (110)");
    }
    static std::string RequestOf(CtiSession& s, int32_t xref, int ms = 20000) {
        return s.WaitFor(
            [&](const std::string& l) {
                return CtiSession::Is(l, "ROUTE_REQUEST_EVENT") && Field(l, "RoutingCrossRefID") == std::to_string(xref);
            },
            ms);
    }
    static std::string EndOf(CtiSession& s, int32_t xref, int ms = 20000) {
        return s.WaitFor(
            [&](const std::string& l) {
                return CtiSession::Is(l, "ROUTE_END_EVENT") && Field(l, "RoutingCrossRefID") == std::to_string(xref);
            },
            ms);
    }
    static size_t EndsOf(CtiSession& s, int32_t xref) {
        size_t n = 0;
        const std::string all = s.All();
        for (size_t at = 0; at < all.size(); at = all.find('\n', at) + 1) {
            const std::string line = all.substr(at, all.find('\n', at) - at);
            n += CtiSession::Is(line, "ROUTE_END_EVENT") && Field(line, "RoutingCrossRefID") == std::to_string(xref);
        }
        return n;
    }
};

// Clients that share a key share the route point: the first registers it at OPC, the second
// is ENABLED beside it, another key is refused with 7, and OPC's request reaches both with
// its fields.
TEST_F(Routing, ClientsOfOneShareKeyAreBothEnabledAndBothOffered) {
    auto a = Router("share-a");
    auto b = Router("share-b");
    auto c = Router("share-c");
    ASSERT_TRUE(a && b && c);
    const uint32_t ra = Register(*a, "7001", " ClientShareKey=5");
    const uint32_t rb = Register(*b, "7001", " ClientShareKey=5");
    EXPECT_EQ(0, ReplyCause(*a, ra)) << a->All() << parlo_->Output();
    EXPECT_EQ(0, ReplyCause(*b, rb)) << b->All();
    EXPECT_EQ(7, ReplyCause(*c, Register(*c, "7001", " ClientShareKey=6"))) << c->All();
    ASSERT_TRUE(WaitAcmi(kRegisterAt, {"RoutePoint=\"7001\""})) << opc_->Output();
    const auto registered = AcmiLines(kRegisterAt, {"RoutePoint=\"7001\""});
    EXPECT_EQ("1", Field(registered[0], "Action"));
    EXPECT_EQ("5000", Field(registered[0], "PeripheralID"));
    EXPECT_EQ(parlotest::HexOf(ra), Field(registered[0], "ClientInvokeID"));

    RouteRequest(77, "7001");
    for (CtiSession* s : {a.get(), b.get()}) {
        const std::string request = RequestOf(*s, 77);
        ASSERT_NE("", request) << s->All();
        EXPECT_EQ("5000", Field(request, "PeripheralID")) << request;
        EXPECT_EQ("\"7001\"", Field(request, "CurrentRoute")) << request;
        EXPECT_EQ("\"5551234\"", Field(request, "CallingDeviceID")) << request;
        // OPC's Options 3 is flag 8.
        EXPECT_EQ("8", Field(request, "Options")) << request;
    }
    OpcRouteEnd(77);
    ASSERT_NE("", EndOf(*a, 77));
    EXPECT_EQ("", RequestOf(*c, 77, 200)) << c->All();
    // The databases' lock traces name the thread that takes the lock.
    ASSERT_TRUE(parlo_->WaitText("Routing dialog 77 deleted.")) << parlo_->Output();
    for (const char* lock : {"RouteDeviceDB::Lock - thread \\d+ calling Lock\\(\\)",
                             "RouteDeviceDB::Unlock - thread \\d+ call of Unlock\\(\\) complete",
                             "RouteDialogDB::Lock - thread \\d+ call of Lock\\(\\) complete"})
        EXPECT_TRUE(std::regex_search(parlo_->Output(), std::regex(lock))) << lock;
    EXPECT_NE(std::string::npos, parlo_->Output().find("RouteDeviceInfo::RouteDeviceInfo - Created object pid=5000, DN=7001"));
    // One registration of the point reached OPC.
    EXPECT_EQ(1u, AcmiLines(kRegisterAt, {"RoutePoint=\"7001\""}).size()) << opc_->Output();
}

// One request per route point at OPC: registrations that come meanwhile are held. Each
// response replays them in order up to the first that is a request to OPC again, which waits
// for its own response.
TEST_F(Routing, RegistrationsWhileARequestIsOutstandingWaitForItsResponse) {
    OpcAgain("arm-answer 106 none", "rule for type 106 set");
    auto a = Router("held-a");
    auto b = Router("held-b");
    auto c = Router("held-c");
    ASSERT_TRUE(a && b && c);
    const std::string queued = "was queued for route point with periphID/DN 5000/7002.";
    // OPC's answer to the newest request of the point.
    auto answer = [&](size_t requests) {
        ASSERT_TRUE(WaitAcmi(kRegisterAt, {"RoutePoint=\"7002\""}, requests)) << opc_->Output();
        const std::string request = AcmiLines(kRegisterAt, {"RoutePoint=\"7002\""})[requests - 1];
        OpcAgain("arm-event 107 u32@0=" + Field(request, "InvokeID") + " u32@4=" + Field(request, "ClientInvokeID"),
                 "send ACMI_ROUTE_REGISTER_REPLY_EVENT (107)");
    };
    const uint32_t ra = Register(*a, "7002");
    ASSERT_TRUE(WaitAcmi(kRegisterAt, {"RoutePoint=\"7002\"", "Action=1"})) << opc_->Output();
    const uint32_t rb = Register(*b, "7002");
    ASSERT_TRUE(parlo_->WaitCount(queued, 1)) << parlo_->Output();
    const uint32_t off = Register(*a, "7002", " EnableFlag=0");
    ASSERT_TRUE(parlo_->WaitCount(queued, 2)) << parlo_->Output();
    const uint32_t rc = Register(*c, "7002");
    ASSERT_TRUE(parlo_->WaitCount(queued, 3)) << parlo_->Output();
    EXPECT_EQ(-1, ReplyCause(*b, rb, 200));

    // a is ENABLED; b's is answered at once (dedicated to a's), a's deregistration goes to OPC
    // and c's waits behind it.
    answer(1);
    EXPECT_EQ(0, ReplyCause(*a, ra)) << a->All();
    EXPECT_EQ(1, ReplyCause(*b, rb)) << b->All();
    ASSERT_TRUE(WaitAcmi(kRegisterAt, {"RoutePoint=\"7002\""}, 2)) << opc_->Output();
    EXPECT_EQ(-1, ReplyCause(*c, rc, 200)) << c->All();
    answer(2);
    EXPECT_EQ(0, ReplyCause(*a, off)) << a->All();
    // No client ENABLED: c's registers the point anew.
    answer(3);
    EXPECT_EQ(0, ReplyCause(*c, rc)) << c->All() << parlo_->Output();
    const auto lines = AcmiLines(kRegisterAt, {"RoutePoint=\"7002\""});
    ASSERT_EQ(3u, lines.size()) << opc_->Output();
    EXPECT_EQ("1", Field(lines[0], "Action"));
    EXPECT_EQ("0", Field(lines[1], "Action"));
    EXPECT_EQ("1", Field(lines[2], "Action"));
}

// A registration's own mistakes: registering again while ENABLED tells the current cause and
// sends nothing; deregistering a point nobody registered answers 3; deregistering the only
// ENABLED client deregisters the point at OPC, after whose answer the point is gone.
TEST_F(Routing, ReRegistrationAndDeregistrationAnswers) {
    auto a = Router("dereg-a");
    ASSERT_TRUE(a);
    EXPECT_EQ(0, ReplyCause(*a, Register(*a, "7003")));
    EXPECT_EQ(0, ReplyCause(*a, Register(*a, "7003"))) << a->All();
    EXPECT_EQ(3, ReplyCause(*a, Register(*a, "7999", " EnableFlag=0"))) << a->All();

    EXPECT_EQ(0, ReplyCause(*a, Register(*a, "7003", " EnableFlag=0"))) << a->All();
    ASSERT_TRUE(WaitAcmi(kRegisterAt, {"RoutePoint=\"7003\"", "Action=0"})) << opc_->Output();
    // The refused registration and the unknown point's deregistration sent nothing.
    EXPECT_EQ(2u, AcmiLines(kRegisterAt, {"RoutePoint=\"7003\""}).size()) << opc_->Output();
    EXPECT_EQ(0u, AcmiLines(kRegisterAt, {"RoutePoint=\"7999\""}).size());

    // A session without ROUTING may neither register nor select: CONTROL_FAILURE_CONF 10 with
    // InvokeID -1 each time.
    auto watcher = Open("dereg-watch", 0x10);
    ASSERT_TRUE(watcher);
    (void)Register(*watcher, "7003");
    ASSERT_NE(0u, watcher->Send("ROUTE_SELECT_EVENT RoutingCrossRefID=1 NumNamedVariables=0 NumNamedArrays=0"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return watcher->Count("CONTROL_FAILURE_CONF") >= 2; })) << watcher->All();
    for (const std::string& refused : watcher->Answers(0xFFFFFFFF))
        EXPECT_NE(std::string::npos, refused.find("FailureCode:CF_PRIVILEGE_VIOLATION_ON_CALLING_DEVICE ")) << refused;
    EXPECT_EQ(2u, watcher->Answers(0xFFFFFFFF).size()) << watcher->All();
    // No point left: OPC's request is ended at once.
    RouteRequest(78, "7003");
    EXPECT_TRUE(WaitAcmi(kEndAt, {"RoutingCrossRefID=78 Status=1008"})) << opc_->Output();
    EXPECT_EQ("", RequestOf(*a, 78, 200));
}

// A dialog of three: the first select goes to OPC with its label, call variables and merged
// call context; a later select is ended with 3; OPC's end gives the winner 0 and the client
// that never selected 3. A winner that selects twice ends itself with 3 (kept as it was).
TEST_F(Routing, TheFirstSelectWinsAndEveryClientSeesTheDialogEnd) {
    EccVariables({"1/5/0/0/1/0/user.short"});
    auto a = Router("dialog-a");
    auto b = Router("dialog-b");
    auto c = Router("dialog-c");
    ASSERT_TRUE(a && b && c);
    for (CtiSession* s : {a.get(), b.get(), c.get()})
        ASSERT_EQ(0, ReplyCause(*s, Register(*s, "7004", " ClientShareKey=9"))) << s->All();
    RouteRequest(81, "7004");
    for (CtiSession* s : {a.get(), b.get(), c.get()}) ASSERT_NE("", RequestOf(*s, 81)) << s->All();

    const std::string select = "ROUTE_SELECT_EVENT RoutingCrossRefID=81";
    ASSERT_NE(0u, b->Send(select + " RouteSelected=agent42 CallVariable2=two ECC.user.short=abcdefgh")) << b->Error();
    ASSERT_TRUE(WaitAcmi(kSelectAt, {"RoutingCrossRefID=81 "})) << opc_->Output();
    const std::string sent = AcmiLines(kSelectAt, {"RoutingCrossRefID=81 "})[0];
    EXPECT_EQ("\"agent42\"", Field(sent, "RouteSelected")) << sent;
    EXPECT_EQ("\"\"", Field(sent, "CallVariable1")) << sent;
    EXPECT_EQ("\"two\"", Field(sent, "CallVariable2")) << sent;
    // The value cut to the variable's five characters by the merge.
    const std::string cut = "abcde";
    EXPECT_NE(std::string::npos, Field(sent, "ECC").find(opcpeer::HexOf(reinterpret_cast<const uint8_t*>(cut.data()), 5)))
        << sent;
    EXPECT_EQ(std::string::npos, Field(sent, "ECC").find(opcpeer::HexOf(reinterpret_cast<const uint8_t*>("abcdef"), 6)))
        << sent;

    ASSERT_NE(0u, a->Send(select + " RouteSelected=late ECC.user.short=x"));
    EXPECT_EQ("3", Field(EndOf(*a, 81), "RouteEndStatus")) << a->All();
    OpcRouteEnd(81);
    EXPECT_EQ("0", Field(EndOf(*b, 81), "RouteEndStatus")) << b->All();
    EXPECT_EQ("3", Field(EndOf(*c, 81), "RouteEndStatus")) << c->All();
    EXPECT_EQ(1u, AcmiLines(kSelectAt, {"RoutingCrossRefID=81 "}).size());
    EXPECT_EQ(1u, EndsOf(*a, 81)) << a->All();

    RouteRequest(82, "7004");
    ASSERT_NE("", RequestOf(*b, 82));
    const std::string again = "ROUTE_SELECT_EVENT RoutingCrossRefID=82 NumNamedVariables=0 NumNamedArrays=0";
    ASSERT_NE(0u, b->Send(again + " RouteSelected=one"));
    ASSERT_NE(0u, b->Send(again + " RouteSelected=two"));
    EXPECT_EQ("3", Field(EndOf(*b, 82), "RouteEndStatus")) << b->All();
    ASSERT_TRUE(WaitAcmi(kSelectAt, {"RoutingCrossRefID=82 "})) << opc_->Output();
    EXPECT_EQ(1u, AcmiLines(kSelectAt, {"RoutingCrossRefID=82 "}).size());
}

// The only client ending a dialog normally leaves nobody to route it: OPC gets 1008. A request
// for a point nobody registered is ended the same way at once.
TEST_F(Routing, DialogsWithoutAClientEndWith1008) {
    auto d = Router("end-d");
    ASSERT_TRUE(d);
    ASSERT_EQ(0, ReplyCause(*d, Register(*d, "7005")));
    RouteRequest(91, "7005");
    ASSERT_NE("", RequestOf(*d, 91));
    ASSERT_NE(0u, d->Send("ROUTE_END_EVENT RoutingCrossRefID=91 RouteEndStatus=0"));
    EXPECT_TRUE(WaitAcmi(kEndAt, {"RoutingCrossRefID=91 Status=1008"})) << opc_->Output();
    RouteRequest(92, "7998");
    EXPECT_TRUE(WaitAcmi(kEndAt, {"RoutingCrossRefID=92 Status=1008"})) << opc_->Output();
    EXPECT_EQ("", RequestOf(*d, 92, 200));
}

// A session that was the only client of a dialog and of a route point ends, by a dropped
// socket or by CLOSE_REQ: OPC gets the dialog's end 1008 and the point's deregistration.
TEST_F(Routing, ASessionThatEndsLeavesNoRouting) {
    struct Case {
        const char* how;
        bool closeRequest;
        std::string point;
        int32_t xref;
    };
    for (const Case& k : {Case{"socket dropped", false, "7006", 95}, Case{"CLOSE_REQ", true, "7007", 96}}) {
        SCOPED_TRACE(k.how);
        auto e = Router(std::string("gone-") + k.point);
        ASSERT_TRUE(e);
        ASSERT_EQ(0, ReplyCause(*e, Register(*e, k.point)));
        RouteRequest(k.xref, k.point);
        ASSERT_NE("", RequestOf(*e, k.xref));
        if (k.closeRequest) {
            ASSERT_NE(0u, e->Send("CLOSE_REQ Status=0"));
            EXPECT_NE("", e->Wait("CLOSE_CONF", 0)) << e->All();
        }
        e.reset();
        EXPECT_TRUE(WaitAcmi(kEndAt, {"RoutingCrossRefID=" + std::to_string(k.xref) + " Status=1008"}))
            << opc_->Output();
        EXPECT_TRUE(WaitAcmi(kRegisterAt, {"Action=0 RoutePoint=\"" + k.point + "\""})) << opc_->Output();
        // Nothing is left of the point: a new request is ended at once.
        RouteRequest(k.xref + 100, k.point);
        EXPECT_TRUE(WaitAcmi(kEndAt, {"RoutingCrossRefID=" + std::to_string(k.xref + 100) + " Status=1008"}))
            << opc_->Output();
        EXPECT_EQ(1u, AcmiLines(kEndAt, {"RoutingCrossRefID=" + std::to_string(k.xref) + " "}).size());
    }
}

}  // namespace
