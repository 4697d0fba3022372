#pragma once
// The console's dumps and status: dump_agent, dump_call, dump_client, dump_device,
// dump_MRDomain, dump_thread, dump_agent_desk_settings, server_dump, status and
// server_meters.

// Does nothing: InitMonitorCommands calls it so the linker keeps this file's registrations.
void DumpCommandsAnchor();
