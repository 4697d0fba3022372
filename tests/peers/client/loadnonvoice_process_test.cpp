// parlo-load's routing, ARM and task-event modes against the real parlo with the stand-in
// MDS and OPC and its load commands: each run completes with every dialog, answer and copy
// counted, and the stand-in's own figures agree with what the clients saw.
#include <gtest/gtest.h>

#include <string>

#include "tests/parlo/process/active_parlo.h"
#include "tests/support/wait.h"

namespace {

// "key=value" of a RESULT line; "" when absent.
std::string Value(const std::string& out, const std::string& head, const std::string& key) {
    const size_t line = out.find(head);
    if (line == std::string::npos) return "";
    const size_t end = out.find('\n', line);
    const std::string text = " " + out.substr(line, end - line) + " ";
    const size_t at = text.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find(' ', from) - from);
}

class LoadNonVoice : public parlotest::ActiveParlo {
protected:
    std::unique_ptr<parlotest::Process> Load(const std::string& mode, std::vector<std::string> words) {
        words.insert(words.begin(), {PARLO_LOAD_BIN, mode, "--port", port_});
        return std::make_unique<parlotest::Process>(words);
    }
    // parlo-load's exit code, -1 when it runs on after ms. The server and the stand-in trace
    // every message: their pipes are read meanwhile, or they would block on a full one.
    int Finish(parlotest::Process& load, int ms = 60000) {
        const testsupport::RealTimer bound(ms);
        for (;;) {
            (void)parlo_->WaitText("\x01never", 20);
            (void)opc_->WaitText("\x01never", 20);
            const int status = load.WaitExit(50);
            if (status != -1 || bound.Expired()) return status;
        }
    }
};

// Three sessions share a route point: the requests reach them, each selects, one wins each
// dialog (the stand-in saw one select a dialog and ended it with 0), the others get 3.
TEST_F(LoadNonVoice, RoutingDialogsAreSelectedOnceAndEndedForEverySession) {
    auto load = Load("routing", {"--sessions", "3", "--threads", "1", "--duration", "60", "--warmup", "0",
                                 "--point", "7301", "--share-key", "4", "--dialogs", "40"});
    ASSERT_TRUE(load->WaitText("phase=register")) << load->Output();
    ASSERT_NE(std::string::npos, load->Output().find("ok=1")) << load->Output() << opc_->Output();
    Opc("route-load 0 40 window=4 point=7301", "route-load done");
    ASSERT_EQ(0, Finish(*load)) << load->Output();
    const std::string& out = load->Output();
    const std::string head = "RESULT mode=routing phase=dialogs";
    EXPECT_EQ("0", Value(out, head, "failed")) << out;
    EXPECT_EQ("40", Value(out, head, "won")) << out;
    // Every request a session got was selected; the run ends with the last win, when the
    // other sessions may still have a request of that dialog on its way.
    EXPECT_EQ(Value(out, head, "requests"), Value(out, head, "selects")) << out;
    EXPECT_LE(40, std::stoi("0" + Value(out, head, "requests"))) << out;
    EXPECT_NE(std::string::npos, Value(out, head, "ends_by_status").find("3:")) << out;
    const std::string done = "parlo-opc: route-load done";
    EXPECT_EQ("40", Value(opc_->Output(), done, "sent")) << opc_->Output();
    EXPECT_EQ("40", Value(opc_->Output(), done, "selected")) << opc_->Output();
    EXPECT_NE("-1", Value(opc_->Output(), done, "p99_us")) << opc_->Output();
}

// A paced run: the stand-in sends at its rate, times each select and ends each dialog.
TEST_F(LoadNonVoice, PacedRouteLoadTimesEverySelect) {
    auto load = Load("routing", {"--sessions", "1", "--duration", "60", "--warmup", "0", "--dialogs", "5"});
    ASSERT_TRUE(load->WaitText("phase=register")) << load->Output();
    Opc("route-load 200 5", "route-load done");
    ASSERT_EQ(0, Finish(*load)) << load->Output();
    EXPECT_EQ("5", Value(opc_->Output(), "parlo-opc: route-load done", "selected")) << opc_->Output();
    EXPECT_EQ("5", Value(load->Output(), "phase=dialogs", "won")) << load->Output();
}

// Media logins and task offers with ten call variables and ECC go through to the stand-in
// and come back answered with status 0.
TEST_F(LoadNonVoice, ArmRequestsRunAClosedLoopWithEveryAnswerCounted) {
    std::string vars = "config 3 update=1";
    for (int v = 1; v <= 4; ++v) vars += " var=" + std::to_string(9000 + v) + "/40/0/0/1/0/user.load.var" + std::to_string(v);
    Opc(vars, "send CTI_CONFIGURE_REQ");
    ASSERT_TRUE(parlo_->WaitText("4 Added records of the ExpandedCallVariables table.")) << parlo_->Output();
    auto load = Load("arm", {"--sessions", "6", "--threads", "2", "--warmup", "0.2", "--duration", "1"});
    EXPECT_EQ(0, Finish(*load)) << load->Output();
    const std::string& out = load->Output();
    const std::string head = "RESULT mode=arm phase=requests";
    EXPECT_EQ("0", Value(out, head, "failed")) << out << opc_->Output();
    EXPECT_NE("0", Value(out, head, "answered")) << out;
    for (const char* kind : {"kind=media-login", "kind=offer-task"})
        EXPECT_NE(std::string::npos, out.find(kind)) << kind << "\n" << out;
    EXPECT_EQ("200", Value(out, "RESULT mode=arm phase=open", "ecc_bytes")) << out;
    // The offers' ECC reached the stand-in merged.
    const std::string fields = "parlo-opc: fields ARM_OFFER_APPLICATION_TASK_REQ";
    ASSERT_TRUE(opc_->WaitCountLines(fields, 1)) << opc_->Output();
    const size_t at = opc_->Output().find(fields);
    const std::string line = opc_->Output().substr(at, opc_->Output().find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find(" ecc=")) << line;
    EXPECT_EQ(std::string::npos, line.find(" ecc=0:")) << line;
}

// Every stamped start-task event reaches every ALL_TASK_EVENTS session, and each copy is
// timed from the stand-in's send.
TEST_F(LoadNonVoice, TaskEventsReachEverySessionAndAreTimed) {
    auto load = Load("tasks", {"--sessions", "20", "--threads", "2", "--duration", "60", "--warmup", "0",
                               "--events", "30"});
    ASSERT_TRUE(load->WaitText("RESULT mode=tasks phase=open")) << load->Output();
    ASSERT_NE(std::string::npos, load->Output().find("ok=1")) << load->Output();
    Opc("task-load 300 30 mrd=5", "task-load done");
    ASSERT_EQ(0, Finish(*load)) << load->Output();
    const std::string& out = load->Output();
    const std::string head = "RESULT mode=tasks phase=events";
    EXPECT_EQ("0", Value(out, head, "failed")) << out;
    EXPECT_EQ("30", Value(out, head, "events")) << out;
    EXPECT_EQ("30", Value(out, head, "complete")) << out;
    EXPECT_EQ("600", Value(out, head, "received")) << out;
    EXPECT_NE("-1", Value(out, head, "last_p99_us")) << out;
}

}  // namespace
