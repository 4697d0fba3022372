// These listings format their own lines. The team listings walk the team table under the
// server lock and build one text; the ECC listing reads the application's registrations under
// "Monitor" (which keeps the application from being replaced) and the server lock.
#include "parlo/ops/configlists.h"

#include <string>
#include <vector>

#include "ctimsg/eccdefs.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/model/agent.h"
#include "parlo/model/agentdeskconfig.h"
#include "parlo/model/agentteam.h"
#include "parlo/ops/consolecommand.h"
#include "parlo/ops/serverlocks.h"
#include "parlo/server/serveraccess.h"

void ConfigListCommandsAnchor() {}

namespace monitorcmd {

namespace {

// The SkillTargetID, with "*" behind it when its agent has an agent-mode session. The
// server lock held.
std::string MarkedSkillTarget(int32_t peripheralID, int32_t skillTargetID) {
    // Example: SkillTargetID 5001 whose agent has a ClientCB becomes "5001*"; an ID that no agent
    // has stays "5001".
    std::string text = std::to_string(skillTargetID);
    model::ClientInfo client;
    Agent* agent = Agent::FindAgentBySkillTargetID(peripheralID, skillTargetID);
    // Only the result of GetClientCB counts; the ClientInfo it fills is dropped.
    if (agent != nullptr && agent->GetClientCB(client)) text += "*";
    return text;
}

// Items five to a line, each line indented by `indent`, ending with a line end.
template <class Items, class ItemText>
void AppendFivePerLine(std::string& text, const Items& items, const char* indent, ItemText&& itemText) {
    // Example with seven items a to g: indent, a, b, c, d, e; a line end; indent, f, g; a final
    // line end. Callers pass only non-empty lists, since an empty one would still add a lone line
    // end.
    for (size_t i = 0; i < items.size(); ++i) {
        if (i % 5 == 0) {
            if (i != 0) text += "\n";
            text += indent;
        } else {
            text += ", ";
        }
        text += itemText(items[i]);
    }
    text += "\n";
}

// Walks the team buckets under the server lock (pausing after bucket 0).
template <class Visit>
void WalkTeams(Visit&& visit) {
    // The visitor runs for every team in each bucket while the walk holds the lock; the callers
    // only build text in it and print once the walk has returned.
    WalkLockedBuckets(model::ServerLock(), AgentTeam::kHashBuckets,
                      [&](int bucket) { AgentTeam::ForEachTeamInBucket(bucket, visit); });
}

}  // namespace

class ListAgentTeams : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/long", &m_Long);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        // Read once, before the walk starts.
        const bool longForm = m_Long.GetValue();
        std::string text;
        WalkTeams([&](const AgentTeam& team) {
            // The header is set by the first team visited, so a text still empty after the walk
            // means no teams at all, which selects the message below.
            if (text.empty()) text = "\nPeriph  TeamID  PriSuper  dialedNumberID  NumMembers TeamName\n";
            // The %-9.9s field pads or cuts the marked supervisor to nine characters, so a
            // nine-digit ID loses its "*".
            const std::string supervisor = MarkedSkillTarget(team.m_PeripheralID, team.m_PrimarySupervisorID);
            text += CommandText("%5d   %6d  %-9.9s %12d  %7d \t%s\n", static_cast<int>(team.m_PeripheralID),
                                static_cast<int>(team.m_TeamID), supervisor.c_str(),
                                static_cast<int>(team.m_DialedNumberID), static_cast<int>(team.m_NumMembers),
                                team.m_TeamName.c_str());
            // Members are listed only with /long, five per line under the columns, each marked the
            // same way as the supervisor.
            if (longForm && !team.m_MemberIDs.empty())
                AppendFivePerLine(text, team.m_MemberIDs, "                ", [&](int32_t member) {
                    return MarkedSkillTarget(team.m_PeripheralID, member);
                });
        });
        if (text.empty()) text = "\nNo Agent Teams configured.\n\n";
        // The whole listing goes out in one Print after the walk has returned.
        Print(text);
    }

private:
    ArgBOOL m_Long;
};
PARLO_REGISTER_COMMAND(ListAgentTeams, "list_agent_teams", "lat", "List configured agent teams.");

class ListAgentTeamSupervisor : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/long", &m_Long);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // "/long" is accepted and changes nothing.
    void Execute() override {
        std::string text;
        WalkTeams([&](const AgentTeam& team) {
            // The header comes with the first team even when it has no supervisors, so teams
            // configured without any give just the header line.
            if (text.empty()) text = "\nTeamID  SupervisorSkillTargetID\n";
            // One line per supervisor, repeating the TeamID: team 7 with supervisors 101 and 102
            // gives two lines.
            for (int32_t supervisor : team.m_SupervisorIDs)
                text += CommandText("%6d  %9d\n", static_cast<int>(team.m_TeamID), static_cast<int>(supervisor));
        });
        if (text.empty()) text = "\nNo Agent Team supervisor configured.\n\n";
        Print(text);
    }

private:
    ArgBOOL m_Long;
};
PARLO_REGISTER_COMMAND(ListAgentTeamSupervisor, "list_agent_team_supervisor", "lats",
                       "List configured agent team supervisor.");

class ListADS : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        std::vector<AgentDeskSettingsSummary> rows;
        // The summaries fill a local vector, which is printed without this command taking any
        // lock.
        AgentDeskSettingsConfig::GetSummaryList(rows);
        if (rows.empty()) {
            // Unlike the other listings, this message has no line ends around it.
            Print("No ADS configured in the system");
            return;
        }
        Print("AgentDeskSettingsID    AgentDeskSettingsMask    WrapupDataIncomingMode    WrapupDataOutgoingMode\n");
        // Each row is its own Print, with every value cast to int32_t for its %-8d field.
        for (const AgentDeskSettingsSummary& row : rows)
            Print(CommandText("     %-8d                 %-8d                %-8d                  %-8d\n",
                              static_cast<int32_t>(row.AgentDeskSettingsID), static_cast<int32_t>(row.AgentDeskSettingsMask),
                              static_cast<int32_t>(row.WrapupDataIncomingMode),
                              static_cast<int32_t>(row.WrapupDataOutgoingMode)));
    }
};
PARLO_REGISTER_COMMAND(ListADS, "list_agent_desk_settings", "lADS", "Lists all configured agent desk settings.");

class ListECCVars : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/clients", &m_Clients);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        std::vector<ECCExpandedCallVariable> variables;
        (void)CopyECCVariableDefinitions(variables);
        std::string text;
        if (variables.empty()) {
            text = "\nNo ECC variables configured\n\n";
        } else {
            text = "\nECCVarID     EnterpriseName                 MaxLen MaxArraySize  Type   NumRegisteredClients\n";
            for (const ECCExpandedCallVariable& v : variables) {
                // Registrations are looked up per variable, each with its own hold of the locks,
                // so the count column is filled even without /clients.
                const std::vector<std::string> clients = RegisteredClients(v.ExpandedCallVariableID);
                // Names are padded or cut to 32 characters; any IsArray other than 0 shows as
                // Array.
                text += CommandText("%8d  %-32.32s    %3d      %3d      %-6.6s       %8d\n",
                                    static_cast<int>(v.ExpandedCallVariableID), v.EnterpriseName.c_str(),
                                    static_cast<int>(v.MaximumLength), static_cast<int>(v.MaximumArraySize),
                                    v.IsArray != 0 ? "Array" : "Scalar", static_cast<int>(clients.size()));
                // /clients adds the ClientIDs five per line, only for variables that have at least
                // one.
                if (m_Clients.GetValue() && !clients.empty())
                    AppendFivePerLine(text, clients, "          ", [](const std::string& id) { return id; });
            }
        }
        Print(text);
    }

private:
    // The ClientIDs of the sessions registered for the variable (none without an application).
    static std::vector<std::string> RegisteredClients(int32_t variableID) {
        std::vector<std::string> clients;
        Server* server = CurrentServer();
        // No server gives no clients, so the count column shows 0.
        if (server == nullptr) return clients;
        // Held until the vector is returned; a server without an application also yields an empty
        // list.
        ServerReadLocks hold(*server);
        if (CTIApplication* application = server->GetApplication())
            application->GetECCVariableClients(variableID, clients);
        return clients;
    }

    ArgBOOL m_Clients;
};
PARLO_REGISTER_COMMAND(ListECCVars, "list_ecc_vars", "lecv", "List configured expanded call context variables.");

}  // namespace monitorcmd
