// Device, call, session, team and task monitors against the real parlo beside the stand-in
// OPC, over real sockets: every refusal the monitor requests give, a device monitor on a
// device nobody named before, one session reaching only its own monitors, a task monitor
// for an agent only OPC knows, and a WEXA CIL session's team monitor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctimsg/names.h"
#include "ctimsg/statuscodes.h"
#include "tests/parlo/model/opc_record_builder.h"
#include "tests/parlo/process/call_control_fixture.h"

namespace {

using parlotest::CallControl;
using parlotest::CtiSession;

const std::string kP = " PeripheralID=5000";
// Service bits of the sessions.
constexpr uint32_t kAllEvents = 0x10, kPeripheralMonitor = 0x20, kClientMonitor = 0x40, kSupervisor = 0x80,
                   kTaskMonitor = 0x1000, kWexaCil = 0x200000;
constexpr uint32_t kNoMonitor = 424242;
constexpr int32_t kTeam = 40;

std::string DeviceMonitor(const std::string& device) {
    return "MONITOR_START_REQ" + kP +
           " ConnectionCallID=0 CallMsgMask=0xFFFFFFFF AgentStateMask=0x3FFF ConnectionDeviceIDType=65535"
           " MonitoredDeviceType=0 MonitoredDeviceID=" + device;
}
std::string ByMonitorID(const std::string& type, uint32_t monitorID, const std::string& more = "") {
    return type + " MonitorID=" + std::to_string(monitorID) + more;
}
std::string TaskStart(int32_t mrd, int32_t zurAgentID, const std::string& identities = "") {
    return "TASK_MONITOR_START_REQ" + kP + " TaskMsgMask=0x7FF AgentStateMask=0x3FFF MRDID=" + std::to_string(mrd) +
           " ZURAgentID=" + std::to_string(zurAgentID) + identities;
}
std::string TeamStart(int32_t team, const std::string& more = "") {
    return "MONITOR_AGENT_TEAM_START_REQ TeamID=" + std::to_string(team) + more;
}
std::string SessionStart(uint32_t sessionID) {
    return "SESSION_MONITOR_START_REQ SessionID=" + std::to_string(sessionID);
}

// The value of `field` in a client line ("(MonitorID:7 " gives "7"); "" when absent.
std::string FieldOf(const std::string& line, const std::string& field) {
    size_t at = line.find("(" + field + ":");
    if (at == std::string::npos) at = line.find(" " + field + ":");
    if (at == std::string::npos) return "";
    const size_t from = at + field.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}
uint32_t NumberOf(const std::string& line, const std::string& field) {
    return static_cast<uint32_t>(std::strtoul(FieldOf(line, field).c_str(), nullptr, 0));
}
std::string StatusOf(int code) { return "Status:" + std::string(StatusCodeName(code)) + " "; }

class Monitors : public CallControl {
protected:
    // The line that answers `invoke` (any type), waiting for it; "" when none came.
    static std::string AnswerTo(CtiSession& s, uint32_t invoke) {
        return s.WaitFor([&](const std::string& l) { return CtiSession::HasInvoke(l, invoke); });
    }
    // Sends `line` and returns the MonitorID of its confirmation `conf`; 0, with a failure,
    // when another answer came.
    static uint32_t Started(CtiSession& s, const std::string& line, const std::string& conf) {
        const uint32_t invoke = s.Send(line);
        EXPECT_NE(invoke, 0u) << s.Error();
        const std::string answer = AnswerTo(s, invoke);
        EXPECT_TRUE(CtiSession::Is(answer, conf)) << line << "\n" << s.All();
        return CtiSession::Is(answer, conf) ? NumberOf(answer, "MonitorID") : 0;
    }
    // A heartbeat's answer: everything the session was sent before it has come.
    static void Fence(CtiSession& s) {
        const uint32_t invoke = s.Send("HEARTBEAT_REQ");
        ASSERT_NE("", s.Wait("HEARTBEAT_CONF", invoke)) << s.All();
    }
    // Team kTeam of peripheral 5000, once the server has taken it.
    void ConfigureTeam() {
        const std::string added = "1 Added records of the AgentTeams table.";
        const size_t before = parlo_->Count(added);
        auto hex = [](const modeltest::OPCRecord& r) {
            static const char kDigits[] = "0123456789abcdef";
            std::string out;
            for (uint8_t b : r.bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
            return out;
        };
        OpcAgain("config 1 update=1 num=1 raw=" + hex(modeltest::TeamRecord(5000, kTeam, "Watched")),
                 "send CTI_CONFIGURE_REQ");
        // The key after the update applies it to the model.
        OpcAgain("config 10 update=1 raw=" + hex(modeltest::KeyRecord(3.0)), "send CTI_CONFIGURE_REQ");
        ASSERT_TRUE(parlo_->WaitCount(added, before + 1)) << parlo_->Output();
    }
    // The stand-in's agents (AgentIDs) reported available in one agent event, once an
    // ALL_EVENTS session heard of each: the server knows them from then on.
    void KnownAgents(const std::vector<std::string>& agentIDs) {
        auto watcher = Open("agents-" + std::to_string(firstInvoke_), kAllEvents);
        ASSERT_TRUE(watcher);
        std::string line = "agent-event";
        for (const std::string& id : agentIDs)
            line += (line == "agent-event" ? " 5000 " : " + 5000 ") + id + " state=3";
        OpcAgain(line, "send CTI_AGENT_EVENT");
        for (const std::string& id : agentIDs)
            ASSERT_NE("", watcher->WaitFor([&](const std::string& l) {
                return CtiSession::Is(l, "AGENT_STATE_EVENT") && l.find("AgentID:\"" + id + "\"") != std::string::npos;
            })) << watcher->All();
    }
    // SessionIDs by ClientID, as a CLIENT_MONITOR session opened after them is told.
    std::map<std::string, uint32_t> SessionIDs(const std::vector<std::string>& clientIDs) {
        auto peek = Open("peek-" + std::to_string(firstInvoke_), kClientMonitor);
        std::map<std::string, uint32_t> ids;
        if (!peek) return ids;
        for (const std::string& clientID : clientIDs) {
            const std::string opened = peek->WaitFor([&](const std::string& l) {
                return CtiSession::Is(l, "CLIENT_SESSION_OPENED_EVENT") &&
                       l.find("ClientID:\"" + clientID + "\"") != std::string::npos;
            });
            EXPECT_NE("", opened) << clientID << "\n" << peek->All();
            ids[clientID] = NumberOf(opened, "SessionID");
        }
        return ids;
    }
    // The agent-state requests the stand-in has printed so far.
    size_t AgentStateRequests() { return opc_->Count(kAgentStateRequest); }
    // Whether the stand-in printed `n` agent-state requests in all, waiting for them; its
    // output is read while the test goes on.
    bool AgentStateRequestsReach(size_t n) { return opc_->WaitCountLines(kAgentStateRequest, n); }
    static inline const std::string kAgentStateRequest = "parlo-opc: recv CTI_GET_AGENT_STATE_REQ ";
};

// Every refusal of the monitor requests is one FAILURE_CONF with the client's InvokeID and
// the status for it; only a task monitor for an agent the server does not know asks OPC
// anything (and OPC's answer naming no agent refuses it). The starts between the rows make
// what the duplicate checks find.
TEST_F(Monitors, EveryRefusalIsOneFailureWithItsStatus) {
    ConfigureTeam();
    KnownAgents({"1001", "1003"});
    auto bare = Open("bare", kAllEvents);
    auto all = Open("all", kPeripheralMonitor | kClientMonitor | kSupervisor | kTaskMonitor);
    ASSERT_TRUE(bare && all);
    const std::map<std::string, uint32_t> ids = SessionIDs({"bare", "all"});
    ASSERT_EQ(2u, ids.size());
    const uint32_t bareID = ids.at("bare"), allID = ids.at("all");
    ASSERT_NE(0u, bareID);
    ASSERT_NE(0u, allID);

    struct Row {
        const char* what;
        CtiSession* session;
        std::string line;
        const char* answer;  // the confirmation's type, or FAILURE_CONF
        int status;          // FAILURE_CONF's
        bool asksOpc = false;
    };
    const Row rows[] = {
        {"device monitor without PERIPHERAL_MONITOR", bare.get(), DeviceMonitor("7201"), "FAILURE_CONF",
         E_CTI_FUNCTION_NOT_AVAILABLE},
        {"session monitor without CLIENT_MONITOR", bare.get(), SessionStart(allID), "FAILURE_CONF",
         E_CTI_FUNCTION_NOT_AVAILABLE},
        {"team monitor without SUPERVISOR", bare.get(), TeamStart(kTeam), "FAILURE_CONF",
         E_CTI_FUNCTION_NOT_AVAILABLE},
        {"task monitor without TASK_MONITOR", bare.get(), TaskStart(5, 0), "FAILURE_CONF",
         E_CTI_FUNCTION_NOT_AVAILABLE},
        // (Naming neither a device nor a call is refused by the client's own encoder.)
        {"device monitor on a device type that cannot be made", all.get(),
         "MONITOR_START_REQ" + kP +
             " ConnectionCallID=0 CallMsgMask=0 AgentStateMask=0 ConnectionDeviceIDType=65535 MonitoredDeviceType=75"
             " MonitoredDeviceID=4800",
         "FAILURE_CONF", E_CTI_REQUIRED_DATA_MISSING},
        {"call monitor on a call never seen", all.get(),
         "MONITOR_START_REQ" + kP +
             " ConnectionCallID=9999 CallMsgMask=0 AgentStateMask=0 ConnectionDeviceIDType=0 MonitoredDeviceType=65535"
             " ConnectionDeviceID=7777",
         "FAILURE_CONF", E_CTI_INVALID_CALLID},
        {"session monitor on no session", all.get(), SessionStart(99999), "FAILURE_CONF", E_CTI_SESSION_NOT_OPEN},
        {"session monitor on the client's own session", all.get(), SessionStart(allID), "FAILURE_CONF",
         E_CTI_SESSION_MONITOR_IS_CLIENTS},
        {"session monitor", all.get(), SessionStart(bareID), "SESSION_MONITOR_START_CONF", 0},
        {"second session monitor on that session", all.get(), SessionStart(bareID), "FAILURE_CONF",
         E_CTI_SESSION_MONITOR_ALREADY_EXISTS},
        {"team monitor on no team", all.get(), TeamStart(99), "FAILURE_CONF", E_CTI_SESSION_NOT_OPEN},
        {"team monitor", all.get(), TeamStart(kTeam), "MONITOR_AGENT_TEAM_START_CONF", 0},
        {"second team monitor on that team", all.get(), TeamStart(kTeam), "FAILURE_CONF",
         E_CTI_AGENT_TEAM_MONITOR_ALREADY_EXISTS},
        {"stop of no monitor", all.get(), ByMonitorID("MONITOR_STOP_REQ", kNoMonitor), "FAILURE_CONF",
         E_CTI_INVALID_MONITORID},
        {"mask change of no monitor", all.get(),
         ByMonitorID("CHANGE_MONITOR_MASK_REQ", kNoMonitor, " CallMsgMask=0 AgentStateMask=0"), "FAILURE_CONF",
         E_CTI_INVALID_MONITORID},
        {"session monitor stop of no monitor", all.get(), ByMonitorID("SESSION_MONITOR_STOP_REQ", kNoMonitor),
         "FAILURE_CONF", E_CTI_INVALID_MONITORID},
        {"team monitor stop of no monitor", all.get(), ByMonitorID("MONITOR_AGENT_TEAM_STOP_REQ", kNoMonitor),
         "FAILURE_CONF", E_CTI_INVALID_MONITORID},
        {"task mask change of no monitor", all.get(),
         ByMonitorID("CHANGE_TASK_MONITOR_MASK_REQ", kNoMonitor, " TaskMsgMask=0 AgentStateMask=0"), "FAILURE_CONF",
         E_CTI_INVALID_MONITORID},
        {"task monitor stop of no monitor", all.get(), ByMonitorID("TASK_MONITOR_STOP_REQ", kNoMonitor),
         "FAILURE_CONF", E_CTI_INVALID_MONITORID},
        {"task monitor naming nothing", all.get(), TaskStart(0, 0), "FAILURE_CONF", E_CTI_REQUIRED_DATA_MISSING},
        {"MRD monitor", all.get(), TaskStart(5, 0), "TASK_MONITOR_START_CONF", 0},
        {"second MRD monitor on that MRD", all.get(), TaskStart(5, 0), "FAILURE_CONF", E_CTI_MONITOR_ALREADY_EXISTS},
        {"agent by AgentID at another agent's instrument", all.get(),
         TaskStart(5, 0, " AgentID=1001 AgentInstrument=4003"), "FAILURE_CONF", E_CTI_INCONSISTENT_AGENT_DATA},
        {"agent neither the server nor OPC knows", all.get(), TaskStart(5, 0, " AgentID=1999"), "FAILURE_CONF",
         E_CTI_INVALID_AGENT_DATA, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t asked = AgentStateRequests();
        const uint32_t invoke = row.session->Send(row.line);
        ASSERT_NE(invoke, 0u) << row.session->Error();
        const std::string answer = AnswerTo(*row.session, invoke);
        ASSERT_TRUE(CtiSession::Is(answer, row.answer)) << answer << "\n" << row.session->All() << parlo_->Output();
        if (row.status != 0) EXPECT_NE(answer.find(StatusOf(row.status)), std::string::npos) << answer;
        Fence(*row.session);
        EXPECT_EQ(1u, row.session->Answers(invoke).size()) << row.session->All();
        if (row.asksOpc) EXPECT_TRUE(AgentStateRequestsReach(asked + 1)) << opc_->Output();
        EXPECT_EQ(asked + (row.asksOpc ? 1 : 0), AgentStateRequests()) << opc_->Output();
    }
}

// A device monitor on a device no message has named yet makes the device: the stand-in's
// call at that device reaches the monitor, with its MonitorID.
TEST_F(Monitors, ADeviceMonitorOnADeviceNeverSeenHearsItsCall) {
    auto watch = Open("devwatch", kPeripheralMonitor);
    ASSERT_TRUE(watch);
    const uint32_t monitorID = Started(*watch, DeviceMonitor("7301"), "MONITOR_START_CONF");
    ASSERT_NE(0u, monitorID);
    OpcAgain("call d1 id=2301 src=7301 dst=7302", "send CTI_CALL_CREATED_EVENT");
    OpcAgain("csta delivered d1 alerting=7302 calling=7301 called=7302 lcs=2", "CTI_CSTA_MESSAGE delivered call d1");
    const std::string heard = watch->WaitFor([&](const std::string& l) {
        return NumberOf(l, "MonitorID") == monitorID && FieldOf(l, "ConnectionCallID") == "2301";
    });
    EXPECT_NE("", heard) << watch->All() << parlo_->Output();
}

// Another session's stop or mask change of a session's MonitorID is refused with 55 and
// changes nothing: the owner's monitor keeps delivering with its own masks, and its owner
// still stops it.
TEST_F(Monitors, ASessionReachesOnlyItsOwnMonitors) {
    auto owner = Open("owner", kPeripheralMonitor);
    auto other = Open("other", kPeripheralMonitor);
    ASSERT_TRUE(owner && other);
    const uint32_t monitorID = Started(*owner, DeviceMonitor("7401"), "MONITOR_START_CONF");
    ASSERT_NE(0u, monitorID);
    for (const std::string& line :
         {ByMonitorID("MONITOR_STOP_REQ", monitorID),
          ByMonitorID("CHANGE_MONITOR_MASK_REQ", monitorID, " CallMsgMask=0 AgentStateMask=0")}) {
        SCOPED_TRACE(line);
        const uint32_t invoke = other->Send(line);
        const std::string answer = AnswerTo(*other, invoke);
        EXPECT_TRUE(CtiSession::Is(answer, "FAILURE_CONF")) << other->All();
        EXPECT_NE(answer.find(StatusOf(E_CTI_INVALID_MONITORID)), std::string::npos) << answer;
    }
    // Masks of 0 would have silenced it.
    OpcAgain("call o1 id=2401 src=7401 dst=7402", "send CTI_CALL_CREATED_EVENT");
    OpcAgain("csta delivered o1 alerting=7402 calling=7401 called=7402 lcs=2", "CTI_CSTA_MESSAGE delivered call o1");
    EXPECT_NE("", owner->WaitFor([&](const std::string& l) {
        return NumberOf(l, "MonitorID") == monitorID && FieldOf(l, "ConnectionCallID") == "2401";
    })) << owner->All() << parlo_->Output();
    const uint32_t stop = owner->Send(ByMonitorID("MONITOR_STOP_REQ", monitorID));
    EXPECT_NE("", owner->Wait("MONITOR_STOP_CONF", stop)) << owner->All();
}

// A task monitor for an agent the server does not know asks OPC once and is answered from
// OPC's response: refused while OPC names no such agent, granted once it does. The agent is
// then known: a start for it by its SkillTargetID asks nothing and finds the monitor there.
TEST_F(Monitors, ATaskMonitorForAnAgentOnlyOpcKnowsWaitsForOpcsAnswer) {
    auto tasks = Open("tasks", kTaskMonitor);
    ASSERT_TRUE(tasks);
    const size_t asked = AgentStateRequests();
    const std::string start = TaskStart(5, 0, " AgentID=2501");
    const std::string refused = AnswerTo(*tasks, tasks->Send(start));
    EXPECT_NE(refused.find(StatusOf(E_CTI_INVALID_AGENT_DATA)), std::string::npos) << tasks->All();
    ASSERT_TRUE(AgentStateRequestsReach(asked + 1)) << opc_->Output();

    OpcAgain("agent 5000 2501 stid=9501 ext=4501 inst=4501 state=3", "parlo-opc: agent set");
    const std::string answerLine = "parlo-opc: send CTI_GET_AGENT_STATE_RESP ";
    ASSERT_TRUE(opc_->WaitCountLines(answerLine, 1)) << opc_->Output();
    const size_t answers = opc_->Count(answerLine);
    const uint32_t monitorID = Started(*tasks, start, "TASK_MONITOR_START_CONF");
    EXPECT_NE(0u, monitorID);
    ASSERT_TRUE(opc_->WaitCountLines(answerLine, answers + 1)) << opc_->Output();
    EXPECT_EQ(asked + 2, AgentStateRequests()) << opc_->Output();
    // The request named the domain and the agent, and OPC's answer named the agent.
    const std::string& out = opc_->Output();
    const size_t request = out.rfind("parlo-opc: recv CTI_GET_AGENT_STATE_REQ ");
    ASSERT_NE(request, std::string::npos);
    const size_t fields = out.find("parlo-opc: fields ", request);
    ASSERT_NE(fields, std::string::npos) << out;
    const std::string line = out.substr(fields, out.find('\n', fields) - fields);
    EXPECT_NE(line.find("MRDomainID=5 "), std::string::npos) << line;
    EXPECT_NE(line.find("AgentID=\"2501\""), std::string::npos) << line;
    EXPECT_NE(out.find("agent \"2501\"", out.rfind(answerLine)), std::string::npos) << out;

    const std::string again = AnswerTo(*tasks, tasks->Send(TaskStart(5, 9501)));
    EXPECT_NE(again.find(StatusOf(E_CTI_MONITOR_ALREADY_EXISTS)), std::string::npos) << tasks->All();
    EXPECT_EQ(asked + 2, AgentStateRequests()) << opc_->Output();
}

// Two agents of one domain, both known to the server and named by AgentID alone, each get a
// task monitor of their own; the same agent named by its SkillTargetID is then a duplicate.
TEST_F(Monitors, TwoAgentsOfOneDomainEachGetATaskMonitor) {
    OpcAgain("agent 5000 2601 stid=9601 ext=4601 inst=4601 state=3", "parlo-opc: agent set");
    OpcAgain("agent 5000 2602 stid=9602 ext=4602 inst=4602 state=3", "parlo-opc: agent set");
    KnownAgents({"2601", "2602"});
    auto tasks = Open("pair", kTaskMonitor);
    ASSERT_TRUE(tasks);
    const size_t asked = AgentStateRequests();
    const uint32_t first = Started(*tasks, TaskStart(5, 0, " AgentID=2601"), "TASK_MONITOR_START_CONF");
    const uint32_t second = Started(*tasks, TaskStart(5, 0, " AgentID=2602"), "TASK_MONITOR_START_CONF");
    EXPECT_NE(0u, first);
    EXPECT_NE(0u, second);
    EXPECT_NE(first, second);
    const std::string again = AnswerTo(*tasks, tasks->Send(TaskStart(5, 9602)));
    EXPECT_NE(again.find(StatusOf(E_CTI_MONITOR_ALREADY_EXISTS)), std::string::npos) << tasks->All();
    EXPECT_EQ(asked, AgentStateRequests()) << opc_->Output();
}

// A WEXA CIL session gets its team monitor without a confirmation: its second start on the
// team is the duplicate, refused with its WEXA CIL client ID, and nothing answered the first.
TEST_F(Monitors, AWexaCilSessionGetsItsTeamMonitorWithoutAConfirmation) {
    ConfigureTeam();
    auto cil = Open("cil", kPeripheralMonitor | kClientMonitor | kSupervisor | kTaskMonitor | kWexaCil);
    ASSERT_TRUE(cil);
    const uint32_t first = cil->Send(TeamStart(kTeam, " WEXACILClientID=cil-9"));
    ASSERT_NE(first, 0u) << cil->Error();
    const std::string refused = AnswerTo(*cil, cil->Send(TeamStart(kTeam, " WEXACILClientID=cil-9")));
    EXPECT_TRUE(CtiSession::Is(refused, "FAILURE_CONF")) << cil->All();
    EXPECT_NE(refused.find(StatusOf(E_CTI_AGENT_TEAM_MONITOR_ALREADY_EXISTS)), std::string::npos) << refused;
    EXPECT_EQ("\"cil-9\"", FieldOf(refused, "FltWEXACILClientID")) << refused;
    Fence(*cil);
    EXPECT_TRUE(cil->Answers(first).empty()) << cil->All();
    EXPECT_EQ(0u, cil->Count("MONITOR_AGENT_TEAM_START_CONF")) << cil->All();
}

}  // namespace
