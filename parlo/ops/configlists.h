#pragma once
// The console's configuration listings: list_agent_teams, list_agent_team_supervisor,
// list_agent_desk_settings and list_ecc_vars.

// Does nothing: InitMonitorCommands calls it so the linker keeps this file's registrations.
void ConfigListCommandsAnchor();
