// The listing and dump commands over the server's real tables, run through the command
// reader as a monitor session runs them: which objects each selection reaches, the texts
// the commands format themselves, and what an empty table or an unknown id prints.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "nuvlib/reader.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/model/agent.h"
#include "parlo/model/agentdeskconfig.h"
#include "parlo/model/agentteam.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdomain.h"
#include "parlo/ops/commandoutput.h"
#include "parlo/ops/listwalk.h"
#include "parlo/ops/monitorcommands.h"
#include "parlo/server/tables.h"
#include "parlo/server/threadmgr.h"
#include "tests/parlo/server/server_fixture.h"

namespace {

// Records each text a command prints, with its trace flag, in order. Tests can then check both the
// joined output and how it was split into separate prints.
class Captured : public MonitorOutput {
public:
    void Print(const std::string& text, bool trace) override { prints.push_back({text, trace}); }
    std::vector<std::pair<std::string, bool>> prints;
};

// A pause that returns at once, installed as the list walk's pause in SetUp and removed again in
// TearDown.
void NoPause() {}

// Sets up the monitor commands, threads, server tables and an application. Its helpers add agents,
// clients, devices and teams, and TearDown removes them all, so each test starts from empty
// tables.
class Listings : public srvtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        InitMonitorCommands();
        ThreadManager::Init();
        InitServerTables();
        server_->CreateApplication();
        listwalk::SetPause(&NoPause);
    }
    void TearDown() override {
        // Clients, agents, calls and devices are cleared first, then teams under the server lock,
        // then ECC variables. The pause hook is reset before the base teardown.
        ClientCB::DeleteAll();
        Agent::RemoveAgent(-1, nullptr);
        Call::RemovePeripheralCalls(0xFFFFFFFF);
        for (CTICSTADevice* d : devices_) CTICSTADevice::Delete(d);
        {
            model::ServerLockGuard hold(model::ServerLock());
            for (int32_t team : teams_) {
                AgentTeamRecord remove;
                remove.TeamID = team;
                // Operation 2 is the removal code, the same one DeskSettings uses to take its
                // records out again.
                remove.Operation = 2;
                (void)AgentTeam::ConfigureAgentTeam(remove);
            }
        }
        // ECC variable definitions are read back and deleted one by one, because the tests add
        // them directly.
        std::vector<ECCExpandedCallVariable> all;
        (void)CopyECCVariableDefinitions(all);
        for (const auto& v : all) (void)DeleteECCVariableDefinition(v.ExpandedCallVariableID);
        listwalk::SetPause(nullptr);
        ServerTest::TearDown();
    }

    // Runs one command line; the reader reports no error.
    std::vector<std::pair<std::string, bool>> Run(const std::string& line) {
        Captured out;
        // For as long as `capture` lives, the command's prints go to `out`. A fresh Reader per
        // line carries no state from one run to the next.
        ScopedCommandCapture capture(out);
        Reader reader;
        std::string errors;
        reader.ExecuteLine(line.c_str(), nullptr, &errors);
        // Any error text from the reader fails the test, so every command line in these tests must
        // parse.
        EXPECT_EQ(errors, "") << line;
        return out.prints;
    }
    // The texts of one command line, joined.
    std::string Text(const std::string& line) {
        std::string all;
        for (const auto& print : Run(line)) all += print.first;
        return all;
    }

    Agent* AddAgent(int32_t skillTarget, const char* id, const char* extension, const char* instrument,
                    int32_t peripheral = 5000) {
        // Agents default to peripheral 5000 with peripheral type 30. Nothing here keeps the
        // pointer, and TearDown clears agents through Agent::RemoveAgent.
        return new Agent(peripheral, 30, skillTarget, -1, id, extension, instrument, false);
    }
    ClientCB* AddClient(int32_t sessionID, const char* clientID, const std::string& extension = "") {
        auto* client = new ClientCB(sessionID, clientID);
        // Only the extension is adopted. That is the name the "/ext" switch of the clients listing
        // selects on.
        if (!extension.empty()) client->AdoptAgentNames("", extension, "");
        return client;
    }
    CTICSTADevice* AddDevice(uint32_t peripheral, const char* id) {
        // Each device is remembered in devices_ so that TearDown deletes it.
        devices_.push_back(new CTICSTADevice(peripheral, 0, id, id, "test"));
        return devices_.back();
    }
    void AddTeam(int32_t team, int32_t supervisor, const std::vector<int32_t>& members,
                 const std::vector<int32_t>& supervisors, const std::string& name = "Blue") {
        // The team, its members and its supervisors are configured under one hold of the server
        // lock. Each member and supervisor is its own record of the matching kind. A failing
        // ASSERT returns from this helper only.
        model::ServerLockGuard hold(model::ServerLock());
        AgentTeamRecord record;
        record.PeripheralID = 5000;
        record.TeamID = team;
        record.PrimarySupervisorID = supervisor;
        record.DialedNumberID = 12;
        record.name = name;
        ASSERT_TRUE(AgentTeam::ConfigureAgentTeam(record));
        // The team is recorded only once configured, so TearDown removes only teams that exist.
        teams_.push_back(team);
        for (int32_t member : members) {
            AgentTeamRecord m;
            m.kind = AgentTeamRecord::Member;
            m.TeamID = team;
            m.SkillTargetID = member;
            ASSERT_TRUE(AgentTeam::ConfigureAgentTeamMember(m));
        }
        for (int32_t s : supervisors) {
            AgentTeamRecord r;
            r.kind = AgentTeamRecord::Supervisor;
            r.TeamID = team;
            r.SkillTargetID = s;
            ASSERT_TRUE(AgentTeam::ConfigureAgentTeamSupervisor(r));
        }
    }

    std::vector<CTICSTADevice*> devices_;
    std::vector<int32_t> teams_;
};

// Builds the expected agent listing: the header once, then each agent's own entry in the given
// order.
std::string AgentList(std::initializer_list<Agent*> agents) {
    std::string text = Agent::GetListHeader();
    for (Agent* a : agents) text += a->GetListEntry();
    return text;
}

// Over empty tables a listing prints nothing at all, unless it has its own text for that.
TEST_F(Listings, EmptyTables) {
    // Each line must print exactly this text. Most print nothing at all, not even a header, while
    // the team, ADS, ECC and routing-device listings have their own texts for an empty table.
    const std::pair<const char*, const char*> cases[] = {
        {"list_agents", ""},
        {"lc", ""},
        {"lc 17", ""},
        {"clients", ""},
        {"clients /id nobody /ext 1", ""},
        {"ld", ""},
        {"ld /hashsize", ""},
        {"lm", ""},
        {"li /detail", ""},
        {"dADS", ""},
        {"dADS /id -1", ""},
        {"lat /long", "\nNo Agent Teams configured.\n\n"},
        {"lats", "\nNo Agent Team supervisor configured.\n\n"},
        {"lADS", "No ADS configured in the system"},
        {"lecv /clients", "\nNo ECC variables configured\n\n"},
        {"lrd",
         "PeripheralID ------ DN ------\n             ---- State ---- SessionIDs  InvokeID  Cause\n"
         "No Routing Devices\n"},
        {"lrd /Dn 5551000", "PeripheralID must be given with Dialed Number\n"},
        {"lrd /Dn 5551000 /PeripheralID 5000", "Routing Device Not found\n"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(Text(line), expected) << line;
}

TEST_F(Listings, UnknownIdsPrintTheirMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"la /ext 9", "No agent found with extension 9.\n"},
        {"la /id 9", "Unknown AgentID 9 specified.\n"},
        {"la /instrument 9", "Unknown Agent Instrument 9 specified.\n"},
        {"clients /session 9", "No client found with sessionID 9.\n"},
        {"ld /id 9", "Unknown DeviceID \"9\" specified.\n"},
        {"lmrd /id 987654", "Unknown MRDomainID 987654 specified.\n"},
        {"dagent 9", "Unknown AgentID 9 specified.\n"},
        {"dcall 9", "Unknown CallID 9 specified.\n"},
        {"dcall 9 /device 4001", "Unknown CallID 9 specified.\n"},
        {"dclient 9", "Unknown SessionID 9 specified.\n"},
        {"dd 9", "Unknown DeviceID \"9\" specified.\n"},
        {"dmrd 987654", "Unknown MRDomainID 987654 specified.\n"},
        {"dt nothread", "Unknown Thread nothread specified.\n"},
        {"dADS /id 77", "Agent desk settings 77 not found"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(Text(line), expected) << line;
}

// "/ext" wins over "/id", which wins over "/instrument"; the PeripheralID filters the
// look-ups, not the walk.
TEST_F(Listings, ListAgentsSelection) {
    // Both agents are on peripheral 5000, so "/periph 6000" in the cases below matches neither.
    Agent* first = AddAgent(9001, "1001", "4001", "4001");
    Agent* second = AddAgent(9002, "1002", "4002", "4002");
    const std::pair<const char*, std::string> cases[] = {
        {"la /ext 4001 /id 1002 /instrument 4002", AgentList({first})},
        {"la /id 1002 /instrument 4001", AgentList({second})},
        {"la /instrument 4001", AgentList({first})},
        {"la /ext 4001 /periph 6000", "No agent found with extension 4001.\n"},
        {"la /id 1002 /periph 5000", AgentList({second})},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(Text(line), expected) << line;

    // The walk: the header and one line per agent, each its own text.
    const auto prints = Run("la /periph 6000");
    // Peripheral 6000 matches no agent, yet the walk lists both: one print for the header and one
    // per agent.
    ASSERT_EQ(prints.size(), 3u);
    EXPECT_EQ(prints[0].first, Agent::GetListHeader());
    EXPECT_EQ(prints[1].first + prints[2].first, first->GetListEntry() + second->GetListEntry());
}

// "/trace" goes with every text of the command, "/notrace" is the same as none.
TEST_F(Listings, TraceSwitchGoesWithEveryText) {
    AddAgent(9001, "1001", "4001", "4001");
    AddAgent(9002, "1002", "4002", "4002");
    // The plain "la" is checked too, so "/notrace" is shown to behave the same as giving no
    // switch.
    for (const auto& [line, trace] : {std::pair{"la /trace", true}, {"la /notrace", false}, {"la", false}}) {
        const auto prints = Run(line);
        ASSERT_EQ(prints.size(), 3u) << line;
        for (const auto& print : prints) EXPECT_EQ(print.second, trace) << line;
    }
    // Even the not-found message of a look-up carries the trace flag.
    EXPECT_TRUE(Run("la /ext 9 /trace").at(0).second);
}

TEST_F(Listings, ListClientsSelection) {
    ClientCB* desk1 = AddClient(1, "desk1");
    ClientCB* desk2 = AddClient(2, "desk2", "4001");
    // The full listing goes bucket by bucket, so "other" (session 1025) comes before desk2
    // (session 2).
    ClientCB* other = AddClient(1025, "other", "4001");  // the same bucket as session 1
    auto list = [](std::initializer_list<ClientCB*> clients) {
        std::string text = ClientCB::GetListHeader();
        for (ClientCB* c : clients) text += ClientCB::GetListEntry(c);
        return text;
    };
    // "DESK1" finding nothing shows the ClientID match is case-sensitive. When a session matches
    // both "/id" and "/ext", it still appears once.
    const std::pair<const char*, std::string> cases[] = {
        {"clients", list({desk1, other, desk2})},
        // A session that matches both is listed once.
        {"clients /id desk2 /ext 4001", list({other, desk2})},
        {"clients /id desk1", list({desk1})},
        {"clients /ext 4001", list({other, desk2})},
        {"clients /id DESK1", ""},
        // A SessionID outranks the other two.
        {"clients /session 1 /id desk2 /ext 4001", list({desk1})},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(Text(line), expected) << line;
    // dclient prints exactly the client's dump string.
    EXPECT_EQ(Text("dclient 2"), ClientCB::GetDumpString(desk2));
}

TEST_F(Listings, DevicesByIdAndBucketCounts) {
    CTICSTADevice* a5000 = AddDevice(5000, "4001");
    CTICSTADevice* a5001 = AddDevice(5001, "4001");
    CTICSTADevice* other = AddDevice(5000, "4002");
    const std::string header = a5000->GetListHeader();
    // "/id" reaches the devices with that id on every peripheral, and "/periph" narrows them down
    // to one.
    EXPECT_EQ(Text("ld /id 4001"), header + a5000->GetListEntry() + a5001->GetListEntry());
    EXPECT_EQ(Text("ld /id 4001 /periph 5001"), header + a5001->GetListEntry());
    // With an id the bucket counts are not printed.
    EXPECT_EQ(Text("ld /id 4002 /hashsize"), header + other->GetListEntry());
    // dd prints a newline before each device's dump and one after the last.
    EXPECT_EQ(Text("dd 4001"), "\n" + a5000->GetDumpString() + "\n" + a5001->GetDumpString() + "\n");

    std::string counts;
    // Expected counts come one line per non-empty bucket in ascending bucket order: 4001's bucket
    // holds two devices and 4002's holds one. The ASSERT_NE guards against both ids sharing a
    // bucket, which would merge the two lines.
    const int shared = static_cast<int>(CTICSTADevice::HashKey("4001"));
    const int single = static_cast<int>(CTICSTADevice::HashKey("4002"));
    ASSERT_NE(shared, single);
    for (int bucket : {std::min(shared, single), std::max(shared, single)})
        counts += "CTICSTADeviceHashTable[" + std::to_string(bucket) + "].Count = " + (bucket == shared ? "2" : "1") + "\n";
    EXPECT_EQ(Text("ld /hashsize"), counts);
}

// dump_call without "/device" dumps every call of the CallID; with it the static device
// first, the dynamic one only when the static finds nothing. The texts are apart by an
// empty line.
TEST_F(Listings, DumpCallFindsEveryMatchingCall) {
    // Peripheral type 18 keeps CallIDs that are not unique: the device tells them apart.
    Call* atStatic = Call::Alloc(5000, 77, 0, "4001", 18, 0, 0, 0, 0);
    // Same CallID and peripheral as atStatic, but the third argument is 1 and the device differs.
    // This is the dynamic-device call that "dcall 77 /device 4002" finds.
    Call* atDynamic = Call::Alloc(5000, 77, 1, "4002", 18, 0, 0, 0, 0);
    Call* elsewhere = Call::Alloc(5001, 77, 0, "4003", 18, 0, 0, 0, 0);
    std::string dumpStatic, dumpDynamic, dumpElsewhere, listAll;
    {
        // Dumps and list entries are read while holding Call::GetCallLock.
        LockGuard<LockObject> hold(Call::GetCallLock());
        dumpStatic = atStatic->GetDumpString();
        dumpDynamic = atDynamic->GetDumpString();
        dumpElsewhere = elsewhere->GetDumpString();
    }
    const auto all = Run("dcall 77");
    // Three dumps separated by two newline-only prints gives five prints in all.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1].first, "\n");
    EXPECT_EQ(all[3].first, "\n");
    EXPECT_EQ(all[0].first + all[2].first + all[4].first, dumpStatic + dumpDynamic + dumpElsewhere);

    EXPECT_EQ(Text("dcall 77 /device 4001"), dumpStatic);
    EXPECT_EQ(Text("dcall 77 /device 4002"), dumpDynamic);
    EXPECT_EQ(Text("dcall 77 /periph 5001"), dumpElsewhere);
    // Device 4003 exists only on peripheral 5001, so limiting the search to 5000 finds nothing.
    EXPECT_EQ(Text("dcall 77 /device 4003 /periph 5000"), "Unknown CallID 77 specified.\n");

    // list_calls: every call, or those of one CallID whatever the peripheral.
    Call* unrelated = Call::Alloc(5000, 78, 0, "4009", 18, 0, 0, 0, 0);
    std::string header, lines77, line78;
    {
        LockGuard<LockObject> hold(Call::GetCallLock());
        header = unrelated->GetListHeader();
        lines77 = atStatic->GetListEntry() + atDynamic->GetListEntry() + elsewhere->GetListEntry();
        line78 = unrelated->GetListEntry();
    }
    EXPECT_EQ(Text("lc 77"), header + lines77);
    // "lc" lists the CallID 77 calls in allocation order, then the unrelated call 78.
    EXPECT_EQ(Text("lc"), header + lines77 + line78);
}

// Members five to a line, indented by 16; "*" behind a SkillTargetID whose agent has an
// agent-mode session, inside the nine characters of the PriSuper column.
TEST_F(Listings, TeamsLongForm) {
    // The seven-digit SkillTargetID leaves room for the "*" inside the nine-character PriSuper
    // column.
    Agent* supervisor = AddAgent(1234567, "1003", "4003", "4003");
    Agent* member = AddAgent(9005, "1005", "4005", "4005");
    AddClient(3, "desk1003");
    AddClient(5, "desk1005");
    // Each agent is tied to an existing client session, which is what earns its SkillTargetID the
    // "*".
    supervisor->SetClientSessionID(3);
    member->SetClientSessionID(5);
    // Eleven members fill two lines of five and a last line of one. Only 9005's agent has a
    // session, so only it is starred in the member list.
    AddTeam(7, 1234567, {9001, 9002, 9003, 9004, 9005, 9006, 9007, 9008, 9009, 9010, 9011}, {},
            "A team name of some length");
    const std::string row = "\nPeriph  TeamID  PriSuper  dialedNumberID  NumMembers TeamName\n"
                            " 5000        7  1234567*            12       11 \tA team name of some length\n";
    // The short form is the default, and "/nolong" prints the same. The team name follows a tab.
    EXPECT_EQ(Text("lat"), row);
    EXPECT_EQ(Text("lat /nolong"), row);
    EXPECT_EQ(Text("lat /long"), row +
                                     "                9001, 9002, 9003, 9004, 9005*\n"
                                     "                9006, 9007, 9008, 9009, 9010\n"
                                     "                9011\n");
}

TEST_F(Listings, TeamSupervisors) {
    // Teams exist but have no supervisors, so "lats" prints its header rather than the text for
    // having no teams.
    AddTeam(7, -1, {9001}, {});
    AddTeam(40, -1, {}, {});
    // Teams without supervisors: the header alone.
    EXPECT_EQ(Text("lats"), "\nTeamID  SupervisorSkillTargetID\n");
    // Team 8 gets one line per supervisor. The nine-digit ID shows the column is two spaces plus
    // nine characters, right-aligned.
    AddTeam(8, 9003, {}, {9003, 123456789});
    // Only team 8 has supervisors: one line each.
    EXPECT_EQ(Text("lats /long"), "\nTeamID  SupervisorSkillTargetID\n"
                                  "     8       9003\n"
                                  "     8  123456789\n");
}

TEST_F(Listings, ECCVariablesWithTheirClients) {
    // The 45-character name is cut to its first 32 characters in the table.
    ASSERT_EQ(AddECCVariableDefinition(5, "user.a.name.longer.than.thirty.two.characters", 40, 0, 0), ECC_SUCCESS);
    // Max length 10, max array size 4, and a final argument of 1, which the table shows as Array
    // where variable 5's 0 shows as Scalar.
    ASSERT_EQ(AddECCVariableDefinition(6, "user.list", 10, 4, 1), ECC_SUCCESS);
    CTIApplication* application = server_->GetApplication();
    // Six registered clients make "/clients" wrap after five names onto a second line.
    for (int32_t session = 1; session <= 6; ++session) {
        ClientCB* client = AddClient(session, ("desk" + std::to_string(session)).c_str());
        model::ServerLockGuard hold(model::ServerLock());
        application->RegisterECCVariable(5, "user.a.name.longer.than.thirty.two.characters", client);
    }
    const std::string table =
        "\nECCVarID     EnterpriseName                 MaxLen MaxArraySize  Type   NumRegisteredClients\n"
        "       5  user.a.name.longer.than.thirty.t     40        0      Scalar              6\n";
    std::string name = "user.list";
    // Names shorter than 32 characters are padded with spaces to 32.
    name.resize(32, ' ');
    const std::string listRow = "       6  " + name + "     10        4      Array               0\n";
    EXPECT_EQ(Text("lecv"), table + listRow);
    EXPECT_EQ(Text("lecv /clients"), table + "          desk1, desk2, desk3, desk4, desk5\n          desk6\n" + listRow);
}

TEST_F(Listings, DeskSettings) {
    // Operation 1 adds the records, and Operation 2 at the end removes them, since TearDown does
    // not clear desk settings.
    for (uint32_t id : {21u, 22u}) {
        AgentDeskSettingsConfig record;
        record.AgentDeskSettingsID = id;
        record.AgentDeskSettingsMask = 0x10;
        record.WrapupDataIncomingMode = 1;
        record.WrapupDataOutgoingMode = 2;
        record.Operation = 1;
        model::ServerLockGuard hold(model::ServerLock());
        AgentDeskSettingsConfig::Table().Apply(record);
    }
    const auto prints = Run("lADS");
    // A header and then one row per record makes three prints for two records. The mask 0x10
    // prints in decimal as 16.
    ASSERT_EQ(prints.size(), 3u);
    EXPECT_EQ(prints[0].first,
              "AgentDeskSettingsID    AgentDeskSettingsMask    WrapupDataIncomingMode    WrapupDataOutgoingMode\n");
    EXPECT_EQ(prints[1].first,
              "     21                       16                      1                         2       \n");
    std::string dump;
    AgentDeskSettingsConfig::FindAgentDeskSettings(22)->GetDumpString(dump);
    EXPECT_EQ(Text("dADS /id 22"), dump);
    for (uint32_t id : {21u, 22u}) {
        AgentDeskSettingsConfig record;
        record.AgentDeskSettingsID = id;
        record.Operation = 2;
        model::ServerLockGuard hold(model::ServerLock());
        AgentDeskSettingsConfig::Table().Apply(record);
    }
}

TEST_F(Listings, MediaRoutingDomainsThreadsAndStatus) {
    // Other domains may already exist, so only containment is checked for the full "lmrd" listing.
    MRDomain* domain = MRDomain::FindOrCreateMRDomain(424242, "test");
    const std::string entry = domain->GetListEntry();
    EXPECT_NE(Text("lmrd").find(entry), std::string::npos);
    EXPECT_EQ(Text("lmrd /id 424242"), MRDomain::GetListHeader() + entry);
    EXPECT_EQ(Text("dmrd 424242"), "\n" + domain->GetDumpString() + "\n");

    // The thread, status and meter commands must print exactly what the matching server calls
    // return.
    EXPECT_EQ(Text("lthread"), ThreadManager::ListThreads());
    EXPECT_EQ(Text("dt \"CTI Application Thread\""), ThreadManager::DumpThread("CTI Application Thread"));

    std::string status, meters, messageMeters;
    server_->GetStatusText(status);
    // The false and true arguments give the texts that "meters" and "server_meters /msg" print.
    server_->DumpMeters(false, meters);
    server_->DumpMeters(true, messageMeters);
    EXPECT_EQ(Text("status"), status);
    EXPECT_EQ(Text("meters"), meters);
    EXPECT_EQ(Text("server_meters /msg"), messageMeters);
}

}  // namespace
