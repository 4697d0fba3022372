// Call events through the real parlo, the stand-in MDS and OPC, seen by several clients at
// once: per-device connection states, task events by service mask, the OPC call messages'
// reach by CallMsgMask, and lying bodies that are dropped while the next good event goes on.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/parlo/process/active_parlo.h"

namespace {

using parlotest::Process;

class CallChecksProcess : public parlotest::ActiveParlo {
protected:
    // Waits for `n` lines of `p` that start with `type` while reading the servers' output.
    bool WaitEvents(Process& p, const std::string& type, size_t n = 1) {
        for (int waited = 0; waited < 20000; waited += 100) {
            if (p.WaitCountLines("\n" + type + " ", n, 100)) return true;
            (void)parlo_->WaitText("\x01never", 1);
            (void)opc_->WaitText("\x01never", 1);
        }
        return false;
    }
    std::unique_ptr<Process> Opened(std::vector<std::string> fields) {
        auto p = Client(std::move(fields));
        EXPECT_TRUE(p->WaitText("OPEN_CONF")) << p->Output() << parlo_->Output();
        return p;
    }
    // The lines of `p` that start with `type`, in order.
    static std::vector<std::string> Lines(const Process& p, const std::string& type) {
        std::vector<std::string> out;
        std::istringstream in(p.Output());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(type + " ", 0) == 0) out.push_back(line);
        return out;
    }
    // The first line of `p` of `type` that holds every one of `words` ("" when none).
    static std::string LineWith(const Process& p, const std::string& type, const std::vector<std::string>& words) {
        for (const std::string& line : Lines(p, type)) {
            bool all = true;
            for (const std::string& w : words) all = all && line.find(" " + w + " ") != std::string::npos;
            if (all) return line;
        }
        return "";
    }
    // The stand-in's line for a CSTA event of call `name` once sent.
    static std::string Sent(const std::string& form, const std::string& name) {
        return "CTI_CSTA_MESSAGE " + form + " call " + name;
    }
};

const std::vector<std::string> kAgent1002 = {"ClientID=desk1002", "ServiceMask=0x01", "CTIPeripheralID=5000",
                                             "AgentID=1002"};

// Agent 1002 sits at 4002. Its session sees every event of a call at its device with its own
// connection's state; the ALL_EVENTS session sees the state the event reports.
TEST_F(CallChecksProcess, TheAgentsDeviceMonitorSeesItsOwnConnectionState) {
    auto watcher = Opened({"ClientID=watcher", "ServiceMask=0x10"});
    auto desk = Opened(kAgent1002);
    ASSERT_FALSE(HasFailure());

    Opc(R"(call c1 id=2801 src=4001 dst=4002 ani=4001 dnis=4002
csta originated c1 calling=4001 called=4002 lcs=3
csta delivered c1 alerting=4002 calling=4001 called=4002 lcs=2 cause=22
csta established c1 answering=4002 calling=4001 called=4002 lcs=3
csta held c1 holding=4001 lcs=4
csta retrieved c1 retrieving=4001 lcs=3)",
        Sent("retrieved", "c1"));
    ASSERT_TRUE(WaitEvents(*watcher, "CALL_RETREIVED_EVENT")) << watcher->Output() << parlo_->Output();
    ASSERT_TRUE(WaitEvents(*desk, "CALL_RETREIVED_EVENT")) << desk->Output() << parlo_->Output();

    struct Row {
        const char* type;
        const char* watcherState;  // the event's own state
        const char* deskState;     // 4002's connection after the event
    };
    const Row rows[] = {
        {"CALL_DELIVERED_EVENT", "LCS_ALERTING", "LCS_ALERTING"},
        {"CALL_ESTABLISHED_EVENT", "LCS_CONNECT", "LCS_CONNECT"},
        // 4001 holds the call: 4002 is still connected.
        {"CALL_HELD_EVENT", "LCS_HOLD", "LCS_CONNECT"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_NE("", LineWith(*watcher, r.type,
                               {"ConnectionCallID:2801", std::string("LocalConnectionState:") + r.watcherState}))
            << watcher->Output();
        EXPECT_NE("", LineWith(*desk, r.type, {"ConnectionCallID:2801", std::string("LocalConnectionState:") + r.deskState}))
            << desk->Output();
    }

    // The call stays at 4002: the agent's next open reports it.
    desk.reset();
    auto again = Opened(kAgent1002);
    ASSERT_TRUE(WaitEvents(*again, "BEGIN_CALL_EVENT")) << again->Output() << parlo_->Output();
    for (int waited = 0; waited < 20000 && LineWith(*again, "BEGIN_CALL_EVENT", {"ConnectionCallID:2801"}).empty();
         waited += 100)
        (void)again->WaitText("\x01never", 100);
    EXPECT_NE("", LineWith(*again, "BEGIN_CALL_EVENT", {"ConnectionCallID:2801"})) << again->Output();
}

// Tasks of media routing domain 5 begun, started and ended: only to task clients.
TEST_F(CallChecksProcess, TaskEventsReachTaskSessionsOnly) {
    auto voice = Opened({"ClientID=voice", "ServiceMask=0x10"});
    auto tasks = Opened({"ClientID=tasks", "ServiceMask=0x800"});
    ASSERT_FALSE(HasFailure());

    Opc(R"(task t1 mrd=5 stid=9002 taskid=4/5/6
csta established t1 taskbegun=0 answering=4002 sg=17 sgid=9101 serviceid=7001
csta call-cleared t1 disp=13
task t2 mrd=5 stid=9002 taskid=7/8/9
csta established t2 taskbegun=1 answering=4002 sg=17 sgid=9101 serviceid=7001
csta call-cleared t2 disp=13
task t3 mrd=5 stid=9002 taskid=1/2/3
csta queued t3 queues=5001 taskbegun=0 groups=17/9101
csta call-cleared t3 disp=13)",
        Sent("call-cleared", "t3"));
    ASSERT_TRUE(WaitEvents(*tasks, "END_TASK_EVENT", 3)) << tasks->Output() << parlo_->Output();

    const std::vector<std::string> begins = Lines(*tasks, "BEGIN_TASK_EVENT");
    // Task-begun 1: OPC has reported the task begun already.
    ASSERT_EQ(2u, begins.size()) << tasks->Output();
    EXPECT_NE(std::string::npos, begins[0].find("TaskID:4/5/6")) << begins[0];
    EXPECT_NE(std::string::npos, begins[1].find("TaskID:1/2/3")) << begins[1];
    EXPECT_EQ(2u, Lines(*tasks, "START_TASK_EVENT").size()) << tasks->Output();

    // The voice session got none of them; a voice call afterwards still reaches it, so it
    // would have had them by now.
    Opc("call c9 id=2899 src=4001 dst=4002\ncsta call-cleared c9", Sent("call-cleared", "c9"));
    ASSERT_TRUE(WaitEvents(*voice, "CALL_CLEARED_EVENT")) << voice->Output() << parlo_->Output();
    EXPECT_EQ(std::string::npos, voice->Output().find("_TASK_EVENT")) << voice->Output();
}

// OPC's call messages: a data update that changes only the ANI sends it once, an identical
// one nothing; the type change goes only where CallMsgMask has its bit.
TEST_F(CallChecksProcess, CallMessagesReachTheSessionsTheirMasksAskFor) {
    auto all = Opened({"ClientID=all", "ServiceMask=0x10"});
    auto narrow = Opened({"ClientID=narrow", "ServiceMask=0x10", "CallMsgMask=0xFDFFFFFF"});
    auto typed = Opened({"ClientID=typed", "ServiceMask=0x10", "CallMsgMask=0x2000000"});
    ASSERT_FALSE(HasFailure());

    Opc(R"(call c1 id=2811 src=4001 dst=4002 ani=5551000 dnis=8000
csta delivered c1 alerting=4002 calling=4001 called=4002 lcs=2
call-created c1 ani=5551001
call-created c1 ani=5551001
call-type-changed c1 calltypeid=77
call-terminated c1)",
        "parlo-opc: send");
    ASSERT_TRUE(WaitEvents(*all, "END_CALL_EVENT")) << all->Output() << parlo_->Output();
    ASSERT_TRUE(WaitEvents(*typed, "CALL_ATTRIBUTE_CHANGE_EVENT")) << typed->Output() << parlo_->Output();

    const std::vector<std::string> updates = Lines(*all, "CALL_DATA_UPDATE_EVENT");
    ASSERT_EQ(1u, updates.size()) << all->Output();
    EXPECT_NE(std::string::npos, updates[0].find(" ANI:\"5551001\" ")) << updates[0];
    EXPECT_NE("", LineWith(*typed, "CALL_ATTRIBUTE_CHANGE_EVENT", {"ConnectionCallID:2811", "CallTypeID:77"}))
        << typed->Output();
    // narrow's END_CALL_EVENT came after the type change, which it did not get.
    ASSERT_TRUE(WaitEvents(*narrow, "END_CALL_EVENT")) << narrow->Output();
    EXPECT_EQ(0u, narrow->Count("CALL_ATTRIBUTE_CHANGE_EVENT")) << narrow->Output();
}

// Lying bodies: each is dropped or cut with its trace, and the good event after it is
// handled as usual.
TEST_F(CallChecksProcess, LyingBodiesAreDroppedAndTheNextEventGoesOn) {
    auto watcher = Opened({"ClientID=watcher", "ServiceMask=0x10"});
    ASSERT_FALSE(HasFailure());

    struct Row {
        const char* name;
        const char* lie;    // script lines; c@ is the row's call, # its call ID
        const char* trace;  // the server's line for it
    };
    const Row rows[] = {
        {"a party list past the private data",
         "call d1 id=2911 src=4002 dst=4003\ncsta conferenced c@ primary=c@@4002 secondary=d1@4002 "
         "parties=#/4002/0,#/4003/0 count=6",
         "does not lie within"},
        {"a party list at an offset past its end",
         "call d1 id=2912 src=4002 dst=4003\ncsta transferred c@ primary=c@@4002 secondary=d1@4002 "
         "parties=#/4002/0 offset=4000",
         "does not lie within"},
        {"more skill groups than the area holds",
         "csta queued c@ queues=5001 groups=17/9101 numgroups=300", "NumSkillGroups 300 outside 0 to 20"},
        {"a dequeued message cut short", "csta dequeued c@ groups=17/9101 opclen=40", "expected ... ignored"},
        {"a party update cut short", "csta party-update c@ opclen=100", "expected ... ignored"},
        {"an RTP message cut short", "csta rtp-started c@ opclen=60", "expected ... ignored"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = "c" + std::to_string(++n);
        const std::string id = std::to_string(2900 + n);
        std::string lie = r.lie;
        for (size_t at; (at = lie.find("c@")) != std::string::npos;) lie.replace(at, 2, name);
        for (size_t at; (at = lie.find('#')) != std::string::npos;) lie.replace(at, 1, id);
        const size_t traced = parlo_->Count(r.trace);
        Opc("call " + name + " id=" + id + " src=4001 dst=4002\n" + lie + "\ncsta held " + name +
                " holding=4002 lcs=4",
            Sent("held", name));
        ASSERT_TRUE(WaitEvents(*watcher, "CALL_HELD_EVENT", static_cast<size_t>(n))) << parlo_->Output();
        EXPECT_NE("", LineWith(*watcher, "CALL_HELD_EVENT", {"ConnectionCallID:" + id})) << watcher->Output();
        EXPECT_TRUE(parlo_->WaitCount(r.trace, traced + 1, 5000)) << parlo_->Output() << opc_->Output();
    }
}

}  // namespace
