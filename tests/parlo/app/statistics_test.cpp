// Agent and skill-group statistics over real client sessions: who may ask, what reaches OPC
// (read back with the stand-in's reader), OPC's answers as the stand-in writes them (every
// counter holding its own offset) turned into the confirmations, the result codes, answers
// for sessions that went, and malformed bodies.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "parlo/server/meters.h"
#include "peers/opc/answer_rules.h"
#include "peers/opc/opc_wire.h"
#include "peers/opc/stats_answers.h"
#include "tests/parlo/app/callrequests_fixture.h"

namespace calltest {
namespace {

namespace sm = servicemask;
constexpr uint32_t kAgentStatsConf = 113, kGroupStatsConf = 115;

BaseMSGPtr AgentStats(uint32_t invokeID, uint32_t periph, const std::vector<std::pair<uint32_t, const char*>>& texts) {
    auto m = std::make_unique<QueryAgentStatisticsReqMSG>();
    m->SetUINT(el::InvokeID, invokeID);
    m->SetUINT(el::CTIPeripheralID, periph);
    for (const auto& [element, text] : texts) m->SetSTRING(element, text);
    return m;
}

BaseMSGPtr GroupStats(uint32_t invokeID, int32_t number, int32_t groupID) {
    auto m = std::make_unique<QuerySkillGroupStatisticsReqMSG>();
    m->SetUINT(el::InvokeID, invokeID);
    m->SetUINT(el::CTIPeripheralID, kPeriph);
    m->SetUINT(el::SkillGroupNumber, static_cast<uint32_t>(number));
    m->SetUINT(el::SkillGroupID, static_cast<uint32_t>(groupID));
    return m;
}

class StatisticsTest : public CallRequestTest {
protected:
    // Waits for the OPC request of `type` and reads it back.
    opcpeer::ServerRequest Sent(uint8_t type) {
        opcpeer::ServerRequest r;
        opclinktest::Sent sent;
        if (!capture_->WaitFor(type, &sent)) {
            ADD_FAILURE() << "no OPC request " << int(type);
            return r;
        }
        std::string error;
        EXPECT_TRUE(opcpeer::ReadServerRequest(type, sent.payload.data() + 4, sent.payload.size() - 4, &r, &error))
            << error;
        return r;
    }
    // The stand-in answers the request with `result`; the client's answer.
    Received Answered(Client& c, uint8_t type, const opcpeer::ServerRequest& request, int32_t result = 0) {
        opcpeer::AnswerRule rule;
        rule.resultCode = static_cast<uint32_t>(result);
        for (const opcpeer::Outgoing& o : opcpeer::AnswerStatistics(0, type, request, rule, agents_))
            Inject(o.type, o.body);
        return c.Read();
    }
    static uint32_t Field(const opcpeer::ServerRequest& r, const char* name) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(r.Number(name, &v)) << name;
        return v;
    }
    static std::string Str(const opcpeer::ServerRequest& r, const char* name) {
        std::string v = "<none>";
        EXPECT_TRUE(r.String(name, &v)) << name;
        return v;
    }
};

// A watching session's questions reach OPC as asked (a text left out as the absent marker)
// and come back with every counter in its own field: the stand-in puts each counter's offset
// in its word, so a counter read from the wrong place or filed under the wrong name shows.
TEST_F(StatisticsTest, AnswersCarryEveryCounterUnderItsOwnName) {
    Client c(Port());
    ASSERT_TRUE(Open(c, sm::ALL_EVENTS, "stats"));
    ASSERT_TRUE(c.Send(*AgentStats(41, kPeriph, {{el::AgentID, "1002"}})));
    const opcpeer::ServerRequest agentReq = Sent(opcpeer::kGetAgentStatsReq);
    EXPECT_EQ(static_cast<uint32_t>(kPeriph), Field(agentReq, "PeripheralID"));
    EXPECT_EQ("\xFF", Str(agentReq, "AgentExtension"));
    EXPECT_EQ("1002", Str(agentReq, "AgentID"));
    EXPECT_EQ("\xFF", Str(agentReq, "AgentInstrument"));
    Received got = Answered(c, opcpeer::kGetAgentStatsReq, agentReq);
    ASSERT_EQ(kAgentStatsConf, got.type);
    EXPECT_EQ(41u, got.msg->GetUINT(el::InvokeID));
    EXPECT_EQ(static_cast<uint32_t>(kPeriph), got.msg->GetUINT(el::CTIPeripheralID));
    EXPECT_STREQ("1002", got.msg->GetSTRING(el::AgentID));
    EXPECT_STREQ("", got.msg->GetSTRING(el::AgentExtension));
    // Offsets from the message tables, the protocol's own spellings among them.
    for (const auto& [element, offset] : std::vector<std::pair<uint32_t, uint32_t>>{
             {el::AvailTimeSession, 16}, {el::RoutableTimeSession, 32}, {el::InternalCallsRecvdSession, 88},
             {el::InternalCallsRcvdTimeSession, 92}, {el::EmergencyCallsSession, 180}, {el::AvailTimeToday, 188},
             {el::InternalCallsRecvdTimeToday, 264}, {el::EmergencyCallsToday, 352}}) {
        SCOPED_TRACE(element);
        EXPECT_EQ(offset, got.msg->GetUINT(element));
    }

    ASSERT_TRUE(c.Send(*GroupStats(42, 0x11, 9101)));
    const opcpeer::ServerRequest groupReq = Sent(opcpeer::kGetGroupStatsReq);
    EXPECT_EQ(0x11u, Field(groupReq, "SkillGroupNumber"));
    EXPECT_EQ(9101u, Field(groupReq, "SkillGroupID"));
    got = Answered(c, opcpeer::kGetGroupStatsReq, groupReq);
    ASSERT_EQ(kGroupStatsConf, got.type);
    EXPECT_EQ(42u, got.msg->GetUINT(el::InvokeID));
    EXPECT_EQ(0x11u, got.msg->GetUINT(el::SkillGroupNumber));
    EXPECT_EQ(9101u, got.msg->GetUINT(el::SkillGroupID));
    for (const auto& [element, offset] : std::vector<std::pair<uint32_t, uint32_t>>{
             {el::AgentsLoggedOn, 20}, {el::AgentsApplicationAvailable, 72}, {el::CallsQNow, 76},
             {el::RouterCallsQNow, 80}, {el::LongestRouterCallQNow, 92}, {el::AgentsTalkingReservation, 104},
             {el::AvailTimeTo5, 108}, {el::LongestCallQ5, 188}, {el::EmergencyCallsTo5, 268},
             {el::NotReadyTimetoHalf, 284}, {el::InternalcallsHeldTimeToHalf, 344}, {el::CallsQHalf, 348},
             {el::InternalCallsRecvdToday, 500}, {el::InternalCallsRecvdTimeToday, 504}, {el::CallsQToday, 516},
             {el::EmergencyCallsToday, 604}}) {
        SCOPED_TRACE(element);
        EXPECT_EQ(offset, got.msg->GetUINT(element));
    }
}

// OPC's failures reach the client through the result-code table; an answer for a session
// that went is dropped after meter 39 took its time, and every record is released.
TEST_F(StatisticsTest, ResultCodesMapAndAnswersForClosedSessionsAreDropped) {
    Client c(Port());
    ASSERT_TRUE(Open(c, sm::PERIPHERAL_MONITOR, "stats"));
    const int live = OPCReq::CountLive();
    for (const auto& [result, status] : std::vector<std::pair<int32_t, uint32_t>>{{-6, 72}, {-10, 17}, {3, 17}}) {
        SCOPED_TRACE(result);
        ASSERT_TRUE(c.Send(*GroupStats(50, 5, -1)));
        const Received got = Answered(c, opcpeer::kGetGroupStatsReq, Sent(opcpeer::kGetGroupStatsReq), result);
        EXPECT_EQ(kFailureConf, got.type);
        EXPECT_EQ(50u, got.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(status, got.msg->GetUINT(el::Status));
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return OPCReq::CountLive() == live; }));

    server_->ResetMeters();
    OPCReq* orphan = OPCReq::Allocate(999, 31, 0x7FFF0000);
    orphan->SendTime = orphan->ReceiveTime = plat::FileTimeNow();
    clock_.AdvanceMs(140);
    opcpeer::ServerRequest gone;
    gone.numbers = {{"InvokeID", 0x7FFF0000}, {"PeripheralID", 5000}};
    opcpeer::AnswerRule rule;
    for (const opcpeer::Outgoing& o : opcpeer::AnswerStatistics(0, opcpeer::kGetAgentStatsReq, gone, rule, agents_))
        Inject(o.type, o.body);
    EXPECT_TRUE(Until(c, Fence()).empty());
    EXPECT_EQ(live, OPCReq::CountLive());
    EXPECT_EQ(140, server_->GetMeter(meterindex::OPCResponseMin));
    EXPECT_EQ(1u, srvtest::Events::CountText(srvtest::Events::Take(),
                                             "*** ProcessAgentStatisticsResponse: Client session 999 not found ***"));
}

// Who may ask: an agent-mode session only about its own agent (8 otherwise) and its own
// skill groups, sent with the agent's priority in the top byte (72 without a match); a
// session with none of the three services gets 12. No refusal reaches OPC.
TEST_F(StatisticsTest, AgentModeSessionsAskOnlyAboutTheirOwnAgent) {
    Agents({"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3",
            "groups=0x02000011/9101/3,0x00000012/9102/3"});
    Client agent(Port()), plain(Port());
    ASSERT_TRUE(OpenAgent(agent, "2001", "desk2001"));
    ASSERT_TRUE(Open(plain, sm::CLIENT_MONITOR, "plain"));
    (void)capture_->Take();

    // Its own extension alone: the others go absent.
    ASSERT_TRUE(agent.Send(*AgentStats(61, 0xFFFFFFFF, {{el::AgentExtension, "4101"}})));
    opcpeer::ServerRequest r = Sent(opcpeer::kGetAgentStatsReq);
    EXPECT_EQ(static_cast<uint32_t>(kPeriph), Field(r, "PeripheralID"));
    EXPECT_EQ("4101", Str(r, "AgentExtension"));
    EXPECT_EQ("\xFF", Str(r, "AgentID"));
    // No texts: its own three.
    ASSERT_TRUE(agent.Send(*AgentStats(62, kPeriph, {})));
    r = Sent(opcpeer::kGetAgentStatsReq);
    EXPECT_EQ("2001", Str(r, "AgentID"));
    EXPECT_EQ("4101", Str(r, "AgentInstrument"));
    const Received own = Answered(agent, opcpeer::kGetAgentStatsReq, r);
    ASSERT_EQ(kAgentStatsConf, own.type);
    EXPECT_EQ(62u, own.msg->GetUINT(el::InvokeID));

    // Skill groups: by ID, by number, both.
    for (const auto& [number, groupID, word] : std::vector<std::tuple<int32_t, int32_t, uint32_t>>{
             {-1, 9101, 0x02000011}, {0x12, -1, 0x00000012}, {0x11, 9101, 0x02000011}}) {
        SCOPED_TRACE(groupID);
        ASSERT_TRUE(agent.Send(*GroupStats(63, number, groupID)));
        r = Sent(opcpeer::kGetGroupStatsReq);
        EXPECT_EQ(word, Field(r, "SkillGroupNumber"));
        EXPECT_EQ(static_cast<uint32_t>(groupID), Field(r, "SkillGroupID"));
    }

    struct Refusal {
        const char* name;
        Client* client;
        BaseMSGPtr msg;
        uint32_t status;
    };
    std::vector<Refusal> refusals;
    refusals.push_back({"another agent", &agent, AgentStats(71, kPeriph, {{el::AgentID, "1002"}}), 8});
    refusals.push_back({"own agent, another peripheral", &agent, AgentStats(72, 5001, {{el::AgentID, "2001"}}), 8});
    refusals.push_back({"empty extension", &agent, AgentStats(73, kPeriph, {{el::AgentExtension, ""}}), 8});
    refusals.push_back({"no group named", &agent, GroupStats(74, -1, -1), 72});
    refusals.push_back({"group of another", &agent, GroupStats(75, 0x13, -1), 72});
    refusals.push_back({"ID matches, number not", &agent, GroupStats(76, 0x12, 9101), 72});
    refusals.push_back({"no services, agent", &plain, AgentStats(77, kPeriph, {}), 12});
    refusals.push_back({"no services, group", &plain, GroupStats(78, 5, 9101), 12});
    for (Refusal& k : refusals) {
        SCOPED_TRACE(k.name);
        const uint32_t invokeID = k.msg->GetUINT(el::InvokeID);
        ASSERT_TRUE(k.client->Send(*k.msg));
        Received got = k.client->Read();
        while (got.type != 0 && got.type != kFailureConf) got = k.client->Read();  // session events pass
        EXPECT_EQ(kFailureConf, got.type);
        EXPECT_EQ(invokeID, got.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(k.status, got.msg->GetUINT(el::Status));
    }
    (void)Until(agent, Fence());
    EXPECT_TRUE(capture_->Take(opcpeer::kGetAgentStatsReq).empty());
    EXPECT_TRUE(capture_->Take(opcpeer::kGetGroupStatsReq).empty());
}

// A body shorter than its fixed part, or whose text runs past its end, is dropped with a
// trace; the record stays for the good answer after it.
TEST_F(StatisticsTest, MalformedAnswersAreDroppedAndTheRecordWaits) {
    Client c(Port());
    ASSERT_TRUE(Open(c, sm::ALL_EVENTS, "stats"));
    (void)srvtest::Events::Take();
    for (uint8_t type : {opcpeer::kGetAgentStatsReq, opcpeer::kGetGroupStatsReq}) {
        SCOPED_TRACE(int(type));
        ASSERT_TRUE(c.Send(type == opcpeer::kGetAgentStatsReq ? *AgentStats(81, kPeriph, {{el::AgentID, "1002"}})
                                                             : *GroupStats(81, 5, 9101)));
        const opcpeer::ServerRequest request = Sent(type);
        opcpeer::AnswerRule rule;
        const opcpeer::Outgoing good = opcpeer::AnswerStatistics(0, type, request, rule, agents_).at(0);
        const size_t fixed = type == opcpeer::kGetAgentStatsReq ? 360 : 608;
        std::vector<std::vector<uint8_t>> bad = {{}, std::vector<uint8_t>(good.body.begin(), good.body.begin() + fixed - 1)};
        if (type == opcpeer::kGetAgentStatsReq) {
            std::vector<uint8_t> lying = good.body;
            lying[fixed] = 200;  // the extension claims 200 characters
            bad.push_back(lying);
        }
        const int live = OPCReq::CountLive();
        for (const auto& body : bad) Inject(good.type, body);
        Inject(good.type, good.body);
        EXPECT_EQ(type == opcpeer::kGetAgentStatsReq ? kAgentStatsConf : kGroupStatsConf, c.Read().type);
        EXPECT_TRUE(testsupport::WaitFor([&] { return OPCReq::CountLive() == live - 1; }));
        EXPECT_EQ(bad.size(), srvtest::Events::CountText(srvtest::Events::Take(), "malformed body dropped"));
    }
}

}  // namespace
}  // namespace calltest
