// The agent requests that are not about calls, end to end with the configuration the stand-in
// OPC sends: desk settings of an agent the server does not know come from its peripheral's
// default record, greeting requests naming no agent are refused before anything reaches OPC,
// a supervisor's team list is cut into segments of 64, and a user message reaches exactly
// the sessions its distribution names, or is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctimsg/servicemask.h"
#include "peers/opc/opc_wire.h"
#include "tests/parlo/model/opc_record_builder.h"
#include "tests/parlo/process/call_control_fixture.h"
#include "tests/parlo/process/printed_field.h"

namespace {

using parlotest::CallControl;
using parlotest::CtiSession;
using parlotest::PrintedField;
namespace sm = servicemask;

class AgentRequests : public CallControl {
protected:
    // Sends `records` as one configuration update of `table`, then a new configuration key,
    // which applies what the update held back, and waits until the server has taken both.
    void Configure(int table, const std::vector<modeltest::OPCRecord>& records) {
        std::vector<uint8_t> bytes;
        for (const modeltest::OPCRecord& r : records) bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
        const modeltest::OPCRecord key = modeltest::KeyRecord(++keys_);
        const std::string applied = "1 Added records of the ConfigKeys table.";
        const size_t before = parlo_->Count(applied);
        OpcAgain("config " + std::to_string(table) + " update=1 num=" + std::to_string(records.size()) +
                     " raw=" + opcpeer::HexOf(bytes.data(), bytes.size()),
                 "send CTI_CONFIGURE_REQ");
        OpcAgain("config 10 update=1 raw=" + opcpeer::HexOf(key.bytes.data(), key.bytes.size()), "send CTI_CONFIGURE_REQ");
        ASSERT_TRUE(parlo_->WaitCount(applied, before + 1)) << parlo_->Output();
    }
    double keys_ = 100;
};

TEST_F(AgentRequests, DeskSettingsOfAnUnknownAgentComeFromThePeripheralsDefault) {
    Configure(12, {modeltest::DeskRecord(31, 0x55, 7, "port-31")});
    const size_t peripherals = parlo_->Count("Added records of the PeripheralConfigs table.");
    OpcAgain("config 11 update=1 peripheral=5000/30/31/0", "send CTI_CONFIGURE_REQ");
    ASSERT_TRUE(parlo_->WaitCount("Added records of the PeripheralConfigs table.", peripherals + 1)) << parlo_->Output();

    auto s = Open("desk-q", sm::CLIENT_CONTROL | sm::ALL_EVENTS);
    ASSERT_TRUE(s);
    uint32_t invoke = s->Send("AGENT_DESK_SETTINGS_REQ CTIPeripheralID=5000 AgentID=2999");
    ASSERT_NE(0u, invoke) << s->Error();
    std::string conf = s->Wait("AGENT_DESK_SETTINGS_CONF", invoke);
    ASSERT_NE("", conf) << s->All() << parlo_->Output();
    // The record's words, in its order from the mask on (DeskRecord numbers the others 2 to 14).
    const std::vector<std::pair<const char*, const char*>> fromRecord = {
        {"DeskSettingsMask", "85"}, {"WarpupDataIncomingMode", "2"}, {"WarpupDataOutgoingMode", "3"},
        {"LogoutNonActivityTime", "4"}, {"RingNoAnswerTime", "6"}, {"WorkModeTimer", "13"},
        {"RingNoAnswerDNId", "14"}, {"DefaultDevicePortAddress", "\"port-31\""},
        {"ACDSharedLineUsageElement", "64"}, {"PlayZipToneElement", "68"}};
    for (const auto& [name, value] : fromRecord) EXPECT_EQ(value, PrintedField(conf, name)) << name << "\n" << conf;

    // A peripheral without a default: no settings, and still an answer.
    invoke = s->Send("AGENT_DESK_SETTINGS_REQ CTIPeripheralID=6000 AgentID=2999");
    conf = s->Wait("AGENT_DESK_SETTINGS_CONF", invoke);
    ASSERT_NE("", conf) << s->All();
    EXPECT_EQ("0", PrintedField(conf, "DeskSettingsMask")) << conf;
    EXPECT_EQ("0xffffffff", PrintedField(conf, "WorkModeTimer")) << conf;
    EXPECT_EQ("\"\"", PrintedField(conf, "DefaultDevicePortAddress")) << conf;
}

// The agent is checked before the session: even a session that may not ask for greetings at
// all hears about a missing agent first. (An action other than 1 or 2 does not pass the
// message's own validation, so a client cannot send it: its 294 is checked in-process.)
TEST_F(AgentRequests, GreetingRequestsWithoutAnAgentAreRefusedBeforeTheSessionsChecks) {
    auto desk = OpenAgent("1002");  // the server knows agent 1002 from here on
    auto watcher = Open("greet-watch", sm::CLIENT_CONTROL | sm::ALL_EVENTS);
    auto monitor = Open("greet-monitor", sm::CLIENT_MONITOR);
    ASSERT_TRUE(desk && watcher && monitor);
    const size_t csta = CstaCount();
    const std::string greeting = "AGENT_GREETING_CONTROL_REQ CTIPeripheralID=5000";
    const struct {
        CtiSession* session;
        std::string line;
        const char* failure;
    } rows[] = {
        {watcher.get(), greeting + " AgentAction=1 AgentID=", "CF_INVALID_AGENT_ID_SPECIFIED"},
        {monitor.get(), greeting + " AgentAction=1 AgentID=", "CF_INVALID_AGENT_ID_SPECIFIED"},
        {monitor.get(), greeting + " AgentAction=1 AgentID=1002", "CF_PRIVILEGE_VIOLATION_ON_CALLING_DEVICE"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const uint32_t invoke = row.session->Send(row.line);
        ASSERT_NE(0u, invoke) << row.session->Error();
        const std::string answer = row.session->Wait("CONTROL_FAILURE_CONF", invoke);
        EXPECT_EQ(row.failure, PrintedField(answer, "FailureCode")) << row.session->All();
    }
    EXPECT_EQ(csta, CstaCount()) << opc_->Output();
}

// 64 teams fit one segment; a 65th makes a second one of one team, and only the last
// segment has More false.
TEST_F(AgentRequests, ASupervisorsTeamListGoesInSegmentsOfSixtyFour) {
    constexpr int32_t kSupervisor = 7100;
    auto sup = Open("list-sup", sm::SUPERVISOR | sm::ALL_EVENTS);
    ASSERT_TRUE(sup);
    // Sixteen teams a message keeps each control-pipe line short.
    auto supervise = [&](int32_t first, int32_t count) {
        for (int32_t from = first; from < first + count; from += 16) {
            std::vector<modeltest::OPCRecord> teams, supervisors;
            for (int32_t id = from; id < std::min(first + count, from + 16); ++id) {
                teams.push_back(modeltest::TeamRecord(5000, id, "t" + std::to_string(id)));
                supervisors.push_back(modeltest::TeamMemberRecord(id, kSupervisor, "sup"));
            }
            Configure(1, teams);
            Configure(4, supervisors);
        }
    };
    // The segments of one list request, once the last (More false) has come.
    auto list = [&] {
        const uint32_t invoke = sup->Send("LIST_AGENT_TEAM_REQ LatSupervisorID=" + std::to_string(kSupervisor));
        EXPECT_NE("", sup->WaitFor([&](const std::string& l) {
            return CtiSession::Is(l, "LIST_AGENT_TEAM_CONF") && CtiSession::HasInvoke(l, invoke) && PrintedField(l, "More") == "0";
        })) << sup->All();
        return sup->Answers(invoke);
    };
    supervise(101, 64);
    std::vector<std::string> segments = list();
    ASSERT_EQ(1u, segments.size()) << sup->All();
    EXPECT_EQ("64", PrintedField(segments[0], "NumberOfAgentTeams")) << segments[0];
    EXPECT_EQ("0", PrintedField(segments[0], "More")) << segments[0];

    supervise(165, 1);
    segments = list();
    ASSERT_EQ(2u, segments.size()) << sup->All();
    EXPECT_EQ("0", PrintedField(segments[0], "SegmentNumber")) << segments[0];
    EXPECT_EQ("64", PrintedField(segments[0], "NumberOfAgentTeams")) << segments[0];
    EXPECT_EQ("1", PrintedField(segments[0], "More")) << segments[0];
    EXPECT_EQ("1", PrintedField(segments[1], "SegmentNumber")) << segments[1];
    EXPECT_EQ("1", PrintedField(segments[1], "NumberOfAgentTeams")) << segments[1];
    EXPECT_EQ("0", PrintedField(segments[1], "More")) << segments[1];
}

// Team 7 of the configuration: 1001 and 1002 its members, 1003 (9003) its primary supervisor.
// Each distribution reaches exactly its sessions, and each message, delivered or not, is
// reported as EMS event 0x612E0015.
TEST_F(AgentRequests, UserMessagesReachExactlyTheirDistributionOrAreRefused) {
    Configure(1, {modeltest::TeamRecord(5000, 7, "seven", 9003)});
    Configure(2, {modeltest::TeamMemberRecord(7, 9001, "1001"), modeltest::TeamMemberRecord(7, 9002, "1002")});
    OpcAgain("agent 5000 1004 stid=9004 ext=4004 inst=4004 state=3 team=0", "agent set");
    auto from = Open("um-from", sm::ALL_EVENTS);
    auto to = Open("um-to", sm::CLIENT_MONITOR);
    auto member = OpenAgent("1002");
    auto loner = OpenAgent("1004");  // in no team, supervising none
    ASSERT_TRUE(from && to && member && loner);

    const std::string req = "USER_MESSAGE_REQ CTIPeripheralID=5000 ";
    // Refusals, the supervisor's session not open yet. (A distribution above 3 does not pass
    // the message's own validation, so a client cannot send it: its 71 is checked in-process.)
    const struct {
        CtiSession* session;
        std::string line;
        const char* status;
    } refusals[] = {
        {from.get(), req + "Distribution=0 CTIText=r6", "E_CTI_REQUIRED_DATA_MISSING"},
        {from.get(), req + "Distribution=1 CTIText=r6b", "E_CTI_REQUIRED_DATA_MISSING"},
        {member.get(), req + "Distribution=0 ClientID=um-to AgentID=1004 CTIText=r8", "E_CTI_INVALID_AGENT_DATA"},
        {from.get(), req + "Distribution=1 AgentID=1999 CTIText=r8b", "E_CTI_INVALID_AGENT_DATA"},
        {from.get(), req + "Distribution=0 ClientID=nobody CTIText=r63", "E_CTI_CLIENT_NOT_FOUND"},
        {member.get(), req + "Distribution=1 CTIText=r64", "E_CTI_SUPERVISOR_NOT_FOUND"},
        {loner.get(), req + "Distribution=2 CTIText=r65", "E_CTI_TEAM_NOT_FOUND"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.line);
        const uint32_t invoke = r.session->Send(r.line);
        ASSERT_NE(0u, invoke) << r.session->Error();
        EXPECT_NE(std::string::npos, r.session->Wait("FAILURE_CONF", invoke).find(r.status)) << r.session->All();
    }

    auto supervisor = OpenAgent("1003");
    ASSERT_TRUE(supervisor);
    const std::map<std::string, CtiSession*> sessions = {{"from", from.get()},     {"to", to.get()},
                                                         {"member", member.get()}, {"loner", loner.get()},
                                                         {"supervisor", supervisor.get()}};
    const struct {
        CtiSession* sender;
        std::string line;
        const char* text;
        const char* destination;  // as the EMS event names it
        std::vector<std::string> reached;
    } rows[] = {
        {from.get(), req + "Distribution=0 ClientID=um-to CTIText=d0", "d0", "um-to", {"to"}},
        {member.get(), req + "Distribution=1 CTIText=d1", "d1", "SUPERVISOR", {"supervisor"}},
        {member.get(), req + "Distribution=2 CTIText=d2", "d2", "TEAM", {"supervisor", "member"}},
        {from.get(), req + "Distribution=3 CTIText=d3", "d3", "ALL", {"from", "to", "member", "loner", "supervisor"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const size_t reports = parlo_->Count("Event from ");
        const uint32_t invoke = row.sender->Send(row.line);
        ASSERT_NE(0u, invoke) << row.sender->Error();
        EXPECT_NE("", row.sender->Wait("USER_MESSAGE_CONF", invoke)) << row.sender->All();
        ASSERT_TRUE(parlo_->WaitCount("Event from ", reports + 1)) << parlo_->Output();
        EXPECT_NE(std::string::npos, parlo_->Output().rfind(std::string(" to ") + row.destination + ": " + row.text))
            << parlo_->Output();
    }
    // A last message to everybody: what came before it has arrived where it went.
    const uint32_t fence = from->Send(req + "Distribution=3 CTIText=fence");
    ASSERT_NE("", from->Wait("USER_MESSAGE_CONF", fence)) << from->All();
    for (const auto& [name, s] : sessions) {
        SCOPED_TRACE(name);
        ASSERT_NE("", s->WaitFor([](const std::string& l) {
            return CtiSession::Is(l, "USER_MESSAGE_EVENT") && l.find("\"fence\"") != std::string::npos;
        })) << s->All();
        for (const auto& row : rows) {
            const bool reached = std::find(row.reached.begin(), row.reached.end(), name) != row.reached.end();
            const std::string text = std::string("\"") + row.text + "\"";
            size_t got = 0;
            for (size_t at = s->All().find(text); at != std::string::npos; at = s->All().find(text, at + 1)) ++got;
            EXPECT_EQ(reached ? 1u : 0u, got) << row.text << "\n" << s->All();
        }
    }
}

}  // namespace
