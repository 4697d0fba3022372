// Call events through the real parlo, the stand-in MDS and OPC, seen by several clients at
// once: per-device connection states, task events by service mask (with the call context's
// named variables), the OPC call messages' reach by CallMsgMask, private calls taken over or
// freed, reclassification and terminate -1, the on-hold counter, and lying bodies that are
// dropped while the next good event goes on.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/parlo/process/active_parlo.h"
#include "tests/parlo/process/call_control_fixture.h"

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

// A call context at the task event's ECC position reaches BEGIN_TASK_EVENT by name once OPC
// has defined the variable. After the initial load only an update (Update non-zero) defines
// it: the same record as part of a load is ignored, and the variable stays unknown.
TEST_F(CallChecksProcess, ATasksCallContextReachesBeginTaskEventByName) {
    auto tasks = Opened({"ClientID=tasks", "ServiceMask=0x800"});
    ASSERT_FALSE(HasFailure());
    struct Row {
        const char* config;
        const char* task;
        const char* variables;  // BEGIN_TASK_EVENT's NumNamedVariables
    };
    const Row rows[] = {
        {"config 3 var=1/40/0/0/1/0/user.case", "4/5/6", "NumNamedVariables:0"},
        {"config 3 update=1 var=1/40/0/0/1/0/user.case", "7/8/9", "NumNamedVariables:1"},
    };
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        const std::string name = "t" + std::to_string(++n);
        // Variable 1, "case 17".
        Opc(std::string(row.config) + "\ntask " + name + " mrd=5 stid=9002 taskid=" + row.task + "\n" + "csta established " +
                name + " taskbegun=0 answering=4002 sg=17 sgid=9101 serviceid=7001 ecc=010000006361736520313700",
            Sent("established", name));
        ASSERT_TRUE(WaitEvents(*tasks, "START_TASK_EVENT", n)) << tasks->Output() << parlo_->Output();
        const std::vector<std::string> begins = Lines(*tasks, "BEGIN_TASK_EVENT");
        ASSERT_EQ(n, begins.size()) << tasks->Output();
        EXPECT_NE(std::string::npos, begins.back().find(std::string("TaskID:") + row.task)) << begins.back();
        EXPECT_NE(std::string::npos, begins.back().find(std::string(row.variables) + " ")) << begins.back();
    }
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
        // OPC's call messages: a string, the call context or the history that runs past the
        // message drops it whole.
        {"created: the source device past the end", "call-created c@ u16@56=0xFFFF",
         "*** ProcessCallCreated - string at offset 56 runs past the"},
        {"created: the call context past the end", "call-created c@ ecc.1=x ecclen=1999",
         "*** ProcessCallCreated - ECC block"},
        {"created: more history than sent", "call-created c@ history=desk1/100 nhistory=3",
         "*** ProcessCallCreated - history signature of entry 1"},
        {"data update: the source device past the end", "call-data c@ u16@60=0x1000",
         "*** ProcessCallDataUpdate - string at offset 60 runs past the"},
        {"data update: the call context past the end", "call-data c@ ecclen=0xFFFFFFF0",
         "*** ProcessCallDataUpdate - ECC block"},
        {"data update: more history than sent", "call-data c@ history=desk1/100 nhistory=0x7FFF",
         "*** ProcessCallDataUpdate - history signature of entry 1"},
        {"terminated: the device past the end", "call d2 id=2991 src=4001\ncall-terminated d2 u16@20=200",
         "*** ProcessCallTerminated - string at offset 20 runs past the"},
        {"reclassified: the old device past the end", "call-reclassified c@ id=# u16@32=0x400",
         "*** ProcessCallReclassified - string at offset 32 runs past the"},
        {"type changed: the device past the end", "call-type-changed c@ calltypeid=5 u16@16=0xFFFF",
         "*** ProcessCallTypeChangeEvent - string at offset 16 runs past the"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = "c" + std::to_string(++n);
        const std::string id = std::to_string(2950 + n);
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

// OPC's call messages on calls of both kinds: agent 1002's private calls (made by its make
// call requests) and the stand-in's own. What became of a call shows in the events the
// ALL_EVENTS session gets, and in the calls an agent's next open reports at its device.
class CallMessagesProcess : public parlotest::CallControl {
protected:
    void SetUp() override {
        CallControl::SetUp();
        if (HasFatalFailure()) return;
        watcher_ = Open("watcher", 0x10);
        agent_ = OpenAgent("1002");
        ASSERT_TRUE(watcher_ && agent_);
    }
    // The value of `field` in a client line ("" when absent).
    static std::string FieldOf(const std::string& line, const std::string& field) {
        const size_t at = line.find(" " + field + ":");
        if (at == std::string::npos) return "";
        const size_t from = at + field.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    }
    // A make call from 1002's instrument 4002: its call ID, once the watcher has the private
    // call's BEGIN_CALL_EVENT.
    std::string PrivateCall() {
        const uint32_t make = agent_->Send("MAKE_CALL_REQ PeripheralID=5000" + parlotest::kPlacing + parlotest::kNoEcc +
                                           " SkillGroupNumber=0xFFFFFFFF AgentInstrument=4002 DialedNumber=5551000");
        const std::string call = FieldOf(agent_->Wait("MAKE_CALL_CONF", make), "NewConnectionCallID");
        EXPECT_NE("", call) << agent_->All();
        EXPECT_NE("", Of(*watcher_, "BEGIN_CALL_EVENT", call)) << watcher_->All();
        return call;
    }
    // The first line of `s` of `type` for call ID `call`, waiting for it; "" when none came.
    static std::string Of(parlotest::CtiSession& s, const std::string& type, const std::string& call, int ms = 20000) {
        return s.WaitFor(
            [&](const std::string& l) {
                return parlotest::CtiSession::Is(l, type) && FieldOf(l, "ConnectionCallID") == call;
            },
            ms);
    }
    // The types of the lines `s` got for call ID `call`, in order.
    static std::vector<std::string> TypesOf(parlotest::CtiSession& s, const std::string& call) {
        std::vector<std::string> types;
        std::istringstream in(s.All());
        for (std::string line; std::getline(in, line);)
            if (FieldOf(line, "ConnectionCallID") == call) types.push_back(line.substr(0, line.find(' ')));
        return types;
    }
    std::unique_ptr<parlotest::CtiSession> watcher_, agent_;
};

// CTI_CALL_CREATED_EVENT for a private call still within PrivateCallReuseDelay takes it over:
// the differences go out and the call, reported already, goes on. Past the delay the private
// call is freed (its END_CALL_EVENT) and the call made anew, reported with its first event.
// The delay's boundary, on the fake clock, is the in-process test's.
TEST_F(CallMessagesProcess, CallCreatedTakesOverAYoungPrivateCallAndFreesAnOldOne) {
    struct Row {
        const char* what;
        uint32_t delay;
        std::vector<std::string> events;  // the watcher's, for the call
    };
    const Row rows[] = {
        {"within the delay", 3600, {"BEGIN_CALL_EVENT", "CALL_DATA_UPDATE_EVENT", "CALL_ORIGINATED_EVENT"}},
        {"past the delay", 0, {"BEGIN_CALL_EVENT", "END_CALL_EVENT", "BEGIN_CALL_EVENT", "CALL_ORIGINATED_EVENT"}},
    };
    uint32_t delay = 10;  // the shipped value
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        parlotest::SetDword(parlotest::kDynamicKey, "PrivateCallReuseDelay", row.delay);
        ASSERT_TRUE(parlo_->WaitText("The setting PrivateCallReuseDelay changed from " + std::to_string(delay) + " to " +
                                     std::to_string(row.delay) + "."))
            << parlo_->Output();
        delay = row.delay;
        const std::string call = PrivateCall();
        ASSERT_FALSE(HasFailure());
        const std::string name = "p" + call;
        Opc("call " + name + " id=" + call + " src=4002 dst=5551000 ani=4002 dialed=5551000 calltype=2\n" +
                "csta originated " + name + " calling=4002 called=5551000 lcs=3",
               "CTI_CSTA_MESSAGE originated call " + name);
        const std::string originated = Of(*watcher_, "CALL_ORIGINATED_EVENT", call);
        ASSERT_NE("", originated) << watcher_->All() << parlo_->Output();
        EXPECT_EQ(row.events, TypesOf(*watcher_, call)) << watcher_->All();
        // The call OPC told of is no private call any more: its own type.
        const std::string begin = watcher_->WaitFor([&](const std::string& l) {
            return parlotest::CtiSession::Is(l, "BEGIN_CALL_EVENT") && FieldOf(l, "ConnectionCallID") == call &&
                   FieldOf(l, "CallType") != "CALLTYPE_UNMONITORED";
        }, 0);
        EXPECT_EQ(row.delay == 0, begin != "") << watcher_->All();
    }
}

// A call reclassified onto the identity another call holds takes that call's parties: the
// agent at 4002, a party of the holder, finds the reclassified call (its data) at its device
// on its next open. A private holder is freed.
TEST_F(CallMessagesProcess, ReclassificationOntoAHeldIdentityTakesTheHoldersParties) {
    struct Row {
        const char* what;
        bool privateHolder;
        const char* callID;  // the stand-in's call of a row
        const char* ani;
    };
    const Row rows[] = {{"an ordinary holder", false, "2872", "5552000"}, {"a private holder", true, "2874", "5554000"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string held;
        if (row.privateHolder) {
            held = PrivateCall();
        } else {
            held = "2871";
            Opc("call a id=2871 src=4001 dst=4002 ani=4001\n"
                "csta delivered a alerting=4002 calling=4001 called=4002 lcs=2\n"
                "csta established a answering=4002 lcs=3",
                "CTI_CSTA_MESSAGE established call a");
        }
        ASSERT_FALSE(HasFailure());
        const std::string source = row.privateHolder ? "4002" : "4001";
        const std::string name = std::string("b") + row.callID;
        Opc("call " + name + " id=" + row.callID + " src=" + row.ani + " dst=8000 ani=" + row.ani + "\n" +
                "csta delivered " + name + " alerting=4003 calling=" + row.ani + " called=8000 lcs=2\n" +
                "call-reclassified " + name + " id=" + held + " src=" + source + " dst=8000",
               "CTI_CALL_RECLASSIFIED_EVENT " + name);
        // The identity goes out old to new.
        const std::string update = watcher_->WaitFor([&](const std::string& l) {
            return parlotest::CtiSession::Is(l, "CALL_DATA_UPDATE_EVENT") && FieldOf(l, "ConnectionCallID") == row.callID &&
                   FieldOf(l, "NewConnectionCallID") == held;
        });
        ASSERT_NE("", update) << watcher_->All() << parlo_->Output();
        // A private holder's end comes before the update; an ordinary one stays, emptied.
        const std::vector<std::string> ofHeld = TypesOf(*watcher_, held);
        EXPECT_EQ(row.privateHolder, std::count(ofHeld.begin(), ofHeld.end(), "END_CALL_EVENT") == 1)
            << watcher_->All();

        // The agent's next open.
        agent_.reset();
        agent_ = OpenAgent("1002");
        ASSERT_TRUE(agent_);
        const std::string begin = agent_->WaitFor([&](const std::string& l) {
            return parlotest::CtiSession::Is(l, "BEGIN_CALL_EVENT") && FieldOf(l, "ConnectionCallID") == held;
        });
        EXPECT_EQ("\"" + std::string(row.ani) + "\"", FieldOf(begin, "ANI")) << agent_->All();
    }
}

// A terminate with call ID -1 frees the private calls and leaves the others: the stand-in's
// call goes on.
TEST_F(CallMessagesProcess, TerminateMinusOneFreesOnlyPrivateCalls) {
    const std::string mine = PrivateCall();
    ASSERT_FALSE(HasFailure());
    Opc("call o id=2881 src=4001 dst=4003 ani=4001\n"
        "csta delivered o alerting=4003 calling=4001 called=4003 lcs=2\n"
        "call-terminated o id=-1 devtype=-1 dev=\n"
        "csta established o answering=4003 lcs=3",
        "CTI_CSTA_MESSAGE established call o");
    EXPECT_NE("", Of(*watcher_, "END_CALL_EVENT", mine)) << watcher_->All() << parlo_->Output();
    ASSERT_NE("", Of(*watcher_, "CALL_ESTABLISHED_EVENT", "2881")) << watcher_->All() << parlo_->Output();
    EXPECT_EQ((std::vector<std::string>{"BEGIN_CALL_EVENT", "CALL_DELIVERED_EVENT", "CALL_ESTABLISHED_EVENT"}),
              TypesOf(*watcher_, "2881"))
        << watcher_->All();
}

// PARLO_ONHOLD_AGENTS, as parlo-counters reads it, goes up with held and down with retrieved
// only: a held call's clear leaves it, so a second call's hold counts on from there.
TEST_F(CallChecksProcess, TheOnHoldCounterFollowsHeldAndRetrieved) {
    auto watcher = Opened({"ClientID=watcher", "ServiceMask=0x10"});
    ASSERT_FALSE(HasFailure());
    // The counter once it reads `want` (the server moves it as it handles the event), or the
    // last value read after about 20 s.
    const auto counter = [&](const std::string& want) {
        const std::string key = " PARLO_ONHOLD_AGENTS ";
        std::string seen;
        for (int i = 0; i < 100 && seen != want; ++i) {
            if (i > 0) (void)parlo_->WaitText("\x01never", 200);
            const std::string out = parlotest::RunCommand(std::string(PARLO_COUNTERS_BIN) + " parlo").out;
            const size_t at = out.find(key);
            seen = at == std::string::npos ? "?" : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
        }
        return seen;
    };
    struct Step {
        const char* form;
        const char* call;
        const char* words;
        const char* event;  // the watcher's event for it
        const char* count;
    };
    const Step steps[] = {
        {"held", "c1", "holding=4002 lcs=4", "CALL_HELD_EVENT", "1"},
        {"retrieved", "c1", "retrieving=4002 lcs=3", "CALL_RETREIVED_EVENT", "0"},
        {"held", "c1", "holding=4002 lcs=4", "CALL_HELD_EVENT", "1"},
        {"call-cleared", "c1", "cause=16", "CALL_CLEARED_EVENT", "1"},
        {"held", "c2", "holding=4003 lcs=4", "CALL_HELD_EVENT", "2"},
        {"retrieved", "c2", "retrieving=4003 lcs=3", "CALL_RETREIVED_EVENT", "1"},
    };
    Opc("call c1 id=2891 src=4001 dst=4002\ncsta established c1 answering=4002 lcs=3\n"
        "call c2 id=2892 src=4001 dst=4003\ncsta established c2 answering=4003 lcs=3",
        Sent("established", "c2"));
    std::map<std::string, size_t> events;
    for (const Step& s : steps) {
        const std::string line = std::string("csta ") + s.form + " " + s.call + " " + s.words;
        SCOPED_TRACE(line);
        const size_t sent = opc_->Count(Sent(s.form, s.call));
        Opc(line, Sent(s.form, s.call));
        ASSERT_TRUE(opc_->WaitCount(Sent(s.form, s.call), sent + 1)) << opc_->Output();
        ASSERT_TRUE(WaitEvents(*watcher, s.event, ++events[s.event])) << watcher->Output() << parlo_->Output();
        EXPECT_EQ(s.count, counter(s.count));
    }
}

}  // namespace
