// OPC's task messages and indications end to end: the stand-in OPC sends them by name, the
// real parlo turns them into client events for the sessions that take them, malformed bodies
// are dropped while the server goes on, and the clients' stopping indications during
// maintenance close them, the last one ending the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/opc/opc_wire.h"
#include "tests/parlo/process/call_control_fixture.h"

namespace {

using parlotest::CallControl;
using parlotest::CtiSession;

constexpr uint32_t kAllEvents = 0x10, kPeripheralMonitor = 0x20, kAllTaskEvents = 0x800;
// OPC's internal type 30 as it came: no CTI peripheral type has that value.
const std::string kRawType = "PeripheralType:UNKNOWN PERIPHERAL TYPE 30 ";

class Tasks : public CallControl {
protected:
    // The event lines `s` received of `type`, waiting until there are `n`.
    static std::vector<std::string> Lines(CtiSession& s, const std::string& type, size_t n) {
        // WaitFor holds the session's lock while it matches: count between its slices.
        for (int slice = 0; slice < 200 && s.Count(type) < n; ++slice)
            (void)s.WaitFor([](const std::string&) { return false; }, 100);
        std::vector<std::string> out;
        std::string all = s.All();
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end - at);
            if (CtiSession::Is(line, type)) out.push_back(line);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return out;
    }
    static bool Has(const std::string& line, const std::string& piece) { return line.find(piece) != std::string::npos; }
};

// Each task message reaches the all-task-events sessions as its event, and no voice session:
// the created and updated task as TASK_DATA_UPDATE_EVENT with the peripheral type converted,
// start, wrap-up and end with OPC's word as it came; an end for an agent nobody knows too.
TEST_F(Tasks, TaskMessagesReachTheTaskSessions) {
    auto tasks = Open("tasks", kAllTaskEvents);
    auto voice = Open("voice", kAllEvents);
    ASSERT_TRUE(tasks && voice);
    const std::string t = " periph=5000 ptype=30 task=1/2/3 mrd=5 agent=4242";
    struct Row {
        std::string line;
        const char* sent;
        const char* event;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"task-created" + t + " sg=7 service=9 script=sel app1=one var1=" + std::string(45, 'v'),
         "send CTI_TASK_CREATED_EVENT", "TASK_DATA_UPDATE_EVENT", {"ScriptSelector:\"sel\"", "ApplicationString1:\"one\""}},
        {"task-update" + t + " script=again", "send CTI_TASK_DATA_UPDATE_EVENT", "TASK_DATA_UPDATE_EVENT",
         {"ScriptSelector:\"again\"", "NumNamedVariables:0 NumNamedArrays:0"}},
        {"task-offer" + t + " sg=7 service=9 routed=1", "send CTI_OFFER_TASK_EVENT", "OFFER_TASK_EVENT",
         {"SkillGroupID:7 ServiceID:9 "}},
        {"task-start" + t + " sg=7 service=9 routed=1", "send CTI_START_TASK_EVENT", "START_TASK_EVENT",
         {kRawType, "ZURAgentID:4242 ", "SkillGroupID:7 ServiceID:9 "}},
        {"task-pause" + t + " reason=12", "send CTI_PAUSE_TASK_EVENT", "PAUSE_TASK_EVENT", {"EventReasonCode:12"}},
        {"task-resume" + t + " reason=13", "send CTI_RESUME_TASK_EVENT", "RESUME_TASK_EVENT", {"EventReasonCode:13"}},
        {"task-wrapup" + t + " reason=14", "send CTI_WRAPUP_TASK_EVENT", "WRAPUP_TASK_EVENT",
         {kRawType, "EventReasonCode:14"}},
        {"task-end periph=5000 ptype=30 task=1/2/3 prev=4/5/6 mrd=5 agent=9999 disp=7 appdisp=8 wrapup=done "
         "appdata=data",
         "send CTI_END_TASK_EVENT", "END_TASK_EVENT", {kRawType, "ZURAgentID:9999 ", "WrapupData:\"done\""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const size_t before = tasks->Count(row.event);
        OpcAgain(row.line, row.sent);
        const auto got = Lines(*tasks, row.event, before + 1);
        ASSERT_EQ(before + 1, got.size()) << tasks->All() << parlo_->Output();
        for (const std::string& piece : row.expected) EXPECT_TRUE(Has(got.back(), piece)) << piece << "\n" << got.back();
    }
    // The data update converts the internal type 30; the others keep it.
    const auto updates = Lines(*tasks, "TASK_DATA_UPDATE_EVENT", 2);
    ASSERT_EQ(2u, updates.size());
    for (const std::string& u : updates) EXPECT_FALSE(Has(u, kRawType)) << u;
    EXPECT_EQ(0u, voice->Count("TASK_DATA_UPDATE_EVENT") + voice->Count("END_TASK_EVENT")) << voice->All();
}

// The pre-route indication reaches the all-events and the peripheral-monitor sessions; its
// empty texts and a zero router key stay out, and a message without ECC counts none.
TEST_F(Tasks, PreRouteIndicationReachesAllEventsAndPeripheralMonitors) {
    auto all = Open("all", kAllEvents);
    auto periph = Open("periph", kPeripheralMonitor);
    auto tasks = Open("tasks", kAllTaskEvents);
    ASSERT_TRUE(all && periph && tasks);
    OpcAgain("pre-route key=3/4/5 dnis=8000 ani=5551 groups=66/first,77/last", "send CTI_CALL_PRE_ROUTE_IND");
    OpcAgain("pre-route dnis=8001", "send CTI_CALL_PRE_ROUTE_IND");
    const auto got = Lines(*all, "CALL_TRANSLATION_ROUTE_EVENT", 2);
    ASSERT_EQ(2u, got.size()) << all->All() << parlo_->Output();
    EXPECT_TRUE(Has(got[0], "RouterCallKeyDay:3 RouterCallKeyCallID:4 RouterCallKeySequenceNum:5")) << got[0];
    EXPECT_TRUE(Has(got[0], "ANI:\"5551\"")) << got[0];
    EXPECT_TRUE(Has(got[1], "NumNamedVariables:0 NumNamedArrays:0")) << got[1];
    EXPECT_FALSE(Has(got[1], "RouterCallKeyDay")) << got[1];
    EXPECT_FALSE(Has(got[1], "ANI:")) << got[1];
    EXPECT_EQ(2u, Lines(*periph, "CALL_TRANSLATION_ROUTE_EVENT", 2).size()) << periph->All();
    EXPECT_EQ(0u, tasks->Count("CALL_TRANSLATION_ROUTE_EVENT")) << tasks->All();
}

// Pre-call and abort with an empty instrument of domain 1 reach nobody; of another domain
// they reach the all-events sessions. A skill group word with top byte 0x80 is priority 0.
// Out of service and back give SYSTEM_EVENT 10 and 11; the time notification gives
// SYSTEM_EVENT 9 to every session, and only for a new half hour.
TEST_F(Tasks, DeviceTargetIndicationsAndTheHalfHour) {
    auto all = Open("all", kAllEvents);
    auto tasks = Open("tasks", kAllTaskEvents);
    ASSERT_TRUE(all && tasks);
    OpcAgain("device-precall mrd=1 key=1/2/3 agent=4242", "send CTI_DEVICE_TARGET_PRE_CALL_IND");
    OpcAgain("device-abort mrd=1 key=1/2/3", "send CTI_DEVICE_TARGET_ABORT_IND");
    OpcAgain("device-precall mrd=5 key=1/2/3 sg=0x80000005 services=0x10001,2 guid=g1",
             "send CTI_DEVICE_TARGET_PRE_CALL_IND");
    OpcAgain("device-abort mrd=5 key=1/2/3", "send CTI_DEVICE_TARGET_ABORT_IND");
    const auto abort = Lines(*all, "AGENT_PRE_CALL_ABORT_EVENT", 1);
    ASSERT_EQ(1u, abort.size()) << all->All() << parlo_->Output();
    EXPECT_TRUE(Has(abort[0], "MRDID:5 ")) << abort[0];
    const auto preCall = Lines(*all, "AGENT_PRE_CALL_EVENT", 1);
    ASSERT_EQ(1u, preCall.size()) << all->All();
    EXPECT_TRUE(Has(preCall[0], "SkillGroupNumber:5 ")) << preCall[0];
    EXPECT_TRUE(Has(preCall[0], "SkillGroupPriority:0 ")) << preCall[0];
    EXPECT_TRUE(Has(preCall[0], "MRDID:5 ")) << preCall[0];

    OpcAgain("device-ots periph=5000 target=99 insvc=0 inst=4001", "send CTI_DEVICE_TARGET_OTS_IND");
    OpcAgain("device-ots periph=5000 target=99 insvc=1 inst=4001", "send CTI_DEVICE_TARGET_OTS_IND");
    OpcAgain("time value=1765400000 halfhour=0", "send CTI_TIME_NOTIFICATION_EVENT");
    OpcAgain("time value=1765401800 halfhour=1", "send CTI_TIME_NOTIFICATION_EVENT");
    const auto halfHour = tasks->WaitFor([](const std::string& l) {
        return CtiSession::Is(l, "SYSTEM_EVENT") && l.find("SystemEventID:") != std::string::npos;
    });
    ASSERT_NE("", halfHour) << tasks->All() << parlo_->Output();
    EXPECT_TRUE(Has(halfHour, "Half Hour Time Change ")) << halfHour;
    const auto system = Lines(*all, "SYSTEM_EVENT", 3);
    ASSERT_EQ(3u, system.size()) << all->All();
    EXPECT_TRUE(Has(system[0], "Instrument Out-of-Service SystemEventArg1:0x1388 SystemEventArg2:0x63 ")) << system[0];
    EXPECT_TRUE(Has(system[1], "SystemEventArg1:0x1388 ")) << system[1];
    EXPECT_FALSE(Has(system[1], "Out-of-Service")) << system[1];
    EXPECT_TRUE(Has(system[2], "Half Hour Time Change ")) << system[2];
    EXPECT_EQ(1u, tasks->Count("SYSTEM_EVENT")) << tasks->All();
}

// Malformed bodies of each type are dropped with a trace while the server goes on serving.
TEST_F(Tasks, MalformedBodiesAreDroppedAndTheServerGoesOn) {
    auto tasks = Open("tasks", kAllTaskEvents);
    ASSERT_TRUE(tasks);
    struct Row {
        uint8_t type;
        const char* hex;
        const char* handler;
    };
    // Each runs past its end: a count, a text or an ECC length (negative too) that lies.
    const Row rows[] = {
        {89, "8813000000000000", "ProcessTaskCreated"},
        {91, "88130000000000000100000002000000030000000500000092100000ffff41", "ProcessTaskDataUpdate"},
        {34, "ffff00000000000000000000010000000200000003000000", "ProcessPreRouteIndication"},
        {35, "881300000000000000000000", "ProcessDeviceTargetPreCallIndication"},
        {36, "88130000010000000200000003000000050000006300000040003430", "ProcessDeviceTargetAbortIndication"},
        {40, "881300006300000001000000", "ProcessDeviceTargetOTSIndication"},
        {6, "00000000", "ProcessTimeNotificationEvent"},
        {38, "0100000000000000881300001100000000000000ffffffff0000000001000000", "ProcessValidateCallResponse"},
        {92, "8813000000000000", "ProcessOfferTaskEvent"},
        {97, "88130000000000000100000002000000030000000400000005000000060000000500000092100000070008000500", "ProcessEndTaskEvent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.handler);
        const std::string trace = std::string("*** CTIApplication::") + row.handler + " - malformed body dropped";
        const size_t before = parlo_->Count(trace);
        OpcAgain("raw " + std::to_string(row.type) + " " + row.hex, "raw body");
        EXPECT_TRUE(parlo_->WaitCount(trace, before + 1)) << parlo_->Output();
    }
    OpcAgain("task-start periph=5000 ptype=30 task=1/2/3 mrd=5 agent=4242", "send CTI_START_TASK_EVENT");
    EXPECT_NE("", tasks->Wait("START_TASK_EVENT", 0)) << tasks->All() << parlo_->Output();
}

// During maintenance each client's STOPPING_REQUESTS_TO_THIS_SIDE_IND closes it (cause 110);
// the last one's shuts the server down.
TEST_F(Tasks, StoppingIndicationsDuringMaintenanceCloseTheClientsThenTheServer) {
    auto first = Open("first", 0x2000010);
    auto last = Open("last", 0x2000010);
    ASSERT_TRUE(first && last);
    OpcAgain("maintenance-in-progress accepted=1 side=1", "send CTI_MAINTENANCE_MODE_IN_PROGRESS");
    ASSERT_NE("", first->Wait("ACTIVE_MAINTENANCE_EVENT", 0)) << first->All() << parlo_->Output();
    ASSERT_NE("", last->Wait("ACTIVE_MAINTENANCE_EVENT", 0)) << last->All();
    ASSERT_TRUE(first->SendWithoutInvokeID("STOPPING_REQUESTS_TO_THIS_SIDE_IND")) << first->Error();
    EXPECT_TRUE(parlo_->WaitText("Client stopped sending requests to this side. Closing session")) << parlo_->Output();
    EXPECT_TRUE(parlo_->WaitText("(first) closed")) << parlo_->Output();
    EXPECT_EQ(std::string::npos, parlo_->Output().find("(last) closed")) << parlo_->Output();
    ASSERT_TRUE(last->SendWithoutInvokeID("STOPPING_REQUESTS_TO_THIS_SIDE_IND")) << last->Error();
    EXPECT_TRUE(parlo_->WaitText("Closing last client session")) << parlo_->Output();
    EXPECT_NE(-1, parlo_->WaitExit(60000)) << parlo_->Output();
}

}  // namespace
