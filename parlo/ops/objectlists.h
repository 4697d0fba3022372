#pragma once
// The console's object listings: list_agents, list_calls, list_clients, list_devices,
// list_monitors, list_MRDomains, list_instruments, list_threads, list_route_device and
// list_route_dialog.

// Does nothing: InitMonitorCommands calls it so the linker keeps this file's registrations.
void ObjectListCommandsAnchor();
