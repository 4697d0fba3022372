// Desk settings, greeting control, team lists and user messages over real client sessions:
// the default desk-settings record, the greeting checks that come before the session, team
// lists cut into segments of 64, and who a user message reaches.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "parlo/model/agentdeskconfig.h"
#include "tests/parlo/app/callrequests_fixture.h"

namespace calltest {
namespace {

namespace sm = servicemask;
// Message types that the tests compare with Received::type. Each one is the answer or event that
// the request named in the constant leads to.
constexpr uint32_t kDeskSettingsConf = 132, kGreetingConf = 250, kListTeamConf = 134, kUserMessageConf = 108,
                   kUserMessageEvent = 109, kTeamConfigConf = 127;
// EMS event ID that UserMessageReports keeps. Events with any other ID are taken from the log and
// dropped.
constexpr uint32_t kUserMessageEMS = 0x612E0015;
// The desk-settings record that the first test applies and makes its peripheral default. TearDown
// takes it out of the table again, so no later test finds it.
constexpr uint32_t kDeskSettingsID = 11;

// A string element's text; empty when absent.
std::string Text(BaseMSG& msg, uint32_t element) {
    // GetSTRING gives null for an absent element. Building a std::string from a null pointer is
    // undefined, so null becomes "".
    const char* s = msg.GetSTRING(element);
    return s != nullptr ? s : "";
}
// The CSTA event type that an accepted greeting request must carry on its way to OPC.
constexpr uint16_t kCstaGreeting = 160;

// A null agentID leaves the AgentID element out. An empty string sets it present but empty, which
// is the case the greeting test sends.
BaseMSGPtr Greeting(uint32_t invokeID, const char* agentID, uint16_t action) {
    auto m = std::make_unique<AgentGreetingControlReqMSG>();
    m->SetUINT(el::InvokeID, invokeID);
    m->SetUINT(el::CTIPeripheralID, kPeriph);
    m->SetUSHORT(el::AgentAction, action);
    if (agentID != nullptr) m->SetSTRING(el::AgentID, agentID);
    return m;
}

// Addressing of one user-message request. Each null string leaves its element out, so a case
// written as {1} sends only the distribution and the default peripheral. periph is overridden only
// to reach another peripheral, as in the refusal with 5001.
struct UserMessage {
    uint16_t distribution;
    const char* clientID = nullptr;
    const char* agentID = nullptr;
    const char* extension = nullptr;
    uint32_t periph = kPeriph;
};
// Each optional element is set only when its field is non-null. CTIText is always set, and it
// defaults to "hello".
BaseMSGPtr UserMessageReq(uint32_t invokeID, const UserMessage& u, const char* text = "hello") {
    auto m = std::make_unique<UserMessageReqMSG>();
    m->SetUINT(el::InvokeID, invokeID);
    m->SetUINT(el::CTIPeripheralID, u.periph);
    m->SetUSHORT(el::Distribution, u.distribution);
    if (u.clientID != nullptr) m->SetSTRING(el::ClientID, u.clientID);
    if (u.agentID != nullptr) m->SetSTRING(el::AgentID, u.agentID);
    if (u.extension != nullptr) m->SetSTRING(el::AgentExtension, u.extension);
    m->SetSTRING(el::CTIText, text);
    return m;
}

// Adds four things to the call-request fixture: desk-settings cleanup, direct handler dispatch,
// team setup and collection of user-message reports.
class DeskTeamRequestTest : public CallRequestTest {
protected:
    void TearDown() override {
        // The peripheral defaults are cleared before the record they point at is taken from the
        // table. Both happen before the base teardown, so the next test starts with neither.
        AgentDeskSettingsConfig::ClearPeripheralDefaults();
        {
            // The desk-settings table is reached under the server lock, as in the test that
            // applies the record.
            model::ServerLockGuard guard(model::ServerLock());
            (void)AgentDeskSettingsConfig::Table().map.Take(kDeskSettingsID);
        }
        CallRequestTest::TearDown();
    }
    // The state that GetClientSessionID reports through its out parameter is read into a local and
    // dropped. Only the session ID is returned.
    static int32_t SessionIDOfClient(const char* clientID) {
        uint32_t state = 0;
        return SessionProtocol::GetClientSessionID(clientID, &state);
    }
    // What the client received up to and with the first message of `type` answering invokeID.
    static std::vector<Received> UntilAnswer(Client& c, uint32_t type, uint32_t invokeID) {
        // Collects every message in arrival order. The matching answer is included as the last
        // entry, so callers can count it along with what came before it.
        std::vector<Received> got;
        for (;;) {
            Received r = c.Read();
            // Type 0 means the read found nothing more. The loop then ends without the answer, and
            // callers see that as a missing message.
            if (r.type == 0) break;
            // Both type and InvokeID must match. An earlier answer of the same type to another
            // request does not stop the read.
            const bool done = r.type == type && r.msg->GetUINT(el::InvokeID) == invokeID;
            got.push_back(std::move(r));
            if (done) break;
        }
        return got;
    }
    // Runs a client row's handler on this thread, as the dispatcher would.
    void Dispatch(int32_t sessionID, BaseMSGPtr msg) {
        // The row is found from the message's own type, as the dispatcher would find it. The
        // ASSERT only returns from this helper, so the test body goes on after a failure.
        const CTIApplication::ClientRow* row = CTIApplication::FindClientRow(static_cast<int32_t>(msg->GetMsgType()));
        // The handler is called through the row's member-function pointer with the given session
        // ID. This bypasses the socket decoder, so tests can reach the handler with an action or
        // distribution the decoder refuses, or with a session ID no client has.
        ASSERT_NE(nullptr, row);
        (app_.get()->*(row->function))(sessionID, std::move(msg), 0);
    }
    // A team with a primary supervisor, its members and its supervisors.
    static void Team(int32_t teamID, int32_t primary, const std::vector<int32_t>& members,
                     const std::vector<int32_t>& supervisors) {
        // A team named "t" plus its ID, such as "t40" for team 40, on the fixture's peripheral. A
        // primary of -1 is used by callers that want no primary supervisor.
        AgentTeamRecord team;
        team.PeripheralID = kPeriph;
        team.TeamID = teamID;
        team.PrimarySupervisorID = primary;
        team.name = "t" + std::to_string(teamID);
        // The one guard holds the server lock for the team and for all of its member and
        // supervisor rows.
        model::ServerLockGuard guard(model::ServerLock());
        ASSERT_TRUE(AgentTeam::ConfigureAgentTeam(team));
        // Members and supervisors share one loop body. Each pair carries the row kind and a
        // pointer to its ID list, and the kind picks which Configure call the row goes to.
        for (const auto& [kind, ids] : {std::pair{AgentTeamRecord::Member, &members},
                                        std::pair{AgentTeamRecord::Supervisor, &supervisors}})
            for (int32_t id : *ids) {
                AgentTeamRecord r;
                r.kind = kind;
                r.TeamID = teamID;
                r.SkillTargetID = id;
                // Every row must be accepted. A failure returns from the helper, and the remaining
                // rows are not configured.
                ASSERT_TRUE(kind == AgentTeamRecord::Member ? AgentTeam::ConfigureAgentTeamMember(r)
                                                            : AgentTeam::ConfigureAgentTeamSupervisor(r));
            }
    }
    // The user-message EMS events reported so far: sender|destination|text.
    static std::vector<std::string> UserMessageReports() {
        // Events::Take empties the event log. Callers therefore also use this helper only to clear
        // out earlier reports before sending.
        std::vector<std::string> out;
        for (const srvtest::Event& e : srvtest::Events::Take())
            if (e.id == kUserMessageEMS) out.push_back(e.Text());
        return out;
    }
};

// An agent without settings of his own, and an unknown agent, get the peripheral's default
// record; without a default the answer still goes out with mask 0 and -1 settings.
TEST_F(DeskTeamRequestTest, DeskSettingsFallBackToThePeripheralDefault) {
    // Agent 2001 with SkillTargetID 7001 is known to the server but has no desk settings of its
    // own.
    Agents({"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3"});
    Agents({"agent-event", "5000", "2001"});
    {
        // Operation 1 adds record kDeskSettingsID to the table. Its mask, ring-no-answer time, zip
        // tone and port address are the values the answers must carry once it becomes the default.
        AgentDeskSettingsConfig rec;
        rec.Operation = 1;
        rec.AgentDeskSettingsID = kDeskSettingsID;
        rec.AgentDeskSettingsMask = 0x55;
        rec.RingNoAnswerTime = 12;
        rec.PlayZipTone = 1;
        rec.DefaultDevicePortAddress = "port-11";
        model::ServerLockGuard guard(model::ServerLock());
        AgentDeskSettingsConfig::Table().Apply(rec);
    }
    Client watcher(Port());
    // The watcher is drained up to the fence before ask is used. That matters because ask reads
    // exactly one message and expects it to be the answer.
    ASSERT_TRUE(Open(watcher, sm::ALL_EVENTS | sm::CLIENT_CONTROL, "desk-watch"));
    (void)Until(watcher, Fence());
    auto ask = [&](uint32_t invokeID, const char* agentID) {
        auto m = std::make_unique<AgentDeskSettingsReqMSG>();
        m->SetUINT(el::InvokeID, invokeID);
        m->SetUINT(el::CTIPeripheralID, kPeriph);
        m->SetSTRING(el::AgentID, agentID);
        EXPECT_TRUE(watcher.Send(*m));
        return watcher.Read();
    };
    // No default yet.
    Received none = ask(1, "2999");
    ASSERT_EQ(kDeskSettingsConf, none.type);
    EXPECT_EQ(0u, none.msg->GetUINT(el::DeckSettingsMask));
    EXPECT_EQ(0xFFFFFFFFu, none.msg->GetUINT(el::RingNoAnswerTime));
    EXPECT_EQ("", Text(*none.msg, el::DefaultDevicePortAddress));

    // Once the peripheral default points at the record, the unknown agent and the known agent
    // 2001, who has no record of his own, both get the 0x55 record. Reusing InvokeID 2 is fine
    // because each answer is read before the next send.
    AgentDeskSettingsConfig::SetPeripheralDefault(kPeriph, kDeskSettingsID);
    for (const char* agent : {"2999", "2001"}) {
        SCOPED_TRACE(agent);
        Received got = ask(2, agent);
        ASSERT_EQ(kDeskSettingsConf, got.type);
        EXPECT_EQ(2u, got.msg->GetUINT(el::InvokeID));
        EXPECT_EQ(static_cast<uint32_t>(kPeriph), got.msg->GetUINT(el::CTIPeripheralID));
        EXPECT_EQ(0x55u, got.msg->GetUINT(el::DeckSettingsMask));
        EXPECT_EQ(12u, got.msg->GetUINT(el::RingNoAnswerTime));
        EXPECT_EQ(1u, got.msg->GetUINT(el::FltPlayZipTone));
        EXPECT_EQ("port-11", Text(*got.msg, el::DefaultDevicePortAddress));
    }
}

// The agent is checked first: an empty or unknown AgentID gets 256 even from a session the
// server does not know; then the services and the action; a good request reaches OPC and
// its confirmation comes back.
TEST_F(DeskTeamRequestTest, GreetingChecksTheAgentBeforeTheSession) {
    Agents({"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3"});
    Agents({"agent-event", "5000", "2001"});
    // monitorOnly opens with CLIENT_MONITOR alone. A known agent asked from it passes the agent
    // check and is then refused on services.
    Client watcher(Port()), monitorOnly(Port());
    ASSERT_TRUE(Open(watcher, sm::ALL_EVENTS | sm::CLIENT_CONTROL, "greet-watch"));
    ASSERT_TRUE(Open(monitorOnly, sm::CLIENT_MONITOR, "greet-mon"));
    // No client holds this session ID, so the handler's session look-up cannot find it.
    const int32_t unknownSession = 99999;

    // From an unknown session the refusal goes nowhere, but it is decided (and traced)
    // before the look-up that would drop the request silently.
    (void)srvtest::Events::Take();
    // The empty and unknown agents go straight to the handler. The counts below show that both
    // agent refusals are traced while the session-not-found trace never appears.
    Dispatch(unknownSession, Greeting(1, "", 1));
    Dispatch(unknownSession, Greeting(2, "2999", 1));
    const std::vector<srvtest::Event> traced = srvtest::Events::Take();
    EXPECT_EQ(1u, srvtest::Events::CountText(traced, "Agent ID is NULL, request cannot be filled"));
    EXPECT_EQ(1u, srvtest::Events::CountText(traced, "Agent not found, request cannot be filled"));
    EXPECT_EQ(0u, srvtest::Events::CountText(traced, "ProcessAgentGreetingControlRequest - sessionID 99999 not found"));

    // From a real session, an empty and an unknown AgentID both get 256. A known agent from the
    // monitor-only session gets 10, so the agent is checked before the services.
    ExpectRefused(watcher, Greeting(3, "", 1), kControlFailureConf, 256);
    ExpectRefused(watcher, Greeting(4, "2999", 1), kControlFailureConf, 256);
    ExpectRefused(monitorOnly, Greeting(5, "2001", 1), kControlFailureConf, 10);

    // Action 3 never passes the decoder's range check from a socket: straight to the handler.
    (void)Until(watcher, Fence());
    // Action 3 from a known session gets 294. TakeCsta being empty shows that nothing went toward
    // OPC.
    Dispatch(SessionIDOfClient("greet-watch"), Greeting(6, "2001", 3));
    const Received refused = watcher.Read();
    ASSERT_EQ(kControlFailureConf, refused.type);
    EXPECT_EQ(6u, refused.msg->GetUINT(el::InvokeID));
    EXPECT_EQ(294u, refused.msg->GetUSHORT(el::FailureCode));
    EXPECT_TRUE(TakeCsta().empty());

    // Action 2 for agent 2001 passes every check. ExpectSent returns the CSTA request that was
    // handed to OPC.
    const opcpeer::CstaRequest r = ExpectSent(watcher, Greeting(7, "2001", 2));
    EXPECT_EQ(kCstaGreeting, r.eventType);
    EXPECT_EQ(7u, r.clientInvokeID);
    // Word 0 of the body holds the action. The 32-byte text field at offset 4 holds the agent ID.
    EXPECT_EQ(2u, BodyWord(r, 0));
    EXPECT_EQ("2001", BodyText(r, 4, 32));
    // BuildConfirmation receives the next call number by pointer. A failed WriteEvent leaves its
    // reason in error, which the assertion prints.
    uint32_t nextCall = 1;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(opcpeer::WriteEvent(opcpeer::BuildConfirmation(r, &nextCall), &bytes, &error)) << error;
    // The encoded confirmation is injected as a CSTA message from OPC. The server must turn it
    // into the client's greeting confirmation with InvokeID 7.
    Inject(kCstaMessage, bytes);
    const Received conf = watcher.Read();
    ASSERT_EQ(kGreetingConf, conf.type);
    EXPECT_EQ(7u, conf.msg->GetUINT(el::InvokeID));
}

// 64 teams fit one segment; the 65th makes a second segment of one, the first with More.
TEST_F(DeskTeamRequestTest, TeamListsGoInSegmentsOfSixtyFour) {
    // Teams 1 to 65 each have this supervisor, no primary (-1) and no members. A list request for
    // 7100 therefore covers 65 teams.
    constexpr int32_t kSupervisor = 7100;
    for (int32_t id = 1; id <= 65; ++id) Team(id, -1, {}, {kSupervisor});
    Client sup(Port()), plain(Port());
    // Only sup opens with the SUPERVISOR service. plain is used for the refusal at the end.
    ASSERT_TRUE(Open(sup, sm::SUPERVISOR | sm::ALL_EVENTS, "list-sup"));
    ASSERT_TRUE(Open(plain, sm::ALL_EVENTS, "list-plain"));
    (void)Until(sup, Fence());
    // Messages of other types are skipped. The read stops at the first segment whose More is 0, or
    // when nothing more arrives.
    auto ask = [&](uint32_t invokeID, int32_t supervisor) {
        auto m = std::make_unique<ListAgentTeamReqMSG>();
        m->SetUINT(el::InvokeID, invokeID);
        m->SetUINT(el::LatSupervisorID, static_cast<uint32_t>(supervisor));
        EXPECT_TRUE(sup.Send(*m));
        std::vector<Received> got;
        for (;;) {
            Received r = sup.Read();
            if (r.type == 0) break;
            if (r.type != kListTeamConf) continue;
            const bool last = r.msg->GetUSHORT(el::More) == 0;
            got.push_back(std::move(r));
            if (last) break;
        }
        // Nothing more follows the last segment.
        for (const Received& r : Until(sup, Fence())) EXPECT_NE(kListTeamConf, r.type);
        return got;
    };
    // The IDs from all segments are collected into a set, so a team listed twice counts once. A
    // size of 65 thus means every team appears.
    auto ids = [](const std::vector<Received>& segments) {
        std::set<uint32_t> all;
        for (const Received& s : segments)
            for (uint32_t i = 0; i < s.msg->GetUSHORT(el::NumberOfAgentTeams); ++i)
                all.insert(s.msg->GetUINT(el::ListTeamID, i));
        return all;
    };

    // 65 teams give 64 in segment 0 with More 1, then 1 in segment 1 with More 0.
    std::vector<Received> two = ask(1, kSupervisor);
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(64u, two[0].msg->GetUSHORT(el::NumberOfAgentTeams));
    EXPECT_EQ(0u, two[0].msg->GetUSHORT(el::SegmentNumber));
    EXPECT_EQ(1u, two[0].msg->GetUSHORT(el::More));
    EXPECT_EQ(1u, two[1].msg->GetUSHORT(el::NumberOfAgentTeams));
    EXPECT_EQ(1u, two[1].msg->GetUSHORT(el::SegmentNumber));
    EXPECT_EQ(0u, two[1].msg->GetUSHORT(el::More));
    EXPECT_EQ(65u, ids(two).size());

    // Drop one team: exactly 64 left.
    AgentTeamRecord gone;
    // Operation 2 on team 65 drops it, as the next answer shows by listing 64.
    gone.Operation = 2;
    gone.TeamID = 65;
    ASSERT_TRUE(AgentTeam::ConfigureAgentTeam(gone));
    // Exactly 64 teams fill one segment with More 0. No second, empty segment follows.
    std::vector<Received> one = ask(2, kSupervisor);
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(64u, one[0].msg->GetUSHORT(el::NumberOfAgentTeams));
    EXPECT_EQ(0u, one[0].msg->GetUSHORT(el::More));
    EXPECT_EQ(64u, ids(one).size());

    // A supervisor with no teams still gets one segment, holding zero teams and More 0.
    std::vector<Received> empty = ask(3, 1234);
    ASSERT_EQ(1u, empty.size());
    EXPECT_EQ(0u, empty[0].msg->GetUSHORT(el::NumberOfAgentTeams));
    EXPECT_EQ(0u, empty[0].msg->GetUSHORT(el::More));

    auto list = std::make_unique<ListAgentTeamReqMSG>();
    list->SetUINT(el::InvokeID, 4);
    list->SetUINT(el::LatSupervisorID, kSupervisor);
    // The session without the SUPERVISOR service is refused with status 12.
    ExpectRefused(plain, std::move(list), kFailureConf, 12);
}

// A supervisor session adds a known agent (and an unknown one, with SkillTargetID 0) to a
// team and is confirmed; an unknown team changes nothing but is still confirmed.
TEST_F(DeskTeamRequestTest, TeamEditsApplyMembersAndAreAlwaysConfirmed) {
    Agents({"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3"});
    Agents({"agent-event", "5000", "2001"});
    // Team 50 exists before the edit, with supervisor 7100 and no members.
    Team(50, -1, {}, {7100});
    Client sup(Port()), plain(Port());
    ASSERT_TRUE(Open(sup, sm::SUPERVISOR | sm::ALL_EVENTS, "edit-sup"));
    ASSERT_TRUE(Open(plain, sm::ALL_EVENTS, "edit-plain"));
    // NumberOfAgents follows the vector size, and each agent ID goes into AtcAgentID at its own
    // index. ConfigOperation 1 adds the listed agents.
    auto edit = [](uint32_t invokeID, uint32_t teamID, const std::vector<const char*>& agents) {
        auto m = std::make_unique<AgentTeamConfigReqMSG>();
        m->SetUINT(el::InvokeID, invokeID);
        m->SetUINT(el::TeamID, teamID);
        m->SetUSHORT(el::NumberOfAgents, static_cast<uint16_t>(agents.size()));
        m->SetUSHORT(el::ConfigOperation, 1);
        for (size_t i = 0; i < agents.size(); ++i) m->SetSTRING(el::AtcAgentID, agents[i], static_cast<uint32_t>(i));
        return m;
    };
    // Confirmations are counted both up to the answer and after it until the fence. A second
    // confirmation for the same request would make the count 2.
    auto confirmed = [&](uint32_t invokeID) {
        size_t n = 0;
        for (const Received& r : UntilAnswer(sup, kTeamConfigConf, invokeID)) n += r.type == kTeamConfigConf;
        for (const Received& r : Until(sup, Fence())) n += r.type == kTeamConfigConf;
        return n;
    };
    (void)Until(sup, Fence());
    // 2001 is known as SkillTargetID 7001. 2888 is unknown, so its member ID becomes 0 while its
    // name is kept, in request order.
    ASSERT_TRUE(sup.Send(*edit(1, 50, {"2001", "2888"})));
    EXPECT_EQ(1u, confirmed(1));
    {
        model::ServerLockGuard guard(model::ServerLock());
        const AgentTeam* team = AgentTeam::FindAgentTeam(50);
        ASSERT_NE(nullptr, team);
        EXPECT_EQ((std::vector<int32_t>{7001, 0}), team->m_MemberIDs);
        EXPECT_EQ((std::vector<std::string>{"2001", "2888"}), team->m_MemberNames);
    }
    // Team 51 was never configured. The edit is confirmed, but no team 51 comes into being.
    ASSERT_TRUE(sup.Send(*edit(2, 51, {"2001"})));
    EXPECT_EQ(1u, confirmed(2));
    EXPECT_EQ(nullptr, AgentTeam::FindAgentTeam(51));
    // Without the SUPERVISOR service the same edit is refused with status 12.
    ExpectRefused(plain, edit(3, 50, {"2001"}), kFailureConf, 12);
}

class UserMessageTest : public DeskTeamRequestTest {
protected:
    // Team 40: primary supervisor 2003 (7003), members 2001 and 2002; team 41 has only its
    // primary supervisor 2004, who belongs to no team.
    void SetUp() override {
        // The base SetUp runs first, so the agents and teams are added to a running server.
        DeskTeamRequestTest::SetUp();
        Agents({"agent", "5000", "2001", "stid=7001", "ext=4101", "inst=4101", "state=3", "team=40"});
        Agents({"agent", "5000", "2002", "stid=7002", "ext=4102", "inst=4102", "state=3", "team=40"});
        // 2003 and 2004 are supervisors in team 0. 2004 leads team 41 but is a member of no team.
        Agents({"agent", "5000", "2003", "stid=7003", "ext=4103", "inst=4103", "state=3", "supervisor=1",
                "team=0"});
        Agents({"agent", "5000", "2004", "stid=7004", "ext=4104", "inst=4104", "state=3", "supervisor=1",
                "team=0"});
        // Team 40 has 7003 as both primary and supervisor, and 7001 and 7002 as members. Team 41
        // has only its primary 7004.
        Team(40, 7003, {7001, 7002}, {7003});
        Team(41, 7004, {}, {7004});
    }
};

// Each distribution reaches exactly its sessions, and the EMS event is reported each time.
TEST_F(UserMessageTest, EachDistributionReachesExactlyItsTargets) {
    // Four clients are logged in as agents 2001 to 2004. The fifth is a plain watcher with every
    // event.
    Client a1(Port()), a2(Port()), sup(Port()), sup2(Port()), watcher(Port());
    ASSERT_TRUE(OpenAgent(a1, "2001", "um-a1"));
    ASSERT_TRUE(OpenAgent(a2, "2002", "um-a2"));
    ASSERT_TRUE(OpenAgent(sup, "2003", "um-sup"));
    ASSERT_TRUE(OpenAgent(sup2, "2004", "um-sup2"));
    ASSERT_TRUE(Open(watcher, sm::ALL_EVENTS, "um-watch"));
    struct Who {
        const char* name;
        Client* c;
    };
    // Who pairs each client with the name that a case's reached set lists.
    const std::vector<Who> all = {{"um-a1", &a1}, {"um-a2", &a2}, {"um-sup", &sup}, {"um-sup2", &sup2},
                                  {"um-watch", &watcher}};
    // reached names the clients that must get exactly one event. destination is the middle field
    // of the single report that each case must leave.
    struct Case {
        const char* what;
        Client* from;
        const char* sender;
        UserMessage request;
        std::set<std::string> reached;
        const char* destination;
    };
    const std::vector<Case> cases = {
        {"to one client", &watcher, "um-watch", {0, "um-a2"}, {"um-a2"}, "um-a2"},
        {"agent to his supervisor", &a1, "um-a1", {1}, {"um-sup"}, "SUPERVISOR"},
        {"watcher naming an agent to his supervisor", &watcher, "um-watch", {1, nullptr, nullptr, "4102"},
         {"um-sup"}, "SUPERVISOR"},
        {"agent to his team", &a2, "um-a2", {2}, {"um-sup", "um-a1", "um-a2"}, "TEAM"},
        {"supervisor in no team to the team he leads", &sup2, "um-sup2", {2}, {"um-sup2"}, "TEAM"},
        {"to everybody", &a1, "um-a1", {3}, {"um-a1", "um-a2", "um-sup", "um-sup2", "um-watch"}, "ALL"},
    };
    // InvokeIDs start at 11, because each case pre-increments before sending.
    uint32_t invokeID = 10;
    // The watcher naming extension 4102 reaches 2002's supervisor, 2003. 2004 leads team 41, which
    // has no members, so his team message reaches only himself.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Every client is drained first, so leftovers from the previous case cannot be counted.
        for (const Who& w : all) (void)Until(*w.c, Fence());
        (void)UserMessageReports();
        const std::string text = std::string("msg ") + k.what;
        ASSERT_TRUE(k.from->Send(*UserMessageReq(++invokeID, k.request, text.c_str())));
        // The events are written before the sender's confirmation, the fence after it.
        std::vector<Received> sent = UntilAnswer(*k.from, kUserMessageConf, invokeID);
        // The sender's own messages up to its confirmation are already read. The fence taken now
        // drains everyone else past the events.
        const std::string fence = Fence();
        for (const Who& w : all) {
            std::vector<Received> got = Until(*w.c, fence);
            // The sender's earlier messages are merged back in. An event sent to the sender
            // itself, as in the team and all cases, is then counted.
            if (w.c == k.from)
                for (Received& r : sent) got.push_back(std::move(r));
            size_t events = 0, confs = 0;
            for (const Received& r : got) {
                if (r.type == kUserMessageEvent) {
                    ++events;
                    EXPECT_EQ(k.sender, Text(*r.msg, el::ClientID));
                    EXPECT_EQ(text, Text(*r.msg, el::CTIText));
                    EXPECT_EQ(k.request.distribution, r.msg->GetUSHORT(el::Distribution));
                }
                if (r.type == kUserMessageConf) {
                    ++confs;
                    EXPECT_EQ(invokeID, r.msg->GetUINT(el::InvokeID));
                }
            }
            // A client in reached gets exactly one event, and every other client gets none.
            EXPECT_EQ(k.reached.count(w.name) ? 1u : 0u, events) << w.name;
            // Only the sender gets a confirmation.
            EXPECT_EQ(w.c == k.from ? 1u : 0u, confs) << w.name;
        }
        // Each request leaves exactly one report, of the form sender|destination|text.
        EXPECT_EQ(std::vector<std::string>{std::string(k.sender) + "|" + k.destination + "|" + text},
                  UserMessageReports());
    }
}

// The refusals, each one FAILURE_CONF and no event to anyone.
TEST_F(UserMessageTest, RefusalsAnswerTheirStatus) {
    // Agent 2005 is in team 0, the "loner" used for the two 65 refusals.
    Agents({"agent", "5000", "2005", "stid=7005", "ext=4105", "inst=4105", "state=3", "team=0"});
    Client a1(Port()), loner(Port()), watcher(Port());
    ASSERT_TRUE(OpenAgent(a1, "2001", "ur-a1"));
    ASSERT_TRUE(OpenAgent(loner, "2005", "ur-loner"));
    ASSERT_TRUE(Open(watcher, sm::ALL_EVENTS, "ur-watch"));
    struct Case {
        const char* what;
        Client* from;
        UserMessage request;
        uint32_t status;
    };
    // "No agent named" from the watcher gets 6, like a missing client ID. Agents naming another
    // agent or another peripheral get 8. The 2001 session's team supervisor 2003 has no session
    // here, which gives 64.
    const std::vector<Case> cases = {
        {"no client ID", &watcher, {0}, 6},
        {"agent naming another agent", &a1, {3, nullptr, "2002"}, 8},
        {"agent naming another peripheral", &a1, {3, nullptr, nullptr, nullptr, 5001}, 8},
        {"client ID without a session", &watcher, {0, "nobody"}, 63},
        {"team's supervisor not logged in", &a1, {1}, 64},
        {"agent in no team to his supervisor", &loner, {1}, 65},
        {"agent in no team to his team", &loner, {2}, 65},
        {"no agent named", &watcher, {1}, 6},
        {"unknown agent named", &watcher, {2, nullptr, "2999"}, 8},
    };
    uint32_t invokeID = 50;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case has its own InvokeID, from 51 up.
        ExpectRefused(*k.from, UserMessageReq(++invokeID, k.request), kFailureConf, k.status);
    }
    // None of the refused requests left a report.
    EXPECT_TRUE(UserMessageReports().empty());
    // A distribution past 3 does not pass the decoder from a socket: straight to the handler.
    (void)Until(watcher, Fence());
    // Distribution 4 reaches the handler only through Dispatch and is refused with status 71.
    Dispatch(SessionIDOfClient("ur-watch"), UserMessageReq(99, {4}));
    const Received r = watcher.Read();
    ASSERT_EQ(kFailureConf, r.type);
    EXPECT_EQ(71u, r.msg->GetUINT(el::Status));
}

}  // namespace
}  // namespace calltest
